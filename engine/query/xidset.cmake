# Install data of the carda-index drivers: the class templates of the
# system ("zel10.sid") and user ("zel10.uid") carda indexes, frozen.
zel_db_template(${CMAKE_CURRENT_SOURCE_DIR}/data/zel10.sid)
zel_db_template(${CMAKE_CURRENT_SOURCE_DIR}/data/zel10.uid)
