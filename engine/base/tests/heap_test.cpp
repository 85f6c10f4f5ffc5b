// Heaps, huge blocks, colours, the reserve, pools and allocator objects,
// checked through a kernel record (debug flags 1|8: internal errors are
// reported, not fatal) with a handler that records every message.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

using zeltest::Capture;
using zeltest::Msg;

// Gives a test its own kernel record, with the messages passed to Capture collected in msgs. The
// handler holds the address of msgs, so the record has to be destroyed before this member goes;
// TearDown does that.
class HeapTest : public ::testing::Test {
 protected:
  // A failed ASSERT here only returns from this helper, but gtest still skips the test body
  // because the failure was raised during SetUp.
  void Start(uint32_t debug) {
    UtlInitOptions o{};
    o.debug = debug;
    o.msg_handler = Capture;
    o.msg_handler_arg = &msgs;
    ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
    ASSERT_NE(gsv, nullptr);
    // Start-up messages are dropped, since several tests compare msgs.size() with an exact count.
    msgs.clear();
  }
  void SetUp() override { Start(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER); }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so gsv can still be null here.
    if (gsv) UTL_destroy(gsv, 1);
  }
  // The internal error texts reported since the last call.
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    // Only messages numbered MSG_FORMAT count as internal errors. Messages with other numbers are
    // left out of the result, yet they are cleared with the rest, so a test that needs them must
    // read msgs first.
    for (const Msg& m : msgs)
      if (m.number == MSG_FORMAT) out.push_back(m.text);
    msgs.clear();
    return out;
  }
  _GsvRec* gsv = nullptr;
  std::vector<Msg> msgs;
};

// What the model knows of a live block: the size asked for, the colour it ended up with, the byte
// written all through it, and whether later reallocations draw sizes from around the huge limit.
struct Block {
  size_t size;
  int colour;
  unsigned char fill;
  bool huge;
};

// The colour a block asked for in each colour of the model gets (no 0x4000
// flag): colours 9..63 are dropped to uncoloured. Written out case by case
// rather than computed, so that the model does not copy the rule it checks.
int Effective(int c) {
  // at() throws for a colour that is not listed, so a colour added to the array in the random test
  // needs an entry here too.
  static const std::map<int, int> kEffective = {
      {-1, -1}, {0, 0}, {3, 3}, {5, 5}, {8, 8}, {12, -1}, {40, -1}, {64, 64}, {200, 200}, {255, 255},
  };
  return kEffective.at(c);
}

// True when the first n bytes at p all equal v, and also when n is 0.
bool Holds(const void* p, size_t n, unsigned char v) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != v) return false;
  return true;
}

// Runs 20000 random operations on one heap and keeps a map of what should be live. Blocks are
// filled with a known byte and compared later, so overlapping blocks, lost contents or a wrong
// colour release show up as a mismatch between heap and map.
TEST_F(HeapTest, LongRandomMixAgreesWithModel) {
  Heap* h = HEAP_create(gsv, 0, 0, "model");
  ASSERT_NE(h, nullptr);
  // The fixed seed repeats the same sequence of numbers. The map is ordered by address, though, so
  // the block a given step picks can still differ between runs.
  std::mt19937 rng(12345);
  std::map<void*, Block> live;
  const int colours[] = {-1, 0, 3, 5, 8, 12, 40, 64, 200, 255};
  // Mostly small sizes: 60% are 1 to 64 bytes, 30% up to 1024, 8% up to 8000, and 2% run from 8000
  // to HEAP_MAX_BLOCK. The + 1 in the last modulus makes the limit itself reachable.
  auto pick_size = [&]() -> size_t {
    unsigned r = rng() % 100;
    if (r < 60) return 1 + rng() % 64;
    if (r < 90) return 1 + rng() % 1024;
    if (r < 98) return 1 + rng() % 8000;
    return 8000 + rng() % (HEAP_MAX_BLOCK - 8000 + 1);
  };
  for (int step = 0; step < 20000; ++step) {
    unsigned op = rng() % 100;
    // Of 100 draws, 45 allocate, 40 free, 12 reallocate and 3 free a whole colour. An empty map
    // forces an allocation, because the other branches take rng() modulo live.size(), which would
    // divide by zero.
    if (op < 45 || live.empty()) {
      bool huge = rng() % 20 == 0;
      size_t n = huge ? 8192 + rng() % 60000 : pick_size();
      int c = colours[rng() % 10];
      void* p = huge ? HEAP_alloc_huge(gsv, h, n, c) : HEAP_alloc(gsv, h, n, c);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      // Recycled memory still holds an old fill byte unless the heap clears it, and fills are
      // never 0, so a missed clearing is caught here.
      ASSERT_TRUE(Holds(p, n, 0)) << "not zeroed";
      ASSERT_EQ(live.count(p), 0u) << "block handed out twice";
      // Gives 1 to 250, so a fill can't be mistaken for zeroed memory.
      unsigned char fill = static_cast<unsigned char>(1 + rng() % 250);
      std::memset(p, fill, n);
      live[p] = {n, Effective(c), fill, huge};
    } else if (op < 85) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      ASSERT_TRUE(Holds(it->first, it->second.size, it->second.fill));
      // HEAP_free_huge is called for plain and huge blocks alike, so it has to tell the kinds
      // apart by itself.
      ASSERT_EQ(HEAP_free_huge(gsv, h, it->first), 0);
      live.erase(it);
    } else if (op < 97) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      // Copied, because the entry is erased below while its size, colour and fill are still
      // needed.
      Block b = it->second;
      // Huge blocks get 4000 to 23999 bytes, which takes them across the huge limit in both
      // directions.
      size_t n = b.huge ? 4000 + rng() % 20000 : pick_size();
      // The colour passed is the one the block really has, not the one first asked for: a
      // reallocation that names another colour is refused.
      void* q = HEAP_realloc_huge(gsv, h, it->first, n, b.colour);
      ASSERT_NE(q, nullptr);
      ASSERT_TRUE(Holds(q, std::min(n, b.size), b.fill));
      if (n > b.size) {
        // The added tail must read as zero even where the same block was once longer and left fill
        // bytes there.
        ASSERT_TRUE(Holds(static_cast<char*>(q) + b.size, n - b.size, 0));
      }
      // Erased before the new entry goes in, because the block may have stayed where it was. With
      // q equal to the old address, erasing afterwards would remove the new entry.
      live.erase(it);
      std::memset(q, b.fill, n);
      live[q] = {n, b.colour, b.fill, n >= HEAP_HUGE_MIN};
    } else {
      int c = colours[1 + rng() % 3];  // 0, 3 or 5: kept colours
      ASSERT_EQ(HEAP_free_color(gsv, h, c), 0);
      // The model drops plain and huge blocks of the colour together, then the survivors are
      // compared in full to show that the release touched nothing else.
      for (auto it = live.begin(); it != live.end();)
        it = it->second.colour == c ? live.erase(it) : std::next(it);
      for (auto& [p, b] : live) {
        ASSERT_TRUE(Holds(p, b.size, b.fill));
      }
    }
    // Damage to the heap's structure is thus noticed within 500 steps of the operation that caused
    // it.
    if (step % 500 == 0) {
      ASSERT_EQ(HEAP_check(gsv, h, 0), 0) << "step " << step;
    }
  }
  ASSERT_EQ(HEAP_check(gsv, h, 0), 0);
  for (auto& [p, b] : live) ASSERT_TRUE(Holds(p, b.size, b.fill));
  EXPECT_TRUE(Errors().empty());
  for (auto& [p, b] : live) ASSERT_EQ(HEAP_free_huge(gsv, h, p), 0);
  EXPECT_EQ(HEAP_size(gsv, h), 0u) << "wholly free segments are released";
  EXPECT_EQ(HEAP_destroy(gsv, h), 0);
}

TEST_F(HeapTest, SizeLimitsAndBadInputChangeNothing) {
  Heap* h = HEAP_create(gsv, 0, 0, "limits");
  void* keep = HEAP_alloc(gsv, h, 100, -1);
  // Taken while keep is live, so that a refused request can be shown to leave the heap's size as
  // it was.
  size_t before = HEAP_size(gsv, h);
  // Covers zero, one byte past the limit, and sizes that would pass if cut to 16 bits: 70000 would
  // become 4464 and 65552 would become 16.
  struct Case {
    size_t n;
    const char* error;
  } cases[] = {
      {0, "Internal error: 0-length HEAP_alloc()"},
      {32753, "Internal error: HEAP_alloc(32753 > 32752)"},
      {70000, "Internal error: HEAP_alloc(70000 > 32752)"},
      {65536 + 16, "Internal error: HEAP_alloc(65552 > 32752)"},  // no 16-bit wrap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HEAP_alloc(gsv, h, c.n, -1), nullptr) << c.n;
    ASSERT_EQ(msgs.size(), 1u) << c.n;
    EXPECT_EQ(msgs[0].cls, MC_FATAL);
    EXPECT_EQ(msgs[0].text, c.error);
    // Needed for the next pass, which again expects exactly one message.
    msgs.clear();
    EXPECT_EQ(HEAP_size(gsv, h), before);
  }
  // The limit itself is still allowed; only 32753 and up is refused.
  void* big = HEAP_alloc(gsv, h, HEAP_MAX_BLOCK, -1);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(Holds(big, HEAP_MAX_BLOCK, 0));
  EXPECT_TRUE(Errors().empty());

  // A double free, a foreign pointer and an interior pointer are refused.
  int local = 0;
  // Passing an address 16 bytes into this buffer keeps any look at the bytes just in front of the
  // pointer inside the vector.
  std::vector<char> outside(64);
  EXPECT_EQ(HEAP_free(gsv, h, big), 0);
  EXPECT_EQ(HEAP_free(gsv, h, big), -2);
  EXPECT_EQ(HEAP_free(gsv, h, &local), -2);
  EXPECT_EQ(HEAP_free(gsv, h, outside.data() + 16), -2);
  // Blocks are aligned to 16, so keep + 16 is aligned as well and can't be refused for its
  // alignment alone.
  EXPECT_EQ(HEAP_free(gsv, h, static_cast<char*>(keep) + 16), -2);
  std::vector<std::string> errs = Errors();
  ASSERT_EQ(errs.size(), 4u);
  for (const std::string& e : errs) EXPECT_EQ(e, "Internal error: HEAP_free Failed");
  // A block of another heap is foreign too.
  void* other = HEAP0_alloc(gsv, 40);
  // The refusal must leave the block usable by its owner, which the HEAP0_free below confirms.
  EXPECT_EQ(HEAP_free(gsv, h, other), -2);
  EXPECT_EQ(Errors(), std::vector<std::string>{"Internal error: HEAP_free Failed"});
  EXPECT_EQ(HEAP0_free(gsv, other), 0);
  // Reallocation must keep the block's colour.
  EXPECT_EQ(HEAP_realloc(gsv, h, keep, 200, 5), nullptr);
  EXPECT_EQ(Errors(), std::vector<std::string>{"Internal error: HEAP_realloc Failed"});
  EXPECT_EQ(HEAP_check(gsv, h, 0), 0);
  // Still succeeds, so the refused reallocation left the old block in place.
  EXPECT_EQ(HEAP_free(gsv, h, keep), 0);
  EXPECT_EQ(HEAP_free(gsv, h, nullptr), 0);
  HEAP_destroy(gsv, h);
}

TEST_F(HeapTest, ColourRuleAndFreeColor) {
  Heap* h = HEAP_create(gsv, 0, 0, "colours");
  char* a = static_cast<char*>(HEAP_alloc(gsv, h, 50, 5));
  char* b = static_cast<char*>(HEAP_alloc(gsv, h, 50, 6));
  char* c = static_cast<char*>(HEAP_alloc(gsv, h, 50, 20));  // dropped: uncoloured
  // A huge block of the same colour as a, so freeing colour 5 has to reach both kinds of block.
  char* d = static_cast<char*>(HEAP_alloc_huge(gsv, h, 20000, 5));
  std::strcpy(b, "keep b");
  std::strcpy(c, "keep c");
  size_t with_huge = HEAP_size(gsv, h);
  EXPECT_EQ(HEAP_free_color(gsv, h, 5), 0);
  // The drop is exactly the huge block's 20000 bytes: the small block's room is free again, but no
  // segment was given back.
  EXPECT_EQ(HEAP_size(gsv, h), with_huge - 20000);
  EXPECT_STREQ(b, "keep b");
  EXPECT_STREQ(c, "keep c");
  EXPECT_EQ(HEAP_free(gsv, h, a), -2) << "freed with its colour";
  // Removes the message of the refused free, so that the count of one below belongs to colour 20
  // alone.
  msgs.clear();
  (void)d;
  // Freeing a dropped colour is refused and frees nothing.
  EXPECT_EQ(HEAP_free_color(gsv, h, 20), -2);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "Internal error: Can't free color 20 in HEAP colours");
  EXPECT_STREQ(c, "keep c");
  EXPECT_EQ(HEAP_check(gsv, h, 0), 0);
  HEAP_destroy(gsv, h);

  // With flag 0x4000 colours 9..63 are kept.
  gsv->debug |= UTL_DEBUG_COLOURS;
  h = HEAP_create(gsv, 0, 0, "kept");
  c = static_cast<char*>(HEAP_alloc(gsv, h, 50, 20));
  char* e = static_cast<char*>(HEAP_alloc(gsv, h, 50, -1));
  std::strcpy(e, "stays");
  EXPECT_EQ(HEAP_free_color(gsv, h, 20), 0);
  EXPECT_STREQ(e, "stays");
  EXPECT_EQ(HEAP_free(gsv, h, c), -2);
  HEAP_destroy(gsv, h);
}

// Tests both sides of the limit: 8191 bytes still come from a segment, while 8192 make a huge
// block that adds exactly its own size.
TEST_F(HeapTest, HugeBlocksAndReallocationBetweenKinds) {
  Heap* h = HEAP_create(gsv, 0, 0, "huge");
  void* small = HEAP_alloc_huge(gsv, h, 8191, -1);
  size_t seg = HEAP_size(gsv, h);
  void* huge = HEAP_alloc_huge(gsv, h, 8192, -1);
  EXPECT_EQ(HEAP_size(gsv, h), seg + 8192);
  EXPECT_EQ(HEAP_block_size(gsv, h, huge), 8192u);
  std::memset(small, 'a', 8191);
  // Moves the contents from a segment to a huge block; the 91809 bytes past the old 8191 must be
  // zero.
  void* grown = HEAP_realloc_huge(gsv, h, small, 100000, -1);
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(Holds(grown, 8191, 'a'));
  EXPECT_TRUE(Holds(static_cast<char*>(grown) + 8191, 100000 - 8191, 0));
  // Goes the other way, from a huge block back into a segment, keeping only the first 300 bytes.
  void* shrunk = HEAP_realloc_huge(gsv, h, grown, 300, -1);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_TRUE(Holds(shrunk, 300, 'a'));
  EXPECT_EQ(HEAP_free_huge(gsv, h, shrunk), 0);
  EXPECT_EQ(HEAP_free_huge(gsv, h, huge), 0);
  EXPECT_EQ(HEAP_free_huge(gsv, h, huge), -2);
  msgs.clear();
  EXPECT_EQ(HEAP_size(gsv, h), 0u);
  HEAP_destroy(gsv, h);
}

TEST_F(HeapTest, ReserveIsGivenUpOnceAndTakenBack) {
  int calls = 0;
  // The callback gets the address of calls, so the heap must be destroyed before this function
  // returns.
  Heap* h = HEAP_create_spare(gsv, 0, 0, "spare", 8192,
                              [](_GsvRec*, void* arg) { ++*static_cast<int*>(arg); }, &calls);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(HEAP_has_spare(gsv, h), 1);
  // Fill the segments, then forbid further low-level allocations.
  std::vector<void*> blocks;
  while (HEAP_size(gsv, h) < 40000) blocks.push_back(HEAP_alloc(gsv, h, 4000, -1));
  void* filler;
  // After each success the memory limit is set to what is live at that moment. Requests then use
  // up the room left in the segments, next the room freed by giving up the reserve, and at last
  // fail, which ends the loop.
  while ((filler = HEAP_alloc(gsv, h, 4000, -1)) != nullptr) {
    blocks.push_back(filler);
    MEM_safety(gsv, gsv->mem_live);
  }
  // The loop ended on the first failure after the reserve: it must have
  // been given up once (and the allocation it freed room for succeeded).
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(HEAP_has_spare(gsv, h), 0);
  // Takes the limit away; with it still in place the free below could not get memory for the
  // reserve.
  gsv->mem_limit = 0;
  EXPECT_EQ(HEAP_free(gsv, h, blocks.back()), 0);
  blocks.pop_back();
  EXPECT_EQ(HEAP_has_spare(gsv, h), 1) << "taken again at the next free";
  EXPECT_EQ(HEAP_check(gsv, h, 0), 0);
  HEAP_destroy(gsv, h);
}

// The free that follows a shortage may be that of a huge block, through
// either free call: it gives memory back as well, and the reserve is taken
// again then too.
TEST_F(HeapTest, ReserveIsTakenBackWhenAHugeBlockIsFreed) {
  // Both passes share one kernel record. The second starts without a limit only because the first
  // set mem_limit back to 0.
  for (bool through_huge_call : {true, false}) {
    Heap* h = HEAP_create_spare(gsv, 0, 0, "spare", 8192, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    void* huge = HEAP_alloc_huge(gsv, h, 20000, -1);
    ASSERT_NE(huge, nullptr);
    std::vector<void*> blocks;
    void* filler;
    while ((filler = HEAP_alloc(gsv, h, 4000, -1)) != nullptr) {
      blocks.push_back(filler);
      MEM_safety(gsv, gsv->mem_live);
    }
    ASSERT_EQ(HEAP_has_spare(gsv, h), 0) << "the shortage gave the reserve up";
    gsv->mem_limit = 0;
    // The shortage itself reports errors, which would otherwise fail the check for an empty list
    // below.
    msgs.clear();
    EXPECT_EQ(through_huge_call ? HEAP_free_huge(gsv, h, huge) : HEAP_free(gsv, h, huge), 0);
    EXPECT_EQ(HEAP_has_spare(gsv, h), 1) << "taken again at the next free";
    EXPECT_EQ(HEAP_check(gsv, h, 0), 0);
    EXPECT_TRUE(Errors().empty());
    HEAP_destroy(gsv, h);
  }
}

TEST_F(HeapTest, CheckFindsAnOverrun) {
  Heap* h = HEAP_create(gsv, 0, 0, "overrun");
  char* a = static_cast<char*>(HEAP_alloc(gsv, h, 32, -1));
  HEAP_alloc(gsv, h, 32, -1);
  // Passing here shows that the failure below comes from the overrun and from nothing earlier.
  EXPECT_EQ(HEAP_check(gsv, h, 0), 0);
  // 48 bytes are the block's 32 plus the 16 that follow it.
  std::memset(a, 0x77, 48);  // runs into the next block's header
  EXPECT_EQ(HEAP_check(gsv, h, 0), -2);
  EXPECT_EQ(Errors(), std::vector<std::string>{"Internal error: HEAP_check Failed"});
  std::memset(a + 32, 0, 16);
  HEAP_destroy(gsv, h);
}

TEST_F(HeapTest, DefaultHeapAndReports) {
  EXPECT_EQ(HEAP0_has_spare(gsv), 1);
  EXPECT_STREQ(HEAP_name(gsv->heap0), "HEAP0");
  msgs.clear();
  EXPECT_EQ(HEAP0_check(gsv, 1), 0);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].number, MN_HEAP_REPORT);
  EXPECT_EQ(msgs[0].cls, MC_INFO);
  // The dump reports every heap (size, previous size, segments, huge
  // blocks) at class 7, each followed by its check report.
  Heap* h = HEAP_create(gsv, 0, 0, "second");
  // At 10000 bytes this is a huge block, so the heap has no segment at all and the report's
  // numbers can be given exactly.
  HEAP_alloc_huge(gsv, h, 10000, -1);
  // The bits of 31 are classes 0 to 4; the added bit lets the dump's MC_DEBUG lines reach the
  // handler too.
  MsgClassPushMask(gsv, 31 | (1 << MC_DEBUG));
  msgs.clear();
  EXPECT_EQ(HEAP_dump(gsv, nullptr), 0);
  // HEAP0 first, then the other heaps (packages may have made some).
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs.size() % 2, 0u);
  EXPECT_EQ(msgs[0].cls, MC_DEBUG);
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the heap's name.
  EXPECT_EQ(msgs[0].text.rfind("Heap HEAP0: ", 0), 0u) << msgs[0].text;
  size_t i = 0;
  while (i < msgs.size() && msgs[i].text.rfind("Heap second: ", 0) != 0) ++i;
  ASSERT_LT(i + 1, msgs.size());
  EXPECT_EQ(msgs[i].text, "Heap second: 10000 bytes (was -1), 0 segments, 1 huge blocks");
  EXPECT_EQ(msgs[i + 1].cls, MC_INFO);
  EXPECT_EQ(msgs[i + 1].text, "Heap check: 10000 bytes in 1 huge blocks, 0 blocks used, 0 free");
  msgs.clear();
  HEAP_dump(gsv, h);
  // The first dump stored the size it saw, so "was" is now 10000 instead of -1. Given a heap, the
  // dump starts with that heap and not with HEAP0.
  EXPECT_EQ(msgs[0].text, "Heap second: 10000 bytes (was 10000), 0 segments, 1 huge blocks");
  HEAP_destroy(gsv, h);
  // With its terminator this takes 40001 bytes, more than HEAP_MAX_BLOCK, so the copy can't be a
  // plain block.
  std::string longtext(40000, 'L');
  char* l = HEAP0_strcpy(gsv, longtext.c_str());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l, longtext);
  EXPECT_EQ(HEAP0_free(gsv, l), 0);
  char* s = HEAP0_strcpy(gsv, "text");
  EXPECT_STREQ(s, "text");
  HEAP0_free(gsv, s);
}

// Ordinals count from 1 in the order of allocation, so items[i - 1] has ordinal i. Both directions
// must keep agreeing while the pool grows and after items are freed and reused.
TEST_F(HeapTest, PoolOrdinalsAreStable) {
  MPOOL* pool = nullptr;
  ASSERT_EQ(MPOOL_create(gsv, &pool, 5, 100), 0);
  std::vector<void*> items;
  for (long i = 1; i <= 1000; ++i) {
    long ord = 0;
    void* it = MPOOL_alloc(gsv, pool, &ord);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(ord, i);
    EXPECT_EQ(MPOOL_nth(gsv, pool, ord), it);
    std::memset(it, 0x55, 6);
    items.push_back(it);
  }
  EXPECT_EQ(MPOOL_nth(gsv, pool, 0), nullptr);
  EXPECT_EQ(MPOOL_nth(gsv, pool, 1001), nullptr);
  EXPECT_EQ(MPOOLi_numfree(gsv, pool), 0);
  EXPECT_EQ(MPOOL_free(gsv, pool, items[499], 500), 0);
  // A null item frees by ordinal alone.
  EXPECT_EQ(MPOOL_free(gsv, pool, nullptr, 7), 0);
  EXPECT_EQ(MPOOLi_numfree(gsv, pool), 2);
  EXPECT_EQ(MPOOL_free(gsv, pool, nullptr, 7), -2) << "double free";
  // items[3] has ordinal 4, not 5.
  EXPECT_EQ(MPOOL_free(gsv, pool, items[3], 5), -2) << "item and ordinal disagree";
  msgs.clear();
  long ord = 0;
  // The item freed last comes back first: 7, then 500. The two refused frees in between must not
  // have changed that order.
  void* again = MPOOL_alloc(gsv, pool, &ord);
  EXPECT_EQ(ord, 7);
  EXPECT_EQ(again, items[6]);
  // The item held 0x55 bytes, so it has to be cleared again on reuse.
  EXPECT_TRUE(Holds(again, 6, 0));
  again = MPOOL_alloc(gsv, pool, &ord);
  EXPECT_EQ(ord, 500);
  EXPECT_EQ(MPOOL_nth(gsv, pool, 500), items[499]);
  MPOOL_destroy(gsv, pool);
}

TEST_F(HeapTest, AllocatorObjectOwnsItsHeap) {
  VHeapAllocator* a = VHeapAllocatorNew(gsv, "objects");
  ASSERT_NE(a, nullptr);
  VAllocator* ops = &a->ops;
  char* p = static_cast<char*>(VMemBCopy(ops, "abcdef", 7));
  EXPECT_STREQ(p, "abcdef");
  // Larger than HEAP_MAX_BLOCK, so the object's calls must handle huge blocks as well as plain
  // ones.
  void* big = ops->alloc(ops, 50000);
  big = ops->realloc(ops, big, 60000);
  ASSERT_NE(big, nullptr);
  ops->free(ops, big);
  ops->free(ops, p);
  ops->del(ops);  // destroys the heap with the object
  EXPECT_EQ(HEAP_check(gsv, gsv->heap0, 0), 0);
}

TEST_F(HeapTest, ProtectedHeapSharedByThreads) {
  // An allocator object's heap is protected: threads may share it.
  VHeapAllocator* a = VHeapAllocatorNew(gsv, "shared");
  ASSERT_NE(a, nullptr);
  std::vector<std::thread> threads;
  // One counter per thread, read only after the joins, so the counters need no lock.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([a, t, &bad] {
      std::mt19937 rng{static_cast<unsigned>(t)};
      std::vector<std::pair<unsigned char*, size_t>> mine;
      for (int i = 0; i < 3000; ++i) {
        // Allocates about two times in three, so a thread ends with roughly 1000 blocks live and
        // the heap stays busy.
        if (mine.empty() || rng() % 3) {
          size_t n = 1 + rng() % (rng() % 10 ? 300 : 12000);
          auto* p = static_cast<unsigned char*>(a->ops.alloc(&a->ops, n));
          if (!p) { ++bad[size_t(t)]; continue; }
          // Threads write different bytes, 1 to 4, so a block handed to two of them shows up as a
          // wrong fill.
          std::memset(p, t + 1, n);
          mine.push_back({p, n});
        } else {
          size_t k = rng() % mine.size();
          if (!Holds(mine[k].first, mine[k].second, static_cast<unsigned char>(t + 1))) ++bad[size_t(t)];
          a->ops.free(&a->ops, mine[k].first);
          // Order doesn't matter here, so the last entry fills the gap.
          mine[k] = mine.back();
          mine.pop_back();
        }
      }
      for (auto& [p, n] : mine) a->ops.free(&a->ops, p);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
  // Only done after the joins, when no thread is changing the heap any more.
  EXPECT_EQ(HEAP_check(gsv, a->heap, 0), 0);
  EXPECT_TRUE(Errors().empty());
  VHeapAllocatorDestroy(a);
}

// The lowest byte is stored first: 0x123456 becomes 56 34 12. A wider value loses its top byte, so
// 0xFFFFFFFF reads back as 0xFFFFFF.
TEST(MemTest, ThreeByteIntegers) {
  unsigned char b[3];
  MEM_set_threep(b, 0x123456);
  EXPECT_EQ(b[0], 0x56);
  EXPECT_EQ(b[2], 0x12);
  EXPECT_EQ(MEM_threep(b), 0x123456u);
  MEM_set_threep(b, 0xFFFFFFFF);
  EXPECT_EQ(MEM_threep(b), 0xFFFFFFu);
}

}  // namespace
