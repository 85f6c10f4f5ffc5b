// vdbfext.cpp - external fields: values served by a "VDBFIELD" driver.
#include "engine/storage/vdbi.h"

int vdbf_ext_connect(_GsvRec *, VdbField *) { return 0; }
void vdbf_ext_disconnect(_GsvRec *, VdbField *f) { f->drv = nullptr; }

long vdbf_ext_size(_GsvRec *gsv, VDB *db, VdbField *f, int64_t) {
  return vdb_msg(gsv, 2, MN_VDBF_UNSUPPORTED, "size", db->fname.c_str(), f->name.c_str(), f->kind());
}
int vdbf_ext_read(_GsvRec *gsv, VDB *db, VdbField *f, int64_t, void *, long) {
  return vdb_msg(gsv, 2, MN_VDBF_UNSUPPORTED, "read", db->fname.c_str(), f->name.c_str(), f->kind());
}
int vdbf_ext_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t, const void *, long) {
  return vdb_msg(gsv, 2, MN_VDBF_UNSUPPORTED, "write", db->fname.c_str(), f->name.c_str(), f->kind());
}
int vdbf_ext_rstream(_GsvRec *gsv, VDB *db, VdbField *f, int64_t, void **, int) {
  return vdb_msg(gsv, 2, MN_VDBF_UNSUPPORTED, "read stream", db->fname.c_str(), f->name.c_str(), f->kind());
}
