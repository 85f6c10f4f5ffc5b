# Tests of the templates and the formatter components: label `tpl`.
zel_tests(tpl ${CMAKE_CURRENT_LIST_DIR}/tests)

# The demo's templates (server/demo/templates/*.htm) are copied into
# ${ZEL_INSTALL_TREE}/share/qsearch/templates, the folder the demo's
# configuration names as its TemplateDir.
file(GLOB _qs_demo_templates CONFIGURE_DEPENDS ${ZEL_SOURCE_ROOT}/server/demo/templates/*.htm)
set(_qs_demo_dir ${ZEL_INSTALL_TREE}/share/qsearch/templates)
set(_qs_demo_out)
foreach(_f ${_qs_demo_templates})
  get_filename_component(_n ${_f} NAME)
  add_custom_command(OUTPUT ${_qs_demo_dir}/${_n}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_qs_demo_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${_f} ${_qs_demo_dir}/${_n}
    DEPENDS ${_f}
    VERBATIM)
  list(APPEND _qs_demo_out ${_qs_demo_dir}/${_n})
endforeach()
add_custom_target(qsearch_demo_templates ALL DEPENDS ${_qs_demo_out})
add_dependencies(zel_install_data qsearch_demo_templates)
if(TARGET tpl_tpl_demo_test)
  add_dependencies(tpl_tpl_demo_test qsearch_demo_templates)
endif()
