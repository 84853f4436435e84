# The console logger installs once per process, so its set-up runs end to end in
# a child process: logger_probe, started by logger_test with a chosen environment.
add_executable(logger_probe ${CMAKE_CURRENT_LIST_DIR}/logger_probe.cpp)
target_link_libraries(logger_probe PRIVATE ruv)

ruv_add_test(NAME logger_test SOURCES logger_test.cpp LIBS ruv GTest::gtest_main)
add_dependencies(logger_test logger_probe)
target_compile_definitions(logger_test PRIVATE LOGGER_PROBE="$<TARGET_FILE:logger_probe>")
