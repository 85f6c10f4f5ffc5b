# The public-header check (run by every build before the interface library,
# and by ctest as "public_headers"): a public header of the engine includes
# only the standard library and the other public headers, so that an
# application that includes them needs nothing internal. The list is the
# one at the top of engine/api/zel.h. One include leaves the folder:
# engine/api/zelrec.h takes its definitions from
# engine/base/drivers/zelrecdef.h (the layers under the interface read the
# same records), so that file is held to the same rule and no other public
# header may include it. Usage:
#   cmake -DROOT=<source root> -P check_public.cmake
# Prints each offending line as file:line: text and fails when there is one.
if(NOT ROOT)
  message(FATAL_ERROR "check_public: ROOT is not set")
endif()
set(_public
  engine/api/zel.h
  engine/api/zelsearch.h
  engine/api/zelkb.h
  engine/api/zelassist.h
  engine/api/zelrec.h)
set(_defs_from engine/api/zelrec.h)
set(_defs engine/base/drivers/zelrecdef.h)
set(_bad 0)
set(_seen 0)
foreach(_h ${_public} ${_defs})
  if(NOT EXISTS ${ROOT}/${_h})
    continue()
  endif()
  math(EXPR _seen "${_seen} + 1")
  file(STRINGS ${ROOT}/${_h} _lines REGEX "^[ \t]*#[ \t]*include")
  foreach(_l ${_lines})
    if(_l MATCHES "[\"<]([^\">]+)[\">]")
      set(_inc ${CMAKE_MATCH_1})
      if(_l MATCHES "\"" OR _inc MATCHES "^engine/")
        list(FIND _public ${_inc} _at)
        if(_h STREQUAL _defs_from AND _inc STREQUAL _defs)
          set(_at 0)
        endif()
        if(_at LESS 0)
          message("${_h}: a public header includes an internal one: ${_l}")
          set(_bad 1)
        endif()
      endif()
    endif()
  endforeach()
endforeach()
if(_seen EQUAL 0)
  message(FATAL_ERROR "public-header check: no public header under ${ROOT}")
endif()
if(_bad)
  message(FATAL_ERROR "public-header check failed: a public header includes an internal one")
endif()
message("public-header check: the public headers include only each other and the standard library")
