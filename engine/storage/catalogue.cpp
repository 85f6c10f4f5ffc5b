// catalogue.cpp - the message catalogue as a database, and the start-up of
// the database package.
//
// The catalogue "zel10.rsd" is a packed database of the template
// "zel10.msg" (installed beside it) with one table "msg" that holds one
// varwidth text field per facility, named by the facility key ("E0",
// "M0", ...). Entry n of a facility is record n of its field:
//   entry 0          the facility name
//   entry g + 1      group g: its name, a NUL, the decimal number of the
//                    group's first text entry
//   entry first + i  the text of message index i of the group
// Records a facility does not use are empty. The version of the catalogue
// is the text of message -32747 (E0-0021).
//
// The message package reads the catalogue through MSG_set_catalogue_ops; the
// database package installs these operations when it starts.
#include <cstring>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/storage/vdbi.h"
#include "engine/storage/vfloat.h"

namespace {

int cat_open(_GsvRec *gsv, const char *name, void **cat) {
  *cat = nullptr;
  char path[IO_PATH_SIZE];
  if (IO_findfile(gsv, "", name, path, 4) < 0) return MSG_FAIL;
  VDB *db = nullptr;
  if (VDB_open(gsv, &db, path, 1) < 0) return MSG_FAIL;
  *cat = db;
  return 0;
}

int cat_read(_GsvRec *gsv, void *cat, const char *key, long entry, char *buf, int size) {
  VDB *db = static_cast<VDB *>(cat);
  if (!db || size < 1) return MSG_FAIL;
  buf[0] = 0;
  // Messages issued here would come back to the catalogue: keep quiet.
  unsigned old = MsgClassPushMask(gsv, 2);
  int result = MSG_FAIL;
  int fid = VDBN_id_quiet(gsv, db, key);
  if (fid >= 0 && entry >= 0 && entry < VDBF_num_entries(gsv, db, fid)) {
    long n = VDBF_entry_size(gsv, db, fid, entry);
    if (n > 0) {  // an empty record is a number without text
      long want = n < size - 1 ? n : size - 1;
      if (want == 0 || VDBF_read_entry(gsv, db, fid, entry, buf, want) >= 0) {
        buf[want] = 0;
        result = (int)want;
      }
    }
  }
  MsgClassPushMask(gsv, old);
  if (result < 0) buf[0] = 0;
  return result;
}

void cat_close(_GsvRec *gsv, void *cat) {
  if (cat) VDB_destroy(gsv, static_cast<VDB *>(cat));
}

const MsgCatalogueOps kOps = {cat_open, cat_close, cat_read};

int pkg_start(_GsvRec *gsv, const UtlInitOptions *) {
  VFLOAT_register_str();  // "%f" of the formatter reads portable numbers
  MSG_set_catalogue_ops(gsv, &kOps);
  return VDBE_initialize(gsv);
}

void pkg_stop(_GsvRec *gsv) { VDBE_destroy(gsv); }

}  // namespace

int VDB_register_package() {
  return UTL_register_package(UTL_PKG_CATALOGUE, "databases", pkg_start, pkg_stop);
}
