# Install data of the query-parser registry: the default stop-word file
# "zel10.stp" that the free-text parser loads from the system data path.
zel_db_template(${CMAKE_CURRENT_SOURCE_DIR}/data/zel10.stp)
