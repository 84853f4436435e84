# Vulkan bring-up: the choices over fabricated driver answers, then the real
# instance, device, surface and swapchain on lavapipe under the validation layer.
ruv_add_test(NAME vulkan_choice_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan_choice_test.cpp LIBS ruv
             SESSION --no-x)
target_link_libraries(vulkan_choice_test PRIVATE GTest::gtest_main)

ruv_add_test(NAME vulkan_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan_session_test.cpp LIBS ruv)
target_link_libraries(vulkan_session_test PRIVATE GTest::gtest_main X11::X11)

# The program links against the loader for vkGetInstanceProcAddr alone.
add_test(NAME vulkan_imports
         COMMAND sh -c "nm -D --undefined-only \"$0\" | awk '{print $NF}' | grep -E '^vk' | sed 's/@.*//' | sort -u > \"$1\"; cat \"$1\"; test \"$(cat \"$1\")\" = vkGetInstanceProcAddr"
                 $<TARGET_FILE:vulkan_session_test> ${CMAKE_CURRENT_BINARY_DIR}/vulkan_imports.txt)
