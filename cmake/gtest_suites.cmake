# Writes a CTest file with one test per GoogleTest suite of a test program.
# Run after the program is built:
#   cmake -DEXE=<program> -DNAME=<prefix> -DOUT=<file> -DLABEL=<label> -DTIMEOUT=<s>
#         [-DLOCKED=<regex> -DLOCK=<name>] -P gtest_suites.cmake
# Suites whose name matches LOCKED share the resource LOCK: CTest never runs
# two of them at once (suites that write the same rows of the test database).
execute_process(COMMAND "${EXE}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc})")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(body "")
foreach(line IN LISTS lines)
  # A suite line starts in column 0 and ends with a dot (a comment may follow).
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND body "add_test([=[${NAME}.${suite}]=] \"${EXE}\" [=[--gtest_filter=${suite}.*]=])\n")
    string(APPEND body "set_tests_properties([=[${NAME}.${suite}]=] PROPERTIES LABELS ${LABEL} TIMEOUT ${TIMEOUT})\n")
    if(LOCKED AND suite MATCHES "${LOCKED}")
      string(APPEND body "set_tests_properties([=[${NAME}.${suite}]=] PROPERTIES RESOURCE_LOCK ${LOCK})\n")
    endif()
  endif()
endforeach()
file(WRITE "${OUT}" "${body}")
