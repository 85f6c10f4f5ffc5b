// Knowledge bases of the query layer over the built-in gateways: a simple
// knowledge-base file and a thesaurus opened by path in an engine session,
// read, written and browsed through the knowledge-base calls; and the
// public knowledge-base handles over them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zelassist.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/msgnums.h"
#include "engine/query/kb.h"
#include "engine/query/kbexp.h"

using namespace colltest;

namespace {

// Each test gets a fresh engine and writes its knowledge-base files into that engine's directory.
// Open goes through the internal calls and returns null after a failure, so callers assert on the
// result before using it.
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
  // The key a stands twice in the file, and a read gives the text of the later line, q3.
  std::string text;
  ASSERT_EQ(IZelKBRead(e.gsv(), kb, "a", nullptr, &text), 0);
  EXPECT_EQ(text, "q3");
  EXPECT_EQ(IZelKBWrite(e.gsv(), kb, "c", nullptr, "cats and dogs"), 0);
  // A write puts the whole file out anew: $ROOT moves to the top, the blanks around keys and texts
  // go, both lines for a stay in their order, and the new key comes last.
  EXPECT_EQ(e.dir.Read(path), "$ROOT:a b\na:q1\nb:q2\na:q3\nc:cats and dogs\n");
  std::vector<std::string> names;
  EXPECT_EQ(IZelKBFind(e.gsv(), kb, "DOGS", 2, 5, &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"c"}));
  // -2 is no position in a list, so an index the call did not set would show. Browsing from one
  // name before b, two names at most, gives a and b, with b at position 1.
  int index = -2;
  EXPECT_EQ(IZelKBBrowse(e.gsv(), kb, "b", 1, 2, &names, &index), 0);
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
  // Builds "topic0, topic1, ..." until it reaches 8192 characters. The numbers differ along the
  // text, so a piece lost or repeated in the middle would break the comparison with what is read
  // back.
  for (int i = 0; root.size() < 8192; i++) root += (i ? ", topic" : "topic") + std::to_string(i);
  ASSERT_GT(root.size(), 2048u);  // longer than the column says
  ASSERT_EQ(IZelKBWrite(e.gsv(), kb, "$ROOT", nullptr, root.c_str()), 0);
  std::string back;
  ASSERT_EQ(IZelKBRead(e.gsv(), kb, "$ROOT", nullptr, &back), 0);
  EXPECT_EQ(back, root);
  // Writing an empty text takes the $ROOT line out of the file. ZelKBKeyExists answers 0 for a key
  // that is there, so a nonzero result means it is gone.
  ASSERT_EQ(IZelKBWrite(e.gsv(), kb, "$ROOT", nullptr, ""), 0);
  EXPECT_NE(ZelKBKeyExists(e.gsv(), kb, "$ROOT"), 0);
  EXPECT_EQ(e.dir.Read(path), "x:1\n");
  EXPECT_EQ(IZelKBClose(e.gsv(), kb), 0);
}

// Zeroes an argument record and lets ZelRecInit fill its header. The public calls compare the size
// in that header, and the tests that set it to 4 get ZEL_ERR_RECORD.
template <class A>
A Rec() {
  A a{};
  ZelRecInit(&a);
  return a;
}

// Opens a knowledge base through the public call and returns its handle, null on failure. A caller
// that expects a failure passes rc to see the code; the others just check the handle.
ZelKBRec* OpenPublic(Engine& e, const std::string& path, const char* alias = nullptr,
                     int* rc = nullptr) {
  auto o = Rec<_ZelKBOpenArg>();
  o.path = path.c_str();
  o.alias = alias;
  ZelKBRec* kb = nullptr;
  int r = ZelKBOpen(e.s, &kb, &o);
  if (rc) *rc = r;
  return kb;
}

// The public row, find, browse and outline calls over a simple file: what
// they read and write, their limits, and what the gateway does not offer.
TEST_F(KbGw, PublicRowsFindAndBrowse) {
  std::string path = e.P("pub.skb");
  std::ofstream(path) << "$ROOT: a, b\na:apples and pears\nb:bananas\n";
  ZelKBRec* kb = OpenPublic(e, path);
  ASSERT_NE(kb, nullptr);
  char* text = nullptr;
  int32_t len = -1;
  // A maximum of 0 sets no limit: all 16 characters come back. With 7, as below, one place goes to
  // the NUL and six characters remain.
  ASSERT_EQ(ZelKBRead(kb, "a", nullptr, &text, 0, &len), 0);
  EXPECT_STREQ(text, "apples and pears");
  EXPECT_EQ(len, 16);
  EXPECT_EQ(ZelKBTextFree(kb, text), 0);
  ASSERT_EQ(ZelKBRead(kb, "a", nullptr, &text, 7, &len), 0);
  EXPECT_STREQ(text, "apples") << "at most max - 1 characters";
  EXPECT_EQ(ZelKBTextFree(kb, text), 0);
  // A key that is not there gives the positive result 1 and no text, unlike a null key, which is
  // an error. Testing for a negative result alone would miss it.
  EXPECT_EQ(ZelKBRead(kb, "zz", nullptr, &text, 0, &len), 1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(ZelKBRead(kb, nullptr, nullptr, &text, 0, &len), ZEL_ERR_FIELD);

  ASSERT_EQ(ZelKBWrite(kb, "c", nullptr, "cherries"), 0);
  EXPECT_NE(e.dir.Read(path).find("c:cherries"), std::string::npos);
  EXPECT_EQ(ZelKBWrite(kb, "", nullptr, "x"), ZEL_ERR_FIELD);

  char** names = nullptr;
  int32_t found = -1;
  // The match ignores case and looks in the texts, so BANANAS finds the key b. The names go back
  // together with their count.
  ASSERT_EQ(ZelKBFind(kb, "BANANAS", 2, 5, &names, &found), 0);
  ASSERT_EQ(found, 1);
  EXPECT_STREQ(names[0], "b");
  EXPECT_EQ(ZelKBFindFree(kb, names, found), 0);
  // This gateway offers the search with 2 but not with 1, and answers -19. names still holds the
  // list freed above, so the null check shows that the call resets it.
  EXPECT_EQ(ZelKBFind(kb, "bananas", 1, 5, &names, &found), -19);
  EXPECT_EQ(names, nullptr);

  auto br = Rec<_ZelKBBrowseArg>();
  br.key = "b";
  br.before = 1;
  br.max = 2;
  _ZelKBBrowseOut* bo = nullptr;
  ASSERT_EQ(ZelKBBrowse(kb, &br, &bo), 0);
  ASSERT_NE(bo, nullptr);
  ASSERT_EQ(bo->count, 2);
  EXPECT_STREQ(bo->names[0], "a");
  EXPECT_STREQ(bo->names[1], "b");
  EXPECT_EQ(bo->index, 1);
  EXPECT_EQ(ZelKBBrowseFree(bo), 0);
  // The rest of the record stays as it was in the good call, so the short size alone causes the
  // refusal.
  br.h.size = 4;
  EXPECT_EQ(ZelKBBrowse(kb, &br, &bo), ZEL_ERR_RECORD);

  auto im = Rec<_ZelKBImportOtlArg>();
  std::string otl = e.P("x.otl");
  im.file = otl.c_str();
  EXPECT_EQ(ZelKBImportOtl(kb, &im), -19) << "only a carda set imports outlines";
  EXPECT_EQ(ZelKBClose(kb), 0);
}

// A knowledge base named in the creation record is open on the new
// session; one that cannot be opened fails the creation with no session.
TEST_F(KbGw, SessionCreationOpensTheNamedKnowledgeBase) {
  std::string path = e.P("named.skb");
  std::ofstream(path) << "x:1\n";
  apitest::Sink sink;
  // The knowledge base has to be named before the session exists, so this test creates its own
  // session and does not use the fixture's.
  _ZelSessionNewArg a = apitest::NewArg(&sink);
  a.kb = path.c_str();
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &a), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kbs.count, 1);
  EXPECT_EQ(s->opened_kbs.count, 1);
  EXPECT_EQ(ZelSessionFree(s), 0);

  // The directory "nothing" does not exist, so the open inside the session creation has to fail.
  std::string missing = e.P("nothing/here.skb");
  a.kb = missing.c_str();
  // Clears the address of the session freed above; otherwise the null check could not tell a
  // failed creation from an old pointer.
  s = nullptr;
  EXPECT_NE(ZelSessionNew(&s, &a), 0);
  EXPECT_EQ(s, nullptr);
}

TEST_F(KbGw, PublicHandlesSaveDeleteAndDescribe) {
  std::string path = e.P("topics.skb");
  std::ofstream(path) << "x:1\n";
  ZelKBRec* kb = OpenPublic(e, path);
  ASSERT_NE(kb, nullptr);
  EXPECT_EQ(e.s->kbs.count, 1);
  auto save = Rec<_ZelKBSaveQueryArg>();
  save.key = "b";
  save.query = "pears";
  save.parent = "a";
  // A parent must exist before a query can be saved under it. The refused save is repeated below,
  // after a has been saved.
  EXPECT_EQ(ZelKBSaveQuery(kb, &save), ZEL_ERR_POINTER) << "no parent a yet";
  EXPECT_TRUE(e.Saw(MN_KB_PARENT_MISSING));
  save.key = "a";
  save.query = "apples";
  save.parent = nullptr;
  ASSERT_EQ(ZelKBSaveQuery(kb, &save), 0);
  save.key = "b";
  save.query = "pears";
  save.parent = "a";
  ASSERT_EQ(ZelKBSaveQuery(kb, &save), 0);
  std::string root, a, b;
  ASSERT_EQ(IZelKBRead(e.gsv(), ZelKBObject(kb), "$ROOT", nullptr, &root), 0);
  // A key saved without a parent is listed under $ROOT. b was saved under a and so does not appear
  // here.
  EXPECT_EQ(root, "a");
  ASSERT_EQ(IZelKBRead(e.gsv(), ZelKBObject(kb), "b", nullptr, &b), 0);
  EXPECT_NE(b.find("pears"), std::string::npos) << b;
  ASSERT_EQ(IZelKBRead(e.gsv(), ZelKBObject(kb), "a", nullptr, &a), 0);
  EXPECT_NE(a.find("apples"), std::string::npos) << a;
  // Saving b with parent a appends the name b to the text of a, behind its own query.
  EXPECT_EQ(a.substr(a.size() - 2), " b") << a;

  // Each record is built by a lambda called on the spot, because ZelRecInit has to run before the
  // fields are set. A query and a map are two forms of the same request, so giving both is
  // refused.
  struct {
    const char* what;
    _ZelKBSaveQueryArg arg;
    int rc;
  } bad[] = {
      {"no key",
       [] {
         auto r = Rec<_ZelKBSaveQueryArg>();
         r.query = "q";
         return r;
       }(),
       ZEL_ERR_FIELD},
      {"no query",
       [] {
         auto r = Rec<_ZelKBSaveQueryArg>();
         r.key = "k";
         return r;
       }(),
       ZEL_ERR_FIELD},
      {"both forms",
       [] {
         auto r = Rec<_ZelKBSaveQueryArg>();
         r.key = "k";
         r.query = "q";
         r.map_count = 1;
         return r;
       }(),
       ZEL_ERR_POINTER},
  };
  for (auto& c : bad) EXPECT_EQ(ZelKBSaveQuery(kb, &c.arg), c.rc) << c.what;
  auto small = Rec<_ZelKBSaveQueryArg>();
  small.h.size = 4;
  EXPECT_EQ(ZelKBSaveQuery(kb, &small), ZEL_ERR_RECORD);

  auto del = Rec<_ZelKBDeleteArg>();
  del.key = "nothing";
  EXPECT_EQ(ZelKBDelete(kb, &del), ZEL_ERR_POINTER);
  // The parent named here is the one b was saved under. Deleting with the key "nothing" above,
  // which does not exist, is an error and not a silent success.
  del.key = "b";
  del.parent = "a";
  EXPECT_EQ(ZelKBDelete(kb, &del), 0);
  EXPECT_NE(ZelKBKeyExists(e.gsv(), ZelKBObject(kb), "b"), 0);

  auto set = Rec<_ZelKBSetInfoArg>();
  // An alias with a blank in it is refused; the same record passes once the alias is "fruit".
  set.alias = "my kb";
  EXPECT_EQ(ZelKBSetInfo(kb, &set), ZEL_ERR_POINTER);
  set.alias = "fruit";
  // The user pointer is handed back as it came. The address of the record itself serves as a value
  // that is easy to recognise.
  set.user = &set;
  EXPECT_EQ(ZelKBSetInfo(kb, &set), 0);
  auto ask = Rec<_ZelKBGetInfoArg>();
  _ZelKBGetInfoOut* info = nullptr;
  ASSERT_EQ(ZelKBGetInfo(kb, &ask, &info), 0);
  EXPECT_EQ(info->kb, kb);
  EXPECT_EQ(info->session, e.s);
  EXPECT_EQ(info->user, &set);
  EXPECT_EQ(info->mode, ZEL_KB_READ);
  EXPECT_EQ(std::string(info->path), path);
  EXPECT_STREQ(info->alias, "fruit");
  EXPECT_EQ(ZelKBGetInfoFree(info), 0);
  // Puts back the alias derived from the file name without its extension: topics.skb gives
  // "topics".
  set.alias = ZEL_KB_ALIAS_DEFAULT;
  set.user = nullptr;
  EXPECT_EQ(ZelKBSetInfo(kb, &set), 0);
  ASSERT_EQ(ZelKBGetInfo(kb, &ask, &info), 0);
  EXPECT_STREQ(info->alias, "topics");
  EXPECT_EQ(ZelKBGetInfoFree(info), 0);

  // Opening the same path again makes a second handle and does not return the first. A lookup by
  // path then finds the one opened first.
  ZelKBRec* again = OpenPublic(e, path, "second");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, kb);
  EXPECT_EQ(e.s->kbs.count, 2);
  ZelKBRec* found = nullptr;
  EXPECT_EQ(ZelKBFromPath(e.s, path.c_str(), &found), 0);
  EXPECT_EQ(found, kb);
  EXPECT_EQ(ZelKBClose(kb), 0);
  EXPECT_EQ(IZelKBRead(e.gsv(), ZelKBObject(again), "a", nullptr, &a), 0)
      << "the shared binding outlives the first handle";
  EXPECT_EQ(ZelKBClose(again), 0);
  // With both handles closed the call still succeeds, since the file is there, but finds no
  // handle. A path without a file gives MSG_FAIL, so callers have to look at the result and the
  // handle.
  EXPECT_EQ(ZelKBFromPath(e.s, path.c_str(), &found), 0);
  EXPECT_EQ(found, nullptr) << "none open, but a knowledge-base file";
  EXPECT_EQ(ZelKBFromPath(e.s, e.P("none.skb").c_str(), &found), MSG_FAIL);
}

TEST_F(KbGw, PublicOpenChecksAndMapFiles) {
  std::ofstream(e.P("one.skb")) << "a:apples\n";
  std::ofstream(e.P("two.skb")) << "b:pears\n";
  // The map names its files without a directory, and they stand beside it. Each entry becomes a
  // handle of its own, with the name after *kb as its alias.
  std::ofstream(e.P("both.kbm")) << "$control: 1\nkbases:\n*kb: first\n**kb-path: one.skb\n"
                                    "*kb: second\n**kb-path: two.skb\n";
  auto o = Rec<_ZelKBOpenArg>();
  o.path = "x.skb";
  ZelKBRec* kb = nullptr;
  // x.skb does not exist, but the missing arguments are reported first, so no file is needed for
  // these checks.
  EXPECT_EQ(ZelKBOpen(e.s, nullptr, &o), ZEL_ERR_FIELD);
  EXPECT_EQ(ZelKBOpen(nullptr, &kb, &o), ZEL_ERR_HANDLE);
  o.h.size = 4;
  EXPECT_EQ(ZelKBOpen(e.s, &kb, &o), ZEL_ERR_RECORD);
  // Starts over with a good header, because the size of 4 set above would hide the missing path
  // behind ZEL_ERR_RECORD.
  o = Rec<_ZelKBOpenArg>();
  EXPECT_EQ(ZelKBOpen(e.s, &kb, &o), ZEL_ERR_FIELD) << "no path";
  int rc = 0;
  EXPECT_EQ(OpenPublic(e, e.P("missing.skb"), nullptr, &rc), nullptr);
  EXPECT_LT(rc, 0);
  // The failed opens left no handle in the session. The count of 2 further down relies on this.
  EXPECT_EQ(e.s->kbs.count, 0);
  EXPECT_EQ(ZelKBClose(nullptr), ZEL_ERR_HANDLE);

  kb = OpenPublic(e, e.P("both.kbm"));
  ASSERT_NE(kb, nullptr);
  ASSERT_EQ(e.s->kbs.count, 2) << "a handle for each knowledge base of the map";
  EXPECT_EQ(e.s->kbs.items[1], kb) << "the last one opened comes back";
  auto ask = Rec<_ZelKBGetInfoArg>();
  _ZelKBGetInfoOut* info = nullptr;
  ASSERT_EQ(ZelKBGetInfo(static_cast<ZelKBRec*>(e.s->kbs.items[0]), &ask, &info), 0);
  EXPECT_STREQ(info->alias, "first");
  EXPECT_EQ(ZelKBGetInfoFree(info), 0);
  // the session frees both with itself (a leak would show here)
}

TEST_F(KbGw, PublicAssistOverTheSessionsKnowledgeBases) {
  std::ofstream(e.P("topics.skb")) << "a:apples\nb:pears and plums\nc:cherries\n";
  ZelKBRec* kb = OpenPublic(e, e.P("topics.skb"));
  ASSERT_NE(kb, nullptr);
  auto set = Rec<_ZelAssistSettings>();
  // Without collections the one source is the session's open knowledge base, identified by its
  // handle cast to an integer. The finds and the browse below use that same number.
  set.coll_count = ZEL_NONE;
  ZelAssistRec* as = nullptr;
  EXPECT_EQ(ZelAssistNew(e.s, nullptr, &set), ZEL_ERR_POINTER);
  ASSERT_EQ(ZelAssistNew(e.s, &as, &set), 0);
  auto ask = Rec<_ZelAssistGetInfoArg>();
  _ZelAssistGetInfoOut* info = nullptr;
  ASSERT_EQ(ZelAssistGetInfo(as, &ask, &info), 0);
  ASSERT_EQ(info->nsources, 1);
  EXPECT_EQ(info->sources[0], reinterpret_cast<intptr_t>(kb));
  EXPECT_NE(info->has_words, ZEL_YES) << "no collection: no word list";
  EXPECT_EQ(ZelAssistGetInfoFree(info), 0);

  // A plain word and the prefix N: both look up names, and the prefix may be in either case. No
  // match is a success with an empty list, while an unknown prefix such as x: is an error without
  // a result record.
  struct {
    const char* query;
    int rc;
    std::vector<std::string> names;
  } finds[] = {
      {"b", 0, {"b"}},
      {"N:c", 0, {"c"}},
      {"n:zzz", 0, {}},
      {"x:foo", ZEL_ERR_POINTER, {}},
  };
  for (const auto& f : finds) {
    auto fa = Rec<_ZelAssistFindArg>();
    fa.query = f.query;
    fa.max = 10;
    _ZelAssistFindOut* fo = nullptr;
    EXPECT_EQ(ZelAssistFind(as, &fa, &fo), f.rc) << f.query;
    if (f.rc < 0) {
      EXPECT_EQ(fo, nullptr);
      continue;
    }
    ASSERT_NE(fo, nullptr);
    EXPECT_EQ(std::vector<std::string>(fo->names, fo->names + fo->count), f.names) << f.query;
    for (uint32_t i = 0; i < fo->count; i++)
      EXPECT_EQ(fo->sources[i], reinterpret_cast<intptr_t>(kb));
    EXPECT_EQ(ZelAssistFindFree(fo), 0);
  }

  auto br = Rec<_ZelAssistBrowseArg>();
  br.source = reinterpret_cast<intptr_t>(kb);
  br.start = "b";
  br.before = 1;
  br.max = 2;
  _ZelAssistBrowseOut* bo = nullptr;
  ASSERT_EQ(ZelAssistBrowse(as, &br, &bo), 0);
  EXPECT_EQ(std::vector<std::string>(bo->words, bo->words + bo->count),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bo->exact, 1);
  EXPECT_EQ(ZelAssistBrowseFree(bo), 0);
  br.source = 0;
  EXPECT_EQ(ZelAssistBrowse(as, &br, &bo), ZEL_ERR_FIELD);

  auto ex = Rec<_ZelAssistExpandArg>();
  ex.key = "b";
  ex.source = reinterpret_cast<intptr_t>(kb);
  _ZelAssistExpandOut* xo = nullptr;
  ASSERT_EQ(ZelAssistExpand(as, &ex, &xo), 0);
  ASSERT_NE(xo->graph, nullptr);
  int nodes = 0, links = 0;
  ZelKBGraphSize(xo->graph, &nodes, &links);
  // The query of b, "pears and plums", has parts of its own, so the graph must hold more than the
  // node for the key.
  EXPECT_GT(nodes, 1) << "the key and the parts of its query";
  EXPECT_STREQ(xo->key, "b");
  EXPECT_EQ(xo->query, nullptr);
  for (const KbGraphNode& n : xo->graph->nodes) {
    ASSERT_NE(n.text, nullptr) << n.label;
    EXPECT_EQ(n.text, n.label) << "labels reach the application";
  }
  EXPECT_EQ(ZelAssistExpandFree(xo), 0);
  // ex still carries the key b, so adding a query names two starting points at once, which is
  // refused.
  ex.query = "x";
  EXPECT_EQ(ZelAssistExpand(as, &ex, &xo), ZEL_ERR_POINTER) << "key and query";

  EXPECT_EQ(ZelAssistFree(as), 0);
  // The handle was freed on the line before. The second call must recognise that and answer
  // ZEL_ERR_HANDLE, not free it again.
  EXPECT_EQ(ZelAssistFree(as), ZEL_ERR_HANDLE);
  ASSERT_EQ(ZelAssistNew(e.s, &as, &set), 0);  // left for the session to free
}

}  // namespace
