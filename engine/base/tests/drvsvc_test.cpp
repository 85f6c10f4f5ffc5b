// Tests of the interface services the engine layers use: the callback
// dispatcher (call shapes, 16-bit results, depth, saved per-task state),
// handle objects and output records, handle arrays, the per-call error
// record and the deferred-free list.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/base/drivers/drvtask.h"
#include "engine/base/drivers/zelsvc.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/memory/heap.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// What the last callback received. Arguments start at 0, so one that a shape doesn't pass reads as
// 0.
struct Seen {
  int calls = 0;
  intptr_t a[4] = {0, 0, 0, 0};
  int a5 = 0;
  int nargs = 0;
  int depth = 0;
};
Seen g_seen;
ZelEngineRec* g_engine = nullptr;
// What each callback answers through note. Tests set it to values beyond 16 bits to see what the
// dispatcher makes of them.
long g_result = 0;

// Shared end of the f functions. The nesting depth has to be read here, while the callback runs,
// because the dispatcher lowers it again before the test can look.
int note(int nargs) {
  g_seen.calls++;
  g_seen.nargs = nargs;
  g_seen.depth = g_engine ? g_engine->cb_depth : -1;
  return (int)g_result;
}
int f8(intptr_t a1, intptr_t a2) {
  g_seen.a[0] = a1;
  g_seen.a[1] = a2;
  return note(2);
}
// The short value follows the pointer-sized arguments directly, so here it comes third, and in f14
// fourth. It goes into a5 and not into a[], which keeps it apart from a real third argument.
int f10(intptr_t a1, intptr_t a2, int a5) {
  g_seen.a[0] = a1;
  g_seen.a[1] = a2;
  g_seen.a5 = a5;
  return note(3);
}
int f12(intptr_t a1, intptr_t a2, intptr_t a3) {
  g_seen.a[0] = a1;
  g_seen.a[1] = a2;
  g_seen.a[2] = a3;
  return note(3);
}
int f14(intptr_t a1, intptr_t a2, intptr_t a3, int a5) {
  g_seen.a[0] = a1;
  g_seen.a[1] = a2;
  g_seen.a[2] = a3;
  g_seen.a5 = a5;
  return note(4);
}
int f16(intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4) {
  g_seen.a[0] = a1;
  g_seen.a[1] = a2;
  g_seen.a[2] = a3;
  g_seen.a[3] = a4;
  return note(4);
}

class SvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(zeltest::StartKernel(&gsv_), 0);
    // The per-task record holds the recorded error code and the state saved around callbacks, so
    // it must exist before the services under test are called.
    ASSERT_EQ(UTL_task_rec_create(gsv_), 0);
    engine_ = static_cast<ZelEngineRec*>(
        ZelObjAllocX(gsv_, sizeof(ZelEngineRec), ZEL_H_ENGINE));
    ASSERT_NE(engine_, nullptr);
    // Linked both ways: ZelMakeCallBackX gets only the kernel record yet raises the engine's
    // cb_depth, while ZelSysErrorX starts from the engine and needs the task record.
    engine_->gsv = gsv_;
    gsv_->engine = engine_;
    g_engine = engine_;
    g_seen = Seen{};
    g_result = 0;
  }
  // Unhooks the engine before freeing it, so that UTL_destroy doesn't meet a pointer to released
  // memory.
  void TearDown() override {
    gsv_->engine = nullptr;
    ZelObjFreeX(gsv_, engine_);
    g_engine = nullptr;
    UTL_destroy(gsv_, 0);
  }
  _GsvRec* gsv_ = nullptr;
  ZelEngineRec* engine_ = nullptr;
};

TEST_F(SvcTest, CallShapesPassTheirArguments) {
  // a5 is a 16-bit value: 0x12345 arrives as 0x2345.
  struct Case {
    int shape;
    ZelAnyFn fn;
    int nargs;
    // Says which of the optional arguments the shape passes on; the others must stay at the 0 that
    // Seen starts with.
    bool has3, has4, has5;
  } cases[] = {
      {ZEL_CB_8, reinterpret_cast<ZelAnyFn>(&f8), 2, false, false, false},
      {ZEL_CB_10, reinterpret_cast<ZelAnyFn>(&f10), 3, false, false, true},
      {ZEL_CB_12, reinterpret_cast<ZelAnyFn>(&f12), 3, true, false, false},
      {ZEL_CB_14, reinterpret_cast<ZelAnyFn>(&f14), 4, true, false, true},
      {ZEL_CB_16, reinterpret_cast<ZelAnyFn>(&f16), 4, true, true, false},
  };
  int user = 0;
  intptr_t big = intptr_t(0x7ABCDEF012345678LL);  // pointer-sized user data
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    g_seen = Seen{};
    // Every shape gets the same full set of arguments, so a value showing up where the row says
    // false means the dispatcher picked the wrong call form.
    EXPECT_EQ(ZelMakeCallBackX(gsv_, c.shape, c.fn, big,
                               reinterpret_cast<intptr_t>(&user), 33, 44,
                               0x12345),
              0);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.nargs, c.nargs);
    EXPECT_EQ(g_seen.a[0], big);
    EXPECT_EQ(g_seen.a[1], reinterpret_cast<intptr_t>(&user));
    EXPECT_EQ(g_seen.a[2], c.has3 ? 33 : 0);
    EXPECT_EQ(g_seen.a[3], c.has4 ? 44 : 0);
    EXPECT_EQ(g_seen.a5, c.has5 ? 0x2345 : 0);
    EXPECT_EQ(g_seen.depth, 1);  // raised while the function runs
  }
  // The depth must balance, or the engine would go on believing that it is inside a callback.
  EXPECT_EQ(engine_->cb_depth, 0);
  // Shape 9 is none of the known ones, and the next call has no function; both give -2 without
  // calling anything.
  EXPECT_EQ(ZelMakeCallBackX(gsv_, 9, reinterpret_cast<ZelAnyFn>(&f8), 0, 0,
                             0, 0, 0),
            -2);
  EXPECT_EQ(ZelMakeCallBackX(gsv_, ZEL_CB_8, nullptr, 0, 0, 0, 0, 0), -2);
}

// The low 16 bits are kept and read as signed. 0x12345 keeps 0x2345, 65535 is 0xFFFF and reads as
// -1, and 32768 becomes -32768. A callback answering 65536 therefore looks like success.
TEST_F(SvcTest, ResultIsCutToSigned16Bits) {
  struct Case {
    long in;
    int out;
  } cases[] = {{0, 0},         {-2, -2},           {1, 1},
               {32767, 32767}, {32768, -32768},    {65535, -1},
               {65536, 0},     {0x12345, 0x2345},  {-65537, -1}};
  for (const auto& c : cases) {
    g_result = c.in;
    EXPECT_EQ(ZelMakeCallBackX(gsv_, ZEL_CB_8, reinterpret_cast<ZelAnyFn>(&f8),
                               0, 0, 0, 0, 0),
              c.out)
        << c.in;
  }
}

// A callback that calls the engine and records a failure of its own.
_GsvRec* g_gsv = nullptr;
// Overwrites the task record both directly and through ZelSysRecordError, as a callback would that
// calls the engine and fails there. Neither -99 nor -40 may be visible to the code that was
// running before the callback.
int meddle(intptr_t, intptr_t) {
  auto* t = static_cast<UtlTaskRec*>(g_gsv->task_rec);
  t->code = -99;
  t->search = &g_gsv;
  ZelSysRecordError(g_gsv, -40);
  return 0;
}

TEST_F(SvcTest, PerTaskRecordIsSavedAroundCallbacks) {
  g_gsv = gsv_;
  ZelSysRecordError(gsv_, -22);
  auto* t = static_cast<UtlTaskRec*>(gsv_->task_rec);
  // Only its address is used, as a recognisable pointer to find again after the callback.
  int marker;
  t->collection = &marker;
  ASSERT_EQ(ZelMakeCallBackX(gsv_, ZEL_CB_8,
                             reinterpret_cast<ZelAnyFn>(&meddle), 0, 0, 0, 0,
                             0),
            0);
  EXPECT_EQ(ZelSysRecordedError(gsv_), -22);
  EXPECT_EQ(t->collection, &marker);
  EXPECT_EQ(t->search, nullptr);
  // The recorded code replaces a generic failure once, then is cleared.
  EXPECT_EQ(ZelSysErrorX(engine_, -2), -22);
  EXPECT_EQ(ZelSysErrorX(engine_, -2), -2);
  ZelSysRecordError(gsv_, -11);
  EXPECT_EQ(ZelSysErrorX(engine_, 0), 0);  // other results pass unchanged
  // The 0 was returned as it was, yet the recorded -11 is gone: it is cleared whatever the result,
  // and can't leak into a later failure.
  EXPECT_EQ(ZelSysRecordedError(gsv_), 0);
  // This result is cut to 16 bits as well: 70000 becomes 4464.
  EXPECT_EQ(ZelSysErrorX(engine_, 70000), 70000 - 65536);
}

TEST_F(SvcTest, ObjectsAndOutputRecords) {
  auto* kb = static_cast<ZelHandle*>(ZelObjAllocX(gsv_, 64, ZEL_H_KB));
  ASSERT_NE(kb, nullptr);
  EXPECT_EQ(kb->type, uint32_t(ZEL_H_KB));
  EXPECT_EQ(kb->link, nullptr);
  ZelObjFreeX(gsv_, kb);
  ZelObjFreeX(gsv_, nullptr);

  // An output record starts with its own size in two bytes, then 'V' and a version byte, all
  // filled in by the allocation.
  auto* rec = static_cast<unsigned char*>(ZelOutAllocX(gsv_, 56));
  ASSERT_NE(rec, nullptr);
  uint16_t size;
  std::memcpy(&size, rec, 2);
  EXPECT_EQ(size, 56);
  EXPECT_EQ(rec[2], 'V');
  EXPECT_EQ(rec[3], 1);
  ZelOutFreeX(gsv_, rec);
  ZelOutFreeX(gsv_, nullptr);
  // The size field has 16 bits and can't express 70000, so the request is refused and the reason
  // recorded.
  EXPECT_EQ(ZelOutAllocX(gsv_, 70000), nullptr);
  EXPECT_EQ(ZelSysRecordedError(gsv_), ZEL_ERR_NOMEM);
}

TEST_F(SvcTest, ArraysGrowByFourAndCheckHandleTypes) {
  ZelArray a{};
  int v[10];
  for (int i = 0; i < 9; i++) {
    ASSERT_EQ(ZelArrayAppendX(gsv_, &a, &v[i]), 0);
    // Capacity moves in steps of four: index 3 still fits in 4, index 4 needs 8 and index 8 needs
    // 12.
    EXPECT_EQ(a.capacity, (i / 4 + 1) * 4) << i;
  }
  EXPECT_EQ(a.count, 9);
  // Deleting closes the gap and keeps the order, so v[1] moves to the front and v[8] to position
  // 7.
  EXPECT_EQ(ZelArrayDeleteX(gsv_, &a, &v[0]), 0);
  EXPECT_EQ(a.count, 8);
  EXPECT_EQ(a.items[0], &v[1]);
  EXPECT_EQ(a.items[7], &v[8]);
  EXPECT_EQ(ZelArrayDeleteX(gsv_, &a, &v[0]), 1);
  EXPECT_EQ(ZelArrayDeleteX(gsv_, &a, &v[8]), 0);
  EXPECT_EQ(a.items[6], &v[7]);
  ZelArrayFree(gsv_, &a);
  EXPECT_EQ(a.capacity, 0);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.items, nullptr);
  // A freed array is a valid empty one: looking for an item gives 1, not found.
  EXPECT_EQ(ZelArrayDeleteX(gsv_, &a, &v[0]), 1);

  // Copies: capacity count + 4; type checks; room only.
  auto* s1 = static_cast<ZelHandle*>(ZelObjAllocX(gsv_, 32, ZEL_H_SEARCH));
  auto* s2 = static_cast<ZelHandle*>(ZelObjAllocX(gsv_, 32, ZEL_H_SEARCH));
  auto* kb = static_cast<ZelHandle*>(ZelObjAllocX(gsv_, 32, ZEL_H_KB));
  void* good[] = {s1, s2};
  ASSERT_EQ(ZelArrayCopyX(gsv_, ZEL_H_SEARCH, &a, 2, good), 0);
  EXPECT_EQ(a.capacity, 6);
  EXPECT_EQ(a.count, 2);
  EXPECT_EQ(a.items[1], s2);
  // A bad handle anywhere leaves the array as it was: its items, its count
  // and its capacity, whether the copy fits (items would be overwritten)
  // or not (the array would be freed and grown).
  void* fits[] = {s2, s1, kb};       // 3 <= capacity 6
  // The wrong handle comes last on purpose. Code that copied while checking would already have
  // replaced earlier items, or freed the old block, before reaching it.
  void* grows[8] = {s2, s1, s2, s1, s2, s1, s2, kb};  // 8 > capacity 6
  struct Case {
    const char* what;
    int n;
    void** values;
  };
  for (const Case& c : {Case{"fits", 3, fits}, Case{"grows", 8, grows}}) {
    SCOPED_TRACE(c.what);
    void** items = a.items;
    // Clears any recorded code, so that the one fetched below comes from this copy.
    ZelSysRecordError(gsv_, 0);
    EXPECT_EQ(ZelArrayCopyX(gsv_, ZEL_H_SEARCH, &a, c.n, c.values), -2);
    EXPECT_EQ(ZelSysErrorX(engine_, -2), ZEL_ERR_HANDLE);
    EXPECT_EQ(a.items, items);
    EXPECT_EQ(a.capacity, 6);
    ASSERT_EQ(a.count, 2);
    EXPECT_EQ(a.items[0], s1);
    EXPECT_EQ(a.items[1], s2);
  }
  void* mixed[] = {s1, kb, s2};
  void* withnull[] = {nullptr};
  // With a type given, a null handle counts as a bad one.
  EXPECT_EQ(ZelArrayCopyX(gsv_, ZEL_H_SEARCH, &a, 1, withnull), -2);
  EXPECT_EQ(ZelSysErrorX(engine_, -2), ZEL_ERR_HANDLE);
  EXPECT_EQ(ZelArrayCopyX(gsv_, 0, &a, 3, mixed), 0);  // no type: as given
  EXPECT_EQ(a.count, 3);
  // Without values only room is made: ten exceeds the capacity of 6, so the array grows to 10 + 4.
  EXPECT_EQ(ZelArrayCopyX(gsv_, 0, &a, 10, nullptr), 0);
  EXPECT_EQ(a.count, 10);
  EXPECT_EQ(a.capacity, 14);
  // Releases only the array's own storage. The handles in it aren't owned by it and are freed
  // separately.
  ZelArrayFree(gsv_, &a);
  for (auto* h : {s1, s2, kb}) ZelObjFreeX(gsv_, h);
}

TEST_F(SvcTest, DeferredFreeListQueuesHandlesOnce) {
  auto* s1 = static_cast<ZelHandle*>(ZelObjAllocX(gsv_, 32, ZEL_H_SEARCH));
  auto* s2 = static_cast<ZelHandle*>(ZelObjAllocX(gsv_, 32, ZEL_H_ASSIST));
  engine_->h.link = ZelFreeListEnd();
  // Each handle is put in front, so the list reads from newest to oldest: engine, s2, s1, end
  // marker.
  EXPECT_EQ(ZelSysFreeListAppend(engine_, s1), 0);
  EXPECT_EQ(ZelSysFreeListAppend(engine_, s2), 0);
  EXPECT_EQ(engine_->h.link, s2);
  EXPECT_EQ(s2->link, s1);
  EXPECT_EQ(s1->link, ZelFreeListEnd());  // non-null: guards refuse it
  // A handle whose link is set is already queued. The end marker is non-null for this reason: s1
  // is last in the list and would otherwise look free to add again.
  EXPECT_EQ(ZelSysFreeListAppend(engine_, s1), ZEL_ERR_HANDLE);
  EXPECT_EQ(ZelSysFreeListAppend(engine_, nullptr), ZEL_ERR_HANDLE);
  ZelObjFreeX(gsv_, s1);
  ZelObjFreeX(gsv_, s2);
}

}  // namespace

namespace {
_ZelCollectionStatusCBArg g_status;
int g_status_calls = 0;
intptr_t g_status_user = 0;
// Copies the whole record while the call is running, so the test can check its fields afterwards
// without relying on the record's lifetime.
int status_cb(intptr_t user, intptr_t rec) {
  g_status_calls++;
  g_status_user = user;
  std::memcpy(&g_status, reinterpret_cast<void*>(rec), sizeof g_status);
  return (int)g_result;
}
}  // namespace

TEST_F(SvcTest, ProcessedCallbackOnlyWithTheProgressMaskBit) {
  ZelSessionRec session{};
  session.engine = engine_;
  ZelCollectionRec coll{};
  coll.session = &session;
  coll.status_cb = reinterpret_cast<ZelAnyFn>(status_cb);
  // A pointer the test can recognise; it must come back as the callback's first argument.
  coll.status_arg = &coll;
  g_status_calls = 0;

  EXPECT_EQ(ZelAdminMakeProcessedCB(&coll, 3, 1, 0, 50), 0);
  EXPECT_EQ(g_status_calls, 0);  // mask bit 0x400 clear: no call

  coll.status_mask = 0x400;
  EXPECT_EQ(ZelAdminMakeProcessedCB(&coll, 3, 1, 0, 50), 0);
  ASSERT_EQ(g_status_calls, 1);
  EXPECT_EQ(g_status_user, reinterpret_cast<intptr_t>(&coll));
  EXPECT_EQ(g_status.h.size, sizeof(_ZelCollectionStatusCBArg));
  EXPECT_EQ(g_status.h.magic, 'V');
  EXPECT_EQ(g_status.h.version, 1);
  EXPECT_EQ(g_status.session, &session);
  EXPECT_EQ(g_status.collection, &coll);
  EXPECT_EQ(g_status.code, 3);
  EXPECT_EQ(g_status.kind, 1);
  // The caller passes 50 and the record carries ten times that.
  EXPECT_EQ(g_status.permille, 500);

  g_result = -2;  // the answer -2 is passed on; others count as success
  EXPECT_EQ(ZelAdminMakeProcessedCB(&coll, 3, 1, 0, 90), -2);
  g_result = 7;
  EXPECT_EQ(ZelAdminMakeProcessedCB(&coll, 3, 1, 0, 90), 0);
}

TEST_F(SvcTest, PddFullNameIsTheDirectoryAndAnEightDigitNumber) {
  ZelSessionRec session{};
  session.engine = engine_;
  ZelCollectionRec coll{};
  coll.session = &session;
  // A writable array, not a literal, since it is assigned to a field of the record.
  char dir[] = "/coll/parts";
  coll.pdd_dir = dir;
  char buf[256];
  EXPECT_EQ(ZelPddFullName(&coll, 12, buf), buf);
  EXPECT_STREQ(buf, "/coll/parts/00000012");
  // With no buffer given, the name is returned in memory the caller must free from heap0. Eight
  // digits are a minimum: the nine of 123456789 are kept.
  char* copy = ZelPddFullName(&coll, 123456789, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "/coll/parts/123456789");
  HEAP_free(gsv_, gsv_->heap0, copy);
}
