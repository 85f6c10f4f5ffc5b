# Install data of the database package.
#
# The message catalogue: the program zel_mkcatalogue (engine/storage/gen)
# turns the message table compiled into zelbase into the database
# ${ZEL_INSTALL_TREE}/common/english/zel10.rsd and its template zel10.msg,
# where the install-tree search of the engine looks for it
# (<install>/common/<language>/zel10.rsd). It is rebuilt whenever the
# message table changes.
#
# Class templates of the system's databases ("zel10.<cls>") are installed
# with zel_db_template(<descriptor file>): the file is copied, under its
# own name, to ${ZEL_INSTALL_TREE}/common/english/ at build time.
#
# zel_install_data depends on every file the build puts in the install
# tree (catalogue, templates, character maps): a program built on its own
# (a fuzz harness) that starts a session depends on it.
add_custom_target(zel_install_data)
add_executable(zel_mkcatalogue ${CMAKE_CURRENT_SOURCE_DIR}/gen/mkcatalogue.cpp)
target_link_libraries(zel_mkcatalogue PRIVATE zel_link_storage)
set(_zel_cat_dir ${ZEL_INSTALL_TREE}/common/english)
file(MAKE_DIRECTORY ${_zel_cat_dir})
add_custom_command(
  OUTPUT ${_zel_cat_dir}/zel10.rsd ${_zel_cat_dir}/zel10.msg
  COMMAND zel_mkcatalogue ${_zel_cat_dir}
  DEPENDS zel_mkcatalogue ${ZEL_SOURCE_ROOT}/engine/base/kernel/messages.tbl
  COMMENT "Building the message catalogue zel10.rsd"
  VERBATIM)
add_custom_target(zel_catalogue ALL DEPENDS ${_zel_cat_dir}/zel10.rsd ${_zel_cat_dir}/zel10.msg)
add_dependencies(zel_install_data zel_catalogue)

function(zel_db_template _file)
  get_filename_component(_name ${_file} NAME)
  add_custom_command(
    OUTPUT ${ZEL_INSTALL_TREE}/common/english/${_name}
    COMMAND ${CMAKE_COMMAND} -E copy ${_file} ${ZEL_INSTALL_TREE}/common/english/${_name}
    DEPENDS ${_file}
    VERBATIM)
  add_custom_target(zel_template_${_name} ALL DEPENDS ${ZEL_INSTALL_TREE}/common/english/${_name})
  add_dependencies(zel_install_data zel_template_${_name})
endfunction()
