// Gateway field copy while a partition is indexed: a collection whose
// gateway style has "copy" lines under "table" gets, for every document,
// the listed gateway columns of the document's row (found by its printed
// "ZelVgwKey", at most 256 bytes) written in printed form into the named
// document fields, each record blanked first and each value cut to 1024
// bytes. One read per document asks for every listed column at once.
//
// A document without a key, a missing row or a field the document data
// lacks copies nothing; a failing gateway read is reported by the gateway
// and leaves the fields blank. Indexing goes on either way.
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelvgw.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/fwinv.h"
#include "engine/storage/vdb.h"

namespace {

enum : int {
  KEY_SIZE = 257,    // printed key: 256 bytes and a NUL
  VALUE_MAX = 1024,  // bytes of one copied value
};

struct Target {
  const char* from;
  int fid;
};

}  // namespace

int VgwCopyFields(_GsvRec* gsv, ZelCollectionRec* c, VDB* ddd, long doc) {
  VgwSession* s = c ? c->vgw_session : nullptr;
  if (!s || !s->copies || !c->vgw_table || !ddd) return 0;
  int kf = VDBN_id_quiet(gsv, ddd, kVgwKeyField);
  char key[KEY_SIZE] = {};
  if (kf < 0 || VDBF_read_printed(gsv, ddd, kf, doc, key, KEY_SIZE - 1, 0) < 0 || !key[0]) return 0;
  std::vector<Target> targets;
  std::vector<const char*> cols;
  for (const VgwCopy* k = s->copies; k; k = k->next) {
    int fid = k->from && k->to ? VDBN_id_quiet(gsv, ddd, k->to) : -1;
    if (fid < 0) continue;
    targets.push_back({k->from, fid});
    cols.push_back(k->from);
  }
  if (targets.empty()) return 0;
  for (const Target& t : targets)
    if (VDBF_blank_to_record(gsv, ddd, t.fid, doc) < 0) return MSG_FAIL;
  const char* keys[] = {key};
  _VgwReadArg r{};
  ZelRecInit(&r);
  r.nkeys = 1;
  r.keys = keys;
  r.ncols = uint16_t(cols.size());
  r.cols = cols.data();
  VgwReadResult* got = nullptr;
  if (VgwTableRead(gsv, c->vgw_table, &r, &got) < 0 || !got) return MSG_FAIL;
  int rc = 0;
  if (got->nrows && got->values) {
    for (size_t i = 0; i < targets.size() && i < got->ncols && rc == 0; i++) {
      const char* v = got->values[i] ? got->values[i] : "";
      std::string value(v, strnlen(v, VALUE_MAX));
      if (VDBF_write_printed(gsv, ddd, targets[i].fid, doc, value.c_str()) < 0) rc = MSG_FAIL;
    }
  }
  VgwTableReadFree(gsv, c->vgw_table, got);
  return rc;
}

void VgwCopyRegister() { FWI_set_gateway_copy(VgwCopyFields); }
