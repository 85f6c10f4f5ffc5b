// Carda sets on disk: a tree built through the user edit layer, pushed and
// read back; free numbers, the name index, orphans, set kinds, the carda
// cap, a push that fails part-way, the frozen set descriptor, and a
// process killed while it pushes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/query/crd.h"
#include "engine/query/crdotl.h"
#include "engine/query/crdtdb.h"
#include "engine/query/pqcarda.h"
#include "engine/query/query_pkgs.h"
#include "engine/storage/vdb.h"
#include "tests/support/support.h"

namespace {

// The build's install tree (for the set template) and a small block cache
// (64 pages), so that a large retained write overflows it.
void InstallTree(UtlInitOptions& o) {
  o.common = ZEL_BUILD_INSTALL_DIR;
  o.cache_pages = 64;
}

// Prints more than a reader needs, because the strings are mostly compared with each other before
// and after a trip to disk: modifiers as the number op >> 8, the argument after a slash, the name
// in braces, then value, links and children. A difference in any of these shows up as a different
// string.
std::string Tree(_GsvRec* gsv, CrdTopHandle h, int depth = 0) {
  if (depth > 50) return "...";
  OpCode op = CRD_op(gsv, h);
  std::string s = TpOpDesc[op & OP_ROW].name;
  if (op & OP_MODS) s += "+" + std::to_string(op >> 8);
  // An argument of 0 is not printed, so a carda without one and a carda with 0 look the same.
  if (int32_t a = CRD_sugar_int(gsv, h, CRDA_OPARG)) s += "/" + std::to_string(a);
  if (const char* n = CRD_sugar_text(gsv, h, CRDA_NAME)) s += std::string("{") + n + "}";
  if (const char* v = CRD_sugar_text(gsv, h, CRDA_VALUE)) s += std::string(":") + v;
  if (!CRD_sugar_int(gsv, h, CRDA_CHILD)) return s;
  s += "(";
  // bounded: a damaged set fails the test rather than hanging it
  CrdTopHandle l = CRD_nth_child(gsv, h, 0);
  for (int n = 0; l; l = CRD_link_next(gsv, l), n++) {
    if (n > CRD_MAX_LINKS) return s + "...)";
    if (n) s += ",";
    CrdLinkInfo info{};
    CRDlnk_getinfo(gsv, l, &info);
    if (info.negate) s += "!";
    if (info.weight != CRD_NO_WEIGHT) s += "[" + std::to_string(info.weight) + "]";
    s += Tree(gsv, CRD_link_child(gsv, l), depth + 1);
  }
  return s + ")";
}

// The sets here are opened and closed by the tests themselves, so SetUp initialises the package
// without starting a session. Two members carry results from BuildAndPush to the checks: expected,
// the printed tree, and number, the carda's number in the set.
class CrdSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    ASSERT_EQ(CRD_initialize(k.gsv), 0);
    path = dir.path() + "/cards.std";
    // These settings go to PqStrToCarda with each query text, so trees parsed in different tests
    // come out under the same rules.
    cfg.autoop = 1;
    cfg.defleaf = TPOP_STEM;
    cfg.defphrs = TPOP_PHRASE;
    cfg.defcomb = TPOP_ACCRUE;
  }
  // Returns null when the open fails, with the failure already recorded, so callers test the
  // pointer before they go on. The caller owns the store and ends it with CRDtdb_destroy.
  CrdStore* Open(uint32_t flags, const std::string& p = "") {
    CrdStore* s = nullptr;
    EXPECT_EQ(CRDtdb_create(k.gsv, &s, (p.empty() ? path : p).c_str(), flags, 1), 0)
        << k.log.Text();
    return s;
  }
  // CRDS_CREATE lets the open make a file that is not there yet; without it a missing file is an
  // error.
  static constexpr uint32_t kSysWrite = CRDS_SYSTEM | CRDS_LEVELS | CRDS_WRITE | CRDS_CREATE;
  // A named tree made in an edit layer over a new set, pushed.
  void BuildAndPush() {
    CrdStore* set = Open(kSysWrite);
    ASSERT_NE(set, nullptr);
    CrdStore* layer = nullptr;
    ASSERT_EQ(CRDted_create(k.gsv, &layer, set, CRDS_LEVELS | CRDS_SYSTEM | CRDS_CREATE), 0);
    CrdTopHandle h = 0, named = 0, l = 0;
    // The parsed tree is made in the layer, not in the set, and nothing reaches the file before
    // the push.
    ASSERT_EQ(PqStrToCarda(k.gsv, "[30] apple, \"red fruit\" Near/3 pear, title = x y", &cfg, layer,
                           &h, nullptr),
              0);
    ASSERT_EQ(CRDtop_create(k.gsv, layer, "fruit", TPOP_ACCRUE, &named), 0);
    ASSERT_EQ(CRDlnk_create(k.gsv, &l, named, h, -1, nullptr), 0);
    // Taken from the layer before the push, so later comparisons set the file's content against
    // what was built in memory.
    expected = Tree(k.gsv, named);
    ASSERT_EQ(CRDted_push(k.gsv, layer), 0) << k.log.Text();
    // Only the number part of the handle is kept, for comparing the carda across different
    // openings of the set.
    number = named & CRD_NUMBER_MASK;
    // The layer reads through to the set below it, so it goes first.
    CRDted_destroy(k.gsv, layer);
    ASSERT_EQ(CRDtdb_destroy(k.gsv, set), 0);
  }
  zeltest::ScratchDir dir;
  // The scratch directory is declared before the kernel and so is destroyed after it, when the
  // kernel no longer uses files in it.
  zeltest::Kernel k{ZelQueryPackages, InstallTree};
  std::string path;
  PqParserCfg cfg{};
  std::string expected;
  uint32_t number = 0;
};

TEST_F(CrdSetTest, PushedTreeReadsBackReadOnly) {
  BuildAndPush();
  CrdStore* set = Open(CRDS_SYSTEM);
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(set->writable());
  // Mode 2 looks a name up, and without regard to case: the carda was pushed as "fruit".
  CrdTopHandle named = CRD_namemap(k.gsv, set, 2, "FRUIT", 0);
  ASSERT_NE(named, 0u);
  EXPECT_EQ(named & CRD_NUMBER_MASK, number);  // numbers made in the layer are kept
  EXPECT_EQ(Tree(k.gsv, named), expected);
  EXPECT_EQ(CRD_sugar_int(k.gsv, named, CRDA_LEVEL), 2);  // created, then linked
  long maxiid = 0, named_count = 0;
  CRD_getinfo(k.gsv, set, CRDI_MAXIID, &maxiid);
  CRD_getinfo(k.gsv, set, CRDI_NNAMED, &named_count);
  EXPECT_GT(maxiid, 0);
  // Only "fruit" has a name; the cardas that came from the parsed query have none and do not
  // count.
  EXPECT_EQ(named_count, 1);
  // a word carda has its instance id; the Accrue root needs none
  CrdTopHandle word = CRD_link_child(
      k.gsv, CRD_nth_child(k.gsv, CRD_link_child(k.gsv, CRD_nth_child(k.gsv, named, 0)), 0));
  EXPECT_GT(CRD_sugar_int(k.gsv, word, CRDA_IID), 0);
  CrdTopHandle h = 0;
  // Opened without CRDS_WRITE, the set refuses a new carda with a message number of its own rather
  // than a general failure.
  EXPECT_EQ(CRDtop_create(k.gsv, set, "x", TPOP_OR, &h), MN_CRD_READONLY);
  // reading through a fresh layer gives exactly the base's values
  CrdStore* layer = nullptr;
  ASSERT_EQ(CRDted_create(k.gsv, &layer, set, CRDS_LEVELS | CRDS_USER | CRDS_CREATE), 0);
  CrdTopHandle viaLayer = CRD_namemap(k.gsv, layer, 2, "fruit", 0);
  EXPECT_EQ(Tree(k.gsv, viaLayer), expected);
  CRDted_destroy(k.gsv, layer);
  CRDtdb_destroy(k.gsv, set);
}

TEST_F(CrdSetTest, FreeNumbersAndTheNameIndex) {
  CrdStore* set = Open(kSysWrite);
  ASSERT_NE(set, nullptr);
  CrdTopHandle a = 0, b = 0, c = 0;
  ASSERT_EQ(CRDtop_create(k.gsv, set, "a", TPOP_OR, &a), 0);
  ASSERT_EQ(CRDtop_create(k.gsv, set, "b", TPOP_OR, &b), 0);
  ASSERT_EQ(CRDtop_create(k.gsv, set, "c", TPOP_OR, &c), 0);
  // Freed numbers are handed out again from the most recent back. Deleting a and then b means that
  // "d" gets b's handle and "e" gets a's.
  ASSERT_EQ(CRDtop_delete(k.gsv, a, 1), 0);
  ASSERT_EQ(CRDtop_delete(k.gsv, b, 1), 0);
  CrdTopHandle n1 = 0, n2 = 0;
  ASSERT_EQ(CRDtop_create(k.gsv, set, "d", TPOP_OR, &n1), 0);
  ASSERT_EQ(CRDtop_create(k.gsv, set, "e", TPOP_OR, &n2), 0);
  EXPECT_EQ(n1, b);  // last freed first
  EXPECT_EQ(n2, a);
  ASSERT_EQ(CRDtop_rename(k.gsv, c, "c2"), 0);
  // Renaming a carda to the name it has must not add a second entry to the index; the count of 3
  // below would show it.
  ASSERT_EQ(CRDtop_rename(k.gsv, c, "c2"), 0);
  long count = 0;
  CRD_getinfo(k.gsv, set, CRDI_NNAMED, &count);
  EXPECT_EQ(count, 3);  // d, e, c2: one entry per name
  // An empty name takes the carda out of the index, so the count falls from 3 to 2, and "c2" is no
  // longer found.
  ASSERT_EQ(CRDtop_rename(k.gsv, c, ""), 0);
  CRD_getinfo(k.gsv, set, CRDI_NNAMED, &count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(CRD_namemap(k.gsv, set, 2, "c2", 0), 0u);
  // Mode 3 with no name gives the first entry in name order.
  EXPECT_EQ(CRD_namemap(k.gsv, set, 3, nullptr, 0), n1);  // "d" sorts first
  CRDtdb_destroy(k.gsv, set);
}

TEST_F(CrdSetTest, OrphansGoOnAWritableOpenOnly) {
  CrdStore* set = Open(kSysWrite);
  ASSERT_NE(set, nullptr);
  CrdTopHandle orphan = 0, named = 0;
  // An unnamed carda without a parent cannot be reached from anywhere, which makes it an orphan.
  // The named one beside it has no parent either, but its name keeps it.
  ASSERT_EQ(CRDtop_create(k.gsv, set, nullptr, TPOP_OR, &orphan), 0);
  ASSERT_EQ(CRDtop_create(k.gsv, set, "kept", TPOP_OR, &named), 0);
  CRDtdb_destroy(k.gsv, set);
  // The callback returns 0 to go on with the next carda. It captures nothing, as a plain function
  // pointer is wanted, so the counter travels through the void pointer.
  auto live = [&](CrdStore* s) {
    int n = 0;
    CRD_iterate(
        k.gsv, s, 3, [](_GsvRec*, CrdTopHandle, void* a) { return ++*(int*)a, 0; }, &n);
    return n;
  };
  set = Open(CRDS_SYSTEM);
  // A read-only open may not write, so it leaves the orphan where it is and both cardas are seen.
  // The writable open below drops it.
  EXPECT_EQ(live(set), 2);
  CRDtdb_destroy(k.gsv, set);
  set = Open(CRDS_SYSTEM | CRDS_LEVELS | CRDS_WRITE);
  EXPECT_EQ(live(set), 1);
  CRDtdb_destroy(k.gsv, set);
}

TEST_F(CrdSetTest, KindsMustMatch) {
  CRDtdb_destroy(k.gsv, Open(kSysWrite));
  std::string user = dir.path() + "/mine.utd";
  CRDtdb_destroy(k.gsv, Open(CRDS_USER | CRDS_LEVELS | CRDS_WRITE | CRDS_CREATE, user));
  CrdStore* s = nullptr;
  k.log.Clear();
  // The open logs two messages: the reason, that this is no system set, and then that the set
  // could not be opened.
  EXPECT_LT(CRDtdb_create(k.gsv, &s, user.c_str(), CRDS_SYSTEM, 1), 0);
  EXPECT_TRUE(k.log.Saw(MN_CRD_NOT_SYSTEM));
  EXPECT_TRUE(k.log.Saw(MN_CRD_SETOPEN));
  EXPECT_LT(CRDtdb_create(k.gsv, &s, path.c_str(), CRDS_USER, 1), 0);
  EXPECT_TRUE(k.log.Saw(MN_CRD_NOT_USER));
  // After the two failed opens of the wrong kind the pointer is still null, so there is no
  // half-open store to destroy.
  EXPECT_EQ(s, nullptr);
  EXPECT_LT(CRDtdb_create(k.gsv, &s, (dir.path() + "/none.std").c_str(), CRDS_SYSTEM, 1), 0);
}

TEST_F(CrdSetTest, TheCardaCapIsAClearError) {
  CrdStore* set = Open(CRDS_SYSTEM | CRDS_NOLEVELS | CRDS_WRITE | CRDS_CREATE);
  ASSERT_NE(set, nullptr);
  CrdStore* layer = nullptr;
  // The cardas are made in a layer that is never pushed, so reaching the cap costs no writing to
  // the set file.
  ASSERT_EQ(CRDted_create(k.gsv, &layer, set, CRDS_NOLEVELS | CRDS_SYSTEM), 0);
  CrdTopHandle h = 0;
  int rc = 0, made = 0;
  while ((rc = CRDtop_create(k.gsv, layer, nullptr, TPOP_OR, &h)) == 0) made++;
  // The loop ends at the first result that is not 0, and this makes sure that it was the cap and
  // no other error that ended it.
  EXPECT_EQ(rc, MN_CRD_TOO_MANY);
  EXPECT_EQ(made, CRD_MAX_CARDAS - 1);  // number 0 is the root
  CRDted_destroy(k.gsv, layer);
  CRDtdb_destroy(k.gsv, set);
}

// A push whose writes cannot all be kept fails and leaves the base as it
// was: the whole push is one retained write.
TEST_F(CrdSetTest, AFailedPushLeavesTheBaseUnchanged) {
  BuildAndPush();
  CrdStore* set = Open(CRDS_SYSTEM | CRDS_LEVELS | CRDS_WRITE);
  ASSERT_NE(set, nullptr);
  CrdStore* layer = nullptr;
  ASSERT_EQ(CRDted_create(k.gsv, &layer, set, CRDS_LEVELS | CRDS_SYSTEM), 0);
  // many cardas with long texts: more retained pages than the cache holds
  std::string text(3000, 'v');
  CrdTopHandle h = 0;
  int rc = 0;
  // The loop stops at the first error, so the assertion after it covers all the creations and all
  // the text writes.
  for (int i = 0; i < 3000 && rc == 0; i++) {
    rc = CRDtop_create(k.gsv, layer, ("n" + std::to_string(i)).c_str(), TPOP_OR, &h);
    if (rc == 0) rc = CRD_write_text(k.gsv, h, CRDA_ANNOT, text.c_str());
  }
  ASSERT_EQ(rc, 0);
  k.log.Clear();
  // The result is kept and tested later. Layer and set are closed first and the file is opened
  // afresh, so the checks see what is on disk and not what a cache or the layer still holds.
  int pushed = CRDted_push(k.gsv, layer);
  CRDted_destroy(k.gsv, layer);
  CRDtdb_destroy(k.gsv, set);
  set = Open(CRDS_SYSTEM);
  ASSERT_NE(set, nullptr);
  long cardas = 0;
  CRD_getinfo(k.gsv, set, CRDI_NCARDAS, &cardas);
  EXPECT_LT(pushed, 0);
  EXPECT_TRUE(k.log.Saw(MN_VCM_NOCAND)) << k.log.Text();
  EXPECT_EQ(Tree(k.gsv, CRD_namemap(k.gsv, set, 2, "fruit", 0)), expected);
  // "n0" was the first carda made in the layer; if even part of the push had been kept, it would
  // be the likeliest to show.
  EXPECT_EQ(CRD_namemap(k.gsv, set, 2, "n0", 0), 0u);
  // The set held a handful of cardas before, so a count under 100 rules out that a large share of
  // the 3000 unnamed or named entries was written.
  EXPECT_LT(cardas, 100);
  CRDtdb_destroy(k.gsv, set);
}

// A layer that protects its base lets the system's cardas be linked under
// new ones, and nothing else.
TEST_F(CrdSetTest, ProtectedSystemCardas) {
  BuildAndPush();
  CrdStore* set = Open(CRDS_SYSTEM | CRDS_LEVELS | CRDS_WRITE);
  ASSERT_NE(set, nullptr);
  CrdStore* layer = nullptr;
  ASSERT_EQ(
      CRDted_create(k.gsv, &layer, set, CRDS_PROTECT | CRDS_LEVELS | CRDS_SYSTEM | CRDS_CREATE), 0);
  CrdTopHandle fruit = CRD_namemap(k.gsv, layer, 2, "fruit", 0);
  ASSERT_NE(fruit, 0u);
  // A carda of the base counts as the system's when seen through the protecting layer, while
  // "mine", made in the layer below, does not.
  EXPECT_EQ(CRD_issysed(k.gsv, fruit, 0), 1);
  k.log.Clear();
  EXPECT_EQ(CRDtop_rename(k.gsv, fruit, "other"), MN_CRD_SYSPROTECT);
  EXPECT_EQ(CRDtop_delete(k.gsv, fruit, 1), MN_CRD_SYSPROTECT);
  EXPECT_TRUE(k.log.Saw(MN_CRD_SYSPROTECT));
  CrdTopHandle mine = 0, l = 0;
  ASSERT_EQ(CRDtop_create(k.gsv, layer, "mine", TPOP_ACCRUE, &mine), 0);
  EXPECT_EQ(CRD_issysed(k.gsv, mine, 0), 0);
  // The link gives fruit a new parent, which is the one change to a system carda that the
  // protection lets through. After the push fruit has one parent and its own tree prints as
  // before.
  ASSERT_EQ(CRDlnk_create(k.gsv, &l, mine, fruit, -1, nullptr), 0) << k.log.Text();
  ASSERT_EQ(CRDted_push(k.gsv, layer), 0) << k.log.Text();
  CRDted_destroy(k.gsv, layer);
  CRDtdb_destroy(k.gsv, set);
  set = Open(CRDS_SYSTEM);
  fruit = CRD_namemap(k.gsv, set, 2, "fruit", 0);
  EXPECT_EQ(Tree(k.gsv, fruit), expected);
  EXPECT_EQ(CRD_pcount(k.gsv, fruit), 1);
  // The new carda holds the whole of the old tree, so its text is expected wrapped in
  // "Accrue{mine}(" and a closing parenthesis.
  EXPECT_EQ(Tree(k.gsv, CRD_namemap(k.gsv, set, 2, "mine", 0)), "Accrue{mine}(" + expected + ")");
  CRDtdb_destroy(k.gsv, set);
}

// A process killed while it pushes leaves a set that opens whole, in the
// state of one push or another.
TEST_F(CrdSetTest, AKilledPushLeavesAWholeSet) {
  BuildAndPush();
  for (int round = 0; round < 4; round++) {
    // The child opens the set for itself, after the fork. It leaves by _exit with a number that
    // names the failed step, or is killed; it never returns into the test, where it would go on as
    // a second copy of the test program.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CrdStore* set = nullptr;
      if (CRDtdb_create(k.gsv, &set, path.c_str(), CRDS_SYSTEM | CRDS_LEVELS | CRDS_WRITE, 0) < 0)
        _exit(3);
      CrdStore* layer = nullptr;
      if (CRDted_create(k.gsv, &layer, set, CRDS_LEVELS | CRDS_SYSTEM) < 0) _exit(4);
      CrdTopHandle fruit = CRD_namemap(k.gsv, layer, 2, "fruit", 0);
      // Each turn changes the annotation of fruit, makes a word carda, gives it a value and links
      // it, all in one push. A push that was kept in part would show as a linked word without a
      // value. The changing length of the annotation makes its stored size vary as well.
      for (int i = 0;; i++) {
        std::string v = "v" + std::to_string(i) + std::string(200 + i % 50, 'x');
        CRD_write_text(k.gsv, fruit, CRDA_ANNOT, v.c_str());
        CrdTopHandle h = 0, l = 0;
        CRDtop_create(k.gsv, layer, nullptr, TPOP_WORD, &h);
        CRD_write_text(k.gsv, h, CRDA_VALUE, ("w" + std::to_string(i)).c_str());
        CRDlnk_create(k.gsv, &l, fruit, h, -1, nullptr);
        if (CRDted_push(k.gsv, layer) < 0) _exit(5);
      }
    }
    // The four rounds kill after about 20, 35, 50 and 65 milliseconds, so the signal arrives at
    // different points of the work. Each round goes on from the set the one before left behind.
    usleep(20000 + round * 15000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // If the child ended by itself, the exit code 3, 4 or 5 tells whether opening, layering or
    // pushing failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
    CrdStore* set = Open(CRDS_SYSTEM);
    ASSERT_NE(set, nullptr);
    CrdTopHandle fruit = CRD_namemap(k.gsv, set, 2, "fruit", 0);
    ASSERT_NE(fruit, 0u);
    // the first child is the query tree; the words pushed after it are
    // whole: each has its value
    std::string tree = Tree(k.gsv, fruit);
    // The closing parenthesis of expected is left out of the comparison, since the pushed words
    // follow the query tree inside it. The text up to there must be unchanged.
    EXPECT_EQ(tree.compare(0, expected.size() - 1, expected, 0, expected.size() - 1), 0) << tree;
    int links = 0;
    for (CrdTopHandle l = CRD_link_next(k.gsv, CRD_nth_child(k.gsv, fruit, 0)); l;
         l = CRD_link_next(k.gsv, l)) {
      // Counting the links keeps the loop finite should the list lead back into itself.
      ASSERT_LE(++links, CRD_MAX_LINKS) << "the child list of fruit runs in a circle";
      ASSERT_NE(CRD_sugar_text(k.gsv, CRD_link_child(k.gsv, l), CRDA_VALUE), nullptr)
          << "link " << links;
    }
    // The annotation may be missing, when the kill came before the first push was complete. If it
    // is there, it has to begin with the v that the child writes.
    if (const char* a = CRD_sugar_text(k.gsv, fruit, CRDA_ANNOT)) {
      EXPECT_EQ(a[0], 'v');
    }
    CRDtdb_destroy(k.gsv, set);
  }
}

// A set file whose link list runs in a circle (a damaged file) is refused
// when it opens, with a message, instead of hanging its readers; a circle
// made in memory stops every walk over it with the same message.
TEST_F(CrdSetTest, ALinkListInACircleIsAnErrorNotAHang) {
  BuildAndPush();
  {
    // The circle is made in the file itself, below the carda layer. The database is closed at the
    // end of this block, before the set is opened again.
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open(k.gsv, &db, path.c_str(), VDB_OPEN_RW), 0) << k.log.Text();
    long first = 0, second = 0;
    // The steps down are: fruit's first link, the carda that link leads to, that carda's first
    // link and the link after it. A 0 would mean that the list ends there.
    ASSERT_EQ(VDBN_read_integer(k.gsv, db, "CHILD", (long)number, &first), 0);
    ASSERT_NE(first, 0);
    // fruit -> its tree; the tree's root has several children
    long tree = 0;
    ASSERT_EQ(VDBN_read_integer(k.gsv, db, "LINK_CHILD", first, &tree), 0);
    ASSERT_EQ(VDBN_read_integer(k.gsv, db, "CHILD", tree, &first), 0);
    ASSERT_EQ(VDBN_read_integer(k.gsv, db, "NEXT_OF_PARENT", first, &second), 0);
    ASSERT_NE(second, 0);
    // The list now runs first, second, first, and so on; any links after the second are cut off.
    ASSERT_EQ(VDBN_write_integer(k.gsv, db, "NEXT_OF_PARENT", second, first),
              0);  // back to the first
    ASSERT_EQ(VDB_destroy(k.gsv, db), 0);
  }
  k.log.Clear();
  CrdStore* set = nullptr;
  // The open itself checks the lists, even when it is read-only, so no reader gets a store with a
  // circle in it.
  EXPECT_LT(CRDtdb_create(k.gsv, &set, path.c_str(), CRDS_SYSTEM, 1), 0);
  EXPECT_EQ(set, nullptr);
  EXPECT_TRUE(k.log.Saw(MN_CRD_CHAIN_LOOP)) << k.log.Text();
  EXPECT_TRUE(k.log.Saw(MN_CRD_SETOPEN)) << k.log.Text();

  // The same circle made in an edit layer over a whole set.
  ASSERT_EQ(CRDtdb_create(k.gsv, &set, (dir.path() + "/other.std").c_str(), kSysWrite, 1), 0);
  CrdStore* layer = nullptr;
  ASSERT_EQ(CRDted_create(k.gsv, &layer, set, CRDS_LEVELS | CRDS_SYSTEM | CRDS_CREATE), 0);
  CrdTopHandle h = 0;
  ASSERT_EQ(PqStrToCarda(k.gsv, "apple, pear, plum", &cfg, layer, &h, nullptr), 0);
  CrdTopHandle a = CRD_nth_child(k.gsv, h, 0), c = CRD_nth_child(k.gsv, h, 2);
  ASSERT_NE(c, 0u);
  // Written straight into the layer's store, past the link functions. The third link, which ended
  // the list, now points to the first.
  ASSERT_EQ(layer->write_int(k.gsv, c, CRDA_L_NEXTOFPARENT, (int32_t)a), 0);
  k.log.Clear();
  // The count gives up once it has passed CRD_MAX_LINKS and returns that too-large number, which a
  // sound list cannot have.
  EXPECT_GT(CRD_ccount(k.gsv, h), CRD_MAX_LINKS);
  EXPECT_TRUE(k.log.Saw(MN_CRD_CHAIN_LOOP)) << k.log.Text();
  k.log.Clear();
  // Position -1 asks for the last child, so the walk has to look for an end that the circle does
  // not have.
  CRD_nth_child(k.gsv, h, -1);
  EXPECT_TRUE(k.log.Saw(MN_CRD_CHAIN_LOOP));
  // Putting back the 0 ends the list again, and the three children are counted as before.
  ASSERT_EQ(layer->write_int(k.gsv, c, CRDA_L_NEXTOFPARENT, 0), 0);
  EXPECT_EQ(CRD_ccount(k.gsv, h), 3);
  CRDted_destroy(k.gsv, layer);
  CRDtdb_destroy(k.gsv, set);
}

// An unnamed carda has one parent. In a damaged set whose links reach one
// twice (a loop back to it, or two links to it), writing the outline stops
// at the second meeting with a message, instead of walking the loop down
// to the depth limit and printing each phrase on the way.
TEST_F(CrdSetTest, AnUnnamedCardaMetTwiceStopsTheOutline) {
  CrdStore* set = nullptr;
  ASSERT_EQ(CRDtdb_create(k.gsv, &set, path.c_str(), kSysWrite, 1), 0);
  CrdStore* layer = nullptr;
  ASSERT_EQ(CRDted_create(k.gsv, &layer, set, CRDS_LEVELS | CRDS_SYSTEM | CRDS_CREATE), 0);
  CrdTopHandle h = 0, named = 0, l = 0;
  ASSERT_EQ(PqStrToCarda(k.gsv, "\"red fruit\" Near/3 pear, apple", &cfg, layer, &h, nullptr), 0);
  ASSERT_EQ(CRDtop_create(k.gsv, layer, "fruit", TPOP_ACCRUE, &named), 0);
  ASSERT_EQ(CRDlnk_create(k.gsv, &l, named, h, -1, nullptr), 0);
  std::string sound;
  // Gathers the outline line by line in the string passed as arg; returning 0 lets the printing go
  // on.
  auto collect = [](_GsvRec*, void* arg, const char* line) {
    *static_cast<std::string*>(arg) += std::string(line) + "\n";
    return 0;
  };
  // The outline of the undamaged tree is printed first: its length is the measure for the damaged
  // ones below.
  ASSERT_EQ(CRD_otl_print(k.gsv, layer, named, collect, &sound, nullptr, 0), 0) << k.log.Text();
  EXPECT_NE(sound.find("\"red fruit\""), std::string::npos) << sound;
  CrdTopHandle first = CRD_nth_child(k.gsv, h, 0), last = CRD_nth_child(k.gsv, h, -1);
  ASSERT_NE(first, 0u);
  ASSERT_NE(last, first);
  // The variables first, last and inner are links, while near is the carda below the first link:
  // the Near with the quoted phrase under its own first link.
  CrdTopHandle near = CRD_link_child(k.gsv, first);
  CrdTopHandle inner = CRD_nth_child(k.gsv, near, 0);
  ASSERT_NE(inner, 0u);
  const struct {
    const char* what;
    CrdTopHandle link, child;
  } kDamage[] = {{"a loop back to the root", inner, h}, {"two links to one carda", last, near}};
  // Each round bends one link to another carda. In the first, the link that led to the phrase
  // leads back to h, so the walk would go h, near, h and on. In the second, the last link leads to
  // near, which the first link reaches already.
  for (const auto& d : kDamage) {
    SCOPED_TRACE(d.what);
    CrdTopHandle was = CRD_link_child(k.gsv, d.link);
    ASSERT_EQ(layer->write_int(k.gsv, d.link, CRDA_L_CHILD, (int32_t)d.child), 0);
    k.log.Clear();
    std::string lines;
    EXPECT_LT(CRD_otl_print(k.gsv, layer, named, collect, &lines, nullptr, 0), 0);
    EXPECT_TRUE(k.log.Saw(MN_CRD_UNNAME_SHARED)) << k.log.Text();
    // A walk down to the depth limit would repeat the lines many times over. Less than twice the
    // sound length shows that it stopped at the second meeting.
    EXPECT_LT(lines.size(), 2 * sound.size()) << lines;
    // The link gets its old child back, so the next case starts from a whole tree.
    ASSERT_EQ(layer->write_int(k.gsv, d.link, CRDA_L_CHILD, (int32_t)was), 0);
  }
  CRDted_destroy(k.gsv, layer);
  CRDtdb_destroy(k.gsv, set);
}

// The set file's descriptor is frozen: the installed template equals the
// golden copy.
TEST(CrdSetDescriptor, TemplateIsFrozen) {
  // A file that cannot be opened reads as an empty string. That is why golden is tested for
  // content first: two missing files would otherwise compare equal.
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  std::string installed = slurp(std::string(ZEL_BUILD_INSTALL_DIR) + "/common/english/zel10.cds");
  std::string golden = slurp(std::string(ZEL_TEST_FIXTURES) + "/query/zel10.cds.golden");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(installed, golden);
}

}  // namespace

namespace {

TEST_F(CrdSetTest, SetAndIndexNames) {
  char out[1024];
  // The code 32 asks for a user set and 16 for a system set. For a directory the last part of the
  // path is used again as the file name; a path that already ends in .std is returned as it is.
  EXPECT_EQ(std::string(CrdV3SetName(k.gsv, 32, "/kb/sales", out)), "/kb/sales/usrtop/sales.utd");
  EXPECT_EQ(std::string(CrdV3SetName(k.gsv, 16, "/kb/x.std", out)), "/kb/x.std");
  EXPECT_EQ(CrdSetName(k.gsv, 16, dir.path().c_str(), out), nullptr);  // nothing there yet
  // Gives the name the next set file should have but makes no file, so the test writes one. A
  // single byte is enough, as CrdSetName just has to find the file.
  ASSERT_NE(CrdSetNextName(k.gsv, dir.path().c_str(), out), nullptr);
  std::string next = out;
  std::ofstream(next).put('x');
  ASSERT_NE(CrdSetName(k.gsv, 16, dir.path().c_str(), out), nullptr);
  EXPECT_EQ(std::string(out), next);
  // Without a root the index lies beside the set, in sysind with the ending .sid for a system set.
  EXPECT_EQ(CrdIdxName(k.gsv, 0, nullptr, 16, "/kb/s", "p1", out, 0), 0);
  EXPECT_STREQ(out, "/kb/s/sysind/p1.sid");
  std::string root = dir.path() + "/idx";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  EXPECT_EQ(CrdIdxName(k.gsv, 1, root.c_str(), 32, dir.path().c_str(), "p1", out, 1), 0);
  // Under a separate root the path is made of the last part of the set's directory, the first
  // eight characters of the set file's name, and the index name with .uid for a user set.
  std::string stem = next.substr(next.rfind('/') + 1, 8);
  std::string last = dir.path().substr(dir.path().rfind('/') + 1);
  EXPECT_EQ(std::string(out), root + "/" + last + "/" + stem + "/p1.uid");
  // The final 1 in the call asks for the directories to be made. The index file itself need not
  // exist, so its directory is enough.
  EXPECT_TRUE(std::ifstream(out).good() ||
              ::access((root + "/" + last + "/" + stem).c_str(), F_OK) == 0);
}

}  // namespace

namespace {

TEST_F(CrdSetTest, ACopyOfASystemSetIsAUserSet) {
  BuildAndPush();
  CrdStore* sys = Open(CRDS_SYSTEM);
  ASSERT_NE(sys, nullptr);
  std::string user = dir.path() + "/mine.utd";
  CrdStore* copy = nullptr;
  ASSERT_EQ(CRDtdb_copy(k.gsv, &copy, sys, user.c_str()), 0) << k.log.Text();
  // The copy changes kind: it is flagged as a user set and can be written, though its source was
  // opened as a system set and read-only.
  EXPECT_TRUE(copy->flags & CRDS_USER);
  EXPECT_FALSE(copy->flags & CRDS_SYSTEM);
  EXPECT_TRUE(copy->writable());
  long maxiid = -1;
  const char* ckp = nullptr;
  CRD_getinfo(k.gsv, copy, CRDI_MAXIID, &maxiid);
  // The checkpoint's name comes back through the extra pointer. The same long is passed along, so
  // the highest id is read once more afterwards and not taken from the call before.
  CRD_getinfo(k.gsv, copy, CRDI_CKPNAME, &maxiid, &ckp);
  ASSERT_NE(ckp, nullptr);
  EXPECT_EQ(std::string(ckp), dir.path() + "/mine.ubk");
  CRD_getinfo(k.gsv, copy, CRDI_MAXIID, &maxiid);
  // The ids given out in the system set are not counted in the copy, which starts again from 0,
  // while the tree itself is the same.
  EXPECT_EQ(maxiid, 0);
  EXPECT_EQ(Tree(k.gsv, CRD_namemap(k.gsv, copy, 2, "fruit", 0)), expected);
  CRDtdb_destroy(k.gsv, copy);
  CrdStore* s = nullptr;
  k.log.Clear();
  // The kind is stored in the file as well: opened anew as a system set, the copy is refused.
  EXPECT_LT(CRDtdb_create(k.gsv, &s, user.c_str(), CRDS_SYSTEM, 1), 0);
  EXPECT_TRUE(k.log.Saw(MN_CRD_NOT_SYSTEM));
  CRDtdb_destroy(k.gsv, Open(CRDS_USER, user));

  // a set without a database cannot be copied; no file is left
  CrdStore* empty = nullptr;
  ASSERT_EQ(CRDtdb_create_empty(k.gsv, &empty, CRDS_SYSTEM), 0);
  std::string other = dir.path() + "/other.utd";
  // At this point copy still holds the address of the store destroyed above, so the failing call
  // has to clear it.
  EXPECT_LT(CRDtdb_copy(k.gsv, &copy, empty, other.c_str()), 0);
  EXPECT_EQ(copy, nullptr);
  EXPECT_NE(::access(other.c_str(), F_OK), 0);
  CRDtdb_destroy(k.gsv, empty);
  CRDtdb_destroy(k.gsv, sys);
}

TEST_F(CrdSetTest, IdsAreDistributedOncePerCarda) {
  CrdStore* set = Open(CRDS_SYSTEM | CRDS_NOLEVELS | CRDS_WRITE | CRDS_CREATE);
  ASSERT_NE(set, nullptr);
  auto make = [&](const char* name, OpCode op) {
    CrdTopHandle h = 0;
    EXPECT_EQ(CRDtop_create(k.gsv, set, name, op, &h), 0) << k.log.Text();
    return h;
  };
  auto link = [&](CrdTopHandle p, CrdTopHandle c) {
    CrdTopHandle l = 0;
    EXPECT_EQ(CRDlnk_create(k.gsv, &l, p, c, -1, nullptr), 0);
  };
  CrdTopHandle topic = make("topic", TPOP_ACCRUE), other = make("other", TPOP_OR);
  CrdTopHandle cat = make("cat", TPOP_WORD), dog = make("dog", TPOP_WORD);
  // The carda mix has no name and will have two parents, topic and other, so dog below it can be
  // reached in two ways and must still get a single id.
  CrdTopHandle mix = make(nullptr, TPOP_OR), lone = make("lone", TPOP_WORD);
  link(topic, cat);
  link(topic, mix);
  link(other, mix);
  link(mix, dog);
  ASSERT_EQ(CRD_setinfo(k.gsv, set, CRDI_MAXIID, 5), 0);
  auto iid = [&](CrdTopHandle h) { return CRD_sugar_int(k.gsv, h, CRDA_IID); };
  auto maxiid = [&] {
    long v = 0;
    CRD_getinfo(k.gsv, set, CRDI_MAXIID, &v);
    return v;
  };

  // With the highest id at 5, the two words in named trees, cat and dog, take the next two and
  // bring it to 7. A start value below the present maximum is ignored.
  ASSERT_EQ(CRD_distribute_ids(k.gsv, set, -3, 0), 0);
  EXPECT_EQ(maxiid(), 7) << "raised from 5, never lowered by a negative count";
  EXPECT_GT(iid(cat), 5);
  EXPECT_GT(iid(dog), 5);
  EXPECT_NE(iid(cat), iid(dog));
  EXPECT_EQ(iid(topic), 0) << "evidence cardas need no id";
  EXPECT_EQ(iid(mix), 0);
  EXPECT_EQ(iid(lone), 0) << "a word carda outside every named tree is not visited";
  EXPECT_EQ(CRD_sugar_int(k.gsv, mix, CRDA_LEVEL), 1);
  EXPECT_EQ(CRD_sugar_int(k.gsv, lone, CRDA_LEVEL), 0);

  // The start value 20 is above 7, so numbering goes on from there: topic and other get 21 and 22.
  // Cat and dog already have ids and use up none.
  ASSERT_EQ(CRD_distribute_ids(k.gsv, set, 20, 1), 0);
  EXPECT_EQ(maxiid(), 22) << "with the named flag the named roots get ids too";
  EXPECT_GT(iid(topic), 20);
  EXPECT_GT(iid(other), 20);
  EXPECT_EQ(iid(mix), 0);
  EXPECT_LT(iid(cat), 8) << "an id once given stays";
  CRDtdb_destroy(k.gsv, set);
}

// A session whose system set is a revision of sysdir.
class CrdSessionTest : public CrdSetTest {
 protected:
  // A new revision of the system set: stamps and one named Or per name.
  void SystemRevision(long maj, std::initializer_list<const char*> names) {
    char next[1024];
    // Each call finds a fresh file name, so the revisions stand side by side in sysdir instead of
    // replacing one another.
    ASSERT_NE(CrdSetNextName(k.gsv, sysdir.c_str(), next), nullptr);
    CrdStore* set = Open(kSysWrite, next);
    ASSERT_NE(set, nullptr);
    // The major stamp is what sets one revision apart from the next, as the minor one is 1
    // throughout.
    ASSERT_EQ(CRD_setinfo(k.gsv, set, CRDI_STAMP_MAJ, maj), 0);
    ASSERT_EQ(CRD_setinfo(k.gsv, set, CRDI_STAMP_MIN, 1), 0);
    for (const char* n : names) {
      CrdTopHandle h = 0, w = 0, l = 0;
      ASSERT_EQ(CRDtop_create(k.gsv, set, n, TPOP_OR, &h), 0);
      ASSERT_EQ(CRDtop_create(k.gsv, set, (std::string(n) + "word").c_str(), TPOP_WORD, &w), 0);
      ASSERT_EQ(CRDlnk_create(k.gsv, &l, h, w, -1, nullptr), 0);
    }
    // Commits the stamps and cardas before the set is closed, so that a session started later
    // finds them in the file.
    ASSERT_EQ(CRDtdb_commit(k.gsv, set, 0), 0);
    CRDtdb_destroy(k.gsv, set);
  }
  // A null store means the session's own, so this sees what a user of the session would see,
  // whichever set a carda came from.
  bool Has(const char* name) { return CRD_namemap(k.gsv, nullptr, 2, name, 0) != 0; }
  // Reads the file as raw bytes, for a search in the checkpoint and for showing that a set file
  // did not change at all. A missing file gives an empty string.
  std::string Bytes(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string sysdir = dir.path();
  std::string user = dir.path() + "/user.utd";
};

TEST_F(CrdSessionTest, AUserSetFollowsTheSystemSetThroughItsCheckpoint) {
  SystemRevision(1, {"fruit"});
  // The user set does not exist yet, so startup has to make it from the system set.
  ASSERT_EQ(CRD_generic_startup(k.gsv, sysdir.c_str(), user.c_str()), 0) << k.log.Text();
  EXPECT_TRUE(k.log.Saw(MN_CRD_REBUILD_DONE)) << "a new user set starts as the system set's copy";
  EXPECT_TRUE(Has("fruit"));
  // the user's own carda, pushed: the checkpoint holds it
  CrdTopHandle mine = 0, w = 0, l = 0;
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, "mine", TPOP_OR, &mine), 0);
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, "myword", TPOP_WORD, &w), 0);
  ASSERT_EQ(CRDlnk_create(k.gsv, &l, mine, w, -1, nullptr), 0);
  // The code 64 asks for the session's edit layer, where the three calls above put their changes;
  // 16 asks for the system set.
  ASSERT_EQ(CRDted_push(k.gsv, CRD_havedb(k.gsv, 64, 0)), 0) << k.log.Text();
  std::string ckp = Bytes(dir.path() + "/user.ubk");
  EXPECT_NE(ckp.find("mine"), std::string::npos) << ckp;
  EXPECT_EQ(ckp.find("fruit"), std::string::npos) << "only the user's own changes: " << ckp;
  CRD_generic_shutdown(k.gsv);

  // the system set changes: the user set is rebuilt from it and the checkpoint
  SystemRevision(2, {"fruit", "veg"});
  // The first startup logged the same message, so without clearing the log the check for the
  // second rebuild would prove nothing.
  k.log.Clear();
  ASSERT_EQ(CRD_generic_startup(k.gsv, sysdir.c_str(), user.c_str()), 0) << k.log.Text();
  EXPECT_TRUE(k.log.Saw(MN_CRD_REBUILD_DONE)) << k.log.Text();
  // The names fruit and veg come from the new system set and mine from the checkpoint, which shows
  // that both sources went into the rebuilt set.
  EXPECT_TRUE(Has("fruit") && Has("veg") && Has("mine"));
  EXPECT_NE(CRD_havedb(k.gsv, 16, 0), nullptr);
  CRD_generic_shutdown(k.gsv);

  // without the checkpoint the user's set is kept whole, and the session
  // runs without the system set it no longer matches
  std::string before = Bytes(user);
  // Without this file there is no record of which cardas are the user's own, so a rebuild from
  // revision 3 would lose mine.
  ASSERT_EQ(std::remove((dir.path() + "/user.ubk").c_str()), 0);
  SystemRevision(3, {"other"});
  k.log.Clear();
  ASSERT_EQ(CRD_generic_startup(k.gsv, sysdir.c_str(), user.c_str()), 0) << k.log.Text();
  EXPECT_FALSE(k.log.Saw(MN_CRD_REBUILD_DONE));
  // The system set is left out altogether, so "other" is unknown, while what the user set held
  // from revision 2 is still there.
  EXPECT_EQ(CRD_havedb(k.gsv, 16, 0), nullptr);
  EXPECT_TRUE(Has("mine") && Has("veg"));
  EXPECT_FALSE(Has("other"));
  CRD_generic_shutdown(k.gsv);
  // The bytes are compared after shutdown, so a write made while closing would be noticed too.
  EXPECT_EQ(Bytes(user), before);
}

TEST_F(CrdSessionTest, IndexStampsBindTheIndexToTheSets) {
  SystemRevision(4, {"fruit"});
  ASSERT_EQ(CRD_generic_startup(k.gsv, sysdir.c_str(), nullptr), 0) << k.log.Text();
  VDB* db = nullptr;
  std::string idx = dir.path() + "/p1.sid";
  ASSERT_EQ(VDB_open_create(k.gsv, &db, idx.c_str(), 1, VDB_OPEN_RW, "sid"), 0) << k.log.Text();
  // With a final 0 the call tests the index and with 1 it writes the stamps. It returns 0 for a
  // match, 1 when the did stamp differs, 2 for the major stamp of the set and 3 for the minor one.
  EXPECT_EQ(CRDinv_stamps(k.gsv, db, 0, 16, 0), 2) << "nothing written yet";
  ASSERT_EQ(CRDinv_stamps(k.gsv, db, 77, 16, 1), 0);
  EXPECT_EQ(CRDinv_stamps(k.gsv, db, 77, 16, 0), 0);
  EXPECT_EQ(CRDinv_stamps(k.gsv, db, 0, 16, 0), 0) << "the did stamp is tested only when given";
  EXPECT_EQ(CRDinv_stamps(k.gsv, db, 78, 16, 0), 1);
  long v = 0;
  ASSERT_EQ(VDBN_read_integer(k.gsv, db, "TOPSTAMP_MAJ", 0, &v), 0);
  EXPECT_EQ(v, 4);
  // The minor stamp is spoiled first and gives 3. With the major one spoiled as well the result is
  // 2, so the major stamp is the one reported when both differ.
  ASSERT_EQ(VDBN_write_integer(k.gsv, db, "TOPSTAMP_MIN", 0, 9), 0);
  EXPECT_EQ(CRDinv_stamps(k.gsv, db, 77, 16, 0), 3);
  ASSERT_EQ(VDBN_write_integer(k.gsv, db, "TOPSTAMP_MAJ", 0, 9), 0);
  EXPECT_EQ(CRDinv_stamps(k.gsv, db, 77, 16, 0), 2);
  // Rewrites the stamps of the set and leaves the did stamp alone: the test with 77 matches again
  // though 77 is not passed here.
  ASSERT_EQ(CRDinv_write_stamp(k.gsv, db, 16), 0);
  EXPECT_EQ(CRDinv_stamps(k.gsv, db, 77, 16, 0), 0);
  VDB_destroy(k.gsv, db);
  CRD_generic_shutdown(k.gsv);
}

}  // namespace
