// The thesaurus gateway "KorvelKBThesGateway": an assist word database
// (field "WORD", sorted, with its "SYNONYMS") served read-only as the
// table "KB" with the columns NAME (256) and EXPANSION (4096).
//
// NAME is the stored word; EXPANSION the word's thesaurus expansion made
// into a carda under the database's parser settings and printed back as
// query text. An expansion that does not print within 4096 bytes fails
// the read: no text is ever cut. Parser settings: the database's
// "QPARSER" entry; when it holds no settings (flag bit 0 clear) the
// default leaf, phrase and combining operators are 19, 14 and 15.
//
// Browsing: a well-formed wild-card key (or the wild-card word 11) lists
// the matching words (kind 11, size 1000, anchor -1); otherwise a
// positional window over the sorted words with the window rules of the
// simple knowledge-base gateway (kind 10). The entries of a window share one text block of
// count x 16 bytes, at least 1024 and at most 8192: when it fills, the
// window holds the complete entries read so far and nothing cut off, and
// its size and anchor index describe those entries only.
// Find answers empty. No update, delete or streams.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/api/zelvgw.h"
#include "engine/api/zelvgwout.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/str.h"
#include "engine/index/fwi.h"
#include "engine/query/assist.h"
#include "engine/query/tpop.h"
#include "engine/storage/vdb.h"

namespace {

const int kColour = 13;
const char kTable[] = "KB";
const char kWildChars[] = "{[?!*";
enum : int {
  THES_READ_ONLY = 13,
  THES_NOTHING = 1,
  THES_WANTED_DEFAULT = 128,
  THES_TEXT_MAX = 4096,
  THES_WORD_MAX = 256,
  THES_BLOCK_PER_ENTRY = 16,
  THES_BLOCK_MIN = 1024,
  THES_BLOCK_MAX = 8192,
  THES_KIND_POSITION = 10,
  THES_KIND_WILD = 11,
};
// Default parser settings when the database gives none.
enum : OpCode { THES_DEF_LEAF = 19, THES_DEF_PHRASE = 14, THES_DEF_COMB = 15 };
enum ThesCol : int { COL_NONE = 0, COL_NAME = 1, COL_EXPANSION = 2 };

VgwColumn g_name = {"NAME", THES_WORD_MAX, 0, VGW_COL_TEXT};
VgwColumn g_expansion = {"EXPANSION", THES_TEXT_MAX, 0, VGW_COL_TEXT};
VgwColumn* const ThesKBColInfo[] = {&g_name, &g_expansion};

struct ThesSession {
  _GsvRec* gsv = nullptr;
  VDB* db = nullptr;
  std::string path;
  PqParserCfg cfg{};
};

struct ThesTable {
  ThesSession* s;
  int word;  // field id of "WORD"
};

template <class T>
T* Ptr(intptr_t v) {
  return reinterpret_cast<T*>(v);
}

int VgwThesKBGetCol(const char* name) {
  if (!name) return COL_NONE;
  if (!strcasecmp(name, "NAME")) return COL_NAME;
  if (!strcasecmp(name, "EXPANSION")) return COL_EXPANSION;
  return COL_NONE;
}

// VgwThesKBLoadPqCfg: the database's parser settings, or the defaults.
void VgwThesKBLoadPqCfg(ThesSession* s) {
  AssistQParser qp;
  int fid = VDBN_id_quiet(s->gsv, s->db, "QPARSER");
  uint8_t bytes[ASSIST_QP_MAX];
  long n = 0;
  if (fid >= 0 && VDBF_num_entries(s->gsv, s->db, fid) > 0) {
    long size = VDBF_entry_size(s->gsv, s->db, fid, 0);
    n = std::clamp<long>(size, 0, ASSIST_QP_MAX);
    if (n > 0 && VDBF_read_entry(s->gsv, s->db, fid, 0, bytes, n) < 0) n = 0;
  }
  if (n > 0 && AssistPqDecode(bytes, n, &qp) == 0 && (qp.flags & ASSIST_QP_SETTINGS)) {
    s->cfg = qp.cfg;
    return;
  }
  s->cfg = PqParserCfg{};
  s->cfg.defleaf = THES_DEF_LEAF;
  s->cfg.defphrs = THES_DEF_PHRASE;
  s->cfg.defcomb = THES_DEF_COMB;
}

// The word of entry `rec` (NUL-ended, at most THES_WORD_MAX - 1 bytes).
int ReadWord(const ThesTable* t, long rec, char* buf) {
  memset(buf, 0, THES_WORD_MAX);
  return VDBF_read_entry(t->s->gsv, t->s->db, t->word, rec, buf, THES_WORD_MAX - 1) < 0 ? MSG_FAIL
                                                                                        : 0;
}

// VgwThesKBGetKeyIdx: the entry of `key`, or -1.
long VgwThesKBGetKeyIdx(const ThesTable* t, const char* key) {
  long pos = -1, rec = -1;
  if (!key || VDB_find_ez(t->s->gsv, t->s->db, t->word, key, &pos, &rec) != 0) return -1;
  return rec;
}

// The word's thesaurus expansion as query text. 0 / -2.
int Expansion(const ThesTable* t, const char* word, std::string* out) {
  _GsvRec* gsv = t->s->gsv;
  std::string text;
  out->clear();
  if (AssistExpandStr(gsv, TPOP_THESAURUS, word, t->s->db, &text) < 0) return MSG_FAIL;
  if (text.empty()) return 0;
  CrdTopHandle h = 0;
  if (CRDbplus_create_pq(gsv, text.c_str(), &t->s->cfg, &h) < 0) return MSG_FAIL;
  char buf[THES_TEXT_MAX];
  const char* printed = CRDbplus_print(gsv, h, buf, sizeof buf, nullptr, 0);
  if (printed) out->assign(printed);
  CRDbplus_delete(gsv, h);
  return printed ? 0 : MSG_FAIL;
}

// --- Methods ----------------------------------------------------------------

int VgwThesKBSessionNew(intptr_t, intptr_t session, intptr_t arg) {
  auto* vs = Ptr<VgwSession>(session);
  auto* a = Ptr<const _VgwSessionNewArg>(arg);
  auto* kb = a ? static_cast<const VgwKbOwner*>(a->owner) : nullptr;
  if (!kb || !kb->path) return MSG_FAIL;
  auto* s = new (std::nothrow) ThesSession;
  if (!s) return MSG_FAIL;
  s->gsv = vs->pkg->gsv;
  s->path = kb->path;
  if (VDB_open(s->gsv, &s->db, s->path.c_str(), 0) < 0 || !s->db) {
    delete s;
    return MSG_FAIL;
  }
  VgwThesKBLoadPqCfg(s);
  vs->handle = s;
  return THES_READ_ONLY;
}

int VgwThesKBSessionFree(intptr_t, intptr_t session) {
  auto* s = Ptr<ThesSession>(session);
  if (!s) return 0;
  if (s->db) AssistForgetDb(s->gsv, s->db);
  int rc = s->db && VDB_close(s->gsv, s->db, 0) < 0 ? MSG_FAIL : 0;
  delete s;
  return rc;
}

int VgwThesKBTableNew(intptr_t, intptr_t session, intptr_t table, intptr_t arg) {
  auto* s = Ptr<ThesSession>(session);
  auto* a = Ptr<const _VgwTableNewArg>(arg);
  if (!s) return MSG_FAIL;
  if (a && ((a->name && strcasecmp(a->name, kTable) != 0) || (a->flags & 1))) return MSG_FAIL;
  int word = VDBN_id_quiet(s->gsv, s->db, "WORD");
  if (word < 0) return MSG_FAIL;
  auto* t = new (std::nothrow) ThesTable{s, word};
  if (!t) return MSG_FAIL;
  Ptr<VgwTable>(table)->handle = t;
  return 0;
}

int VgwThesKBTableFree(intptr_t, intptr_t table) {
  delete Ptr<ThesTable>(table);
  return 0;
}

int VgwThesKBTableGetInfo(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  return VgwOutTableInfo(Ptr<ThesTable>(table)->s->gsv, Ptr<const _VgwTableInfoArg>(arg), 2,
                         ThesKBColInfo, out);
}

int VgwThesKBTableGetInfoFree(intptr_t, intptr_t table, intptr_t info) {
  return VgwOutFreeTableInfo(Ptr<ThesTable>(table)->s->gsv, info);
}

int VgwThesKBTableRead(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  auto* t = Ptr<ThesTable>(table);
  auto* a = Ptr<const _VgwReadArg>(arg);
  _GsvRec* gsv = t->s->gsv;
  int ncols = a ? a->ncols & 0x3FFF : 0;
  if (!a || !a->nkeys || !a->keys || (ncols && !a->cols)) return MSG_FAIL;
  for (int c = 0; c < ncols; c++)
    if (VgwThesKBGetCol(a->cols[c]) == COL_NONE) return MSG_FAIL;
  auto fill = [&](int row, char** values) {
    long rec = VgwThesKBGetKeyIdx(t, a->keys[row]);
    char word[THES_WORD_MAX];
    if (rec < 0) return true;  // not found: an empty row
    if (ReadWord(t, rec, word) != 0) return false;
    for (int c = 0; c < ncols; c++) {
      std::string text = word;
      if (VgwThesKBGetCol(a->cols[c]) == COL_EXPANSION && Expansion(t, word, &text) != 0)
        return false;
      if (!(values[c] = VgwOutDup(gsv, text.data(), text.size()))) return false;
    }
    return true;
  };
  return VgwOutRead(gsv, a->nkeys, ncols, fill, out);
}

int VgwThesKBTableReadFree(intptr_t, intptr_t table, intptr_t out) {
  VgwOutFreeRead(Ptr<ThesTable>(table)->s->gsv, Ptr<_VgwReadOut>(out));
  return 0;
}

int VgwThesKBTableExist(intptr_t, intptr_t table, intptr_t arg) {
  auto* t = Ptr<ThesTable>(table);
  auto* a = Ptr<_VgwExistArg>(arg);
  if (!a || (a->nkeys && (!a->keys || !a->flags))) return MSG_FAIL;
  for (int i = 0; i < a->nkeys; i++) a->flags[i] = VgwThesKBGetKeyIdx(t, a->keys[i]) >= 0 ? 1 : 0;
  return 0;
}

int VgwThesKBTableFind(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  auto* t = Ptr<ThesTable>(table);
  auto* a = Ptr<const _VgwFindArg>(arg);
  if (!a || !a->text || (a->mode != 1 && a->mode != 2)) return MSG_FAIL;
  auto* r = static_cast<_VgwFindOut*>(ZelOutAllocX(t->s->gsv, sizeof(_VgwFindOut)));
  if (!r) return MSG_FAIL;
  *Ptr<_VgwFindOut*>(out) = r;
  return 0;
}

int VgwThesKBTableFindFree(intptr_t, intptr_t table, intptr_t out) {
  auto* r = Ptr<_VgwFindOut>(out);
  if (!r) return 0;
  _GsvRec* gsv = Ptr<ThesTable>(table)->s->gsv;
  VgwOutFreeStrings(gsv, r->names, size_t(r->count));
  ZelOutFreeX(gsv, r);
  return 0;
}

void FreeBrowseOut(_GsvRec* gsv, _VgwBrowseOut* r) {
  if (!r) return;
  if (r->entries) HEAP_free_huge(gsv, gsv->heap0, r->entries);  // entries share one block
  if (r->anchor) HEAP_free_huge(gsv, gsv->heap0, r->anchor);
  HEAP_free_huge(gsv, gsv->heap0, r);
}

// qassBrowseReadArray: the words of `recs` into one block (pointer array
// first, then the texts); only complete entries are kept.
int qassBrowseReadArray(const ThesTable* t, const int32_t* recs, long n, _VgwBrowseOut* r) {
  _GsvRec* gsv = t->s->gsv;
  long block = std::clamp<long>(n * THES_BLOCK_PER_ENTRY, THES_BLOCK_MIN, THES_BLOCK_MAX);
  size_t head = size_t(n) * sizeof(char*);
  auto* mem = static_cast<char*>(HEAP_alloc_huge(gsv, gsv->heap0, head + size_t(block), kColour));
  if (!mem) return MSG_FAIL;
  r->entries = reinterpret_cast<char**>(mem);
  char* text = mem + head;
  long left = block;
  for (long i = 0; i < n && left >= 2; i++) {
    char word[THES_WORD_MAX];
    if (ReadWord(t, recs[i], word) < 0) return MSG_FAIL;
    long len = long(strlen(word)) + 1;
    if (len > left) break;  // would be cut: the window ends here
    memcpy(text, word, size_t(len));
    r->entries[i] = text;
    r->count = int32_t(i + 1);
    text += len;
    left -= len;
  }
  return 0;
}

// A key asks for a wild-card listing by itself when it holds a wild-card
// character and is a well-formed pattern; "ap[" is browsed as a word.
bool HasWild(_GsvRec* gsv, const char* key) {
  return strpbrk(key, kWildChars) && STR_wildcard_test(gsv, key, -1) >= 0;
}

// qassBrowseWild: the words matching the key, up to `wanted` (the look
// stops there: a pattern matching more words than an expansion may hold
// still lists its first ones).
int qassBrowseWild(const ThesTable* t, const _VgwBrowseArg* a, long wanted, _VgwBrowseOut* r) {
  int32_t* list = nullptr;
  if (DYL_expand_wild(t->s->gsv, &list, t->s->db, t->word, a->key, 0, wanted) < 0 || !list)
    return MSG_FAIL;
  long n = std::min<long>(list[0], wanted);
  int rc = n < 1 ? THES_NOTHING : qassBrowseReadArray(t, list + 1, n, r);
  std::free(list);
  r->kind = THES_KIND_WILD;
  r->size = 1000;
  r->anchor_index = -1;
  return rc;
}

// qassBrowsePosition: a window at the key's sorted place or the position.
int qassBrowsePosition(const ThesTable* t, const _VgwBrowseArg* a, long total, long wanted,
                       _VgwBrowseOut* r) {
  long anchor = long(a->position) * total / 1000;
  bool found = false;
  if (a->key) {
    long pos = -1, rec = -1;
    int rc =
        VDB_find(t->s->gsv, t->s->db, -1, t->word, 0, -1, nullptr, nullptr, a->key, 1, &pos, &rec);
    if (rc < 0) return MSG_FAIL;
    found = rc == 0;
    anchor = std::clamp<long>(pos, 0, total - 1);
  }
  long first = std::max<long>(anchor - std::max<long>(a->before, 0), 0);
  if (first + wanted > total) first = std::max<long>(0, total - wanted);
  std::vector<int32_t> recs(static_cast<size_t>(wanted));
  for (long i = 0; i < wanted; i++) recs[size_t(i)] = int32_t(first + i);
  r->kind = THES_KIND_POSITION;
  r->start = uint16_t(first * 1000 / total);
  if (qassBrowseReadArray(t, recs.data(), wanted, r) < 0) return MSG_FAIL;
  // A window cut short by its text block is described as handed back: its
  // size, and no anchor when the anchor fell past the cut.
  r->size = uint16_t(long(r->count) * 1000 / total);
  r->anchor_index = found && anchor - first < r->count ? int32_t(anchor - first) : -1;
  return 0;
}

int VgwThesKBTableBrowse(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  auto* t = Ptr<ThesTable>(table);
  auto* a = Ptr<const _VgwBrowseArg>(arg);
  _GsvRec* gsv = t->s->gsv;
  if (!a) return MSG_FAIL;
  long total = VDBF_num_entries(gsv, t->s->db, t->word);
  if (total <= 0) return THES_NOTHING;
  long wanted = std::min<long>(a->wanted ? long(a->wanted) : long(THES_WANTED_DEFAULT), total);
  _VgwBrowseOut* r = VgwOutBrowseNew(gsv);
  if (!r) return MSG_FAIL;
  r->total = int32_t(total);
  bool wild = a->key && (a->wild == 11 || (a->wild == 0 && HasWild(gsv, a->key)));
  int rc = a->key && !(r->anchor = VgwOutDup(gsv, a->key, strlen(a->key))) ? MSG_FAIL : 0;
  if (rc == 0)
    rc = wild ? qassBrowseWild(t, a, wanted, r) : qassBrowsePosition(t, a, total, wanted, r);
  if (rc != 0) {
    FreeBrowseOut(gsv, r);
    return rc;
  }
  *Ptr<_VgwBrowseOut*>(out) = r;
  return 0;
}

int VgwThesKBTableBrowseFree(intptr_t, intptr_t table, intptr_t out) {
  FreeBrowseOut(Ptr<ThesTable>(table)->s->gsv, Ptr<_VgwBrowseOut>(out));
  return 0;
}

#define ZEL_M(name, fn) \
  { name, reinterpret_cast<void*>(fn) }
const DriverAttr kThesAttrs[] = {{kVgwKind, nullptr},
                                 ZEL_M("SessionNew", VgwThesKBSessionNew),
                                 ZEL_M("SessionFree", VgwThesKBSessionFree),
                                 ZEL_M("TableNew", VgwThesKBTableNew),
                                 ZEL_M("TableFree", VgwThesKBTableFree),
                                 ZEL_M("TableGetInfo", VgwThesKBTableGetInfo),
                                 ZEL_M("TableGetInfoFree", VgwThesKBTableGetInfoFree),
                                 ZEL_M("TableRead", VgwThesKBTableRead),
                                 ZEL_M("TableReadFree", VgwThesKBTableReadFree),
                                 ZEL_M("TableExist", VgwThesKBTableExist),
                                 ZEL_M("TableFind", VgwThesKBTableFind),
                                 ZEL_M("TableFindFree", VgwThesKBTableFindFree),
                                 ZEL_M("TableBrowse", VgwThesKBTableBrowse),
                                 ZEL_M("TableBrowseFree", VgwThesKBTableBrowseFree),
                                 {nullptr, nullptr}};
#undef ZEL_M

}  // namespace

const DriverRegistryEntry VgwThesKBDriver = {kVgwThesName, kThesAttrs};
