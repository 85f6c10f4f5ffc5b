# Test driver library for the driver tests: a shared library loaded at run
# time with dlopen. Built into ${CMAKE_BINARY_DIR}/testdll; the test copies
# it into a scratch install tree. Not part of the install tree.
if(ZEL_TESTS)
  add_library(zel_testdrv SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/dll/testdrv.cpp)
  target_include_directories(zel_testdrv PRIVATE ${ZEL_SOURCE_ROOT})
  set_target_properties(zel_testdrv PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testdll
    PREFIX "" OUTPUT_NAME testdrv)
  # The test program is defined after this module: add the build-order
  # dependency once the directory is done.
  cmake_language(DEFER CALL add_dependencies base_drv_test zel_testdrv)
endif()
