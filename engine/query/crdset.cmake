# Install data of the carda package: the class template of carda sets
# ("zel10.cds"), frozen: set files of every release open with it.
zel_db_template(${CMAKE_CURRENT_SOURCE_DIR}/data/zel10.cds)
