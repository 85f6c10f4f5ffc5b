// Span word lists and their per-search caches (format and rules in
// spanwl.h).
#include "engine/query/spanwl.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>

#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/fwi.h"
#include "engine/storage/vdb.h"

namespace {

// Opens the newest complete span list of a collection and answers, for one partition at a time,
// which word ids a query word expands to. A search gets its cache and span index from
// SpanWLCacheForPart, then calls SpanWLLookup, which expands a word on first use and later reads
// the stored table. Lists and caches are counted by reference; each cache holds a reference on its
// list, so the list outlives it. Failures return MSG_FAIL or null, mostly without a message.
const char* const kPattern = "????????.wld";
const char* const kExt = "wld";
constexpr int kSpanShift = 24;
constexpr uint32_t kIdMask = 0xFFFFFF;

// Clamping to 255 keeps the count within the uint8_t nparts and every span index within the eight
// bits above kSpanShift.
bool readPartnums(_GsvRec* gsv, SpanWL* s) {
  int fid = VDBN_id_quiet(gsv, s->db, "PARTNUM");
  long n = fid >= 0 ? VDBF_num_entries(gsv, s->db, fid) : 0;
  if (n < 2) return false;
  if (n > SPANWL_MAX_PARTS) n = SPANWL_MAX_PARTS;
  for (long i = 0; i < n; i++) {
    long v = 0;
    if (VDBF_read_integer(gsv, s->db, fid, i, &v) < 0) return false;
    s->partnums.push_back(v);
  }
  s->nparts = (uint8_t)n;
  return true;
}

bool complete(_GsvRec* gsv, SpanWL* s) {
  if (!readPartnums(gsv, s)) return false;
  s->fwspan = VDBN_id_quiet(gsv, s->db, "FWSPAN");
  s->fwword = VDBN_id_quiet(gsv, s->db, "FWWORD");
  s->count = s->fwword >= 0 ? VDBF_num_entries(gsv, s->db, s->fwword) : 0;
  uint32_t stamp = 0;
  // A stamp of zero counts as missing. The three cluster fields read below may stay negative
  // without failing the list.
  if (s->fwspan < 0 || s->count < 1 || FW_read_dddstamp(gsv, s->db, &stamp) < 0 || !stamp)
    return false;
  s->casedex = VDBN_id_quiet(gsv, s->db, "CASEDEX");
  s->stemdex = VDBN_id_quiet(gsv, s->db, "STEMDEX");
  s->soundex = VDBN_id_quiet(gsv, s->db, "SOUNDEX");
  return true;
}

// Modification time of path in nanoseconds, or -1.
int64_t mtimeNs(const std::string& path) {
  struct stat st;
  if (IO_sys()->stat(path.c_str(), &st) != 0) return -1;
  return IO_sys_ns(st.st_mtim);
}

// Whether the word index of the partition at partFile was written after
// the list (a partition that cannot be looked at counts as older).
bool newerThan(const char* partFile, const SpanWL* s) {
  std::string did = partFile;
  size_t slash = did.rfind('/');
  size_t dot = did.rfind('.');
  // A dot before the last slash belongs to a folder: "a.b/00000012" gets ".did" added, while a
  // name that has an extension keeps it.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) did += ".did";
  return mtimeNs(did) > s->written_ns;
}

uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Folding case here must match the comparison in SpanWLLookup, or spellings that compare equal
// would land in different chains. Exact "ab" gives 97 * 31 + 98 = 3105; overflow simply wraps.
unsigned hashOf(_GsvRec* gsv, const char* w, bool exact) {
  unsigned h = 0;
  for (const unsigned char* p = (const unsigned char*)w; *p; p++)
    h = h * 31 + (unsigned)(exact ? *p : STR_toupper(gsv, *p));
  return h;
}

void freeWords(SpanWLCache* c) {
  for (auto& chain : c->chains) {
    for (SpanWLWord* w : chain) delete w;
    chain.clear();
  }
}

// Expands word once over the span table into its instance table.
int cacheIt(_GsvRec* gsv, SpanWLCache* c, SpanWLWord* w) {
  SpanWL* s = c->list;
  int32_t* list = nullptr;
  // Counted before the expansion is tried, so failed ones are included.
  c->expansions++;
  s->expansions++;
  if (DYL_expand_name(gsv, s->db, s->fwword, w->word.c_str(), &list, (int)w->op) < 0 || !list)
    return MSG_FAIL;
  // Slot 0 stays unused because span indexes start at 1.
  std::vector<std::vector<uint32_t>> bySpan((size_t)s->nparts + 1);
  long total = 0;
  int rc = 0;
  // list[0] holds the number of entries; the word numbers follow from list[1].
  for (int32_t i = 1; i <= list[0] && rc == 0; i++) {
    void* buf = nullptr;
    long len = 0;
    if (VDBF_read_alloc(gsv, s->db, s->fwspan, list[i], &buf, &len) < 0) {
      rc = MSG_FAIL;
      break;
    }
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    // A trailing piece shorter than four bytes is ignored. An instance 0x02000005 means id 5 in
    // span 2.
    for (long at = 0; at + 4 <= len; at += 4) {
      uint32_t inst = le32(b + at);
      uint32_t span = inst >> kSpanShift;
      if (span < 1 || span > s->nparts) continue;
      bySpan[span].push_back(inst & kIdMask);
      total++;
    }
    VDBF_read_free(gsv, &buf);
  }
  std::free(list);
  if (rc < 0) return rc;
  // The sum is the largest size the table could need: all ids, one header per partition and the
  // closing 0. With 3 partitions 8188 instances still fit (8192), 8189 do not. Returning 0 lets
  // the marked word be cached, so it is not expanded again.
  if (total + s->nparts + 1 > SPANWL_MAX_INSTANCES) {
    w->tooMany = true;
    return 0;
  }
  // Counts from nparts down to 1; idsOf relies on this descending order to stop early.
  for (size_t span = bySpan.size(); span-- > 1;) {
    if (bySpan[span].empty()) continue;
    w->table.push_back((uint32_t)span << kSpanShift | (uint32_t)bySpan[span].size());
    w->table.insert(w->table.end(), bySpan[span].begin(), bySpan[span].end());
  }
  // No header can be 0, since its span index is at least 1, so 0 safely ends the walk.
  w->table.push_back(0);
  return 0;
}

// The ids of span in w's table, walking from the cursor.
void idsOf(SpanWLWord* w, int span, std::vector<uint32_t>* ids) {
  ids->clear();
  // Spans descend, so one higher than the cursor's can only lie before it and the walk restarts.
  // Asking for partitions from the highest down thus passes over the table once.
  if (w->cursor >= w->table.size() || (int)(w->table[w->cursor] >> kSpanShift) < span)
    w->cursor = 0;
  for (size_t at = w->cursor; at < w->table.size() && w->table[at];) {
    int idx = (int)(w->table[at] >> kSpanShift);
    size_t n = w->table[at] & kIdMask;
    // The walk is already below span, so the word has no ids there and ids stays empty. In
    // {0x03000002, 7, 9, 0x01000001, 4, 0}, span 1 is found at position 3, while span 2 ends here.
    if (idx < span) return;
    if (idx == span) {
      w->cursor = at;
      ids->assign(w->table.begin() + (long)at + 1, w->table.begin() + (long)(at + 1 + n));
      return;
    }
    at += n + 1;
  }
}

}  // namespace

SpanWL* SpanWLNew(_GsvRec* gsv, const char* collDir) {
  auto* s = new (std::nothrow) SpanWL;
  if (!s) return MSG_message(gsv, MC_ERROR, MN_SPANWL_NOMEM), nullptr;
  s->dir = std::string(collDir ? collDir : ".") + "/assists";
  s->pattern = kPattern;
  char name[IO_PATH_SIZE];
  if (IO_isdir(gsv, s->dir.c_str()) <= 0 ||
      UtlRevLastName(gsv, s->dir.c_str(), name, kPattern, kExt) < 0 || !name[0] ||
      UtlRevNone(gsv, name)) {
    delete s;
    return nullptr;
  }
  s->name = name;
  unsigned old = MsgClassPushMask(gsv, 2);  // fatal only: an incomplete list is no error
  bool ok = VDB_open(gsv, &s->db, name, 0) == 0 && s->db && complete(gsv, s);
  MsgClassPushMask(gsv, old);
  if (!ok) {
    // The database may be open even though complete() refused it.
    if (s->db) VDB_close(gsv, s->db, 0);
    delete s;
    return nullptr;
  }
  s->refs = 1;
  s->written_ns = mtimeNs(s->name);
  return s;
}

// Ignores the reference count; holders release through SpanWLDetach, which calls this at zero.
void SpanWLFree(_GsvRec* gsv, SpanWL* s) {
  if (!s) return;
  if (s->db) VDB_close(gsv, s->db, 0);
  delete s;
}

void SpanWLAttach(SpanWL* s) {
  if (s) s->refs++;
}

void SpanWLDetach(_GsvRec* gsv, SpanWL* s) {
  if (s && --s->refs <= 0) SpanWLFree(gsv, s);
}

int SpanWLisStale(_GsvRec* gsv, SpanWL* s, const char* collDir) {
  if (!s) return MSG_FAIL;
  std::string dir = std::string(collDir ? collDir : ".") + "/assists";
  char name[IO_PATH_SIZE];
  if (UtlRevLastName(gsv, dir.c_str(), name, kPattern, kExt) < 0 || !name[0] ||
      UtlRevNone(gsv, name))
    return 0;
  // Decided by file name alone, not by modification time.
  return s->name == name ? 0 : MSG_FAIL;
}

SpanWLCache* SpanWLCacheNew(_GsvRec* gsv, SpanWL* list, SpanWLCache** chain) {
  auto* c = new (std::nothrow) SpanWLCache;
  if (!c) return MSG_message(gsv, MC_ERROR, MN_SPANWL_NOMEM), nullptr;
  c->list = list;
  // The cache's own reference, given back in SpanWLCacheFree.
  SpanWLAttach(list);
  c->refs = 1;
  c->next = *chain;
  if (*chain) (*chain)->prev = c;
  *chain = c;
  return c;
}

void SpanWLCacheAttach(SpanWLCache* c) {
  if (c) c->refs++;
}

void SpanWLCacheDetach(_GsvRec* gsv, SpanWLCache* c, SpanWLCache** chain) {
  if (c && --c->refs <= 0) SpanWLCacheFree(gsv, c, chain);
}

void SpanWLCacheFree(_GsvRec* gsv, SpanWLCache* c, SpanWLCache** chain) {
  if (!c) return;
  if (c->prev) c->prev->next = c->next;
  if (c->next) c->next->prev = c->prev;
  // When the head is removed, the caller's chain pointer must move on, or it would point at the
  // deleted cache.
  if (chain && *chain == c) *chain = c->next;
  SpanWLDetach(gsv, c->list);
  freeWords(c);
  delete c;
}

int SpanWLCacheForPart(_GsvRec* gsv, SpanWL* list, const char* partFile, SpanWLCache** chain,
                       SpanWLCache** cache, int* spanIndex) {
  *cache = nullptr;
  *spanIndex = 0;
  if (!list || !partFile) return MSG_FAIL;
  const char* root = IO_getroot(gsv, partFile);
  char* end = nullptr;
  long num = root && *root ? std::strtol(root, &end, 10) : -1;
  // The whole root must be a number: "00000012" gives 12, "12a" is refused.
  if (num < 0 || (end && *end)) return MSG_FAIL;
  int index = 0;
  // The index is the place plus one, leaving 0 for not found; the first match wins if a number is
  // repeated.
  for (int i = 0; i < list->nparts && !index; i++)
    if (list->partnums[(size_t)i] == num) index = i + 1;
  if (!index || newerThan(partFile, list)) return MSG_FAIL;
  // A cache found here is returned without taking another reference.
  SpanWLCache* c = *chain;
  while (c && c->list != list) c = c->next;
  if (!c && !(c = SpanWLCacheNew(gsv, list, chain))) return MSG_FAIL;
  *cache = c;
  *spanIndex = index;
  return 0;
}

int SpanWLLookup(_GsvRec* gsv, SpanWLCache* c, int spanIndex, const char* word, OpCode op,
                 std::vector<uint32_t>* ids) {
  ids->clear();
  if (!c || !word) return MSG_FAIL;
  bool exact = (op & OP_CASE) != 0;
  // Only the operator's low byte picks the chain, so the full operator is compared below.
  unsigned slot = (hashOf(gsv, word, exact) ^ (op & 0xFF)) & (SPANWL_CHAINS - 1);
  SpanWLWord* w = nullptr;
  for (SpanWLWord* x : c->chains[slot])
    if (x->op == op &&
        (exact ? x->word == word : STR_stricmp_tbl(gsv, x->word.c_str(), word) == 0)) {
      w = x;
      break;
    }
  if (!w) {
    w = new (std::nothrow) SpanWLWord;
    if (!w) return MSG_message(gsv, MC_ERROR, MN_SPANWL_NOMEM), MSG_FAIL;
    w->word = word;
    w->op = op;
    if (cacheIt(gsv, c, w) < 0) {
      // Nothing is stored on failure, so the next lookup of the word tries again.
      delete w;  // the half-made entry is dropped
      return MSG_FAIL;
    }
    c->chains[slot].push_back(w);
  }
  if (w->tooMany) return MSG_FAIL;
  idsOf(w, spanIndex, ids);
  return 0;
}
