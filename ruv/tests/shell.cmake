# The application shell, the event-loop layer and the window.
add_executable(xclose ${PROJECT_SOURCE_DIR}/tests/harness/xclose.cpp)
target_link_libraries(xclose PRIVATE X11::X11)

ruv_add_test(NAME shell_event_loop
  SOURCES shell_event_loop_test.cpp shell_test_main.cpp
  LIBS ruv SDL2::SDL2 TIMEOUT 120 LABELS shell threads)

# The same window tests with openbox and on a bare X server.
foreach(variant wm nowm)
  if(variant STREQUAL "nowm")
    set(flags --no-wm --screen 1024x768x24)
  else()
    set(flags --screen 1024x768x24)
  endif()
  ruv_add_test(NAME shell_window_${variant}
    SOURCES shell_window_test.cpp shell_test_main.cpp
    LIBS ruv SESSION ${flags} TIMEOUT 180 LABELS shell)
  target_compile_definitions(shell_window_${variant} PRIVATE XCLOSE_PATH="$<TARGET_FILE:xclose>")
  add_dependencies(shell_window_${variant} xclose)
endforeach()

# The shell's handlers with a real renderer (needs the whole framework).
ruv_add_test(NAME shell_app
  SOURCES shell_app_test.cpp shell_test_main.cpp
  LIBS ruv TIMEOUT 180 LABELS shell)
