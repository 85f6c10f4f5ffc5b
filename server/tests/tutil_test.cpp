// The plug-in's base classes: heap forwarding of both bases and the error
// stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/base/kernel/msg.h"
#include "server/tutil/verrorstack.h"
#include "server/tutil/vobject.h"
#include "tests/support/support.h"

namespace {

class BaseTest : public ::testing::Test {
 protected:
  zeltest::Kernel k;
};

// Sizes past the old 16-bit limit and past the heap's largest block go to
// the huge allocator and keep their content through a realloc.
TEST_F(BaseTest, UtilObjectAllocatesAnySize) {
  ASSERT_EQ(k.rc, 0);
  VUtilObject o(k.gsv);
  EXPECT_EQ(o.GetHeap(), k.gsv->heap0);
  ASSERT_EQ(o.heapCreate("objheap", 1), 0);
  for (size_t size : {size_t(16), size_t(32752), size_t(32753), size_t(70000), size_t(1) << 20}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<unsigned char*>(o.heapAlloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[size - 1], 0);
    std::memset(p, 0x5A, size);
    auto* q = static_cast<unsigned char*>(o.heapRealloc(size * 2 + 100000, p));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[size - 1], 0x5A);
    q = static_cast<unsigned char*>(o.heapRealloc(100, q));  // back to a small block
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[std::min<size_t>(size, 100) - 1], 0x5A);
    EXPECT_EQ(o.heapFree(q), 0);
  }
  char* s = o.heapStrcpy("text");
  EXPECT_STREQ(s, "text");
  EXPECT_EQ(o.heapAlloc(0), nullptr);
  EXPECT_EQ(o.heapDestroy(), 0);  // takes the text with it
  EXPECT_EQ(o.GetHeap(), nullptr);
  EXPECT_EQ(o.heapAlloc(8), nullptr);
}

TEST_F(BaseTest, UtilObjectFreesItsColour) {
  ASSERT_EQ(k.rc, 0);
  Heap* h = HEAP_create(k.gsv, 4, 0, "coloured");
  ASSERT_NE(h, nullptr);
  VUtilObject plain(k.gsv, h);
  VUtilObject coloured(k.gsv, h, 5);
  void* kept = plain.heapAlloc(100);
  for (int i = 0; i < 50; ++i) ASSERT_NE(coloured.heapAlloc(1000), nullptr);
  ASSERT_NE(coloured.heapHAlloc(100000), nullptr);
  size_t before = HEAP_size(k.gsv, h);
  EXPECT_EQ(coloured.heapFreeColor(), 0);
  EXPECT_LT(HEAP_size(k.gsv, h), before);
  EXPECT_EQ(plain.heapFreeColor(), V_FAIL);  // uncoloured: nothing to free
  EXPECT_EQ(plain.heapFree(kept), 0);
  EXPECT_EQ(HEAP_destroy(k.gsv, h), 0);
  EXPECT_TRUE(k.log.msgs.empty()) << k.log.Text();
}

TEST(VosObject, ForwardsToItsVosHeap) {
  VVosObject o;
  ASSERT_EQ(o.heapCreate("vos", 0), 0);
  ASSERT_NE(o.GetHeap(), nullptr);
  void* p = o.heapAlloc(100000);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(o.heapRealloc(200000, p), nullptr);
  EXPECT_STREQ(o.heapStrcpy("x"), "x");
  EXPECT_EQ(o.heapFreeColor(), V_FAIL);
  EXPECT_EQ(o.heapDestroy(), 0);  // frees both blocks
  EXPECT_EQ(o.IsInitialized(), 0);
  o.SetInitialized();
  EXPECT_EQ(o.IsInitialized(), 1);
  EXPECT_EQ(o.Cleanup(), 0);
  EXPECT_EQ(o.IsInitialized(), 0);
}

TEST_F(BaseTest, ErrorStackGrowsByFourAndPops) {
  ASSERT_EQ(k.rc, 0);
  VErrorStack s(k.gsv);
  EXPECT_EQ(s.PopErrorMsg(), nullptr);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(s.PushErrorMsg(("m" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(s.Capacity(), 4);
  EXPECT_STREQ(s.PopErrorMsg(), "m4");
  EXPECT_EQ(s.PushErrorMsg("m4b"), 0);  // reuses the popped slot
  EXPECT_EQ(s.PushErrorMsg("m5"), 0);
  EXPECT_EQ(s.Capacity(), 8);
  EXPECT_EQ(s.GetErrorMsgStackCount(), 5);
  EXPECT_STREQ(s.GetErrorMsgStack(3), "m4b");
  EXPECT_EQ(s.GetErrorMsgStack(5), nullptr);
  EXPECT_STREQ(s.GetLastErrorMsg(), "m5");
  EXPECT_EQ(s.PushErrorMsg(nullptr), V_FAIL);
  s.SetErrorCode(-7);
  EXPECT_EQ(s.GetLastErrorCode(), -7);
  // Two pops and no push: the popped texts are freed with the stack.
  s.PopErrorMsg();
  s.PopErrorMsg();
}

TEST_F(BaseTest, ErrorStackFormatsMessages) {
  ASSERT_EQ(k.rc, 0);
  VErrorStack s(k.gsv);
  EXPECT_EQ(s.SetErrorMsg(MSG_FORMAT, "Action (%$1s) failed in initialization, %$2d", "search", -2), 0);
  EXPECT_STREQ(s.GetLastErrorMsg(), "Action (search) failed in initialization, -2");
  EXPECT_EQ(s.SetErrorMsg(MSG_TEXT, "plain %s text"), 0);
  EXPECT_STREQ(s.GetLastErrorMsg(), "plain %s text");
  EXPECT_EQ(s.SetErrorMsg("%s=%d", "n", 5), 0);
  EXPECT_STREQ(s.GetLastErrorMsg(), "n=5");
  // Long texts are cut at 255 bytes, never written past the buffer.
  std::string longtext(1000, 'x');
  EXPECT_EQ(s.SetErrorMsg(MSG_TEXT, longtext.c_str()), 0);
  EXPECT_EQ(std::strlen(s.GetLastErrorMsg()), size_t(VERR_TEXT_MAX - 1));
}

// A push raised from inside a push (here: from the copy of the text) is
// ignored, and the guard is as before: the next push works.
class ReentrantStack : public VErrorStack {
 public:
  using VErrorStack::VErrorStack;
  char* heapStrcpy(const char* text) override {
    inner = PushErrorMsg("from inside");
    return VErrorStack::heapStrcpy(text);
  }
  int inner = 0;
};

TEST_F(BaseTest, ErrorStackIgnoresReentrantPush) {
  ASSERT_EQ(k.rc, 0);
  ReentrantStack s(k.gsv);
  EXPECT_EQ(s.PushErrorMsg("outer"), 0);
  EXPECT_EQ(s.inner, V_FAIL);
  EXPECT_EQ(s.GetErrorMsgStackCount(), 1);
  EXPECT_STREQ(s.GetErrorMsgStack(0), "outer");
  EXPECT_EQ(s.PushErrorMsg("second"), 0);
  EXPECT_EQ(s.GetErrorMsgStackCount(), 2);
}

// With SetNoCleanup the texts stay for the heap's owner, who frees the heap
// as a whole.
TEST_F(BaseTest, ErrorStackNoCleanupLeavesTextsToTheHeap) {
  ASSERT_EQ(k.rc, 0);
  Heap* h = HEAP_create(k.gsv, 4, 0, "req");
  ASSERT_NE(h, nullptr);
  {
    VErrorStack s(k.gsv, h);
    s.PushErrorMsg("kept");
    s.SetNoCleanup();
  }
  EXPECT_GT(HEAP_size(k.gsv, h), 0u);
  EXPECT_EQ(HEAP_destroy(k.gsv, h), 0);
}

}  // namespace
