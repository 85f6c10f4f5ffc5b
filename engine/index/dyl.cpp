// dyl.cpp - word-list expansion: one query word, under its operator, into
// the word entries of a partition's word index it stands for.
//
//   Word      case-blind: the CASEDEX group of the word (found in CASEDEX
//             order and read by its bit-23 marks); with CASEDEX unfilled
//             (status -2) every case variant in FWWORD (found as the
//             case-blind prefix ranges of the whole word); without
//             CASEDEX the upper-cased word exactly. With the Case flag (or
//             operator Case): the word exactly.
//   Stem      the STEMDEX group of the word's stem (else a warning, Word).
//   Soundex   the SOUNDEX group of the word's code (else a warning, Word).
//   Wildcard  the FWWORD ranges of the literal prefix (case-blind: of each
//             of its case variants present, as FWWORD is in exact order),
//             filtered by the pattern unless it is the prefix and one
//             trailing '*' asked case-blind.
//
// Lists are malloc'd int32_t arrays: count, then the entries ascending. A
// list reaching 10000 entries is refused. Warnings are given once per
// operator and kernel record (a session); the mask of operators warned
// lives in this package's state slot.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/fwi.h"
#include "engine/storage/vdb.h"

namespace {

int g_slot = -1;
constexpr long kGroupMax = FW_EXPAND_MAX + 1;  // entries collected of a group
constexpr int kWordMax = 256;
constexpr int kWarnCase = 1, kWarnStem = 2, kWarnSound = 4;

const char* op_name(int op) {
  switch (op & 0xFF) {
    case DYL_OP_CASE:
      return "Case";
    case DYL_OP_STEM:
      return "Stem";
    case DYL_OP_SOUNDEX:
      return "Soundex";
    case DYL_OP_WILDCARD:
      return "Wildcard";
    default:
      return "Word";
  }
}

int warn_bit(int op) {
  switch (op & 0xFF) {
    case DYL_OP_CASE:
      return kWarnCase;
    case DYL_OP_STEM:
      return kWarnStem;
    case DYL_OP_SOUNDEX:
      return kWarnSound;
    default:
      return 0;
  }
}

// Hands the entries over as a list (count, entries ascending).
int make_list(_GsvRec* gsv, std::vector<int32_t>& v, int32_t** out) {
  std::sort(v.begin(), v.end());
  auto* l = static_cast<int32_t*>(std::malloc((v.size() + 1) * sizeof(int32_t)));
  if (!l) return MSG_message(gsv, MC_ERROR, MN_DYL_NOMEM), MSG_FAIL;
  l[0] = (int32_t)v.size();
  if (!v.empty()) std::memcpy(l + 1, v.data(), v.size() * sizeof(int32_t));
  *out = l;
  return 0;
}

// Reads word entry `rec` of field `wf` (NUL-ended) into buf; its length.
long read_word(_GsvRec* gsv, VDB* db, int wf, long rec, char* buf) {
  std::memset(buf, 0, kWordMax + 1);
  long n = VDBF_entry_size(gsv, db, wf, rec);
  if (n < 0) return MSG_FAIL;
  n = std::min(n, (long)kWordMax - 1);
  if (n > 0 && VDBF_read_entry(gsv, db, wf, rec, buf, n) < 0) return MSG_FAIL;
  return (long)std::strlen(buf);
}

int nocase_cmp(_GsvRec* gsv, const char* key, const char* word, long len) {
  FwCmpArg nocase{FW_CMP_NOCASE, 0};
  return FwAccl_compare(gsv, key, word, len, &nocase);
}

// The group of cluster `fid` holding the word found for `key`.
int cluster_group(_GsvRec* gsv, VDB* db, int fid, int wf, int kind, int cmp, const void* key,
                  std::vector<int32_t>& out) {
  long pos = 0, entry = -1;
  int rc = FwAccl_search(gsv, db, fid, wf, kind, cmp, key, &pos, &entry);
  if (rc != 0) return rc < 0 ? MSG_FAIL : 0;
  // Groups are small: a few entries on the stack, the whole allowance
  // (not cleared) only for a group that fills them.
  int32_t few[256];
  long n = FW_cluster_group(gsv, db, fid, pos, few, 256);
  if (n < 0) return MSG_FAIL;
  if (n < 256) {
    out.assign(few, few + n);
    return 0;
  }
  std::unique_ptr<int32_t[]> all(new int32_t[kGroupMax]);
  n = FW_cluster_group(gsv, db, fid, pos, all.get(), kGroupMax);
  if (n < 0) return MSG_FAIL;
  out.assign(all.get(), all.get() + n);
  return 0;
}

using Range = std::pair<long, long>;  // [first, end) of FWWORD positions
int prefix_ranges(_GsvRec* gsv, VDB* db, int wf, const std::string& prefix, bool exact,
                  std::vector<Range>* out, bool* clean);
int bound(_GsvRec* gsv, VDB* db, int wf, long lo, long hi, size_t i, int w, bool past, long* out);

// Every word of FWWORD equal to `word` but for case. FWWORD is in exact
// order, where the case variants of a word may lie apart ("CAT" < "Cab" <
// "cat"): they are the case-blind prefix ranges of the whole word, each cut
// to its words no longer than the word (a shorter word sorts first).
int case_variants(_GsvRec* gsv, VDB* db, int wf, const char* word, std::vector<int32_t>& out) {
  std::string key(word, strnlen(word, kWordMax - 1));
  std::vector<Range> ranges;
  bool clean = true;
  if (prefix_ranges(gsv, db, wf, key, false, &ranges, &clean) < 0) return MSG_FAIL;
  char w[kWordMax + 1];
  for (const Range& r : ranges) {
    long end = 0;
    if (bound(gsv, db, wf, r.first, r.second, key.size(), -1, true, &end) < 0) return MSG_FAIL;
    for (long p = r.first; p < end && (long)out.size() < kGroupMax; p++) {
      long l = clean ? 0 : read_word(gsv, db, wf, p, w);
      if (l < 0) return MSG_FAIL;
      if (clean || !nocase_cmp(gsv, key.c_str(), w, l)) out.push_back((int32_t)p);
    }
  }
  return 0;
}

int expand_word(_GsvRec* gsv, VDB* db, int wf, const char* word, bool exact,
                std::vector<int32_t>& out) {
  int cas = FW_access_cluster(gsv, db, "CASEDEX");
  long pos = 0, entry = -1;
  if (cas == FW_CLUSTER_ABSENT || exact) {
    char key[kWordMax + 1] = {};
    if (cas == FW_CLUSTER_ABSENT) {
      if (exact) DYL_expand_warn(gsv, DYL_OP_CASE);
      STR_uppercpy(gsv, key, word, kWordMax);
    } else {
      std::snprintf(key, sizeof key, "%s", word);
    }
    int rc = FwAccl_search(gsv, db, -1, wf, FW_ACCL_WORDS, FW_CMP_EXACT, key, &pos, &entry);
    if (rc == 0) out.push_back((int32_t)entry);
    return rc < 0 ? MSG_FAIL : 0;
  }
  if (cas >= 0) return cluster_group(gsv, db, cas, wf, FW_ACCL_WORDS, FW_CMP_NOCASE, word, out);
  return case_variants(gsv, db, wf, word, out);
}

// Stem or Soundex: 1 when the index cannot serve it (the caller falls
// back to Word after a warning).
int expand_derived(_GsvRec* gsv, VDB* db, int wf, const char* word, int op,
                   std::vector<int32_t>& out) {
  const StrCharset* cs = STR_cs(gsv);
  bool stem = (op & 0xFF) == DYL_OP_STEM;
  int fid = FW_access_cluster(gsv, db, stem ? "STEMDEX" : "SOUNDEX");
  if (fid < 0 || (!stem && !cs->soundex)) return 1;
  if (!stem) {
    uint32_t code = (uint32_t)cs->soundex(gsv, word);
    return cluster_group(gsv, db, fid, wf, FW_ACCL_WORDS, FW_CMP_SOUND, &code, out);
  }
  char key[kWordMax + 2] = {};
  STR_stemcpy(gsv, key, word, kWordMax + 1);
  int width = VDBF_physical_width(gsv, db, wf);
  if (width > 0 && width < kWordMax) key[width] = 0;
  return cluster_group(gsv, db, fid, wf, FW_ACCL_STEMS, FW_CMP_STEM, key, out);
}

}  // namespace

void DYL_register() { g_slot = UTL_state_slot("dylwarn"); }

// The slot holds the mask of operators warned, as a pointer-sized number.
void DYL_expand_warn(_GsvRec* gsv, int op) {
  uintptr_t mask = reinterpret_cast<uintptr_t>(UTL_state(gsv, g_slot));
  int bit = warn_bit(op);
  if (bit && (mask & (uintptr_t)bit)) return;
  UTL_set_state(gsv, g_slot, reinterpret_cast<void*>(mask | (uintptr_t)bit));
  MSG_message(gsv, MC_WARNING, MN_DYL_WARN, op_name(op));
}

int DYL_expand_name(_GsvRec* gsv, VDB* db, int wordFid, const char* word, int32_t** list, int op) {
  *list = nullptr;
  int wf = wordFid >= 0 ? wordFid : VDBN_id_quiet(gsv, db, "FWWORD");
  if (wf < 0 || !word) return MSG_message(gsv, MC_ERROR, MN_DYL_FAILED, word ? word : ""), MSG_FAIL;
  int base = op & 0xFF;
  bool exact = base == DYL_OP_CASE || (op & DYL_OP_CASEFLAG);
  if (base == DYL_OP_WILDCARD)
    return DYL_expand_wild(gsv, list, db, wf, word, exact ? DYL_WILD_EXACT : 0);
  std::vector<int32_t> v;
  int rc = 0;
  try {
    if (base == DYL_OP_STEM || base == DYL_OP_SOUNDEX) {
      rc = expand_derived(gsv, db, wf, word, op, v);
      if (rc == 1) DYL_expand_warn(gsv, op);
    }
    if ((base == DYL_OP_STEM || base == DYL_OP_SOUNDEX)
            ? rc == 1
            : (base == DYL_OP_WORD || base == DYL_OP_CASE))
      rc = expand_word(gsv, db, wf, word, exact, v);
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_DYL_NOMEM), MSG_FAIL;
  }
  if (rc < 0) return MSG_message(gsv, MC_ERROR, MN_DYL_FAILED, word), MSG_FAIL;
  if ((long)v.size() >= FW_EXPAND_MAX)
    return MSG_message(gsv, MC_ERROR, MN_DYL_TOO_MANY, word, (long)v.size(), op_name(op)), MSG_FAIL;
  return make_list(gsv, v, list);
}

// ---------------------------------------------------------------- wildcards

namespace {

// The exact weights a prefix character may have in a matching word: its own,
// or, case-blind, those of every byte that folds to its case-blind weight.
// *clean: no other byte shares one of these weights (so the range holds
// matches only).
std::vector<int> variant_weights(const StrCharset* cs, uint8_t c, bool exact, bool* clean) {
  bool take[256] = {};
  int fold = cs->sort[cs->toupper[c]];
  take[cs->sort[c]] = true;
  for (int b = 1; b < 256 && !exact; b++)
    if (cs->sort[cs->toupper[b]] == fold) take[cs->sort[b]] = true;
  std::vector<int> w;
  for (int i = 0; i < 256; i++)
    if (take[i]) w.push_back(i);
  for (int b = 1; b < 256; b++)
    if (take[cs->sort[b]] && (exact ? b != c : cs->sort[cs->toupper[b]] != fold)) *clean = false;
  return w;
}

// The weight of byte `i` of word `p`, -1 past its end (shorter sorts first).
int weight_at(_GsvRec* gsv, VDB* db, int wf, long p, size_t i, int* w) {
  char buf[kWordMax + 1];
  long l = read_word(gsv, db, wf, p, buf);
  if (l < 0) return MSG_FAIL;
  *w = (long)i < l ? STR_cs(gsv)->sort[(uint8_t)buf[i]] : -1;
  return 0;
}

// The first position of [lo, hi) whose byte `i` weighs at least `w` (more
// than `w` when `past`). The words of [lo, hi) share their first i bytes'
// weights, so byte i is in order there.
int bound(_GsvRec* gsv, VDB* db, int wf, long lo, long hi, size_t i, int w, bool past, long* out) {
  while (lo < hi) {
    long mid = lo + (hi - lo) / 2;
    int m = 0;
    if (weight_at(gsv, db, wf, mid, i, &m) < 0) return MSG_FAIL;
    if (m < w || (past && m == w))
      lo = mid + 1;
    else
      hi = mid;
  }
  *out = lo;
  return 0;
}

// The FWWORD ranges (ascending, disjoint) of the words that begin with
// `prefix`: exactly, or case-blind. FWWORD is in exact weight order, where
// the case variants of a prefix lie apart ("Py" < "package" < "py"), so the
// range is narrowed one character at a time to every variant weight that
// occurs; empty variants drop out, and the reads stay a few binary searches
// per variant present. *clean as variant_weights.
int prefix_ranges(_GsvRec* gsv, VDB* db, int wf, const std::string& prefix, bool exact,
                  std::vector<Range>* out, bool* clean) {
  const StrCharset* cs = STR_cs(gsv);
  std::vector<Range> cur{{0, VDBF_num_entries(gsv, db, wf)}}, next;
  *clean = true;
  for (size_t i = 0; i < prefix.size() && !cur.empty(); i++) {
    std::vector<int> ws = variant_weights(cs, (uint8_t)prefix[i], exact, clean);
    next.clear();
    for (const Range& r : cur) {
      long lo = r.first;
      for (int w : ws) {
        long a = 0, b = 0;
        if (bound(gsv, db, wf, lo, r.second, i, w, false, &a) < 0 ||
            bound(gsv, db, wf, a, r.second, i, w, true, &b) < 0)
          return MSG_FAIL;
        if (a < b) next.emplace_back(a, b);
        lo = b;
      }
    }
    cur.swap(next);
  }
  *out = std::move(cur);
  return 0;
}

}  // namespace

int DYL_expand_wild(_GsvRec* gsv, int32_t** list, VDB* db, int wordFid, const char* pattern,
                    int mode, long max) {
  *list = nullptr;
  int plen = 0, wf = wordFid >= 0 ? wordFid : VDBN_id_quiet(gsv, db, "FWWORD");
  int trailing = STR_wildcard_prefix(gsv, pattern, &plen);
  if (trailing < 0 || wf < 0) return MSG_message(gsv, MC_ERROR, MN_DYL_WILD_FILTER, pattern), -1;
  bool exact = mode & DYL_WILD_EXACT, clean = true;
  std::vector<Range> ranges;
  if (prefix_ranges(gsv, db, wf, std::string(pattern, (size_t)plen), exact, &ranges, &clean) < 0)
    return MSG_message(gsv, MC_ERROR, MN_DYL_WILD_FIRST), -1;
  long span = 0;
  for (const Range& r : ranges) span += r.second - r.first;
  // Every word of the ranges matches: a lone trailing '*' asked case-blind.
  bool all = trailing == 1 && (size_t)plen + 1 == std::strlen(pattern) && !exact && clean;
  // The first `limit` matches when the caller wants no more (then no
  // count of every match is kept); else every match, or too many.
  long limit = max > 0 && max < FW_EXPAND_MAX ? max : 0;
  std::vector<int32_t> v;
  try {
    v.reserve((size_t)std::min(span, limit ? limit : (long)FW_EXPAND_MAX));
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_DYL_WILD_NOMEM, pattern, span, VDB_name(gsv, db)), -1;
  }
  long count = all && !limit ? span : 0;
  char w[kWordMax + 1];
  for (const Range& r : ranges) {
    for (long p = r.first; p < r.second && count < FW_EXPAND_MAX; p++) {
      if (limit && (long)v.size() >= limit) break;
      if (all) {
        v.push_back((int32_t)p);
        continue;
      }
      long l = read_word(gsv, db, wf, p, w);
      int m = l < 0 ? -2 : STR_wildcard_match(gsv, pattern, w, (int)l, exact ? 0 : 1);
      if (m < 0) return MSG_message(gsv, MC_ERROR, MN_DYL_WILD_FILTER, pattern), -1;
      if (m && ++count < FW_EXPAND_MAX) v.push_back((int32_t)p);
    }
  }
  if (count >= FW_EXPAND_MAX)
    return MSG_message(gsv, MC_ERROR, MN_DYL_WILD_TOO_MANY, pattern, count, VDB_name(gsv, db)), -1;
  return make_list(gsv, v, list) < 0 ? -1 : 0;
}
