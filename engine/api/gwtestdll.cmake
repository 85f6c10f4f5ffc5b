# Test gateway library for the gateway tests: a shared library loaded at
# run time with dlopen, built into ${CMAKE_BINARY_DIR}/testdll. Not part of
# the install tree.
if(ZEL_TESTS)
  add_library(zel_testgw SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/dll/gwtest.cpp)
  target_include_directories(zel_testgw PRIVATE ${ZEL_SOURCE_ROOT})
  set_target_properties(zel_testgw PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testdll
    PREFIX "" OUTPUT_NAME gwtest)
  # The test program is defined after this module.
  cmake_language(DEFER CALL add_dependencies api_vgw_test zel_testgw)
  cmake_language(DEFER CALL add_dependencies api_dstrfname_test zel_testgw)
endif()
