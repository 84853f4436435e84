# Command pool and buffers, storage images, the GPU memory allocator and
# descriptor set layouts, on lavapipe with validation.
find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)

ruv_add_test(NAME resources_allocator_test SOURCES resources_allocator_test.cpp LIBS ruv GTest::gtest_main SESSION --no-x)

ruv_add_test(NAME resources_test SOURCES resources_test.cpp LIBS ruv GTest::gtest_main SESSION --no-x)
# The test compiles its compute shader at run time into its own build folder.
target_compile_definitions(resources_test PRIVATE
  GLSLANG_VALIDATOR="${GLSLANG_VALIDATOR}"
  RESOURCES_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}")
