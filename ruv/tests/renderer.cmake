# The renderer on its own, against a bare X window.
ruv_add_test(NAME renderer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/renderer_test_window.cpp
  LIBS ruv GTest::gtest_main
  SESSION --screen 640x480x24
  TIMEOUT 300)

# The whole framework end to end: the app in a child process of its own (the
# event loop and the logger install once per process), driven by keys and a
# close request.
add_executable(renderer_app_child ${CMAKE_CURRENT_LIST_DIR}/renderer_app_child.cpp)
target_link_libraries(renderer_app_child PRIVATE ruv_test_support)

ruv_add_test(NAME renderer_app_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_app_test.cpp
  LIBS ruv GTest::gtest_main
  SESSION --screen 640x480x24
  TIMEOUT 300)
add_dependencies(renderer_app_test renderer_app_child)
target_compile_definitions(renderer_app_test PRIVATE RENDERER_APP_CHILD="$<TARGET_FILE:renderer_app_child>")
