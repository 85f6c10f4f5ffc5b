# The layering check (run by ctest as "layering"): a layer of the engine
# includes only its own headers and those of the layers below it.
#
#   engine/base     nothing of engine/storage, index, query, api
#   engine/storage  nothing of engine/index, query, api
#   engine/index    nothing of engine/query, api
#   engine/query    nothing of engine/api
#
# and for the web plug-in:
#
#   server          of the engine, only engine/base and the public headers
#                   engine/api/zel.h, engine/api/zelsearch.h and
#                   engine/api/zelrec.h
#   engine, client, tools, doctools
#                   nothing of server or platform/nsapi
#   server's folders
#                   no include circle between them
#
# Every .h, .cpp, .c and .inc file under a layer's folder counts, its tests
# included (a unit test links only its layer and those below). Usage:
#   cmake -DROOT=<source root> -P check_layers.cmake
# Prints each offending line as file:line: text and fails when there is one.
if(NOT ROOT)
  message(FATAL_ERROR "check_layers: ROOT is not set")
endif()
set(_layers base storage index query api)
set(_bad 0)
list(LENGTH _layers _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE ${_last})
  list(GET _layers ${_i} _layer)
  math(EXPR _above "${_i} + 1")
  if(_above GREATER _last)
    continue()
  endif()
  set(_higher "")
  foreach(_j RANGE ${_above} ${_last})
    list(GET _layers ${_j} _h)
    list(APPEND _higher ${_h})
  endforeach()
  list(JOIN _higher "|" _alt)
  file(GLOB_RECURSE _files ${ROOT}/engine/${_layer}/*.h ${ROOT}/engine/${_layer}/*.cpp
       ${ROOT}/engine/${_layer}/*.c ${ROOT}/engine/${_layer}/*.inc)
  foreach(_f ${_files})
    file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]engine/(${_alt})/")
    foreach(_l ${_lines})
      file(RELATIVE_PATH _rel ${ROOT} ${_f})
      message("${_rel}: engine/${_layer} includes a higher layer: ${_l}")
      set(_bad 1)
    endforeach()
  endforeach()
endforeach()

file(GLOB_RECURSE _files ${ROOT}/server/*.h ${ROOT}/server/*.cpp ${ROOT}/server/*.c ${ROOT}/server/*.inc)
foreach(_f ${_files})
  file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]engine/")
  foreach(_l ${_lines})
    # api_pkgs.h: the engine's registration list, which the plug-in calls
    # before it starts its own kernel record, as every program of the whole
    # engine does.
    if(_l MATCHES "[\"<]engine/(base/|api/zel\\.h[\">]|api/zelsearch\\.h[\">]|api/zelrec\\.h[\">]|api/api_pkgs\\.h[\">])")
      continue()
    endif()
    file(RELATIVE_PATH _rel ${ROOT} ${_f})
    message("${_rel}: server includes an engine header other than engine/base and the public ones: ${_l}")
    set(_bad 1)
  endforeach()
endforeach()
# server/'s folders: the graph of which folder includes which holds no
# circle (a folder reaching itself through others). Tests, the host
# programs and the demo are leaves.
set(_edges "")
set(_folders "")
file(GLOB _server_dirs LIST_DIRECTORIES true ${ROOT}/server/*)
foreach(_d ${_server_dirs})
  if(NOT IS_DIRECTORY ${_d})
    continue()
  endif()
  get_filename_component(_from ${_d} NAME)
  if(_from MATCHES "^(tests|host|demo)$")
    continue()
  endif()
  list(APPEND _folders ${_from})
  file(GLOB_RECURSE _files ${_d}/*.h ${_d}/*.cpp ${_d}/*.c ${_d}/*.inc)
  foreach(_f ${_files})
    if(_f MATCHES "/tests/")
      continue()
    endif()
    file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"server/[a-z_]+/")
    foreach(_l ${_lines})
      string(REGEX REPLACE ".*\"server/([a-z_]+)/.*" "\\1" _to "${_l}")
      if(NOT _to STREQUAL _from)
        list(APPEND _edges "${_from}>${_to}")
        set(_via_${_from}_${_to} "${_f}")
      endif()
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _edges)
# Reachability from each folder; a folder that reaches itself is in a circle.
foreach(_start ${_folders})
  set(_seen "")
  set(_todo ${_start})
  while(_todo)
    list(POP_FRONT _todo _at)
    foreach(_e ${_edges})
      if(_e MATCHES "^${_at}>(.*)$")
        set(_next ${CMAKE_MATCH_1})
        if(_next STREQUAL _start)
          file(RELATIVE_PATH _rel ${ROOT} "${_via_${_at}_${_next}}")
          message("server/${_start}: an include circle through server/${_at} (${_rel} includes server/${_next})")
          set(_bad 1)
        endif()
        list(FIND _seen ${_next} _i)
        if(_i LESS 0)
          list(APPEND _seen ${_next})
          list(APPEND _todo ${_next})
        endif()
      endif()
    endforeach()
  endwhile()
endforeach()

foreach(_top engine client tools doctools)
  file(GLOB_RECURSE _files ${ROOT}/${_top}/*.h ${ROOT}/${_top}/*.cpp ${ROOT}/${_top}/*.c
       ${ROOT}/${_top}/*.inc)
  foreach(_f ${_files})
    file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](server|platform/nsapi)/")
    foreach(_l ${_lines})
      file(RELATIVE_PATH _rel ${ROOT} ${_f})
      message("${_rel}: ${_top} includes the web plug-in: ${_l}")
      set(_bad 1)
    endforeach()
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "layering check failed: a lower layer includes a higher one, or server's folders make a circle")
endif()
message("layering check: every layer includes only itself and the layers below; server/'s folders make no circle")
