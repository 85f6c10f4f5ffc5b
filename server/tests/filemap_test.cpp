// The server file map: prefixes replaced at component boundaries, the
// first matching section of "FileMap" winning, and path normalisation.
#include "server/wso/filemap.h"

#include <gtest/gtest.h>

#include "engine/base/files/io.h"
#include "server/namesp/namespace.h"
#include "server/namesp/propstore.h"
#include "tests/support/support.h"

namespace {

TEST(FileMapTest, RerootReplacesThePrefixAtAComponentBoundary) {
  zeltest::Kernel k;
  struct Row {
    const char *path, *from, *to, *want;  // want null: not mapped
  } rows[] = {
      {"/DOCS/a.html", "/docs", "/web", "/web/a.html"},  // case of the prefix ignored
      {"/docs/Sub/A.html", "/docs/", "/web", "/web/Sub/A.html"},
      {"/docs", "/docs", "/web", "/web"},
      {"/docsx/a", "/docs", "/web", nullptr},            // not a boundary
      {"/other/a", "/docs", "/web", nullptr},
      {"\\docs\\a.txt", "/docs", "http://h/d", "http://h/d/a.txt"},
      // One separator between the address and the rest, whichever side has it.
      {"/docs/a.html", "/docs/", "/web/", "/web/a.html"},
      {"/docs/a.html", "/docs", "http://h/d/", "http://h/d/a.html"},
      // The root folder maps every absolute path.
      {"/docs/a.html", "/", "/files", "/files/docs/a.html"},
      {"/docs/a.html", "/", "http://h/", "http://h/docs/a.html"},
  };
  for (const Row &r : rows) {
    char out[IO_PATH_SIZE];
    const char *got = IO_fname_reroot(k.gsv, r.path, r.from, r.to, out, sizeof out);
    if (!r.want) EXPECT_EQ(nullptr, got) << r.path;
    else EXPECT_STREQ(r.want, got) << r.path;
  }
  char small[8];
  EXPECT_EQ(nullptr, IO_fname_reroot(k.gsv, "/docs/long-name", "/docs", "/web", small, sizeof small))
      << "a result that does not fit is none, never cut";
}

TEST(FileMapTest, FirstMatchingSectionWins) {
  zeltest::Kernel k;
  // Name spaces are freed by their last record's _free.
  auto *first = new VNSSection, *second = new VNSSection, *config = new VNSSection;
  first->SetProp("FileMapDir", "/docs/special", nullptr);
  first->SetProp("ServerMapDir", "/special", nullptr);
  second->SetProp("FileMapDir", "/docs", nullptr);
  second->SetProp("ServerMapDir", "/web", nullptr);
  _NameSpace *r1 = nullptr, *r2 = nullptr, *rc = nullptr;
  ASSERT_EQ(0, first->CreateNSStruct(&r1));
  ASSERT_EQ(0, second->CreateNSStruct(&r2));
  _SetNsPropArg a1{1, 1, 0, 0}, a2{2, 1, 0, 0};
  ASSERT_EQ(0, config->SetProp("FileMap", r1, &a1));
  ASSERT_EQ(0, config->SetProp("FileMap", r2, &a2));
  ASSERT_EQ(0, config->CreateNSStruct(&rc));
  VNameSpaceStack stack;
  stack.Push(rc, "Config");
  _NsRepos *repos = stack.GetNsRepos();
  char out[IO_PATH_SIZE];
  EXPECT_STREQ("/special/x.htm", GetServerFileMap(k.gsv, repos, "/docs/special/x.htm", out, sizeof out));
  EXPECT_STREQ("/web/other/y.htm", GetServerFileMap(k.gsv, repos, "/DOCS/other/y.htm", out, sizeof out));
  EXPECT_EQ(nullptr, GetServerFileMap(k.gsv, repos, "/elsewhere/z", out, sizeof out));
  // The rest of the path becomes part of an address: the bytes that would
  // end the path there or change what it names are escaped.
  EXPECT_STREQ("/web/a%20b%231/100%25%3F.html",
               GetServerFileMap(k.gsv, repos, "/docs/a b#1/100%?.html", out, sizeof out));
  EXPECT_STREQ("/web/caf%E9%22%3C%3E/x(1);a=b,c+d@e:f~g!h$i&j'k*l.htm",
               GetServerFileMap(k.gsv, repos, "/docs/caf\xE9\"<>/x(1);a=b,c+d@e:f~g!h$i&j'k*l.htm", out, sizeof out));
  char small[12];  // holds "/web/a b c", not "/web/a%20b%20c"
  EXPECT_EQ(nullptr, GetServerFileMap(k.gsv, repos, "/docs/a b c", small, sizeof small))
      << "an address that does not fit once escaped is none, never cut";
  stack.Destroy();
  // No "FileMap" at all: none.
  VNameSpaceStack empty;
  EXPECT_EQ(nullptr, GetServerFileMap(k.gsv, empty.GetNsRepos(), "/docs/a", out, sizeof out));
  empty.Destroy();
  rc->_free(rc);
  r1->_free(r1);
  r2->_free(r2);
}

TEST(FileMapTest, ConvertToAbsolutePathNormalises) {
  struct Row {
    const char *in, *want;
  } rows[] = {
      {"/a/./b//c/../d/", "/a/b/d"},
      {"a/b/../../c", "c"},
      {"../x/./y", "../x/y"},
      {"/", "/"},
      {"\\a\\.\\b\\\\c", "\\a\\b\\c"},
      {"/a/b/..", "/a/b/.."},  // ".." that ends the path is not followed by a separator
  };
  for (const Row &r : rows) {
    char buf[64];
    strcpy(buf, r.in);
    EXPECT_STREQ(r.want, ConvertToAbsolutePath(buf)) << r.in;
  }
}

}  // namespace
