# Helpers shared by every folder of the tree.

# zel_glob_sources(OUT DIR): every .cpp/.c directly in DIR (not in
# DIR/tests). Sources are globbed so that modules can be added to a
# subsystem without touching its CMakeLists.
function(zel_glob_sources OUT DIR)
  file(GLOB _src CONFIGURE_DEPENDS ${DIR}/*.cpp ${DIR}/*.c)
  set(${OUT} ${_src} PARENT_SCOPE)
endfunction()

find_package(Threads REQUIRED)

# The engine's libraries are static in release builds (one self-contained
# program each) and shared in sanitizer builds: there every test program
# would otherwise carry its own instrumented copy of the whole engine, some
# 80 MB a program, which makes the test tree several times larger and its
# links slow.
if(ZEL_SHARED)
  set(ZEL_LIBRARY_KIND SHARED)
else()
  set(ZEL_LIBRARY_KIND STATIC)
endif()

# ---- link lines, one per kind of program --------------------------------
# Link a program with ONE of these INTERFACE targets instead of naming the
# engine libraries. Each carries the engine libraries of a layer and the
# layers below it (highest first), then a lock library; zelbase follows the
# lock library again because the lock library calls back into it.
#   zel_link_<layer>  programs and tests of one layer (base, storage, index,
#                     query, api) with the real locks (zellocks)
#   zel_program       a program of the whole engine with the real locks
#                     (tools, benchmarks, the multi-threaded plug-in)
#   zel_client        a program of the whole engine with the do-nothing
#                     locks (zellocks_none: the single-threaded client)
#   zel_test_support  what every test program adds: GoogleTest, the
#                     tests/support library and the test definitions
set(_zel_layers_base zelbase)
set(_zel_layers_storage zelstorage ${_zel_layers_base})
set(_zel_layers_index zelindex ${_zel_layers_storage})
set(_zel_layers_query zelquery ${_zel_layers_index})
set(_zel_layers_api zelapi ${_zel_layers_query})
foreach(_zel_l base storage index query api)
  add_library(zel_link_${_zel_l} INTERFACE)
  target_link_libraries(zel_link_${_zel_l} INTERFACE ${_zel_layers_${_zel_l}} zellocks zelbase
    Threads::Threads)
endforeach()
add_library(zel_program INTERFACE)
target_link_libraries(zel_program INTERFACE zel_link_api)
add_library(zel_client INTERFACE)
target_link_libraries(zel_client INTERFACE ${_zel_layers_api} zellocks_none zelbase)

# zel_tests(LABEL DIR): one GoogleTest program per DIR/*_test.cpp, linked
# with zel_link_LABEL (the layer's library and those below it), labelled
# LABEL so that `ctest -L LABEL` runs just that subsystem.
function(zel_tests LABEL DIR)
  if(NOT ZEL_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${DIR}/*_test.cpp)
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    set(_exe ${LABEL}_${_n})
    add_executable(${_exe} ${_t})
    target_link_libraries(${_exe} PRIVATE zel_link_${LABEL} zel_test_support)
    gtest_discover_tests(${_exe} PROPERTIES LABELS ${LABEL} DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# zel_subsystem(LABEL LIB DEPS...): the library LIB of every source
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
  add_library(${LIB} ${ZEL_LIBRARY_KIND} ${_zel_src})
  target_link_libraries(${LIB} PUBLIC ${ARGN})
  foreach(_zel_d ${_zel_mod_dirs})
    file(GLOB _zel_mods CONFIGURE_DEPENDS ${_zel_d}/*.cmake)
    foreach(_zel_m ${_zel_mods})
      include(${_zel_m})
    endforeach()
  endforeach()
  zel_tests(${LABEL} ${CMAKE_CURRENT_SOURCE_DIR}/tests ${LIB})
endmacro()

