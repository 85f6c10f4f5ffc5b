// String hashes and hash tables: the hash of the table, growth thresholds,
// unique keys, copied keys, fixed-length keys, and a std::map model.
#include "engine/base/structs/hash.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

class HashTest : public zeltest::KernelTest {};

TEST_F(HashTest, StringHashFollowsThePermutation) {
  // For an empty string no byte is mixed in, so the starting values remain: 0 for the high half
  // and 0 + 1 for the low one.
  EXPECT_EQ(UTL_strhash(gsv, ""), 1);
  for (int b = 1; b < 256; b++) {
    char t[2] = {(char)b, 0};
    // One round from the starting values 0 and b + 1. The mask matters for b = 255, where the low
    // half starts at 0 and not at 256. Byte 0 is left out of the loop because it would end the
    // string.
    EXPECT_EQ(UTL_strhash(gsv, t), Hashtab[b] * 256 + Hashtab[((b + 1) & 255) ^ b]) << b;
  }
  // Hashtab is a permutation of 0..255.
  std::vector<int> seen(256, 0);
  for (int i = 0; i < 256; i++) seen[Hashtab[i]]++;
  for (int i = 0; i < 256; i++) EXPECT_EQ(seen[i], 1);
  // The case-blind hash equals the plain hash of the upper-case text, not the lower-case one; the
  // two fixed values below show that the plain hash tells them apart.
  EXPECT_EQ(UTL_strihash(gsv, "abc"), UTL_strhash(gsv, "ABC"));
  EXPECT_EQ(UTL_strhash(gsv, "abc"), 59092);
  EXPECT_EQ(UTL_strhash(gsv, "ABC"), 18132);
  // Two bytes by hand: "ab".
  unsigned hi = 0, lo = ('a' + 1) & 255;
  for (unsigned char c : std::string("ab")) { hi = Hashtab[hi ^ c]; lo = Hashtab[lo ^ c]; }
  EXPECT_EQ(UTL_strhash(gsv, "ab"), hi * 256 + lo);
}

TEST_F(HashTest, UniqueTableGrowsAt768EntriesTo1024Buckets) {
  UtlHashTable *t = nullptr;
  ASSERT_EQ(UtlHashTableCreate(gsv, nullptr, 1, 1, 0, nullptr, nullptr, &t), 0);
  EXPECT_EQ(t->size, 256u);
  char key[32];
  for (int i = 0; i < 768; i++) {
    std::snprintf(key, sizeof key, "key%d", i);
    ASSERT_EQ(UtlHashTableInsert(t, key, (void *)(intptr_t)(i * 2)), 0);
  }
  // The quotient of entries by buckets decides. Inserting the 769th finds 768 / 256 = 3 and
  // multiplies the buckets by four.
  EXPECT_EQ(t->size, 256u);  // 767 / 256 = 2 at the last insertion
  ASSERT_EQ(UtlHashTableInsert(t, "one more", nullptr), 0);
  EXPECT_EQ(t->size, 1024u);
  EXPECT_EQ(UtlHashTableInsert(t, "key5", nullptr), 1);  // duplicate refused
  void *v = nullptr;
  ASSERT_EQ(UtlHashTableFind(t, "key5", &v), 0);  // copied keys: buffer reuse is fine
  EXPECT_EQ((intptr_t)v, 10);
  // 768 numbered keys and "one more"; the refused duplicate isn't counted.
  EXPECT_EQ(UtlHashTableCount(t), 769u);
  EXPECT_EQ(UtlHashTableCheck(t, 0), 0);
  EXPECT_EQ(UtlHashTableDelete(t, "key5"), 0);
  EXPECT_EQ(UtlHashTableDelete(t, "key5"), 1);
  EXPECT_EQ(UtlHashTableFind(t, "key5", &v), -2);
  // Removes the entries but keeps the table usable, so lookups and the consistency check still
  // work until it is destroyed.
  UtlHashTableEmpty(t);
  EXPECT_EQ(UtlHashTableFind(t, "key6", &v), -2);
  EXPECT_EQ(UtlHashTableCheck(t, 0), 0);
  UtlHashTableDestroy(t);
}

TEST_F(HashTest, FixedKeysAgreeWithModel) {
  UtlHashTable *t = nullptr;
  // A key length of 4 without a hash function is refused, as the string hash used by default
  // wouldn't suit such keys.
  EXPECT_EQ(UtlHashTableCreate(gsv, nullptr, 1, 1, 4, nullptr, UtlHashCmp4, &t), -2);
  ASSERT_EQ(UtlHashTableCreate(gsv, nullptr, 1, 1, 4, UtlHash4to2, UtlHashCmp4, &t), 0);
  std::map<uint32_t, intptr_t> m;
  std::mt19937 rng(17);
  for (int i = 0; i < 20000; i++) {
    // Only 3000 different keys over 20000 rounds, so duplicate inserts and deletes of absent keys
    // both occur often.
    uint32_t k = rng() % 3000;
    if (rng() % 3) {
      int rc = UtlHashTableInsert(t, &k, (void *)(intptr_t)i);
      ASSERT_EQ(rc, m.count(k) ? 1 : 0);
      // emplace leaves an existing value alone, just as the table does when it refuses a
      // duplicate. An overwriting insert into the model would make the values differ below.
      m.emplace(k, i);
    } else {
      ASSERT_EQ(UtlHashTableDelete(t, &k), m.erase(k) ? 0 : 1);
    }
  }
  EXPECT_EQ(UtlHashTableCount(t), m.size());
  for (auto &[k, v] : m) {
    void *got;
    ASSERT_EQ(UtlHashTableFind(t, &k, &got), 0);
    ASSERT_EQ((intptr_t)got, v);
  }
  size_t n = 0;
  UtlHashTableIterate(t, [](void *arg, const void *, void *) { ++*(size_t *)arg; return 0; }, &n);
  EXPECT_EQ(n, m.size());
  EXPECT_EQ(UtlHashTableCheck(t, 0), 0);
  UtlHashTableDestroy(t);
}

TEST_F(HashTest, ThreadsShareOneTable) {
  UtlHashTable *t = nullptr;
  ASSERT_EQ(UtlHashTableCreate(gsv, nullptr, 1, 1, 0, nullptr, nullptr, &t), 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; k++) {
    threads.emplace_back([t, k] {
      char key[32];
      for (int i = 0; i < 2000; i++) {
        std::snprintf(key, sizeof key, "t%d-%d", k, i);
        UtlHashTableInsert(t, key, (void *)(intptr_t)(i + 1));
        std::snprintf(key, sizeof key, "t%d-%d", k, i / 2);
        void *v = nullptr;
        // Each thread looks for a key it inserted itself, since i / 2 is at most i, so a miss
        // means an entry was lost while others inserted or the table grew. abort ends the run at
        // once, which a failed assertion in a worker thread wouldn't.
        if (UtlHashTableFind(t, key, &v) != 0 || (intptr_t)v != i / 2 + 1) std::abort();
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(UtlHashTableCount(t), 8000u);
  // 256 becomes 1024 at 768 entries and 4096 at 3072; the next step would need 12288, more than
  // the 8000 stored.
  EXPECT_EQ(t->size, 4096u);  // grown past 768 and 3072 entries on the way
  EXPECT_EQ(UtlHashTableCheck(t, 0), 0);
  UtlHashTableDestroy(t);
}

// The element carries its own hash and chain link, which the table reaches by the offsets given at
// creation. It belongs to the caller and must stay in place while it is in the table.
struct Elem {
  const char *key;
  uint16_t hash;
  Elem *next;
};

TEST_F(HashTest, IntrusiveTableIsCaseBlind) {
  OldVHash *t = nullptr;
  ASSERT_EQ(OldVHashCreate(gsv, &t, "words", offsetof(Elem, key), offsetof(Elem, hash),
                           offsetof(Elem, next)), 0);
  Elem a{"Alpha", 0, nullptr}, b{"beta", 0, nullptr}, c{"GAMMA", 0, nullptr};
  OldVHashInsert(gsv, t, &a);
  OldVHashInsert(gsv, t, &b);
  OldVHashInsert(gsv, t, &c);
  EXPECT_EQ(OldVHashFind(gsv, t, "ALPHA", 0), &a);
  EXPECT_EQ(OldVHashFind(gsv, t, "gamma", 0), &c);
  EXPECT_EQ(OldVHashFind(gsv, t, "delta", 1), nullptr);
  Elem none{nullptr, 0, nullptr};  // an element without a key is found by ""
  OldVHashInsert(gsv, t, &none);
  EXPECT_EQ(OldVHashFind(gsv, t, nullptr, 0), &none);
  EXPECT_EQ(OldVHashFind(gsv, t, "", 0), &none);
  EXPECT_EQ(OldVHashDelete(gsv, t, &none), 0);
  int n = 0;
  // Passing null starts the walk, and each element leads to the next.
  for (void *e = OldVHashLoop(gsv, t, nullptr); e; e = OldVHashLoop(gsv, t, e)) n++;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(OldVHashDelete(gsv, t, &b), 0);
  EXPECT_EQ(OldVHashDelete(gsv, t, &b), -2);
  EXPECT_EQ(OldVHashFind(gsv, t, "beta", 0), nullptr);
  // Static, because the handler is a lambda without captures and can't reach an ordinary local.
  static std::string out;
  out.clear();
  MsgHandlerSet(gsv, [](_GsvRec *, void *, MessageClass, int, const char *, const char *text) { out += text; },
                nullptr);
  OldVHashDump(gsv, t);
  char slot[32];
  // The slot number is the low six bits of the stored hash, one of 64.
  std::snprintf(slot, sizeof slot, "Slot %d: (%x Alpha) ", a.hash & 63, a.hash);
  EXPECT_NE(out.find(slot), std::string::npos) << out;
  OldVHashDestroy(gsv, t);
  // Destroying the table resets the link and hash inside the elements but leaves the elements
  // themselves to their owner.
  EXPECT_EQ(a.next, nullptr);
  EXPECT_EQ(a.hash, 0);
}

}  // namespace
