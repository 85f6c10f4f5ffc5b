// Container throughput: a 60 MB member of a packed file written and read
// sequentially through the block cache, against plain write()/read() of
// the same bytes; then random 1 KiB reads of a cached file with 1024 and
// 16384 cache pages (hit rate and reads per second).
//
// Usage: bench_vct_bench [scratch directory [sequential|random]]
// (default /tmp, both parts)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kernel/utl.h"
#include "engine/storage/storage_pkgs.h"
#include "engine/storage/cache.h"
#include "engine/storage/vct.h"

namespace {

// Seconds on the steady clock. The epoch is arbitrary, so only the difference of two calls means
// anything.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Starts an engine with a block cache of the given number of pages. Each caller makes its own and
// ends it with UTL_destroy, so cache contents and counters do not carry over from one measurement
// to the next. The storage packages are registered before UTL_init runs.
_GsvRec *kernel(int pages) {
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.cache_pages = pages;
  o.skip_prefs = 1;
  _GsvRec *gsv = nullptr;
  ZelStoragePackages();
  UTL_init(&gsv, nullptr, nullptr, nullptr, &o);
  return gsv;
}

// Not a multiple of kChunk: the loops move whole chunks, so 7325 of them (60,006,400 bytes) go
// through, while the rates are worked out on 60 MB.
const int kTotal = 60 * 1000 * 1000;
const int kChunk = 8192;

void sequential(const std::string &dir) {
  std::vector<uint8_t> buf(kChunk);
  for (int i = 0; i < kChunk; i++) buf[i] = (uint8_t)(i * 7);
  std::string pk = dir + "/vct_bench.pk", pl = dir + "/vct_bench.plain";
  unlink(pk.c_str());
  unlink(pl.c_str());

  // plain write() / read()
  double t0 = now();
  int fd = open(pl.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  for (int at = 0; at < kTotal; at += kChunk)
    if (write(fd, buf.data(), kChunk) != kChunk) return;
  close(fd);
  double t1 = now();
  fd = open(pl.c_str(), O_RDONLY);
  // Every read is a full chunk of the same pattern, so buf still holds the data that the member
  // write below needs.
  while (read(fd, buf.data(), kChunk) > 0) {
  }
  close(fd);
  double t2 = now();

  // packed member through the cache (as databases open them)
  _GsvRec *gsv = kernel(1024);
  if (!gsv) return;
  VctHandle f, m;
  VCT_open(gsv, 65, &f, pk.c_str(), VCT_ACC_CREATE, 0, nullptr);
  // The member is opened inside the packed file by passing that file's handle as an attribute, so
  // f has to be open before m and is closed after it.
  VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)f}, {0, 0}};
  VCT_open(gsv, 80, &m, "big", VCT_ACC_CREATE, 0, at);
  double t3 = now();
  for (int off = 0; off < kTotal; off += kChunk)
    if (VCT_write(gsv, m, off, kChunk, buf.data()) != kChunk) {
      printf("member write failed at %d\n", off);
      break;
    }
  // Both commits fall before t4, so the member's write rate includes them; the plain write above
  // ends without an fsync.
  VCT_close(gsv, m, VCT_SYNC_COMMIT);
  VCT_close(gsv, f, VCT_SYNC_COMMIT);
  double t4 = now();
  VCT_open(gsv, 65, &f, pk.c_str(), VCT_ACC_READ, 0, nullptr);
  // The reopened file has a new handle, so the attribute must be set again before the member is
  // opened.
  at[0].value = (int64_t)f;
  VCT_open(gsv, 80, &m, "big", VCT_ACC_READ, 0, at);
  for (int off = 0; off < kTotal; off += kChunk)
    VCT_read(gsv, m, off, kChunk, buf.data());
  double t5 = now();
  // small reads go through the pages
  for (int off = 0; off < kTotal; off += 1024)
    VCT_read(gsv, m, off, 1024, buf.data());
  double t6 = now();
  VCT_close(gsv, m, 0);
  VCT_close(gsv, f, 0);
  UTL_destroy(gsv, 0);
  double mb = kTotal / 1e6;
  printf("sequential 60 MB, %d-byte transfers (MB/s):\n", kChunk);
  printf("  plain write()          %8.1f\n", mb / (t1 - t0));
  printf("  plain read()           %8.1f\n", mb / (t2 - t1));
  printf("  member+cache write     %8.1f\n", mb / (t4 - t3));
  printf("  member+cache read      %8.1f\n", mb / (t5 - t4));
  printf("  member+cache read 1K   %8.1f\n", mb / (t6 - t5));
  unlink(pk.c_str());
  unlink(pl.c_str());
}

void random_reads(const std::string &dir, int pages) {
  const int kFile = 24 * 1024 * 1024, kReads = 400000;
  std::string p = dir + "/vct_bench.rand";
  {
    std::vector<uint8_t> b(1 << 20, 3);
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    for (int i = 0; i < kFile / (1 << 20); i++)
      if (write(fd, b.data(), b.size()) != (ssize_t)b.size()) return;
    close(fd);
  }
  _GsvRec *gsv = kernel(pages);
  if (!gsv) return;
  VctHandle h;
  VCT_open(gsv, 65, &h, p.c_str(), VCT_ACC_READ, 0, nullptr);
  // The fixed seed gives both cache sizes the same sequence of blocks, so their hit rates can be
  // compared.
  std::mt19937 rng(5);
  uint8_t buf[1024];
  VcmStats s0;
  // Counters are taken before and after the loop, which keeps the lookups made by opening the file
  // out of the hit rate.
  VCM_stats(gsv, &s0);
  double t0 = now();
  for (int i = 0; i < kReads; i++) {
    // three quarters of the reads fall in the first eighth of the file
    int blocks = kFile / 1024;
    // Of 24576 blocks the first 3072 are the hot part. The other quarter of the reads is spread
    // over the whole file, so the hot part gets about 78% of them (3/4 + 1/4 * 1/8).
    int b = (rng() % 4) ? (int)(rng() % (blocks / 8)) : (int)(rng() % blocks);
    VCT_read(gsv, h, b * 1024, 1024, buf);
  }
  double t1 = now();
  VcmStats s1;
  VCM_stats(gsv, &s1);
  printf("random 1 KiB reads, 24 MB file, %5d pages: hit rate %5.1f%%, %9.0f reads/s\n",
         pages, 100.0 * (s1.hits - s0.hits) / (double)(s1.lookups - s0.lookups),
         kReads / (t1 - t0));
  VCT_close(gsv, h, 0);
  UTL_destroy(gsv, 0);
  unlink(p.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  std::string only = argc > 2 ? argv[2] : "";
  if (only != "random") sequential(dir);
  if (only != "sequential") {
    random_reads(dir, 1024);
    random_reads(dir, 16384);
  }
  return 0;
}
