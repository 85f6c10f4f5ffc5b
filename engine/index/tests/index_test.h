// Shared set-up of the index layer's tests: a kernel record of the index
// layer whose messages are collected, a scratch folder, and descriptor
// texts of small partition databases.
#ifndef ZEL_ENGINE_INDEX_TESTS_INDEX_TEST_H
#define ZEL_ENGINE_INDEX_TESTS_INDEX_TEST_H

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/index/index_pkgs.h"
#include "engine/storage/vdb.h"
#include "tests/support/support.h"

namespace ztest {

// A partition's document data: ids, key list, stamps, a variable field
// and a security word per document, one write-once partition field.
inline const char kDddDesc[] = R"($control: 1
descriptor:
{
  data-table: dd1
  {
    fixwidth: _DOCID 4 UNSIGNED-INTEGER
    fixwidth: _SECURITY 4 SIGNED-INTEGER
    varwidth: TITLE dd2
    varwidth: _READLIST dd3
    varwidth: _DISSEMINEE dd4
  }
  data-table: dd5
  {
    varwidth: _DOCIDX dd6
    varwidth: _PARTDESC dd7
    fixwidth: _DDDSTAMP 4 SIGNED-INTEGER
    worm: PSOURCE TEXT
  }
}
$$
)";

class IndexTest : public ::testing::Test {
 protected:
  using Msg = zeltest::Msg;
  _GsvRec* gsv = nullptr;
  std::string dir;
  std::vector<Msg> msgs;

  void SetUp() override {
    dir = zeltest::MakeScratchDir("indextest");
    ASSERT_FALSE(dir.empty());
    UtlInitOptions o{};
    o.debug = 8;
    o.skip_prefs = 1;
    o.msg_handler = zeltest::Capture;
    o.msg_handler_arg = &msgs;
    if (const char* c = getenv("ZEL_TEST_COMMON")) o.common = c;
    ZelIndexPackages();
    ASSERT_GE(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
    MsgClassPushMask(gsv, 0x3FF);
    Write("zel10.tdd", kDddDesc);
  }
  void TearDown() override {
    if (gsv) UTL_destroy(gsv, 1);
    zeltest::RemoveScratchDir(dir);
  }

  std::string P(const std::string& name) const { return dir + "/" + name; }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream f(P(name), std::ios::binary);
    f << text;
  }
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Saw(int number) const {
    for (const Msg& m : msgs)
      if (m.number == number) return true;
    return false;
  }
  std::string Msgs() const {
    std::string s;
    for (const Msg& m : msgs) s += std::to_string(m.number) + " " + m.text + "\n";
    return s;
  }

  // A partition ddd "<name>.ddd" of `n` documents with the given ids
  // (none: all 0) and titles "t<i>".
  void MakeDdd(const std::string& name, int n, const std::vector<long>& ids = {}) {
    VDB* db = nullptr;
    ASSERT_EQ(
        VDB_open_create(gsv, &db, P(name + ".ddd").c_str(), 0, VDB_OPEN_RW, P("zel10.tdd").c_str()),
        0)
        << Msgs();
    for (int i = 0; i < n; i++) {
      long id = i < (int)ids.size() ? ids[i] : 0;
      ASSERT_EQ(VDBN_write_integer(gsv, db, "_DOCID", i, id), 0) << Msgs();
      ASSERT_EQ(VDBN_write_integer(gsv, db, "_SECURITY", i, 0), 0);
      ASSERT_EQ(VDBN_write_string(gsv, db, "TITLE", i, ("t" + std::to_string(i)).c_str()), 0);
    }
    ASSERT_EQ(VDB_close(gsv, db, 4), 0);
  }

  long ReadInt(VDB* db, const char* field, long rec) {
    long v = -999;
    VDBN_read_integer(gsv, db, field, rec, &v);
    return v;
  }
  std::string ReadText(VDB* db, const char* field, long rec) {
    char buf[1024] = "";
    VDBN_read_printed(gsv, db, field, rec, buf, sizeof buf, 0);
    return buf;
  }
};

}  // namespace ztest

#endif  // ZEL_ENGINE_INDEX_TESTS_INDEX_TEST_H
