// The simple knowledge-base gateway "KorvelKBSkbGateway": a knowledge base
// kept in a small text file, served as the table "KB" with the columns
// NAME (256) and EXPANSION (2048).
//
// File format, one entry a line:
//   name: expansion         blanks around name, colon and expansion drop
//   $ROOT: a, b             the root line (name "$ROOT" in any case)
//   # comment               ignored, as are empty lines and lines without
//                           a colon
// Names need not be unique: lookups run from the last entry back, so the
// last line of a name wins. Written form: "$ROOT:" and the root text
// first (only when there is one), then "name:expansion" per entry in list
// order, no blank after the colon. Lines are read whole (no length cap):
// a long root line survives a rewrite.
//
// The session keeps the whole file in memory. Reading operations reload
// it at most every 30 seconds, and only when the file's modification time
// (nanoseconds), size or inode changed since it was loaded. Changes are
// made under the record lock of "<file>.lck": the file is compared again
// (no 30-second grace), reloaded when another process changed it, changed
// in memory and written to a temporary file next to it that is renamed
// over it, so a reader sees the old or the new file whole and no
// concurrent change is lost. A file that cannot be written opens
// read-only (result 13) and refuses every change.
//
// Case rules: read and exist know the root only by the exact spelling
// "$ROOT"; update and delete by any case (the file reader does too).
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelsearch_int.h"
#include "engine/api/zelvgw.h"
#include "engine/api/zelvgwout.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/query/pqcarda.h"

namespace {

const int64_t kRecheckMs = 30000;  // reading operations look at most this often
const int kLockRetries = 120;      // 250 ms apart: 30 s for a writer to finish
const char kRoot[] = "$ROOT";
const char kTable[] = "KB";
enum : int { SKB_READ_ONLY = 13, SKB_NOTHING = 1, SKB_WANTED_DEFAULT = 128, SKB_FIND_GROW = 16 };
enum SkbCol : int { COL_NONE = 0, COL_NAME = 1, COL_EXPANSION = 2 };

VgwColumn g_name = {"NAME", 256, 0, VGW_COL_TEXT};
VgwColumn g_expansion = {"EXPANSION", 2048, 0, VGW_COL_TEXT};
VgwColumn* const SkbKBColInfo[] = {&g_name, &g_expansion};

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
int64_t (*g_clock)() = SteadyMs;

// What the file looked like when it was loaded (or written by us).
struct Stamp {
  int64_t mtime_ns = -1;
  int64_t size = -1;
  uint64_t ino = 0;
  bool operator==(const Stamp&) const = default;
};

struct SkbSession {
  _GsvRec* gsv = nullptr;
  std::string file;
  Stamp loaded;            // the file as loaded; mtime -1: never loaded
  int64_t checked_ms = 0;  // last look at the file (reading operations)
  bool checked = false;    // a look happened
  bool read_only = false;
  std::vector<std::string> names;
  std::vector<std::string> expansions;  // same order as names
  std::string root;
  std::vector<std::string> root_words;
  PqParserCfg cfg{};  // the session's parser settings, for the root words
};

template <class T>
T* Ptr(intptr_t v) {
  return reinterpret_cast<T*>(v);
}

int VgwSkbKBByName(const char* name) {
  if (!name) return COL_NONE;
  if (!strcasecmp(name, "NAME")) return COL_NAME;
  if (!strcasecmp(name, "EXPANSION")) return COL_EXPANSION;
  return COL_NONE;
}

bool IsRootAnyCase(const char* key) { return key && !strcasecmp(key, kRoot); }
bool IsRootExact(const char* key) { return key && !strcmp(key, kRoot); }

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string Trim(const char* b, const char* e) {
  while (b < e && Blank(*b)) b++;
  while (e > b && Blank(e[-1])) e--;
  return std::string(b, e);
}

// --- File ------------------------------------------------------------------

int StampOf(const std::string& path, Stamp* out) {
  struct stat st;
  if (IO_sys()->stat(path.c_str(), &st) != 0) return MSG_FAIL;
  out->mtime_ns = IO_sys_ns(st.st_mtim);
  out->size = int64_t(st.st_size);
  out->ino = uint64_t(st.st_ino);
  return 0;
}

int ReadWhole(_GsvRec* gsv, const std::string& path, std::string* text) {
  uint32_t f = IO_open(gsv, path.c_str(), IO_MODE_READ);
  if (!f) return MSG_FAIL;
  long len = IO_filelength(gsv, f);
  int rc = len >= 0 && IO_lseek(gsv, f, 0, 0) == 0 ? 0 : MSG_FAIL;
  text->assign(rc == 0 ? size_t(len) : 0, '\0');
  long got = 0;
  while (rc == 0 && got < len) {
    long n = IO_read(gsv, f, text->data() + got, len - got);
    if (n <= 0) break;  // a file that shrank meanwhile: what was read
    got += n;
  }
  text->resize(size_t(got));
  if (IO_close(gsv, f) < 0) rc = MSG_FAIL;
  return rc;
}

void RebuildRootWords(SkbSession* s) {
  s->root_words.clear();
  if (s->root.empty()) return;
  char** list = nullptr;
  int n = 0;
  if (PqCanonList(s->gsv, s->root.c_str(), &s->cfg, &list, &n) < 0) return;
  for (int i = 0; i < n; i++) s->root_words.emplace_back(list[i]);
  PqCanonFreeList(list, n);
}

// Splits the file text into the lists (format at the top of the file).
void Parse(SkbSession* s, const std::string& text) {
  s->names.clear();
  s->expansions.clear();
  s->root.clear();
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* eol = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
    if (!eol) eol = end;
    const char* colon = static_cast<const char*>(memchr(p, ':', size_t(eol - p)));
    if (eol > p && *p != '#' && colon) {
      std::string name = Trim(p, colon);
      std::string expansion = Trim(colon + 1, eol);
      if (IsRootAnyCase(name.c_str())) {
        s->root = std::move(expansion);
      } else {
        s->names.push_back(std::move(name));
        s->expansions.push_back(std::move(expansion));
      }
    }
    p = eol + 1;
  }
  RebuildRootWords(s);
}

int Load(SkbSession* s, const Stamp& now) {
  std::string text;
  if (ReadWhole(s->gsv, s->file, &text) < 0) return MSG_FAIL;
  Parse(s, text);
  s->loaded = now;
  s->read_only = IO_sys()->access(s->file.c_str(), W_OK) != 0;
  return 0;
}

// vgwSkbKBUpdateFile: reloads when the file changed. Reading operations
// (`force` false) look at most every 30 seconds; changes always look.
int vgwSkbKBUpdateFile(SkbSession* s, bool force) {
  int64_t now = g_clock();
  if (!force && s->checked && now - s->checked_ms < kRecheckMs) return 0;
  s->checked = true;
  s->checked_ms = now;
  Stamp st;
  if (StampOf(s->file, &st) < 0) {
    MSG_message(s->gsv, MC_ERROR, MN_ZEL_SKB_MISSING, s->file.c_str());
    return MSG_FAIL;
  }
  if (st == s->loaded) return 0;
  return Load(s, st);
}

std::string Render(const SkbSession* s) {
  std::string out;
  if (!s->root.empty()) out.append(kRoot).append(":").append(s->root).append("\n");
  for (size_t i = 0; i < s->names.size(); i++)
    out.append(s->names[i]).append(":").append(s->expansions[i]).append("\n");
  return out;
}

// vgwSkbKBSaveFile: the whole file into a temporary file beside it, made
// durable, given the old file's permissions and renamed over it.
int vgwSkbKBSaveFile(SkbSession* s) {
  _GsvRec* gsv = s->gsv;
  const char* tmp = nullptr;
  uint32_t f = IO_gentmp_create(gsv, s->file.c_str(), &tmp);
  if (!f || !tmp) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_SKB_WRITE, s->file.c_str());
    return MSG_FAIL;
  }
  std::string tmp_name = tmp;
  std::string text = Render(s);
  bool ok = IO_write(gsv, f, text.data(), long(text.size())) == long(text.size());
  ok = ok && IO_sys()->fsync(IO_handle_fd(f)) == 0;
  ok = IO_close(gsv, f) >= 0 && ok;
  struct stat st;
  if (ok && IO_sys()->stat(s->file.c_str(), &st) == 0)
    ok = IO_sys()->chmod(tmp_name.c_str(), st.st_mode & 07777) == 0;
  ok = ok && IO_rename(gsv, tmp_name.c_str(), s->file.c_str()) == 0;
  if (!ok) {
    IO_delete(gsv, tmp_name.c_str(), 0);
    MSG_message(gsv, MC_ERROR, MN_ZEL_SKB_WRITE, s->file.c_str());
    return MSG_FAIL;
  }
  Stamp now;
  if (StampOf(s->file, &now) == 0) s->loaded = now;
  return 0;
}

// Starts a change: lock, fresh contents, writable. 0 / -2.
int BeginChange(SkbSession* s, ZelLockFile& lock) {
  if (!s->read_only && (!lock.held() || vgwSkbKBUpdateFile(s, true) < 0)) return MSG_FAIL;
  if (s->read_only) {
    MSG_message(s->gsv, MC_ERROR, MN_ZEL_SKB_READ_ONLY, s->file.c_str());
    return MSG_FAIL;
  }
  return 0;
}

// VgwSkbKBGetKeyIdx: the last entry named `key` (any case), or -1.
long VgwSkbKBGetKeyIdx(const SkbSession* s, const char* key) {
  if (!key) return -1;
  for (long i = long(s->names.size()) - 1; i >= 0; i--)
    if (!strcasecmp(s->names[size_t(i)].c_str(), key)) return i;
  return -1;
}

// A name or expansion that the file would not give back as it was given
// is refused: a line break would make lines of its own, a colon in a name
// would move the split, blanks at the ends would be dropped, a name
// starting with "#" would read as a comment.
bool NameStorable(const char* name) {
  size_t n = strlen(name);
  if (strpbrk(name, ":\r\n") || (n && (Blank(name[0]) || Blank(name[n - 1])))) return false;
  return name[0] != '#';
}
bool ExpansionStorable(const char* text) { return !strpbrk(text, "\r\n"); }

// --- Session and table methods --------------------------------------------

struct SkbTable {
  SkbSession* s;
};

SkbSession* SessionOf(intptr_t table) { return Ptr<SkbTable>(table)->s; }

int VgwSkbKBSessionNew(intptr_t, intptr_t session, intptr_t arg) {
  auto* vs = Ptr<VgwSession>(session);
  auto* a = Ptr<const _VgwSessionNewArg>(arg);
  _GsvRec* gsv = vs->pkg->gsv;
  auto* kb = a ? static_cast<const VgwKbOwner*>(a->owner) : nullptr;
  if (!kb || !kb->path) return MSG_FAIL;
  auto* s = new (std::nothrow) SkbSession;
  if (!s) return MSG_FAIL;
  s->gsv = gsv;
  s->file = kb->path;
  if (a->session && a->session->default_qparser)
    s->cfg = *ZelQParserCfg(static_cast<const ZelQParserRec*>(a->session->default_qparser));
  if (vgwSkbKBUpdateFile(s, true) < 0) {
    delete s;
    return MSG_FAIL;
  }
  vs->handle = s;
  return s->read_only ? SKB_READ_ONLY : 0;
}

int VgwSkbKBSessionFree(intptr_t, intptr_t session) {
  delete Ptr<SkbSession>(session);
  return 0;
}

int VgwSkbKBTableNew(intptr_t, intptr_t session, intptr_t table, intptr_t arg) {
  auto* s = Ptr<SkbSession>(session);
  auto* a = Ptr<const _VgwTableNewArg>(arg);
  if (!s) return MSG_FAIL;
  if (a && ((a->name && strcasecmp(a->name, kTable) != 0) || (a->flags & 1))) return MSG_FAIL;
  auto* t = new (std::nothrow) SkbTable{s};
  if (!t) return MSG_FAIL;
  Ptr<VgwTable>(table)->handle = t;
  return 0;
}

int VgwSkbKBTableFree(intptr_t, intptr_t table) {
  delete Ptr<SkbTable>(table);
  return 0;
}

int VgwSkbKBTableGetInfo(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  if (vgwSkbKBUpdateFile(SessionOf(table), false) < 0) return MSG_FAIL;
  return VgwOutTableInfo(SessionOf(table)->gsv, Ptr<const _VgwTableInfoArg>(arg), 2, SkbKBColInfo,
                         out);
}

int VgwSkbKBTableGetInfoFree(intptr_t, intptr_t table, intptr_t info) {
  return VgwOutFreeTableInfo(SessionOf(table)->gsv, info);
}

// vgwSkbKBGetCol: the value of one column of one key; *value null leaves
// it empty. 0 / -2 (unknown column).
int vgwSkbKBGetCol(const SkbSession* s, const char* key, const char* col,
                   const std::string** value) {
  static const std::string kRootName = kRoot;
  int which = VgwSkbKBByName(col);
  *value = nullptr;
  if (which == COL_NONE) return MSG_FAIL;
  if (IsRootExact(key)) {
    *value = which == COL_NAME ? &kRootName : &s->root;
    return 0;
  }
  long i = VgwSkbKBGetKeyIdx(s, key);
  if (i >= 0) *value = which == COL_NAME ? &s->names[size_t(i)] : &s->expansions[size_t(i)];
  return 0;
}

int VgwSkbKBTableRead(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  SkbSession* s = SessionOf(table);
  auto* a = Ptr<const _VgwReadArg>(arg);
  _GsvRec* gsv = s->gsv;
  if (!a || (a->nkeys && !a->keys) || vgwSkbKBUpdateFile(s, false) < 0) return MSG_FAIL;
  int ncols = a->ncols & 0x3FFF;
  if (ncols && !a->cols) return MSG_FAIL;
  auto fill = [&](int row, char** values) {
    for (int c = 0; c < ncols; c++) {
      const std::string* v = nullptr;
      if (vgwSkbKBGetCol(s, a->keys[row], a->cols[c], &v) != 0) return false;
      if (v && !(values[c] = VgwOutDup(gsv, *v))) return false;
    }
    return true;
  };
  return VgwOutRead(gsv, a->nkeys, ncols, fill, out);
}

int VgwSkbKBTableReadFree(intptr_t, intptr_t table, intptr_t out) {
  VgwOutFreeRead(SessionOf(table)->gsv, Ptr<_VgwReadOut>(out));
  return 0;
}

int VgwSkbKBTableExist(intptr_t, intptr_t table, intptr_t arg) {
  SkbSession* s = SessionOf(table);
  auto* a = Ptr<_VgwExistArg>(arg);
  if (!a || (a->nkeys && (!a->keys || !a->flags)) || vgwSkbKBUpdateFile(s, false) < 0)
    return MSG_FAIL;
  for (int i = 0; i < a->nkeys; i++) {
    const char* key = a->keys[i];
    bool found = IsRootExact(key) ? !s->root_words.empty() : VgwSkbKBGetKeyIdx(s, key) >= 0;
    a->flags[i] = found ? 1 : 0;
  }
  return 0;
}

// vgwSkbKBUpdCol: checks every row before anything changes, so a refused
// update leaves memory and file as they were. 0 / -2.
int CheckUpdate(const SkbSession* s, const _VgwUpdateArg* a) {
  for (int c = 0; c < a->ncols; c++) {
    int which = VgwSkbKBByName(a->cols[c]);
    if (which != COL_EXPANSION) {
      MSG_message(s->gsv, MC_ERROR, MN_ZEL_SKB_COLUMN, a->cols[c] ? a->cols[c] : "",
                  s->file.c_str());
      return MSG_FAIL;
    }
  }
  for (int row = 0; row < a->nrows; row++) {
    const char* key = a->keys[row];
    bool bad = !key || !NameStorable(key);
    for (int c = 0; !bad && c < a->ncols; c++) {
      const char* v = a->values[size_t(row) * a->ncols + c];
      bad = v && !ExpansionStorable(v);
    }
    if (bad) {
      MSG_message(s->gsv, MC_ERROR, MN_ZEL_SKB_ENTRY, key ? key : "", s->file.c_str());
      return MSG_FAIL;
    }
  }
  return 0;
}

void vgwSkbKBUpdCol(SkbSession* s, const char* key, const char* value) {
  if (IsRootAnyCase(key)) {
    s->root = value;
    RebuildRootWords(s);
    return;
  }
  long i = VgwSkbKBGetKeyIdx(s, key);
  if (i >= 0) {
    s->expansions[size_t(i)] = value;
  } else {
    s->names.emplace_back(key);
    s->expansions.emplace_back(value);
  }
}

int VgwSkbKBTableUpdate(intptr_t, intptr_t table, intptr_t arg) {
  SkbSession* s = SessionOf(table);
  auto* a = Ptr<const _VgwUpdateArg>(arg);
  if (!a || (a->nrows && (!a->keys || (a->ncols && (!a->cols || !a->values))))) return MSG_FAIL;
  ZelLockFile lock(s->gsv, s->file + ".lck", kLockRetries, !s->read_only);  // change lock
  if (BeginChange(s, lock) < 0 || CheckUpdate(s, a) < 0) return MSG_FAIL;
  for (int row = 0; row < a->nrows; row++)
    for (int c = 0; c < a->ncols; c++)
      if (const char* v = a->values[size_t(row) * a->ncols + c]) vgwSkbKBUpdCol(s, a->keys[row], v);
  if (vgwSkbKBSaveFile(s) < 0) {
    s->loaded = Stamp{};  // memory is ahead of the file: read it again
    return MSG_FAIL;
  }
  return 0;
}

int VgwSkbKBTableDelete(intptr_t, intptr_t table, intptr_t arg) {
  SkbSession* s = SessionOf(table);
  auto* a = Ptr<const _VgwDeleteArg>(arg);
  if (!a || (a->nkeys && !a->keys)) return MSG_FAIL;
  for (int i = 0; i < a->nkeys; i++)
    if (IsRootAnyCase(a->keys[i])) {
      MSG_message(s->gsv, MC_ERROR, MN_ZEL_SKB_ROOT_DELETE, s->file.c_str());
      return MSG_FAIL;
    }
  ZelLockFile lock(s->gsv, s->file + ".lck", kLockRetries, !s->read_only);  // change lock
  if (BeginChange(s, lock) < 0) return MSG_FAIL;
  bool removed = false;
  for (int i = 0; i < a->nkeys; i++) {
    long at = VgwSkbKBGetKeyIdx(s, a->keys[i]);
    if (at < 0) continue;
    s->names.erase(s->names.begin() + at);
    s->expansions.erase(s->expansions.begin() + at);
    removed = true;
  }
  if (removed && vgwSkbKBSaveFile(s) < 0) {
    s->loaded = Stamp{};
    return MSG_FAIL;
  }
  return 0;
}

int VgwSkbKBTableFind(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  SkbSession* s = SessionOf(table);
  auto* a = Ptr<const _VgwFindArg>(arg);
  _GsvRec* gsv = s->gsv;
  if (!a || !a->text || (a->mode != 1 && a->mode != 2) || vgwSkbKBUpdateFile(s, false) < 0)
    return MSG_FAIL;
  std::vector<size_t> hits;
  if (a->mode == 1)
    for (size_t i = 0; i < s->expansions.size(); i++)
      if (strcasestr(s->expansions[i].c_str(), a->text)) hits.push_back(i);
  size_t take = std::min(hits.size(), size_t(a->max > 0 ? a->max : 0));
  return VgwOutFind(
      gsv, int32_t(hits.size()), take, SKB_FIND_GROW,
      [&](size_t i) -> const std::string& { return s->names[hits[i]]; }, out);
}

int VgwSkbKBTableFindFree(intptr_t, intptr_t table, intptr_t out) {
  VgwOutFreeFind(SessionOf(table)->gsv, Ptr<_VgwFindOut>(out));
  return 0;
}

long RootWordIdx(const SkbSession* s, const char* key) {
  for (size_t i = 0; i < s->root_words.size(); i++)
    if (!strcasecmp(s->root_words[i].c_str(), key)) return long(i);
  return -1;
}

int VgwSkbKBTableBrowse(intptr_t, intptr_t table, intptr_t arg, intptr_t out) {
  SkbSession* s = SessionOf(table);
  auto* a = Ptr<const _VgwBrowseArg>(arg);
  _GsvRec* gsv = s->gsv;
  if (!a || vgwSkbKBUpdateFile(s, false) < 0) return MSG_FAIL;
  bool names = a->list == 0 || s->root_words.empty();
  const std::vector<std::string>& list = names ? s->names : s->root_words;
  long len = long(list.size());
  long wanted = std::min<long>(a->wanted ? long(a->wanted) : long(SKB_WANTED_DEFAULT), len);
  if (len == 0 || wanted < 1) return SKB_NOTHING;
  long anchor = -1;
  bool found = false;
  if (a->key) {
    anchor = names ? VgwSkbKBGetKeyIdx(s, a->key) : RootWordIdx(s, a->key);
    found = anchor >= 0;
  } else {
    anchor = long(a->position) * len / 1000;
  }
  long first = anchor - std::max<long>(a->before, 0);
  if (first < 0) first = 0;
  if (first + wanted > len) first = std::max<long>(0, first - (first + wanted - len));
  _VgwBrowseOut* r = VgwOutBrowseNew(gsv);
  if (!r) return MSG_FAIL;
  r->total = int32_t(len);
  r->kind = 10;
  r->start = uint16_t(first * 1000 / len);
  r->size = uint16_t(wanted * 1000 / len);
  // With as many entries before the anchor as wanted, or more, the window
  // ends before the anchor: it is not in the window then.
  r->anchor_index = found && anchor - first < wanted ? int32_t(anchor - first) : -1;
  r->entries = VgwOutStrings(gsv, size_t(wanted));
  bool ok = r->entries && (!a->key || (r->anchor = VgwOutDup(gsv, a->key)) != nullptr);
  for (long i = 0; ok && i < wanted; i++) {
    ok = (r->entries[i] = VgwOutDup(gsv, list[size_t(first + i)])) != nullptr;
    r->count = int32_t(i + 1);
  }
  if (!ok) {
    VgwOutFreeBrowse(gsv, r);
    return MSG_FAIL;
  }
  *Ptr<_VgwBrowseOut*>(out) = r;
  return 0;
}

int VgwSkbKBTableBrowseFree(intptr_t, intptr_t table, intptr_t out) {
  VgwOutFreeBrowse(SessionOf(table)->gsv, Ptr<_VgwBrowseOut>(out));
  return 0;
}

#define ZEL_M(name, fn) \
  { name, reinterpret_cast<void*>(fn) }
const DriverAttr kSkbAttrs[] = {{kVgwKind, nullptr},
                                ZEL_M("SessionNew", VgwSkbKBSessionNew),
                                ZEL_M("SessionFree", VgwSkbKBSessionFree),
                                ZEL_M("TableNew", VgwSkbKBTableNew),
                                ZEL_M("TableFree", VgwSkbKBTableFree),
                                ZEL_M("TableGetInfo", VgwSkbKBTableGetInfo),
                                ZEL_M("TableGetInfoFree", VgwSkbKBTableGetInfoFree),
                                ZEL_M("TableRead", VgwSkbKBTableRead),
                                ZEL_M("TableReadFree", VgwSkbKBTableReadFree),
                                ZEL_M("TableExist", VgwSkbKBTableExist),
                                ZEL_M("TableUpdate", VgwSkbKBTableUpdate),
                                ZEL_M("TableDelete", VgwSkbKBTableDelete),
                                ZEL_M("TableFind", VgwSkbKBTableFind),
                                ZEL_M("TableFindFree", VgwSkbKBTableFindFree),
                                ZEL_M("TableBrowse", VgwSkbKBTableBrowse),
                                ZEL_M("TableBrowseFree", VgwSkbKBTableBrowseFree),
                                {nullptr, nullptr}};
#undef ZEL_M

}  // namespace

void VgwSkbSetClock(int64_t (*now_ms)()) { g_clock = now_ms ? now_ms : SteadyMs; }
int64_t VgwKbNowMs() { return g_clock(); }

const DriverRegistryEntry VgwSkbKBDriver = {kVgwSkbName, kSkbAttrs};
