# Helpers shared by every folder of the tree.

# zel_library(NAME DIR): a static library of every .cpp/.c directly in DIR
# (not in DIR/tests). Sources are globbed so that modules can be added to a
# subsystem without touching its CMakeLists.
function(zel_glob_sources OUT DIR)
  file(GLOB _src CONFIGURE_DEPENDS ${DIR}/*.cpp ${DIR}/*.c)
  set(${OUT} ${_src} PARENT_SCOPE)
endfunction()

# zel_tests(LABEL DIR LIBS...): one GoogleTest program per DIR/*_test.cpp,
# labelled LABEL so that `ctest -L LABEL` runs just that subsystem. The
# engine foundation and then the real lock library are linked last: every
# engine library calls into zelbase, and zelbase calls the lock operations.
function(zel_tests LABEL DIR)
  if(NOT ZEL_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${DIR}/*_test.cpp)
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    set(_exe ${LABEL}_${_n})
    add_executable(${_exe} ${_t})
    target_link_libraries(${_exe} PRIVATE ${ARGN} zelbase zellocks GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${_exe} PRIVATE
      ZEL_TEST_FIXTURES="${ZEL_SOURCE_ROOT}/tests/fixtures"
      ZEL_TEST_BINDIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${_exe} PROPERTIES LABELS ${LABEL} DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

find_package(Threads REQUIRED)

# zel_subsystem(LABEL LIB DEPS...): the static library LIB of every source
# directly in the current folder (an empty one while there are none, so the
# link lines of later folders stay stable), linked with DEPS; then each
# *.cmake module of the folder (generated headers, install data), then the
# folder's tests under LABEL. A macro, so modules run in the folder's scope.
# Sources and modules of the subfolders named in ZEL_SUBSYSTEM_FOLDERS (set
# before the call) belong to the same library.
macro(zel_subsystem LABEL LIB)
  zel_glob_sources(_zel_src ${CMAKE_CURRENT_SOURCE_DIR})
  set(_zel_mod_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(_zel_d ${ZEL_SUBSYSTEM_FOLDERS})
    zel_glob_sources(_zel_sub ${CMAKE_CURRENT_SOURCE_DIR}/${_zel_d})
    list(APPEND _zel_src ${_zel_sub})
    list(APPEND _zel_mod_dirs ${CMAKE_CURRENT_SOURCE_DIR}/${_zel_d})
  endforeach()
  if(NOT _zel_src)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp "")
    set(_zel_src ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
  endif()
  add_library(${LIB} STATIC ${_zel_src})
  target_link_libraries(${LIB} PUBLIC ${ARGN})
  foreach(_zel_d ${_zel_mod_dirs})
    file(GLOB _zel_mods CONFIGURE_DEPENDS ${_zel_d}/*.cmake)
    foreach(_zel_m ${_zel_mods})
      include(${_zel_m})
    endforeach()
  endforeach()
  zel_tests(${LABEL} ${CMAKE_CURRENT_SOURCE_DIR}/tests ${LIB})
endmacro()
