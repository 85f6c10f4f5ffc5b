# Message table build step: the generator msggen turns engine/base/kernel/messages.tbl
# into ${CMAKE_BINARY_DIR}/generated/engine/base/msgnums.h (message numbers by
# symbolic name) and msgcatalog.cpp (the catalogue contents), which become
# part of zelbase. Targets that link zelbase wait for both.
add_executable(zel_msggen ${CMAKE_CURRENT_SOURCE_DIR}/kernel/gen/msggen.cpp)
set(_zel_msg_gen ${CMAKE_BINARY_DIR}/generated/engine/base)
file(MAKE_DIRECTORY ${_zel_msg_gen})
add_custom_command(
  OUTPUT ${_zel_msg_gen}/msgnums.h ${_zel_msg_gen}/msgcatalog.cpp
  COMMAND zel_msggen ${CMAKE_CURRENT_SOURCE_DIR}/kernel/messages.tbl
          ${_zel_msg_gen}/msgnums.h ${_zel_msg_gen}/msgcatalog.cpp
  DEPENDS zel_msggen ${CMAKE_CURRENT_SOURCE_DIR}/kernel/messages.tbl
  COMMENT "Generating message numbers and catalogue from messages.tbl"
  VERBATIM)
add_custom_target(zel_msgtable DEPENDS ${_zel_msg_gen}/msgnums.h ${_zel_msg_gen}/msgcatalog.cpp)
target_sources(zelbase PRIVATE ${_zel_msg_gen}/msgnums.h ${_zel_msg_gen}/msgcatalog.cpp)
add_dependencies(zelbase zel_msgtable)
