# Install data of the text-analysis package: the character map file
# "8859.chm" (ISO 8859-1 into code page 850; the same table is built in, so
# "zone -html" works without it) goes to the install tree's common/ folder,
# which the data-path search of the engine reads.
set(_zel_chm ${CMAKE_CURRENT_SOURCE_DIR}/data/8859.chm)
add_custom_command(
  OUTPUT ${ZEL_INSTALL_TREE}/common/8859.chm
  COMMAND ${CMAKE_COMMAND} -E copy ${_zel_chm} ${ZEL_INSTALL_TREE}/common/8859.chm
  DEPENDS ${_zel_chm}
  VERBATIM)
add_custom_target(zel_charmap_8859 ALL DEPENDS ${ZEL_INSTALL_TREE}/common/8859.chm)
add_dependencies(zel_install_data zel_charmap_8859)
