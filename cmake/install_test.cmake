# The install test (run by ctest as "install.ZelstartRunsFromThePrefix"):
# installs the build with `cmake --install` into a fresh temporary prefix,
# runs bin/zelstart from there, and checks its banner and "done" line (a
# missing or unreadable message catalogue would add a warning). The prefix
# is removed afterwards. Usage:
#   cmake -DBUILD=<build dir> -DWORK=<scratch parent> -P install_test.cmake
string(RANDOM LENGTH 8 _r)
set(_prefix ${WORK}/zel-install-${_r})
file(REMOVE_RECURSE ${_prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${_prefix}
  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  file(REMOVE_RECURSE ${_prefix})
  message(FATAL_ERROR "cmake --install failed (${_rc}): ${_err}")
endif()
execute_process(COMMAND ${_prefix}/bin/zelstart WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
file(REMOVE_RECURSE ${_prefix})
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "installed zelstart failed (${_rc}):\n${_out}${_err}")
endif()
if(NOT "${_out}${_err}" MATCHES "^zelstart - Zel search engine [^\n]*\nzelstart done\n$")
  message(FATAL_ERROR "installed zelstart said:\n${_out}${_err}")
endif()
message("installed zelstart runs: ${_out}")
