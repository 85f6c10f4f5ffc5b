// The carda-set knowledge-base gateway "KorvelKBStdGateway": the carda set
// of a folder (revisions "????????.std", the newest current) served as the
// table "KB" with the columns NAME (256) and EXPANSION (2048). A row is a
// named carda: NAME its name, EXPANSION the carda printed as query text.
//
// Sharing: when the instance's global carda set is the set of this
// folder, the session uses it ("shared") and answers EXPANSION with a
// reference instead of text: the byte 3, "0x" and the carda handle in
// upper-case hexadecimal (KB_CARDA_MARK, engine/query/kbexp.h), which the
// expansion layer resolves back to the carda. Otherwise the session opens
// the folder's newest revision as a read-only set of its own beside the
// instance's sets (the instance has one global set, which a knowledge
// base must not replace), and looks at the folder again at most every 30
// seconds, reopening when the newest revision's name, modification time
// (nanoseconds) or size changed. Every operation names its set
// explicitly: nothing of the kernel's current carda set is swapped, so no
// other task of the instance ever sees this gateway's set.
//
// Rows are not written one by one (the session opens read-only, 13). An
// update of exactly one row with two columns is an outline import (key
// starting with "I": the first value the outline file, the set replaced
// when the second value is given or there is no set yet) or an export
// (any other key: the first value the outline file, the second the carda
// to print alone). Imports run through the outline compiler (zelOtlCompile,
// a new revision made atomically), then the set is reloaded and revisions
// older than the 24 before the current are removed (MkCardaReap).
//
// Browsing, list selector 0: the set's name index (sorted, case-blind);
// any other selector: the named cardas met walking the tree from the top
// cardas (in carda-number order) depth-first through the child links, each
// name once. Both cap a window at 256 entries and at a text block (the
// name index between 1000 and 65500 bytes, 256 a wanted entry; the tree
// 32 bytes an entry, at least 1000 and at most 65500); a window the block
// cannot hold whole ends with the last complete entry. Window rules are
// those of the simple knowledge-base gateway.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelsearch_int.h"
#include "engine/api/zelvgw.h"
#include "engine/api/zelvgwout.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/str.h"
#include "engine/query/crd.h"
#include "engine/query/crdtdb.h"
#include "engine/query/kbexp.h"
#include "engine/query/tcmp.h"

namespace {

const char kTable[] = "KB";
const int64_t kRefreshMs = 30000;
enum : int {
  STD_READ_ONLY = 13,
  STD_NOTHING = 1,
  STD_PRINT_ROOM = 16384,
  STD_BROWSE_CAP = 256,
  STD_BLOCK_MIN = 1000,
  STD_BLOCK_MAX = 65500,
  STD_NAME_BLOCK = 256,  // bytes of the name-index block per wanted entry
  STD_TREE_BLOCK = 32,   // bytes of the tree block per wanted entry
  STD_FIND_GROW = 8,
  STD_KIND_POSITION = 10,
  STD_WALK_DEPTH = 1000,
};
enum StdCol : int { COL_NONE = 0, COL_NAME = 1, COL_EXPANSION = 2 };

VgwColumn g_name = {"NAME", 256, 0, VGW_COL_TEXT};
VgwColumn g_expansion = {"EXPANSION", 2048, 0, VGW_COL_TEXT};
VgwColumn* const StdKBColInfo[] = {&g_name, &g_expansion};

struct Stamp {
  int64_t mtime_ns = -1;
  int64_t size = -1;
  bool operator==(const Stamp&) const = default;
};

struct StdSession {
  _GsvRec* gsv = nullptr;
  ZelEngineRec* engine = nullptr;
  std::string dir;           // the knowledge base's folder
  bool shared = false;       // the instance's global set is this folder's
  CrdStore* own = nullptr;   // the set opened by this session (not shared)
  std::string name;          // the revision `own` was opened on
  Stamp stamp;               // ... as it was then
  int64_t refreshed_ms = 0;  // last look at the folder
};

struct StdTable {
  StdSession* s;
};

template <class T>
T* Ptr(intptr_t v) {
  return reinterpret_cast<T*>(v);
}

StdSession* SessionOf(intptr_t table) { return Ptr<StdTable>(table)->s; }

int vgwStdKBByName(const char* name) {
  if (!name) return COL_NONE;
  if (!strcasecmp(name, "NAME")) return COL_NAME;
  if (!strcasecmp(name, "EXPANSION")) return COL_EXPANSION;
  return COL_NONE;
}

bool StampOf(const std::string& path, Stamp* out) {
  struct stat st;
  if (IO_sys()->stat(path.c_str(), &st) != 0) return false;
  out->mtime_ns = IO_sys_ns(st.st_mtim);
  out->size = int64_t(st.st_size);
  return true;
}

// The canonical form of a folder name (the name itself when it does not
// resolve).
std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The instance's global set when it is this folder's, else null.
CrdStore* SharedSet(const StdSession* s) {
  if (!s->engine->gbl_carda) return nullptr;
  CrdStore* sys = CRD_havedb(s->gsv, 16, 0);
  const char* db = nullptr;
  long unused = 0;
  if (!sys || CRD_getinfo(s->gsv, sys, CRDI_DBNAME, &unused, &db) < 0 || !db || !*db)
    return nullptr;
  std::string folder = db;
  size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : folder.substr(0, slash ? slash : 1);
  return Canonical(folder) == Canonical(s->dir) ? sys : nullptr;
}

// The set the session works on (null: none open).
CrdStore* Set(const StdSession* s) { return s->shared ? SharedSet(s) : s->own; }

void CloseOwn(StdSession* s) {
  if (s->own) CRDtdb_destroy(s->gsv, s->own);
  s->own = nullptr;
  s->name.clear();
  s->stamp = Stamp{};
}

// Opens the folder's newest revision; a folder without one leaves no set
// open (0). 0 / -2.
int OpenOwn(StdSession* s) {
  CloseOwn(s);
  char newest[IO_PATH_SIZE];
  if (ZelGblCardaLastName(s->engine, s->dir.c_str(), newest) < 0) return 0;
  Stamp st;
  if (!StampOf(newest, &st) || CRDtdb_create(s->gsv, &s->own, newest, CRDS_SYSTEM, 1) < 0) {
    s->own = nullptr;
    return MSG_FAIL;
  }
  s->name = newest;
  s->stamp = st;
  return 0;
}

// vgwStdKBRefresh: at most every 30 seconds (always with `force`), the
// set is reloaded when the folder's newest revision changed. 0 / -2.
int vgwStdKBRefresh(StdSession* s, bool force) {
  int64_t now = VgwKbNowMs();
  if (!force && now - s->refreshed_ms < kRefreshMs) return 0;
  s->refreshed_ms = now;
  if (s->shared) return ZelGblCardaRefresh(s->engine, 1) < 0 ? MSG_FAIL : 0;
  char newest[IO_PATH_SIZE];
  Stamp st;
  if (ZelGblCardaLastName(s->engine, s->dir.c_str(), newest) < 0) {
    if (!s->own) return 0;  // still none
  } else if (s->own && s->name == newest && StampOf(newest, &st) && st == s->stamp) {
    return 0;
  }
  return OpenOwn(s);
}

// --- Sessions and tables -------------------------------------------------------

int VgwStdKBSessionNew(intptr_t, intptr_t session, intptr_t arg) {
  auto* vs = Ptr<VgwSession>(session);
  auto* a = Ptr<const _VgwSessionNewArg>(arg);
  auto* kb = a ? static_cast<const VgwKbOwner*>(a->owner) : nullptr;
  if (!kb || !kb->path || !*kb->path) return MSG_FAIL;
  auto* s = new (std::nothrow) StdSession;
  if (!s) return MSG_FAIL;
  s->gsv = vs->pkg->gsv;
  s->engine = vs->pkg->engine;
  s->dir = kb->path;
  while (s->dir.size() > 1 && s->dir.back() == '/') s->dir.pop_back();
  s->refreshed_ms = VgwKbNowMs();
  int rc = CRD_initialize(s->gsv);
  s->shared = rc >= 0 && SharedSet(s) != nullptr;
  if (rc >= 0 && !s->shared) rc = OpenOwn(s);
  if (rc < 0) {
    CloseOwn(s);
    delete s;
    return MSG_FAIL;
  }
  vs->handle = s;
  return STD_READ_ONLY;
}

int VgwStdKBSessionFree(intptr_t, intptr_t session) {
  auto* s = Ptr<StdSession>(session);
  if (!s) return 0;
  CloseOwn(s);
  delete s;
  return 0;
}

int VgwStdKBTableNew(intptr_t, intptr_t session, intptr_t table, intptr_t arg) {
  auto* s = Ptr<StdSession>(session);
  auto* a = Ptr<const _VgwTableNewArg>(arg);
  if (!s || !a || !a->name || strcasecmp(a->name, kTable) != 0 || (a->flags & 1)) return MSG_FAIL;
  auto* t = new (std::nothrow) StdTable{s};
  if (!t) return MSG_FAIL;
  Ptr<VgwTable>(table)->handle = t;
  return 0;
}

int VgwStdKBTableFree(intptr_t, intptr_t table) {
  delete Ptr<StdTable>(table);
  return 0;
}

int VgwStdKBTableGetInfo(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  return VgwOutTableInfo(SessionOf(table)->gsv, Ptr<const _VgwTableInfoArg>(arg), 2, StdKBColInfo,
                         out);
}

int VgwStdKBTableGetInfoFree(intptr_t, intptr_t table, intptr_t info) {
  return VgwOutFreeTableInfo(SessionOf(table)->gsv, info);
}

// --- Rows ----------------------------------------------------------------------

// The named carda `key` of the set, or 0.
CrdTopHandle Lookup(StdSession* s, CrdStore* set, const char* key) {
  return set && key && *key ? CRD_namemap(s->gsv, set, 2, key, 0) : 0;
}

// vgwStdKBGetCol: one value; *value null when the carda is not there.
// 0 / -2 (unknown column, or a print that does not fit).
int vgwStdKBGetCol(StdSession* s, CrdStore* set, const char* key, const char* col, char** value) {
  _GsvRec* gsv = s->gsv;
  *value = nullptr;
  int which = vgwStdKBByName(col);
  if (which == COL_NONE || !key) return MSG_FAIL;
  if (which == COL_NAME) return (*value = VgwOutDup(gsv, key, strlen(key))) ? 0 : MSG_FAIL;
  CrdTopHandle h = Lookup(s, set, key);
  if (!h) return 0;
  if (s->shared) {
    char ref[32];
    int n = snprintf(ref, sizeof ref, "%c0x%X", KB_CARDA_MARK, unsigned(h));
    return (*value = VgwOutDup(gsv, ref, size_t(n))) ? 0 : MSG_FAIL;
  }
  char* text = CRDbplus_print(gsv, h, nullptr, STD_PRINT_ROOM, nullptr, 1);
  if (!text) return MSG_FAIL;  // longer than the print room allows
  std::string v = *text ? std::string(text) : "\"" + std::string(key) + "\"";
  CRD_print_free(text);
  return (*value = VgwOutDup(gsv, v)) ? 0 : MSG_FAIL;
}

int VgwStdKBTableRead(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  StdSession* s = SessionOf(table);
  auto* a = Ptr<const _VgwReadArg>(arg);
  _GsvRec* gsv = s->gsv;
  int ncols = a ? a->ncols & 0x3FFF : 0;
  if (!a || (a->nkeys && !a->keys) || (ncols && !a->cols) || vgwStdKBRefresh(s, false) < 0)
    return MSG_FAIL;
  CrdStore* set = Set(s);
  auto fill = [&](int row, char** values) {
    for (int c = 0; c < ncols; c++)
      if (vgwStdKBGetCol(s, set, a->keys[row], a->cols[c], &values[c]) != 0) return false;
    return true;
  };
  return VgwOutRead(gsv, a->nkeys, ncols, fill, out);
}

int VgwStdKBTableReadFree(intptr_t, intptr_t table, intptr_t out) {
  VgwOutFreeRead(SessionOf(table)->gsv, Ptr<_VgwReadOut>(out));
  return 0;
}

int VgwStdKBTableExist(intptr_t, intptr_t table, intptr_t arg) {
  StdSession* s = SessionOf(table);
  auto* a = Ptr<_VgwExistArg>(arg);
  if (!a || (a->nkeys && (!a->keys || !a->flags))) return MSG_FAIL;
  if (Set(s) && vgwStdKBRefresh(s, false) < 0) return MSG_FAIL;
  CrdStore* set = Set(s);
  for (int i = 0; i < a->nkeys; i++) {
    CrdTopHandle h = Lookup(s, set, a->keys[i]);
    a->flags[i] = h && !CRD_is_empty(s->gsv, h) ? 1 : 0;
  }
  return 0;
}

// --- Outline import and export --------------------------------------------------

int Refuse(StdSession* s) {
  MSG_message(s->gsv, MC_ERROR, MN_ZEL_STDKB_UPDATE, s->dir.c_str());
  return MSG_FAIL;
}

// An import of `outline`; the set is replaced when `replace` or when none
// is open. The set is reloaded and old revisions are reaped. 0 / -2.
int Import(StdSession* s, const char* outline, bool replace) {
  bool fresh = replace || !Set(s);
  if (!s->shared) CloseOwn(s);  // the compiler copies the revision itself
  char made[TCMP_NAME_SIZE];
  int rc = zelOtlCompile(s->gsv, s->dir.c_str(), outline, fresh ? 1 : 0, nullptr, nullptr, made);
  int reload = s->shared ? ZelGblCardaRefresh(s->engine, 1) : OpenOwn(s);
  s->refreshed_ms = VgwKbNowMs();
  if (rc < 0 || reload < 0) return MSG_FAIL;
  return MkCardaReap(s->gsv, s->dir.c_str(), made) < 0 ? MSG_FAIL : 0;
}

int VgwStdKBTableUpdate(intptr_t, intptr_t table, intptr_t arg) {
  StdSession* s = SessionOf(table);
  auto* a = Ptr<const _VgwUpdateArg>(arg);
  if (!a || a->nrows != 1 || a->ncols != 2 || !a->keys || !a->keys[0] || !a->values ||
      !a->values[0] || !*a->values[0])
    return Refuse(s);
  if (vgwStdKBRefresh(s, true) < 0) return MSG_FAIL;
  const char* second = a->values[1];
  if (a->keys[0][0] == 'I') return Import(s, a->values[0], second && *second);
  return zelOtlCompile(s->gsv, s->dir.c_str(), nullptr, 0, a->values[0], second, nullptr) < 0
             ? MSG_FAIL
             : 0;
}

// --- Find -------------------------------------------------------------------------

struct Found {
  int32_t total = 0;
  int32_t max = 0;
  std::vector<std::string> names;
};

// The named descendants of h: a named child is counted (and taken while
// fewer than max are), an unnamed one walked into. Each unnamed carda is
// walked once, so a malformed set with a cycle of links still ends.
void NamedDescendants(_GsvRec* gsv, CrdTopHandle h, Found* f, std::unordered_set<uint32_t>* seen,
                      int depth) {
  if (depth > STD_WALK_DEPTH) return;
  for (CrdTopHandle l = CRD_nth_child(gsv, h, 0); l; l = CRD_link_next(gsv, l)) {
    CrdTopHandle c = CRD_link_child(gsv, l);
    if (!c) continue;
    if (const char* name = CRD_sugar_text(gsv, c, CRDA_NAME)) {
      f->total++;
      if (int32_t(f->names.size()) < f->max) f->names.emplace_back(name);
    } else if (seen->insert(c).second) {
      NamedDescendants(gsv, c, f, seen, depth + 1);
    }
  }
}

int VgwStdKBTableFind(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  StdSession* s = SessionOf(table);
  auto* a = Ptr<const _VgwFindArg>(arg);
  _GsvRec* gsv = s->gsv;
  if (!a || !a->text || !Set(s) || (a->mode != 1 && a->mode != 2) || vgwStdKBRefresh(s, false) < 0)
    return MSG_FAIL;
  Found f;
  f.max = std::max(a->max, 0);
  if (a->mode == 2)
    if (CrdTopHandle h = Lookup(s, Set(s), a->text)) {
      std::unordered_set<uint32_t> seen;
      NamedDescendants(gsv, h, &f, &seen, 0);
    }
  return VgwOutFind(
      gsv, f.total, f.names.size(), STD_FIND_GROW,
      [&](size_t i) -> const std::string& { return f.names[i]; }, out);
}

int VgwStdKBTableFindFree(intptr_t, intptr_t table, intptr_t out) {
  VgwOutFreeFind(SessionOf(table)->gsv, Ptr<_VgwFindOut>(out));
  return 0;
}

// --- Browse -----------------------------------------------------------------------

// A list to browse: its length, the name at a position, and the anchor
// of a key (*found when the key is there exactly).
struct BrowseList {
  virtual ~BrowseList() = default;
  virtual long size() const = 0;
  virtual std::string at(long i) const = 0;
  virtual long anchor(const char* key, bool* found) const = 0;
};

// The set's name index: sorted case-blind, so a key is placed by a binary
// search (the first name not below it).
struct NameIndex : BrowseList {
  _GsvRec* gsv;
  CrdStore* set;
  long n;
  NameIndex(_GsvRec* g, CrdStore* st) : gsv(g), set(st), n(0) {
    CRD_getinfo(gsv, set, CRDI_NNAMED, &n);
  }
  long size() const override { return n; }
  std::string at(long i) const override {
    CrdTopHandle h = set->namemap(gsv, 3, nullptr, uint32_t(i));
    const char* name = h ? CRD_sugar_text(gsv, h, CRDA_NAME) : nullptr;
    return name ? name : "";
  }
  long anchor(const char* key, bool* found) const override {
    long lo = 0, hi = n;
    while (lo < hi) {
      long mid = lo + (hi - lo) / 2;
      if (STR_stricmp_tbl(gsv, key, at(mid).c_str()) > 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    *found = lo < n && STR_stricmp_tbl(gsv, key, at(lo).c_str()) == 0;
    return lo;
  }
};

// The named cardas of the tree, depth-first from the top cardas.
struct TreeList : BrowseList {
  _GsvRec* gsv;
  std::vector<std::string> names;
  std::unordered_set<uint32_t> seen;
  TreeList(_GsvRec* g, CrdStore* set) : gsv(g) {
    long n = 0;
    CRD_getinfo(gsv, set, CRDI_NCARDAS, &n);
    for (long i = 1; i < n; i++) {
      CrdTopHandle h = CRD_namemap(gsv, set, -1, nullptr, uint32_t(i));
      if (h && !CRD_sugar_int(gsv, h, CRDA_PARENT)) Walk(h, 0);
    }
  }
  void Walk(CrdTopHandle h, int depth) {
    if (depth > STD_WALK_DEPTH || !seen.insert(h).second) return;
    if (const char* name = CRD_sugar_text(gsv, h, CRDA_NAME)) names.emplace_back(name);
    for (CrdTopHandle l = CRD_nth_child(gsv, h, 0); l; l = CRD_link_next(gsv, l))
      if (CrdTopHandle c = CRD_link_child(gsv, l)) Walk(c, depth + 1);
  }
  long size() const override { return long(names.size()); }
  std::string at(long i) const override { return names[size_t(i)]; }
  long anchor(const char* key, bool* found) const override {
    for (size_t i = 0; i < names.size(); i++)
      if (!STR_stricmp_tbl(gsv, key, names[i].c_str())) {
        *found = true;
        return long(i);
      }
    *found = false;
    return -1;
  }
};

// The window of `list` for the request (rules at the top of the file).
int Window(_GsvRec* gsv, const BrowseList& list, const _VgwBrowseArg* a, long per_entry,
           _VgwBrowseOut** out) {
  long len = list.size();
  long wanted = a->wanted && a->wanted < len ? long(a->wanted) : len;
  wanted = std::min<long>(wanted, STD_BROWSE_CAP);
  if (len == 0 || wanted < 1) return STD_NOTHING;
  bool found = false;
  long anchor = a->key ? list.anchor(a->key, &found) : long(a->position) * len / 1000;
  if (anchor < 0) anchor = 0;  // a key not in the tree: the window starts at the top
  long first = std::max<long>(anchor - std::max<long>(a->before, 0), 0);
  if (first + wanted > len) first = std::max<long>(0, len - wanted);
  long block = std::clamp<long>(wanted * per_entry, STD_BLOCK_MIN, STD_BLOCK_MAX);
  std::vector<std::string> window;
  for (long i = first, used = 0; i < first + wanted; i++) {
    std::string name = list.at(i);
    used += long(name.size()) + 1;
    if (used > block) break;  // only complete entries
    window.push_back(std::move(name));
  }
  _VgwBrowseOut* r = VgwOutBrowseNew(gsv);
  if (!r) return MSG_FAIL;
  r->total = int32_t(len);
  r->kind = STD_KIND_POSITION;
  r->start = uint16_t(first * 1000 / len);
  r->size = uint16_t(long(window.size()) * 1000 / len);
  r->anchor_index = found && anchor - first < long(window.size()) ? int32_t(anchor - first) : -1;
  r->entries = VgwOutStrings(gsv, window.size());
  bool ok = (window.empty() || r->entries) &&
            (!a->key || (r->anchor = VgwOutDup(gsv, a->key, strlen(a->key))));
  for (size_t i = 0; ok && i < window.size(); i++) {
    ok = (r->entries[i] = VgwOutDup(gsv, window[i])) != nullptr;
    r->count = int32_t(i + 1);
  }
  if (!ok) {
    VgwOutFreeBrowse(gsv, r);
    return MSG_FAIL;
  }
  *out = r;
  return 0;
}

int VgwStdKBTableBrowse(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  StdSession* s = SessionOf(table);
  auto* a = Ptr<const _VgwBrowseArg>(arg);
  if (!a || vgwStdKBRefresh(s, false) < 0) return MSG_FAIL;
  CrdStore* set = Set(s);
  if (!set) return STD_NOTHING;
  if (a->list == 0)
    return Window(s->gsv, NameIndex(s->gsv, set), a, STD_NAME_BLOCK, Ptr<_VgwBrowseOut*>(out));
  return Window(s->gsv, TreeList(s->gsv, set), a, STD_TREE_BLOCK, Ptr<_VgwBrowseOut*>(out));
}

int VgwStdKBTableBrowseFree(intptr_t, intptr_t table, intptr_t out) {
  VgwOutFreeBrowse(SessionOf(table)->gsv, Ptr<_VgwBrowseOut>(out));
  return 0;
}

#define ZEL_M(name, fn) \
  { name, reinterpret_cast<void*>(fn) }
const DriverAttr kStdAttrs[] = {{kVgwKind, nullptr},
                                ZEL_M("SessionNew", VgwStdKBSessionNew),
                                ZEL_M("SessionFree", VgwStdKBSessionFree),
                                ZEL_M("TableNew", VgwStdKBTableNew),
                                ZEL_M("TableFree", VgwStdKBTableFree),
                                ZEL_M("TableGetInfo", VgwStdKBTableGetInfo),
                                ZEL_M("TableGetInfoFree", VgwStdKBTableGetInfoFree),
                                ZEL_M("TableRead", VgwStdKBTableRead),
                                ZEL_M("TableReadFree", VgwStdKBTableReadFree),
                                ZEL_M("TableExist", VgwStdKBTableExist),
                                ZEL_M("TableUpdate", VgwStdKBTableUpdate),
                                ZEL_M("TableFind", VgwStdKBTableFind),
                                ZEL_M("TableFindFree", VgwStdKBTableFindFree),
                                ZEL_M("TableBrowse", VgwStdKBTableBrowse),
                                ZEL_M("TableBrowseFree", VgwStdKBTableBrowseFree),
                                {nullptr, nullptr}};
#undef ZEL_M

}  // namespace

const DriverRegistryEntry VgwStdKBDriver = {kVgwStdName, kStdAttrs};
