// The demo's configuration over a mkcoll collection of the client
// fixture documents, served by the real host: the fixture of the demo and
// bad-input tests.
#ifndef ZEL_TESTS_SERVER_DEMO_H
#define ZEL_TESTS_SERVER_DEMO_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/server/host.h"

namespace qstest {

inline bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The demo's INI over `docs`.
inline std::string DemoIni(const std::string& docs) {
  std::string ini = zeltest::Slurp(std::string(ZEL_SOURCE_ROOT_DIR) + "/server/demo/tarnlow.ini.in");
  ini = Replace(ini, "@ZELHOME@", ZEL_BUILD_INSTALL_DIR);
  ini = Replace(ini, "@TEMPLATES@", std::string(ZEL_BUILD_INSTALL_DIR) + "/share/qsearch/templates");
  return Replace(ini, "@DOCS@", docs);
}

// The collection "docs" of `dir`: mkcoll over the client fixture documents.
inline void MakeClientDocs(const zeltest::ScratchDir& dir) {
  std::string cmd = std::string(QS_MKCOLL) + " -q " + dir.P("docs") + " " + QS_DOCSTYLE + " " +
                    ZEL_TEST_FIXTURES + "/client/docs > " + dir.P("mkcoll.out") + " 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str())) << dir.Read("mkcoll.out");
}

// The host over the plug-in and the configuration "tarnlow.ini" of `dir`
// (its port 0 when it did not start; its errors in "host.err").
inline std::unique_ptr<HostProcess> StartDemoHost(const zeltest::ScratchDir& dir) {
  return std::make_unique<HostProcess>(
      QS_HOST, std::vector<std::string>{"--listen", "127.0.0.1:0", "--plugin", QS_PLUGIN, "--param",
                                        "configPath=" + dir.P("tarnlow.ini")},
      dir.P("host.err"));
}

// One collection for the suite, one host for each test.
class Demo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zeltest::ScratchDir("qsdemo");
    ASSERT_NO_FATAL_FAILURE(MakeClientDocs(*dir_));
    dir_->Write("tarnlow.ini", DemoIni(dir_->P("docs")));
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    host = StartDemoHost(*dir_);
    ASSERT_GT(host->port(), 0) << dir_->Read("host.err");
    port = host->port();
  }
  void TearDown() override { EXPECT_EQ(host->Stop(), 0) << dir_->Read("host.err"); }
  static zeltest::ScratchDir* dir_;
  std::unique_ptr<HostProcess> host;
  int port = 0;
};
inline zeltest::ScratchDir* Demo::dir_ = nullptr;

}  // namespace qstest

#endif  // ZEL_TESTS_SERVER_DEMO_H
