// Name spaces, the request's stack and property stores.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/namesp/namespace.h"
#include "server/namesp/propstore.h"

namespace {

_NsProp Int(int32_t i) {
  _NsProp v{};
  v.type = NSPROP_INT;
  v.value.i = i;
  return v;
}

// A store that counts its destruction.
class CountedStore : public VNSPropStore {
 public:
  explicit CountedStore(int* gone, const char* name = "counted") : gone_(gone) {
    SetName(name, 1);
  }
  ~CountedStore() override { ++*gone_; }

 private:
  int* gone_;
};

// A name space that refuses sets.
class ReadOnly : public VNSInterface {
 public:
  const char* GetName() override { return "ro"; }
};

_NameSpace* Rec(VNSInterface& ns) {
  _NameSpace* r = nullptr;
  EXPECT_EQ(ns.CreateNSStruct(&r), 0);
  return r;
}

TEST(NameSpaceStack, NewestOfANameWinsInAnyCase) {
  VNSPropStore older, newer;
  older.SetProp("v", "old", nullptr);
  newer.SetProp("v", "new", nullptr);
  VNameSpaceStack st;
  ASSERT_EQ(st.Push(Rec(older), "config"), 0);
  ASSERT_EQ(st.Push(Rec(newer), "Config"), 0);
  EXPECT_EQ(st.Push(nullptr, "ignored"), 0);  // a null record changes nothing
  for (const char* name : {"config", "Config", "CONFIG"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(st.GetNSInterfaceByName(name), Rec(newer));
    _NsProp p;
    ASSERT_EQ(st.GetPropertyByName(name, "V", &p, NS_INDEX_NONE), 0);
    EXPECT_STREQ(NsPropStr(&p), "new");
    EXPECT_EQ(p.answer, Rec(newer));
  }
  _NameSpace* top = nullptr;
  ASSERT_EQ(st.Pop(&top), 0);
  EXPECT_EQ(top, Rec(newer));
  _NsProp p;
  ASSERT_EQ(st.GetPropertyByName("CONFIG", "v", &p, NS_INDEX_NONE), 0);
  EXPECT_STREQ(NsPropStr(&p), "old");
  st.Destroy();
  EXPECT_EQ(st.Pop(&top), NS_NOTFOUND);
  EXPECT_EQ(top, nullptr);
  EXPECT_EQ(st.GetPropertyByName(nullptr, "v", &p, NS_INDEX_NONE), NS_NOTFOUND);
}

// Gets and sets without a name-space name run from the top; name spaces
// that cannot be set are passed over.
TEST(NameSpaceStack, LookupAndSetFallThrough) {
  VNSPropStore bottom;
  bottom.SetName("Config", 0);
  ReadOnly ro;
  VNSPropStore top;
  top.SetName("Result", 0);
  bottom.SetProp("shared", "from config", nullptr);
  bottom.SetProp("only", "bottom", nullptr);
  top.SetProp("shared", "from result", nullptr);
  VNameSpaceStack st;
  st.Push(Rec(bottom), nullptr);  // named by the record
  st.Push(Rec(ro), nullptr);
  st.Push(Rec(top), nullptr);
  _NsRepos* repos = st.GetNsRepos();
  ASSERT_NE(repos, nullptr);
  EXPECT_STREQ(GetNsReposPropStr(repos, nullptr, "shared", NS_INDEX_NONE), "from result");
  EXPECT_STREQ(GetNsReposPropStr(repos, "config", "shared", NS_INDEX_NONE), "from config");
  EXPECT_STREQ(GetNsReposPropStr(repos, nullptr, "only", NS_INDEX_NONE), "bottom");
  EXPECT_EQ(GetNsReposPropStr(repos, nullptr, "missing", NS_INDEX_NONE), nullptr);
  EXPECT_EQ(GetNsReposPropStr(repos, "nosuch", "only", NS_INDEX_NONE), nullptr);

  _NsProp v = Int(7);
  EXPECT_EQ(_NsReposPropSet(repos, "ro", "n", &v, nullptr), NS_NOTSETTABLE);
  EXPECT_EQ(_NsReposPropSet(repos, nullptr, "n", &v, nullptr), 0);  // the top store takes it
  _NsProp got;
  EXPECT_EQ(top.GetPropByName("n", &got, NS_INDEX_NONE), 0);
  EXPECT_EQ(got.value.i, 7);
  // A non-string value is never read as a string; a null string reads "".
  EXPECT_EQ(GetNsReposPropStr(repos, nullptr, "n", NS_INDEX_NONE), nullptr);
  top.SetProp("flag", static_cast<const char*>(nullptr), nullptr);
  EXPECT_STREQ(GetNsReposPropStr(repos, nullptr, "flag", NS_INDEX_NONE), "");

  EXPECT_EQ(_NsReposPush(nullptr, Rec(top), "x"), NS_BADARG);
  EXPECT_EQ(_NsReposPop(nullptr), nullptr);
  EXPECT_EQ(_NsReposNsGet(repos, "RESULT"), Rec(top));
}

// The copy of a stack holds the same records; pushes on the copy leave the
// original alone.
TEST(NameSpaceStack, CopyHoldsTheSameRecords) {
  VNSPropStore a, b, c;
  VNameSpaceStack st;
  st.Push(Rec(a), "A");
  st.Push(Rec(b), "B");
  VNameSpaceStack copy(&st);
  EXPECT_EQ(copy.GetNsRepos() != nullptr, true);
  copy.Push(Rec(c), "C");
  VNSStackIter it(&copy);
  EXPECT_EQ(it.GetNextNameSpace(), Rec(c));
  EXPECT_EQ(it.GetNextNameSpace(), Rec(b));
  EXPECT_EQ(it.GetNextNameSpace(), Rec(a));
  EXPECT_EQ(it.GetNextNameSpace(), nullptr);
  EXPECT_EQ(st.GetNSInterfaceByName("C"), nullptr);
}

// Records are counted: the name space lives until the last one is given
// back.
TEST(NameSpaceRecord, LivesUntilTheLastRecordReturns) {
  int gone = 0;
  auto* ns = new CountedStore(&gone);
  _NameSpace* r1 = nullptr;
  _NameSpace* r2 = nullptr;
  ASSERT_EQ(ns->CreateNSStruct(&r1), 0);
  ASSERT_EQ(ns->CreateNSStruct(&r2), 0);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(ns->RefCount(), 2);
  EXPECT_STREQ(r1->_getName(r1), "counted");
  r1->_free(r1);
  EXPECT_EQ(gone, 0);
  r2->_free(r2);
  EXPECT_EQ(gone, 1);
  VNSInterface::_free(nullptr);

  // The forwarders of a null record.
  _NsProp p;
  EXPECT_EQ(VNSInterface::_getProp(nullptr, "x", &p, NS_INDEX_NONE), NS_NOTFOUND);
  EXPECT_EQ(VNSInterface::_setProp(nullptr, "x", &p, nullptr), NS_BADARG);
  EXPECT_EQ(VNSInterface::_getPropNum(nullptr), 0);
  _NameSpace* child = reinterpret_cast<_NameSpace*>(1);
  EXPECT_EQ(VNSInterface::_getChild(nullptr, 1, &child), NS_NOTFOUND);
  EXPECT_EQ(child, nullptr);
}

// Request threads take and give back records of one long-lived name space
// at once; the count stays exact (run under the TSan build as well).
TEST(NameSpaceRecord, CountedFromManyThreads) {
  int gone = 0;
  auto* ns = new CountedStore(&gone);
  _NameSpace* keep = Rec(*ns);
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([ns] {
      for (int i = 0; i < 20000; ++i) {
        _NameSpace* r = nullptr;
        if (ns->CreateNSStruct(&r) == 0) r->_free(r);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(ns->RefCount(), 1);
  keep->_free(keep);
  EXPECT_EQ(gone, 1);
}

TEST(PropStore, RepeatedSetsMakeArrays) {
  VNSPropStore s;
  _NsProp p;
  EXPECT_EQ(s.GetPropByName("q", &p, NS_INDEX_NONE), NS_NOTFOUND);
  EXPECT_EQ(s.GetNumOfProp(), 0);
  std::string a = "a", b = "b";
  _SetNsPropArg copy = {NS_INDEX_NONE, 1, 0, 1};
  ASSERT_EQ(s.SetProp("q", a.c_str(), &copy), 0);
  ASSERT_EQ(s.SetProp("Q", b.c_str(), &copy), 0);
  a = "changed";  // the store holds its own copies
  b = "changed";
  ASSERT_EQ(s.GetPropByName("q", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(p.type, NSPROP_LIST);
  EXPECT_EQ(p.value.elemType, NSPROP_STRING3);
  EXPECT_EQ(p.count, 2);
  EXPECT_EQ(p.list, nullptr);
  ASSERT_EQ(s.GetPropByName("q", &p, 1), 0);
  EXPECT_STREQ(NsPropStr(&p), "a");
  ASSERT_EQ(s.GetPropByName("q", &p, 2), 0);
  EXPECT_STREQ(NsPropStr(&p), "b");
  EXPECT_EQ(s.GetPropByName("q", &p, 3), NS_NOTFOUND);
  ASSERT_EQ(s.SetProp("q", "c", nullptr), 0);  // further sets append
  ASSERT_EQ(s.GetPropByName("q", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(p.count, 3);

  _NsProp i = Int(5);
  EXPECT_EQ(s.SetProp("q", &i, nullptr), NS_TYPEMISMATCH);
  ASSERT_EQ(s.GetPropByName("q", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(p.count, 3);  // unchanged by the refused set

  // An element set again at its index without the replace flag is refused;
  // with the flag it is replaced.
  _SetNsPropArg at2 = {2, 0, 0, 1};
  EXPECT_EQ(s.SetProp("q", "x", &at2), NS_TYPEMISMATCH);
  at2.replace = 1;
  EXPECT_EQ(s.SetProp("q", "x", &at2), 0);
  ASSERT_EQ(s.GetPropByName("q", &p, 2), 0);
  EXPECT_STREQ(NsPropStr(&p), "x");

  // A long array: every element by its index.
  std::vector<std::string> texts;
  for (int k = 4; k <= 300; ++k) texts.push_back(std::to_string(k));
  for (const std::string& t : texts) ASSERT_EQ(s.SetProp("q", t.c_str(), nullptr), 0);
  for (int k = 4; k <= 300; ++k) {
    ASSERT_EQ(s.GetPropByName("q", &p, k), 0);
    EXPECT_EQ(NsPropStr(&p), std::to_string(k));
  }
}

TEST(PropStore, ReplaceKeepsASingleValue) {
  VNSPropStore s;
  _SetNsPropArg replace = {NS_INDEX_NONE, 1, 1, 1};
  ASSERT_EQ(s.SetProp("q", "a", &replace), 0);
  ASSERT_EQ(s.SetProp("q", "b", &replace), 0);
  _NsProp p;
  ASSERT_EQ(s.GetPropByName("q", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(p.type, NSPROP_STRING3);
  EXPECT_STREQ(NsPropStr(&p), "b");
  _NsProp i = Int(9);
  ASSERT_EQ(s.SetProp("q", &i, &replace), 0);  // a type change with the flag
  ASSERT_EQ(s.GetPropByName("q", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(p.value.i, 9);
  EXPECT_EQ(s.GetNumOfProp(), 1);
}

TEST(PropStore, NthInOrderOfFirstSetAndDelete) {
  VNSPropStore s;
  for (const char* n : {"one", "two", "three"}) s.SetProp(n, n, nullptr);
  s.SetProp("two", "again", nullptr);  // an array now, still second
  EXPECT_EQ(s.GetNumOfProp(), 3);
  const char* name = nullptr;
  _NsProp p;
  std::vector<std::string> names;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(s.GetPropNth(n, &name, &p, NS_INDEX_NONE), 0);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(s.GetPropNth(4, &name, &p, NS_INDEX_NONE), NS_BADARG);
  EXPECT_EQ(s.GetPropNth(0, &name, &p, NS_INDEX_NONE), NS_BADARG);
  EXPECT_EQ(s.DeleteProp("TWO"), 0);
  EXPECT_EQ(s.DeleteProp("two"), NS_NOTFOUND);
  EXPECT_EQ(s.GetNumOfProp(), 2);
  ASSERT_EQ(s.GetPropNth(2, &name, &p, NS_INDEX_NONE), 0);
  EXPECT_STREQ(name, "three");
}

// Names of a section store: "x[N" or "x(N" address element N.
TEST(PropStore, SectionElementNames) {
  struct Step {
    const char* name;  // set to the value "v"
    int rc;
    const char* array;  // the property to look at afterwards
    int32_t type;       // its type (8: an array of `count`)
    int32_t count;
  };
  const Step steps[] = {
      {"x[3]", 0, "x", NSPROP_LIST, 3},
      {"x(0)", 0, "x", NSPROP_LIST, 4},
      {"x[0]", 0, "x", NSPROP_LIST, 5},
      {"x[abc]", 0, "x", NSPROP_LIST, 6},  // no number: the next element
      {"ab(2", 0, "ab", NSPROP_LIST, 2},
      {"abc[", 0, "abc[", NSPROP_STRING3, 0},  // the last character is not looked at
      {"[abc", 0, "[abc", NSPROP_STRING3, 0},  // nor a bracket at the start
      {"y[32767]", 0, "y", NSPROP_LIST, 32767},
      {"z[32768]", NS_BADARG, "z", NSPROP_NONE, 0},
      {"z[70000]", NS_BADARG, "z", NSPROP_NONE, 0},
      {"z(99999999999999999999)", NS_BADARG, "z", NSPROP_NONE, 0},
      {"y[0]", NS_BADARG, "y", NSPROP_LIST, 32767},  // no index after the highest
  };
  VNSSection s;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    std::string name = st.name;  // the section must not keep the caller's text
    EXPECT_EQ(s.SetProp(name.c_str(), "v", nullptr), st.rc);
    name.assign(name.size(), '#');
    _NsProp p;
    int rc = s.GetPropByName(st.array, &p, NS_INDEX_NONE);
    if (st.type == NSPROP_NONE) {
      EXPECT_EQ(rc, NS_NOTFOUND);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p.type, st.type);
    if (st.type == NSPROP_LIST) {
      EXPECT_EQ(p.count, st.count);
    }
  }
  _NsProp p;
  ASSERT_EQ(s.GetPropByName("x", &p, 3), 0);
  EXPECT_STREQ(NsPropStr(&p), "v");
  EXPECT_EQ(s.GetPropByName("x", &p, 1), NS_NOTFOUND);  // never set
  ASSERT_EQ(s.GetPropByName("ab", &p, 2), 0);
  // Explicit options with an index bypass the name reading, and are
  // bounded the same way.
  _SetNsPropArg big = {70000, 1, 0, 1};
  EXPECT_EQ(s.SetProp("w", "v", &big), NS_BADARG);
  _SetNsPropArg zero = {0, 1, 0, 1};
  EXPECT_EQ(s.SetProp("w", "v", &zero), NS_BADARG);
  EXPECT_EQ(s.GetPropByName("w", &p, NS_INDEX_NONE), NS_NOTFOUND);
}

// Large stores go through the key index: 3000 names (some share a hash),
// sets, deletes and re-sets checked against a model.
TEST(PropStore, ManyPropertiesAgainstAModel) {
  VNSPropStore s;
  std::map<std::string, int> model;  // lower-cased name -> value
  std::vector<std::string> order;     // first-set order of the live names
  auto name = [](int i) { return "Field" + std::to_string(i * 7919 % 3001); };
  auto lower = [](std::string n) {
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    return n;
  };
  _SetNsPropArg replace = {NS_INDEX_NONE, 1, 1, 0};
  for (int i = 0; i < 3000; ++i) {
    _NsProp v = Int(i);
    ASSERT_EQ(s.SetProp(name(i).c_str(), &v, &replace), 0);
    model[lower(name(i))] = i;
    order.push_back(name(i));
  }
  std::set<int16_t> hashes;
  for (const auto& [n, v] : model) hashes.insert(VosStrHash(n.c_str()));
  EXPECT_LT(hashes.size(), model.size());  // collisions are exercised
  for (int i = 0; i < 3000; i += 3) {
    ASSERT_EQ(s.DeleteProp(lower(name(i)).c_str()), 0);
    model.erase(lower(name(i)));
  }
  for (int i = 0; i < 3000; i += 6) {  // back, now at the end of the order
    _NsProp v = Int(-i);
    ASSERT_EQ(s.SetProp(name(i).c_str(), &v, &replace), 0);
    model[lower(name(i))] = -i;
  }
  EXPECT_EQ(s.GetNumOfProp(), int(model.size()));
  for (int i = 0; i < 3000; ++i) {
    _NsProp p;
    auto it = model.find(lower(name(i)));
    int rc = s.GetPropByName(name(i).c_str(), &p, NS_INDEX_NONE);
    if (it == model.end()) {
      EXPECT_EQ(rc, NS_NOTFOUND) << name(i);
    } else {
      ASSERT_EQ(rc, 0) << name(i);
      EXPECT_EQ(p.value.i, it->second);
    }
  }
  const char* first = nullptr;
  _NsProp p;
  ASSERT_EQ(s.GetPropNth(1, &first, &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(std::string(first), name(1));
}

TEST(PropStore, StackWrapperFallsBackToTheStack) {
  VNSPropStore config;
  config.SetProp("Home", "/srv", nullptr);
  auto* stack = new VNameSpaceStack;
  stack->Push(Rec(config), "Config");
  VNSStackWrapper w(nullptr, stack, 1);
  w.SetProp("own", "mine", nullptr);
  _NsProp p;
  ASSERT_EQ(w.GetPropByName("own", &p, NS_INDEX_NONE), 0);
  EXPECT_STREQ(NsPropStr(&p), "mine");
  ASSERT_EQ(w.GetPropByName("home", &p, NS_INDEX_NONE), 0);
  EXPECT_STREQ(NsPropStr(&p), "/srv");
  // Pushed on the stack it wraps, it still answers and does not loop.
  stack->Push(Rec(w), "Wrapped");
  EXPECT_EQ(w.GetPropByName("missing", &p, NS_INDEX_NONE), NS_NOTFOUND);
  ASSERT_EQ(w.GetPropByName("home", &p, NS_INDEX_NONE), 0);
}

TEST(PropStore, NestedValuesAndNameSpaceValues) {
  VNSPropStore inner;
  inner.SetName("inner", 0);
  VNSPropStore outer;
  ASSERT_EQ(outer.SetProp("child", Rec(inner), nullptr), 0);
  _NsProp p;
  ASSERT_EQ(outer.GetPropByName("child", &p, NS_INDEX_NONE), 0);
  EXPECT_EQ(p.type, NSPROP_NAMESPACE);
  EXPECT_EQ(p.value.ns, Rec(inner));
  _NsProp d{};
  d.type = NSPROP_DOUBLE;
  d.value.d = 2.5;
  ASSERT_EQ(outer.SetProp("d", &d, nullptr), 0);
  ASSERT_EQ(outer.SetProp("d", &d, nullptr), 0);
  ASSERT_EQ(outer.GetPropByName("d", &p, 2), 0);
  EXPECT_DOUBLE_EQ(p.value.d, 2.5);
  EXPECT_EQ(outer.SetProp(nullptr, "x", nullptr), NS_BADARG);
  EXPECT_EQ(outer.GetPropByName(nullptr, &p, NS_INDEX_NONE), NS_BADARG);
}

}  // namespace
