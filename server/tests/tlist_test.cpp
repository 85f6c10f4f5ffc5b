// TList and its iterator: order, removal during a walk, reuse of removed
// nodes, and a locked list under many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/tutil/tlist.h"

namespace {

char a[] = "a", b[] = "b", c[] = "c", d[] = "d";

std::string Walk(TList& l) {
  std::string s;
  TLIterator it(l);
  while (void* e = it.NextElement()) s += static_cast<char*>(e);
  return s;
}

TEST(TList, InsertOrderAndEnds) {
  _VosHeap* heap = nullptr;
  ASSERT_EQ(VosHeapCreate(&heap, "list"), VOS_OK);
  {
    TList l(heap, 0);
    ASSERT_EQ(l.IsInitialized(), 1);
    for (char* e : {a, b, c}) EXPECT_EQ(l.InsertElement(e, 0), 0);
    EXPECT_EQ(Walk(l), "abc");
    EXPECT_EQ(l.InsertElement(d, 1), 0);  // any other position: the front
    EXPECT_EQ(Walk(l), "dabc");
    EXPECT_EQ(l.InqFirstElement(), d);
    EXPECT_EQ(l.InqLastElement(), c);
    EXPECT_EQ(l.GetLastElement(), c);
    EXPECT_EQ(l.GetFirstElement(), d);
    EXPECT_EQ(Walk(l), "ab");
    EXPECT_EQ(l.InsertElement(nullptr, 0), V_FAIL);
    EXPECT_EQ(l.DeleteElement(c), V_FAIL);  // not in the list
    EXPECT_EQ(l.InqListSize(), 2);
    EXPECT_EQ(l.IsMemberElement(b), 1);
    EXPECT_EQ(l.IsMemberElement(c), 0);
    EXPECT_EQ(l.DeleteElement(a), 0);
    EXPECT_EQ(l.GetLastElement(), b);  // one element: the list empties
    EXPECT_EQ(l.InqLastElement(), nullptr);
    EXPECT_EQ(l.InqFirstElement(), nullptr);
    EXPECT_EQ(l.InqListSize(), 0);
    EXPECT_EQ(l.DeleteElement(a), V_FAIL);
    EXPECT_EQ(Walk(l), "");
    // Removed nodes are reused.
    for (char* e : {c, b, a}) EXPECT_EQ(l.InsertElement(e, 1), 0);
    EXPECT_EQ(Walk(l), "abc");
  }
  VosHeapDestroy(heap);
}

TEST(TList, DeleteDuringWalk) {
  struct Case {
    const char* name;
    std::vector<char*> remove_after_a;  // removed right after "a" came back
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the element just returned", {a}, "abcd"},
      {"that element and the next", {a, b}, "a"},
      {"a later element", {c}, "abd"},
      {"the last element", {d}, "abc"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TList l(nullptr, 0);
    for (char* e : {a, b, c, d}) l.InsertElement(e, 0);
    TLIterator it(&l);
    std::string got;
    while (void* e = it.NextElement()) {
      got += static_cast<char*>(e);
      if (e != a) continue;
      for (char* r : k.remove_after_a) {
        EXPECT_EQ(l.DeleteElement(r), 0);
      }
    }
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(it.NextElement(), nullptr);  // an ended walk stays ended
  }
}

// A node removed while the iterator holds it and linked again for another
// element is not mistaken for the node the iterator saw.
TEST(TList, ReusedNodeDoesNotFoolTheWalk) {
  TList l(nullptr, 0);
  for (char* e : {a, b, c}) l.InsertElement(e, 0);
  TLIterator it(l);
  EXPECT_EQ(it.NextElement(), a);
  EXPECT_EQ(it.NextElement(), b);
  EXPECT_EQ(l.DeleteElement(b), 0);
  EXPECT_EQ(l.InsertElement(d, 1), 0);  // takes b's node, at the front
  EXPECT_EQ(it.NextElement(), c);
  EXPECT_EQ(it.NextElement(), nullptr);
}

// 16 threads each insert and delete their own element 10^5 times on one
// locked list while walkers step through it; nothing is lost or left
// behind. Run under the TSan build as well.
TEST(TList, LockedListUnderThreads) {
  TList l(nullptr, 1);
  constexpr int kThreads = 16;
  constexpr int kCycles = 100000;
  std::vector<int> mine(kThreads);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  // A walk under the held lock is atomic and sees at most one element per
  // thread; a walk of single locked steps only has to stay safe.
  std::thread walker([&] {
    for (bool held = true; !stop.load(); held = !held) {
      if (held && l.SetListLock(1) != 0) ++failures;
      TLIterator it(l);
      int n = 0;
      while (n < 1000 && it.NextElement()) ++n;
      if (held) {
        if (n > kThreads) ++failures;
        if (l.SetListLock(0) != 0) ++failures;
      }
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCycles; ++i) {
        if (l.InsertElement(&mine[t], i & 1) != 0) ++failures;
        if (l.IsMemberElement(&mine[t]) != 1) ++failures;
        if (l.DeleteElement(&mine[t]) != 0) ++failures;
      }
    });
  }
  for (auto& th : ts) th.join();
  stop = true;
  walker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(l.InqListSize(), 0);
}

// SetListLock(1) holds the mutex while the same thread's operations and
// iterator steps take it again: the mutex must be recursive.
TEST(TList, HeldLockIsReentrant) {
  TList l(nullptr, 1);
  for (char* e : {a, b, c}) l.InsertElement(e, 0);
  ASSERT_EQ(l.SetListLock(1), 0);
  EXPECT_EQ(Walk(l), "abc");
  EXPECT_EQ(l.DeleteElement(b), 0);
  EXPECT_EQ(l.InqListSize(), 2);
  ASSERT_EQ(l.SetListLock(0), 0);
  TList copy(l);
  EXPECT_EQ(copy.LockFlag(), 1);
  EXPECT_EQ(copy.InqListSize(), 0);
}

}  // namespace
