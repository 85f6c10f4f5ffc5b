// Knowledge bases over an in-memory gateway: saving and deleting named
// queries keeps "$ROOT" and the parents' Or-lists (long and empty values
// included), bindings are shared by path, map files open their KBs
// relative to themselves and refuse cycles, aliases and keys, and
// expansion with its cycle guard, KB choice and carda references.
#include "engine/query/kb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/query/assist.h"
#include "engine/query/kbexp.h"
#include "engine/query/pqcarda.h"
#include "engine/query/query_pkgs.h"
#include "tests/support/support.h"

namespace {

// ---- an in-memory gateway: one table of rows per path ----------------------------------

using Rows = std::map<std::string, std::string>;
// Stands in for storage and outlives any session. Open tables are pointers into this map; adding a
// path keeps them valid, but clearing it does not, so SetUp clears it before a test opens a KB.
std::map<std::string, Rows> g_tables;
// Sessions open now. SetUp does not reset it, so a test that expects an exact number relies on
// earlier tests having closed theirs.
int g_sessions = 0;

// A session is a heap copy of the path, freed by SessionClose. A path with "readonly" anywhere in
// it still opens a session, but the return code marks it read-only.
int SessionOpen(_GsvRec*, const char* gw, const char* desc, const char* path, void** s) {
  *s = new std::string(path);
  g_sessions++;
  return std::string(path).find("readonly") != std::string::npos ? KB_OPEN_READONLY : 0;
}
void SessionClose(_GsvRec*, void* s) {
  delete static_cast<std::string*>(s);
  g_sessions--;
}
// Indexing creates an empty table for a new path and finds the old rows for a known one, so a KB
// opened again sees what was saved before.
int TableOpen(_GsvRec*, void* s, const char*, void** t) {
  *t = &g_tables[*static_cast<std::string*>(s)];
  return 0;
}
// Nothing to free: the rows belong to g_tables and must stay for the next open.
void TableClose(_GsvRec*, void*) {}
Rows& R(void* t) { return *static_cast<Rows*>(t); }
// Returns 1 for a missing key and leaves `v` as it was. An empty value is a row like any other and
// returns 0.
int Read(_GsvRec*, void* t, const char* key, const char*, std::string* v) {
  auto it = R(t).find(key);
  if (it == R(t).end()) return 1;
  *v = it->second;
  return 0;
}
// Inserts or overwrites; there is no error for a key that exists already.
int Update(_GsvRec*, void* t, const char* key, const char*, const char* v) {
  R(t)[key] = v;
  return 0;
}
// Follows the return code convention, not a truth value: 0 means the key is there, 1 that it is
// not.
int Exists(_GsvRec*, void* t, const char* key) { return R(t).count(key) ? 0 : 1; }
// Removing a key that is not there is an error, -2, so a delete that reaches the gateway twice
// would not pass unnoticed.
int Remove(_GsvRec*, void* t, const char* key) { return R(t).erase(key) ? 0 : -2; }

// The entries are matched by place, so they must keep the order of KbGatewayOps. The last three
// operations are left null.
const KbGatewayOps kOps = {SessionOpen, SessionClose, TableOpen, TableClose, Read,   Update,
                           Exists,      Remove,       nullptr,   nullptr,    nullptr};

// Passed to the kernel's constructor below, so that the common files are taken from the build's
// install directory.
void InstallTree(UtlInitOptions& o) { o.common = ZEL_BUILD_INSTALL_DIR; }

// Fixture with a kernel, a scratch directory and the in-memory gateway. The files on disk are
// empty and just have to exist; rows go to g_tables under the file's path.
class KbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    ASSERT_EQ(CRD_generic_startup(k.gsv, nullptr, nullptr), 0);
    // Has to come before the first open, so that KBs in these tests use the in-memory table.
    KbSetGatewayOps(&kOps);
    g_tables.clear();
    // The blank and the "!" are there on purpose: tests check that the default alias turns both
    // into "-".
    skb = dir.P("my kb!.skb");
    dir.Write("my kb!.skb", "");
  }
  KbObject* Open(const std::string& path, const char* alias = nullptr) {
    KbObject* kb = nullptr;
    // A failed open is reported here but does not end the test, and the caller then gets whatever
    // the call left in `kb`, which starts as null.
    EXPECT_EQ(IZelKBOpen(k.gsv, &kb, nullptr, path.c_str(), KB_MODE_OPEN, alias), 0)
        << k.log.Text();
    return kb;
  }
  std::string Row(KbObject* kb, const char* key) {
    std::string v;
    return IZelKBRead(k.gsv, kb, key, nullptr, &v) == 0 ? v : "<none>";
  }
  zeltest::Kernel k{ZelQueryPackages, InstallTree};
  zeltest::ScratchDir dir;
  std::string skb;
};

TEST_F(KbTest, SaveKeepsRootAndParentOrList) {
  KbObject* kb = Open(skb);
  EXPECT_EQ(kb->alias, "my-kb-");
  // The parent must exist before a child is saved under it. The refusal comes before anything is
  // written, as the missing row "b" below shows.
  EXPECT_EQ(IZelKBSaveQuery(k.gsv, kb, "b", "bee", "a"), KB_ERR_ARGS);
  EXPECT_TRUE(k.log.Saw(MN_KB_PARENT_MISSING));
  EXPECT_EQ(Row(kb, "b"), "<none>");
  ASSERT_EQ(IZelKBSaveQuery(k.gsv, kb, "a", "apple", nullptr), 0) << k.log.Text();
  ASSERT_EQ(IZelKBSaveQuery(k.gsv, kb, "b", "bee", "a"), 0) << k.log.Text();
  // "b" has a parent, so it is listed in that parent's row and not in "$ROOT". "c" below has none
  // and joins "$ROOT".
  EXPECT_EQ(Row(kb, "$ROOT"), "a");
  EXPECT_EQ(Row(kb, "a"), "apple <Or> b");
  EXPECT_EQ(Row(kb, "b"), "bee");
  ASSERT_EQ(IZelKBSaveQuery(k.gsv, kb, "c", "cat", nullptr), 0);
  EXPECT_EQ(Row(kb, "$ROOT"), "a, c");
  // the list reads back as its words: a second child, then one taken off
  ASSERT_EQ(IZelKBSaveQuery(k.gsv, kb, "d", "dog", "a"), 0) << k.log.Text();
  EXPECT_EQ(Row(kb, "a"), "apple <Or> b <Or> d");
  ASSERT_EQ(IZelKBDelete(k.gsv, kb, "d", "a"), 0) << k.log.Text();
  EXPECT_EQ(Row(kb, "a"), "apple <Or> b");
}

TEST_F(KbTest, DeleteRewritesParentsAndEmptiesRoot) {
  KbObject* kb = Open(skb);
  // "p" has no query of its own, so its row will consist of its children alone. That is what lets
  // the delete below remove "p" as well.
  ASSERT_EQ(IZelKBSaveQuery(k.gsv, kb, "p", "", nullptr), 0);
  ASSERT_EQ(IZelKBSaveQuery(k.gsv, kb, "x", "ex", "p"), 0);
  ASSERT_EQ(IZelKBSaveQuery(k.gsv, kb, "y", "why", nullptr), 0);
  EXPECT_EQ(Row(kb, "$ROOT"), "p, y");
  // the only child of p: p goes, and with it its "$ROOT" entry
  ASSERT_EQ(IZelKBDelete(k.gsv, kb, "x", "p"), 0) << k.log.Text();
  EXPECT_EQ(Row(kb, "p"), "<none>");
  EXPECT_EQ(Row(kb, "$ROOT"), "y");
  // the last top-level key: "$ROOT" lists nothing
  ASSERT_EQ(IZelKBDelete(k.gsv, kb, "y", nullptr), 0);
  EXPECT_EQ(Row(kb, "$ROOT"), "");
  // Deleting a key that is gone is an argument error with a message, not a silent success.
  EXPECT_EQ(IZelKBDelete(k.gsv, kb, "y", nullptr), KB_ERR_ARGS);
  EXPECT_TRUE(k.log.Saw(MN_KB_KEY_MISSING));
}

// A parent with a query of its own (a phrase, an And) keeps it whole as
// children come and go; so does a list written with the bare Or name.
TEST_F(KbTest, ChildrenComeAndGoBesideTheParentsOwnQuery) {
  KbObject* kb = Open(skb);
  ASSERT_EQ(IZelKBSaveQuery(k.gsv, kb, "a", "\"big cat\" <And> dog", nullptr), 0);
  // A plain write stores the text as given, without touching "$ROOT" or a parent. It sets up a
  // hand-written list that already names "b".
  ASSERT_EQ(IZelKBWrite(k.gsv, kb, "old", nullptr, "apple Or pear Or b"), 0);
  // The steps build on one another: each starts from the row the step before left, so their order
  // matters.
  const struct {
    bool save;
    const char *key, *parent, *row, *want;
  } steps[] = {
      {true, "b", "a", "a", "\"big cat\" <And> dog <Or> b"},
      {true, "c", "a", "a", "\"big cat\" <And> dog <Or> b <Or> c"},
      {true, "c", "a", "a", "\"big cat\" <And> dog <Or> b <Or> c"},  // there already
      {false, "b", "a", "a", "\"big cat\" <And> dog <Or> c"},
      {false, "c", "a", "a", "\"big cat\" <And> dog"},
      {true, "b", "old", "old", "apple Or pear Or b"},  // a child of it already
      {false, "b", "old", "old", "apple <Or> pear"},
  };
  // Saving a child that is already listed leaves the parent's text as it was, bare "Or" included.
  // Taking one off writes the remaining list anew, with "<Or>" between its words.
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.save ? "save " : "delete ") + s.key + " under " + s.parent);
    if (s.save)
      ASSERT_EQ(IZelKBSaveQuery(k.gsv, kb, s.key, "q", s.parent), 0) << k.log.Text();
    else
      ASSERT_EQ(IZelKBDelete(k.gsv, kb, s.key, s.parent), 0) << k.log.Text();
    EXPECT_EQ(Row(kb, s.row), s.want);
  }
}

TEST_F(KbTest, LongRootKeepsEveryName) {
  KbObject* kb = Open(skb);
  std::string root;
  // The names take 6890 bytes and the 999 separators 1998, so the list is 8888 bytes long, past
  // the 8192 asserted next.
  for (int i = 0; i < 1000; i++) root += (i ? ", " : "") + std::string("name") + std::to_string(i);
  ASSERT_GT(root.size(), 8192u);
  ASSERT_EQ(IZelKBWrite(k.gsv, kb, "$ROOT", nullptr, root.c_str()), 0);
  ASSERT_EQ(IZelKBSaveQuery(k.gsv, kb, "last", "q", nullptr), 0) << k.log.Text();
  // The comparison covers the whole string, so a name cut off or lost anywhere in the list would
  // show, not just at the end.
  EXPECT_EQ(Row(kb, "$ROOT"), root + ", last");
}

TEST_F(KbTest, ReadOnlyKbRefusesWrites) {
  dir.Write("readonly.skb", "");
  // The file name makes SessionOpen report read-only; the open itself still succeeds.
  KbObject* kb = Open(dir.P("readonly.skb"));
  KbInfo info;
  ASSERT_EQ(IZelKBGetInfo(k.gsv, kb, &info), 0);
  // Open asks for KB_MODE_OPEN, but the mode reported for a read-only KB is KB_MODE_CREATE.
  EXPECT_EQ(info.mode, KB_MODE_CREATE);
  EXPECT_EQ(IZelKBSaveQuery(k.gsv, kb, "a", "q", nullptr), KB_ERR_READONLY);
  EXPECT_EQ(IZelKBDelete(k.gsv, kb, "a", nullptr), KB_ERR_READONLY);
  // Export and import answer that they are not offered, which is a different code from the
  // read-only refusal of save and delete.
  EXPECT_EQ(IZelKBExportOtl(k.gsv, kb, 2, "x.otl", nullptr), KB_ERR_NOTOFFERED);
  EXPECT_EQ(IZelKBImportOtl(k.gsv, kb, 0, "x.otl"), KB_ERR_NOTOFFERED);  // not the standard gateway
}

TEST_F(KbTest, TwoOpensShareOneBinding) {
  KbObject* a = Open(skb);
  KbObject* b = Open(skb, "second");
  // Both handles name the same path, so the gateway is opened once. The aliases may differ, as
  // they belong to the handle.
  EXPECT_EQ(g_sessions, 1);
  ASSERT_EQ(IZelKBSaveQuery(k.gsv, a, "q", "text", nullptr), 0);
  ASSERT_EQ(IZelKBClose(k.gsv, a), 0);
  // Closing the first handle must leave the shared session open for the second, which also sees
  // the row written through the first. The last close brings the session count to 0.
  EXPECT_EQ(Row(b, "q"), "text");
  KbObject* found = nullptr;
  ASSERT_EQ(IZelKBFromPath(k.gsv, skb.c_str(), &found), 0);
  EXPECT_EQ(found, b);
  ASSERT_EQ(IZelKBClose(k.gsv, b), 0);
  EXPECT_EQ(g_sessions, 0);
}

TEST_F(KbTest, GatewayChoiceAndAliases) {
  std::string gw, desc;
  // Failures come back as message numbers, so the test can tell a missing path from an existing
  // file that no gateway claims.
  EXPECT_EQ(ZelKBGetGwInfo(k.gsv, dir.P("none").c_str(), &gw, &desc, 0), MN_KB_PATH_MISSING);
  dir.Write("plain.txt", "x");
  EXPECT_EQ(ZelKBGetGwInfo(k.gsv, dir.P("plain.txt").c_str(), &gw, &desc, 0), MN_KB_NO_GATEWAY);
  dir.Write("t.thd", "x");
  ASSERT_EQ(ZelKBGetGwInfo(k.gsv, dir.P("t.thd").c_str(), &gw, &desc, 0), 0);
  EXPECT_EQ(gw, KB_GW_THES);
  // The directory is asked before and after kb.vgw is written into it. Without that file it is a
  // standard KB; with it, the file's path becomes the description, so the write must stay between
  // the two calls.
  ASSERT_EQ(ZelKBGetGwInfo(k.gsv, dir.path().c_str(), &gw, &desc, 0), 0);
  EXPECT_EQ(gw, KB_GW_STD);
  dir.Write("kb.vgw", "");
  ASSERT_EQ(ZelKBGetGwInfo(k.gsv, dir.path().c_str(), &gw, &desc, 0), 0);
  EXPECT_EQ(desc, dir.P("kb.vgw"));

  KbObject* kb = Open(skb);
  // A refused alias leaves the old one in place. KbRestoreAlias further down goes back to the
  // default derived from the path.
  EXPECT_EQ(IZelKBSetInfo(k.gsv, kb, nullptr, "has blank"), KB_ERR_ARGS);
  EXPECT_TRUE(k.log.Saw(MN_KB_BAD_ALIAS));
  EXPECT_EQ(kb->alias, "my-kb-");
  EXPECT_EQ(IZelKBSetInfo(k.gsv, kb, nullptr, "ok_alias-2"), 0);
  EXPECT_EQ(kb->alias, "ok_alias-2");
  EXPECT_EQ(IZelKBSetInfo(k.gsv, kb, nullptr, KbRestoreAlias), 0);
  EXPECT_EQ(kb->alias, "my-kb-");
  // The trailing slash and ".kb" go and the blank becomes "-". Of the two dots the first becomes
  // "-" and the second stays.
  EXPECT_EQ(ZelKBDefaultAlias(k.gsv, "/x/a b..c.kb/"), "a-b-.c");
}

TEST_F(KbTest, KeysNameTheirKb) {
  KbObject* a = Open(skb, "one");
  dir.Write("two.skb", "");
  KbObject* b = Open(dir.P("two.skb"), "two");
  KbObject* list[] = {a, b};
  // An alias matches in any case with blanks around it cut, and "." means the current KB. A colon
  // with no key after it leaves the text whole. An unknown alias also leaves it whole but sets
  // notKb.
  struct {
    const char* text;
    KbObject* kb;
    const char* key;
    int notKb;
  } cases[] = {
      {" TWO : some key ", b, "some key", 0},
      {".:k", a, "k", 0},
      {":k", nullptr, "k", 0},
      {"plain", nullptr, "plain", 0},
      {"x:", nullptr, "x:", 0},
      {"three:k", nullptr, "three:k", 1},
  };
  for (const auto& c : cases) {
    KbObject* kb = nullptr;
    std::string key;
    // Starts at a value no case expects, so a call that failed to set it would be caught.
    int notKb = -1;
    ZelKBParseKey(k.gsv, list, 2, c.text, &kb, &key, &notKb, a);
    EXPECT_EQ(kb, c.kb) << c.text;
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(notKb, c.notKb) << c.text;
  }
}

TEST_F(KbTest, MapFileOpensRelativeToItselfAndRefusesCycles) {
  ASSERT_EQ(mkdir(dir.P("sub").c_str(), 0777), 0);
  dir.Write("sub/inner.skb", "");
  dir.Write("sub/map.kbm", "$control: 1\nkbases:\n*kb: first\n**kb-path: inner.skb\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // From "/" the relative path inner.skb can be found just by way of the map file's own directory.
  ASSERT_EQ(chdir("/"), 0);
  KbObject* kb = nullptr;
  int rc = IZelKBOpen(k.gsv, &kb, nullptr, dir.P("sub/map.kbm").c_str(), 0, nullptr);
  // The old directory is restored before `rc` is checked, because a failing ASSERT returns at once
  // and would leave later tests in "/".
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(rc, 0) << k.log.Text();
  ASSERT_NE(kb, nullptr);
  EXPECT_EQ(kb->alias, "first");
  KbInfo info;
  IZelKBGetInfo(k.gsv, kb, &info);
  EXPECT_EQ(info.path, dir.P("sub") + "/inner.skb");

  // The map's one entry names the map itself. Opening it must end with an error on that entry, not
  // in endless recursion.
  dir.Write("self.kbm", "$control: 1\nkbases:\n*kb: me\n**kb-path: self.kbm\n");
  EXPECT_EQ(IZelKBOpen(k.gsv, &kb, nullptr, dir.P("self.kbm").c_str(), 0, nullptr), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_KB_MAP_ENTRY));
  dir.Write("nopath.kbm", "$control: 1\nkbases:\n*kb: x\n");
  EXPECT_EQ(IZelKBOpen(k.gsv, &kb, nullptr, dir.P("nopath.kbm").c_str(), 0, nullptr), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_KB_MAP_NO_PATH));
  EXPECT_EQ(IZelKBOpen(k.gsv, &kb, nullptr, ("@" + dir.P("gone.kbm")).c_str(), 0, nullptr),
            MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_KB_MAP_MISSING));
}

// A successful ZelKBExpandTag leaves its key on the context until ZelKBExpandTagFree takes it off.
// Nested calls therefore play the part of nested queries, and each test step frees what it put on.
TEST_F(KbTest, ExpansionGuardsCyclesAndChoosesKb) {
  KbObject* a = Open(skb, "a");
  dir.Write("b.skb", "");
  KbObject* b = Open(dir.P("b.skb"), "b");
  IZelKBWrite(k.gsv, a, "self", nullptr, "x or {self}");
  IZelKBWrite(k.gsv, a, "shared", nullptr, "from-a");
  IZelKBWrite(k.gsv, b, "shared", nullptr, "from-b");
  IZelKBWrite(k.gsv, a, "outer", nullptr, "{shared}");
  KbExpand* c = nullptr;
  ASSERT_EQ(ZelKBExpandCreate(k.gsv, &c, 0, nullptr), 0);
  std::string t;
  ASSERT_EQ(ZelKBExpandTag(k.gsv, c, "shared", &t, 0), 0);
  EXPECT_EQ(t, "from-b");  // opened last
  ZelKBExpandTagFree(k.gsv, c);
  // Not freed before the next call: "a:outer" stays open so that "shared" is looked up inside it
  // and finds KB "a", although "b" was opened later.
  ASSERT_EQ(ZelKBExpandTag(k.gsv, c, "a:outer", &t, 0), 0);
  std::string inner;
  ASSERT_EQ(ZelKBExpandTag(k.gsv, c, "shared", &inner, 0), 0);
  EXPECT_EQ(inner, "from-a");  // the enclosing expansion's KB
  ZelKBExpandTagFree(k.gsv, c);
  ZelKBExpandTagFree(k.gsv, c);
  ASSERT_EQ(ZelKBExpandTag(k.gsv, c, "self", &t, 0), 0);
  // The guard ignores case. It returns 0 with an empty text and puts nothing on the context, so a
  // single free below empties it and the one after that fails.
  ASSERT_EQ(ZelKBExpandTag(k.gsv, c, "SELF", &inner, 0), 0);
  EXPECT_EQ(inner, "");  // already being expanded
  ZelKBExpandTagFree(k.gsv, c);
  EXPECT_EQ(ZelKBExpandTagFree(k.gsv, c), MSG_FAIL);
  EXPECT_EQ(ZelKBExpandTag(k.gsv, c, "nothing", &t, 0), 1);

  // a carda reference comes back as query text unless raw
  PqParserCfg cfg{};
  PqParserStyle(&cfg, 1);
  CrdTopHandle h = 0;
  ASSERT_EQ(PqStrToCarda(k.gsv, "\"cat\" <Or> \"dog\"", &cfg, nullptr, &h, nullptr), 0);
  char ref[32];
  // The stored row is the mark character followed by the handle in hex; the parsed query itself
  // stays in the kernel.
  std::snprintf(ref, sizeof ref, "%c0x%X", KB_CARDA_MARK, h);
  IZelKBWrite(k.gsv, a, "ref", nullptr, ref);
  ASSERT_EQ(ZelKBExpandTag(k.gsv, c, "ref", &t, 1), 0);
  EXPECT_EQ(t, ref);
  ZelKBExpandTagFree(k.gsv, c);
  ASSERT_EQ(ZelKBExpandTag(k.gsv, c, "ref", &t, 0), 0);
  EXPECT_NE(t.find("cat"), std::string::npos) << t;
  ZelKBExpandTagFree(k.gsv, c);

  // the parser reaches named queries through the hook, once per cycle
  ZelKBExpandHookSet(k.gsv, c);
  CrdTopHandle q = 0;
  // The row is "x or {self}", and the inner reference expands to nothing. The parse still succeeds
  // with a usable query.
  EXPECT_EQ(PqStrToCarda(k.gsv, "{self}", &cfg, nullptr, &q, nullptr), 0) << k.log.Text();
  EXPECT_NE(q, 0u);
  // The hook is cleared before the context is freed, so that no later parse can reach a freed
  // context.
  ZelKBExpandHookSet(k.gsv, nullptr);
  ZelKBExpandFree(k.gsv, c);
}

// Named queries that each name the next twice double at every level: 2^14
// expansions here, 2^30 a few levels further.  The expansion stops with a
// message once it holds too many named queries, and the context says so,
// so that the parse fails; a chain that names each query once expands
// whole.
TEST_F(KbTest, ExpansionThatDoublesAtEveryLevelStops) {
  KbObject* a = Open(skb, "a");
  // Each "k" row names the next one twice, so k0 leads to 2^14 = 16384 expansions of k14. Each "c"
  // row names the next once and adds a word, so c0 needs one expansion per level.
  const int levels = 14;
  for (int i = 0; i < levels; i++) {
    std::string next = std::to_string(i + 1);
    IZelKBWrite(k.gsv, a, ("k" + std::to_string(i)).c_str(), nullptr,
                ("{k" + next + "} or {k" + next + "}").c_str());
    IZelKBWrite(k.gsv, a, ("c" + std::to_string(i)).c_str(), nullptr,
                ("{c" + next + "} or x" + next).c_str());
  }
  IZelKBWrite(k.gsv, a, ("k" + std::to_string(levels)).c_str(), nullptr, "x");
  IZelKBWrite(k.gsv, a, ("c" + std::to_string(levels)).c_str(), nullptr, "x");
  PqParserCfg cfg{};
  PqParserStyle(&cfg, 1);
  // The chain goes first, while no message about too many expansions can be in the log yet. The
  // doubling query then has to produce it.
  for (const char* query : {"{c0}", "{k0}"}) {
    SCOPED_TRACE(query);
    bool doubles = query[1] == 'k';
    KbExpand* c = nullptr;
    ASSERT_EQ(ZelKBExpandCreate(k.gsv, &c, 0, nullptr), 0);
    ZelKBExpandHookSet(k.gsv, c);
    CrdTopHandle q = 0;
    // The return code is not checked here; the outcome is read from the context's tooMany and from
    // the log.
    PqStrToCarda(k.gsv, query, &cfg, nullptr, &q, nullptr);
    ZelKBExpandHookSet(k.gsv, nullptr);
    EXPECT_EQ(c->tooMany, doubles);
    EXPECT_EQ(k.log.Saw(MN_KB_EXPAND_TOO_MANY), doubles) << k.log.Text().substr(0, 1000);
    EXPECT_TRUE(c->keys.empty());  // every expansion popped again
    if (!doubles) {
      char* t = CRDbplus_print(k.gsv, q, nullptr, 0, nullptr, 1);
      ASSERT_NE(t, nullptr);
      // "x14" is added by the row c13, next to the reference to the last level, so finding it
      // shows that the chain was followed to its end.
      EXPECT_NE(std::string(t).find("x14"), std::string::npos) << t;
      CRD_print_free(t);
    }
    ZelKBExpandFree(k.gsv, c);
  }
}

TEST_F(KbTest, GraphGrowsToItsCaps) {
  ZelKBGraph* g = ZelKBGraphCreate(k.gsv);
  int n = 0, l = 0, rc = 0, made = 0;
  while ((rc = ZelKBGraphNodeCreate(k.gsv, g, &n)) == 0) made++;
  // Creation stops one short of the constant for nodes, and the same holds for links below.
  EXPECT_EQ(made, KB_GRAPH_MAX_NODES - 1);
  EXPECT_TRUE(k.log.Saw(MN_KB_GRAPH_NODES));
  // The links all join nodes 0 and 1, with the last argument alternating, so repeated links
  // between one pair are accepted up to the cap.
  made = 0;
  while ((rc = ZelKBGraphLinkCreate(k.gsv, g, &l, 0, 1, made & 1)) == 0) made++;
  EXPECT_EQ(made, KB_GRAPH_MAX_LINKS - 1);
  int nodes = 0, links = 0;
  ZelKBGraphSize(g, &nodes, &links);
  EXPECT_EQ(links, KB_GRAPH_MAX_LINKS - 1);
  // Texts copied into the graph live with it, or until freed one by one.
  const char* a = ZelKBGraphStrcpy(k.gsv, g, "alpha", nullptr);
  const char* b = ZelKBGraphStrcpy(k.gsv, g, "beta", nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(a, "alpha");
  // The node gets the pointer, not a copy, so freeing the text must also clear it here. The other
  // text has to survive that.
  g->nodes[0].text = a;
  ZelKBGraphStrFree(k.gsv, g, a);
  EXPECT_EQ(g->nodes[0].text, nullptr) << "no node keeps a freed text";
  EXPECT_STREQ(b, "beta");
  ZelKBGraphFree(k.gsv, g);  // frees b (a leak would show)
}

// Labels in the order the graph stores its nodes, which lets a test compare a whole expansion with
// one list.
std::vector<std::string> Labels(ZelKBGraph* g) {
  std::vector<std::string> v;
  for (const KbGraphNode& n : g->nodes) v.push_back(n.label);
  return v;
}

TEST_F(KbTest, AssistExpandsKeysAndQueriesIntoGraphs) {
  KbObject* kb = Open(skb, "kb");
  // The two rows refer to each other, so the expansion would go round in a circle without a guard;
  // the depth of 3 is a separate limit.
  IZelKBWrite(k.gsv, kb, "pets", nullptr, "cat <Or> {wild}");
  IZelKBWrite(k.gsv, kb, "wild", nullptr, "lion <Or> {pets}");
  ZelAssist a;
  ASSERT_EQ(IZelAssistSetInfo(k.gsv, &a, {}, {kb}), 0);
  AssistExpandReq req;
  req.key = "pets";
  req.depth = 3;
  ZelKBGraph* g = nullptr;
  ASSERT_EQ(IZelAssistExpand(k.gsv, &a, req, &g), 0) << k.log.Text();
  // Asked from the kernel, so the test does not depend on how the operator's name is spelled.
  std::string orName = TpOp_display_name(k.gsv, TPOP_OR);
  // the inner {pets} is not followed again: the key is being expanded
  EXPECT_EQ(Labels(g), (std::vector<std::string>{"pets", "kb:pets", orName, "`cat`", "{wild}",
                                                 "kb:wild", orName, "`lion`", "{pets}"}));
  EXPECT_EQ(g->nodes[0].out.size(), 1u);
  EXPECT_EQ(g->nodes[1].in.size(), 1u);  // linked both ways
  ZelKBGraphFree(k.gsv, g);
  // A key and a query together are refused. Clearing the key makes the same request valid, and the
  // graph then starts from the query text with no KB node.
  req.query = "x";
  EXPECT_EQ(IZelAssistExpand(k.gsv, &a, req, &g), ASSIST_ERR_ARGS);
  req.key = nullptr;
  ASSERT_EQ(IZelAssistExpand(k.gsv, &a, req, &g), 0);
  EXPECT_EQ(Labels(g), (std::vector<std::string>{"x", "`x`"}));
  ZelKBGraphFree(k.gsv, g);
}

}  // namespace
