# GoogleTest from Debian's sources, built with the same toolchain as the code.
set(QL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${QL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

if(NOT QL_NATIVE)
  # Every test program runs under Wine, in a private headless prefix inside the
  # build folder. One wineserver stays up for the whole run (fixture below), so
  # each test process starts in a fraction of a second.
  set(QL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run;${QL_WINEPREFIX})
  add_test(NAME wine_prefix_up COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix up ${QL_WINEPREFIX})
  add_test(NAME wine_prefix_down COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix down ${QL_WINEPREFIX})
  set_tests_properties(wine_prefix_up PROPERTIES FIXTURES_SETUP wine TIMEOUT 600)
  set_tests_properties(wine_prefix_down PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 120)
endif()

# Every GoogleTest program links this: it prints a last line from the
# program's own exit path, and only when at least one test passed and none
# failed (tests/support/exit/TestExit.cpp).
add_library(ql_test_exit OBJECT ${CMAKE_SOURCE_DIR}/tests/support/exit/TestExit.cpp)
target_link_libraries(ql_test_exit PRIVATE gtest)

# The pass rule of every test program: the exit line of TestExit.cpp as the
# last thing in its output.
set(QL_TEST_PASS_REGEX "\\[ EXIT OK  \\] [1-9][0-9]* tests? passed[\r\n]*$")

# ql_add_test(<target> [args...]): one CTest test per GoogleTest program.
# A test passes on the exit line, not on the exit code: under Wine a crash in
# a thread other than the main one can end the process with code 0, and
# GoogleTest's summary alone also reads as a pass when no test ran.
function(ql_add_test target)
  target_link_libraries(${target} PRIVATE ql_test_exit)
  add_test(NAME ${target} COMMAND ${target} ${ARGN})
  set_tests_properties(${target} PROPERTIES TIMEOUT 900
    PASS_REGULAR_EXPRESSION "${QL_TEST_PASS_REGEX}"
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
  if(NOT QL_NATIVE)
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine
      ENVIRONMENT "WINEPREFIX=${QL_WINEPREFIX};WINEDEBUG=-all")
  endif()
endfunction()

# Converts a build-machine path into the form a test program under Wine opens.
function(ql_test_path out path)
  if(QL_NATIVE)
    set(${out} "${path}" PARENT_SCOPE)
  else()
    string(REPLACE "/" "\\\\" p "${path}")
    set(${out} "Z:${p}" PARENT_SCOPE)
  endif()
endfunction()
