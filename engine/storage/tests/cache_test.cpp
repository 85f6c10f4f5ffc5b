// Block cache: page counts, which transfers reach the underlying container
// (counted through the cache's figures), write-back on sync and close, and
// that large transfers never expose stale bytes.
#include <gtest/gtest.h>
#include <functional>
#include <signal.h>
#include <sys/resource.h>

#include "engine/storage/cache.h"
#include "engine/storage/tests/vct_test_util.h"

namespace {

VcmStats stats(_GsvRec *gsv) {
  VcmStats s;
  VCM_stats(gsv, &s);
  return s;
}

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 13 + seed);
  return b;
}

struct CachedFile {
  _GsvRec *gsv;
  std::string path;
  VctHandle h = 0;
  CachedFile(_GsvRec *g, const std::string &p, const std::vector<uint8_t> &init)
      : gsv(g), path(p) {
    spit(p, init);
    EXPECT_EQ(VCT_open(gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &h, p.c_str(), VCT_ACC_RDWR, 0, nullptr),
              0);
  }
};

// A member "abc" of a packed file holding `init`, open plainly and through
// the cache.
struct CachedMember {
  _GsvRec *gsv;
  VctHandle file = 0, plain = 0, cached = 0;
  CachedMember(_GsvRec *g, const std::string &pk, const std::vector<uint8_t> &init) : gsv(g) {
    EXPECT_EQ(VCT_open(gsv, VCT_CLASS_VDEV, &file, pk.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
    VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)file}, {0, 0}};
    EXPECT_EQ(VCT_open(gsv, VCT_CW_VDIR, &plain, "abc", VCT_ACC_RDWR, 0, at), 0);
    EXPECT_EQ(VCT_write(gsv, plain, 0, (int32_t)init.size(), init.data()), (int32_t)init.size());
    EXPECT_EQ(VCT_open(gsv, VCT_CW_CACHED_MEMBER, &cached, "abc", VCT_ACC_RDWR, 0, at), 0);
  }
  void Close() {
    EXPECT_EQ(VCT_close(gsv, cached, VCT_SYNC_COMMIT), 0);
    EXPECT_EQ(VCT_close(gsv, plain, VCT_SYNC_COMMIT), 0);
    EXPECT_EQ(VCT_close(gsv, file, VCT_SYNC_COMMIT), 0);
  }
};

TEST(Cache, PageCounts) {
  struct {
    int asked, has;
  } cases[] = {{10, 32}, {0, 1024}, {31, 32}, {100, 100}};
  for (auto c : cases) {
    Kernel k(0, c.asked);
    ASSERT_NE(k.gsv, nullptr);
    EXPECT_EQ(stats(k.gsv).pages, c.has) << c.asked;
    EXPECT_EQ(stats(k.gsv).free_pages, c.has) << c.asked;
  }
}

TEST(Cache, WholePageWriteReadsNothing) {
  Kernel k(0, 64);
  ScratchDir dir;
  CachedFile f(k.gsv, dir.file("c"), bytes(8192, 1));
  uint32_t fills = stats(k.gsv).fills;
  auto blk = bytes(1024, 9);
  ASSERT_EQ(VCT_write(k.gsv, f.h, 2048, 1024, blk.data()), 1024);
  EXPECT_EQ(stats(k.gsv).fills, fills);
  ASSERT_EQ(VCT_write(k.gsv, f.h, 4096 + 5, 100, blk.data()), 100);
  EXPECT_EQ(stats(k.gsv).fills, fills + 1);
  // the last partial block: its bytes and nothing past the logical size
  ASSERT_EQ(VCT_extend(k.gsv, f.h, 8000, VCT_EXT_ABSOLUTE), 8192);
  std::vector<uint8_t> b(1000);
  EXPECT_EQ(VCT_read(k.gsv, f.h, 7800, 1000, b.data()), 392);
  EXPECT_EQ(VCT_close(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
  auto want = bytes(8192, 1);
  std::copy(blk.begin(), blk.end(), want.begin() + 2048);
  std::copy(blk.begin(), blk.begin() + 100, want.begin() + 4101);
  EXPECT_TRUE(slurp(f.path) == want);
}

// The short way of a transfer inside one page moves the same bytes with
// the same page lookups as the container's own read and write; it takes
// nothing else (a page's end crossed, a whole page, the logical end passed,
// a handle the cache does not serve), which the caller then sends the
// usual way.
TEST(Cache, SmallTransfersMatchTheContainerPath) {
  Kernel k(0, 64);
  ScratchDir dir;
  CachedFile a(k.gsv, dir.file("a"), bytes(8192, 1)), b(k.gsv, dir.file("b"), bytes(8192, 1));
  struct {
    int32_t off, count;
    bool write, taken;
  } cases[] = {
      {0, 8, true, true},        {5000, 4, false, true},    {1020, 8, true, false},
      {1020, 8, false, false},   {2048, 1024, true, false}, {8190, 4, false, false},
      {8192, 4, true, true},     {8192, 4, false, true},    {9000, 24, true, true},
      {9000, 30, false, false},  {3071, 1, false, true},    {3072, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.off) + " " + std::to_string(c.count) + (c.write ? " w" : " r"));
    auto in = bytes(size_t(c.count), uint8_t(c.off));
    std::vector<uint8_t> outA(size_t(c.count), 0xEE), outB(size_t(c.count), 0xEE);
    VcmStats before = stats(k.gsv);
    int32_t gotA = 0;
    bool taken = c.write ? VCM_small_write(k.gsv, a.h, c.off, c.count, in.data(), &gotA)
                         : VCM_small_read(k.gsv, a.h, c.off, c.count, outA.data(), &gotA);
    EXPECT_EQ(taken, c.taken);
    if (!taken) {
      EXPECT_EQ(stats(k.gsv).lookups, before.lookups);  // nothing was done
      gotA = c.write ? VCT_write(k.gsv, a.h, c.off, c.count, in.data())
                     : VCT_read(k.gsv, a.h, c.off, c.count, outA.data());
    }
    VcmStats mid = stats(k.gsv);
    int32_t gotB = c.write ? VCT_write(k.gsv, b.h, c.off, c.count, in.data())
                           : VCT_read(k.gsv, b.h, c.off, c.count, outB.data());
    VcmStats after = stats(k.gsv);
    EXPECT_EQ(gotA, gotB);
    EXPECT_TRUE(outA == outB);
    EXPECT_EQ(mid.lookups - before.lookups, after.lookups - mid.lookups);
    EXPECT_EQ(mid.hits - before.hits, after.hits - mid.hits);
    EXPECT_EQ(VCT_getsize(k.gsv, a.h), VCT_getsize(k.gsv, b.h));
  }
  // A handle of no cache is left to its container.
  VctHandle plain = 0;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &plain, dir.file("a").c_str(), VCT_ACC_READ, 0, nullptr), 0);
  uint8_t x[4];
  int32_t got = 0;
  EXPECT_FALSE(VCM_small_read(k.gsv, plain, 0, 4, x, &got));
  EXPECT_EQ(VCT_close(k.gsv, plain, 0), 0);
  EXPECT_EQ(VCT_close(k.gsv, a.h, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(VCT_close(k.gsv, b.h, VCT_SYNC_COMMIT), 0);
  EXPECT_TRUE(slurp(a.path) == slurp(b.path));
}

// A write of 20000 bytes at offset 100: 924 bytes through the cache,
// 18432 directly, 644 through the cache.
TEST(Cache, LargeWriteSplitsAtBlocks) {
  Kernel k(0, 64);
  ScratchDir dir;
  CachedFile f(k.gsv, dir.file("c"), bytes(30000, 2));
  VcmStats before = stats(k.gsv);
  auto w = bytes(20000, 7);
  ASSERT_EQ(VCT_write(k.gsv, f.h, 100, 20000, w.data()), 20000);
  VcmStats after = stats(k.gsv);
  EXPECT_EQ(after.direct_writes - before.direct_writes, 1u);
  EXPECT_EQ(after.direct_write_bytes - before.direct_write_bytes, 18432u);
  EXPECT_EQ(after.fills - before.fills, 2u);  // the two partial blocks
  EXPECT_EQ(after.dirty_pages, 1);            // the head went out first
  // the head (written back before the direct part) reached the file
  auto disk = slurp(f.path);
  EXPECT_TRUE(std::equal(w.begin(), w.begin() + 924, disk.begin() + 100));
  EXPECT_EQ(VCT_close(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
  auto want = bytes(30000, 2);
  std::copy(w.begin(), w.end(), want.begin() + 100);
  EXPECT_TRUE(slurp(f.path) == want);
}

TEST(Cache, SyncWritesDirtyPagesInOneMultiWrite) {
  Kernel k(0, 64);
  ScratchDir dir;
  CachedFile f(k.gsv, dir.file("c"), bytes(12 * 1024, 3));
  auto want = bytes(12 * 1024, 3);
  for (int b : {9, 7, 5, 3, 1}) {
    ASSERT_EQ(VCT_write(k.gsv, f.h, b * 1024 + 10, 3, "xyz"), 3);
    memcpy(want.data() + b * 1024 + 10, "xyz", 3);
  }
  VcmStats before = stats(k.gsv);
  EXPECT_EQ(before.dirty_pages, 5);
  ASSERT_EQ(VCT_sync(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
  VcmStats after = stats(k.gsv);
  EXPECT_EQ(after.multi_writes - before.multi_writes, 1u);
  EXPECT_EQ(after.page_writes, before.page_writes);
  EXPECT_EQ(after.dirty_pages, 0);
  EXPECT_TRUE(slurp(f.path) == want);
  // a sync without a bit of 0xFFF4 does nothing on a cached container
  ASSERT_EQ(VCT_write(k.gsv, f.h, 0, 1, "q"), 1);
  EXPECT_EQ(VCT_sync(k.gsv, f.h, VCT_SYNC_RELEASE), 0);
  EXPECT_EQ(stats(k.gsv).dirty_pages, 1);
  EXPECT_EQ(VCT_close(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
}

TEST(Cache, CloseWithoutCommitDropsCachedWrites) {
  Kernel k(0, 64);
  ScratchDir dir;
  auto init = bytes(5000, 4);
  CachedFile f(k.gsv, dir.file("c"), init);
  ASSERT_EQ(VCT_write(k.gsv, f.h, 10, 5, "12345"), 5);
  EXPECT_EQ(VCT_close(k.gsv, f.h, 0), 0);
  EXPECT_TRUE(slurp(f.path) == init);
  EXPECT_EQ(stats(k.gsv).free_pages, 64);
}

// The faults the cache must not have: a large read on a writable cached
// container sees the dirty pages, and a large write leaves no stale copy.
TEST(Cache, LargeTransfersSeeFreshBytes) {
  Kernel k(0, 64);
  ScratchDir dir;
  CachedFile f(k.gsv, dir.file("c"), bytes(40000, 5));
  std::vector<uint8_t> b(20000);
  ASSERT_EQ(VCT_write(k.gsv, f.h, 3000, 6, "fresh!"), 6);
  ASSERT_EQ(VCT_read(k.gsv, f.h, 0, 20000, b.data()), 20000);
  EXPECT_EQ(std::string((char *)&b[3000], 6), "fresh!");
  // cache block 10, then overwrite it with a large direct write
  ASSERT_EQ(VCT_read(k.gsv, f.h, 10 * 1024, 10, b.data()), 10);
  auto w = bytes(15000, 8);
  ASSERT_EQ(VCT_write(k.gsv, f.h, 8 * 1024, 15000, w.data()), 15000);
  ASSERT_EQ(VCT_read(k.gsv, f.h, 10 * 1024, 10, b.data()), 10);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 10, w.begin() + 2048));
  // the read-only open reads large ranges directly
  EXPECT_EQ(VCT_close(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &f.h, f.path.c_str(), VCT_ACC_READ, 0,
                     nullptr),
            0);
  uint32_t direct = stats(k.gsv).direct_reads;
  ASSERT_EQ(VCT_read(k.gsv, f.h, 8 * 1024, 15000, b.data()), 15000);
  EXPECT_EQ(stats(k.gsv).direct_reads, direct + 1);
  EXPECT_TRUE(std::equal(w.begin(), w.end(), b.begin()));
  EXPECT_EQ(VCT_close(k.gsv, f.h, 0), 0);
}

TEST(Cache, ExtendIsLogicalUntilLargeOrCommitted) {
  Kernel k(0, 64);
  ScratchDir dir;
  CachedFile f(k.gsv, dir.file("c"), bytes(100, 6));
  EXPECT_EQ(VCT_extend(k.gsv, f.h, 1000, 0), 1100);
  EXPECT_EQ(slurp(f.path).size(), 100u);  // only the logical size moved
  EXPECT_EQ(VCT_extend(k.gsv, f.h, 10000, VCT_EXT_ZEROFILL), 11100);
  EXPECT_EQ(slurp(f.path).size(), 11100u);  // large growth reaches the file
  EXPECT_EQ(VCT_extend(k.gsv, f.h, 11200, VCT_EXT_ABSOLUTE), 11200);
  EXPECT_EQ(VCT_extend(k.gsv, f.h, 5, VCT_EXT_ATLEAST), 11200);
  std::vector<uint8_t> b(200, 1);
  EXPECT_EQ(VCT_read(k.gsv, f.h, 11000, 200, b.data()), 200);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(VCT_close(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(slurp(f.path).size(), 11200u);
}

TEST(Cache, BlockReadAndFree) {
  Kernel k(0, 64);
  ScratchDir dir;
  CachedFile f(k.gsv, dir.file("c"), bytes(1500, 7));
  uint8_t *p, *q;
  void *t, *u;
  ASSERT_EQ(VCT_block_read(k.gsv, f.h, 1024, VCT_BLK_READ | VCT_BLK_MODIFY, &p, &t), 0);
  ASSERT_EQ(VCT_block_read(k.gsv, f.h, 1024, VCT_BLK_READ, &q, &u), 0);
  EXPECT_EQ(p, q);  // one page, two holders
  EXPECT_EQ(p[0], bytes(1500, 7)[1024]);
  EXPECT_EQ(p[600], 0);  // past the end: zeros
  memcpy(p + 500, "tail", 4);
  EXPECT_EQ(VCT_block_free(k.gsv, f.h, 1024, 0, VCT_BLK_READ, q, u), 0);
  EXPECT_EQ(VCT_block_free(k.gsv, f.h, 1024, 504, VCT_BLK_MODIFY, p, t), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, f.h), 1528);
  // freeing a block nobody holds is a programming error
  EXPECT_EQ(VCT_block_free(k.gsv, f.h, 1024, 0, VCT_BLK_READ, p, t), MN_VCT_BWRITE);
  EXPECT_EQ(VCT_close(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
  auto d = slurp(f.path);
  ASSERT_EQ(d.size(), 1528u);
  EXPECT_EQ(std::string((char *)&d[1524], 4), "tail");
}

// One file open through the pool both plainly and through the cache: the
// cached opens see what the plain open writes (new size, new bytes over
// cached copies), whether they were open meanwhile or opened afterwards,
// and a second cached open keeps the first one's logical size.
TEST(Cache, CachedOpensSeePlainWrites) {
  Kernel k(0, 64);
  ScratchDir dir;
  CachedFile a(k.gsv, dir.file("c"), bytes(5000, 1));
  VctHandle plain, c, c2;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &plain, a.path.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  std::vector<uint8_t> b(200);
  ASSERT_EQ(VCT_read(k.gsv, a.h, 4900, 100, b.data()), 100);
  ASSERT_EQ(VCT_close(k.gsv, a.h, VCT_SYNC_COMMIT), 0);
  ASSERT_EQ(VCT_write(k.gsv, plain, 5000, 6, "grown!"), 6);
  ASSERT_EQ(
      VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &c, a.path.c_str(), VCT_ACC_RDWR, 0, nullptr),
      0);
  EXPECT_EQ(VCT_getsize(k.gsv, c), 5006);
  ASSERT_EQ(VCT_read(k.gsv, c, 4990, 100, b.data()), 16);
  EXPECT_EQ(std::string((char *)&b[10], 6), "grown!");
  // while the cached open holds the block, the plain open rewrites it
  ASSERT_EQ(VCT_write(k.gsv, plain, 4995, 5, "PLAIN"), 5);
  ASSERT_EQ(VCT_read(k.gsv, c, 4995, 11, b.data()), 11);
  EXPECT_EQ(std::string((char *)b.data(), 11), "PLAINgrown!");
  ASSERT_EQ(VCT_extend(k.gsv, c, 2000, 0), 7006);
  ASSERT_EQ(
      VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &c2, a.path.c_str(), VCT_ACC_READ, 0, nullptr),
      0);
  EXPECT_EQ(VCT_getsize(k.gsv, c2), 7006);
  ASSERT_EQ(VCT_close(k.gsv, c2, 0), 0);
  // the plain open grows the file under the cached open, which then
  // writes past the new end: nothing of either is lost
  ASSERT_EQ(VCT_write(k.gsv, plain, 7006, 4, "more"), 4);
  EXPECT_EQ(VCT_getsize(k.gsv, c), 7010);
  ASSERT_EQ(VCT_write(k.gsv, c, 7010, 3, "end"), 3);
  ASSERT_EQ(VCT_close(k.gsv, c, VCT_SYNC_COMMIT), 0);
  ASSERT_EQ(VCT_read(k.gsv, plain, 4995, 11, b.data()), 11);
  EXPECT_EQ(std::string((char *)b.data(), 11), "PLAINgrown!");
  ASSERT_EQ(VCT_read(k.gsv, plain, 7006, 100, b.data()), 7);
  EXPECT_EQ(std::string((char *)b.data(), 7), "moreend");
  EXPECT_EQ(VCT_close(k.gsv, plain, VCT_SYNC_COMMIT), 0);
}

// The same for a member of a packed file opened plainly and cached.
TEST(Cache, CachedMemberSeesPlainMemberWrites) {
  Kernel k(0, 64);
  ScratchDir dir;
  CachedMember mb(k.gsv, dir.file("pk"), bytes(3000, 1));
  VctHandle plain = mb.plain, c = mb.cached;
  std::vector<uint8_t> b(100);
  ASSERT_EQ(VCT_read(k.gsv, c, 2990, 100, b.data()), 10);
  ASSERT_EQ(VCT_write(k.gsv, plain, 2995, 10, "PLAINmore!"), 10);
  EXPECT_EQ(VCT_getsize(k.gsv, c), 3005);
  ASSERT_EQ(VCT_read(k.gsv, c, 2995, 100, b.data()), 10);
  EXPECT_EQ(std::string((char *)b.data(), 10), "PLAINmore!");
  // multi-piece writes of whole blocks too
  std::vector<uint8_t> blk(2048, 'M');
  VctPiece pc[2] = {{0, 1024, blk.data(), nullptr}, {4096, 1024, blk.data() + 1024, nullptr}};
  ASSERT_EQ(VCT_read(k.gsv, c, 0, 10, b.data()), 10);
  ASSERT_EQ(VCT_multi_write(k.gsv, plain, pc, 2), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, c), 5120);
  ASSERT_EQ(VCT_read(k.gsv, c, 0, 10, b.data()), 10);
  EXPECT_EQ(b[0], 'M');
  ASSERT_EQ(VCT_write(k.gsv, c, 5120, 3, "end"), 3);
  ASSERT_EQ(VCT_sync(k.gsv, c, VCT_SYNC_COMMIT), 0);
  ASSERT_EQ(VCT_read(k.gsv, plain, 2995, 10, b.data()), 10);
  EXPECT_EQ(std::string((char *)b.data(), 10), "PLAINmore!");
  ASSERT_EQ(VCT_read(k.gsv, plain, 5119, 100, b.data()), 4);
  EXPECT_EQ(std::string((char *)b.data(), 4), "Mend");
  mb.Close();
}

// Two cached opens share one cache record (same name, or same member):
// a reader closing without flag 4 leaves the writer's unwritten pages in
// place, and the writer's close with flag 4 puts them in the file.
TEST(Cache, ReaderCloseKeepsAnotherOpensWrites) {
  Kernel k(0, 64);
  ScratchDir dir;
  std::string p = dir.file("c");
  spit(p, bytes(3000, 1));
  VctHandle w, r;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &w, p.c_str(), VCT_ACC_RDWR, 0, nullptr),
            0);
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &r, p.c_str(), VCT_ACC_READ, 0, nullptr),
            0);
  ASSERT_EQ(VCT_write(k.gsv, w, 100, 5, "kept!"), 5);
  EXPECT_EQ(VCT_close(k.gsv, r, 0), 0);
  EXPECT_EQ(VCT_close(k.gsv, w, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(std::string((char *)&slurp(p)[100], 5), "kept!");
  // the same with two opens of one member of a packed file
  VctHandle f, m1, m2;
  std::string pk = dir.file("pk");
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &f, pk.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)f}, {0, 0}};
  ASSERT_EQ(VCT_open(k.gsv, VCT_CW_CACHED_MEMBER, &m1, "abc", VCT_ACC_RDWR, 0, at), 0);
  ASSERT_EQ(VCT_open(k.gsv, VCT_CW_CACHED_MEMBER, &m2, "abc", VCT_ACC_READ, 0, at), 0);
  ASSERT_EQ(VCT_write(k.gsv, m1, 0, 5, "kept!"), 5);
  EXPECT_EQ(VCT_close(k.gsv, m2, 0), 0);
  EXPECT_EQ(VCT_close(k.gsv, m1, VCT_SYNC_COMMIT), 0);
  ASSERT_EQ(VCT_open(k.gsv, VCT_CW_VDIR, &m1, "abc", VCT_ACC_READ, 0, at), 0);
  char b[5];
  ASSERT_EQ(VCT_read(k.gsv, m1, 0, 5, b), 5);
  EXPECT_EQ(std::string(b, 5), "kept!");
  EXPECT_EQ(VCT_close(k.gsv, m1, 0), 0);
  EXPECT_EQ(VCT_close(k.gsv, f, VCT_SYNC_COMMIT), 0);
  // and still: the last close without flag 4 drops what was not written
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &w, p.c_str(), VCT_ACC_RDWR, 0, nullptr),
            0);
  ASSERT_EQ(VCT_write(k.gsv, w, 100, 5, "gone!"), 5);
  EXPECT_EQ(VCT_close(k.gsv, w, 0), 0);
  EXPECT_EQ(std::string((char *)&slurp(p)[100], 5), "kept!");
  EXPECT_EQ(stats(k.gsv).free_pages, 64);
}

// Replacement writes the dirty pages of packed-file members in groups; a
// dirty page past the member's size (a block freed as modified with no
// bytes) is dropped from the group and must not stay locked in the cache.
TEST(Cache, GroupedMemberWriteLeavesNoPageLocked) {
  Kernel k(0, 32);
  ScratchDir dir;
  VctHandle f, m, other;
  std::string pk = dir.file("pk");
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &f, pk.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)f}, {0, 0}};
  ASSERT_EQ(VCT_open(k.gsv, VCT_CW_CACHED_MEMBER, &m, "abc", VCT_ACC_RDWR, 0, at), 0);
  ASSERT_EQ(VCT_write(k.gsv, m, 0, 3, "one"), 3);
  ASSERT_EQ(VCT_write(k.gsv, m, 1024, 3, "two"), 3);
  uint8_t *b;
  void *t;
  ASSERT_EQ(VCT_block_read(k.gsv, m, 8192, VCT_BLK_MODIFY, &b, &t), 0);
  ASSERT_EQ(VCT_block_free(k.gsv, m, 8192, 0, VCT_BLK_MODIFY, b, t), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, m), 8192);
  EXPECT_EQ(stats(k.gsv).dirty_pages, 3);
  // another cached file pushes every member page out
  std::string op = dir.file("other");
  spit(op, bytes(256 * 1024, 3));
  ASSERT_EQ(
      VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &other, op.c_str(), VCT_ACC_READ, 0, nullptr),
      0);
  std::vector<uint8_t> buf(1000);
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(VCT_read(k.gsv, other, i * 1024, 1000, buf.data()), 1000);
  EXPECT_EQ(stats(k.gsv).dirty_pages, 0);
  EXPECT_EQ(VCT_close(k.gsv, other, 0), 0);
  EXPECT_EQ(VCT_sync(k.gsv, m, VCT_SYNC_COMMIT | VCT_SYNC_RELEASE), 0);
  EXPECT_EQ(stats(k.gsv).free_pages, 32);
  char got[3];
  ASSERT_EQ(VCT_read(k.gsv, m, 1024, 3, got), 3);
  EXPECT_EQ(std::string(got, 3), "two");
  EXPECT_EQ(VCT_close(k.gsv, m, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(VCT_close(k.gsv, f, VCT_SYNC_COMMIT), 0);
}

// Clean pages that replacement frees are kept and come back on their next
// fault without a read; the cache's own pages are the same as without.
TEST(Cache, FreedCleanPagesComeBackWithoutARead) {
  Kernel k(0, 32);
  ScratchDir dir;
  auto init = bytes(48 * 1024, 1);
  CachedFile f(k.gsv, dir.file("c"), init);
  uint8_t b[8];
  for (int pass = 0; pass < 2; pass++) {
    VcmStats before = stats(k.gsv);
    for (int i = 0; i < 48; i++) {
      ASSERT_EQ(VCT_read(k.gsv, f.h, i * 1024 + 7, 8, b), 8);
      ASSERT_TRUE(std::equal(b, b + 8, init.begin() + i * 1024 + 7)) << pass << " " << i;
    }
    VcmStats after = stats(k.gsv);
    EXPECT_EQ(after.fills - before.fills, pass == 0 ? 48u : 0u);
    EXPECT_EQ(after.kept_hits - before.kept_hits, pass == 0 ? 0u : 48u);
    EXPECT_EQ(after.kept_pages, 16);  // 48 pages in 32
  }
  // dirty pages written back by replacement are kept as they reached the file
  for (int i = 0; i < 48; i++) ASSERT_EQ(VCT_write(k.gsv, f.h, i * 1024, 2, "w!"), 2);
  VcmStats before = stats(k.gsv);
  for (int i = 0; i < 48; i++) {
    ASSERT_EQ(VCT_read(k.gsv, f.h, i * 1024, 3, b), 3);
    ASSERT_EQ(std::string((char *)b, 3), std::string("w!") + (char)init[i * 1024 + 2]) << i;
  }
  EXPECT_EQ(stats(k.gsv).fills, before.fills);
  // a smaller bound holds however many were kept before
  VCM_set_keep(k.gsv, 5);
  EXPECT_EQ(stats(k.gsv).kept_pages, 5);
  for (int i = 0; i < 48; i++) ASSERT_EQ(VCT_read(k.gsv, f.h, i * 1024, 3, b), 3);
  EXPECT_EQ(stats(k.gsv).kept_pages, 5);
  EXPECT_EQ(VCT_close(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(stats(k.gsv).kept_pages, 0);
}

// A kept page never outlives a change of its block that did not go
// through the cache's own pages: each way of changing block 0 after its
// page was pushed out into the kept pages, then a read through the cache.
TEST(Cache, KeptPagesNeverServeStaleBytes) {
  const std::string fresh = "NEWBYTES";
  struct Case {
    const char *name;
    std::function<void(Kernel &, const std::string &, VctHandle &)> change;
  } cases[] = {
      {"nothing changed", [&](Kernel &, const std::string &, VctHandle &) {}},
      {"a plain open writes the block",
       [&](Kernel &k, const std::string &path, VctHandle &) {
         VctHandle plain;
         ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &plain, path.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
         ASSERT_EQ(VCT_write(k.gsv, plain, 0, 8, fresh.data()), 8);
         ASSERT_EQ(VCT_close(k.gsv, plain, VCT_SYNC_COMMIT), 0);
       }},
      {"a large write goes past the cache",
       [&](Kernel &k, const std::string &, VctHandle &h) {
         auto w = bytes(12 * 1024, 5);
         std::copy(fresh.begin(), fresh.end(), w.begin());
         ASSERT_EQ(VCT_write(k.gsv, h, 0, (int32_t)w.size(), w.data()), (int32_t)w.size());
         EXPECT_EQ(stats(k.gsv).direct_writes, 1u);
       }},
      {"the file changes and is read again",
       [&](Kernel &k, const std::string &path, VctHandle &h) {
         auto d = slurp(path);
         std::copy(fresh.begin(), fresh.end(), d.begin());
         spit(path, d);
         ASSERT_EQ(VCT_sync(k.gsv, h, VCT_SYNC_DISCARD), 0);
       }},
      {"the file changes between a close and an open",
       [&](Kernel &k, const std::string &path, VctHandle &h) {
         ASSERT_EQ(VCT_close(k.gsv, h, 0), 0);
         auto d = slurp(path);
         std::copy(fresh.begin(), fresh.end(), d.begin());
         spit(path, d);
         ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &h, path.c_str(), VCT_ACC_RDWR,
                            0, nullptr),
                   0);
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Kernel k(0, 32);
    ScratchDir dir;
    auto init = bytes(48 * 1024, 1);
    CachedFile f(k.gsv, dir.file("c"), init);
    uint8_t b[8];
    for (int i = 0; i < 48; i++) ASSERT_EQ(VCT_read(k.gsv, f.h, i * 1024, 8, b), 8);
    ASSERT_GT(stats(k.gsv).kept_pages, 0);
    c.change(k, f.path, f.h);
    VcmStats before = stats(k.gsv);
    ASSERT_EQ(VCT_read(k.gsv, f.h, 0, 8, b), 8);
    bool same = std::string(c.name) == "nothing changed";
    EXPECT_EQ(std::string((char *)b, 8), same ? std::string((char *)init.data(), 8) : fresh);
    EXPECT_EQ(stats(k.gsv).kept_hits - before.kept_hits, same ? 1u : 0u);
    EXPECT_EQ(VCT_close(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
  }
}

// The same for a member of a packed file: a plain open of the member
// writes the block whose cached page was pushed out.
TEST(Cache, KeptMemberPagesSeePlainMemberWrites) {
  Kernel k(0, 32);
  ScratchDir dir;
  auto init = bytes(48 * 1024, 1);
  CachedMember mb(k.gsv, dir.file("pk"), init);
  VctHandle plain = mb.plain, c = mb.cached;
  uint8_t b[8];
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 48; i++) ASSERT_EQ(VCT_read(k.gsv, c, i * 1024, 8, b), 8);
    VcmStats before = stats(k.gsv);
    if (round == 1) {
      ASSERT_EQ(VCT_write(k.gsv, plain, 1024, 8, "NEWBYTES"), 8);
    }
    ASSERT_EQ(VCT_read(k.gsv, c, 1024, 8, b), 8);
    EXPECT_EQ(std::string((char *)b, 8),
              round == 0 ? std::string((char *)init.data() + 1024, 8) : "NEWBYTES");
    EXPECT_EQ(stats(k.gsv).kept_hits - before.kept_hits, round == 0 ? 1u : 0u);
  }
  mb.Close();
}

// The kept pages change nothing but the reads: the same work on packed-file
// members and a plain file, with them and without, makes the same page
// lookups, hits, write-backs and files.
TEST(Cache, KeptPagesLeaveTheCacheAsItWas) {
  struct Trace {
    std::vector<std::string> steps;
    std::vector<uint8_t> packed, plain;
    uint32_t kept_hits = 0;
  };
  auto run = [](int keep) {
    Trace t;
    Kernel k(0, 32);
    VCM_set_keep(k.gsv, keep);
    ScratchDir dir;
    VctHandle pf, m[2];
    std::string pk = dir.file("pk");
    CachedFile plain(k.gsv, dir.file("p"), bytes(20 * 1024, 4));
    EXPECT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &pf, pk.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
    VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)pf}, {0, 0}};
    EXPECT_EQ(VCT_open(k.gsv, VCT_CW_CACHED_MEMBER, &m[0], "one", VCT_ACC_RDWR, 0, at), 0);
    EXPECT_EQ(VCT_open(k.gsv, VCT_CW_CACHED_MEMBER, &m[1], "two", VCT_ACC_RDWR, 0, at), 0);
    uint32_t x = 12345;
    uint8_t b[16];
    for (int i = 0; i < 3000; i++) {
      x = x * 1103515245 + 12345;
      int which = (x >> 8) % 3, page = (x >> 12) % 40, at_off = page * 1024 + (x >> 20) % 1000;
      VctHandle h = which == 2 ? plain.h : m[which];
      if (which == 2) at_off %= 20 * 1024 - 16;
      bool write = (x >> 28) % 4 == 0;
      memset(b, 0, sizeof b);
      int32_t r = write ? VCT_write(k.gsv, h, at_off, 16, bytes(16, uint8_t(i)).data())
                        : VCT_read(k.gsv, h, at_off, 16, b);
      VcmStats s = stats(k.gsv);
      t.steps.push_back(std::to_string(r) + " " + std::to_string(s.lookups) + " " +
                        std::to_string(s.hits) + " " + std::to_string(s.page_writes) + " " +
                        std::to_string(s.multi_writes) + " " + std::to_string(s.dirty_pages) + " " +
                        std::string((char *)b, 16));
    }
    t.kept_hits = stats(k.gsv).kept_hits;
    EXPECT_EQ(VCT_close(k.gsv, m[0], VCT_SYNC_COMMIT), 0);
    EXPECT_EQ(VCT_close(k.gsv, m[1], VCT_SYNC_COMMIT), 0);
    EXPECT_EQ(VCT_close(k.gsv, pf, VCT_SYNC_COMMIT), 0);
    EXPECT_EQ(VCT_close(k.gsv, plain.h, VCT_SYNC_COMMIT), 0);
    t.packed = slurp(pk);
    t.plain = slurp(plain.path);
    return t;
  };
  Trace without = run(0), with = run(128);
  EXPECT_EQ(without.kept_hits, 0u);
  EXPECT_GT(with.kept_hits, 100u);
  ASSERT_EQ(with.steps.size(), without.steps.size());
  for (size_t i = 0; i < with.steps.size(); i++) ASSERT_EQ(with.steps[i], without.steps[i]) << "step " << i;
  EXPECT_TRUE(with.packed == without.packed);
  EXPECT_TRUE(with.plain == without.plain);
}

// Failures half way, made with a file size limit: a large write that
// stops part way leaves no cached copy claiming bytes the file lacks, and
// a commit that fails keeps its pages dirty until a later one succeeds.
struct FileSizeLimit {
  rlimit old;
  explicit FileSizeLimit(rlim_t n) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit l = old;
    l.rlim_cur = n;
    setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
};

TEST(Cache, FailuresHalfWayKeepCacheAndFileTogether) {
  Kernel k(0, 64);
  ScratchDir dir;
  CachedFile f(k.gsv, dir.file("c"), bytes(24 * 1024, 1));
  std::vector<uint8_t> b(1024);
  ASSERT_EQ(VCT_read(k.gsv, f.h, 20 * 1024, 1024, b.data()), 1024);  // cached
  auto w = bytes(24 * 1024, 9);
  {
    FileSizeLimit lim(20 * 1024 + 500);
    int32_t r = VCT_write(k.gsv, f.h, 0, 24 * 1024, w.data());
    EXPECT_EQ(r, 20 * 1024 + 500);
  }
  ASSERT_EQ(VCT_read(k.gsv, f.h, 20 * 1024, 1024, b.data()), 1024);
  auto disk = slurp(f.path);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), disk.begin() + 20 * 1024));
  // a commit past the limit fails and keeps the page; the next one writes
  ASSERT_EQ(VCT_write(k.gsv, f.h, 30 * 1024, 5, "later"), 5);
  {
    FileSizeLimit lim(24 * 1024);
    EXPECT_LT(VCT_sync(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
  }
  EXPECT_EQ(stats(k.gsv).dirty_pages, 1);
  EXPECT_EQ(VCT_close(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
  disk = slurp(f.path);
  ASSERT_EQ(disk.size(), 30u * 1024 + 5);
  EXPECT_EQ(std::string((char *)&disk[30 * 1024], 5), "later");
}

// A file whose dirty pages cannot be written (here past the file size
// limit) keeps them for its own commit to report, and does not fail the
// page faults of another file while the cache has pages it can free.
TEST(Cache, PagesThatCannotBeWrittenDoNotFailOtherFilesFaults) {
  Kernel k(0, 32);
  ScratchDir dir;
  CachedFile a(k.gsv, dir.file("a"), {});
  auto other = bytes(64 * 1024, 2);
  CachedFile b(k.gsv, dir.file("b"), other);
  std::vector<uint8_t> blk(1024);
  for (int i = 0; i < 6; i++) ASSERT_EQ(VCT_read(k.gsv, b.h, i * 1024, 1024, blk.data()), 1024);
  auto w = bytes(1024, 7);
  {
    FileSizeLimit lim(1024);
    for (int i = 0; i < 20; i++)
      ASSERT_EQ(VCT_write(k.gsv, a.h, i * 1024, 1024, w.data()), 1024) << i;
    for (int i = 6; i < 64; i++) {
      ASSERT_EQ(VCT_read(k.gsv, b.h, i * 1024, 1024, blk.data()), 1024) << i;
      EXPECT_TRUE(std::equal(blk.begin(), blk.end(), other.begin() + i * 1024)) << i;
    }
    EXPECT_LT(VCT_sync(k.gsv, a.h, VCT_SYNC_COMMIT), 0);
  }
  // a's pages were kept: its commit writes them all once it can
  EXPECT_EQ(VCT_close(k.gsv, a.h, VCT_SYNC_COMMIT), 0);
  auto disk = slurp(a.path);
  ASSERT_EQ(disk.size(), 20u * 1024);
  for (int i = 0; i < 20; i++) EXPECT_TRUE(std::equal(w.begin(), w.end(), disk.begin() + i * 1024)) << i;
}

// Retained containers (flag 16) keep their changes in the cache: nothing
// reaches the file until a commit (sync 0x804), a discard (sync 0x1002)
// drops them, and a batch larger than the cache fails with a message
// instead of writing retained pages early.  A plain file and a member.
TEST(Cache, RetainKeepsChangesUntilCommitOrDiscard) {
  Kernel k(0, 32);
  ScratchDir dir;
  std::string fp = dir.file("f"), pk = dir.file("pk"), op = dir.file("other");
  spit(fp, bytes(8000, 1));
  spit(op, bytes(128 * 1024, 2));
  VctHandle pf, m, other;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &pf, pk.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)pf}, {0, 0}};
  ASSERT_EQ(VCT_open(k.gsv, VCT_CW_CACHED_MEMBER, &m, "tab", VCT_ACC_RDWR, 0, at), 0);
  ASSERT_EQ(VCT_write(k.gsv, m, 0, 8000, bytes(8000, 1).data()), 8000);
  ASSERT_EQ(VCT_sync(k.gsv, m, VCT_SYNC_COMMIT), 0);
  ASSERT_EQ(
      VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &other, op.c_str(), VCT_ACC_READ, 0, nullptr),
      0);
  VctHandle f;
  ASSERT_EQ(
      VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &f, fp.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  auto pk_before = slurp(pk);
  std::vector<uint8_t> b(128 * 1024);
  auto push_out = [&]() {  // 128 page faults of another file
    for (int i = 0; i < 128; i++)
      ASSERT_EQ(VCT_read(k.gsv, other, i * 1024, 100, b.data()), 100);
  };
  for (VctHandle h : {f, m}) {
    SCOPED_TRACE(h == f ? "plain file" : "member");
    for (int round = 0; round < 3; round++) {
      ASSERT_EQ(VCT_setflags(k.gsv, h, 0xFFFF, VCT_FL_RETAIN, 1), 0);
      // round 0: fits and is discarded; 1: larger than the cache; 2: commit
      int32_t len = round == 1 ? 40 * 1024 : 12 * 1024 + 10;
      auto w = bytes(len, (uint8_t)(10 + round));
      captured().clear();
      int32_t r = VCT_write(k.gsv, h, 3000, len, w.data());
      if (round == 1) {
        EXPECT_LT(r, len);
        EXPECT_TRUE(saw(MN_VCM_NOCAND));
      } else {
        ASSERT_EQ(r, len);
        ASSERT_EQ(VCT_extend(k.gsv, h, 8000, 0), 3000 + len + 8000);
        push_out();
        EXPECT_EQ(VCT_read(k.gsv, h, 3000, len, b.data()), len);
        EXPECT_TRUE(std::equal(w.begin(), w.end(), b.begin()));
      }
      if (h == f) {
        EXPECT_TRUE(slurp(fp) == bytes(8000, 1));
      } else {
        EXPECT_TRUE(slurp(pk) == pk_before);
      }
      if (round < 2) {
        ASSERT_EQ(VCT_sync(k.gsv, h, VCT_SYNC_DISCARD), 0);
        ASSERT_EQ(VCT_setflags(k.gsv, h, 0xFFFF, VCT_FL_RETAIN, 0), 0);
        EXPECT_EQ(VCT_getsize(k.gsv, h), 8000);
        ASSERT_EQ(VCT_read(k.gsv, h, 0, 8000, b.data()), 8000);
        EXPECT_TRUE(std::equal(b.begin(), b.begin() + 8000, bytes(8000, 1).begin()));
      } else {
        ASSERT_EQ(VCT_sync(k.gsv, h, VCT_SYNC_COMMIT_RETAINED), 0);
        ASSERT_EQ(VCT_setflags(k.gsv, h, 0xFFFF, VCT_FL_RETAIN, 0), 0);
        EXPECT_EQ(VCT_getsize(k.gsv, h), 3000 + len + 8000);
      }
    }
    auto want = bytes(8000, 1);
    want.resize(3000 + 12 * 1024 + 10 + 8000, 0);
    auto w = bytes(12 * 1024 + 10, 12);
    std::copy(w.begin(), w.end(), want.begin() + 3000);
    ASSERT_EQ(VCT_read(k.gsv, h, 0, (int32_t)want.size(), b.data()), (int32_t)want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), b.begin()));
    if (h == f) {
      EXPECT_TRUE(slurp(fp) == want);
    }
  }
  EXPECT_EQ(VCT_close(k.gsv, f, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(VCT_close(k.gsv, m, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(VCT_close(k.gsv, other, 0), 0);
  EXPECT_EQ(VCT_close(k.gsv, pf, VCT_SYNC_COMMIT), 0);
}

// Syncs with flags above 15 keep what the logical size promised: a commit
// with 0x1000 writes the extended tail first, and 0x800 alone (which keeps
// the pages) leaves the logical size alone.
TEST(Cache, HighSyncFlagsKeepTheLogicalSize) {
  Kernel k(0, 64);
  ScratchDir dir;
  CachedFile f(k.gsv, dir.file("c"), {});
  ASSERT_EQ(VCT_write(k.gsv, f.h, 0, 10, "0123456789"), 10);
  ASSERT_EQ(VCT_extend(k.gsv, f.h, 2000, 0), 2010);
  ASSERT_EQ(VCT_sync(k.gsv, f.h, VCT_SYNC_REREAD | VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, f.h), 2010);
  EXPECT_EQ(slurp(f.path).size(), 2010u);
  ASSERT_EQ(VCT_write(k.gsv, f.h, 2010, 3000, bytes(3000, 4).data()), 3000);
  ASSERT_EQ(VCT_sync(k.gsv, f.h, VCT_SYNC_END_RETAIN), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, f.h), 5010);
  std::vector<uint8_t> b(3000);
  ASSERT_EQ(VCT_read(k.gsv, f.h, 2010, 3000, b.data()), 3000);
  EXPECT_TRUE(b == bytes(3000, 4));
  EXPECT_EQ(VCT_close(k.gsv, f.h, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(slurp(f.path).size(), 5010u);
}

}  // namespace

// A file cut short under a cached open: every read of bytes the file no
// longer holds fails as a short read, large ones (which go to the file
// directly) as small ones do; what is left, and a logical size past the
// size on disk, still read.
TEST(Cache, FileCutShortUnderAnOpenGivesShortReads) {
  Kernel k(0, 64);
  ScratchDir dir;
  auto init = bytes(20000, 3);
  CachedFile f(k.gsv, dir.file("cut"), init);
  ASSERT_EQ(truncate(f.path.c_str(), 5000), 0);
  struct Case {
    int32_t off, count, want;
  };
  const Case cases[] = {
      {0, 4096, 4096},              // inside what is left
      {6000, 100, -32499},          // one page past the cut
      {0, 20000, -32499},           // large, across the cut
      {8192, 8192, -32499},         // large, wholly past the cut
      {20000, 4096, 0},             // at the logical end
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> b((size_t)c.count, 0xEE);
    captured().clear();
    int32_t got = VCT_read(k.gsv, f.h, c.off, c.count, b.data());
    EXPECT_EQ(got, c.want) << c.off << "+" << c.count;
    if (c.want > 0) {
      EXPECT_TRUE(std::equal(b.begin(), b.end(), init.begin() + c.off));
    }
    EXPECT_EQ(saw(-32499), c.want < 0) << c.off << "+" << c.count;
  }
  EXPECT_EQ(VCT_close(k.gsv, f.h, 0), 0);
  // Grown only in the cache: the bytes past the file's end are zeros.
  CachedFile g(k.gsv, dir.file("grow"), bytes(3000, 1));
  ASSERT_EQ(VCT_extend(k.gsv, g.h, 12000, VCT_EXT_ABSOLUTE | VCT_EXT_LAZY), 12000);
  std::vector<uint8_t> b(12000, 0xEE);
  ASSERT_EQ(VCT_read(k.gsv, g.h, 0, 12000, b.data()), 12000);
  auto head = bytes(3000, 1);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  EXPECT_TRUE(std::all_of(b.begin() + 3000, b.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(VCT_close(k.gsv, g.h, 0), 0);
}
