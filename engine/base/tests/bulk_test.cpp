// Bulk memory: unit-aligned mappings, reuse of freed ones within the keep
// limit, zeroing of reused blocks, and vectors over the allocator.
#include "engine/base/memory/bulk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Kept mappings outlive a single test, so each test trims before it starts and again when it ends.
// Without that, a mapping freed by one test could serve the next one's BULK_alloc and upset its
// BULK_kept() counts.
class Bulk : public ::testing::Test {
 protected:
  void SetUp() override { BULK_trim(); }
  void TearDown() override { BULK_trim(); }
};

bool aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % BULK_UNIT == 0; }

TEST_F(Bulk, LargeBlocksAreUnitAlignedAndUsableToTheirEnd) {
  // One byte past BULK_UNIT makes a size that is no whole number of units.
  for (size_t n : {size_t(BULK_MIN), size_t(BULK_UNIT), size_t(BULK_UNIT) + 1, size_t(5) << 20}) {
    auto* p = static_cast<uint8_t*>(BULK_alloc(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_TRUE(aligned(p)) << n;
    std::memset(p, 0xA5, n);
    EXPECT_EQ(p[n - 1], 0xA5);
    BULK_free(p, n);
  }
  auto* small = static_cast<uint8_t*>(BULK_alloc(100));  // from malloc
  ASSERT_NE(small, nullptr);
  BULK_free(small, 100);
  BULK_free(nullptr, BULK_UNIT);  // nothing
}

TEST_F(Bulk, FreedMappingIsReusedAndCallocZeroesIt) {
  auto* p = static_cast<uint8_t*>(BULK_alloc(BULK_UNIT));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xFF, BULK_UNIT);
  BULK_free(p, BULK_UNIT);
  EXPECT_EQ(BULK_kept(), size_t(BULK_UNIT));
  // A request 10 bytes short of a unit still uses up the whole kept unit, so the kept count falls
  // to 0.
  auto* q = static_cast<uint8_t*>(BULK_calloc(BULK_UNIT - 10));
  EXPECT_EQ(q, p);
  EXPECT_EQ(BULK_kept(), 0u);
  // The step of 4093 is just under 4096, so every 4096-byte stretch gets a sample; the last byte,
  // at BULK_UNIT - 11, is checked on its own.
  for (size_t i = 0; i < BULK_UNIT - 10; i += 4093) ASSERT_EQ(q[i], 0) << i;
  EXPECT_EQ(q[BULK_UNIT - 11], 0);
  BULK_free(q, BULK_UNIT - 10);
}

TEST_F(Bulk, LargerKeptMappingIsCutAndItsRestKept) {
  size_t big = 3 * size_t(BULK_UNIT);
  auto* p = static_cast<uint8_t*>(BULK_alloc(big));
  ASSERT_NE(p, nullptr);
  BULK_free(p, big);
  auto* a = static_cast<uint8_t*>(BULK_alloc(BULK_UNIT));
  EXPECT_EQ(a, p);
  EXPECT_EQ(BULK_kept(), 2 * size_t(BULK_UNIT));
  auto* b = static_cast<uint8_t*>(BULK_alloc(2 * size_t(BULK_UNIT)));
  EXPECT_EQ(b, p + BULK_UNIT);
  EXPECT_EQ(BULK_kept(), 0u);
  std::memset(a, 1, BULK_UNIT);  // both pieces are still mapped
  std::memset(b, 2, 2 * size_t(BULK_UNIT));
  BULK_free(a, BULK_UNIT);
  BULK_free(b, 2 * size_t(BULK_UNIT));
}

TEST_F(Bulk, KeptBytesStayWithinTheLimit) {
  std::vector<void*> blocks;
  // Three units more than the limit. All are allocated before the first is freed, so no kept unit
  // is reused in between and the three in excess must be let go.
  size_t n = BULK_KEEP / BULK_UNIT + 3;
  for (size_t i = 0; i < n; i++) blocks.push_back(BULK_alloc(BULK_UNIT));
  for (void* p : blocks) BULK_free(p, BULK_UNIT);
  EXPECT_EQ(BULK_kept(), size_t(BULK_KEEP));
  BULK_trim();
  EXPECT_EQ(BULK_kept(), 0u);
}

TEST_F(Bulk, VectorGrowsThroughTheAllocator) {
  std::vector<uint32_t, BulkAllocator<uint32_t>> v;
  // 3 << 20 elements of 4 bytes make 12 MiB, reached through many reallocations; element 12345 was
  // written early and must survive each later copy.
  for (uint32_t i = 0; i < (3u << 20); i++) v.push_back(i);
  EXPECT_TRUE(aligned(v.data()));
  EXPECT_EQ(v[12345], 12345u);
  EXPECT_EQ(v.back(), (3u << 20) - 1);
}

}  // namespace
