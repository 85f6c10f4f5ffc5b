// The carda-set compiler: an outline compiled into a new system set of a
// collection folder (in the temporary set, with the next revision name
// left for the collection layer), printing, and the refused arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/query/crd.h"
#include "engine/query/crdtdb.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/tcmp.h"
#include "tests/support/support.h"

namespace {

const std::string kOutline = std::string(ZEL_TEST_FIXTURES) + "/search/xid/topics.otl";

class Tcmp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    ASSERT_EQ(CRD_generic_startup(gsv, nullptr, nullptr), 0);
  }
  int Run(TcmpArgs* a) {
    int rc = TCMP_startup(gsv, a);
    if (rc == 0) rc = TCMP_driver(gsv, a);
    if (TCMP_shutdown(gsv, a) != 0) rc = MSG_FAIL;
    return rc;
  }
  // Compiles the fixture outline into a new set and renames it the way the
  // collection layer does.
  void NewSet() {
    TcmpArgs a{};
    a.kind = 16;
    a.sys_dir = folder.c_str();
    a.outline = kOutline.c_str();
    a.new_set = 1;
    ASSERT_EQ(Run(&a), 0) << k.log.Text();
    EXPECT_EQ(std::string(a.tmp_name), folder + "/temp.std");
    ASSERT_TRUE(std::filesystem::exists(a.tmp_name));
    ASSERT_NE(a.next_name[0], 0);
    next = a.next_name;
    std::filesystem::rename(a.tmp_name, next);
  }
  zeltest::Kernel k{ZelQueryPackages, [](UtlInitOptions& o) { o.common = ZEL_BUILD_INSTALL_DIR; }};
  _GsvRec* gsv = k.gsv;
  zeltest::ScratchDir dir{"tcmp"};
  std::string folder = dir.path();
  std::string next;
};

TEST_F(Tcmp, OutlineCompilesIntoANewSystemSet) {
  NewSet();
  CrdStore* set = nullptr;
  ASSERT_EQ(CRDtdb_create(gsv, &set, next.c_str(), CRDS_SYSTEM, 1), 0) << k.log.Text();
  EXPECT_NE(set->namemap(gsv, 2, "felines", 0), 0u);
  EXPECT_NE(set->namemap(gsv, 2, "pets", 0), 0u);
  long maj = 0, min = 0;
  CRD_getinfo(gsv, set, CRDI_STAMP_MAJ, &maj);
  CRD_getinfo(gsv, set, CRDI_STAMP_MIN, &min);
  EXPECT_GT(maj, 0);
  EXPECT_EQ(min, 1);
  CRDtdb_destroy(gsv, set);
  std::string otl = next.substr(0, next.size() - 3) + "sbk";
  EXPECT_NE(dir.Read(otl.substr(folder.size() + 1)).find("felines"), std::string::npos)
      << "the set's outline is written beside the set it describes";
}

TEST_F(Tcmp, PrintsOneCardaOrReportsItMissing) {
  NewSet();
  TcmpArgs a{};
  a.kind = 16;
  a.sys_dir = folder.c_str();
  std::string out = dir.P("one.otl");
  a.print = out.c_str();
  a.carda = "felines";
  ASSERT_EQ(Run(&a), 0) << k.log.Text();
  std::string text = dir.Read("one.otl");
  EXPECT_NE(text.find("felines"), std::string::npos) << text;
  EXPECT_EQ(text.find("pets"), std::string::npos) << text;

  TcmpArgs b{};
  b.kind = 16;
  b.sys_dir = folder.c_str();
  b.print = out.c_str();
  b.carda = "nosuchcarda";
  EXPECT_EQ(Run(&b), 1);
  EXPECT_TRUE(k.log.Saw(MN_TCMP_CARDA_NOT_FOUND));
}

TEST_F(Tcmp, RefusedArguments) {
  std::string missing = dir.P("none.otl");
  struct Case {
    int kind;
    bool sys, usr;
    const char* outline;
    int message;
  } cases[] = {
      {16, true, true, kOutline.c_str(), MN_TCMP_USR_WITH_OTL},
      {16, true, false, missing.c_str(), MN_TCMP_NO_OUTLINE},
      {16, false, false, kOutline.c_str(), MN_TCMP_NO_SYSDIR},
      {32, true, false, kOutline.c_str(), MN_TCMP_NO_USRDIR},
  };
  for (const Case& c : cases) {
    TcmpArgs a{};
    a.kind = c.kind;
    a.sys_dir = c.sys ? folder.c_str() : nullptr;
    a.usr_dir = c.usr ? folder.c_str() : nullptr;
    a.outline = c.outline;
    k.log.Clear();
    EXPECT_EQ(Run(&a), MSG_FAIL) << c.message;
    EXPECT_TRUE(k.log.Saw(c.message)) << k.log.Text();
    EXPECT_FALSE(std::filesystem::exists(folder + "/temp.std")) << "nothing is made";
  }
  // A set folder whose names do not fit the argument fields is refused,
  // never compiled under a cut name.
  std::string deep = folder + "/" + std::string(300, 'd');
  TcmpArgs a{};
  a.kind = 16;
  a.sys_dir = deep.c_str();
  a.outline = kOutline.c_str();
  k.log.Clear();
  EXPECT_EQ(Run(&a), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_IO_NAME_LONG)) << k.log.Text();
}

// An outline without ids: the load hands them out above the base value,
// to named cardas too when the loader option asks for it.
TEST_F(Tcmp, LoadedCardasGetIdsAboveTheBaseValue) {
  std::string otl = dir.P("noids.otl");
  {
    std::ofstream f(otl);
    f << "$control: 1\n\ntopics Accrue\n* \"cat\"\n* \"dog\"\nplain Or\n* \"cow\"\n";
  }
  struct {
    long base;
    int option;
    bool namedIds;
  } cases[] = {{100, 2, true}, {0, 0, false}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder + "/set");
    std::filesystem::create_directory(folder + "/set");
    std::string setdir = folder + "/set";
    TcmpArgs a{};
    a.kind = 16;
    a.sys_dir = setdir.c_str();
    a.outline = otl.c_str();
    a.new_set = 1;
    a.base = c.base;
    a.loader_option = c.option;
    ASSERT_EQ(Run(&a), 0) << k.log.Text();
    CrdStore* set = nullptr;
    ASSERT_EQ(CRDtdb_create(gsv, &set, a.tmp_name, CRDS_SYSTEM, 1), 0) << k.log.Text();
    auto iid = [&](const char* text) {
      CrdTopHandle h = 0;
      EXPECT_EQ(CRD_findbytext(gsv, set, text, &h), 0) << text;
      return h ? CRD_sugar_int(gsv, h, CRDA_IID) : -1;
    };
    for (const char* w : {"\"cat\"", "\"dog\"", "\"cow\""}) EXPECT_GT(iid(w), c.base) << w;
    EXPECT_EQ(iid("topics") > c.base, c.namedIds);
    EXPECT_EQ(iid("plain") > c.base, c.namedIds);
    long maxiid = 0;
    CRD_getinfo(gsv, set, CRDI_MAXIID, &maxiid);
    EXPECT_EQ(maxiid, c.base + (c.namedIds ? 5 : 3));
    CRDtdb_destroy(gsv, set);
  }
}

// A user set is compiled in a copy of the system set, renamed over the old
// user set only when the compile succeeded.
TEST_F(Tcmp, UserSetsStartFromTheSystemSetAndSurviveAFailedCompile) {
  NewSet();
  std::string usrdir = folder + "/u";
  std::filesystem::create_directory(usrdir);
  std::string mine = dir.P("mine.otl"), bad = dir.P("bad.otl");
  std::ofstream(mine) << "$control: 1\n\nmine Or\n* \"x\"\n";
  std::ofstream(bad) << "$control: 1\n\nmine Or\n** too deep\n";
  auto compile = [&](const std::string& outline) {
    TcmpArgs a{};
    a.kind = 32;
    a.sys_dir = folder.c_str();
    a.usr_dir = usrdir.c_str();
    a.outline = outline.c_str();
    a.new_set = 1;
    return Run(&a);
  };
  ASSERT_EQ(compile(mine), 0) << k.log.Text();
  std::string user = usrdir + "/usrtop.utd";
  CrdStore* set = nullptr;
  ASSERT_EQ(CRDtdb_create(gsv, &set, user.c_str(), CRDS_USER, 1), 0) << k.log.Text();
  EXPECT_NE(set->namemap(gsv, 2, "felines", 0), 0u) << "the system set's cardas";
  EXPECT_NE(set->namemap(gsv, 2, "mine", 0), 0u) << "and the outline's";
  CRDtdb_destroy(gsv, set);
  auto bytes = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  std::string before = bytes(user);
  EXPECT_EQ(compile(bad), MSG_FAIL);
  EXPECT_EQ(bytes(user), before);
  EXPECT_FALSE(std::filesystem::exists(user + ".new"));
}

// An outline brought in may not make a carda of an operator the engine
// does not implement (it would fail in every search naming it), but a set
// whose checkpoint already holds one still reloads from it.
TEST_F(Tcmp, ImportRefusesUnimplementedOperatorsButCheckpointsKeepThem) {
  NewSet();
  std::string mean = dir.P("mean.otl");
  std::ofstream(mean) << "$control: 1\n\nmean _Average\n* \"x\"\n* \"y\"\n";
  auto compile = [&](const char* outline, int fresh, TcmpArgs* a) {
    *a = TcmpArgs{};
    a->kind = 16;
    a->sys_dir = folder.c_str();
    a->outline = outline;
    a->new_set = fresh;
    return Run(a);
  };
  TcmpArgs a{};
  for (int fresh : {0, 1}) {
    k.log.Clear();
    EXPECT_EQ(compile(mean.c_str(), fresh, &a), MSG_FAIL) << fresh;
    EXPECT_NE(k.log.Text().find("The operator <_Average> is not implemented"), std::string::npos)
        << k.log.Text();
    EXPECT_FALSE(std::filesystem::exists(a.tmp_name)) << "nothing is left to rename";
  }
  // The current set's checkpoint given such a carda (as an older set may
  // hold): a reload of the set reads it.
  std::string ckp = next.substr(0, next.size() - 3) + "sbk";
  std::ofstream(ckp, std::ios::app) << "\nmean _Average\n* \"x\"\n* \"y\"\n";
  ASSERT_EQ(compile(nullptr, 0, &a), 0) << k.log.Text();
  CrdStore* set = nullptr;
  ASSERT_EQ(CRDtdb_create(gsv, &set, a.tmp_name, CRDS_SYSTEM, 1), 0) << k.log.Text();
  CrdTopHandle h = set->namemap(gsv, 2, "mean", 0);
  ASSERT_NE(h, 0u) << k.log.Text();
  EXPECT_EQ((OpCode)CRD_sugar_int(gsv, h, CRDA_OP) & OP_ROW, (OpCode)TPOP_AVERAGE);
  EXPECT_NE(set->namemap(gsv, 2, "felines", 0), 0u);
  CRDtdb_destroy(gsv, set);
}

}  // namespace
