// Containers: every stack (plain file, virtual device, virtual device with
// the block cache, packed-file member, packed-file member with the cache)
// against a byte model under long random sequences of operations, plus the
// dispatch rules of the handle.
#include <gtest/gtest.h>

#include <random>

#include "engine/storage/tests/vct_test_util.h"
#include "engine/base/files/io.h"
#include "engine/storage/vct_int.h"
#include "engine/storage/vdev.h"
#include "engine/storage/vdir.h"

namespace {

enum class Stack {
  Plain,
  PlainCache,
  Vdev,
  VdevCache,
  Member,
  MemberCache,
  MemberOfCached,
  UncachedMemberOfCached
};

const char *stack_name(Stack s) {
  switch (s) {
    case Stack::Plain: return "plain";
    case Stack::PlainCache: return "plain+cache";
    case Stack::Vdev: return "vdev";
    case Stack::VdevCache: return "vdev+cache";
    case Stack::Member: return "member";
    case Stack::MemberCache: return "member+cache";
    case Stack::MemberOfCached: return "member+cache of a cached file";
    case Stack::UncachedMemberOfCached: return "member of a cached file";
  }
  return "?";
}

// Opens and closes the container of one stack.
struct Opened {
  _GsvRec *gsv;
  Stack stack;
  std::string path;
  VctHandle file = 0, h = 0;

  bool cached() const {
    return stack == Stack::VdevCache || stack == Stack::PlainCache ||
           stack == Stack::MemberCache ||
           stack == Stack::MemberOfCached;
  }
  int open(uint16_t mode) {
    switch (stack) {
      case Stack::Plain:
        return VCT_open(gsv, VCT_CLASS_UIO, &h, path.c_str(), mode, 0, nullptr);
      case Stack::PlainCache:
        return VCT_open(gsv, VCT_CLASS_UIO | VCT_CW_CACHE, &h, path.c_str(), mode, 0, nullptr);
      case Stack::Vdev:
        return VCT_open(gsv, VCT_CLASS_VDEV, &h, path.c_str(), mode, 0, nullptr);
      case Stack::VdevCache:
        return VCT_open(gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &h, path.c_str(), mode, 0, nullptr);
      default: break;
    }
    uint32_t fcls = (stack == Stack::MemberOfCached || stack == Stack::UncachedMemberOfCached)
                        ? VCT_CLASS_VDEV | VCT_CW_CACHE
                        : VCT_CLASS_VDEV;
    int r = VCT_open(gsv, fcls, &file, path.c_str(), VCT_ACC_RDWR, 0, nullptr);
    if (r < 0) return r;
    VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)file}, {0, 0}};
    uint32_t mcls =
        (stack == Stack::Member || stack == Stack::UncachedMemberOfCached) ? VCT_CW_VDIR : VCT_CW_CACHED_MEMBER;
    return VCT_open(gsv, mcls, &h, "dat", mode, 0, at);
  }
  int close(unsigned flags) {
    int r = VCT_close(gsv, h, flags);
    h = 0;
    if (file) {
      int f = VCT_close(gsv, file, VCT_SYNC_COMMIT);
      file = 0;
      if (r == 0) r = f;
    }
    return r;
  }
};

class Torture : public ::testing::TestWithParam<Stack> {};

// A long random sequence of reads, writes, extends, syncs, closes and
// reopens must match a byte model at every step.  Small cache (32 pages)
// and a pool of 5 real files, so that replacement, write-back and the
// closing and reopening of real files run all the time.
TEST_P(Torture, MatchesByteModel) {
  Stack stack = GetParam();
  SCOPED_TRACE(stack_name(stack));
  Kernel k(5, 32);
  ASSERT_NE(k.gsv, nullptr);
  ScratchDir dir;
  Opened o{k.gsv, stack, dir.file("torture")};
  ASSERT_EQ(o.open(VCT_ACC_CREATE), 0);
  // Other files keep the pool of 5 real files busy, so the container's own
  // real file is closed and reopened along the way.
  std::vector<VctHandle> others(8);
  for (int i = 0; i < 8; i++) {
    std::string p = dir.file("other" + std::to_string(i));
    spit(p, std::vector<uint8_t>(16, (uint8_t)i));
    ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &others[i], p.c_str(), VCT_ACC_READ, 0, nullptr), 0);
  }

  std::mt19937 rng(1234 + (int)stack);
  auto rnd = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  std::vector<uint8_t> model;
  std::vector<uint8_t> buf(70000), got(70000);
  const int kSteps = 1500;
  const int kMax = 300000;
  for (int step = 0; step < kSteps; step++) {
    SCOPED_TRACE(step);
    int op = rnd(0, 99);
    int32_t size = (int32_t)model.size();
    if (op < 35) {  // write, sometimes large
      int len = rnd(0, 9) < 2 ? rnd(10241, 40000) : rnd(1, 3000);
      int off = rnd(0, std::min(kMax - len, size + 5000));
      for (int i = 0; i < len; i++) buf[i] = (uint8_t)rng();
      ASSERT_EQ(VCT_write(k.gsv, o.h, off, len, buf.data()), len);
      if ((size_t)(off + len) > model.size()) model.resize(off + len, 0);
      memcpy(model.data() + off, buf.data(), len);
      if (o.cached() && rnd(0, 2) == 0) {
        // a large read right after the write, over the bytes just written
        int roff = std::max(0, off - rnd(0, 2000));
        int rlen = std::min(rnd(4096, 30000), (int)model.size() - roff);
        if (rlen > 0) {
          ASSERT_EQ(VCT_read(k.gsv, o.h, roff, rlen, got.data()), rlen);
          ASSERT_EQ(0, memcmp(got.data(), model.data() + roff, rlen));
        }
      }
    } else if (op < 70) {  // read, sometimes large, sometimes past the end
      int len = rnd(0, 4) == 0 ? rnd(4096, 60000) : rnd(1, 2500);
      int off = rnd(0, size + 1500);
      int want = std::max(0, std::min(len, size - off));
      ASSERT_EQ(VCT_read(k.gsv, o.h, off, len, got.data()), want);
      if (want) {
        ASSERT_EQ(0, memcmp(got.data(), model.data() + off, want));
      }
    } else if (op < 78) {  // extend
      static const unsigned kFlags[] = {0, VCT_EXT_ZEROFILL, VCT_EXT_ABSOLUTE,
                                        VCT_EXT_ATLEAST,
                                        VCT_EXT_ABSOLUTE | VCT_EXT_ZEROFILL};
      unsigned fl = kFlags[rnd(0, 4)];
      int32_t arg;
      int64_t want;
      if (fl & (VCT_EXT_ABSOLUTE | VCT_EXT_ATLEAST)) {
        arg = std::min(kMax, size + rnd(-3000, 9000));
        if (arg < 0) arg = 0;
        want = std::max<int64_t>(arg, size);
      } else {
        arg = rnd(0, std::max(0, std::min(9000, kMax - size)));
        want = (int64_t)size + arg;
      }
      ASSERT_EQ(VCT_extend(k.gsv, o.h, arg, fl), want);
      model.resize(want, 0);
    } else if (op < 84) {  // multi write and multi read of whole blocks
      int n = rnd(2, 6);
      std::vector<VctPiece> pc(n);
      int base = rnd(0, std::min(kMax / 1024 - 16, size / 1024 + 3));
      std::vector<int> blocks;
      for (int i = 0; i < n; i++) blocks.push_back(base + i + (rnd(0, 1) ? i : 0));
      for (int i = 0; i < n; i++) {
        pc[i] = {(uint32_t)blocks[i] * 1024, 1024, buf.data() + i * 1024, nullptr};
        for (int j = 0; j < 1024; j++) buf[i * 1024 + j] = (uint8_t)rng();
      }
      ASSERT_EQ(VCT_multi_write(k.gsv, o.h, pc.data(), n), 0);
      for (int i = 0; i < n; i++) {
        size_t end = (size_t)blocks[i] * 1024 + 1024;
        if (end > model.size()) model.resize(end, 0);
        memcpy(model.data() + blocks[i] * 1024, buf.data() + i * 1024, 1024);
      }
      for (int i = 0; i < n; i++) pc[i].buf = got.data() + i * 1024;
      ASSERT_EQ(VCT_multi_read(k.gsv, o.h, pc.data(), n), 0);
      for (int i = 0; i < n; i++)
        ASSERT_EQ(0, memcmp(got.data() + i * 1024, model.data() + blocks[i] * 1024, 1024));
    } else if (op < 92) {  // commit
      ASSERT_EQ(VCT_sync(k.gsv, o.h, VCT_SYNC_COMMIT), 0);
    } else {  // close with commit and reopen
      ASSERT_EQ(o.close(VCT_SYNC_COMMIT), 0);
      if (rnd(0, 2) == 0) {
        // read-only: everything is there, including by one large read
        ASSERT_EQ(o.open(VCT_ACC_READ), 0);
        ASSERT_EQ(VCT_getsize(k.gsv, o.h), (int32_t)model.size());
        int len = std::min((int)model.size(), 60000);
        ASSERT_EQ(VCT_read(k.gsv, o.h, 0, len, got.data()), len);
        if (len) {
          ASSERT_EQ(0, memcmp(got.data(), model.data(), len));
        }
        ASSERT_EQ(o.close(0), 0);
      }
      ASSERT_EQ(o.open(VCT_ACC_RDWR), 0);
    }
    ASSERT_EQ(VCT_getsize(k.gsv, o.h), (int32_t)model.size());
    uint8_t ob[16];
    int oi = rnd(0, 7);
    ASSERT_EQ(VCT_read(k.gsv, others[oi], 0, 16, ob), 16);
    ASSERT_EQ(ob[15], oi);
  }
  for (VctHandle x : others) ASSERT_EQ(VCT_close(k.gsv, x, 0), 0);
  ASSERT_EQ(o.close(VCT_SYNC_COMMIT), 0);
  // What reached the disk is the model: read it back through a fresh open.
  ASSERT_EQ(o.open(VCT_ACC_READ), 0);
  ASSERT_EQ(VCT_getsize(k.gsv, o.h), (int32_t)model.size());
  std::vector<uint8_t> all(model.size());
  ASSERT_EQ(VCT_read(k.gsv, o.h, 0, (int32_t)all.size(), all.data()),
            (int32_t)all.size());
  EXPECT_TRUE(all == model);
  ASSERT_EQ(o.close(0), 0);
  if (stack == Stack::Plain || stack == Stack::PlainCache ||
      stack == Stack::Vdev || stack == Stack::VdevCache) {
    EXPECT_TRUE(slurp(o.path) == model);
  }
  for (auto &m : captured()) ADD_FAILURE() << "message " << m.number << ": " << m.text;
}

INSTANTIATE_TEST_SUITE_P(Stacks, Torture,
                         ::testing::Values(Stack::Plain, Stack::PlainCache,
                                           Stack::Vdev,
                                           Stack::VdevCache, Stack::Member,
                                           Stack::MemberCache,
                                           Stack::MemberOfCached,
                                           Stack::UncachedMemberOfCached),
                         [](const ::testing::TestParamInfo<Stack> &i) {
                           std::string n = stack_name(i.param);
                           for (char &c : n)
                             if (!isalnum((unsigned char)c)) c = '_';
                           return n;
                         });

TEST(Container, BadInputChangesNothing) {
  Kernel k;
  ScratchDir dir;
  VctHandle h;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &h, dir.file("f").c_str(), VCT_ACC_RDWR, 0, nullptr),
            0);
  ASSERT_EQ(VCT_write(k.gsv, h, 0, 3, "abc"), 3);
  // Non-positive counts return 0 without reaching the driver.
  EXPECT_EQ(VCT_read(k.gsv, h, 0, 0, nullptr), 0);
  EXPECT_EQ(VCT_write(k.gsv, h, 0, -5, nullptr), 0);
  EXPECT_EQ(VCT_multi_write(k.gsv, h, nullptr, 0), 0);
  // Extending with flag 4 to a smaller size returns the current size.
  EXPECT_EQ(VCT_extend(k.gsv, h, 1, VCT_EXT_ATLEAST), 3);
  EXPECT_EQ(VCT_extend(k.gsv, h, 2, VCT_EXT_ABSOLUTE), 3);
  // Offsets beyond the 2 GiB container limit are refused.
  EXPECT_LT(VCT_write(k.gsv, h, 0x7FFFFFF0, 100, "x"), 0);
  EXPECT_TRUE(saw(MN_VCT_BADARG));
  EXPECT_EQ(VCT_close(k.gsv, h, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(slurp(dir.file("f")), std::vector<uint8_t>({'a', 'b', 'c'}));
  // Unknown kinds and handles are programming errors with their message.
  captured().clear();
  EXPECT_EQ(VCT_attach(k.gsv, 7, 0, &h, dir.file("g").c_str(), 1, 0, nullptr), MN_VCT_KIND);
  EXPECT_TRUE(saw(MN_VCT_KIND));
  EXPECT_EQ(VCT_getsize(k.gsv, 0), MN_VCT_KIND);
  EXPECT_EQ(VCT_getsize(k.gsv, 0x05000001), MN_VCT_KIND);
}

TEST(Container, SmallWordsAreLittleEndian) {
  Kernel k;
  ScratchDir dir;
  VctHandle h;
  ASSERT_EQ(VCT_attach(k.gsv, 2, 0, &h, dir.file("w").c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  EXPECT_EQ(VCT_write_long(k.gsv, h, 0, 0x11223344u), 0);
  uint32_t four[2] = {0xA1B2C3D4u, 5};
  EXPECT_EQ(VCT_write_fours(k.gsv, h, 4, four, 2), 0);
  uint16_t two[2] = {0x0102, 0xFFFE};
  EXPECT_EQ(VCT_write_shorts(k.gsv, h, 12, two, 2), 2);
  uint32_t v = 0, back[2] = {0, 0};
  uint16_t s[3] = {0, 0, 0};
  EXPECT_EQ(VCT_read_long(k.gsv, h, 0, &v), 0);
  EXPECT_EQ(v, 0x11223344u);
  EXPECT_EQ(VCT_read_fours(k.gsv, h, 4, back, 2), 0);
  EXPECT_EQ(back[0], 0xA1B2C3D4u);
  EXPECT_EQ(VCT_read_shorts(k.gsv, h, 12, s, 3), 2);  // only 2 are there
  EXPECT_EQ(s[1], 0xFFFE);
  EXPECT_EQ(VCT_read_shorts(k.gsv, h, 12, s, 0), 0);
  EXPECT_EQ(VCT_read_long(k.gsv, h, 14, &v), -2);  // short
  EXPECT_EQ(VCT_close(k.gsv, h, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(slurp(dir.file("w")),
            std::vector<uint8_t>({0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1, 5, 0,
                                  0, 0, 0x02, 0x01, 0xFE, 0xFF}));
  // Touch rewrites the first byte; a missing file fails with -32478 and
  // is not made, nor is an empty file (it has no first byte) left changed.
  EXPECT_EQ(VCT_touch(k.gsv, 1, dir.file("w").c_str()), 0);
  EXPECT_EQ(slurp(dir.file("w")).size(), 16u);
  spit(dir.file("empty"), {});
  for (uint32_t cls : {1u, 2u})
    for (const char *name : {"nodir/none", "none", "empty"}) {
      EXPECT_EQ(VCT_touch(k.gsv, cls, dir.file(name).c_str()), MN_VCT_TOUCH) << cls << " " << name;
      EXPECT_EQ(access(dir.file(name).c_str(), F_OK) == 0, std::string(name) == "empty") << cls << " " << name;
    }
  EXPECT_TRUE(slurp(dir.file("empty")).empty());
}

TEST(Container, NameGuessAndDriverNames) {
  Kernel k;
  ScratchDir dir;
  VctHandle f, m;
  std::string p = dir.file("pk");
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &f, p.c_str(), VCT_ACC_RDWR, 0, nullptr),
            0);
  EXPECT_EQ(f & VCTH_CACHED, VCTH_CACHED);
  EXPECT_STREQ(VCT_nameguess(k.gsv, f), p.c_str());
  VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)f}, {0, 0}};
  ASSERT_EQ(VCT_open(k.gsv, VCT_CW_VDIR, &m, "ab", VCT_ACC_RDWR, 0, at), 0);
  EXPECT_EQ(m & (VCTH_VDIR | VCTH_VDIR_CACHED | VCTH_CACHED), VCTH_VDIR | VCTH_VDIR_CACHED);
  EXPECT_EQ(std::string(VCT_nameguess(k.gsv, m)), p + "[0]");
  EXPECT_STREQ(VCT_ftab_for(m)->name, "VDIR");
  EXPECT_STREQ(VCT_ftab_for(f)->name, "Cache");
  EXPECT_STREQ(VCT_ftab_for(f & ~VCTH_CACHED)->name, "VDEV");
  EXPECT_STREQ(VCT_nameguess(k.gsv, 0x02000007), "0x2000007");
  // Missing operations: seek on a member, open count on a member.
  EXPECT_EQ(VCT_seek(k.gsv, m, 0, 0), MN_VCT_MISSING);
  EXPECT_EQ(VCT_opencnt(k.gsv, m), MN_VCT_MISSING);
  EXPECT_EQ(VCT_close(k.gsv, m, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(VCT_close(k.gsv, f, VCT_SYNC_COMMIT), 0);
}

// Positions: transfers at offset -1 continue where the last one ended,
// also after the pool closed and reopened the real file.
TEST(Container, CurrentPositionSurvivesReopen) {
  Kernel k;
  ScratchDir dir;
  for (uint32_t cls : {uint32_t(VCT_CLASS_VDEV), uint32_t(VCT_CLASS_VDEV | VCT_CW_CACHE)}) {
    VctHandle h;
    std::string p = dir.file("pos" + std::to_string(cls));
    ASSERT_EQ(VCT_open(k.gsv, cls, &h, p.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
    EXPECT_EQ(VCT_write(k.gsv, h, -1, 3, "abc"), 3);
    VCT_release(k.gsv, h);
    EXPECT_EQ(VCT_write(k.gsv, h, -1, 3, "def"), 3);
    EXPECT_EQ(VCT_seek(k.gsv, h, 2, 0), 2);
    char b[4] = {0};
    EXPECT_EQ(VCT_read(k.gsv, h, -1, 3, b), 3);
    EXPECT_STREQ(b, "cde");
    EXPECT_EQ(VCT_seek(k.gsv, h, -1, 2), 5);
    EXPECT_EQ(VCT_close(k.gsv, h, VCT_SYNC_COMMIT), 0);
    EXPECT_EQ(slurp(p).size(), 6u);
  }
}

// Sizes near the 2 GiB limit of a container (a sparse file): zero-filled
// growth up to the limit works, growth past it is refused with the size
// unchanged, and so are transfers at the current position past it.
TEST(Container, ExtendNearTheSizeLimit) {
  Kernel k;
  ScratchDir dir;
  std::string p = dir.file("big");
  const int32_t start = 0x7FFFFC01;
  {
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), start), 0);
    fclose(f);
  }
  VctHandle h;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &h, p.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  ASSERT_EQ(VCT_getsize(k.gsv, h), start);
  EXPECT_EQ(VCT_extend(k.gsv, h, 10, VCT_EXT_ZEROFILL), start + 10);
  EXPECT_EQ(VCT_extend(k.gsv, h, 0x7FFFFFFF, VCT_EXT_ABSOLUTE | VCT_EXT_ZEROFILL),
            0x7FFFFFFF);
  captured().clear();
  EXPECT_EQ(VCT_extend(k.gsv, h, 1, 0), 0x7FFFFFFF);
  EXPECT_TRUE(saw(MN_VCT_EXTEND));
  EXPECT_EQ(VCT_seek(k.gsv, h, -2, 2), 0x7FFFFFFD);
  EXPECT_LT(VCT_write(k.gsv, h, -1, 5, "abcde"), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, h), 0x7FFFFFFF);
  EXPECT_EQ(VCT_close(k.gsv, h, 0), 0);
  unlink(p.c_str());
}

// The Compound byte transfers: a first partial block through the block
// buffers, the rest through the driver's own transfer.
TEST(Container, CompoundByteTransfersGoThroughBlocks) {
  Kernel k;
  ScratchDir dir;
  std::string p = dir.file("cb");
  std::vector<uint8_t> init(5000, 'i');
  spit(p, init);
  VctHandle h;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &h, p.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  std::vector<uint8_t> w(3000), r(3000);
  for (size_t i = 0; i < w.size(); i++) w[i] = (uint8_t)(i * 7 + 1);
  EXPECT_EQ(vctaux_swrite(k.gsv, &VDEV_ftab, h, 1000, 3000, w.data()), 3000);
  EXPECT_EQ(vctaux_sread(k.gsv, &VDEV_ftab, h, 1000, 3000, r.data()), 3000);
  EXPECT_TRUE(r == w);
  EXPECT_EQ(vctaux_sread(k.gsv, &VDEV_ftab, h, 4500, 3000, r.data()), 500);
  EXPECT_EQ(VCT_close(k.gsv, h, VCT_SYNC_COMMIT), 0);
  std::copy(w.begin(), w.end(), init.begin() + 1000);
  EXPECT_TRUE(slurp(p) == init);
}

// The file-existence cache holds the file it found open: a read-only plain
// open of that name takes the handle over; any other open closes it.
TEST(Container, ExistenceCacheHandsOverOrCloses) {
  Kernel k;
  ScratchDir dir;
  std::string a = dir.file("a"), b = dir.file("b");
  spit(a, {'x'});
  spit(b, {'y'});
  int was = IO_isfile_cache(k.gsv, 1);
  ASSERT_EQ(IO_isfile(k.gsv, a.c_str()), 1);
  int held = open_fds();
  VctHandle h, g;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_UIO, &h, a.c_str(), VCT_ACC_READ, 0, nullptr), 0);
  EXPECT_EQ(open_fds(), held);  // the held handle, no new descriptor
  EXPECT_EQ(VCT_close(k.gsv, h, 0), 0);
  ASSERT_EQ(IO_isfile(k.gsv, a.c_str()), 1);
  held = open_fds();
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &g, b.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  EXPECT_EQ(open_fds(), held);  // one opened, the held one closed
  EXPECT_EQ(VCT_close(k.gsv, g, 0), 0);
  IO_isfile_cache(k.gsv, was);
}

}  // namespace
