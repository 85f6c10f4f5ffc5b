// fwcluster.cpp - the word clusters of a word index (CASEDEX, STEMDEX,
// SOUNDEX): building them after a batch, and reading a group back by its
// bit-23 marks.
//
// A cluster lists every word entry once, ordered by a key derived from the
// word; inside a group of equal keys entries stay in entry-number order
// (a stable n log n sort). Position i of the field holds the i-th entry of
// the order, with bit 23 flipped at every change of key, the first group
// clear. Derived keys (stems, codes) are not stored, so a group is found
// by its marks, never by comparing neighbouring values.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/memory/bulk.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/fwi.h"
#include "engine/storage/vdb.h"

namespace {

constexpr size_t kColumnRun = 4096;  // entries of one column write
// Bytes reserved a word for the texts of a pass, terminator included: a
// block made at about its final size at once, rather than grown from
// small ones (each a fresh mapping to fault in); it grows past it as
// needed.
constexpr size_t kWordBytes = 12;

// Arrays of a value per word are bulk memory (large pages).
template <class T>
using Bulk = std::vector<T, BulkAllocator<T>>;
using Order = Bulk<int32_t>;

// The order `ord` as the values a cluster field stores: each entry with
// bit 23 flipped at every change of key.
template <class SameKey>
void MarkOrder(const Order& ord, SameKey same, std::vector<uint32_t>* out) {
  out->resize(ord.size());
  uint32_t mark = 0;
  for (size_t i = 0; i < ord.size(); i++) {
    if (i && !same(ord[i - 1], ord[i])) mark ^= FW_CLUSTER_MARK;
    (*out)[i] = (uint32_t)ord[i] | mark;
  }
}

// Values [from, end) of cluster field `fid`: a plain unsigned column of 3
// or 4 bytes (every value fits) as one column write, any other column
// entry by entry.
int WriteValues(_GsvRec* gsv, VDB* db, int fid, const std::vector<uint32_t>& vals, size_t from, size_t end) {
  int width = VDBF_physical_width(gsv, db, fid);
  if ((width == 3 || width == 4) && (VDBF_type(gsv, db, fid) & 0xF0) == VDB_UNSIGNED) {
    uint8_t run[kColumnRun * 4];
    for (size_t i = from; i < end; i++) {
      uint8_t *p = run + (i - from) * (size_t)width;
      for (int b = 0; b < width; b++) p[b] = (uint8_t)(vals[i] >> (8 * b));
    }
    return VDBF_write_column(gsv, db, fid, (long)from, (long)end, run, (long)sizeof run) < 0 ? MSG_FAIL : 0;
  }
  for (size_t i = from; i < end; i++)
    if (VDBF_write_integer(gsv, db, fid, (long)i, (long)vals[i]) < 0) return MSG_FAIL;
  return 0;
}

// STR_strcmp(a, b) < 0 for one sort: with a table compare, the table is
// read in place.
struct KeyOrder {
  _GsvRec *gsv;
  const unsigned char *sort;  // null: the character set's own compare
  explicit KeyOrder(_GsvRec *g) : gsv(g) {
    const StrCharset *cs = STR_cs(g);
    sort = cs->strcmp == STR_strcmp_tbl ? cs->sort : nullptr;
  }
  bool less(const char *a, const char *b) const {
    if (!sort) return STR_strcmp(gsv, a, b) < 0;
    const auto *x = reinterpret_cast<const unsigned char *>(a), *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
      int d = int(sort[*x]) - int(sort[*y]);
      if (d) return d < 0;
      if (!*x || !*y) return *x < *y;
    }
  }
};

// A stable sort that leaves an order already sorted as it is (the case
// keys of words stored in charset order usually are).
template <class Less>
void SortStable(Order& ord, Less less) {
  if (!std::is_sorted(ord.begin(), ord.end(), less)) std::stable_sort(ord.begin(), ord.end(), less);
}

// An entry and the sort prefix of its key.
struct Keyed {
  uint64_t prefix;
  int32_t entry;
};

// SortStable by key text `key(i)`: by sort prefix first when the table
// allows it, the full compare only between equal prefixes.
template <class KeyOf>
void SortKeys(Order& ord, const KeyOrder& by, KeyOf key) {
  auto less = [&](int32_t a, int32_t b) { return by.less(key(a), key(b)); };
  if (std::is_sorted(ord.begin(), ord.end(), less)) return;
  if (!by.sort || !FW_prefix_usable(by.sort)) return std::stable_sort(ord.begin(), ord.end(), less);
  Bulk<Keyed> keyed(ord.size());
  for (size_t i = 0; i < ord.size(); i++) keyed[i] = {FW_sort_prefix(by.sort, key(ord[i])), ord[i]};
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : less(a.entry, b.entry);
  });
  for (size_t i = 0; i < ord.size(); i++) ord[i] = keyed[i].entry;
}

}  // namespace

namespace {

// Strings of one pass, kept one after another in a single block.
struct Texts {
  Bulk<char> bytes;
  Bulk<uint32_t> at;  // start of each string
  const char* operator[](size_t i) const { return bytes.data() + at[i]; }
  void add(const char* s) {
    size_t n = std::strlen(s) + 1;
    at.push_back((uint32_t)bytes.size());
    bytes.insert(bytes.end(), s, s + n);
  }
  void clear() {
    bytes.clear();
    at.clear();
  }
};

}  // namespace

namespace {

// The clusters of `flags` over the n words of field `wf`, word i given by
// `word(i)` as a read of entry i gives it.
template <class WordAt>
int Cluster(_GsvRec *gsv, VDB *db, int wf, int flags, long n, WordAt word, FwKeptWords *kept) {
  Texts key;
  Order ord;
  Bulk<uint32_t> code;
  try {
    ord.resize((size_t)n);
  } catch (...) {
    return MSG_message(gsv, MC_ERROR, MN_FWI_CLUSTER_NOMEM);
  }
  auto reset = [&] {
    for (long i = 0; i < n; i++) ord[(size_t)i] = (int32_t)i;
  };
  int width = VDBF_physical_width(gsv, db, wf);
  struct Pass {
    int flag, msg;
    const char *field;
    StepSite written;
    int fid;
    std::vector<uint32_t> vals;  // the field's values, made before any is written
  } passes[] = {
      {FW_CLUSTER_CASE, MN_FWI_CLUSTER_CASE, "CASEDEX", StepSite::FW_CLUSTER_CASE_WRITTEN, -1, {}},
      {FW_CLUSTER_STEM, MN_FWI_CLUSTER_STEM, "STEMDEX", StepSite::FW_CLUSTER_STEM_WRITTEN, -1, {}},
      {FW_CLUSTER_SOUND, MN_FWI_CLUSTER_SOUND, "SOUNDEX", StepSite::FW_CLUSTER_SOUND_WRITTEN, -1, {}}};
  for (Pass &p : passes) {
    if (!(flags & p.flag)) continue;
    int fid = FW_access_cluster_new(gsv, db, p.field);
    if (fid < 0 || (p.flag == FW_CLUSTER_SOUND && !STR_cs(gsv)->soundex)) continue;
    MSG_message(gsv, MC_PLAIN5, p.msg);
    reset();
    try {
      if (p.flag == FW_CLUSTER_SOUND) {
        code.resize((size_t)n);
        for (long i = 0; i < n; i++)
          code[(size_t)i] = (uint32_t)STR_cs(gsv)->soundex(gsv, word((size_t)i));
        SortStable(ord, [&](int32_t a, int32_t b) { return code[(size_t)a] < code[(size_t)b]; });
        MarkOrder(ord, [&](int32_t a, int32_t b) { return code[(size_t)a] == code[(size_t)b]; }, &p.vals);
      } else {
        key.clear();
        key.at.reserve((size_t)n);
        key.bytes.reserve((size_t)n * kWordBytes);
        for (long i = 0; i < n; i++) {
          char k[260] = {};
          if (p.flag == FW_CLUSTER_CASE) {
            STR_uppercpy(gsv, k, word((size_t)i), 257);
          } else {
            STR_stemcpy(gsv, k, word((size_t)i), 257);
            if (width > 0 && width < 257) k[width] = 0;
          }
          key.add(k);
          if (i % 4096 == 0) UTL_yield(gsv, 703);
        }
        SortKeys(ord, KeyOrder(gsv), [&](int32_t a) { return key[(size_t)a]; });
        MarkOrder(ord, [&](int32_t a, int32_t b) { return std::strcmp(key[(size_t)a], key[(size_t)b]) == 0; },
                  &p.vals);
      }
    } catch (...) {
      return MSG_message(gsv, MC_ERROR, MN_FWI_CLUSTER_NOMEM);
    }
    p.fid = fid;
  }
  // The fields share the word table's records: written together, a run
  // of entries at a time, the table is walked through the cache once
  // instead of once a field.
  for (size_t from = 0; from < (size_t)n; from += kColumnRun) {
    size_t end = std::min((size_t)n, from + kColumnRun);
    for (const Pass &p : passes)
      if (p.fid >= 0 && WriteValues(gsv, db, p.fid, p.vals, from, end) < 0) return MSG_FAIL;
  }
  for (const Pass &p : passes)
    if (p.fid >= 0) STEP_at(p.written);
  if (kept) {
    if (passes[0].fid >= 0) kept->casedex = std::move(passes[0].vals);
    if (passes[1].fid >= 0) kept->stemdex = std::move(passes[1].vals);
  }
  MSG_message(gsv, MC_PLAIN5, MN_FWI_CLUSTER_WRITE);
  return 0;
}

// The word field and its count when clusters are to be built; 0 when
// there is nothing to build, -2 when there are too many words.
int ClusterStart(_GsvRec *gsv, VDB *db, int flags, int *wf, long *n) {
  *wf = VDBN_id_quiet(gsv, db, "FWWORD");
  *n = *wf >= 0 ? VDBF_num_entries(gsv, db, *wf) : 0;
  if (!(flags & (FW_CLUSTER_CASE | FW_CLUSTER_STEM | FW_CLUSTER_SOUND)) || *n <= 0) return 0;
  if (*n >= (long)FW_CLUSTER_MARK) return MSG_message(gsv, MC_ERROR, MN_FWI_CLUSTER_NOMEM);
  MSG_message(gsv, MC_PLAIN5, MN_FWI_CLUSTERS);
  if (FwAccl_clear(gsv, db) < 0) return MSG_FAIL;  // the trees follow the old words
  return 1;
}

// The n words of field `wf` read back into `words`. 0 / -2.
int ReadWords(_GsvRec *gsv, VDB *db, int wf, long n, Texts *words) {
  char buf[260];
  try {
    words->at.reserve((size_t)n);
    words->bytes.reserve((size_t)n * kWordBytes);
    for (long i = 0; i < n; i++) {
      std::memset(buf, 0, sizeof buf);
      if (VDBF_read_entry(gsv, db, wf, i, buf, 257) < 0) return MSG_FAIL;
      words->add(buf);
    }
  } catch (...) {
    return MSG_message(gsv, MC_ERROR, MN_FWI_CLUSTER_NOMEM);
  }
  return 0;
}

}  // namespace

int FW_cluster(_GsvRec *gsv, VDB *db, int flags) {
  return FW_cluster_words(gsv, db, flags, nullptr, nullptr, -1, nullptr);
}

int FW_cluster_words(_GsvRec *gsv, VDB *db, int flags, const char *bytes, const uint32_t *at, long n,
                     FwKeptWords *kept) {
  int wf = -1;
  long count = 0;
  int go = ClusterStart(gsv, db, flags, &wf, &count);
  if (go <= 0) return go;
  bool given = bytes && at && n == count;
  for (long i = 0; given && i < n; i++) given = std::strlen(bytes + at[i]) < 257;
  if (given) return Cluster(gsv, db, wf, flags, n, [&](size_t i) { return bytes + at[i]; }, kept);
  Texts words;
  if (ReadWords(gsv, db, wf, count, &words) < 0) return MSG_FAIL;
  return Cluster(gsv, db, wf, flags, count, [&](size_t i) { return words[i]; }, kept);
}

bool FW_prefix_usable(const unsigned char* sort) {
  for (int c = 1; c < 256; c++)
    if (sort[c] == sort[0]) return false;
  return true;
}

uint64_t FW_sort_prefix(const unsigned char* sort, const char* s) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < 8 && s[i]; i++) v = v << 8 | sort[(unsigned char)s[i]];
  for (; i < 8; i++) v = v << 8 | sort[0];
  return v;
}

long FW_cluster_group(_GsvRec *gsv, VDB *db, int fid, long pos, int32_t *out, long max) {
  long n = VDBF_num_entries(gsv, db, fid);
  if (pos < 0 || pos >= n) return MSG_FAIL;
  auto mark = [&](long i, long *v) { return VDBF_read_integer(gsv, db, fid, i, v) < 0 ? MSG_FAIL : 0; };
  long v = 0;
  if (mark(pos, &v) < 0) return MSG_FAIL;
  long bit = v & FW_CLUSTER_MARK, lo = pos, hi = pos;
  for (long w = 0; lo > 0 && mark(lo - 1, &w) == 0 && (w & FW_CLUSTER_MARK) == bit;) lo--;
  for (long w = 0; hi + 1 < n && mark(hi + 1, &w) == 0 && (w & FW_CLUSTER_MARK) == bit;) hi++;
  long count = 0;
  for (long i = lo; i <= hi && count < max; i++) {
    if (mark(i, &v) < 0) return MSG_FAIL;
    out[count++] = (int32_t)(v & ~(long)FW_CLUSTER_MARK);
  }
  return count;
}
