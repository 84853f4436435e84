# Every test runs inside tests/harness/session: a private X server (and window
# manager, and sound server when asked), lavapipe pinned, validation layer on.
set(HARNESS_SESSION ${PROJECT_SOURCE_DIR}/tests/harness/session)

# ruv_add_test(NAME <name> SOURCES <files...> LIBS <libs...> [SESSION <flags...>] [TIMEOUT <s>])
function(ruv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;SESSION;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ruv_test_support GTest::gtest)
  add_test(NAME ${T_NAME}
           COMMAND ${HARNESS_SESSION} ${T_SESSION} -- $<TARGET_FILE:${T_NAME}>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
