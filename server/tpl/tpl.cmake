# Tests of the templates and the formatter components: label `tpl`.
zel_tests(tpl ${CMAKE_CURRENT_LIST_DIR}/tests)
