# Run by CTest (listed in TEST_INCLUDE_FILES): adds one test per GoogleTest suite of one test
# binary. A suite runs in one process, so what its fixture builds once for all its cases (a
# chain of a thousand blocks, say) is built once, not once per case.
#
# Set by the including file: ZV_TEST_EXE (the binary), ZV_TEST_DIR (its folder, the working
# folder of the tests), ZV_TEST_NAME (the target), ZV_TEST_PREFIX (the module, which names the
# tests "<module>:<suite>": suites of two modules may share a name), ZV_TEST_TIMEOUT (seconds
# per suite), ZV_TEST_TSAN (the suites labelled `tsan`).

if(NOT EXISTS "${ZV_TEST_EXE}")
  # Not built: one failing test says so instead of the binary's tests silently missing.
  add_test("${ZV_TEST_NAME}_NOT_BUILT" "${ZV_TEST_NAME}_NOT_BUILT")
  return()
endif()

# The suite list is cached beside the binary and read again only after the binary changed.
set(list_file "${ZV_TEST_DIR}/${ZV_TEST_NAME}_suites.txt")
if(NOT EXISTS "${list_file}" OR "${ZV_TEST_EXE}" IS_NEWER_THAN "${list_file}")
  execute_process(COMMAND "${ZV_TEST_EXE}" --gtest_list_tests
                  WORKING_DIRECTORY "${ZV_TEST_DIR}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ZV_TEST_EXE} --gtest_list_tests failed (${rc}):\n${listing}")
  endif()
  # Suite lines start in the first column and end in "." (typed suites add "  # TypeParam").
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ][^ ]*)\\.( |$)")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(WRITE "${list_file}" "${suites}")
endif()

file(READ "${list_file}" suites)
foreach(suite IN LISTS suites)
  add_test("${ZV_TEST_PREFIX}:${suite}" "${ZV_TEST_EXE}" "--gtest_filter=${suite}.*")
  set_tests_properties("${ZV_TEST_PREFIX}:${suite}" PROPERTIES
                       WORKING_DIRECTORY "${ZV_TEST_DIR}"
                       ENVIRONMENT "TZ=UTC"
                       TIMEOUT "${ZV_TEST_TIMEOUT}")
  list(FIND ZV_TEST_TSAN "${suite}" tsan_at)  # CTest's policy level predates if(IN_LIST)
  if(NOT tsan_at EQUAL -1)
    set_tests_properties("${ZV_TEST_PREFIX}:${suite}" PROPERTIES LABELS tsan)
  endif()
endforeach()
