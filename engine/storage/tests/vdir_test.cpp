// Packed directory files: the bytes on disk checked against the layout
// (magic, entries at 64 + 60 i, block slots, indirect blocks, holes),
// refusals that leave the file unchanged, the optimiser's version-3 copy,
// truncate-all, and several members sharing one small block cache.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "engine/storage/tests/vct_test_util.h"
#include "engine/storage/vdir.h"

namespace {

struct Packed {
  _GsvRec *gsv;
  VctHandle f = 0;
  Packed(_GsvRec* g, const std::string& path, uint32_t cls = VCT_CLASS_VDEV,
         uint16_t mode = VCT_ACC_RDWR)
      : gsv(g) {
    EXPECT_EQ(VCT_open(gsv, cls, &f, path.c_str(), mode, 0, nullptr), 0);
  }
  int member(const char* name, VctHandle* m, uint16_t mode = VCT_ACC_RDWR,
             uint32_t cls = VCT_CW_VDIR) {
    VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)f}, {0, 0}};
    return VCT_open(gsv, cls, m, name, mode, 0, at);
  }
  void put(const char *name, const std::vector<uint8_t> &bytes, int32_t at = 0) {
    VctHandle m;
    ASSERT_EQ(member(name, &m), 0);
    ASSERT_EQ(VCT_write(gsv, m, at, (int32_t)bytes.size(), bytes.data()),
              (int32_t)bytes.size());
    ASSERT_EQ(VCT_close(gsv, m, VCT_SYNC_COMMIT), 0);
  }
  std::vector<uint8_t> get(const char *name) {
    VctHandle m;
    EXPECT_EQ(member(name, &m, VCT_ACC_READ), 0);
    std::vector<uint8_t> b(VCT_getsize(gsv, m));
    EXPECT_EQ(VCT_read(gsv, m, 0, (int32_t)b.size(), b.data()), (int32_t)b.size());
    VCT_close(gsv, m, 0);
    return b;
  }
  ~Packed() {
    if (f) {
      EXPECT_EQ(VCT_close(gsv, f, VCT_SYNC_COMMIT), 0);
    }
  }
};

std::vector<uint8_t> pattern(size_t n, int seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)((i * 31 + seed) % 251 + 1);
  return b;
}

size_t entry(int i) { return 64 + 60 * (size_t)i; }
uint16_t slot(const std::vector<uint8_t> &f, int i, int s) {
  return le16(f, entry(i) + 12 + 2 * s);
}
bool all_zero(const std::vector<uint8_t> &f, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (f[i]) return false;
  return true;
}

TEST(Vdir, LayoutOfBlocksIndirectSlotsAndHoles) {
  Kernel k;
  ScratchDir dir;
  std::string path = dir.file("pk");
  auto a = pattern(16 * 1024 + 100, 1);
  {
    Packed p(k.gsv, path);
    p.put("abc", a);
    p.put("de", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, 3000);
    // reading covers a hole with zeros; reading past the size stops there
    auto de = p.get("de");
    ASSERT_EQ(de.size(), 3010u);
    EXPECT_TRUE(all_zero(de, 0, 3000));
    EXPECT_EQ(de[3009], '9');
    VctHandle m;
    ASSERT_EQ(p.member("abc", &m, VCT_ACC_READ), 0);
    std::vector<uint8_t> tail(500);
    EXPECT_EQ(VCT_read(k.gsv, m, 16 * 1024, 500, tail.data()), 100);
    EXPECT_EQ(VCT_close(k.gsv, m, 0), 0);
  }
  auto f = slurp(path);
  ASSERT_EQ(f.size(), 20u * 1024);
  EXPECT_EQ(std::string((char *)f.data(), 4), "tWbc");
  EXPECT_TRUE(all_zero(f, 4, 64));
  // entry 0: name, size, reserved, 15 direct slots 1..15, indirect in 15
  EXPECT_EQ(std::string((char *)&f[entry(0)], 4), std::string("abc\0", 4));
  EXPECT_EQ(le32(f, entry(0) + 4), a.size());
  EXPECT_EQ(le32(f, entry(0) + 8), 0u);
  for (int s = 0; s < 15; s++) EXPECT_EQ(slot(f, 0, s), s + 1) << s;
  EXPECT_EQ(slot(f, 0, 15), 16);
  for (int s = 16; s < 24; s++) EXPECT_EQ(slot(f, 0, s), 0);
  // the indirect block names member blocks 15 and 16
  EXPECT_EQ(le16(f, 16 * 1024), 17);
  EXPECT_EQ(le16(f, 16 * 1024 + 2), 18);
  EXPECT_TRUE(all_zero(f, 16 * 1024 + 4, 17 * 1024));
  // data blocks hold the member's bytes in order
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 1024, f.begin() + 1024));
  EXPECT_TRUE(std::equal(a.begin() + 15 * 1024, a.begin() + 16 * 1024, f.begin() + 17 * 1024));
  EXPECT_TRUE(std::equal(a.begin() + 16 * 1024, a.end(), f.begin() + 18 * 1024));
  // entry 1: only member block 2 exists, in file block 19
  EXPECT_EQ(std::string((char *)&f[entry(1)], 4), std::string("de\0\0", 4));
  EXPECT_EQ(le32(f, entry(1) + 4), 3010u);
  for (int s = 0; s < 24; s++) EXPECT_EQ(slot(f, 1, s), s == 2 ? 19 : 0) << s;
  EXPECT_EQ(f[19 * 1024 + 952], '0');
  EXPECT_TRUE(all_zero(f, entry(2), 1024));
}

TEST(Vdir, DoubleIndirectSlot) {
  Kernel k;
  ScratchDir dir;
  std::string path = dir.file("pk");
  {
    Packed p(k.gsv, path);
    p.put("big", {0xAA}, 4110 * 1024);  // last block of the single slots
    p.put("big", {0xBB}, 4111 * 1024);  // first block of the double slot
    auto b = p.get("big");
    ASSERT_EQ(b.size(), 4111u * 1024 + 1);
    EXPECT_EQ(b[4110 * 1024], 0xAA);
    EXPECT_EQ(b[4111 * 1024], 0xBB);
    EXPECT_TRUE(all_zero(b, 0, 4110 * 1024));
  }
  auto f = slurp(path);
  ASSERT_EQ(f.size(), 6u * 1024);
  EXPECT_EQ(slot(f, 0, 22), 1);  // single indirect of blocks 3695..4110
  EXPECT_EQ(le16(f, 1 * 1024 + 2 * 511), 2);
  EXPECT_EQ(f[2 * 1024], 0xAA);
  EXPECT_EQ(slot(f, 0, 23), 3);  // double indirect
  EXPECT_EQ(le16(f, 3 * 1024), 4);
  EXPECT_EQ(le16(f, 4 * 1024), 5);
  EXPECT_EQ(f[5 * 1024], 0xBB);
}

TEST(Vdir, RefusalsLeaveTheFileUnchanged) {
  Kernel k;
  ScratchDir dir;
  std::string path = dir.file("pk");
  {
    Packed p(k.gsv, path);
    // a read-only member open in an empty file: -32489, still empty
    VctHandle m;
    EXPECT_EQ(p.member("abc", &m, VCT_ACC_READ), MN_VDIR_NOMEMBER);
    EXPECT_TRUE(saw(MN_VDIR_NOMEMBER, "abc"));
    EXPECT_EQ(VCT_getsize(k.gsv, p.f), 0);
    for (int i = 0; i < 16; i++) {
      char name[4];
      snprintf(name, sizeof name, "m%02d", i);
      p.put(name, {(uint8_t)i});
    }
  }
  auto before = slurp(path);
  {
    Packed p(k.gsv, path);
    captured().clear();
    VctHandle m;
    // the 17th member: a message with the file and member names, then -2
    EXPECT_EQ(p.member("m16", &m), -2);
    EXPECT_TRUE(saw(MN_VDIR_NOENTRY, "m16"));
    EXPECT_TRUE(saw(MN_VDIR_NOENTRY, path));
    // a write past the size limit of a packed file
    ASSERT_EQ(p.member("m03", &m), 0);
    EXPECT_EQ(VCT_write(k.gsv, m, 0x3FFC000 - 10, 20, "01234567890123456789"),
              MN_VDIR_LIMIT);
    EXPECT_TRUE(saw(MN_VDIR_LIMIT, "m03"));
    EXPECT_EQ(VCT_close(k.gsv, m, VCT_SYNC_COMMIT), 0);
  }
  EXPECT_TRUE(slurp(path) == before);
  // a wrong magic, and a short file that is no packed file
  std::vector<uint8_t> junk(2048, 'x');
  spit(dir.file("junk"), junk);
  spit(dir.file("short"), std::vector<uint8_t>(100, 'y'));
  for (const char *name : {"junk", "short"}) {
    captured().clear();
    Packed p(k.gsv, dir.file(name));
    VctHandle m;
    EXPECT_EQ(p.member("abc", &m), MN_VDIR_BADMAGIC) << name;
    EXPECT_TRUE(saw(MN_VDIR_BADMAGIC)) << name;
  }
  EXPECT_TRUE(slurp(dir.file("junk")) == junk);
  EXPECT_EQ(slurp(dir.file("short")).size(), 100u);
  // the attribute naming the packed file is required
  VctHandle m;
  EXPECT_EQ(VCT_open(k.gsv, VCT_CW_VDIR, &m, "abc", VCT_ACC_RDWR, 0, nullptr), -2);
}

TEST(Vdir, CreateEmptiesAndDeleteFreesTheEntry) {
  Kernel k;
  ScratchDir dir;
  std::string path = dir.file("pk");
  Packed p(k.gsv, path);
  p.put("old", pattern(5000, 3));
  VctHandle m;
  // delete clears the entry; a new member reusing it starts with no blocks
  ASSERT_EQ(p.member("old", &m), 0);
  EXPECT_EQ(VCT_close(k.gsv, m, VCT_SYNC_DELETE), 0);
  // also through the cache, and without a message
  p.put("tmp", pattern(3000, 4));
  ASSERT_EQ(p.member("tmp", &m, VCT_ACC_RDWR, VCT_CW_CACHED_MEMBER), 0);
  captured().clear();
  EXPECT_EQ(VCT_close(k.gsv, m, VCT_SYNC_DELETE), 0);
  for (auto &c : captured()) ADD_FAILURE() << c.number << " " << c.text;
  ASSERT_EQ(p.member("new", &m), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, m), 0);
  ASSERT_EQ(VCT_write(k.gsv, m, 4000, 1, "z"), 1);
  std::vector<uint8_t> b(4001);
  ASSERT_EQ(VCT_read(k.gsv, m, 0, 4001, b.data()), 4001);
  EXPECT_TRUE(all_zero(b, 0, 4000));
  // create on an existing member empties it
  ASSERT_EQ(VCT_close(k.gsv, m, VCT_SYNC_COMMIT), 0);
  ASSERT_EQ(p.member("new", &m, VCT_ACC_CREATE), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, m), 0);
  ASSERT_EQ(VCT_write(k.gsv, m, 3000, 1, "y"), 1);
  ASSERT_EQ(VCT_read(k.gsv, m, 0, 3001, b.data()), 3001);
  EXPECT_TRUE(all_zero(b, 0, 3000));
  // truncate keeps the entry with size 0
  ASSERT_EQ(VCT_sync(k.gsv, m, VCT_SYNC_TRUNCATE), 0);
  EXPECT_EQ(VCT_getsize(k.gsv, m), 0);
  ASSERT_EQ(VCT_close(k.gsv, m, VCT_SYNC_COMMIT), 0);
  VDirInfo *info;
  ASSERT_EQ(VDirGetInfo(k.gsv, p.f, &info), 0);
  EXPECT_EQ(info->version, 1);
  ASSERT_EQ(info->count, 1);
  EXPECT_STREQ(info->name[0], "new");
  EXPECT_EQ(info->size[0], 0u);
  VDirGetInfoFree(k.gsv, info);
  EXPECT_EQ(VDIR_is_packed(k.gsv, p.f), 1);
}

TEST(Vdir, OptimizeLayoutWritesVersion3WithIdenticalMembers) {
  Kernel k;
  ScratchDir dir;
  std::map<std::string, std::vector<uint8_t>> members = {
      {"a", pattern(5000, 1)},
      {"b", {}},
      {"c", pattern(40000, 2)},  // indirect blocks and two copy pieces
      {"$$$", pattern(256, 3)}};
  {
    Packed src(k.gsv, dir.file("src"));
    for (auto &[n, b] : members) {
      if (b.empty()) {
        VctHandle m;
        ASSERT_EQ(src.member(n.c_str(), &m), 0);
        VCT_close(k.gsv, m, VCT_SYNC_COMMIT);
      } else {
        src.put(n.c_str(), b);
      }
    }
    Packed dst(k.gsv, dir.file("dst"), VCT_CLASS_VDEV, VCT_ACC_CREATE);
    ASSERT_EQ(VDIR_optimize_layout(k.gsv, dst.f, src.f), 0);
  }
  auto f = slurp(dir.file("dst"));
  ASSERT_GE(f.size(), 1024u);
  EXPECT_EQ(f[0], 0x14);
  EXPECT_EQ(std::string((char *)&f[1], 3), "Wbe");
  EXPECT_TRUE(all_zero(f, 4, 44));
  // entries in source order ($$$ sorts first in the map, so first created)
  struct Want {
    const char *name;
    uint32_t size, offset;
  } want[] = {{"$$$", 256, 1024}, {"a", 5000, 2048}, {"b", 0, 0},
              {"c", 40000, 7168}};
  for (int j = 0; j < 4; j++) {
    size_t e = 44 + 20 * (size_t)j;
    EXPECT_EQ(std::string((char *)&f[e]), want[j].name) << j;
    EXPECT_EQ(le32(f, e + 4), want[j].size) << j;
    EXPECT_EQ(le32(f, e + 8), want[j].offset) << j;
    EXPECT_TRUE(all_zero(f, e + 12, e + 20));
    if (want[j].size) {
      EXPECT_TRUE(std::equal(members[want[j].name].begin(),
                             members[want[j].name].end(),
                             f.begin() + want[j].offset));
    }
  }
  EXPECT_TRUE(all_zero(f, 44 + 20 * 4, 1024));
  Packed dst(k.gsv, dir.file("dst"));
  for (auto &[n, b] : members) EXPECT_TRUE(dst.get(n.c_str()) == b) << n;
  VDirInfo *info;
  ASSERT_EQ(VDirGetInfo(k.gsv, dst.f, &info), 0);
  EXPECT_EQ(info->version, 3);
  EXPECT_EQ(info->count, 4);
  VDirGetInfoFree(k.gsv, info);
  // members of version 3 keep their size: writing inside works, past fails
  VctHandle m;
  ASSERT_EQ(dst.member("a", &m), 0);
  EXPECT_EQ(VCT_write(k.gsv, m, 4990, 10, "0123456789"), 10);
  EXPECT_EQ(VCT_write(k.gsv, m, 4995, 10, "0123456789"), MN_VDIR_FIXEDSIZE);
  EXPECT_EQ(VCT_sync(k.gsv, m, VCT_SYNC_TRUNCATE), MN_VDIR_V3TRUNC);
  EXPECT_EQ(VCT_sync(k.gsv, m, VCT_SYNC_DELETE), MN_VDIR_V3DELETE);
  EXPECT_EQ(VCT_close(k.gsv, m, VCT_SYNC_COMMIT), 0);
  // no new members in version 3
  EXPECT_EQ(dst.member("new", &m), MN_VDIR_NOMEMBER);
  // appending: a new entry at the next block; a present name changes nothing
  spit(dir.file("plain"), pattern(3000, 9));
  VctHandle plain;
  ASSERT_EQ(
      VCT_open(k.gsv, VCT_CLASS_VDEV, &plain, dir.file("plain").c_str(), VCT_ACC_READ, 0, nullptr),
      0);
  int32_t before = VCT_getsize(k.gsv, dst.f);
  EXPECT_EQ(VDIR_optimize_append(k.gsv, dst.f, plain, "a"), 1);
  EXPECT_EQ(VCT_getsize(k.gsv, dst.f), before);
  EXPECT_EQ(VDIR_optimize_append(k.gsv, dst.f, plain, "new"), 0);
  VCT_close(k.gsv, plain, 0);
  EXPECT_TRUE(dst.get("new") == pattern(3000, 9));
  ASSERT_EQ(VDirGetInfo(k.gsv, dst.f, &info), 0);
  EXPECT_EQ(info->count, 5);
  EXPECT_EQ(info->offset[4], (uint32_t)(before + 1023) / 1024 * 1024);
  VDirGetInfoFree(k.gsv, info);
}

TEST(Vdir, TruncateAllKeepsNamesAndInstanceHeader) {
  Kernel k;
  ScratchDir dir;
  std::string path = dir.file("pk");
  auto hdr = pattern(300, 5);
  {
    Packed p(k.gsv, path, VCT_CLASS_VDEV | VCT_CW_CACHE);
    p.put("$$$", hdr);
    p.put("tab", pattern(20000, 6));
    ASSERT_EQ(VDIR_truncate_all(k.gsv, p.f), 0);
    auto h = p.get("$$$");
    ASSERT_EQ(h.size(), 256u);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), hdr.begin()));
    EXPECT_EQ(p.get("tab").size(), 0u);
  }
  auto f = slurp(path);
  ASSERT_EQ(f.size(), 2048u);
  EXPECT_EQ(std::string((char *)&f[entry(1)], 4), std::string("tab\0", 4));
  EXPECT_EQ(le32(f, entry(1) + 4), 0u);
  EXPECT_EQ(slot(f, 0, 0), 1);
}

// Several members of one cached packed file, each behind the cache, with
// a cache of 32 pages: replacement writes members in groups, and every
// member keeps its bytes.
TEST(Vdir, ManyCachedMembersThroughASmallCache) {
  Kernel k(0, 32);
  ScratchDir dir;
  std::string path = dir.file("pk");
  std::mt19937 rng(77);
  const char *names[4] = {"t0", "t1", "t2", "t3"};
  std::vector<uint8_t> model[4];
  {
    Packed p(k.gsv, path, VCT_CLASS_VDEV | VCT_CW_CACHE);
    VctHandle m[4];
    for (int i = 0; i < 4; i++) ASSERT_EQ(p.member(names[i], &m[i], VCT_ACC_RDWR, VCT_CW_CACHED_MEMBER), 0);
    std::vector<uint8_t> buf(3000), got(3000);
    for (int step = 0; step < 600; step++) {
      int i = rng() % 4;
      int len = 1 + rng() % 2500;
      int off = rng() % 40000;
      if (rng() % 3) {
        for (int j = 0; j < len; j++) buf[j] = (uint8_t)rng();
        ASSERT_EQ(VCT_write(k.gsv, m[i], off, len, buf.data()), len);
        if (model[i].size() < (size_t)(off + len)) model[i].resize(off + len);
        memcpy(model[i].data() + off, buf.data(), len);
      } else {
        int want = std::max(0, std::min(len, (int)model[i].size() - off));
        ASSERT_EQ(VCT_read(k.gsv, m[i], off, len, got.data()), want);
        if (want) {
          ASSERT_EQ(0, memcmp(got.data(), model[i].data() + off, want)) << step;
        }
      }
    }
    for (int i = 0; i < 4; i++) ASSERT_EQ(VCT_close(k.gsv, m[i], VCT_SYNC_COMMIT), 0);
  }
  Packed p(k.gsv, path);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(p.get(names[i]) == model[i]) << i;
  for (auto &c : captured()) ADD_FAILURE() << c.number << " " << c.text;
}

// Version 2 may hold contiguous members (slot 0 = 0xFFFF, data from the
// block in slot 1): they read in place and cannot grow.
TEST(Vdir, ContiguousMemberOfVersion2) {
  Kernel k;
  ScratchDir dir;
  std::vector<uint8_t> f(3 * 1024, 0);
  memcpy(f.data(), "tWbd", 4);
  memcpy(&f[entry(0)], "abc", 3);
  f[entry(0) + 4] = 0xB0;  // size 1200
  f[entry(0) + 5] = 0x04;
  f[entry(0) + 12] = 0xFF;  // slot 0 = 0xFFFF
  f[entry(0) + 13] = 0xFF;
  f[entry(0) + 14] = 1;  // slot 1 = block 1
  auto data = pattern(1200, 4);
  std::copy(data.begin(), data.end(), f.begin() + 1024);
  spit(dir.file("v2"), f);
  {
    Packed p(k.gsv, dir.file("v2"));
    EXPECT_TRUE(p.get("abc") == data);
    VctHandle m;
    ASSERT_EQ(p.member("abc", &m), 0);
    EXPECT_EQ(VCT_write(k.gsv, m, 1190, 10, "0123456789"), 10);
    EXPECT_EQ(VCT_write(k.gsv, m, 1195, 10, "0123456789"), MN_VDIR_FIXEDSIZE);
    EXPECT_EQ(VCT_close(k.gsv, m, VCT_SYNC_COMMIT), 0);
    VDirInfo *info;
    ASSERT_EQ(VDirGetInfo(k.gsv, p.f, &info), 0);
    EXPECT_EQ(info->version, 2);
    EXPECT_EQ(info->offset[0], 1024u);
    EXPECT_EQ(info->size[0], 1200u);
    VDirGetInfoFree(k.gsv, info);
  }
  auto after = slurp(dir.file("v2"));
  memcpy(&f[1024 + 1190], "0123456789", 10);
  EXPECT_TRUE(after == f);
}

}  // namespace

// Damaged packed files: an entry whose size or place lies outside what the
// file can hold is refused with a message naming the member and the file,
// and nothing is written; blocks beyond the end, slots pointing back at an
// indirect block and bytes flipped at random never crash or read outside
// the buffers.
namespace {

std::vector<uint8_t> header(const char *magic) {
  std::vector<uint8_t> f(4 * 1024, 0);
  memcpy(f.data(), magic, 4);
  return f;
}
void put32(std::vector<uint8_t> &f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) f[at + i] = (uint8_t)(v >> (8 * i));
}
void put16(std::vector<uint8_t> &f, size_t at, uint16_t v) {
  f[at] = (uint8_t)v;
  f[at + 1] = (uint8_t)(v >> 8);
}

TEST(Vdir, DamagedEntriesAreRefused) {
  Kernel k;
  ScratchDir dir;
  struct Case {
    const char *what;
    std::vector<uint8_t> file;
  };
  std::vector<Case> cases;
  {
    auto f = header("\x14Wbe");  // version 3, offset near 4 GiB
    memcpy(&f[44], "abc", 3);
    put32(f, 48, 4096);
    put32(f, 52, 0xFFFFFC00u);
    cases.push_back({"v3 offset past 2 GiB", f});
  }
  {
    auto f = header("\x14Wbe");  // version 3, member over the header
    memcpy(&f[44], "abc", 3);
    put32(f, 48, 100);
    put32(f, 52, 0);
    cases.push_back({"v3 member at offset 0", f});
  }
  {
    auto f = header("tWbc");  // block-mapped member larger than any file
    memcpy(&f[entry(0)], "abc", 3);
    put32(f, entry(0) + 4, 0x80000000u);
    put16(f, entry(0) + 12, 1);
    cases.push_back({"v1 size past the limit", f});
  }
  {
    auto f = header("tWbd");  // contiguous member starting at the header
    memcpy(&f[entry(0)], "abc", 3);
    put32(f, entry(0) + 4, 10);
    put16(f, entry(0) + 12, 0xFFFF);
    put16(f, entry(0) + 14, 0);
    cases.push_back({"v2 contiguous at block 0", f});
  }
  {
    auto f = header("tWbd");  // contiguous member running past the limit
    memcpy(&f[entry(0)], "abc", 3);
    put32(f, entry(0) + 4, 0x3FFC000);
    put16(f, entry(0) + 12, 0xFFFF);
    put16(f, entry(0) + 14, 2);
    cases.push_back({"v2 contiguous past the limit", f});
  }
  {
    auto f = header("\x14Wbe");  // version 3, 1 GiB member in a 1 KiB file
    memcpy(&f[44], "abc", 3);
    put32(f, 48, 0x40000000u);
    put32(f, 52, 1024);
    cases.push_back({"v3 member past the end of the file", f});
  }
  {
    auto f = header("tWbd");  // contiguous member past the end of the file
    memcpy(&f[entry(0)], "abc", 3);
    put32(f, entry(0) + 4, 5000);
    put16(f, entry(0) + 12, 0xFFFF);
    put16(f, entry(0) + 14, 1);
    f.resize(2048);
    cases.push_back({"v2 contiguous past the end of the file", f});
  }
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file("bad");
    spit(path, c.file);
    captured().clear();
    {
      Packed p(k.gsv, path);
      for (uint16_t mode : {VCT_ACC_READ, VCT_ACC_RDWR}) {
        for (uint32_t cls : {uint32_t(VCT_CW_VDIR), uint32_t(VCT_CW_CACHED_MEMBER)}) {
          VctHandle m = 0;
          EXPECT_EQ(p.member("abc", &m, mode, cls), MN_VDIR_DAMAGED);
          EXPECT_TRUE(saw(MN_VDIR_DAMAGED, "abc"));
          EXPECT_TRUE(saw(MN_VDIR_DAMAGED, path));
          if (m) {  // had it opened, a write must not land elsewhere
            VCT_write(k.gsv, m, 1024, 10, "0123456789");
            VCT_close(k.gsv, m, VCT_SYNC_COMMIT);
          }
        }
      }
    }
    EXPECT_TRUE(slurp(path) == c.file);
    // The optimiser refuses the damaged member and copies nothing of it.
    std::string copy = dir.file("copy");
    std::remove(copy.c_str());
    {
      Packed src(k.gsv, path, VCT_CLASS_VDEV, VCT_ACC_READ);
      Packed dst(k.gsv, copy, VCT_CLASS_VDEV, VCT_ACC_CREATE);
      captured().clear();
      EXPECT_LT(VDIR_optimize_layout(k.gsv, dst.f, src.f), 0);
      EXPECT_LE(VCT_getsize(k.gsv, dst.f), 1024);
    }
  }
}

// A block slot that names a block past the end of the file (a bit flipped
// in the header, or the file cut short) is refused: read through the block
// cache such a block would give zeros, taken for the member's bytes. A read
// stops short at the damaged block, with a message. The slots tried: a
// direct one, the single indirect one, one of the indirect block.
TEST(Vdir, ASlotNamingABlockPastTheEndIsRefusedNotReadAsZeros) {
  Kernel k;
  ScratchDir dir;
  std::string path = dir.file("pk");
  const auto a = pattern(16 * 1024 + 100, 1);  // blocks 1-15, indirect 16, data 17-18
  {
    Packed p(k.gsv, path);
    p.put("abc", a);
  }
  const auto good = slurp(path);
  ASSERT_EQ(good.size(), 19u * 1024);
  struct Case {
    const char* what;
    size_t at;          // the u16 changed
    int32_t first_bad;  // the first member byte in a damaged block
  };
  const Case cases[] = {
      {"direct slot", entry(0) + 12 + 2 * 3, 3 * 1024},
      {"single indirect slot", entry(0) + 12 + 2 * 15, 15 * 1024},
      {"slot of the indirect block", 16 * 1024 + 2, 16 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = good;
    put16(f, c.at, 0x2003);
    spit(path, f);
    captured().clear();
    Packed p(k.gsv, path, VCT_CLASS_VDEV, VCT_ACC_READ);
    VctHandle m = 0;
    ASSERT_EQ(p.member("abc", &m, VCT_ACC_READ), 0);
    std::vector<uint8_t> b(a.size());
    EXPECT_EQ(VCT_read(k.gsv, m, 0, int32_t(a.size()), b.data()), c.first_bad);
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + c.first_bad, a.begin()));
    EXPECT_TRUE(saw(MN_VDIR_DAMAGED, "abc"));
    EXPECT_LT(VCT_read(k.gsv, m, c.first_bad, 1024, b.data()), 0);
    VCT_close(k.gsv, m, 0);
  }
}

// The extent check over a file cut short: it passes while every member's
// bytes are in the file (the last block of a member need not be whole)
// and names the first member that lost a byte, through the block map of a
// version-1 file (direct, indirect) and the runs of a version-3 copy.
TEST(Vdir, ExtentCheckFindsTheFirstMemberAFileCutShortLost) {
  Kernel k;
  ScratchDir dir;
  const std::string v1 = dir.file("v1"), v3 = dir.file("v3");
  {
    Packed p(k.gsv, v1);
    p.put("abc", pattern(16 * 1024 + 100, 1));  // blocks 1-15, indirect 16, 17-18
    p.put("de", pattern(10, 2));                 // block 19
    Packed dst(k.gsv, v3, VCT_CLASS_VDEV, VCT_ACC_CREATE);
    ASSERT_EQ(VDIR_optimize_layout(k.gsv, dst.f, p.f), 0);  // abc at 1 KB, de at 18 KB
  }
  const auto whole1 = slurp(v1), whole3 = slurp(v3);
  ASSERT_EQ(whole1.size(), 20u * 1024);
  ASSERT_EQ(whole3.size(), 18u * 1024 + 10);
  struct Case {
    const std::string* path;
    size_t keep;
    const char* lost;  // the member named, or null when the check passes
  };
  const Case cases[] = {
      {&v1, 20 * 1024, nullptr},   {&v1, 19 * 1024 + 10, nullptr},
      {&v1, 19 * 1024 + 9, "de"},  {&v1, 18 * 1024 + 99, "abc"},
      {&v1, 16 * 1024 + 512, "abc"}, {&v1, 6 * 1024, "abc"},
      {&v3, 18 * 1024 + 10, nullptr}, {&v3, 18 * 1024 + 9, "de"},
      {&v3, 17 * 1024 + 99, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.path + " cut to " + std::to_string(c.keep));
    auto f = c.path == &v1 ? whole1 : whole3;
    f.resize(c.keep);
    spit(*c.path, f);
    captured().clear();
    Packed p(k.gsv, *c.path, VCT_CLASS_VDEV, VCT_ACC_READ);
    if (!c.lost) {
      EXPECT_EQ(VDIR_check_extent(k.gsv, p.f), 0);
      EXPECT_TRUE(captured().empty());
    } else {
      EXPECT_LT(VDIR_check_extent(k.gsv, p.f), 0);
      EXPECT_TRUE(saw(MN_VDIR_DAMAGED, std::string("member ") + c.lost + " "));
    }
  }
}

TEST(Vdir, DamagedBlockMapsNeverCrash) {
  Kernel k;
  ScratchDir dir;
  std::string path = dir.file("bad");
  auto f = header("tWbc");
  // "far": its blocks lie beyond the end of the file
  memcpy(&f[entry(0)], "far", 3);
  put32(f, entry(0) + 4, 3000);
  for (int s = 0; s < 3; s++) put16(f, entry(0) + 12 + 2 * s, 0xFFF0 + s);
  // "cyc": its indirect block (block 1) names itself for every entry, and
  // its double indirect block names block 1 as well
  memcpy(&f[entry(1)], "cyc", 3);
  put32(f, entry(1) + 4, 4200 * 1024);
  put16(f, entry(1) + 12 + 2 * 15, 1);
  put16(f, entry(1) + 12 + 2 * 23, 1);
  for (int i = 0; i < 512; i++) put16(f, 1024 + 2 * i, 1);
  spit(path, f);
  Packed p(k.gsv, path);
  VctHandle m;
  std::vector<uint8_t> b(64 * 1024);
  ASSERT_EQ(p.member("far", &m, VCT_ACC_READ), 0);
  int32_t r = VCT_read(k.gsv, m, 0, 3000, b.data());
  EXPECT_LE(r, 3000);
  VCT_close(k.gsv, m, 0);
  ASSERT_EQ(p.member("cyc", &m, VCT_ACC_READ), 0);
  for (int32_t at : {15 * 1024, 4110 * 1024, 4111 * 1024, 4199 * 1024}) {
    r = VCT_read(k.gsv, m, at, 1024, b.data());
    EXPECT_LE(r, 1024);
  }
  VctPiece pc[2] = {{15 * 1024, 1024, b.data(), nullptr},
                    {4111 * 1024, 1024, b.data() + 1024, nullptr}};
  VCT_multi_read(k.gsv, m, pc, 2);
  VCT_close(k.gsv, m, 0);
}

// A valid packed file with random bytes of its header changed: opening,
// reading, a small write and the info call give results or errors, never
// a crash or a read out of bounds.
TEST(Vdir, RandomlyDamagedHeadersNeverCrash) {
  Kernel k(0, 64);
  ScratchDir dir;
  std::string good = dir.file("good");
  {
    Packed p(k.gsv, good);
    p.put("a", pattern(3000, 1));
    p.put("bb", pattern(20000, 2));
    p.put("$$$", pattern(256, 3));
  }
  auto orig = slurp(good);
  std::mt19937 rng(4242);
  std::string path = dir.file("fuzz");
  std::vector<uint8_t> b(24000);
  for (int round = 0; round < 150; round++) {
    auto f = orig;
    int flips = 1 + rng() % 6;
    for (int i = 0; i < flips; i++) {
      size_t at = rng() % 3 == 0 ? rng() % f.size() : 64 + rng() % (60 * 3);
      f[at] = (uint8_t)rng();
    }
    if (round % 10 == 0) f[0] = 0x14, f[1] = 'W', f[2] = 'b', f[3] = 'e';
    if (round % 10 == 1) f[3] = 'd';
    spit(path, f);
    Packed p(k.gsv, path, round % 2 ? VCT_CLASS_VDEV | VCT_CW_CACHE : VCT_CLASS_VDEV);
    VDirInfo *info = nullptr;
    if (VDirGetInfo(k.gsv, p.f, &info) == 0) VDirGetInfoFree(k.gsv, info);
    for (const char *name : {"a", "bb", "$$$"}) {
      for (uint32_t cls : {uint32_t(VCT_CW_VDIR), uint32_t(VCT_CW_CACHED_MEMBER)}) {
        VctHandle m;
        if (p.member(name, &m, VCT_ACC_READ | VCT_MODE_QUIET, cls) != 0) continue;
        int32_t size = VCT_getsize(k.gsv, m);
        EXPECT_LE(VCT_read(k.gsv, m, 0, (int32_t)b.size(), b.data()),
                  std::max<int32_t>(size, 0));
        VCT_close(k.gsv, m, 0);
      }
      VctHandle m;
      if (round % 3 == 0 && p.member(name, &m, VCT_ACC_RDWR | VCT_MODE_QUIET) == 0) {
        VCT_write(k.gsv, m, 100, 50, b.data());
        VCT_close(k.gsv, m, VCT_SYNC_COMMIT);
      }
    }
  }
}

// Golden images: a small version-1 file (member "abc" in block 1; member
// "de" across member blocks 14 and 15: data block 2 in slot 14, the
// indirect block 3 in slot 15 naming data block 4; an empty "$$$") and its
// version-3 copy (entries at 44 + 20 i, data from block 1), byte for byte
// against hexdumps kept with the test fixtures.  Rows of zeros are left
// out of the dumps.
std::string hexdump(const std::vector<uint8_t> &f) {
  std::string out;
  char line[100];
  for (size_t at = 0; at < f.size(); at += 16) {
    if (all_zero(f, at, std::min(f.size(), at + 16))) continue;
    int n = snprintf(line, sizeof line, "%08zx:", at);
    for (size_t i = at; i < at + 16 && i < f.size(); i++)
      n += snprintf(line + n, sizeof line - n, " %02x", f[i]);
    out += line;
    out += "\n";
  }
  snprintf(line, sizeof line, "size %zu\n", f.size());
  return out + line;
}

std::string fixture(const std::string &name) {
  std::ifstream in(std::string(ZEL_TEST_FIXTURES) + "/storage/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Vdir, GoldenImagesOfVersions1And3) {
  Kernel k;
  ScratchDir dir;
  {
    Packed p(k.gsv, dir.file("v1"));
    p.put("abc", {'x', 'y', 'z'});
    p.put("de", pattern(20, 7), 15 * 1024 - 10);
    VctHandle m;
    ASSERT_EQ(p.member("$$$", &m), 0);
    ASSERT_EQ(VCT_close(k.gsv, m, VCT_SYNC_COMMIT), 0);
    Packed v3(k.gsv, dir.file("v3"), 1, VCT_ACC_CREATE);
    ASSERT_EQ(VDIR_optimize_layout(k.gsv, v3.f, p.f), 0);
  }
  EXPECT_EQ(hexdump(slurp(dir.file("v1"))), fixture("packed_v1.hex"));
  EXPECT_EQ(hexdump(slurp(dir.file("v3"))), fixture("packed_v3.hex"));
}

}  // namespace
