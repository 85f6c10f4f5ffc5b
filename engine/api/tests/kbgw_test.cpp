// Knowledge bases of the query layer over the built-in gateways: a simple
// knowledge-base file and a thesaurus opened by path in an engine session,
// read, written and browsed through the knowledge-base calls.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/query/kb.h"

using namespace colltest;

namespace {

struct KbGw : ::testing::Test {
  Engine e;
  KbObject* Open(const std::string& path) {
    KbObject* kb = nullptr;
    EXPECT_EQ(IZelKBOpen(e.gsv(), &kb, nullptr, path.c_str(), KB_MODE_OPEN, nullptr), 0);
    return kb;
  }
};

TEST_F(KbGw, SimpleFileReadWrittenAndBrowsed) {
  std::string path = e.P("topics.skb");
  std::ofstream(path) << "  a : q1 \n$ROOT: a b\nb:q2\na:q3\n";
  KbObject* kb = Open(path);
  ASSERT_NE(kb, nullptr);
  std::string text;
  ASSERT_EQ(ZelKBRead(e.gsv(), kb, "a", nullptr, &text), 0);
  EXPECT_EQ(text, "q3");
  EXPECT_EQ(ZelKBWrite(e.gsv(), kb, "c", nullptr, "cats and dogs"), 0);
  EXPECT_EQ(e.dir.Read(path), "$ROOT:a b\na:q1\nb:q2\na:q3\nc:cats and dogs\n");
  std::vector<std::string> names;
  EXPECT_EQ(ZelKBFind(e.gsv(), kb, "DOGS", 2, 5, &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"c"}));
  int index = -2;
  EXPECT_EQ(ZelKBBrowse(e.gsv(), kb, "b", 1, 2, &names, &index), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(IZelKBClose(e.gsv(), kb), 0);
}

TEST_F(KbGw, LongAndEmptyRootAreKeptWhole) {
  std::string path = e.P("long.skb");
  std::ofstream(path) << "x:1\n";
  KbObject* kb = Open(path);
  ASSERT_NE(kb, nullptr);
  std::string root;
  for (int i = 0; root.size() < 8192; i++) root += (i ? ", topic" : "topic") + std::to_string(i);
  ASSERT_GT(root.size(), 2048u);  // longer than the column says
  ASSERT_EQ(ZelKBWrite(e.gsv(), kb, "$ROOT", nullptr, root.c_str()), 0);
  std::string back;
  ASSERT_EQ(ZelKBRead(e.gsv(), kb, "$ROOT", nullptr, &back), 0);
  EXPECT_EQ(back, root);
  ASSERT_EQ(ZelKBWrite(e.gsv(), kb, "$ROOT", nullptr, ""), 0);
  EXPECT_NE(ZelKBKeyExists(e.gsv(), kb, "$ROOT"), 0);
  EXPECT_EQ(e.dir.Read(path), "x:1\n");
  EXPECT_EQ(IZelKBClose(e.gsv(), kb), 0);
}

}  // namespace
