// Merge planning: which run of small partitions of a collection to merge
// next, by the current mode's maxdocs, merge_mindocs, goalparts, maxparts,
// minparts and merge_fully.
//
// Runs: from a partition of at most maxdocs documents, it and the
// following partitions while the running sum stays at or below maxdocs; a
// run has two or more partitions. maxdocs 0 means goaldocs; it is capped
// at 65520.
//
// Candidates: every start in a run and every length 2 .. maxparts, cut at
// a do-not-merge partition or before the sum would pass maxdocs. With n
// partitions of sum S, largest hi and smallest lo (counts scaled: hi < 17
// gives hi = lo = 1; hi < 65 gives hi = 2, lo = 1; hi < 1025 divides both
// by 4), and lg the floor of the base-2 logarithm (0 below 2):
//   goal rule (the last run, unless merge_fully; at least goalparts):
//     a = 1 + lg(S), b = 1 + lg(hi); skipped when hi >= 65 and |a - b| < 2;
//     e = lg(hi) - lg(lo) + 1 (1 when 0); score = n*n*1024 / (b*b*e)
//   minimum rule (runs in order until one yields a choice; at least
//   minparts): score = n*n*(32*maxdocs - (lg(hi) - lg(lo) + 1) * S)
// The hi of the skip test is the scaled hi, the same value b is made from:
// the test keeps a large partition from being merged with a few small
// ones, and only partitions of 1025 documents and more keep their
// unscaled size, so in practice only they can be skipped.
// A candidate also stops before its partitions' documents tables or word
// indexes would together pass 3/4 of what one packed file holds (64 MB),
// or their postings 3/4 of a plain file's 2 GB: a merge that cannot be
// written would be tried again on every pass. A merged file is smaller
// than its inputs together when they share words; the quarter left is for
// what grows with the document numbers.
// A candidate needs S >= merge_mindocs and replaces the best only with a
// strictly greater score and S > merge_mindocs. Scores are computed in 64
// bits (the minimum rule overflows 32 bits from about 46 partitions).
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/storage/vdir.h"

namespace {

struct Run {
  size_t first;
  size_t length;
  long sum;
};

struct Best {
  uint64_t score = 0;
  size_t start = 0, n = 0;
  long sum = 0;
  bool chosen = false;
};

// Room for the sums of the inputs' postings: 3/4 of a plain container's
// 2^31 - 1 bytes (a packed file's is the Limits' packed_room).
constexpr int64_t kPlainRoom = int64_t(0x7FFFFFFF) / 4 * 3;

// Whether p would take the sums past one file's room; adds it when not.
bool Fits(const ZelPddPart* p, int64_t packed, int64_t* ddd, int64_t* did, int64_t* fwd) {
  if (*ddd + p->ddd_bytes > packed || *did + p->did_bytes > packed ||
      *fwd + p->fwd_bytes > kPlainRoom)
    return false;
  *ddd += p->ddd_bytes;
  *did += p->did_bytes;
  *fwd += p->fwd_bytes;
  return true;
}

struct Limits {
  long maxdocs, mindocs;
  int maxparts;
  int64_t packed_room;  // 3/4 of what a packed file may hold (65520 blocks of 1 KB)
};

int Lg(long v) {
  int n = 0;
  while (v >= 2) {
    v >>= 1;
    n++;
  }
  return n;
}

void Scale(long* hi, long* lo) {
  if (*hi < 17) {
    *hi = *lo = 1;
  } else if (*hi < 65) {
    *hi = 2;
    *lo = 1;
  } else if (*hi < 1025) {
    *hi /= 4;
    *lo /= 4;
  }
}

uint64_t GoalScore(long n, long sum, long hi, long lo, bool* skip) {
  long a = 1 + Lg(sum), b = 1 + Lg(hi);
  long diff = a > b ? a - b : b - a;
  *skip = hi >= 65 && diff < 2;
  long e = Lg(hi) - Lg(lo) + 1;
  if (e == 0) e = 1;
  return uint64_t(n * n * 1024) / uint64_t(b * b * e);
}

uint64_t MinScore(long n, long sum, long hi, long lo, long maxdocs) {
  int64_t spread = Lg(hi) - Lg(lo) + 1;
  int64_t room = 32 * int64_t(maxdocs) - spread * sum;
  return room <= 0 ? 0 : uint64_t(n * n) * uint64_t(room);
}

void ScoreRun(const std::vector<const ZelPddPart*>& v, const Run& r, const Limits& lim, int minlen,
              bool goal, Best* best) {
  for (size_t s = r.first; s + 1 < r.first + r.length; s++) {
    size_t left = r.first + r.length - s;
    size_t most = std::min(left, size_t(lim.maxparts));
    for (size_t k = 2; k <= most; k++) {
      long sum = 0, hi = 0, lo = 0;
      int64_t ddd = 0, did = 0, fwd = 0;
      size_t n = 0;
      for (size_t i = s; i < s + k; i++) {
        const ZelPddPart* p = v[i];
        if (p->no_merge || sum + p->count > lim.maxdocs || !Fits(p, lim.packed_room, &ddd, &did, &fwd)) break;
        sum += p->count;
        hi = n == 0 ? p->count : std::max(hi, long(p->count));
        lo = n == 0 ? p->count : std::min(lo, long(p->count));
        n++;
      }
      if (long(n) < minlen || sum < lim.mindocs) continue;
      Scale(&hi, &lo);
      bool skip = false;
      uint64_t score = goal ? GoalScore(long(n), sum, hi, lo, &skip)
                            : MinScore(long(n), sum, hi, lo, lim.maxdocs);
      if (skip) continue;
      if (score > best->score && sum > lim.mindocs) *best = Best{score, s, n, sum, true};
    }
  }
}

// The size of a file; 0 when it cannot be read (the merge then finds out).
int64_t FileBytes(const std::string& path) {
  struct stat st;
  return IO_sys()->stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

}  // namespace

void zelPddRuns(const std::vector<const ZelPddPart*>& v, long maxdocs,
                std::vector<std::pair<size_t, size_t>>* runs) {
  size_t i = 0;
  while (i < v.size()) {
    if (v[i]->count > maxdocs) {
      i++;
      continue;
    }
    size_t j = i + 1;
    long sum = v[i]->count;
    while (j < v.size() && sum + v[j]->count <= maxdocs) sum += v[j++]->count;
    if (j - i >= 2) runs->push_back({i, j - i});
    i = j;
  }
}

void ZelPddPlan(const ZelPddPart* list, const PolicyMode* mode,
                std::vector<const ZelPddPart*>* chosen, long* docs) {
  chosen->clear();
  *docs = 0;
  std::vector<const ZelPddPart*> v;
  for (const ZelPddPart* p = list; p; p = p->next) v.push_back(p);
  Limits lim{mode->maxdocs ? long(mode->maxdocs) : long(mode->goaldocs), long(mode->merge_mindocs),
             int(mode->maxparts), VDIR_limit_bytes() / 4 * 3};
  if (lim.maxdocs > ZEL_MAX_DOCS) lim.maxdocs = ZEL_MAX_DOCS;
  std::vector<std::pair<size_t, size_t>> spans;
  zelPddRuns(v, lim.maxdocs, &spans);
  std::vector<Run> runs;
  for (auto& s : spans) {
    long sum = 0;
    for (size_t i = s.first; i < s.first + s.second; i++) sum += v[i]->count;
    runs.push_back({s.first, s.second, sum});
  }
  Best best;
  if (!mode->merge_fully && !runs.empty())
    ScoreRun(v, runs.back(), lim, mode->goalparts, true, &best);
  for (size_t r = 0; !best.chosen && r < runs.size(); r++)
    ScoreRun(v, runs[r], lim, mode->minparts, false, &best);
  if (!best.chosen) return;
  for (size_t i = best.start; i < best.start + best.n; i++) chosen->push_back(v[i]);
  *docs = best.sum;
}

int ZelPddMerge(ZelCollectionRec* coll, char*** names, int* count, long* docs) {
  _GsvRec* gsv = coll->session->engine->gsv;
  *names = nullptr;
  *count = 0;
  *docs = 0;
  if (!coll->mode) return 0;
  for (ZelPddPart* p = coll->parts; p; p = p->next) {
    char base[256];
    if (!ZelPddFullName(coll, long(p->number), base)) continue;
    std::string b = base;
    p->ddd_bytes = FileBytes(b + ".ddd");
    p->did_bytes = FileBytes(b + ".did");
    p->fwd_bytes = FileBytes(b + ".fwd");
  }
  std::vector<const ZelPddPart*> chosen;
  long sum = 0;
  ZelPddPlan(coll->parts, coll->mode, &chosen, &sum);
  if (chosen.empty()) return 0;
  auto** out =
      static_cast<char**>(HEAP_alloc(gsv, gsv->heap0, sizeof(char*) * (chosen.size() + 1), 13));
  if (!out) return MSG_FAIL;
  for (size_t i = 0; i < chosen.size(); i++) {
    out[i] = ZelPddFullName(coll, long(chosen[i]->number), nullptr);
    if (!out[i]) {
      ZelPddMergeFree(coll->session->engine, out, int(i));
      return MSG_FAIL;
    }
  }
  out[chosen.size()] = nullptr;
  *names = out;
  *count = int(chosen.size());
  *docs = sum;
  return 0;
}

void ZelPddMergeFree(ZelEngineRec* engine, char** names, int count) {
  ZelUtlInfoLstFree(engine, names, count);
}
