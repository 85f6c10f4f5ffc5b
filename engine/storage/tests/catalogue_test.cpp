// The message catalogue database: the engine starts with the installed
// catalogue, reads texts from it, reports missing texts and a wrong
// catalogue version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/storage/storage_pkgs.h"
#include "engine/storage/vdb.h"
#include "tests/support/support.h"

namespace {

using Seen = std::vector<int>;  // message numbers

bool Has(const Seen &s, int n) { return zeltest::Seen(s, n); }

const std::string kInstall = ZEL_BUILD_INSTALL_DIR;

int Start(_GsvRec **gsv, Seen *seen, const char *common) {
  UtlInitOptions o{};
  o.debug = 8;
  o.skip_prefs = 1;
  o.stop_mode = 1;
  o.common = common;
  o.msg_handler = zeltest::CaptureNumbers;
  o.msg_handler_arg = seen;
  ZelStoragePackages();
  return UTL_init(gsv, nullptr, nullptr, nullptr, &o);
}

TEST(Catalogue, EngineStartsWithTheInstalledCatalogue) {
  if (!std::filesystem::exists(kInstall + "/common/english/zel10.rsd")) GTEST_SKIP() << "catalogue not built";
  Seen seen;
  _GsvRec *gsv = nullptr;
  ASSERT_EQ(Start(&gsv, &seen, kInstall.c_str()), 0);
  ASSERT_NE(gsv, nullptr);
  EXPECT_FALSE(Has(seen, 20));
  EXPECT_FALSE(Has(seen, 21));
  char text[MSG_TEXT_MAX];
  ASSERT_EQ(MsgVdbRead(gsv, MN_VERSION, nullptr, nullptr, text), 0);
  EXPECT_STREQ(text, "1");
  char fac[64], grp[64];
  ASSERT_EQ(MsgVdbRead(gsv, MN_VDB_NOT_FOUND, fac, grp, text), 0);
  EXPECT_STREQ(text, "Cannot find the database %$1s");
  EXPECT_STREQ(grp, "Databases");
  EXPECT_STREQ(fac, "Kernel");
  // Date and operator names are catalogue texts too.
  ASSERT_EQ(MsgVdbRead(gsv, 83, nullptr, nullptr, text), 0);
  EXPECT_STREQ(text, "January");
  ASSERT_EQ(MsgVdbRead(gsv, 0x97, nullptr, nullptr, text), 0);
  EXPECT_STREQ(text, "=");
  // A number that has no text.
  EXPECT_EQ(MsgVdbRead(gsv, -32132, nullptr, nullptr, text), -2);
  EXPECT_STREQ(text, "Message E0-0960 Missing");
  // The texts do come from the database: group 0 of "E0" names the entry
  // of its first text, and the version is text 21 of that group.
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, (kInstall + "/common/english/zel10.rsd").c_str(), 0), 0);
  char b[64] = {0};
  ASSERT_EQ(VDBN_read_entry(gsv, db, "E0", 1, b, sizeof b), 0);
  EXPECT_STREQ(b, "Kernel");
  long first = std::atol(b + std::strlen(b) + 1);
  ASSERT_EQ(VDBN_read_entry(gsv, db, "E0", first + 21, b, sizeof b), 0);
  EXPECT_STREQ(b, "1");
  VDB_destroy(gsv, db);
  UTL_destroy(gsv, 1);
}

TEST(Catalogue, WrongVersionIsReported) {
  if (!std::filesystem::exists(kInstall + "/common/english/zel10.msg")) GTEST_SKIP() << "catalogue not built";
  char tmpl[] = "/tmp/cattestXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl, lang = root + "/common/english";
  std::filesystem::create_directories(lang);
  std::filesystem::copy_file(kInstall + "/common/english/zel10.msg", lang + "/zel10.msg");
  {
    // A catalogue whose version text is "0".
    Seen seen;
    _GsvRec *gsv = nullptr;
    ASSERT_GE(Start(&gsv, &seen, (root + "/none").c_str()), 0);
    VDB *db = nullptr;
    ASSERT_EQ(VDB_open_create(gsv, &db, (lang + "/zel10.rsd").c_str(), 0, VDB_OPEN_RW, (lang + "/zel10.msg").c_str()), 0);
    int fid = VDBN_id(gsv, db, "E0");
    ASSERT_EQ(VDBF_write_string(gsv, db, fid, 0, "Kernel"), 0);
    ASSERT_EQ(VDBF_write_entry(gsv, db, fid, 1, "Kernel\0" "2", 9), 0);
    ASSERT_EQ(VDBF_null_to_record(gsv, db, fid, 23), 0);
    ASSERT_EQ(VDBF_write_string(gsv, db, fid, 23, "0"), 0);
    VDB_destroy(gsv, db);
    UTL_destroy(gsv, 1);
  }
  Seen seen;
  _GsvRec *gsv = nullptr;
  EXPECT_EQ(Start(&gsv, &seen, root.c_str()), 3);
  EXPECT_TRUE(Has(seen, 21));
  if (gsv) UTL_destroy(gsv, 1);
  std::filesystem::remove_all(root);
}

}  // namespace
