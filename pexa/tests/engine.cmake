# The demo engine against lavapipe on the harness's X server.
ruv_add_test(NAME engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_readback.cpp
          ${PROJECT_SOURCE_DIR}/ruv/tests/renderer_test_window.cpp
  LIBS pexa GTest::gtest_main
  SESSION --screen 640x480x24
  TIMEOUT 300)

# The production's description without sound, in a process of its own, and the
# production itself with its music on the harness's sound server.
add_executable(engine_production_child ${CMAKE_CURRENT_LIST_DIR}/engine_production_child.cpp)
target_link_libraries(engine_production_child PRIVATE pexa)

foreach(variant IN ITEMS silent music)
  if(variant STREQUAL "silent")
    set(program $<TARGET_FILE:engine_production_child>)
    set(program_target engine_production_child)
    set(needs_music no)
    set(session --screen 1280x720x24)
  else()
    set(program $<TARGET_FILE:production>)
    set(program_target production)
    set(needs_music yes)
    set(session --pulse --screen 1280x720x24)
  endif()
  ruv_add_test(NAME engine_production_${variant}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_production_test.cpp ${PROJECT_SOURCE_DIR}/ruv/tests/renderer_test_window.cpp
    LIBS pexa GTest::gtest_main
    SESSION ${session}
    TIMEOUT 180)
  add_dependencies(engine_production_${variant}_test ${program_target})
  # One production at a time: each already keeps every core busy.
  set_tests_properties(engine_production_${variant}_test PROPERTIES RESOURCE_LOCK production)
  target_compile_definitions(engine_production_${variant}_test PRIVATE
    ENGINE_PRODUCTION_PROGRAM="${program}" ENGINE_NEEDS_MUSIC="${needs_music}"
    PRODUCTION_DIR="${PROJECT_SOURCE_DIR}/production")
endforeach()
