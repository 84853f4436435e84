# Shader compilation, compute pipelines, the pipeline store and the file watcher.
# No window: the GPU tests run headless on lavapipe with validation on.
ruv_add_test(NAME pipelines_compile_test SOURCES pipelines_compile_test.cpp LIBS ruv GTest::gtest_main SESSION --no-x TIMEOUT 120)
ruv_add_test(NAME pipelines_watcher_test SOURCES pipelines_watcher_test.cpp LIBS ruv GTest::gtest_main SESSION --no-x TIMEOUT 180 LABELS threads)
ruv_add_test(NAME pipelines_store_test SOURCES pipelines_store_test.cpp LIBS ruv GTest::gtest_main SESSION --no-x TIMEOUT 240)
