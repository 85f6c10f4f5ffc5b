// Byte layouts of the database codecs: integers, instance header, nibble
// swap, record offsets and revision names.
#include "engine/base/msgnums.h"
#include "engine/storage/vdbcodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Feeds fixed inputs to the codec and revision-name functions and compares the results with
// literal bytes, numbers and strings. Each test stands alone and works on local buffers, so no
// database is opened. Stored bytes are turned into lowercase hex text by the helper here, two
// digits per byte with the high nibble first, so that a mismatch prints readably.
static std::string hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST(VdbCodec, IntegersAreLittleEndianInTheirWidth) {
  struct Case {
    int64_t v;
    int width, type;
    const char *bytes;  // nullptr: refused
    int64_t back;
  } cases[] = {
      {0x12, 1, VDB_UNSIGNED, "12", 0x12},
      {255, 1, VDB_UNSIGNED, "ff", 255},
      {256, 1, VDB_UNSIGNED, nullptr, 0},
      {-1, 1, VDB_SIGNED, "ff", -1},
      {-129, 1, VDB_SIGNED, nullptr, 0},
      {0x1234, 2, VDB_UNSIGNED, "3412", 0x1234},
      {-2, 2, VDB_SIGNED, "feff", -2},
      {0x123456, 3, VDB_UNSIGNED, "563412", 0x123456},
      {0x800005, 3, VDB_UNSIGNED, "050080", 0x800005},
      {-8388608, 3, VDB_SIGNED, "000080", -8388608},
      {8388608, 3, VDB_SIGNED, nullptr, 0},
      {16777216, 3, VDB_UNSIGNED, nullptr, 0},
      {-1, 3, VDB_UNSIGNED, nullptr, 0},
      {0x12345678, 4, VDB_SIGNED, "78563412", 0x12345678},
      {-2, 4, VDB_SIGNED, "feffffff", -2},
      {4294967295LL, 4, VDB_UNSIGNED, "ffffffff", 4294967295LL},
      {4294967296LL, 4, VDB_UNSIGNED, nullptr, 0},
      {5, 4, VDB_DATE, "05000000", 5},
  };
  for (const Case &c : cases) {
    // The fill pattern shows whether a refused value touched the output: after -2 all four bytes
    // must still be aa.
    uint8_t b[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    int rc = VDBu_ltod(c.v, b, c.width, c.type);
    if (!c.bytes) {
      EXPECT_EQ(rc, -2) << c.v << " w" << c.width;
      EXPECT_EQ(hex(b, 4), "aaaaaaaa");
      continue;
    }
    ASSERT_EQ(rc, 0) << c.v << " w" << c.width;
    EXPECT_EQ(hex(b, c.width), c.bytes);
    // The type decides the sign on the way back: three bytes 050080 read as 8388613 when unsigned,
    // while 000080 read as -8388608 when signed.
    EXPECT_EQ(VDBu_dtol(b, c.width, c.type), c.back);
  }
}

TEST(VdbCodec, InstanceHeader) {
  uint8_t h[VDB_HEADER_SIZE];
  ASSERT_EQ(VDBu_header_build(h, "/d/col/x.ddd", "/d/col/zel10.ddd"), 0);
  EXPECT_EQ(hex(h, 20), "332e30300a2e2f7a656c31302e64646400000000");  // "3.00\n./zel10.ddd"
  // The text takes 5 version bytes plus 11 name bytes, so everything from byte 16 to the end must
  // be zero.
  for (int i = 16; i < VDB_HEADER_SIZE; i++) ASSERT_EQ(h[i], 0);
  char t[300];
  ASSERT_EQ(VDBu_header_parse(h, t, sizeof t), 0);
  EXPECT_STREQ(t, "./zel10.ddd");

  // With absolute paths in different directories the target is stored unchanged, not as a ../
  // route.
  ASSERT_EQ(VDBu_header_build(h, "/d/col/x.ddd", "/e/zel10.ddd"), 0);
  ASSERT_EQ(VDBu_header_parse(h, t, sizeof t), 0);
  EXPECT_STREQ(t, "/e/zel10.ddd");

  // Both relative (to one working directory): seen from the database.
  ASSERT_EQ(VDBu_header_build(h, "c/parts/1.ddd", "c/style/style.ddd"), 0);
  ASSERT_EQ(VDBu_header_parse(h, t, sizeof t), 0);
  EXPECT_STREQ(t, "../style/style.ddd");
  ASSERT_EQ(VDBu_header_build(h, "x.ddd", "style.ddd"), 0);
  ASSERT_EQ(VDBu_header_parse(h, t, sizeof t), 0);
  EXPECT_STREQ(t, "style.ddd");

  // A header without its NUL still reads bounded.
  std::memset(h, 'a', sizeof h);
  std::memcpy(h, "3.00\n", 5);
  ASSERT_EQ(VDBu_header_parse(h, t, sizeof t), 0);
  // 251 is below the 300 bytes of t, so the header's end stops the copy here, not the caller's
  // buffer.
  EXPECT_EQ(std::strlen(t), 251u);
  std::memcpy(h, "Sire\n", 5);
  EXPECT_EQ(VDBu_header_parse(h, t, sizeof t), MN_VDB_BAD_HEADER);

  std::string longpath(300, 'x');
  EXPECT_EQ(VDBu_header_build(h, "/a/b", longpath.c_str()), -2);
  // The last byte was 'a' before this call, so a refused build still leaves the header ending in
  // NUL.
  EXPECT_EQ(h[VDB_HEADER_SIZE - 1], 0);
}

TEST(VdbCodec, NibbleSwapAndOffsets) {
  uint8_t b[3] = {0x12, 0xA0, 0xFF};
  // Swapping is its own inverse: 12 becomes 21, and a second pass restores it.
  VDBu_swap_nibbles(b, 3);
  EXPECT_EQ(hex(b, 3), "210aff");
  VDBu_swap_nibbles(b, 3);
  EXPECT_EQ(hex(b, 3), "12a0ff");

  EXPECT_EQ(VDBu_record_offset(32, 3, 12), 68);
  EXPECT_EQ(VDBu_record_offset(0, -1, 4), -1);
  // 64-bit arithmetic: a record number whose product overflows 32 bits.
  EXPECT_EQ(VDBu_record_offset(0, 600000000, 8), -1);
  // The record's end must fit too: record 536870910 ends at 2147483644, but the next one would
  // start there and end at 2147483648, past 0x7FFFFFFF.
  EXPECT_EQ(VDBu_record_offset(0, 0x7FFFFFFFLL / 4 - 1, 4), (0x7FFFFFFFLL / 4 - 1) * 4);
  EXPECT_EQ(VDBu_record_offset(0, 0x7FFFFFFFLL / 4, 4), -1);
}

TEST(VdbCodec, ColumnLimits) {
  EXPECT_EQ(VDBu_sz_max(1), 255);
  EXPECT_EQ(VDBu_sz_max(2), 65535);
  EXPECT_EQ(VDBu_sz_max(3), 16777215);
  EXPECT_EQ(VDBu_vwd_limit(1), 111);
  EXPECT_EQ(VDBu_vwd_limit(2), 24575);
  EXPECT_EQ(VDBu_vwd_limit(3), 8380415);
  EXPECT_EQ(VDBu_vwd_limit(4), 67100671);
}

TEST(VdbCodec, RevisionsWrapCyclically) {
  EXPECT_TRUE(UtlRevNewer(99999998, 3));
  EXPECT_FALSE(UtlRevNewer(3, 99999998));
  EXPECT_TRUE(UtlRevNewer(5, 6));
  EXPECT_FALSE(UtlRevNewer(6, 5));
  // A higher second number is newer while its lead is below 55555555; a lower one is newer once
  // the gap exceeds 55555555. At exactly that distance neither order counts as newer.
  EXPECT_TRUE(UtlRevNewer(0, 55555554));
  EXPECT_FALSE(UtlRevNewer(0, 55555555));
  EXPECT_TRUE(UtlRevNewer(55555556, 0));
  EXPECT_FALSE(UtlRevNewer(55555555, 0));
  char b[64];
  // The result is the length without the NUL: 3 + 1 + 8 + 1 + 3 = 16.
  EXPECT_EQ(UtlRevFormat(b, sizeof b, "dir", 42, "ext"), 16);
  EXPECT_STREQ(b, "dir/00000042.ext");
  EXPECT_EQ(UtlRevFormat(b, 8, "dir", 42, "ext"), -2);
}
