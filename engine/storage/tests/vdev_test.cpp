// Virtual devices: the pool never holds more real files than its limit,
// closes the least recently opened first, shares records by name, and
// refuses limits below the minimum.
#include <gtest/gtest.h>
#include <limits.h>

#include <set>

#include "engine/base/files/sys.h"

#include "engine/storage/tests/vct_test_util.h"
#include "engine/base/files/io.h"
#include "engine/storage/vdev.h"

namespace {

// Paths of the descriptors this process holds under `dir`.
std::set<std::string> open_under(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[PATH_MAX];
      ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(),
                           buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = 0;
      if (strncmp(buf, dir.c_str(), dir.size()) == 0) out.insert(buf);
    }
    closedir(d);
  }
  return out;
}

TEST(Vdev, NeverMoreRealFilesThanTheLimit) {
  Kernel k(5);
  ASSERT_NE(k.gsv, nullptr);
  ScratchDir dir;
  VdevStats st;
  VDEV_stats(k.gsv, &st);
  EXPECT_EQ(st.limit, 5);
  std::vector<VctHandle> h(20);
  for (int i = 0; i < 20; i++) {
    std::string p = dir.file("f" + std::to_string(100 + i));
    spit(p, std::vector<uint8_t>(10, (uint8_t)i));
    ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &h[i], p.c_str(), VCT_ACC_READ, 0, nullptr), 0);
    EXPECT_LE(open_under(dir.path).size(), 5u) << i;
  }
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 20; i++) {
      uint8_t b[10];
      ASSERT_EQ(VCT_read(k.gsv, h[i], 0, 10, b), 10);
      EXPECT_EQ(b[9], i);
      EXPECT_LE(open_under(dir.path).size(), 5u) << i;
      VDEV_stats(k.gsv, &st);
      EXPECT_LE(st.open_real, 5);
    }
  }
  // the files still open are the most recently opened ones
  std::set<std::string> want;
  for (int i = 15; i < 20; i++) want.insert(dir.file("f" + std::to_string(100 + i)));
  EXPECT_EQ(open_under(dir.path), want);
  for (auto x : h) EXPECT_EQ(VCT_close(k.gsv, x, 0), 0);
  EXPECT_TRUE(open_under(dir.path).empty());
  VDEV_stats(k.gsv, &st);
  EXPECT_EQ(st.records, 0);
}

TEST(Vdev, OneNameSharesOneRecord) {
  Kernel k;
  ScratchDir dir;
  std::string p = dir.file("shared");
  VctHandle a, b;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &a, p.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &b, p.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(VCT_opencnt(k.gsv, a), 2);
  ASSERT_EQ(VCT_write(k.gsv, a, 0, 4, "abcd"), 4);
  EXPECT_EQ(VCT_close(k.gsv, a, 0), 0);
  // the record lives on for the second open; its real file reopens on demand
  char buf[4];
  EXPECT_EQ(VCT_read(k.gsv, b, 0, 4, buf), 4);
  EXPECT_EQ(VCT_getsize(k.gsv, b), 4);
  EXPECT_EQ(VCT_close(k.gsv, b, VCT_SYNC_COMMIT), 0);
  VdevStats st;
  VDEV_stats(k.gsv, &st);
  EXPECT_EQ(st.records, 0);
  EXPECT_EQ(st.open_real, 0);
}

TEST(Vdev, LimitBelowTheMinimumIsRefusedAtStartUp) {
  {
    Kernel k(3);
    EXPECT_EQ(k.gsv, nullptr);
    EXPECT_TRUE(saw(17));
  }
  Kernel k(5);
  ASSERT_NE(k.gsv, nullptr);
  // a fixed limit does not follow the preference
  EXPECT_EQ(VDEV_reinitialize(k.gsv, 8), 1);
}

TEST(Vdev, BorrowedHandlesLowerAndRaiseTheLimit) {
  Kernel k;
  VdevStats st;
  VDEV_stats(k.gsv, &st);
  int limit = st.limit;
  ASSERT_GE(limit, 10);
  EXPECT_EQ(VDEV_reinitialize(k.gsv, 3), -2);
  EXPECT_TRUE(saw(17));
  EXPECT_EQ(VDEV_reinitialize(k.gsv, limit), -2);
  EXPECT_EQ(VDEV_reinitialize(k.gsv, 8), 0);
  VDEV_stats(k.gsv, &st);
  EXPECT_EQ(st.limit, 8);
  EXPECT_EQ(VDEV_borrow_fptr(k.gsv, 1), 0);
  VDEV_stats(k.gsv, &st);
  EXPECT_EQ(st.limit, 7);
  EXPECT_EQ(VDEV_borrow_fptr(k.gsv, -1), 0);
  VDEV_stats(k.gsv, &st);
  EXPECT_EQ(st.limit, 8);
  EXPECT_EQ(VDEV_borrow_fptr(k.gsv, 100), -2);
}

TEST(Vdev, SyncRereadsTruncatesAndDeletes) {
  Kernel k;
  ScratchDir dir;
  std::string p = dir.file("s");
  VctHandle h;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &h, p.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  ASSERT_EQ(VCT_write(k.gsv, h, 0, 5, "hello"), 5);
  ASSERT_EQ(VCT_sync(k.gsv, h, VCT_SYNC_COMMIT), 0);
  spit(p, std::vector<uint8_t>(12, 'z'));  // changed behind our back
  EXPECT_EQ(VCT_getsize(k.gsv, h), 5);
  ASSERT_EQ(VCT_sync(k.gsv, h, VCT_SYNC_REREAD), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, h), 12);
  ASSERT_EQ(VCT_sync(k.gsv, h, VCT_SYNC_TRUNCATE), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, h), 0);
  EXPECT_EQ(slurp(p).size(), 0u);
  ASSERT_EQ(VCT_write(k.gsv, h, 0, 2, "ok"), 2);
  EXPECT_EQ(VCT_close(k.gsv, h, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(slurp(p), std::vector<uint8_t>({'o', 'k'}));
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &h, p.c_str(), VCT_ACC_RDWR, 0, nullptr),
            0);
  EXPECT_EQ(VCT_close(k.gsv, h, VCT_SYNC_DELETE), 0);
  EXPECT_FALSE(IO_fileexists(k.gsv, p.c_str()));
}

TEST(Vdev, DumpReportsThePool) {
  Kernel k;
  ScratchDir dir;
  VctHandle h;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &h, dir.file("x_dd").c_str(), VCT_ACC_RDWR, 0, nullptr),
            0);
  MsgClassPushMask(k.gsv, 0xFFFF);
  captured().clear();
  EXPECT_EQ(VDEV_dump(k.gsv, 1), 0);
  EXPECT_TRUE(saw(266));
  EXPECT_TRUE(saw(267));
  EXPECT_TRUE(saw(268));
  EXPECT_TRUE(saw(269, "records"));
  EXPECT_EQ(VCT_close(k.gsv, h, 0), 0);
}

// Read-only containers are made writable before their first write by
// changing the access, through the cache and the packed file as well.
TEST(Vdev, SetFlagsMakesReadOnlyWritable) {
  Kernel k;
  ScratchDir dir;
  std::string p = dir.file("ro");
  spit(p, std::vector<uint8_t>(10, 'a'));
  VctHandle h;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &h, p.c_str(), VCT_ACC_READ, 0, nullptr),
            0);
  EXPECT_EQ(VCT_setflags(k.gsv, h, VCT_ACC_RDWR, VCT_FL_RDONLY, 0), 0);
  ASSERT_EQ(VCT_write(k.gsv, h, 0, 3, "xyz"), 3);
  EXPECT_EQ(VCT_close(k.gsv, h, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(std::string((char *)slurp(p).data(), 3), "xyz");
  // a member of a cached packed file opened read-only
  VctHandle f, m;
  std::string pk = dir.file("pk");
  ASSERT_EQ(
      VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &f, pk.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)f}, {0, 0}};
  ASSERT_EQ(VCT_open(k.gsv, VCT_CW_CACHED_MEMBER, &m, "abc", VCT_ACC_RDWR, 0, at), 0);
  ASSERT_EQ(VCT_write(k.gsv, m, 0, 3, "one"), 3);
  EXPECT_EQ(VCT_close(k.gsv, m, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(VCT_close(k.gsv, f, VCT_SYNC_COMMIT), 0);
  ASSERT_EQ(
      VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &f, pk.c_str(), VCT_ACC_READ, 0, nullptr), 0);
  at[0].value = (int64_t)f;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CW_CACHED_MEMBER, &m, "abc", VCT_ACC_READ, 0, at), 0);
  EXPECT_EQ(VCT_setflags(k.gsv, m, VCT_ACC_RDWR, VCT_FL_RDONLY, 0), 0);
  ASSERT_EQ(VCT_write(k.gsv, m, 3, 3, "two"), 3);
  VctAioRequest req{0, nullptr};
  char b[6];
  EXPECT_EQ(VCT_aiord(k.gsv, &req, m, 0, 6, b), 0);
  EXPECT_EQ(req.count, 6);
  EXPECT_EQ(std::string(b, 6), "onetwo");
  EXPECT_EQ(VCT_close(k.gsv, m, VCT_SYNC_COMMIT), 0);
  EXPECT_EQ(VCT_close(k.gsv, f, VCT_SYNC_COMMIT), 0);
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &f, pk.c_str(), VCT_ACC_READ, 0, nullptr), 0);
  at[0].value = (int64_t)f;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CW_VDIR, &m, "abc", VCT_ACC_READ, 0, at), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, m), 6);
  EXPECT_EQ(VCT_close(k.gsv, m, 0), 0);
  EXPECT_EQ(VCT_close(k.gsv, f, 0), 0);
}

// System calls a device makes on its file, counted through the platform
// seam while a Counted lives.
struct Counted {
  static inline int preads, fstats, stats;
  static ssize_t Pread(int fd, void *b, size_t n, off_t o) { return preads++, IO_sys_posix()->pread(fd, b, n, o); }
  static int Fstat(int fd, struct stat *st) { return fstats++, IO_sys_posix()->fstat(fd, st); }
  static int Stat(const char *p, struct stat *st) { return stats++, IO_sys_posix()->stat(p, st); }
  IoSysOps ops = *IO_sys_posix();
  const IoSysOps *was;
  Counted() {
    preads = fstats = stats = 0;
    ops.pread = Pread;
    ops.fstat = Fstat;
    ops.stat = Stat;
    was = IO_sys_set(&ops);
  }
  ~Counted() { IO_sys_set(was); }
};

// A document read through a device opened for reading: one fstat at the
// open gives its size and which file it is, a read to the end asks for
// exactly the bytes left (one call, nothing at the end of file), and a
// read at the end asks nothing. A writable device still reads what the
// file holds past the size it knows.
TEST(Vdev, ReadOnlyDeviceReadsToItsSizeInOneCall) {
  Kernel k;
  ScratchDir dir;
  std::string p = dir.file("doc");
  std::string text(5000, 'x');
  text.replace(4990, 10, "0123456789");
  spit(p, std::vector<uint8_t>(text.begin(), text.end()));
  Counted c;
  VctHandle h;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &h, p.c_str(), VCT_ACC_READ, 0, nullptr), 0);
  EXPECT_EQ(Counted::fstats + Counted::stats, 1);
  std::vector<char> b(16384);
  EXPECT_EQ(VCT_read(k.gsv, h, 4096, 16384, b.data()), 904);
  EXPECT_EQ(std::string(b.data() + 894, 10), "0123456789");
  EXPECT_EQ(VCT_read(k.gsv, h, 5000, 16384, b.data()), 0);
  EXPECT_EQ(VCT_read(k.gsv, h, 6000, 10, b.data()), 0);
  EXPECT_EQ(Counted::preads, 1);
  EXPECT_EQ(VCT_close(k.gsv, h, 0), 0);
  VctHandle w;
  ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &w, p.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  {
    std::ofstream app(p, std::ios::binary | std::ios::app);
    app << "more";
  }
  EXPECT_EQ(VCT_read(k.gsv, w, 5000, 100, b.data()), 4);
  EXPECT_EQ(std::string(b.data(), 4), "more");
  EXPECT_EQ(VCT_close(k.gsv, w, 0), 0);
}

}  // namespace

// A device is shared by name only while the name names the file it
// opened: after another file was renamed over it (or the file was deleted
// and made again), an open reads the new file, and the older open goes on
// reading its own. An open for writing of a device opened for reading
// writes (the real file is reopened for writing).
TEST(Vdev, SharedByNameOnlyWhileTheNameNamesTheSameFile) {
  Kernel k;
  ScratchDir dir;
  std::string p = dir.file("f"), t = dir.file("t");
  char b[4] = {};
  for (bool renamed : {true, false}) {
    SCOPED_TRACE(renamed ? "renamed over" : "deleted and made again");
    spit(p, std::vector<uint8_t>(3, 'o'));
    VctHandle old = 0, now = 0;
    ASSERT_EQ(VCT_open(k.gsv, 1, &old, p.c_str(), VCT_ACC_READ, 0, nullptr), 0);
    ASSERT_EQ(VCT_read(k.gsv, old, 0, 3, b), 3);
    if (renamed) {
      spit(t, std::vector<uint8_t>(3, 'n'));
      ASSERT_EQ(::rename(t.c_str(), p.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(p.c_str()), 0);
      spit(p, std::vector<uint8_t>(3, 'n'));
    }
    ASSERT_EQ(VCT_open(k.gsv, 1, &now, p.c_str(), VCT_ACC_READ, 0, nullptr), 0);
    EXPECT_NE(now, old);
    ASSERT_EQ(VCT_read(k.gsv, now, 0, 3, b), 3);
    EXPECT_EQ(std::string(b, 3), "nnn");
    ASSERT_EQ(VCT_read(k.gsv, old, 0, 3, b), 3);
    EXPECT_EQ(std::string(b, 3), "ooo");
    EXPECT_EQ(VCT_close(k.gsv, old, 0), 0);
    EXPECT_EQ(VCT_close(k.gsv, now, 0), 0);
  }
  VctHandle r = 0, w = 0;
  ASSERT_EQ(VCT_open(k.gsv, 1, &r, p.c_str(), VCT_ACC_READ, 0, nullptr), 0);
  ASSERT_EQ(VCT_open(k.gsv, 1, &w, p.c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  EXPECT_EQ(VCT_write(k.gsv, w, 0, 3, "xyz"), 3);
  EXPECT_EQ(VCT_close(k.gsv, w, VCT_SYNC_COMMIT), 0);
  ASSERT_EQ(VCT_read(k.gsv, r, 0, 3, b), 3);
  EXPECT_EQ(std::string(b, 3), "xyz");
  EXPECT_EQ(VCT_close(k.gsv, r, 0), 0);
  EXPECT_EQ(std::string((char*)slurp(p).data(), 3), "xyz");
}

// A device whose real file the pool closed opens it again by name. When
// the name now names another file, or none, the device fails with a
// message: it never reads the other file's bytes as its own, writes into
// it, or makes a removed file again. A reread asks for the file as it is
// now and follows the name.
TEST(Vdev, ReopenRefusesAFileReplacedOrRemovedMeanwhile) {
  Kernel k(5);
  ScratchDir dir;
  struct Case {
    const char *name;
    uint16_t access;
    bool renamed;  // else removed
    bool write;    // else read
  };
  const Case cases[] = {
      {"read after a rename over it", VCT_ACC_READ, true, false},
      {"read after removal", VCT_ACC_READ, false, false},
      {"write after a rename over it", VCT_ACC_RDWR, true, true},
      {"write after removal", VCT_ACC_RDWR, false, true},
      {"read for writing after removal", VCT_ACC_RDWR, false, false},
  };
  std::string p = dir.file("f"), t = dir.file("t");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    spit(p, std::vector<uint8_t>(100, 'o'));
    VctHandle h = 0;
    ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &h, p.c_str(), c.access, 0, nullptr), 0);
    char b[4] = {};
    ASSERT_EQ(VCT_read(k.gsv, h, 0, 3, b), 3);
    // Others take every real file of the pool.
    std::vector<VctHandle> others(6);
    for (size_t i = 0; i < others.size(); i++) {
      std::string o = dir.file("o" + std::to_string(i));
      spit(o, std::vector<uint8_t>(1, 'x'));
      ASSERT_EQ(VCT_open(k.gsv, VCT_CLASS_VDEV, &others[i], o.c_str(), VCT_ACC_READ, 0, nullptr), 0);
      ASSERT_EQ(VCT_read(k.gsv, others[i], 0, 1, b), 1);
    }
    if (c.renamed) {
      spit(t, std::vector<uint8_t>(50, 'n'));
      ASSERT_EQ(::rename(t.c_str(), p.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(p.c_str()), 0);
    }
    captured().clear();
    int32_t r = c.write ? VCT_write(k.gsv, h, 0, 3, "new") : VCT_read(k.gsv, h, 0, 3, b);
    EXPECT_EQ(r, -32462);
    EXPECT_TRUE(saw(-32462, p));
    if (c.renamed) {
      EXPECT_EQ(slurp(p), std::vector<uint8_t>(50, 'n'));
    } else {
      EXPECT_NE(access(p.c_str(), F_OK), 0);
    }
    if (c.renamed) {  // a reread takes the file now under the name
      ASSERT_EQ(VCT_sync(k.gsv, h, VCT_SYNC_REREAD), 0);
      EXPECT_EQ(VCT_getsize(k.gsv, h), 50);
      ASSERT_EQ(VCT_read(k.gsv, h, 0, 3, b), 3);
      EXPECT_EQ(std::string(b, 3), "nnn");
    }
    EXPECT_EQ(VCT_close(k.gsv, h, 0), 0);
    for (VctHandle o : others) EXPECT_EQ(VCT_close(k.gsv, o, 0), 0);
    ::unlink(p.c_str());
  }
}
