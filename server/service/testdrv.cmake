# Components for the plug-in's tests (tests/server/drivers): a shared
# library the test configurations name by absolute path, built into
# ${CMAKE_BINARY_DIR}/testdll. Not part of the install tree.
if(ZEL_TESTS)
  add_library(qs_testdrv SHARED ${ZEL_SOURCE_ROOT}/tests/server/drivers/qs_testdrv.cpp)
  target_include_directories(qs_testdrv PRIVATE ${ZEL_SOURCE_ROOT})
  set_target_properties(qs_testdrv PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testdll
    PREFIX "" OUTPUT_NAME qs_testdrv)
endif()
