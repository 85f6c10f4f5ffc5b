// The fwdump program over a word index written here: one word's postings
// in the dump format, every word without a word argument, and a word not
// in the index.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "engine/index/tests/fwtest.h"

using namespace fwtest;

namespace {

// Runs fwdump with `args`: its exit status and standard output.
std::pair<int, std::string> Fwdump(const std::string& args) {
  std::string cmd = std::string(ZEL_BUILD_INSTALL_DIR) + "/bin/fwdump " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class FwDump : public FwTest {};

TEST_F(FwDump, PrintsTheWordsPostingsInTheDumpFormat) {
  VDB* db = CreatePsw();
  ASSERT_NE(db, nullptr);
  FwDid did;
  ASSERT_EQ(FwDid_init(gsv, &did, db, nullptr, 0), 0);
  const std::vector<std::vector<Inst>> words = {{{1, 0x000001}, {1, 0x000102}, {3, 0x020000}},
                                                {{2, 0x000005}}};
  const char* names[] = {"apple", "pear"};
  for (size_t i = 0; i < words.size(); i++) {
    FwWrd w;
    Encode(did.drv, &w, words[i]);
    ASSERT_EQ(FwWrd_write(gsv, &did, &w, (long)i, VDBN_id(gsv, db, "FWWORD"), names[i]), 0)
        << k.log.Text();
    FwWrd_clear(gsv, &w);
  }
  ASSERT_EQ(VDB_close(gsv, db, 4), 0);
  std::string path = dir.P("p.did");

  auto [rc, out] = Fwdump(path + " apple");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.rfind("0\tapple\nDoc\tPara\tSent\tWord\n", 0), 0u) << out;
  EXPECT_NE(out.find("   1: <0> <0 0 1> <0 1 2> "), std::string::npos) << out;
  EXPECT_NE(out.find("   3: <2> <2 0 0> "), std::string::npos) << out;
  EXPECT_EQ(out.find("pear"), std::string::npos);

  auto all = Fwdump(path);
  EXPECT_EQ(all.first, 0);
  EXPECT_NE(all.second.find("1\tpear\n"), std::string::npos) << all.second;

  EXPECT_EQ(Fwdump(path + " plum").first, 1) << "a word not in the index";
  EXPECT_EQ(Fwdump(dir.P("none.did")).first, 2) << "no index";
}

}  // namespace
