// Allocation failure: the N-th low-level allocation of the engine (N = 1,
// 2, ... until the operation no longer reaches it) fails while a database
// is opened, written and closed. Each time the failure is reported, the
// database keeps its old records, and nothing leaks: the engine's live
// allocation count returns to where it was (and the sanitizer's leak check
// covers what the engine does not count).
#include "tests/engine/engine_e2e.h"

#include <cstdlib>

#include "engine/storage/storage_pkgs.h"

namespace {

using namespace e2e;

long g_nth = 0, g_count = 0;
bool g_failed = false;

void *CountingAlloc(size_t n) {
  if (g_nth > 0 && ++g_count == g_nth) {
    g_failed = true;
    return nullptr;
  }
  return std::malloc(n);
}

void Arm(long nth) {
  g_nth = nth;
  g_count = 0;
  g_failed = false;
}

// Opens the database, adds records [kOld, kNew), closes it. 0 or MSG_FAIL.
constexpr long kOld = 40, kNew = 70;
int OpenWriteClose(_GsvRec *gsv, const std::string &path) {
  VDB *db = nullptr;
  if (VDB_open(gsv, &db, path.c_str(), VDB_OPEN_RW) != 0) return MSG_FAIL;
  int rc = 0;
  if (!WriteRecords(gsv, db, kOld, kNew).empty()) rc = MSG_FAIL;
  if (VDB_destroy(gsv, db) != 0) rc = MSG_FAIL;
  return rc;
}

TEST(AllocationFailure, OpenWriteCloseReportsTheFailureAndLeaksNothing) {
  Scratch s;
  WriteClass(s);
  const std::string tmpl = s.P("t.ddd");
  {
    Kernel k;
    ASSERT_EQ(MakeDatabase(k.gsv, tmpl, kOld), "") << k.Text();
  }
  Kernel k([](UtlInitOptions &o) {
    o.mem_alloc = CountingAlloc;
    o.mem_free = std::free;
  });
  ASSERT_NE(k.gsv, nullptr);
  // One clean run first: heaps grow to their working size, and the number
  // of allocations is known.
  std::filesystem::copy_file(tmpl, s.P("w.ddd"));
  Arm(0);
  ASSERT_EQ(OpenWriteClose(k.gsv, s.P("w.ddd")), 0) << k.Text();
  long total = 0;
  for (long n = 1;; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    const std::string path = s.P("d" + std::to_string(n) + ".ddd");
    std::filesystem::copy_file(tmpl, path);
    long before = k.gsv->mem_live;
    k.msgs.clear();
    Arm(n);
    int rc = OpenWriteClose(k.gsv, path);
    bool failed = g_failed;
    Arm(0);
    EXPECT_EQ(k.gsv->mem_live, before) << "engine allocations leaked";
    if (!failed) {
      EXPECT_EQ(rc, 0) << k.Text();
      total = n - 1;
      break;
    }
    EXPECT_NE(rc, 0) << "the failure was not reported";
    EXPECT_FALSE(k.msgs.empty()) << "no message";
    VDB *db = nullptr;
    ASSERT_EQ(VDB_open(k.gsv, &db, path.c_str(), 0), 0) << k.Text();
    EXPECT_EQ(CheckRecords(k.gsv, db, 0, kOld), "");
    EXPECT_EQ(VDB_destroy(k.gsv, db), 0);
    if (n > 10000) FAIL() << "no end to the allocations";
  }
  EXPECT_GT(total, 0);
  std::printf("%ld allocations failed in turn\n", total);
}

}  // namespace
