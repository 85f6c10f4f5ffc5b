// Databases of a new partition: refused names leave nothing behind; a
// good name gets its directory and its document database.
#include <filesystem>

#include "engine/index/dbgen.h"
#include "engine/index/tests/index_test.h"

namespace fs = std::filesystem;

namespace {

class Dbgen : public ztest::IndexTest {};

TEST_F(Dbgen, PartitionNamesAreChecked) {
  std::string style = P("style");
  // A message of 0 marks a name that must be accepted. The last two cases sit on either side of
  // the length limit, nine characters and eight, and "STYLE" shows that the clash with the style's
  // name ignores case.
  struct Case {
    std::string path;
    int message;
  } cases[] = {
      {"../x", MN_DBGEN_DOTDOT},
      {P("parts/x.ext"), MN_DBGEN_EXTENSION},
      {P("parts/style"), MN_DBGEN_STYLE_NAME},
      {P("parts/STYLE"), MN_DBGEN_STYLE_NAME},
      {P("parts/123456789"), MN_DBGEN_NAME_LONG},
      {P("parts/12345678"), 0},
  };
  for (const Case& c : cases) {
    msgs.clear();
    EXPECT_EQ(DBGEN_check_name(gsv, style.c_str(), c.path.c_str()) < 0, c.message != 0) << c.path;
    EXPECT_EQ(Saw(c.message), c.message != 0) << c.path << "\n" << Msgs();
  }
}

TEST_F(Dbgen, MakesTheDirectoryAndTheDocumentDatabase) {
  Write("style.ddd", ztest::kDddDesc);
  VDB* db = nullptr;
  std::string style = P("style");
  // The extension makes the name invalid, and the next check shows that it is refused before the
  // parts directory is made.
  EXPECT_LT(DBGEN_mkddd(gsv, style.c_str(), P("parts/x.y").c_str(), &db), 0);
  EXPECT_FALSE(fs::exists(P("parts")));
  ASSERT_EQ(DBGEN_mkddd(gsv, style.c_str(), P("parts/00000001").c_str(), &db), 0) << Msgs();
  ASSERT_NE(db, nullptr);
  EXPECT_GE(VDBN_id(gsv, db, "_DOCID"), 0);
  VDB_close(gsv, db, 4);
  EXPECT_TRUE(fs::exists(P("parts/00000001.ddd")));
}

TEST_F(Dbgen, DescriptorPathsAreStoredRelativeToTheDatabase) {
  // Leading directories in common are dropped and each remaining directory of the database adds
  // one "../". Whole directory names count: "a" is only a prefix of "ab", so nothing is shared
  // there. An absolute path stays as it is.
  struct Case {
    const char* desc;
    const char* db;
    const char* stored;
  } cases[] = {
      {"/abs/style/style.ddd", "c/parts/00000001.ddd", "/abs/style/style.ddd"},
      {"c/style/style.ddd", "c/parts/00000001.ddd", "../style/style.ddd"},
      {"style/style.ddd", "parts/00000001.ddd", "../style/style.ddd"},
      {"c/style/style.ddd", "c/deep/parts/00000001.ddd", "../../style/style.ddd"},
      {"style.ddd", "00000001.ddd", "style.ddd"},
      {"a/style.ddd", "ab/00000001.ddd", "../a/style.ddd"},
      {"c/style", "c/style.ddd", "style"},
  };
  for (const Case& c : cases) {
    char out[64];
    ASSERT_EQ(DBGEN_fixup(gsv, c.desc, c.db, out, sizeof out), 0) << c.desc;
    EXPECT_STREQ(out, c.stored) << c.desc << " from " << c.db;
  }
  char tiny[8];
  EXPECT_LT(DBGEN_fixup(gsv, "/a/long/style.ddd", "x.ddd", tiny, sizeof tiny), 0);
  EXPECT_TRUE(Saw(MN_IO_NAME_LONG));
}

TEST_F(Dbgen, APartitionMadeThroughARelativeStyleOpensFromElsewhere) {
  fs::create_directories(P("c/style"));
  Write("c/style/style.ddd", ztest::kDddDesc);
  // Made with paths relative to the scratch folder, opened from elsewhere.
  std::string cwd = fs::current_path().string();
  // DBGEN_mkddd gets paths relative to this directory. The old one is restored before the ASSERT
  // on rc, which would otherwise leave the test early and strand later tests in the scratch
  // folder.
  fs::current_path(P(""));
  VDB* db = nullptr;
  int rc = DBGEN_mkddd(gsv, "c/style/style", "c/parts/00000001", &db);
  if (db) VDB_close(gsv, db, 4);
  fs::current_path(cwd);
  ASSERT_EQ(rc, 0) << Msgs();
  db = nullptr;
  // From here "c/style/style.ddd" leads nowhere; the open succeeds only if the stored path is
  // resolved from the database's own directory.
  ASSERT_EQ(VDB_open(gsv, &db, P("c/parts/00000001.ddd").c_str(), 0), 0) << Msgs();
  EXPECT_GE(VDBN_id(gsv, db, "_DOCID"), 0);
  VDB_close(gsv, db, 4);
}

}  // namespace
