// bench_part.h - a partition of synthetic documents for the benchmarks:
// `write_part` builds a partition of `docs` documents (`tokens` words each
// from a Zipf vocabulary, with positions) in `dir`, as the indexer writes
// it; `ms_since` times a run in milliseconds.
#ifndef ZEL_BENCH_BENCH_PART_H
#define ZEL_BENCH_BENCH_PART_H

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kernel/utl.h"
#include "engine/index/fwbuf.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/index/part.h"
#include "engine/storage/vdb.h"

namespace benchpart {

// Gathers all postings in memory in a Post map, from word to (document, position) pairs, then
// sorts them, chains them into cells and writes one entry per word. The document table goes to
// p.ddd first, the word index to p.did after it. Clustering and the accelerator follow the last
// word because they work on the finished list. The fixed seed makes runs repeatable.
inline const char* kDdd = R"($control: 1
descriptor:
{
  data-table: doc
  {
    fixwidth: _DOCID 4 UNSIGNED-INTEGER
  }
  data-table: hdr
  {
    varwidth: _DOCIDX dix
    fixwidth: _DDDSTAMP 4 UNSIGNED-INTEGER
  }
}
$$
)";

using Post = std::map<std::string, std::vector<std::pair<uint16_t, uint32_t>>>;

// The document number is kept in 16 bits and is also used as a divisor, so docs must lie between 1
// and 65536. The directory must exist, or the first fopen fails and the result is false.
inline bool write_part(_GsvRec* gsv, const std::string& dir, uint32_t docs, int tokens) {
  std::string cls = dir + "/b.ddd.desc";
  FILE* f = std::fopen(cls.c_str(), "w");
  if (!f) return false;
  std::fputs(kDdd, f);
  std::fclose(f);
  VDB* ddd = nullptr;
  if (VDB_open_create(gsv, &ddd, (dir + "/p.ddd").c_str(), 0, VDB_OPEN_RW, cls.c_str()) < 0)
    return false;
  for (uint32_t i = 0; i < docs; i++) VDBN_write_integer(gsv, ddd, "_DOCID", i, 1 + i);
  uint8_t keys[12] = {};
  FwPut32(keys, 1);
  FwPut32(keys + 4, docs);
  VDBN_write_entry(gsv, ddd, "_DOCIDX", 0, keys, sizeof keys);
  VDBN_write_integer(gsv, ddd, "_DDDSTAMP", 0, 7);
  VDB_destroy(gsv, ddd);

  std::mt19937 rng(7);
  std::vector<double> cdf(20000);
  double sum = 0;
  // The running sum of 1/rank stays unnormalised: 1, 1.5, 1.83 and so on. A draw of 1.2 finds the
  // first slot not below it, index 1, and so gives w1.
  for (size_t i = 0; i < cdf.size(); i++) cdf[i] = (sum += 1.0 / (i + 1));
  Post post;
  for (uint32_t d = 0; d < docs; d++)
    for (int t = 0; t < tokens; t++) {
      double u = std::uniform_real_distribution<double>(0, sum)(rng);
      size_t w = std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin();
      post["w" + std::to_string(w)].push_back({static_cast<uint16_t>(d), static_cast<uint32_t>(t)});
    }
  // Each px word covers 13 consecutive documents, wrapping at docs: with 1000 documents, px0076
  // takes 988 to 999 and then 0. Position tokens is one past the last random word.
  for (int p = 0; p < 5000; p++) {
    char name[16];
    std::snprintf(name, sizeof name, "px%04d", p);
    for (int k = 0; k < 13; k++)
      post[name].push_back(
          {static_cast<uint16_t>((p * 13 + k) % docs), static_cast<uint32_t>(tokens)});
  }
  std::string style =
      (std::filesystem::path(__FILE__).parent_path() / "../tests/fixtures/index/style/style.did")
          .string();
  VDB* db = nullptr;
  if (VDB_open_create(gsv, &db, (dir + "/p.did").c_str(), 0, VDB_OPEN_RW, style.c_str()) < 0)
    return false;
  FwDid did;
  FwDid_init(gsv, &did, db, nullptr, 0);
  std::vector<const Post::value_type*> order;
  for (auto& w : post) order.push_back(&w);
  // The map iterates in std::string order, while the entries are written in the order of the
  // engine's own comparison.
  std::stable_sort(order.begin(), order.end(), [gsv](auto* a, auto* b) {
    return STR_strcmp(gsv, a->first.c_str(), b->first.c_str()) < 0;
  });
  int wf = VDBN_id(gsv, db, "FWWORD");
  long e = 0;
  for (auto* w : order) {
    auto list = w->second;
    std::sort(list.begin(), list.end());
    // With fewer than 13 documents a px word wraps onto the same posting twice.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::vector<FwInvCell> cells(list.size());
    for (size_t i = 0; i < list.size(); i++) {  // newest first
      // With three postings, cell 0 holds posting 2 and links to cell 1, and cell 2 holds posting
      // 0 and ends the chain with -1.
      size_t r = list.size() - 1 - i;
      cells[i] = {i + 1 < list.size() ? static_cast<int32_t>(i + 1) : -1,
                  static_cast<int32_t>(list[r].second), list[r].first, 0};
    }
    FwWrd b;
    FwWrd_reset(&b);
    FwLimit lim{0x7FFFFFFF, 0};
    FwWrd_compress(gsv, &did, &b, cells.data(), 0, &lim, w->first.c_str(), nullptr, nullptr);
    FwWrd_write(gsv, &did, &b, e++, wf, w->first.c_str());
    FwWrd_clear(gsv, &b);
  }
  FW_cluster(gsv, db, FW_CLUSTER_CASE | FW_CLUSTER_STEM);
  FwAccl_create(gsv, db, FW_CLUSTER_STEM);
  for (uint32_t d = 0; d < docs; d++) VDBN_write_integer(gsv, db, "NUMWORDS", d, tokens);
  FW_write_numdocs(gsv, db, docs);
  // The same value as _DDDSTAMP in p.ddd, so both databases carry one stamp.
  FW_write_dddstamp(gsv, db, 7);
  FW_write_didstamp(gsv, db, 7, "iso");
  VDB_destroy(gsv, db);
  return true;
}

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace benchpart

#endif  // ZEL_BENCH_BENCH_PART_H
