# Fails when e2e_test holds a suite that no CTest entry runs, or an entry
# names a suite it does not hold. Usage:
#   cmake -DE2E_TEST=path/to/e2e_test -DSUITES="A;B;..." -P e2e_suites_listed.cmake
cmake_minimum_required(VERSION 3.25)
list(REMOVE_ITEM SUITES "")
execute_process(COMMAND ${E2E_TEST} --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${E2E_TEST} --gtest_list_tests failed: ${status}")
endif()
string(REGEX MATCHALL "\n[A-Za-z0-9_]+\\." lines "\n${listing}")
set(held)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "[\n.]" "" suite "${line}")
  list(APPEND held ${suite})
endforeach()
foreach(suite IN LISTS held)
  if(NOT suite IN_LIST SUITES)
    message(FATAL_ERROR "e2e_test suite ${suite} has no CTest entry: "
                        "add it to a list in tests/CMakeLists.txt")
  endif()
endforeach()
foreach(suite IN LISTS SUITES)
  if(NOT suite IN_LIST held)
    message(FATAL_ERROR "tests/CMakeLists.txt lists ${suite}, "
                        "which e2e_test does not hold")
  endif()
endforeach()
