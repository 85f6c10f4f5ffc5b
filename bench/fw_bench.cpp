// Word-index benchmarks: posting decode rates of both encodings (through
// pop and through bits) with bytes per instance, word lookup latency with
// and without the accelerator (exact search, case-blind expansion, and the
// posting read after it), and prefix expansion.
// Usage: bench_fw_bench [WORDS] [INSTANCES]   (default 200000, 4000000)
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/index/index_pkgs.h"
#include "engine/storage/vdb.h"

namespace {

// Measures the word index at two levels. Decode calls a driver directly, without a database, and
// times two ways of reading back one compressed posting list. Lookups writes a whole word list
// into a database and times single searches, posting reads and prefix expansions, collected in
// Lat. The fixed seeds give both drivers the same documents, and the runs with and without the
// accelerator the same words and queries.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One word's instances over a partition of 65000 documents: Zipf-like
// documents, 1..20 instances each, ascending positions.
std::vector<FwInvCell> Instances(long n, bool psw, std::mt19937& rng) {
  // Needs n of at least 1, because the last cell is patched before the return.
  std::vector<FwInvCell> c;
  c.reserve((size_t)n);
  uint16_t doc = 0;
  // Documents advance by 2 on average and hold about 10.5 instances, so the document limit ends
  // the list near 341,000 cells however large n is. The last step reaches at most 65002, which
  // still fits 16 bits.
  while ((long)c.size() < n && doc < 65000) {
    int k = 1 + (int)(rng() % 20);
    uint32_t pos = 0;
    for (int j = 0; j < k && (long)c.size() < n; j++) {
      pos += 1 + rng() % 40;
      // The psw form packs the position into three fields of 300, 15 and 1: position 337 gives 1,
      // 22 % 20 = 2 and 7, or 0x010207.
      uint32_t p = psw ? ((pos / 300) << 16 | ((pos / 15) % 20) << 8 | (pos % 15)) : pos;
      // The link is the index the following cell will get, read before the push; the final cell is
      // relinked to -1 after the loop.
      c.push_back({(int32_t)c.size() + 1, (int32_t)p, doc, 0});
    }
    doc = (uint16_t)(doc + 1 + rng() % 3);
  }
  c.back().next = -1;
  return c;
}

// Encodes the list once, then decodes it five times by each method. Sizes and rates rest on the
// cells really made or popped, not on n, since Instances may return fewer.
void Decode(_GsvRec* gsv, const FwDrv* drv, long n) {
  std::mt19937 rng(7);
  auto cells = Instances(n, drv->kind == 0, rng);
  long docs = cells.back().doc + 1;
  FwWrd w;
  FwWrd_reset(&w);
  FwLimit lim{0x7FFFFFFF, 0};
  if (drv->compress(gsv, &w, cells.data(), 0, docs, (long)cells.size(), &lim) != 0) {
    std::printf("compress failed\n");
    return;
  }
  // A cursor run to its end may give its buffer back, so every pass
  // decodes a fresh copy of the encoded record.
  std::vector<uint8_t> rec(w.data, w.data + w.len);
  long len = w.len;
  FwWrd_clear(gsv, &w);
  auto load = [&]() {
    FwWrd_reset(&w);
    FwWrd_alloc(gsv, &w, (uint32_t)rec.size(), 0, 0);
    std::memcpy(w.data, rec.data(), rec.size());
    FwDrvSeed(drv, &w);
  };
  FwDid did{};
  did.drv = drv;
  did.qualFid = did.locFid = did.zoneFid = -1;
  double t = Now();
  long got = 0;
  for (int r = 0; r < 5; r++) {
    // Both timed loops include this allocation and copy, so the rates are a little below those of
    // decoding alone.
    load();
    while (drv->pop(gsv, &did, &w) == 0) got++;
    FwWrd_clear(gsv, &w);
  }
  double pop = Now() - t;
  std::vector<uint8_t> vec(8192);
  t = Now();
  for (int r = 0; r < 5; r++) {
    // Clearing comes first in this loop, so the record of the last pass is left for the clear at
    // the end of the function.
    FwWrd_clear(gsv, &w);
    load();
    FwBitsArg a{};
    a.vector = vec.data();
    drv->bits(gsv, &did, &w, &a);
  }
  double bits = Now() - t;
  std::printf(
      "%-4s %9ld instances  %5.2f bytes/instance  pop %6.1f M inst/s  bits %6.1f M inst/s\n",
      drv->kind ? "wct" : "psw", (long)cells.size(), (double)len / (double)cells.size(),
      got / pop / 1e6, 5.0 * (double)cells.size() / bits / 1e6);
  FwWrd_clear(gsv, &w);
}

std::string RandomWord(std::mt19937& rng) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string s;
  size_t len = 3 + rng() % 9;
  for (size_t j = 0; j < len; j++) s += letters[rng() % 26];
  // About one word in eight gets a capital, which gives the case-blind search spellings to fold.
  if (rng() % 8 == 0) s[0] = (char)std::toupper(s[0]);
  return s;
}

struct Lat {
  std::vector<double> us;
  // Sorts the samples in place and needs at least one. With 20000 samples p50 is index 10000 and
  // p95 is index 19000.
  void Print(const char* what) {
    std::sort(us.begin(), us.end());
    std::printf("  %-34s p50 %7.2f us  p95 %7.2f us\n", what, us[us.size() / 2],
                us[us.size() * 95 / 100]);
  }
};

void Lookups(_GsvRec* gsv, const std::string& dir, long nwords, bool accel) {
  std::mt19937 rng(11);
  std::vector<std::string> words;
  for (long i = 0; i < nwords; i++) words.push_back(RandomWord(rng));
  FwCmpArg exact{FW_CMP_EXACT, 0};
  // Word i becomes entry i, and the exact search below passes -1 instead of an order field, so the
  // list itself must be in exact order. Equal words also end up side by side for unique.
  std::sort(words.begin(), words.end(), [&](const std::string& a, const std::string& b) {
    return FwAccl_compare(gsv, a.c_str(), b.c_str(), (long)b.size(), &exact) < 0;
  });
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::string path = dir + (accel ? "/a.did" : "/p.did");
  std::string cls =
      (std::filesystem::path(__FILE__).parent_path() / "../tests/fixtures/index/style/style.did")
          .string();
  VDB* db = nullptr;
  if (VDB_open_create(gsv, &db, path.c_str(), 0, VDB_OPEN_RW, cls.c_str()) < 0) {
    std::printf("cannot create %s\n", path.c_str());
    return;
  }
  FwDid did;
  FwDid_init(gsv, &did, db, nullptr, 0);
  int wf = VDBN_id(gsv, db, "FWWORD");
  double t = Now();
  for (size_t i = 0; i < words.size(); i++) {
    // Three instances in two documents: word 901 gets document 1 twice and document 6 once.
    FwInvCell c[3] = {{1, 0x010203, (uint16_t)(i % 900), 0},
                      {2, 0x010207, (uint16_t)(i % 900), 0},
                      {-1, 0x020001, (uint16_t)(i % 900 + 5), 0}};
    FwWrd w;
    FwWrd_reset(&w);
    FwLimit lim{0x7FFFFFFF, 0};
    did.drv->compress(gsv, &w, c, 0, 2, 3, &lim);
    FwWrd_write(gsv, &did, &w, (long)i, wf, words[i].c_str());
    FwWrd_clear(gsv, &w);
  }
  // Clustering waits until every word is written; the time printed below covers it and the
  // accelerator as well.
  FW_cluster(gsv, db, FW_CLUSTER_CASE);
  if (accel) FwAccl_create(gsv, db, 0);
  std::printf("%s: %zu words written in %.1f s\n",
              accel ? "with accelerator" : "without accelerator", words.size(), Now() - t);
  Lat ex, word, post;
  int cas = VDBN_id(gsv, db, "CASEDEX");
  for (int i = 0; i < 20000; i++) {
    const std::string& w = words[rng() % words.size()];
    long pos, entry;
    double a = Now();
    FwAccl_search(gsv, db, -1, wf, FW_ACCL_WORDS, FW_CMP_EXACT, w.c_str(), &pos, &entry);
    double b = Now();
    FwAccl_search(gsv, db, cas, wf, FW_ACCL_WORDS, FW_CMP_NOCASE, w.c_str(), &pos, &entry);
    double c = Now();
    FwWrd r;
    FwWrd_reset(&r);
    // The case-blind search has overwritten the entry of the exact one, so this reads the posting
    // it found.
    r.entry = (int32_t)entry;
    did.drv->read(gsv, &did, &r, 0);
    double d = Now();
    FwWrd_clear(gsv, &r);
    ex.us.push_back((b - a) * 1e6);
    word.us.push_back((c - b) * 1e6);
    post.us.push_back((d - b) * 1e6);
  }
  ex.Print("exact search (word order)");
  word.Print("case-blind search (CASEDEX order)");
  post.Print("case-blind search + posting read");
  Lat wild;
  int32_t* list = nullptr;
  long matched = 0;
  for (int i = 0; i < 200; i++) {
    std::string p = words[rng() % words.size()].substr(0, 1) + "*";
    double a = Now();
    DYL_expand_wild(gsv, &list, db, wf, p.c_str(), 0);
    wild.us.push_back((Now() - a) * 1e6);
    // The first element is taken as the number of matches. The two-letter prefixes below are timed
    // but left out of this maximum.
    if (list) matched = std::max<long>(matched, list[0]);
    std::free(list);
    list = nullptr;
    p = words[rng() % words.size()].substr(0, 2) + "*";
    a = Now();
    DYL_expand_wild(gsv, &list, db, wf, p.c_str(), 0);
    wild.us.push_back((Now() - a) * 1e6);
    std::free(list);
    list = nullptr;
  }
  wild.Print("prefix expansion (1-2 letters + *)");
  std::printf("  (largest one-letter prefix list: %ld words)\n", matched);
  VDB_close(gsv, db, 0);
}

}  // namespace

int main(int argc, char** argv) {
  long nwords = argc > 1 ? std::atol(argv[1]) : 200000;
  long ninst = argc > 2 ? std::atol(argv[2]) : 4000000;
  ZelIndexPackages();
  _GsvRec* gsv = nullptr;
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0) return 2;
  Decode(gsv, &FwDrvPsw, ninst);
  Decode(gsv, &FwDrvWct, ninst);
  // The process id keeps the directories of simultaneous runs apart.
  std::string dir = std::filesystem::temp_directory_path() / ("fwbench" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Lookups(gsv, dir, nwords, false);
  Lookups(gsv, dir, nwords, true);
  std::filesystem::remove_all(dir);
  UTL_destroy(gsv, 0);
  return 0;
}
