// The configuration name space, the Web and Request name spaces, and the
// collection entries read through a request's stack.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "server/adapter/http_adapter.h"
#include "server/config/cfghive.h"
#include "server/config/cfgload.h"
#include "server/config/confns.h"
#include "server/namesp/namespace.h"
#include "server/namesp/webns.h"
#include "tests/support/support.h"

namespace {

using zeltest::ScratchDir;

// An adapter over a table of server variables and a decoded query.
class FakeAdapter : public CHttpAdapter {
 public:
  // A null query skips ParseAttributes, so the adapter then holds variables alone. The parser is
  // handed a writable pointer into text_, which is a member so that the buffer lasts as long as
  // the adapter does.
  explicit FakeAdapter(std::map<std::string, std::string> vars, const char* query = nullptr)
      : vars_(std::move(vars)) {
    if (query) {
      text_ = query;
      ParseAttributes(text_.data());
    }
  }
  // Size counts the terminating zero both ways: the value "h" needs 2. An unknown name and a short
  // buffer both return 0; they differ only in that the short buffer stores the needed size in
  // *size, which lets a caller retry.
  int GetServerVariable(const char* name, char* buf, unsigned long* size) override {
    // Counted before the lookup, so misses and retries after a short buffer count as well. A count
    // of 1 therefore means a single call in all.
    ++asked_[name];
    auto it = vars_.find(name);
    if (it == vars_.end()) return 0;
    if (it->second.size() + 1 > *size) {
      *size = it->second.size() + 1;
      return 0;
    }
    std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
    *size = it->second.size() + 1;
    return 1;
  }
  int IsPersistent() override { return 1; }
  int ReadClient(void*, unsigned long*) override { return 0; }
  int WriteClient(const void*, unsigned long) override { return 1; }
  int WriteBeginImp() override { return 1; }
  int ResponseEnd() override { return 1; }
  std::map<std::string, int> asked_;

 private:
  std::map<std::string, std::string> vars_;
  std::string text_;
};

// Building a std::string from a null pointer is undefined, so a null string or a property of
// another type becomes "?", which shows up as a plain mismatch.
std::string Str(const _NsProp& p) { return NsPropIsString(p.type) && p.value.str ? p.value.str : "?"; }

// Backslashes nest sections, and a numbered name such as Collection(1) makes an array element.
// Alias has an element 2 but no element 1, and charmap stands at two levels so that the lookup
// order shows.
const char kConfig[] =
    "[Root]\n"
    "charmap=root\n"
    "Alias(2)=second\n"
    "(3)=plain\n"
    "[Root\\Common]\n"
    "charmap=common\n"
    "other=fromCommon\n"
    "[Root\\Collection(1)]\n"
    "Path=/one\n"
    "[Root\\Collection(2)]\n"
    "Path=/two\n"
    "Deep=yes\n";

TEST(ConfigNS, LookupOrderAndArrays) {
  ScratchDir d;
  d.Write("t.ini", kConfig);
  VConfigNS ns(nullptr, d.P("t.ini").c_str(), "Root", -1, CFG_READ);
  ASSERT_EQ(ns.Status(), 0);
  EXPECT_STREQ(ns.GetName(), "Config");
  _NsProp p{};
  ASSERT_EQ(ns.GetPropByName("charmap", &p, NS_INDEX_NONE), 0);  // the root value first
  EXPECT_EQ(Str(p), "root");
  ASSERT_EQ(ns.GetPropByName("Common.charmap", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(Str(p), "common");
  ASSERT_EQ(ns.GetPropByName("other", &p, NS_INDEX_NONE), 0);  // the first section having it
  EXPECT_EQ(Str(p), "fromCommon");
  ASSERT_EQ(ns.GetPropByName("Deep", &p, NS_INDEX_NONE), 0);  // through an array of sections
  EXPECT_EQ(Str(p), "yes");
  // A dotted name that passes through an array without an index takes the first element that
  // answers, here Collection(1).
  ASSERT_EQ(ns.GetPropByName("Collection.Path", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(Str(p), "/one");
  // Without an index the array itself comes back as a list; with index 2, below, the result is a
  // single element. Indexes start at 1.
  ASSERT_EQ(ns.GetPropByName("Collection", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(p.type, NSPROP_LIST);
  EXPECT_EQ(p.value.elemType, NSPROP_NAMESPACE);
  EXPECT_EQ(p.count, 2);
  ASSERT_EQ(ns.GetPropByName("Collection", &p, 2), 0);
  ASSERT_EQ(p.type, NSPROP_NAMESPACE);
  _NsProp path{};
  ASSERT_EQ(p.value.ns->_getProp(p.value.ns, "Path", &path, NS_INDEX_NONE), 0);
  EXPECT_EQ(Str(path), "/two");
  ASSERT_EQ(ns.GetPropByName("Alias", &p, 2), 0);
  EXPECT_EQ(Str(p), "second");
  ASSERT_EQ(ns.GetPropByName("(3)", &p, NS_INDEX_NONE), 0);  // too short to be an element
  EXPECT_EQ(Str(p), "plain");
  EXPECT_EQ(ns.GetPropByName("nothing", &p, NS_INDEX_NONE), NS_NOTFOUND);
  EXPECT_EQ(ns.GetPropByName("Nope.charmap", &p, NS_INDEX_NONE), NS_NOTFOUND);
  // Values first, then sections.
  EXPECT_EQ(ns.GetNumOfProp(), 5);
  const char* name;
  // Positions start at 1: the three values take 1 to 3, Common is 4 and Collection takes the
  // remaining 5. Position 6 is past the end and gives NS_BADARG, unlike an unknown name, which
  // gives NS_NOTFOUND.
  ASSERT_EQ(ns.GetPropNth(1, &name, &p, NS_INDEX_NONE), 0);
  EXPECT_STREQ(name, "charmap");
  ASSERT_EQ(ns.GetPropNth(4, &name, &p, NS_INDEX_NONE), 0);
  EXPECT_STREQ(name, "Common");
  EXPECT_EQ(ns.GetPropNth(6, &name, &p, NS_INDEX_NONE), NS_BADARG);
}

TEST(ConfigNS, DepthOneKeepsSectionsEmptyAndRefreshRereads) {
  ScratchDir d;
  d.Write("t.ini", kConfig);
  // With depth 1 the section Common is still listed but holds no properties, so a dotted lookup
  // into it fails. The -1 used elsewhere loads the nested levels too.
  VConfigNS shallow("S", d.P("t.ini").c_str(), "Root", 1, CFG_READ);
  ASSERT_EQ(shallow.Status(), 0);
  _NsProp p{};
  ASSERT_EQ(shallow.GetPropByName("Common", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(p.value.ns->_getPropNum(p.value.ns), 0);
  EXPECT_EQ(shallow.GetPropByName("Common.charmap", &p, NS_INDEX_NONE), NS_NOTFOUND);

  VConfigNS ns("C", d.P("t.ini").c_str(), "Root", -1, CFG_READ);
  // Rewritten after the load, so only Refresh can bring in the new value. The count of 1
  // afterwards shows that the old entries are dropped, not merged.
  d.Write("t.ini", "[Root]\ncharmap=changed\n");
  ASSERT_EQ(ns.Refresh(), 0);
  ASSERT_EQ(ns.GetPropByName("charmap", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(Str(p), "changed");
  EXPECT_EQ(ns.GetNumOfProp(), 1);
  // A file that fails to read fails the load.
  VConfigNS missing("M", d.P("none.ini").c_str(), "Root", -1, CFG_READ);
  EXPECT_EQ(missing.Status(), CFG_NOACCESS);
}

TEST(WebNS, ServerUrlAndCachedVariables) {
  struct Case {
    const char *port, *url;
  } cases[] = {{"80", "http://h"}, {"8080", "http://h:8080"}};
  // Each pass builds its own adapter, so the call counts start from zero. Port 80 is left out of
  // the address, while 8080 is written into it.
  for (const Case& c : cases) {
    FakeAdapter a({{"SERVER_NAME", "h"}, {"SERVER_PORT", c.port}});
    VWebXface web(&a);
    _NsProp p{};
    ASSERT_EQ(web.GetPropByName("serverurl", &p, NS_INDEX_NONE), 0);
    EXPECT_EQ(Str(p), c.url);
    ASSERT_EQ(web.GetPropByName("ServerPort", &p, NS_INDEX_NONE), 0);
    EXPECT_EQ(a.asked_["SERVER_PORT"], 1);  // read once, kept
  }
  // The fake wants 5001 bytes for this value and refuses anything smaller, so the full text comes
  // back only if the caller ends up with a large enough buffer.
  std::string longval(5000, 'u');
  FakeAdapter a({{"HTTP_USER_AGENT", longval}, {"QUERY_STRING", ""}});
  VWebXface web(&a);
  _NsProp p{};
  ASSERT_EQ(web.GetPropByName("ClientSoftware", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(Str(p), longval);
  EXPECT_EQ(web.GetPropByName("QueryString", &p, NS_INDEX_NONE), NS_NOTFOUND);  // empty
  EXPECT_EQ(web.GetPropByName("NoSuch", &p, NS_INDEX_NONE), NS_NOTFOUND);
  EXPECT_EQ(web.SetProp("User", &p, nullptr), NS_NOTSETTABLE);
  const char* name;
  // The name is filled in even though the value is not found, so the result code alone does not
  // say whether name was written.
  ASSERT_EQ(web.GetPropNth(17, &name, &p, NS_INDEX_NONE), NS_NOTFOUND);  // "language": not set
  EXPECT_STREQ(name, "language");
  EXPECT_EQ(web.GetPropNth(18, &name, &p, NS_INDEX_NONE), NS_NOTFOUND);
}

TEST(RequestNS, RepeatedAndIndexedFieldsBecomeArrays) {
  FakeAdapter a({}, "a=1&a=2&b[3]=x&huge[2000000000]=1&y=2");
  REzuvRequestXArray req(&a);
  EXPECT_EQ(req.GetNumOfProp(), 0);  // filled on the first lookup
  _NsProp p{};
  ASSERT_EQ(req.GetPropByName("a", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(p.type, NSPROP_LIST);
  EXPECT_EQ(p.count, 2);
  ASSERT_EQ(req.GetPropByName("a", &p, 2), 0);
  EXPECT_EQ(Str(p), "2");
  ASSERT_EQ(req.GetPropByName("b", &p, NS_INDEX_NONE), 0);
  // The count follows the highest index, not the number of values given: b[3] alone makes a list
  // of 3.
  EXPECT_EQ(p.count, 3);
  ASSERT_EQ(req.GetPropByName("b", &p, 3), 0);
  EXPECT_EQ(Str(p), "x");
  // An element index out of range leaves that field out, not the others.
  EXPECT_EQ(req.GetPropByName("huge", &p, NS_INDEX_NONE), NS_NOTFOUND);
  ASSERT_EQ(req.GetPropByName("y", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(Str(p), "2");
  // A set lands after the fields: with the replace flag it replaces one.
  _NsProp v{};
  v.type = NSPROP_STRING3;
  v.value.str = "3";
  _SetNsPropArg replace = {NS_INDEX_NONE, 1, 1, 1};
  FakeAdapter a2({}, "y=1");
  REzuvRequestXArray req2(&a2);
  // No lookup comes before this set. If the fields were loaded over it later, y would read "1"
  // again.
  ASSERT_EQ(req2.SetProp("y", &v, &replace), 0);
  ASSERT_EQ(req2.GetPropByName("y", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(Str(p), "3");

  FakeAdapter none({});
  REzuvRequestXArray empty(&none);
  EXPECT_EQ(empty.GetPropByName("a", &p, NS_INDEX_NONE), NS_NOTFOUND);
  EXPECT_EQ(empty.GetNumOfProp(), 0);
}

// A field given again at an element it holds already (plainly, then at
// index 1; or twice at one index) keeps its first value; the request's
// other fields stay.
TEST(RequestNS, AFieldGivenTwiceAtOneElementKeepsTheOthers) {
  // In the third query the plain fields fill elements 1 and 2 with "1" and "0", so x[2]=2 meets a
  // taken element while element 1 stays "1".
  for (const char* query : {"Template=t.htm&x=1&x[1]=2&y=3", "x[1]=1&Template=t.htm&x[1]=2&y=3",
                            "x=1&x=0&Template=t.htm&x[2]=2&y=3"}) {
    FakeAdapter a({}, query);
    REzuvRequestXArray req(&a);
    _NsProp p{};
    ASSERT_EQ(req.GetPropByName("Template", &p, NS_INDEX_NONE), 0) << query;
    EXPECT_EQ(Str(p), "t.htm");
    ASSERT_EQ(req.GetPropByName("y", &p, NS_INDEX_NONE), 0) << query;
    EXPECT_EQ(Str(p), "3");
    ASSERT_EQ(req.GetPropByName("x", &p, 1), 0) << query;
    EXPECT_EQ(Str(p), "1") << query;
  }
}

TEST(RequestNS, LightRequestAnswersFieldsWithoutArrays) {
  FakeAdapter a({}, "a=1&a=2&t&Q=x%26y");
  REzuvRequestXface req(&a);
  // The four are a, a, t and Q: repeats count separately, and the count is there before any
  // lookup.
  EXPECT_EQ(req.GetNumOfProp(), 4);
  _NsProp p{};
  ASSERT_EQ(req.GetPropByName("a", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(p.type, NSPROP_STRING3);
  EXPECT_EQ(Str(p), "1");  // the first of a repeated field
  ASSERT_EQ(req.GetPropByName("q", &p, NS_INDEX_NONE), 0);  // names ignore case
  // The query is split at "&" before decoding, so the %26 stays inside the value and does not
  // start another field.
  EXPECT_EQ(Str(p), "x&y");
  ASSERT_EQ(req.GetPropByName("t", &p, NS_INDEX_NONE), 0);
  EXPECT_STREQ(NsPropStr(&p), "");  // no "=": reads as ""
  const char* name = nullptr;
  ASSERT_EQ(req.GetPropNth(2, &name, &p, NS_INDEX_NONE), 0);
  EXPECT_STREQ(name, "a");
  EXPECT_EQ(Str(p), "2");
  EXPECT_EQ(req.GetPropNth(5, &name, &p, NS_INDEX_NONE), NS_NOTFOUND);
  EXPECT_EQ(req.GetPropByName("none", &p, NS_INDEX_NONE), NS_NOTFOUND);
}

// ---- collections through a request's stack -----------------------------------

const char kCollections[] =
    "[App\\Collections(1)]\nPath=/news\nState=Enabled\nAlias=News\n"
    "[App\\Collections(2)]\nPath=/old\nState=Disabled\nAlias=Old\n"
    "[App\\Collections(3)]\nPath=/hidden\nState=enabled\nDefaultList=False\nAlias=Hidden\n";

// Holds a configuration and a request name space on one stack, with the request pushed last. The
// two raw pointers are never deleted directly: the destructor frees them through their records.
struct CollStack {
  VNameSpaceStack stack;
  VConfigNS* config;
  FakeAdapter adapter;
  REzuvRequestXArray* request;
  CollStack(const std::string& ini, const char* query) : adapter({}, query) {
    config = new VConfigNS("Config", ini.c_str(), "App", -1, CFG_READ);
    request = new REzuvRequestXArray(&adapter);
    _NameSpace *c, *r;
    config->CreateNSStruct(&c);
    request->CreateNSStruct(&r);
    stack.Push(c, nullptr);
    stack.Push(r, nullptr);
  }
  // This body runs before the members are destroyed, so the request is released while the adapter
  // it points to still exists.
  ~CollStack() {
    _NameSpace* rec;
    while (stack.Pop(&rec) == 0) rec->_free(rec);
  }
  // The array ends with a null pointer and may itself be null. Its strings are copied out before
  // it is freed, so the result can outlive the stack.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    char** paths = GetCollPathArray(stack.GetNsRepos());
    for (char** p = paths; p && *p; ++p) out.push_back(*p);
    FreeCollPathArray(paths);
    return out;
  }
};

TEST(Collections, DefaultListAppliesOnlyWhenTheRequestNamesNone) {
  ScratchDir d;
  d.Write("t.ini", kCollections);
  using V = std::vector<std::string>;
  // /old is disabled and /hidden has DefaultList=False, which leaves /news.
  EXPECT_EQ(CollStack(d.P("t.ini"), "q=x").Paths(), V{"/news"});
  // Naming a collection by its alias, ignoring case, overrides DefaultList=False but not a
  // disabled state.
  EXPECT_EQ(CollStack(d.P("t.ini"), "Collection=hidden").Paths(), V{"/hidden"});
  EXPECT_EQ(CollStack(d.P("t.ini"), "Collection=Old").Paths(), V{});  // disabled
  // The parentheses keep the preprocessor from splitting the macro argument at the comma inside
  // the braces.
  EXPECT_EQ(CollStack(d.P("t.ini"), "Collection=news&Collection=Hidden").Paths(), (V{"/news", "/hidden"}));
  CollStack s(d.P("t.ini"), "q=x");
  // This lookup ignores DefaultList, and it ignores case in both the attribute's name and its
  // value.
  _NameSpace* ns = GetCollNSFromAttr(s.stack.GetNsRepos(), "alias", "HIDDEN");
  ASSERT_NE(ns, nullptr);
  EXPECT_STREQ(GetCollAttribute(ns, "Path"), "/hidden");
  EXPECT_EQ(GetCollNSFromAttr(s.stack.GetNsRepos(), "Alias", "none"), nullptr);
}

}  // namespace
