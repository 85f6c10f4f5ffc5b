// Carda sets: the carda database driver (store kind 0).
//
// The set file (class "zel10.cds"): field per attribute, entry n = object
// n.  Carda columns share the table "cda", link columns "lnk"; so the
// entry count of OPERATOR is the number of carda records and of
// LINK_CHILD the number of link records.  Texts are stored with their
// terminating zero (an empty text is an empty entry).  The name and value
// indexes ("nix", "vix") hold carda numbers ordered case-blind by text;
// their positive entries are the index, -1 marks a cut-off tail.
//
// In memory the two indexes are kept as arrays, loaded at open and written
// through on every change (unless maintenance is suspended, as during a
// push, which writes them whole at its end).
//
// A set whose link lists run in a circle is damaged: it is refused when
// it opens, so no walk over it can go on for ever.
//
// A set without a database is the empty set: reads give 0 or empty text,
// writes fail with -30680.
#include "engine/query/crdtdb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/str.h"
#include "engine/query/crd_int.h"
#include "engine/storage/vdb.h"

namespace {

// The position in this list is the attribute number: FindFields looks up a field id by it and
// crd_attr_builtin returns it as a name, so the order must stay in step with the CRDA_ constants.
const char* const kAttrNames[CRDA_COUNT] = {
    "NONE",        "OPERATOR",    "OPARG",      "IID",           "LEVEL",          "SAVED_LEVEL",
    "FLAGS",       "CHILD",       "PARENT",     "NAME",          "NAME_INDEX",     "VALUE",
    "VALUE_INDEX", "LINK_PARENT", "LINK_CHILD", "NEXT_OF_CHILD", "NEXT_OF_PARENT", "LINK_WEIGHT",
    "LINK_FLAGS",  "ANNOTATION",  "AUTHOR",     "DATE"};

constexpr int kIndexGone = -1;

// Handles are a prefix (cprefix for cardas, lprefix for links) or'ed with a record number. The
// fields store bare numbers, so the prefix is masked off on the way in and put back on the way
// out.
class TdbStore : public CrdStore {
 public:
  VDB* db = nullptr;
  // Indexed by CRDA_ number and filled by FindFields. Slot 0 stands for "NONE" and gets no field,
  // which is why read_text, read_int and write_int turn away attributes below 1.
  int fid[CRDA_COUNT] = {};
  int fType = -1, fMaj = -1, fMin = -1, fMaxiid = -1;
  // Cached copies of entry 0 of the header fields. getinfo answers from these without touching the
  // file, so a rollback has to read them again, as CRDtdb_end does.
  long maj = 0, min = 0, maxiid = 0;
  std::string fname, ckpname;
  // Slot 0 holds names and slot 1 values. Callers pick a slot with a plain comparison such as attr
  // == CRDA_VALUE, so this order is part of the contract.
  CrdTextIndex idx[2] = {{{}, CRDA_NAME}, {{}, CRDA_VALUE}};  // names, values

  int read_text(_GsvRec* gsv, CrdTopHandle h, int attr, char** text, int* len) override;
  void free_text(_GsvRec* gsv, CrdTopHandle, int, char* text) override { crd_text_free(gsv, text); }
  int write_text(_GsvRec* gsv, CrdTopHandle h, int attr, const char* text, int len) override;
  int read_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t* value) override;
  int write_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t value) override;
  int top_alloc(_GsvRec* gsv, CrdTopHandle* out) override;
  int top_free(_GsvRec* gsv, CrdTopHandle h) override;
  int lnk_alloc(_GsvRec* gsv, CrdTopHandle* out) override;
  int lnk_free(_GsvRec* gsv, CrdTopHandle h) override;
  CrdTopHandle namemap(_GsvRec* gsv, int mode, const char* name, uint32_t number) override;
  int findval(_GsvRec* gsv, const char* value) override;
  int getinfo(_GsvRec* gsv, int item, long* value, const char** text) override;
  int setinfo(_GsvRec* gsv, int item, long value) override;

  // Counts records, not live cardas: record 0 and freed records waiting for reuse are in the
  // number too.
  long count(_GsvRec* gsv, int attr) { return db ? VDBF_num_entries(gsv, db, fid[attr]) : 0; }
  int indexUpdate(_GsvRec* gsv, int which, uint32_t num, bool oldPresent, const char* key);
  int indexWrite(_GsvRec* gsv, int which, size_t from, size_t to = (size_t)-1);
  int loadIndexes(_GsvRec* gsv);
  int hdrWrite(_GsvRec* gsv, int f, long v);
};

int NoDb(_GsvRec* gsv) { return MSG_message(gsv, MC_ERROR, MN_CRD_NODB); }

// Gives 0 with a null text for anything without a text: no database, a wrong attribute, a record
// past the end or an empty entry. MSG failure codes are kept for memory and read errors. A text
// handed out must go back through free_text.
int TdbStore::read_text(_GsvRec* gsv, CrdTopHandle h, int attr, char** text, int* len) {
  *text = nullptr;
  *len = 0;
  uint32_t n = h & CRD_NUMBER_MASK;
  if (!db || attr < 1 || attr >= CRDA_COUNT || !(CRDAttrType[attr] & CRDT_TEXT)) return 0;
  if ((long)n >= VDBF_num_entries(gsv, db, fid[attr])) return 0;
  long size = VDBF_entry_size(gsv, db, fid[attr], n);
  if (size <= 0) return 0;
  // Copying "" with a length just reserves size + 1 bytes, which the read below then fills.
  char* buf = crd_text_copy(gsv, "", (int)size);
  if (!buf) return MSG_message(gsv, MC_ERROR, MN_CRD_NOMEM), MSG_FAIL;
  if (VDBF_read_entry(gsv, db, fid[attr], n, buf, size) < 0) {
    crd_text_free(gsv, buf);
    return MSG_message(gsv, MC_ERROR, MN_CRD_READ, TATTR_name(gsv, attr));
  }
  // The entry size counts the stored zero: "abc" takes 4 bytes and gives a length of 3. The extra
  // zero here ends the buffer even if the stored entry lacks its own.
  buf[size] = 0;
  *len = (int)strnlen(buf, (size_t)size);
  // An entry that starts with a zero byte counts as no text, the same as an entry of size 0, so
  // callers can test either the pointer or the length.
  if (*len == 0) {
    crd_text_free(gsv, buf);
    return 0;
  }
  *text = buf;
  return 0;
}

// Writes the text and then keeps the matching index in step. A null text or a length of 0 empties
// the entry and takes the carda out of the index.
int TdbStore::write_text(_GsvRec* gsv, CrdTopHandle h, int attr, const char* text, int len) {
  if (!db) return NoDb(gsv);
  uint32_t n = h & CRD_NUMBER_MASK;
  bool indexed = attr == CRDA_NAME || attr == CRDA_VALUE;
  // Must be asked before the write: afterwards the old text is gone, and indexUpdate could not
  // tell whether the carda already has a place in the index.
  bool oldPresent = indexed && crd_text_present(gsv, this, h, attr);
  if (!text) len = 0;
  std::string bytes(text ? text : "", (size_t)len);
  if (len > 0) bytes.push_back(0);
  // The record must exist before its text can be written, so the table is first extended up to n
  // when n lies at or past its end.
  if ((long)n > VDBF_num_entries(gsv, db, fid[attr]) - 1 &&
      VDBF_null_to_record(gsv, db, fid[attr], n) < 0)
    return MSG_message(gsv, MC_ERROR, MN_CRD_WRITE, TATTR_name(gsv, attr));
  if (VDBF_write_entry(gsv, db, fid[attr], n, bytes.data(), (long)bytes.size()) < 0)
    return MSG_message(gsv, MC_ERROR, MN_CRD_WRITE, TATTR_name(gsv, attr));
  // While suspended the arrays are left as they are; whoever suspended maintenance has to write
  // the index entries afterwards, through write_int and setinfo.
  if (indexed && !suspend)
    return indexUpdate(gsv, attr == CRDA_VALUE, n, oldPresent, len > 0 ? bytes.c_str() : nullptr);
  return 0;
}

// Missing records and unsuitable attributes read as 0 without a message. The two index attributes
// are served from memory, with n as the position in sorted order rather than a carda number.
int TdbStore::read_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t* v) {
  *v = 0;
  uint32_t n = h & CRD_NUMBER_MASK;
  if (!db || attr < 1 || attr >= CRDA_COUNT || (CRDAttrType[attr] & CRDT_TEXT)) return 0;
  if (attr == CRDA_NAMEIDX || attr == CRDA_VALIDX) {
    const std::vector<uint32_t>& ix = idx[attr == CRDA_VALIDX].nums;
    *v = n < ix.size() ? (int32_t)(cprefix | ix[n]) : 0;
    return 0;
  }
  if ((long)n >= VDBF_num_entries(gsv, db, fid[attr])) return 0;
  long value = 0;
  if (VDBF_read_integer(gsv, db, fid[attr], n, &value) < 0)
    return MSG_message(gsv, MC_ERROR, MN_CRD_READ, TATTR_name(gsv, attr));
  // A stored 0 means "none" and gets no prefix; otherwise a missing link or parent would look like
  // a handle to record 0.
  if (value && (CRDAttrType[attr] & CRDT_LINKH)) value = (long)(lprefix | (uint32_t)value);
  if (value && (CRDAttrType[attr] & CRDT_CARDAH)) value = (long)(cprefix | (uint32_t)value);
  *v = (int32_t)value;
  return 0;
}

int TdbStore::write_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t v) {
  if (!db) return NoDb(gsv);
  if (attr < 1 || attr >= CRDA_COUNT || (CRDAttrType[attr] & CRDT_TEXT))
    return MSG_message(gsv, MC_ERROR, MN_CRD_BADATTR, TATTR_name(gsv, attr));
  uint32_t n = h & CRD_NUMBER_MASK;
  if (attr == CRDA_NAMEIDX || attr == CRDA_VALIDX) {
    // an index entry written whole (a push): the rest follows in order
    std::vector<uint32_t>& ix = idx[attr == CRDA_VALIDX].nums;
    // The array may grow by one place at a time. With 3 entries, n = 0 to 2 overwrites, n = 3
    // appends and n = 4 is refused, so no hole can arise.
    if (n > ix.size()) return MSG_message(gsv, MC_ERROR, MN_CRD_BADATTR, TATTR_name(gsv, attr));
    if (n == ix.size()) ix.push_back(0);
    ix[n] = (uint32_t)v & CRD_NUMBER_MASK;
    // Writes just this entry. Old entries beyond it stay in the file until setinfo with
    // CRDI_NNAMED or CRDI_NVALUED cuts the tail.
    return indexWrite(gsv, attr == CRDA_VALIDX, n, n + 1);
  }
  long value = v;
  // Handles lose their prefix here, so the stored number does not depend on the prefix the set has
  // in this session.
  if (CRDAttrType[attr] & (CRDT_LINKH | CRDT_CARDAH)) value = (long)((uint32_t)v & CRD_NUMBER_MASK);
  if ((long)n > VDBF_num_entries(gsv, db, fid[attr]) &&
      VDBF_null_to_record(gsv, db, fid[attr], n) < 0)
    return MSG_message(gsv, MC_ERROR, MN_CRD_WRITE, TATTR_name(gsv, attr));
  if (VDBF_write_integer(gsv, db, fid[attr], n, value) < 0)
    return MSG_message(gsv, MC_ERROR, MN_CRD_WRITE, TATTR_name(gsv, attr));
  return 0;
}

// ---- allocation -------------------------------------------------------------------

int TdbStore::top_alloc(_GsvRec* gsv, CrdTopHandle* out) {
  *out = 0;
  if (!db) return NoDb(gsv);
  int32_t head = 0;
  read_int(gsv, cprefix, CRDA_PARENT, &head);
  uint32_t n = (uint32_t)head & CRD_NUMBER_MASK;
  if (n) {
    int32_t next = 0;
    read_int(gsv, cprefix | n, CRDA_PARENT, &next);
    // The head moves on before the record's own PARENT is cleared, because that field still holds
    // the next free number, which would otherwise pass for a parent of the new carda.
    if (write_int(gsv, cprefix, CRDA_PARENT, next) < 0 ||
        write_int(gsv, cprefix | n, CRDA_PARENT, 0) < 0)
      return MSG_FAIL;
  } else {
    // The count is the next unused number, since records run from 0 without gaps: with records 0
    // to 11 present, the new carda is 12.
    n = (uint32_t)count(gsv, CRDA_PARENT);
    if (n >= (uint32_t)CRD_MAX_CARDAS)
      return MSG_message(gsv, MC_ERROR, MN_CRD_TOO_MANY, CRD_MAX_CARDAS);
  }
  // Takes off the CRDF_DELETED mark that top_free leaves. For a new number it also brings the
  // record into being, so the next call counts it.
  if (write_int(gsv, cprefix | n, CRDA_FLAGS, 0) < 0) return MSG_FAIL;
  *out = cprefix | n;
  return 0;
}

// Empties the record and pushes it on the free stack. Nothing here unlinks the carda from parents
// or children; its links have to be dealt with before.
int TdbStore::top_free(_GsvRec* gsv, CrdTopHandle h) {
  if (!db) return NoDb(gsv);
  static const int ints[] = {CRDA_OP, CRDA_OPARG, CRDA_IID, CRDA_LEVEL, CRDA_SAVLEV, CRDA_CHILD};
  static const int texts[] = {CRDA_NAME, CRDA_ANNOT, CRDA_VALUE, CRDA_AUTHOR, CRDA_DATE};
  // The ring is told first, while the carda still has its contents.
  crd_ring_clear(gsv, this, h);
  int rc = write_int(gsv, h, CRDA_FLAGS, CRDF_DELETED);
  for (int a : ints)
    if (rc >= 0) rc = write_int(gsv, h, a, 0);
  // Going through write_text, rather than clearing the fields directly, is what removes the carda
  // from the name and value indexes.
  for (int a : texts)
    if (rc >= 0) rc = write_text(gsv, h, a, "", 0);
  int32_t head = 0;
  read_int(gsv, cprefix, CRDA_PARENT, &head);
  // The record points at the old head before it becomes the head. If the second write fails, the
  // stack is still whole and merely lacks this record.
  if (rc >= 0) rc = write_int(gsv, h, CRDA_PARENT, head);
  if (rc >= 0) rc = write_int(gsv, cprefix, CRDA_PARENT, (int32_t)h);
  return rc < 0 ? MSG_FAIL : 0;
}

// Works like top_alloc, but the free links hang together through NEXT_OF_CHILD, headed by record 0
// of the link table.
int TdbStore::lnk_alloc(_GsvRec* gsv, CrdTopHandle* out) {
  *out = 0;
  if (!db) return NoDb(gsv);
  int32_t head = 0;
  read_int(gsv, lprefix, CRDA_L_NEXTOFCHILD, &head);
  uint32_t n = (uint32_t)head & CRD_NUMBER_MASK;
  if (n) {
    int32_t next = 0;
    read_int(gsv, lprefix | n, CRDA_L_NEXTOFCHILD, &next);
    if (write_int(gsv, lprefix, CRDA_L_NEXTOFCHILD, next) < 0) return MSG_FAIL;
  } else {
    n = (uint32_t)count(gsv, CRDA_L_CHILD);
    if (n >= (uint32_t)CRD_MAX_LINKS)
      return MSG_message(gsv, MC_ERROR, MN_CRD_TOO_MANY_LINKS, CRD_MAX_LINKS);
  }
  // For a reused link this clears the pointer to the next free link, which would otherwise join
  // the new link to the free list.
  if (write_int(gsv, lprefix | n, CRDA_L_NEXTOFCHILD, 0) < 0) return MSG_FAIL;
  *out = lprefix | n;
  return 0;
}

int TdbStore::lnk_free(_GsvRec* gsv, CrdTopHandle h) {
  if (!db) return NoDb(gsv);
  int rc = 0;
  // Clears the link's columns except NEXT_OF_CHILD, which is about to carry the free list. The
  // loop relies on the link attributes being numbered in one unbroken run.
  for (int a = CRDA_L_PARENT; a <= CRDA_L_FLAGS && rc >= 0; a++)
    if (a != CRDA_L_NEXTOFCHILD) rc = write_int(gsv, h, a, 0);
  int32_t head = 0;
  read_int(gsv, lprefix, CRDA_L_NEXTOFCHILD, &head);
  if (rc >= 0) rc = write_int(gsv, h, CRDA_L_NEXTOFCHILD, head);
  if (rc >= 0) rc = write_int(gsv, lprefix, CRDA_L_NEXTOFCHILD, (int32_t)h);
  return rc < 0 ? MSG_FAIL : 0;
}

// ---- indexes ------------------------------------------------------------------------

int TdbStore::indexWrite(_GsvRec* gsv, int which, size_t from, size_t to) {
  int attr = which ? CRDA_VALIDX : CRDA_NAMEIDX;
  std::vector<uint32_t>& ix = idx[which].nums;
  long stored = VDBF_num_entries(gsv, db, fid[attr]);
  size_t end = std::max(ix.size(), (size_t)std::max(stored, 0L));
  if (to < end) end = to;
  for (size_t i = from; i < end; i++) {
    long v = i < ix.size() ? (long)ix[i] : kIndexGone;
    if (VDBF_write_integer(gsv, db, fid[attr], (long)i, v) < 0)
      return MSG_message(gsv, MC_ERROR, MN_CRD_WRITE, TATTR_name(gsv, attr));
  }
  return 0;
}

int TdbStore::indexUpdate(_GsvRec* gsv, int which, uint32_t num, bool oldPresent, const char* key) {
  // No text before and none now: the carda was not in the index and does not enter it.
  if (!oldPresent && !key) return 0;
  // update returns the first position that changed, so the part of the file column in front of it
  // is not written again.
  return indexWrite(gsv, which, idx[which].update(gsv, this, num, oldPresent, key));
}

// Rebuilds both arrays from the file, dropping what was in memory. Reading stops at the first
// entry that is not positive, as anything behind it belongs to a cut-off tail.
int TdbStore::loadIndexes(_GsvRec* gsv) {
  for (int which = 0; which < 2; which++) {
    int f = fid[which ? CRDA_VALIDX : CRDA_NAMEIDX];
    long n = VDBF_num_entries(gsv, db, f);
    idx[which].nums.clear();
    for (long i = 0; i < n; i++) {
      long v = 0;
      if (VDBF_read_integer(gsv, db, f, i, &v) < 0) return MSG_FAIL;
      if (v <= 0) break;
      idx[which].nums.push_back((uint32_t)v);
    }
  }
  return 0;
}

CrdTopHandle TdbStore::namemap(_GsvRec* gsv, int mode, const char* name, uint32_t number) {
  return idx[0].namemap(gsv, this, mode, name, number);
}

// Returns the place where the value belongs, whether or not the text there equals it. The result
// can be one past the last entry, so the caller has to check the range and compare.
int TdbStore::findval(_GsvRec* gsv, const char* value) {
  if (!db) return MSG_FAIL;
  return (int)idx[1].lower(gsv, this, value);
}

// The header fields hold a single value each, in entry 0.
int TdbStore::hdrWrite(_GsvRec* gsv, int f, long v) {
  if (!db) return NoDb(gsv);
  if (VDBF_write_integer(gsv, db, f, 0, v) < 0)
    return MSG_message(gsv, MC_ERROR, MN_CRD_WRITE, VDBF_name(gsv, db, f));
  return 0;
}

int TdbStore::getinfo(_GsvRec* gsv, int item, long* value, const char** text) {
  switch (item) {
    case CRDI_STAMP_MAJ:
      *value = maj;
      return 0;
    case CRDI_STAMP_MIN:
      *value = min;
      return 0;
    case CRDI_MAXIID:
      *value = maxiid;
      return 0;
    case CRDI_NCARDAS:
      *value = count(gsv, CRDA_OP);
      return 0;
    case CRDI_NLINKS:
      *value = count(gsv, CRDA_L_CHILD);
      return 0;
    case CRDI_NNAMED:
      *value = (long)idx[0].nums.size();
      return 0;
    case CRDI_NVALUED:
      *value = (long)idx[1].nums.size();
      return 0;
    // The pointer belongs to the store and is good only as long as the store lives and its name is
    // unchanged; the same goes for the checkpoint name.
    case CRDI_DBNAME:
      *text = fname.c_str();
      return 0;
    case CRDI_CKPNAME:
      *text = ckpname.c_str();
      return 0;
    case CRDI_SUSPEND:
      *value = suspend;
      return 0;
    default:
      break;
  }
  UTL_internal_error(gsv, 2, "CRD info usage (%$1d)", item);
  return MSG_FAIL;
}

int TdbStore::setinfo(_GsvRec* gsv, int item, long value) {
  switch (item) {
    case CRDI_STAMP_MAJ:
      maj = value;
      return hdrWrite(gsv, fMaj, value);
    case CRDI_STAMP_MIN:
      min = value;
      return hdrWrite(gsv, fMin, value);
    case CRDI_MAXIID:
      maxiid = value;
      return hdrWrite(gsv, fMaxiid, value);
    case CRDI_NNAMED:
    case CRDI_NVALUED: {
      int which = item == CRDI_NVALUED;
      if (!db) return NoDb(gsv);
      // The count can cut the array but not lengthen it; a larger value leaves it as it is. The
      // write that follows starts at the array's end, so its whole effect is to mark leftover file
      // entries with -1.
      if (value >= 0 && (size_t)value < idx[which].nums.size())
        idx[which].nums.resize((size_t)value);
      return indexWrite(gsv, which, idx[which].nums.size());
    }
    case CRDI_SUSPEND:
      suspend = (int)value;
      return 0;
    default:
      break;
  }
  UTL_internal_error(gsv, 2, "CRD info usage (%$1d)", item);
  return MSG_FAIL;
}

// The kind is checked before the cast because stores of other kinds come through the same public
// functions. Null and foreign stores both give null.
TdbStore* AsTdb(CrdStore* s) { return s && s->kind == 0 ? static_cast<TdbStore*>(s) : nullptr; }

// ---- opening --------------------------------------------------------------------------

int FindFields(_GsvRec* gsv, TdbStore* t) {
  for (int a = 1; a < CRDA_COUNT; a++) {
    t->fid[a] = VDBN_id(gsv, t->db, kAttrNames[a]);
    if (t->fid[a] < 0) return MSG_FAIL;
  }
  t->fType = VDBN_id(gsv, t->db, "TOPTYPE");
  t->fMaj = VDBN_id(gsv, t->db, "TOPSTAMP_MAJ");
  t->fMin = VDBN_id(gsv, t->db, "TOPSTAMP_MIN");
  t->fMaxiid = VDBN_id(gsv, t->db, "MAXIID");
  return t->fType < 0 || t->fMaj < 0 || t->fMin < 0 || t->fMaxiid < 0 ? MSG_FAIL : 0;
}

// A header field without an entry, as in a newly created file, reads as 0.
long HdrRead(_GsvRec* gsv, TdbStore* t, int f) {
  long v = 0;
  if (VDBF_num_entries(gsv, t->db, f) > 0) VDBF_read_integer(gsv, t->db, f, 0, &v);
  return v;
}

// Kind, stamps, root records.
int CheckKind(_GsvRec* gsv, TdbStore* t, uint32_t flags) {
  long kind = HdrRead(gsv, t, t->fType);
  long want = (flags & CRDS_USER) ? 32 : 16;
  // Kind 0 means not yet marked. A writable set takes the kind it is opened as; a read-only one is
  // let through unmarked. 32 is a user set and 16 a system set.
  if (kind == 0 && t->writable()) {
    if (t->hdrWrite(gsv, t->fType, want) < 0) return MSG_FAIL;
    kind = want;
  }
  if (kind && kind != want)
    return MSG_message(gsv, MC_ERROR, want == 32 ? MN_CRD_NOT_USER : MN_CRD_NOT_SYSTEM,
                       t->fname.c_str());
  t->maj = HdrRead(gsv, t, t->fMaj);
  t->min = HdrRead(gsv, t, t->fMin);
  t->maxiid = HdrRead(gsv, t, t->fMaxiid);
  // more records than a set can hold: the file is damaged
  if (t->count(gsv, CRDA_OP) > CRD_MAX_CARDAS)
    return MSG_message(gsv, MC_ERROR, MN_CRD_TOO_MANY, CRD_MAX_CARDAS);
  if (t->count(gsv, CRDA_L_CHILD) > CRD_MAX_LINKS ||
      VDBF_num_entries(gsv, t->db, t->fid[CRDA_NAMEIDX]) > CRD_MAX_CARDAS ||
      VDBF_num_entries(gsv, t->db, t->fid[CRDA_VALIDX]) > CRD_MAX_CARDAS)
    return MSG_message(gsv, MC_ERROR, MN_CRD_TOO_MANY_LINKS, CRD_MAX_LINKS);
  // Record 0 must exist in both tables before the first allocation. It heads the free lists, and
  // it makes the first new carda and link number 1, leaving 0 to mean "none".
  if (t->writable() && t->count(gsv, CRDA_OP) == 0) {
    if (t->write_int(gsv, t->cprefix, CRDA_FLAGS, 0) < 0 ||
        t->write_int(gsv, t->lprefix, CRDA_L_NEXTOFCHILD, 0) < 0 ||
        t->write_int(gsv, t->cprefix, CRDA_PARENT, 0) < 0)
      return MSG_FAIL;
  }
  return 0;
}

// The link numbers of a column of 2-byte unsigned entries (fixwidth).
bool ReadLinks(_GsvRec* gsv, TdbStore* t, int attr, std::vector<uint16_t>* out) {
  long n = t->count(gsv, attr);
  out->assign((size_t)std::max(n, 0L), 0);
  if (n <= 0) return true;
  std::vector<uint8_t> raw((size_t)n * 2);
  if (VDBF_read_column(gsv, t->db, t->fid[attr], 0, n, raw.data(), (long)raw.size()) < 0)
    return false;
  // The low byte comes first: bytes 0x34 0x12 give 0x1234.
  for (long i = 0; i < n; i++)
    (*out)[(size_t)i] = (uint16_t)(raw[(size_t)i * 2] | raw[(size_t)i * 2 + 1] << 8);
  return true;
}

// Every carda's child list (CHILD, then NEXT_OF_PARENT) and parent list
// (PARENT, then NEXT_OF_CHILD) must end: a list that comes back to one of
// its own links would keep every walk over it going. Each link is walked
// once: a list that runs into another's links stops there. Record 0 heads
// the free lists and is not a carda.
int CheckChains(_GsvRec* gsv, TdbStore* t) {
  std::vector<uint16_t> heads, next;
  // Per link, the carda whose walk reached it, or 0 for not reached. Cardas start at 1 here, so
  // the 0 is unambiguous.
  std::vector<uint32_t> seen;
  const int lists[2][2] = {{CRDA_CHILD, CRDA_L_NEXTOFPARENT}, {CRDA_PARENT, CRDA_L_NEXTOFCHILD}};
  for (const auto& list : lists) {
    if (!ReadLinks(gsv, t, list[0], &heads) || !ReadLinks(gsv, t, list[1], &next))
      return MSG_message(gsv, MC_ERROR, MN_CRD_READ, TATTR_name(gsv, list[1]));
    seen.assign(next.size(), 0);
    for (size_t c = 1; c < heads.size(); c++) {
      // A number past the table ends the walk like a 0 does. As an example, if carda 3 starts at
      // link 7 and the links run 7, 9, 7, the second visit to 7 finds seen[7] == 3 and the set is
      // refused.
      for (uint32_t l = heads[c]; l && l < next.size(); l = next[l]) {
        if (seen[l] == c) {
          char what[64];
          std::snprintf(what, sizeof what, "carda %u", (unsigned)c);
          MSG_message(gsv, MC_ERROR, MN_CRD_CHAIN_LOOP, what);
          return MSG_message(gsv, MC_ERROR, MN_CRD_SETOPEN, t->fname.c_str());
        }
        // Marked by an earlier carda, whose walk went on from here and came to an end, so this one
        // must end too.
        if (seen[l]) break;
        seen[l] = (uint32_t)c;
      }
    }
  }
  return 0;
}

// Nameless, parentless cardas left by an interrupted session go, all or
// none.
int PurgeOrphans(_GsvRec* gsv, TdbStore* t) {
  // Gathered first and deleted afterwards, since deleting changes the records this scan is
  // reading.
  std::vector<CrdTopHandle> orphans;
  long n = t->count(gsv, CRDA_OP);
  for (long i = 1; i < n; i++) {
    CrdTopHandle h = t->cprefix | (uint32_t)i;
    int32_t f = 0, parent = 0;
    if (t->read_int(gsv, h, CRDA_FLAGS, &f) < 0 || t->read_int(gsv, h, CRDA_PARENT, &parent) < 0)
      return MSG_FAIL;
    // In a deleted record PARENT is the free-list pointer, so it says nothing about a parent, and
    // the record must not be deleted a second time.
    if ((f & CRDF_DELETED) || parent) continue;
    char* name = nullptr;
    int len = 0;
    t->read_text(gsv, h, CRDA_NAME, &name, &len);
    crd_text_free(gsv, name);
    if (len == 0) orphans.push_back(h);
  }
  if (orphans.empty()) return 0;
  // The first failure ends the batch: nothing after it is deleted, and a
  // damaged set with many orphans is not read on, one failure each.
  int rc = VDB_begin_retain(gsv, t->db);
  for (size_t i = 0; i < orphans.size() && rc >= 0; i++) {
    CrdTopHandle h = orphans[i];
    int32_t f = 0, parent = 0;
    // Read again because an earlier deletion in this batch may already have taken this carda
    // along.
    if (t->read_int(gsv, h, CRDA_FLAGS, &f) < 0 || t->read_int(gsv, h, CRDA_PARENT, &parent) < 0)
      rc = MSG_FAIL;
    else if (!(f & CRDF_DELETED) && !parent)
      rc = t->top_delete(gsv, h, 1);
  }
  int end = VDB_release_retain(gsv, t->db, rc >= 0);
  // On failure the indexes are not reloaded: OpenDb then fails too, and CRDtdb_create throws the
  // whole store away.
  if (rc >= 0 && end >= 0) rc = t->loadIndexes(gsv);
  return rc < 0 || end < 0 ? MSG_FAIL : 0;
}

// On failure the database may be left open in t->db; CRDtdb_create closes it. The path gets the
// extension for the set's kind if its last part has none.
int OpenDb(_GsvRec* gsv, TdbStore* t, const char* path, uint32_t flags) {
  char full[IO_PATH_SIZE];
  std::snprintf(full, sizeof full, "%s", path);
  const char* ext = (flags & CRDS_USER) ? "utd" : "std";
  const char* dot = std::strrchr(full, '.');
  const char* slash = std::strrchr(full, '/');
  // A dot counts only in the last part of the path: "v1.2/main" still gets an extension,
  // "v1.2/main.std" does not.
  if (!dot || (slash && dot < slash))
    std::snprintf(full + std::strlen(full), sizeof full - std::strlen(full), ".%s", ext);
  t->fname = full;
  // Swaps the last three characters, so the extension must be three letters long: "top/main.std"
  // gives "top/main.sbk", and "top/main.utd" of a user set gives "top/main.ubk".
  t->ckpname = t->fname.substr(0, t->fname.size() - 3) + ((flags & CRDS_USER) ? "ubk" : "sbk");
  uint32_t vflags = (flags & (CRDS_WRITE | CRDS_CREATE)) ? uint32_t{VDB_OPEN_RW} : 0u;
  int rc;
  // An existing file is opened and not replaced, even with CRDS_CREATE.
  if ((flags & CRDS_CREATE) && !IO_isfile(gsv, full)) {
    rc = VDB_open_create(gsv, &t->db, full, 0, VDB_OPEN_RW, CRD_SET_CLASS);
  } else {
    rc = VDB_open(gsv, &t->db, full, vflags);
  }
  if (rc < 0) return MSG_FAIL;
  // The order of these steps matters. Field ids are needed by everything after; CheckKind limits
  // the counts by which CheckChains sizes its tables; the chains must be known to end before
  // deletion may walk them; and the indexes must be loaded before PurgeOrphans, whose deletions
  // update them.
  if (FindFields(gsv, t) < 0) return MSG_FAIL;
  if (CheckKind(gsv, t, flags) < 0) return MSG_FAIL;
  if (CheckChains(gsv, t) < 0) return MSG_FAIL;
  if (t->loadIndexes(gsv) < 0) return MSG_FAIL;
  if (t->writable() && PurgeOrphans(gsv, t) < 0) return MSG_FAIL;
  return 0;
}

// Takes the store out of the session: the context's pointers, the ring and the transaction list.
// It neither closes the database nor frees the store; CRDtdb_create and CRDtdb_destroy do that
// themselves.
void CloseSet(_GsvRec* gsv, TdbStore* t) {
  CrdCtx* c = crd_ctx(gsv);
  if (c) {
    if (c->sysset == t) c->sysset = nullptr;
    if (c->usrset == t) c->usrset = nullptr;
    if (c->current == t) c->current = nullptr;
  }
  crd_ring_clear(gsv, t);
  CRDi_trans_unregister(gsv, t);
}

}  // namespace

// Numbers outside the table give "NONE", so the result is not null.
const char* crd_attr_builtin(int attr) {
  return attr > 0 && attr < CRDA_COUNT ? kAttrNames[attr] : kAttrNames[0];
}

// Allocates len + 1 bytes and copies at most len from text. If the text is shorter, the bytes
// between its end and the final zero are not set here, so a caller asking for more room than the
// text needs must fill them. Release with crd_text_free, which uses the same heap.
char* crd_text_copy(_GsvRec* gsv, const char* text, int len) {
  char* c = (char*)HEAP_alloc_huge(gsv, gsv->heap0, (size_t)len + 1, HEAP_NOCOLOUR);
  if (!c) return nullptr;
  if (text && len > 0) std::memcpy(c, text, (size_t)std::min<size_t>(std::strlen(text), len));
  c[len] = 0;
  return c;
}

void crd_text_free(_GsvRec* gsv, char* text) {
  if (text) HEAP_free(gsv, gsv->heap0, text);
}

bool crd_text_present(_GsvRec* gsv, CrdStore* s, CrdTopHandle h, int attr) {
  char* t = nullptr;
  int len = 0;
  s->read_text(gsv, h, attr, &t, &len);
  if (t) s->free_text(gsv, h, attr, t);
  return len > 0;
}

// ---- the name and value index ----------------------------------------------------------

int CrdTextIndex::compare(_GsvRec* gsv, CrdStore* s, const char* key, uint32_t num) const {
  CrdTopHandle h = s->cprefix | num;
  char* t = nullptr;
  int len = 0;
  s->read_text(gsv, h, attr, &t, &len);
  if (!t || len == 0) {
    if (t) s->free_text(gsv, h, attr, t);
    MSG_message(gsv, MC_FATAL, MN_CRD_INDEX_NOTEXT, CRD_hname(gsv, h, 0));
    // An indexed carda without text is reported and then treated as sorting before the key: lower
    // moves on to its right, and namemap does not take it for a match.
    return 1;
  }
  int r = STR_stricmp_tbl(gsv, key, t);
  s->free_text(gsv, h, attr, t);
  return r;
}

// Binary search for the first entry whose text does not sort before key. For texts a, b, b, d and
// key b the range goes 0-4, 0-2, 0-1, 1-1 and the result is 1, the first of the equal entries.
long CrdTextIndex::lower(_GsvRec* gsv, CrdStore* s, const char* key) const {
  long lo = 0, hi = (long)nums.size();
  while (lo < hi) {
    long mid = (lo + hi) / 2;
    if (compare(gsv, s, key, nums[(size_t)mid]) > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

size_t CrdTextIndex::update(_GsvRec* gsv, CrdStore* s, uint32_t num, bool oldPresent,
                            const char* newText) {
  size_t from = nums.size();
  if (oldPresent) {
    // Searched by number, one by one: the store already holds the new text, so the old position
    // can no longer be found by comparing.
    auto it = std::find(nums.begin(), nums.end(), num);
    if (it != nums.end()) {
      from = (size_t)(it - nums.begin());
      nums.erase(it);
    }
  }
  // The old entry has to be out before this search. It would still stand at its old place while
  // comparing by its new text, and the order that lower relies on would be broken.
  if (newText) {
    size_t at = (size_t)lower(gsv, s, newText);
    nums.insert(nums.begin() + (long)at, num);
    // Everything from the smaller of the two positions on has shifted. With 5, 2, 9 and 9 renamed
    // to sort first, the removal is at 2 and the insertion at 0, so the array becomes 9, 5, 2 and
    // is rewritten from 0.
    from = std::min(from, at);
  }
  return from;
}

// Modes 0 and 2 look up a name and give the carda's number or its full handle. Mode 1 goes from a
// carda number to its position in the index, mode 3 from a position to the handle there. Of
// several cardas with the same name, the first in the index is returned.
CrdTopHandle CrdTextIndex::namemap(_GsvRec* gsv, CrdStore* s, int mode, const char* name,
                                   uint32_t number) const {
  if (mode == 0 || mode == 2) {
    if (!name || !*name) return MSG_message(gsv, MC_ERROR, MN_CRD_EMPTYNAME), 0;
    long pos = lower(gsv, s, name);
    // lower gives a place and not a match, so the text there must still be compared.
    if (pos >= (long)nums.size() || compare(gsv, s, name, nums[(size_t)pos]) != 0) return 0;
    return mode == 2 ? s->cprefix | nums[(size_t)pos] : nums[(size_t)pos];
  }
  if (mode == 1) {
    auto it = std::find(nums.begin(), nums.end(), number & CRD_NUMBER_MASK);
    return it == nums.end() ? 0 : (CrdTopHandle)(it - nums.begin());
  }
  if (mode == 3) return number < nums.size() ? s->cprefix | nums[number] : 0;
  return 0;
}

// Without a path this makes the empty set, which loses its writable flag whatever the caller asked
// for. On failure nothing is left behind: the database, the registration and the store are all
// given up and *out stays null.
int CRDtdb_create(_GsvRec* gsv, CrdStore** out, const char* path, uint32_t flags, int report) {
  *out = nullptr;
  if (!(flags & (CRDS_SYSTEM | CRDS_USER)))
    return UTL_internal_error(gsv, 2, "CRDtdb_create: no set kind (%$1d)", (int)flags), MSG_FAIL;
  TdbStore* t = new (std::nothrow) TdbStore;
  if (!t) return MSG_message(gsv, MC_ERROR, MN_CRD_NOMEM);
  t->kind = 0;
  t->flags = flags;
  if (!path && (flags & CRDS_WRITABLE)) t->flags &= ~CRDS_WRITABLE;
  int rc = CRDi_trans_register(gsv, t);
  if (rc >= 0 && path) rc = OpenDb(gsv, t, path, flags);
  if (rc < 0) {
    if (t->db) VDB_destroy(gsv, t->db);
    CloseSet(gsv, t);
    if (report && path) MSG_message(gsv, MC_ERROR, MN_CRD_SETOPEN, path);
    delete t;
    return MSG_FAIL;
  }
  *out = t;
  return 0;
}

int CRDtdb_create_empty(_GsvRec* gsv, CrdStore** out, uint32_t flags) {
  return CRDtdb_create(gsv, out, nullptr, flags, 0);
}

int CRDtdb_destroy(_GsvRec* gsv, CrdStore* set) {
  TdbStore* t = AsTdb(set);
  if (!t) return MSG_FAIL;
  int rc = 0;
  // The store leaves the session before its database closes, so the context no longer points to it
  // by then. The store is freed even if closing fails.
  CloseSet(gsv, t);
  if (t->db && VDB_destroy(gsv, t->db) < 0)
    rc = MSG_message(gsv, MC_ERROR, MN_CRD_SETCLOSE, t->fname.c_str());
  delete t;
  return rc < 0 ? MSG_FAIL : 0;
}

VDB* CRDtdb_getstd(CrdStore* set) {
  TdbStore* t = AsTdb(set);
  return t ? t->db : nullptr;
}

int CRDtdb_begin(_GsvRec* gsv, CrdStore* set) {
  VDB* db = CRDtdb_getstd(set);
  return db ? VDB_begin_retain(gsv, db) : 0;
}

// Ends what CRDtdb_begin started, keeping the changes if ok is set and dropping them otherwise. A
// requested rollback also returns MSG_FAIL, so the caller can pass the result straight on.
int CRDtdb_end(_GsvRec* gsv, CrdStore* set, bool ok) {
  TdbStore* t = AsTdb(set);
  if (!t || !t->db) return ok ? 0 : MSG_FAIL;
  int rc = VDB_release_retain(gsv, t->db, ok ? 1 : 0);
  if (!ok || rc < 0) {
    // the file is as it was: so must the cached words and indexes be
    t->maj = HdrRead(gsv, t, t->fMaj);
    t->min = HdrRead(gsv, t, t->fMin);
    t->maxiid = HdrRead(gsv, t, t->fMaxiid);
    t->loadIndexes(gsv);
    return MSG_FAIL;
  }
  return 0;
}

int CRDtdb_commit(_GsvRec* gsv, CrdStore* set, int checkpoint) {
  VDB* db = CRDtdb_getstd(set);
  if (!db) return 0;
  if (VDB_commit(gsv, db, 0) < 0) return MSG_FAIL;
  return checkpoint ? CRD_checkpoint(gsv, set) : 0;
}

// Makes a user set out of a system set by copying the file and changing its kind. An existing file
// at the target is removed first.
int CRDtdb_copy(_GsvRec* gsv, CrdStore** out, CrdStore* source, const char* path) {
  *out = nullptr;
  TdbStore* src = AsTdb(source);
  if (!src || !src->db) return NoDb(gsv);
  std::string target = path;
  const char* dot = std::strrchr(path, '.');
  const char* slash = std::strrchr(path, '/');
  if (!dot || (slash && dot < slash)) target += ".utd";
  IO_sys()->unlink(target.c_str());
  if (VCT_copy(gsv, target.c_str(), src->fname.c_str()) < 0) return MSG_FAIL;
  CrdStore* s = nullptr;
  // Opened as a system set because the copied file still carries kind 16, and CheckKind would
  // refuse it as a user set.
  int rc = CRDtdb_create(gsv, &s, target.c_str(), CRDS_SYSTEM | CRDS_LEVELS | CRDS_WRITE, 1);
  TdbStore* t = AsTdb(s);
  if (rc >= 0) rc = t->hdrWrite(gsv, t->fType, 32);
  if (rc >= 0) rc = t->setinfo(gsv, CRDI_MAXIID, 0);
  if (rc >= 0) rc = VDB_commit(gsv, t->db, 0);
  if (rc < 0) {
    // The set is closed before its file is removed, so a failed copy leaves no half-converted
    // target.
    if (s) CRDtdb_destroy(gsv, s);
    IO_sys()->unlink(target.c_str());
    return MSG_FAIL;
  }
  // The store in memory still thinks it is a system set; its flags and checkpoint name are brought
  // into line with the kind just written.
  t->flags = (t->flags & ~CRDS_SYSTEM) | CRDS_USER;
  t->ckpname = t->fname.substr(0, t->fname.size() - 3) + "ubk";
  *out = s;
  return 0;
}

namespace {

// A missing field, looked up without a message, and an unreadable one both count as stamp 0.
long IndexStamp(_GsvRec* gsv, VDB* db, const char* name) {
  long v = 0;
  if (VDBN_id_quiet(gsv, db, name) < 0 || VDBN_read_integer(gsv, db, name, 0, &v) < 0) return 0;
  return v;
}

}  // namespace

// Writes the set's stamps into an index database, or compares them. The comparison gives 0 for a
// match or the number of the first difference: 1 for _DIDSTAMP, 2 for the major and 3 for the
// minor stamp. With the set at 4/7 and the index at 4/6 the result is 3.
int CRDinv_stamps(_GsvRec* gsv, VDB* db, long didStamp, int kind, int write) {
  if (!db) return MSG_FAIL;
  CrdCtx* c = crd_ctx(gsv);
  long maj = 0, min = 0;
  if (c) {
    CrdStore* set = kind == 32 ? c->usrset : c->sysset;
    maj = kind == 32 ? c->usrMaj : c->sysMaj;
    min = kind == 32 ? c->usrMin : c->sysMin;
    // An open set knows its present stamps; the ones remembered in the context serve when none is
    // open.
    if (set) {
      CRD_getinfo(gsv, set, CRDI_STAMP_MAJ, &maj);
      CRD_getinfo(gsv, set, CRDI_STAMP_MIN, &min);
    }
  }
  if (write) {
    if (VDBN_write_integer(gsv, db, "TOPSTAMP_MAJ", 0, maj) < 0 ||
        VDBN_write_integer(gsv, db, "TOPSTAMP_MIN", 0, min) < 0 ||
        (didStamp && VDBN_write_integer(gsv, db, "_DIDSTAMP", 0, didStamp) < 0))
      return MSG_FAIL;
    return 0;
  }
  // A didStamp of 0 means the caller has none, and the test is skipped; when writing, the stored
  // value is then left alone.
  if (didStamp && IndexStamp(gsv, db, "_DIDSTAMP") != didStamp) return 1;
  if (IndexStamp(gsv, db, "TOPSTAMP_MAJ") != maj) return 2;
  if (IndexStamp(gsv, db, "TOPSTAMP_MIN") != min) return 3;
  return 0;
}

int CRDinv_write_stamp(_GsvRec* gsv, VDB* db, int kind) {
  return CRDinv_stamps(gsv, db, 0, kind, 1);
}

// ---- names ---------------------------------------------------------------------------

const char* CrdV3SetName(_GsvRec*, int kind, const char* name, char* out) {
  const char* ext = kind == 32 ? "utd" : "std";
  std::string n = name ? name : "";
  size_t dot = n.rfind('.');
  if (dot != std::string::npos && n.substr(dot + 1) == ext) {
    std::snprintf(out, IO_PATH_SIZE, "%s", n.c_str());
    return out;
  }
  size_t slash = n.rfind('/');
  std::string root = slash == std::string::npos ? n : n.substr(slash + 1);
  std::snprintf(out, IO_PATH_SIZE, "%s/%s/%s.%s", n.c_str(), kind == 32 ? "usrtop" : "systop",
                root.c_str(), ext);
  return out;
}

// Tries three readings of dir in turn: a directory of numbered sets, the set file itself, and the
// layout of CrdV3SetName. The first that fits wins.
const char* CrdSetName(_GsvRec* gsv, int kind, const char* dir, char* out) {
  out[0] = 0;
  if (!dir) return nullptr;
  if (UtlRevLastName(gsv, dir, out, "????????.std", "std") == 0 && out[0]) return out;
  std::string d = dir;
  const char* ext = kind == 32 ? "utd" : "std";
  size_t dot = d.rfind('.');
  if (dot != std::string::npos && d.substr(dot + 1) == ext) {
    std::snprintf(out, IO_PATH_SIZE, "%s", dir);
    return out;
  }
  CrdV3SetName(gsv, kind, dir, out);
  if (IO_isfile(gsv, out) > 0) return out;
  // Nothing was found: out then holds the search pattern, and the null result tells the caller not
  // to open it.
  std::snprintf(out, IO_PATH_SIZE, "%s/%s", dir, "????????.std");
  return nullptr;
}

const char* CrdSetNextName(_GsvRec* gsv, const char* dir, char* out) {
  out[0] = 0;
  if (!dir || UtlRevNextName(gsv, dir, out, "????????.std", "std") < 0) {
    out[0] = 0;
    return nullptr;
  }
  return out;
}

// Builds the path of an index file. Without a set path, given or in the context, it returns 0 with
// out empty, so callers must look at out as well as the result.
int CrdIdxName(_GsvRec* gsv, int globalSets, const char* indexRoot, int kind, const char* setPath,
               const char* base, char* out, int makeDirs) {
  out[0] = 0;
  CrdCtx* c = crd_ctx(gsv);
  std::string sp = setPath && *setPath ? setPath : c ? c->syspath : "";
  if (sp.empty()) return 0;
  const char* ext = kind == 16 ? "sid" : "uid";
  if (globalSets) {
    char set[IO_PATH_SIZE];
    if (UtlRevLastName(gsv, sp.c_str(), set, "????????.std", "std") < 0 || !set[0])
      return MSG_message(gsv, MC_ERROR, MN_CRD_SETOPEN, sp.c_str()), MSG_FAIL;
    std::string s = set;
    // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole string.
    std::string root = s.substr(s.rfind('/') + 1);
    root = root.substr(0, root.rfind('.'));
    while (sp.size() > 1 && sp.back() == '/') sp.pop_back();
    std::string last = sp.substr(sp.rfind('/') + 1);
    // The index lies under the name of the set directory and the revision it belongs to. For index
    // root "idx", set directory "sets/kb/", latest set 00000003.std and base "main" of kind 16,
    // the path is "idx/kb/00000003/main.sid".
    std::string d1 = std::string(indexRoot ? indexRoot : ".") + "/" + last, d2 = d1 + "/" + root;
    if (makeDirs) {
      // The outer directory comes first, as the inner one is made inside it. The index root itself
      // is not created here.
      if (!IO_isdir(gsv, d1.c_str()) && IO_mkdir(gsv, d1.c_str()) < 0) return MSG_FAIL;
      if (!IO_isdir(gsv, d2.c_str()) && IO_mkdir(gsv, d2.c_str()) < 0) return MSG_FAIL;
    }
    std::snprintf(out, IO_PATH_SIZE, "%s/%s.%s", d2.c_str(), base, ext);
    return 0;
  }
  // Sets that are not global keep their indexes beside them, in "sysind" or "usrind". makeDirs has
  // no effect on this branch.
  std::snprintf(out, IO_PATH_SIZE, "%s/%s/%s.%s", sp.c_str(), kind == 16 ? "sysind" : "usrind",
                base, ext);
  return 0;
}
