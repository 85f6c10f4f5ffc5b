// Running out of memory while binding a query and while making a
// partition's retrieval record: the program's allocations that may fail
// (new (std::nothrow)) fail one at a time, in turn. Every failure must
// give -2 with nothing handed out and nothing left behind (the sanitizer
// build's leak checker sees what is left at the end).
//
// This program replaces the nothrow forms of operator new, so it holds
// nothing but these tests.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>

#include "engine/base/msgnums.h"
#include "engine/query/evbind.h"
#include "engine/query/reteng.h"
#include "engine/query/tests/partfix.h"
#include "tests/support/retrieval.h"

namespace {

long g_fail_at = 0;  // the allocation that fails (0: none)
long g_count = 0;    // nothrow allocations since the count was reset

void* counted(std::size_t n) noexcept {
  if (g_fail_at && ++g_count == g_fail_at) return nullptr;
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }

namespace {

class NoMemory : public zeltest::RetrievalTest {
 protected:
  NoMemory() : RetrievalTest("nomem") {}
  // Arms the failure of allocation `at` (0: none) from now.
  void FailAt(long at) { g_count = 0, g_fail_at = at; }
};

TEST_F(NoMemory, EachFailedAllocationOfTheBinderLeavesNothingBound) {
  CrdTopHandle h = Carda("cat Accrue (dog Or mouse) Accrue \"big red\" Accrue (a Near/3 b)");
  ASSERT_NE(h, 0u);
  long at = 1, failed = 0;
  for (;; at++) {
    EvProgNode* n = nullptr;
    FailAt(at);
    int rc = EvProgBind(gsv, &n, h, nullptr);
    long made = g_count;
    FailAt(0);
    if (made < at) {  // no allocation failed: the whole program was bound
      ASSERT_EQ(rc, 0) << k.log.Text();
      EvProgUnbind(gsv, n);
      break;
    }
    if (rc == 0) {  // a failure the binder could do without
      EvProgUnbind(gsv, n);
      continue;
    }
    failed++;
    EXPECT_EQ(rc, -2) << "allocation " << at;
    EXPECT_EQ(n, nullptr) << "allocation " << at;
  }
  EXPECT_GT(failed, 3);
  EXPECT_TRUE(k.log.Saw(MN_EV_NOMEM));
}

TEST_F(NoMemory, APartitionRecordThatCannotBeMadeIsReported) {
  partfix::Write(gsv, dir, "p", {"cat", "dog"}, 1);
  Partition* p = OpenPart("p");
  ASSERT_NE(p, nullptr);
  RetPartInfo pi;
  RetPartInfoOf(gsv, p, &pi);
  ASSERT_NE(pi.part, nullptr);
  RetPartRec* r = reinterpret_cast<RetPartRec*>(1);
  FailAt(1);
  int rc = RetPartCreate(gsv, nullptr, pi, 1, &r);
  FailAt(0);
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(k.log.Saw(MN_EV_NOMEM));
  ASSERT_EQ(RetPartCreate(gsv, nullptr, pi, 1, &r), 0);
  EXPECT_EQ(RetPartCancel(gsv, r), 0);
  RetPartForget(gsv);
}

}  // namespace
