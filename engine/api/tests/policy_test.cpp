// Policy modes: the built-in modes, the policy file grammar and the
// clamps, over a collection record standing alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "engine/api/tests/coll_fixture.h"
#include "engine/api/zelidx.h"

using colltest::FakeColl;

namespace {

// Returns null for an unknown name, so callers assert on the result before reading through it. The
// mode still belongs to the collection's list and is gone after ZelIdxFreeModes.
PolicyMode* Find(FakeColl& f, const char* name) {
  PolicyMode* m = nullptr;
  ZelIdxFindMode(&f.coll, name, &m, 0);
  return m;
}

// GENERIC as the mode table gives it, field by field.
PolicyMode Generic() {
  // Value initialization zeroes the record, so a field not set below, such as merge_mindocs,
  // permissions, spanning or merge_fully, is expected to be 0 in GENERIC.
  PolicyMode m{};
  m.housekeeping_age = 600, m.instances_ceiling = 524288;
  m.instances_floor = 16384, m.goaldocs = 60000, m.maxdocs = 65520;
  m.goalparts = 4, m.maxparts = 16, m.minparts = 2, m.work_interval = 30;
  m.est_work_length = 300, m.max_new_docs = 4000, m.lock_retry_count = 250;
  m.general_retry_count = 3, m.min_disk_free = 1000;
  m.disk_free_interval = 300, m.min_log_size = 500, m.max_log_size = 1000;
  m.max_new_work = 500, m.maintenance_interval = 28800;
  m.housekeeping_interval = 300, m.keep_revisions = 5, m.defragment = 1;
  m.merge_parts = 1, m.builtin = 1, m.typical_size = 2000;
  m.throughput = 60, m.latency = 200;
  return m;
}

// Compares the settings only: name and next are left out, so two modes with different names can be
// held against each other. The checks are EXPECTs, so one run reports each field that differs.
void ExpectSame(const PolicyMode& want, const PolicyMode& got, const std::string& name) {
// The cast lets fields of different integer types compare and print as numbers; #x adds the field
// to the label, as in "GENERIC.maxparts". A field added to PolicyMode goes unchecked until it gets
// a line here.
#define F(x) EXPECT_EQ(int64_t(want.x), int64_t(got.x)) << name << "." #x
  F(housekeeping_age);
  F(instances_ceiling);
  F(instances_floor);
  F(goaldocs);
  F(maxdocs);
  F(merge_mindocs);
  F(goalparts);
  F(maxparts);
  F(minparts);
  F(work_interval);
  F(est_work_length);
  F(max_new_docs);
  F(lock_retry_count);
  F(general_retry_count);
  F(disable_locking);
  F(min_disk_free);
  F(disk_free_interval);
  F(min_log_size);
  F(max_log_size);
  F(max_new_work);
  F(maintenance_interval);
  F(permissions);
  F(verify_on_submit);
  F(housekeeping_interval);
  F(error_on_bad_update);
  F(read_only);
  F(keep_revisions);
  F(defragment);
  F(compress_deleted);
  F(spanning);
  F(merge_parts);
  F(merge_fully);
  F(builtin);
  F(typical_size);
  F(throughput);
  F(latency);
#undef F
}

TEST(PolicyModes, BuiltInModesMatchTheModeTable) {
  FakeColl f;
  ASSERT_EQ(ZelIdxInitBuiltinModes(&f.coll), 0);
  ASSERT_NE(f.coll.mode, nullptr);
  // The current mode is GENERIC even though DEFAULT stands at the head of the list.
  EXPECT_STREQ(f.coll.mode->name, "GENERIC");
  // Newest first: the list runs from DEFAULT back to GENERIC.
  const char* order[] = {"DEFAULT",  "READONLY",   "NEWSFEEDOPT",  "NEWSFEEDIDX",
                         "BULKLOAD", "FASTSEARCH", "_ZEL10COMPAT", "GENERIC"};
  PolicyMode* m = f.coll.modes;
  for (const char* name : order) {
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, name);
    m = m->next;
  }
  // A null link after the last expected name shows that the list holds no further mode.
  EXPECT_EQ(m, nullptr);

  // Each row holds only the changes against GENERIC; values that merely repeat it, such as
  // work_interval 30, do no harm. DEFAULT differs in builtin alone, and that 0 is what sets it
  // apart from names a policy file may not redefine.
  std::vector<std::pair<const char*, std::function<void(PolicyMode&)>>> rows = {
      {"GENERIC", [](PolicyMode&) {}},
      {"_ZEL10COMPAT",
       [](PolicyMode& m) {
         m.goaldocs = m.maxdocs = 16380, m.max_new_docs = 4000;
         m.defragment = 0, m.spanning = 0, m.merge_parts = 1;
         m.work_interval = 30, m.housekeeping_interval = 300;
         m.housekeeping_age = 600, m.disk_free_interval = 120;
       }},
      {"FASTSEARCH",
       [](PolicyMode& m) {
         m.goaldocs = m.maxdocs = m.max_new_docs = 65520;
         m.defragment = m.spanning = m.merge_parts = m.merge_fully = 1;
         m.work_interval = 10, m.est_work_length = 2400;
         m.housekeeping_interval = 300, m.housekeeping_age = 600;
         m.disk_free_interval = 60;
       }},
      {"NEWSFEEDIDX",
       [](PolicyMode& m) {
         // The comma ends the chained assignment: defragment and spanning become 0, while
         // merge_parts is set to 1 on its own.
         m.goaldocs = m.maxdocs = m.max_new_docs = 1000;
         m.defragment = m.spanning = 0, m.merge_parts = 1;
         m.work_interval = 10, m.est_work_length = 300, m.maxparts = 32;
         m.goalparts = 8, m.minparts = 4, m.housekeeping_interval = 150;
         m.housekeeping_age = 300, m.disk_free_interval = 60;
         m.throughput = 1000, m.latency = 60, m.maintenance_interval = -1;
       }},
      {"NEWSFEEDOPT",
       [](PolicyMode& m) {
         m.merge_mindocs = 1000, m.work_interval = 300, m.merge_parts = 1;
         m.defragment = m.spanning = 1, m.maxparts = 16, m.goalparts = 4;
         m.minparts = 2, m.disk_free_interval = 1200;
       }},
      {"READONLY", [](PolicyMode& m) { m.read_only = 1; }},
      {"DEFAULT", [](PolicyMode& m) { m.builtin = 0; }},
  };
  for (auto& [name, deltas] : rows) {
    // A fresh GENERIC for each row keeps the changes of one mode out of the next.
    PolicyMode want = Generic();
    deltas(want);
    ASSERT_NE(Find(f, name), nullptr) << name;
    ExpectSame(want, *Find(f, name), name);
  }
  // BULKLOAD has no row of its own. It is held against FASTSEARCH, which the loop has just checked
  // against the table.
  ExpectSame(*Find(f, "FASTSEARCH"), *Find(f, "BULKLOAD"), "BULKLOAD");
  ZelIdxFreeModes(&f.coll);
  EXPECT_EQ(f.coll.modes, nullptr);
}

TEST(PolicyModes, Zel10CollectionsDefaultIsTheCompatibleMode) {
  FakeColl f(ZEL_ACCESS_ZEL10);
  ASSERT_EQ(ZelIdxInitBuiltinModes(&f.coll), 0);
  // A copy, not a pointer, so clearing builtin in the expected record leaves the collection's own
  // mode alone.
  PolicyMode want = *Find(f, "_ZEL10COMPAT");
  want.builtin = 0;
  ExpectSame(want, *Find(f, "DEFAULT"), "DEFAULT");
  // ExpectSame does not look at names, so this separate check shows that the settings were copied
  // without the name _ZEL10COMPAT.
  EXPECT_STREQ(Find(f, "DEFAULT")->name, "DEFAULT");
  ZelIdxFreeModes(&f.coll);
}

TEST(PolicyModes, FindIgnoresCaseAndReportsUnknownNames) {
  FakeColl f;
  ASSERT_EQ(ZelIdxInitBuiltinModes(&f.coll), 0);
  PolicyMode* m = nullptr;
  EXPECT_EQ(ZelIdxFindMode(&f.coll, "fastSearch", &m, 1), 0);
  EXPECT_STREQ(m->name, "FASTSEARCH");
  // m still points to FASTSEARCH from the call before, so the null check that follows proves that
  // a failed lookup clears the result.
  EXPECT_EQ(ZelIdxFindMode(&f.coll, "NOSUCH", &m, 1), -2);
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(f.k.log.Saw(-26603));
  ZelIdxFreeModes(&f.coll);
}

TEST(PolicyModes, Log2CountsHalvings) {
  // The result is the logarithm rounded down: 60 lies between 32 and 64 and gives 5, 1000 lies
  // between 512 and 1024 and gives 9. Zero gives 0, as 1 does.
  const std::pair<long, int> cases[] = {{0, 0},  {1, 0},  {2, 1},   {3, 1},
                                        {60, 5}, {64, 6}, {1000, 9}};
  for (auto [n, want] : cases) EXPECT_EQ(zelLog2(n), want) << n;
}

// One policy file text, the mode it defines and what to check there.
struct FileCase {
  const char* what;
  // Starts at "policy:"; the test puts the "$control: 1" line in front.
  const char* text;
  // The name to look up, which may differ in case from the one in the text.
  const char* mode;
  std::function<void(const PolicyMode&)> check;
  int warning;  // a message that must be seen (0: none)
};

// Values are checked after the clamps have run. An age of 50 is below twice the work interval of
// 30, so it becomes three intervals, 90. With an interval of 1000000000 the inherited age of 600
// is too low as well, but three intervals would be 3000000000, so the age stops at 2147483647. A
// direct goaldocs of 500 beats the group's 700 although the group comes later in the text.
const FileCase kFiles[] = {
    {"maxparts above 64 is cut with a warning", "policy:\n*mode: M\n**maxparts: 100\n", "M",
     [](const PolicyMode& m) { EXPECT_EQ(m.maxparts, 64); }, -26397},
    {"maxparts 0 turns merging off", "policy:\n*mode: M\n**merge_fully: 1\n**maxparts: 0\n", "M",
     [](const PolicyMode& m) {
       EXPECT_EQ(m.maxparts, 0);
       // Zero maxparts overrides both merge switches, including the merge_fully that the same text
       // turns on.
       EXPECT_EQ(m.merge_parts, 0);
       EXPECT_EQ(m.merge_fully, 0);
     },
     0},
    {"minparts 10 under maxparts 16 changes nothing else", "policy:\n*mode: M\n**minparts: 10\n",
     "M",
     [](const PolicyMode& m) {
       EXPECT_EQ(m.minparts, 10);
       EXPECT_EQ(m.maxparts, 16);
       EXPECT_EQ(m.goalparts, 10);  // raised to minparts
     },
     0},
    {"minparts 10 over maxparts 8 doubles into maxparts",
     "policy:\n*mode: M\n**optimize_policy:\n***maxparts: 8\n"
     "*mode: N\n**inherit: M\n**minparts: 10\n",
     "N",
     [](const PolicyMode& m) {
       // N takes maxparts 8 from M through inherit. Its own minparts of 10 no longer fits under
       // that, so maxparts becomes twice minparts, 20.
       EXPECT_EQ(m.minparts, 10);
       EXPECT_EQ(m.maxparts, 20);
     },
     -26397},
    {"goalparts 40 raises maxparts past the cap", "policy:\n*mode: M\n**goalparts: 40\n", "M",
     [](const PolicyMode& m) {
       // The goal is kept and maxparts rises from 16 to exactly 40; it is not doubled as it is
       // when minparts is too large.
       EXPECT_EQ(m.goalparts, 40);
       EXPECT_EQ(m.maxparts, 40);
     },
     -26397},
    {"housekeeping_age below twice the work interval",
     "policy:\n*mode: M\n**work_policy:\n***housekeeping_age: 50\n"
     "***work_interval: 30\n",
     "M", [](const PolicyMode& m) { EXPECT_EQ(m.housekeeping_age, 90); }, -26397},
    {"three work intervals past the 32-bit range give the longest age",
     "policy:\n*mode: M\n**work_interval: 1000000000\n", "M",
     [](const PolicyMode& m) { EXPECT_EQ(m.housekeeping_age, 2147483647); }, -26397},
    {"a direct keyword beats the group",
     "policy:\n*mode: M\n**goaldocs: 500\n**index_policy:\n***goaldocs: 700\n", "M",
     [](const PolicyMode& m) { EXPECT_EQ(m.goaldocs, 500); }, 0},
    {"inside optimize_policy maxdocs and merge_fully are not read",
     "policy:\n*mode: M\n**optimize_policy:\n***maxdocs: 100\n"
     "***merge_fully: 1\n",
     "M",
     [](const PolicyMode& m) {
       EXPECT_EQ(m.maxdocs, 65520);
       EXPECT_EQ(m.merge_fully, 0);
     },
     0},
    {"maxdocs over 65520 is cut and goaldocs follows",
     "policy:\n*mode: M\n**maxdocs: 70000\n**goaldocs: 65000\n", "M",
     [](const PolicyMode& m) {
       // Only maxdocs is cut, from 70000 to 65520. The goal of 65000 already fits below that and
       // stays.
       EXPECT_EQ(m.maxdocs, 65520);
       EXPECT_EQ(m.goaldocs, 65000);
     },
     -26397},
    {"partition size sets the document limits", "policy:\n*mode: M\n**partition_max_size: 5000\n",
     "M",
     [](const PolicyMode& m) {
       EXPECT_EQ(m.maxdocs, 5000);
       EXPECT_EQ(m.goaldocs, 5000);
       EXPECT_EQ(m.max_new_docs, 5000);
     },
     0},
    {"throughput and typical size set the schedule and partitions",
     "policy:\n*mode: M\n**document_throughput: 1000\n"
     "**typical_document_size: 16384\n**document_latency: 300\n",
     "M",
     [](const PolicyMode& m) {
       // The times follow the latency of 300: a third of it is 100, three times it is 900, and
       // half of that age is 450. The floor is ten times the document size, 10 * 16384 = 163840.
       // The 9 in the maxparts sum is zelLog2(1000).
       EXPECT_EQ(m.work_interval, 100);
       EXPECT_EQ(m.housekeeping_age, 900);
       EXPECT_EQ(m.housekeeping_interval, 450);
       EXPECT_EQ(m.instances_floor, 163840);
       EXPECT_EQ(m.instances_ceiling, 500000);
       EXPECT_EQ(m.maxparts, 12);  // 4 * 9 / (1 + 2)
       EXPECT_EQ(m.goalparts, 4);
     },
     0},
    {"throughput 0 does not divide by zero", "policy:\n*mode: M\n**document_throughput: 0\n", "M",
     [](const PolicyMode& m) {
       EXPECT_EQ(m.throughput, 0);
       EXPECT_EQ(m.maxparts, 8);
       // The default latency of 200 divided by 3 in whole numbers.
       EXPECT_EQ(m.work_interval, 66);
     },
     0},
    {"latency below 10 is raised", "policy:\n*mode: M\n**document_latency: 3\n", "M",
     [](const PolicyMode& m) { EXPECT_EQ(m.latency, 10); }, -26397},
    {"user DEFAULT hides the built-in one", "policy:\n*mode: default\n**keep_revisions: 9\n",
     "DEFAULT",
     [](const PolicyMode& m) {
       // The new mode is found ahead of the built-in DEFAULT and keeps the spelling of the file,
       // while the lookup ignores case.
       EXPECT_EQ(m.keep_revisions, 9);
       EXPECT_STREQ(m.name, "default");
       EXPECT_EQ(m.builtin, 0);
     },
     0},
    {"a later mode of the same name is found first",
     "policy:\n*mode: M\n**keep_revisions: 1\n*mode: M\n**keep_revisions: 2\n", "M",
     [](const PolicyMode& m) { EXPECT_EQ(m.keep_revisions, 2); }, 0},
    {"a built-in name is refused", "policy:\n*mode: generic\n**keep_revisions: 9\n", "GENERIC",
     [](const PolicyMode& m) {
       // The refusal ignores case too, so "generic" leaves GENERIC with its own 5 revisions. The
       // parse still succeeds; only the message tells of it.
       EXPECT_EQ(m.keep_revisions, 5);
       EXPECT_EQ(m.builtin, 1);
     },
     -26368},
    {"inherit of an unknown mode warns and keeps the base",
     "policy:\n*mode: M\n**inherit: NOSUCH\n", "M",
     [](const PolicyMode& m) { EXPECT_EQ(m.goaldocs, 60000); }, -26367},
    {"inherit copies the named mode", "policy:\n*mode: M\n**inherit: newsfeedidx\n", "M",
     [](const PolicyMode& m) {
       EXPECT_EQ(m.goaldocs, 1000);
       EXPECT_EQ(m.maintenance_interval, -1);
       // Inherit copies the settings but not the built-in mark.
       EXPECT_EQ(m.builtin, 0);
     },
     0},
};

TEST(PolicyFile, TableOfModes) {
  for (const FileCase& c : kFiles) {
    // A new collection for each row, so that neither modes nor logged messages carry over to the
    // next.
    FakeColl f;
    ASSERT_EQ(ZelIdxInitBuiltinModes(&f.coll), 0);
    f.dir.Write("style.plc", std::string("$control: 1\n") + c.text);
    EXPECT_EQ(ZelPolicyParse(&f.coll, f.dir.P("style.plc").c_str()), 0) << c.what << "\n"
                                                                        << f.k.log.Text();
    PolicyMode* m = Find(f, c.mode);
    ASSERT_NE(m, nullptr) << c.what;
    {
      SCOPED_TRACE(c.what);
      c.check(*m);
    }
    // A row with 0 checks nothing about the log; it does not claim that the log is empty.
    if (c.warning) {
      EXPECT_TRUE(f.k.log.Saw(c.warning)) << c.what;
    }
    ZelIdxFreeModes(&f.coll);
  }
}

// Values the engine cannot run with: refused with a message naming the
// mode, the file and the keyword, and the mode keeps the value it had.
struct RefusedCase {
  const char* text;
  std::function<int64_t(const PolicyMode&)> field;
  // The value in force just before the refused line: 600 from the defaults, 300 once newsfeedidx
  // is inherited, or 1200 when the group has set it.
  int64_t kept;
};

TEST(PolicyFile, ValuesTheEngineCannotRunWithAreRefused) {
  auto age = [](const PolicyMode& m) { return int64_t(m.housekeeping_age); };
  auto work = [](const PolicyMode& m) { return int64_t(m.max_new_work); };
  auto mask = [](const PolicyMode& m) { return int64_t(m.permissions); };
  const RefusedCase cases[] = {
      {"**housekeeping_age: -1\n", age, 600},
      {"**work_policy:\n***housekeeping_age: -2147483648\n", age, 600},
      {"**inherit: newsfeedidx\n**housekeeping_age: -600\n", age, 300},
      {"**work_policy:\n***housekeeping_age: 1200\n**housekeeping_age: -5\n", age, 1200},
      {"**max_new_work: 0\n", work, 500},
      {"**work_policy:\n***max_new_work: -7\n", work, 500},
      {"**permissions: 0x1FF\n", mask, 0},  // 0777
      {"**permissions: 384\n", mask, 0},    // 0600
      {"**work_policy:\n***permissions: -1\n", mask, 0},
      {"**permissions: 0x1000\n", mask, 0},
  };
  for (const RefusedCase& c : cases) {
    FakeColl f;
    ASSERT_EQ(ZelIdxInitBuiltinModes(&f.coll), 0);
    f.dir.Write("style.plc", std::string("$control: 1\npolicy:\n*mode: M\n") + c.text);
    EXPECT_EQ(ZelPolicyParse(&f.coll, f.dir.P("style.plc").c_str()), 0) << c.text;
    PolicyMode* m = Find(f, "M");
    ASSERT_NE(m, nullptr) << c.text;
    EXPECT_EQ(c.field(*m), c.kept) << c.text;
    EXPECT_TRUE(f.k.log.Saw(-26362)) << c.text << f.k.log.Text();
    ZelIdxFreeModes(&f.coll);
  }
  // Values at the edge of what is refused are taken as they are.
  FakeColl f;
  ASSERT_EQ(ZelIdxInitBuiltinModes(&f.coll), 0);
  f.dir.Write("style.plc",
              "$control: 1\npolicy:\n*mode: M\n**housekeeping_age: 0\n"
              "*mode: N\n**housekeeping_age: 2147483647\n**max_new_work: 1\n"
              "**permissions: 63\n");
  ASSERT_EQ(ZelPolicyParse(&f.coll, f.dir.P("style.plc").c_str()), 0);
  // Zero is taken literally: it is below twice the work interval, yet it is not raised to 90 as an
  // age of 50 is.
  EXPECT_EQ(Find(f, "M")->housekeeping_age, 0);
  EXPECT_EQ(Find(f, "N")->housekeeping_age, 2147483647);
  EXPECT_EQ(Find(f, "N")->max_new_work, 1);
  // The file's decimal 63 is octal 077.
  EXPECT_EQ(Find(f, "N")->permissions, 077);
  EXPECT_FALSE(f.k.log.Saw(-26362)) << f.k.log.Text();
  ZelIdxFreeModes(&f.coll);
}

TEST(PolicyFile, Zel10CollectionCapsDocumentsAndReadsReadOnly) {
  FakeColl f(ZEL_ACCESS_ZEL10);
  ASSERT_EQ(ZelIdxInitBuiltinModes(&f.coll), 0);
  f.dir.Write("style.plc",
              "$control: 1\npolicy:\n*read_only: 1\n*mode: M\n**maxdocs: 60000\n"
              "**goaldocs: 50000\n**spanning_index: 1\n");
  ASSERT_EQ(ZelPolicyParse(&f.coll, f.dir.P("style.plc").c_str()), 0);
  PolicyMode* m = Find(f, "M");
  ASSERT_NE(m, nullptr);
  // Both limits in the file, 60000 and 50000, come down to 16380, and the spanning index it asks
  // for stays off. The read_only line stands at the level of the modes, not inside M, so it lands
  // on the collection.
  EXPECT_EQ(m->maxdocs, 16380);
  EXPECT_EQ(m->goaldocs, 16380);
  EXPECT_EQ(m->spanning, 0);
  EXPECT_EQ(m->defragment, 0);
  EXPECT_EQ(f.coll.read_only, 1);
  ZelIdxFreeModes(&f.coll);
}

TEST(PolicyFile, BadFilesLeaveTheBuiltInModes) {
  const char* texts[] = {
      "policy:\n*mode: M\n**maxparts: lots\n",  // not an integer
      "policy:\n*mode: M\n**no_such_keyword: 1\n",
      "policy:\n*mode: M\n{\n",  // unbalanced
      "nopolicy: 1\n",
  };
  for (const char* text : texts) {
    FakeColl f;
    // ZelIdxLoadModes is given no path, so the file has to lie at style/style.plc under the
    // collection's directory, which must exist before the write.
    ASSERT_EQ(::mkdir(f.dir.P("style").c_str(), 0755), 0);
    f.dir.Write("style/style.plc", std::string("$control: 1\n") + text);
    // A bad file does not fail the load: the result is 0 and the trouble shows only in the log.
    ASSERT_EQ(ZelIdxLoadModes(&f.coll), 0) << text;
    EXPECT_TRUE(f.k.log.Saw(-26618)) << text << f.k.log.Text();
    EXPECT_TRUE(f.k.log.Saw(-26622)) << text;
    // M is absent even though its "*mode" line comes before the faulty one, so a file that fails
    // leaves no half-read mode behind.
    EXPECT_EQ(Find(f, "M"), nullptr) << text;
    ASSERT_NE(f.coll.mode, nullptr);
    EXPECT_STREQ(f.coll.mode->name, "GENERIC");
    ZelIdxFreeModes(&f.coll);
  }
}

TEST(PolicyFile, NoFileIsNoError) {
  FakeColl f;
  ASSERT_EQ(ZelIdxLoadModes(&f.coll), 0);
  // An absent file is silent, unlike a bad one, and the built-in modes are still set up.
  EXPECT_EQ(f.k.log.Text(), "");
  EXPECT_NE(Find(f, "DEFAULT"), nullptr);
  ZelIdxFreeModes(&f.coll);
}

}  // namespace
