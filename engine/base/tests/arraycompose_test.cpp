// Handle arrays composed from a chain of listed handles (sessions,
// searches ...) linked through the word after the handle head.
#include <gtest/gtest.h>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

struct Listed {
  ZelHandle h;
  Listed* next;
};

class ArrayCompose : public zeltest::KernelTest {};

TEST_F(ArrayCompose, FillsTheArrayInChainOrder) {
  Listed l[6] = {};
  for (int i = 0; i < 5; i++) l[i].next = &l[i + 1];
  ZelArray a{};
  ASSERT_EQ(ZelArrayComposeX(gsv, &l[0], &a), 0);
  ASSERT_EQ(a.count, 6);
  EXPECT_GE(a.capacity, 6);
  for (int i = 0; i < 6; i++) EXPECT_EQ(a.items[i], &l[i]) << i;
  // A shorter chain reuses the block; an empty one empties the array.
  ASSERT_EQ(ZelArrayComposeX(gsv, &l[4], &a), 0);
  ASSERT_EQ(a.count, 2);
  EXPECT_EQ(a.items[0], &l[4]);
  EXPECT_EQ(a.items[1], &l[5]);
  ASSERT_EQ(ZelArrayComposeX(gsv, nullptr, &a), 0);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(ZelArrayComposeX(gsv, &l[0], nullptr), -2);
  ZelArrayFree(gsv, &a);
}

}  // namespace
