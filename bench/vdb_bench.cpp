// Database benchmarks: fixed-width appends, varwidth texts, index rebuild,
// filters with and without the value index, the optimiser, and retained
// batches committed one after the other.
// Usage: bench_vdb [DIR] [RECORDS]   (default: a new directory in /tmp, 1e6)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/storage/storage_pkgs.h"
#include "engine/storage/vdb.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// v and w have the same type and differ in the index, so one filter run on both shows what the
// index gains.
const char *kDesc = R"($control: 1
descriptor:
{
  data-table: fix
  {
    fixwidth: v 4 SIGNED-INTEGER
    {
      indexed: yes
      minmax: yes
    }
  }
  data-table: raw
  {
    fixwidth: w 4 SIGNED-INTEGER
  }
  data-table: vwd
  {
    varwidth: s sd
  }
}
$$
)";

}  // namespace

int main(int argc, char **argv) {
  std::string dir;
  // An empty first argument counts as none. The same test at the end of main decides whether the
  // directory is removed, so a directory named by the user is kept.
  if (argc > 1 && argv[1][0]) {
    dir = argv[1];
  } else {
    char t[] = "/tmp/vdbbenchXXXXXX";
    if (!mkdtemp(t)) return 1;
    dir = t;
  }
  long n = argc > 2 ? std::atol(argv[2]) : 1000000;
  // The temporary stream is closed at the end of this statement, so the descriptor is complete
  // before the database is created.
  std::ofstream(dir + "/zel10.bch") << kDesc;
  UtlInitOptions o{};
  o.debug = 8;
  o.skip_prefs = 1;
  _GsvRec *gsv = nullptr;
  ZelStoragePackages();
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0) return 1;
  std::string path = dir + "/b.ddd";
  VDB *db = nullptr;
  if (VDB_open_create(gsv, &db, path.c_str(), 0, VDB_OPEN_RW | VDB_OPEN_DEFER_INDEX, "bch") < 0) return 1;
  std::mt19937 rng(1);
  // These ids also serve the second database, r.ddd, further down, which is created from the same
  // descriptor.
  int v = VDBN_id(gsv, db, "v"), w = VDBN_id(gsv, db, "w"), s = VDBN_id(gsv, db, "s");

  double t0 = Now();
  for (long r = 0; r < n; r++)
    if (VDBF_write_integer(gsv, db, w, r, (long)(rng() % 100000)) < 0) {
      std::printf("append failed at %ld\n", r);
      MSG_display_stack(gsv);
      return 1;
    }
  double t1 = Now();
  std::printf("fixed-width appends: %ld records (%ld stored) in %.3f s = %.0f records/s\n", n,
              VDBF_num_entries(gsv, db, w), t1 - t0, n / (t1 - t0));

  // Filling v is not timed; the clock is restarted for the index update alone.
  for (long r = 0; r < n; r++) VDBF_write_integer(gsv, db, v, r, (long)(rng() % 100000));
  t0 = Now();
  VDB_index_update(gsv, db);
  t1 = Now();
  std::printf("index rebuild of %ld entries: %.2f s\n", n, t1 - t0);

  // One bit a record, with a byte to spare for a remainder: 1,000,000 records take 125,001 bytes.
  std::vector<unsigned char> bits((size_t)n / 8 + 1);
  std::vector<char> buf(8192);
  t0 = Now();
  // Values are drawn from 0 to 99999, so about 10 records in a million hold 4242.
  VDBF_filter(gsv, db, v, 0, n, 23, "4242", bits.data(), buf.data(), (long)buf.size(), 5);
  t1 = Now();
  VDBF_filter(gsv, db, w, 0, n, 23, "4242", bits.data(), buf.data(), (long)buf.size(), 5);
  double t2 = Now();
  std::printf("filter = over %ld entries: %.3f s with the index, %.3f s without\n", n, t1 - t0, t2 - t1);

  // Committed before the file size is taken, so that the growth measured later belongs to the
  // varwidth texts and not to the integers.
  VDB_commit(gsv, db, 0);
  long before = (long)std::filesystem::file_size(path);
  long bytes = 0;
  t0 = Now();
  for (long r = 0; r < n; r++) {
    std::string text = "value number " + std::to_string(r) + " of the benchmark";
    VDBF_write_string(gsv, db, s, r, text.c_str());
    // The extra byte counts the terminating zero: record 0 has 31 characters and adds 32.
    bytes += (long)text.size() + 1;
  }
  VDB_commit(gsv, db, 0);
  t1 = Now();
  // The filter is timed with t2 and t3 because t0 and t1 still hold the fill time, printed after
  // the database is closed.
  t2 = Now();
  VDBF_filter(gsv, db, s, 0, n, 24, "value number 5", bits.data(), buf.data(), (long)buf.size(), 5);
  double t3 = Now();
  std::printf("filter > over %ld varwidth texts: %.3f s\n", n, t3 - t2);
  VDB_destroy(gsv, db);
  long disk = (long)std::filesystem::file_size(path);
  std::printf("varwidth texts: %ld values, %.1f MB/s, %.1f bytes on disk per value (%.1f bytes of text)\n", n,
              bytes / (t1 - t0) / 1e6, (double)(disk - before) / n, (double)bytes / n);

  t0 = Now();
  // Works on the path, after VDB_destroy has closed the database. The size printed with it is the
  // one from before this call.
  int rc = VdbOptimize(gsv, path.c_str(), nullptr);
  t1 = Now();
  std::printf("optimise of a %.1f MB database: %.2f s (%s)\n", disk / 1e6, t1 - t0, rc == 0 ? "ok" : "failed");

  // Retained batches: each rewrites 100 records and appends 100, then commits.
  const long batches = 200, per = 100;
  std::string rpath = dir + "/r.ddd";
  if (VDB_open_create(gsv, &db, rpath.c_str(), 0, VDB_OPEN_RW, "bch") < 0) return 1;
  t0 = Now();
  for (long b = 0; b < batches; b++) {
    if (VDB_begin_retain(gsv, db) < 0) return 1;
    // Neighbouring batches overlap by 100 records: batch 0 writes 0 to 199, batch 1 writes 100 to
    // 299. Adding b changes the rewritten values: record 150 gets 150, then 151.
    for (long r = b * per; r < (b + 2) * per; r++) {
      VDBF_write_integer(gsv, db, w, r, r + b);
      VDBF_write_string(gsv, db, s, r, ("batch " + std::to_string(b)).c_str());
    }
    if (VDB_release_retain(gsv, db, 1) < 0) {
      std::printf("commit %ld failed\n", b);
      return 1;
    }
  }
  t1 = Now();
  VDB_destroy(gsv, db);
  std::printf("retained batches: %ld commits of %ld records in %.3f s = %.0f us per commit\n",
              batches, 2 * per, t1 - t0, (t1 - t0) / batches * 1e6);
  UTL_destroy(gsv, 1);
  if (argc <= 1 || !argv[1][0]) std::filesystem::remove_all(dir);
  return 0;
}
