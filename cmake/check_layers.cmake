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
#   server          of the engine, only the public headers, the engine's
#                   runtime layer and the registration list (the list
#                   _server_engine below; README.md names the same)
#   engine, client, tools, doctools
#                   nothing of server or platform/nsapi
#   server's folders
#                   no include circle between them
#   server/plugin   the plug-in's top: of server/, only server/adapter and
#                   server/service; nothing includes it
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

# What server/ may include of the engine: the public headers (engine/api/
# zel.h names them; the record header among them lies in engine/base), the
# runtime layer engine/base (its own kernel record, heaps, messages and the
# driver registry its components are registered in), and the registration
# list api_pkgs.h, which the plug-in calls before it starts its kernel
# record, as every program of the whole engine does.
set(_server_engine
  engine/api/zel.h engine/api/zelsearch.h engine/api/zelkb.h engine/api/zelassist.h
  engine/api/zelrec.h engine/base/
  engine/api/api_pkgs.h)
list(JOIN _server_engine ", " _server_engine_text)
string(REPLACE "." "\\." _server_engine_alt "${_server_engine}")
list(TRANSFORM _server_engine_alt REPLACE "([^/])$" "\\1[\">]")
list(JOIN _server_engine_alt "|" _server_engine_alt)
file(GLOB_RECURSE _files ${ROOT}/server/*.h ${ROOT}/server/*.cpp ${ROOT}/server/*.c ${ROOT}/server/*.inc)
foreach(_f ${_files})
  file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]engine/")
  foreach(_l ${_lines})
    if(_l MATCHES "[\"<](${_server_engine_alt})")
      continue()
    endif()
    file(RELATIVE_PATH _rel ${ROOT} ${_f})
    message("${_rel}: server includes an engine header other than ${_server_engine_text}: ${_l}")
    set(_bad 1)
  endforeach()
endforeach()

# server/plugin is the plug-in's top file: it names the application and
# hands it to the adapter. It includes, of server/, the adapter and the
# service manager; nothing anywhere includes it.
file(GLOB_RECURSE _files ${ROOT}/server/plugin/*.h ${ROOT}/server/plugin/*.cpp ${ROOT}/server/plugin/*.c
     ${ROOT}/server/plugin/*.inc)
foreach(_f ${_files})
  file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]server/")
  foreach(_l ${_lines})
    if(_l MATCHES "[\"<]server/(adapter|service|plugin)/")
      continue()
    endif()
    file(RELATIVE_PATH _rel ${ROOT} ${_f})
    message("${_rel}: server/plugin includes more of server than adapter and service: ${_l}")
    set(_bad 1)
  endforeach()
endforeach()
set(_files "")
foreach(_top server tests bench fuzz platform engine client tools doctools)
  file(GLOB_RECURSE _top_files ${ROOT}/${_top}/*.h ${ROOT}/${_top}/*.cpp ${ROOT}/${_top}/*.c
       ${ROOT}/${_top}/*.inc)
  list(APPEND _files ${_top_files})
endforeach()
foreach(_f ${_files})
  file(RELATIVE_PATH _rel ${ROOT} ${_f})
  # The fixtures are trees of their own (this check's tests among them).
  if(_rel MATCHES "^(server/plugin|tests/fixtures)/")
    continue()
  endif()
  file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]server/plugin/")
  foreach(_l ${_lines})
    message("${_rel}: includes the plug-in's top file: ${_l}")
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
  message(FATAL_ERROR "layering check failed: a lower layer includes a higher one, server's folders make a circle, or the plug-in's top file is out of place")
endif()
message("layering check: every layer includes only itself and the layers below; server/'s folders make no circle; server/plugin stays the top")
