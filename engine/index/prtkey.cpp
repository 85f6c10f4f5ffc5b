// prtkey.cpp - the document-list type 5 "PartitionKey": every stored field
// of every open partition is read, written and deleted through it.
//
// Keys are (partition number << 16) + index of the document in the
// partition; the parent type is the session list (type 3), whose keys are
// session document numbers (the partition's first number + index).
// Document fields ("$..." and "#...") are not stored in partitions: they
// go to the field package with the session number.
//
// Deleting marks a document: its "_SECURITY" gets the top bit set (a value
// already negative is left alone). Keys are taken in the order given and
// grouped by partition; a group is committed as one step and fails whole
// when the partition's ".mrg" marker (a merge in progress) exists before
// or after the commit, so a merge never loses a mark it did not see.
#include <cstdio>
#include <cstring>

#include "engine/base/files/io.h"
#include "engine/base/files/vct_contract.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/index/part.h"
#include "engine/storage/vdb.h"

namespace {

constexpr char kSecurity[] = "_SECURITY";
constexpr char kDocId[] = "_DOCID";
constexpr long kDeletedBit = long(int32_t(0x80000000u));
constexpr int kDeleteFlagMin = 4;  // low four flag bits below this: no-op

Partition* PartOfKey(_GsvRec* gsv, int32_t key, uint32_t* index) {
  Partition* p = PartByPnum(gsv, uint16_t(uint32_t(key) >> 16), 2);
  *index = uint32_t(key) & 0xFFFFu;
  if (!p || !p->ddd || *index >= p->count) return nullptr;
  return p;
}

int32_t prtkey_EntGetBase(_GsvRec* gsv, Dlst*, int32_t key) {
  uint32_t index = 0;
  Partition* p = PartOfKey(gsv, key, &index);
  return p ? int32_t(p->first + index) : 0;
}

int prtkey_EntGetPart(_GsvRec* gsv, Dlst*, int32_t key, void** part, int32_t* index) {
  uint32_t i = 0;
  Partition* p = PartOfKey(gsv, key, &i);
  if (!p) return MSG_FAIL;
  *part = p;
  *index = int32_t(i);
  return 0;
}

int prtkey_Find(_GsvRec* gsv, Dlst*, int32_t sesno, int32_t* key) {
  Partition* p = nullptr;
  uint32_t index = 0;
  *key = 0;
  if (PartBySes(gsv, uint32_t(sesno), &p, &index) < 0 || !p) return MSG_FAIL;
  *key = int32_t(uint32_t(p->pnum) << 16 | index);
  return 0;
}

// "_DOCID" of a partition with a key list: the id at `index` of the runs.
bool IdFromKeys(const Partition* p, uint32_t index, intptr_t* id) {
  if (!p->keys) return false;
  for (const uint32_t* k = p->keys; k[0]; k += 2) {
    if (index < k[1]) return *id = intptr_t(k[0] + index), true;
    index -= k[1];
  }
  return false;
}

// Mode 10: the real mode a field's type byte asks for; -2 for none.
int ModeOfType(int type) {
  switch (type & 0xF0) {
    case 0x00:
      return DLST_A_RDPRN;
    case 0x10:
    case 0x20:
    case 0x30:
    case 0x50:
      return DLST_A_RDINT;
    case 0x40:
      return DLST_A_RDRAW;
    default:
      return MSG_FAIL;
  }
}

int Access(_GsvRec* gsv, Partition* p, uint32_t index, int fid, int mode, DlstAccess* a) {
  VDB* db = p->ddd;
  long v = 0;
  switch (mode) {
    case DLST_A_SIZE:
      return fid < 0 ? 0 : int(VDBF_entry_size(gsv, db, fid, long(index)));
    case DLST_A_RDINT:
      if (fid < 0) return MSG_FAIL;
      if (VDBF_read_integer(gsv, db, fid, long(index), &v) < 0) return MSG_FAIL;
      a->value = v;
      return 0;
    case DLST_A_WRINT:
      return fid < 0 || VDBF_write_integer(gsv, db, fid, long(index), long(a->value)) < 0 ? MSG_FAIL
                                                                                          : 0;
    case DLST_A_RDPRN:
      if (fid < 0) {  // a missing field reads as the empty string
        if (a->buf && a->len > 0) a->buf[0] = 0;
        return 0;
      }
      return VDBF_read_printed(gsv, db, fid, long(index), a->buf, a->len, a->flags) < 0 ? MSG_FAIL
                                                                                        : 0;
    case DLST_A_WRPRN:
      return fid < 0 || VDBF_write_printed(gsv, db, fid, long(index), a->text) < 0 ? MSG_FAIL : 0;
    case DLST_A_RDRAW:
      return fid < 0 || VDBF_read_entry(gsv, db, fid, long(index), a->buf, a->len) < 0 ? MSG_FAIL
                                                                                       : 0;
    case DLST_A_WRRAW:
      return fid < 0 || VDBF_write_entry(gsv, db, fid, long(index), a->text, a->len) < 0 ? MSG_FAIL
                                                                                         : 0;
    case DLST_A_STREAM:
      return fid < 0 || VDBF_read_stream(gsv, db, fid, &a->stream, long(index), a->flags) < 0
                 ? MSG_FAIL
                 : 0;
    case DLST_A_DSPFNAME:
      return fid < 0 || VDBF_dispatch_fname(gsv, db, fid, long(index), a->buf, a->len) < 0
                 ? MSG_FAIL
                 : 0;
    default:
      return UTL_internal_error(gsv, 2, "PrtKey Access mode %d", mode);
  }
}

int prtkey_EntAccess(_GsvRec* gsv, Dlst*, int32_t key, const char* field, int mode, DlstAccess* a) {
  uint32_t index = 0;
  Partition* p = PartOfKey(gsv, key, &index);
  if (!p || !field || !a) return MSG_FAIL;
  if (field[0] == '$' || field[0] == '#') return DfldAccess(gsv, field, p->first + index, mode, a);
  int fid = a->report ? VDBN_id(gsv, p->ddd, field) : VDBN_id_quiet(gsv, p->ddd, field);
  if (mode == DLST_A_FTYPE || mode == DLST_A_TYPERD) {
    a->ftype = uint8_t(fid < 0 ? 0 : VDBF_type(gsv, p->ddd, fid));
    if (mode == DLST_A_FTYPE) return 0;
    if (fid < 0 || (mode = ModeOfType(a->ftype)) < 0) return MSG_FAIL;
  }
  if (mode == DLST_A_RDINT && strcmp(field, kDocId) == 0 && IdFromKeys(p, index, &a->value))
    return 0;
  return Access(gsv, p, index, fid, mode, a);
}

// Session numbers of a range go to the session list.
int prtkey_RngRdInt(_GsvRec* gsv, Dlst*, int32_t first, int32_t count, const char* field, void* buf,
                    int width) {
  int32_t ses = prtkey_EntGetBase(gsv, nullptr, first);
  Dlst* s = DlstLookup(gsv, DLST_T_SESKEY);
  return ses && s ? DlstRngRdInt(gsv, s, ses, count, field, buf, width) : MSG_FAIL;
}
int prtkey_RngWrInt(_GsvRec* gsv, Dlst*, int32_t first, int32_t count, const char* field,
                    const void* buf, int width) {
  int32_t ses = prtkey_EntGetBase(gsv, nullptr, first);
  Dlst* s = DlstLookup(gsv, DLST_T_SESKEY);
  return ses && s ? DlstRngWrInt(gsv, s, ses, count, field, buf, width) : MSG_FAIL;
}

bool MergeRunning(_GsvRec* gsv, const Partition* p) {
  char path[IO_PATH_SIZE];
  snprintf(path, sizeof path, "%s", p->path ? p->path : "");
  IO_add_extension(gsv, path, "mrg", 1);
  return IO_isfile(gsv, path) > 0;
}

// Marks one document deleted; 0 / -2.
int MarkOne(_GsvRec* gsv, Partition* p, int sec, uint32_t index, const char* field) {
  long v = 0;
  if (VDBF_read_integer(gsv, p->ddd, sec, long(index), &v) < 0) return MSG_FAIL;
  if (int32_t(v) >= 0 && VDBF_write_integer(gsv, p->ddd, sec, long(index), v | kDeletedBit) < 0)
    return MSG_FAIL;
  if (field && field[0] && field[0] != '$' && field[0] != '#') {
    int fid = VDBN_id_quiet(gsv, p->ddd, field);
    if (fid >= 0 && VDBF_write_printed(gsv, p->ddd, fid, long(index), "") < 0) return MSG_FAIL;
  }
  return 0;
}

// One group of keys of one partition: keys[from .. to-1]; counts the keys
// that failed into *failed.
void DeleteGroup(_GsvRec* gsv, const int32_t* keys, int from, int to, const char* field,
                 int* results, int* failed) {
  // The group's partition by number alone: a first key past the
  // partition's end fails by itself, not the whole group.
  uint32_t index = 0;
  Partition* p = PartByPnum(gsv, uint16_t(uint32_t(keys[from]) >> 16), 2);
  int sec = p && p->ddd ? VDBN_id_quiet(gsv, p->ddd, kSecurity) : -1;
  bool ok = sec >= 0 && !MergeRunning(gsv, p);
  int bad = 0;
  for (int i = from; ok && i < to; i++) {
    index = uint32_t(keys[i]) & 0xFFFFu;
    bool one = index < p->count && MarkOne(gsv, p, sec, index, field) == 0;
    if (results) results[i] = one ? 0 : 1;
    bad += one ? 0 : 1;
  }
  ok = ok && VDB_commit(gsv, p->ddd, VCT_SYNC_COMMIT) >= 0 && !MergeRunning(gsv, p);
  if (!ok) {
    bad = to - from;
    if (results)
      for (int i = from; i < to; i++) results[i] = 1;
  }
  *failed += bad;
}

int prtkey_Delete(_GsvRec* gsv, Dlst*, const int32_t* keys, int count, int flags, const char* field,
                  int* results) {
  if ((flags & 0xF) < kDeleteFlagMin) return 0;
  int failed = 0;
  for (int from = 0; from < count;) {
    int to = from + 1;
    while (to < count && (uint32_t(keys[to]) >> 16) == (uint32_t(keys[from]) >> 16)) to++;
    DeleteGroup(gsv, keys, from, to, field, results, &failed);
    from = to;
  }
  return results || failed == 0 ? 0 : MSG_FAIL;
}

const DlstFtab kPrtKey = {
    DLST_T_PRTKEY,
    DLST_T_SESKEY,
    0,
    1,
    "PartitionKey",
    {nullptr, nullptr, nullptr, prtkey_Find, prtkey_Delete, prtkey_EntGetBase, prtkey_EntGetPart,
     prtkey_EntAccess, nullptr, prtkey_RngRdInt, prtkey_RngWrInt}};

}  // namespace

void PrtKeyRegister() { DlstRegisterType(&kPrtKey); }
