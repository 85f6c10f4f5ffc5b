// Property stores under hostile names and values: names that share one
// 16-bit name hash still spread over a list's index, and a property set to
// a value it holds itself (its own text, its own name) keeps it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/namesp/propstore.h"
#include "server/utility/vos.h"

namespace {

_NsProp Int(int32_t i) {
  _NsProp v{};
  v.type = NSPROP_INT;
  v.value.i = i;
  return v;
}

_NsProp Text(const char* s) {
  _NsProp v{};
  v.type = NSPROP_STRING3;
  v.value.str = s;
  return v;
}

// 2^stages names of one VosStrHash. The hash is the whole state of the
// function, so two blocks of three characters that take one state to the
// same next state can stand for each other: a name picks one block of each
// pair at every stage.
std::vector<std::string> CollidingNames(int stages) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string prefix = "Q";
  for (int s = 0; s < stages; ++s) {
    std::map<int16_t, std::string> seen;
    bool found = false;
    for (size_t i = 0; i < alphabet.size() * alphabet.size() * alphabet.size() && !found; ++i) {
      std::string block{alphabet[i % 36], alphabet[i / 36 % 36], alphabet[i / 1296]};
      auto [it, fresh] = seen.emplace(VosStrHash((prefix + block).c_str()), block);
      if (!fresh) {
        pairs.emplace_back(it->second, block);
        prefix += block;
        found = true;
      }
    }
    if (!found) return {};
  }
  std::vector<std::string> names;
  for (unsigned pick = 0; pick < (1u << stages); ++pick) {
    std::string n = "Q";
    for (int s = 0; s < stages; ++s) n += (pick >> s) & 1 ? pairs[size_t(s)].second : pairs[size_t(s)].first;
    names.push_back(n);
  }
  return names;
}

TEST(PropList, NamesOfOneShortHashSpreadOverTheIndex) {
  std::vector<std::string> names = CollidingNames(12);
  ASSERT_EQ(names.size(), 4096u);
  for (const std::string& n : names) ASSERT_EQ(VosStrHash(n.c_str()), VosStrHash(names[0].c_str())) << n;
  VPropList list;
  const _SetNsPropArg copyName = {NS_INDEX_NONE, 1, 0, 0};
  for (size_t i = 0; i < names.size(); ++i) {
    _NsProp v = Int(int32_t(i));
    ASSERT_EQ(list.SetProp(names[i].c_str(), &v, &copyName), 0);
  }
  EXPECT_EQ(list.GetNumOfProp(), 4096);
  // A look-up walks a chain of a few links, not all 4096.
  EXPECT_LE(list.LongestChain(), 16u);
  for (size_t i = 0; i < names.size(); ++i) {
    _NsProp out{};
    std::string lower = names[i];
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(list.GetPropByName(lower.c_str(), &out, NS_INDEX_NONE), 0) << names[i];
    EXPECT_EQ(out.value.i, int32_t(i));
  }
  ASSERT_EQ(list.DeleteProp(names[7].c_str()), 0);
  _NsProp out{};
  EXPECT_EQ(list.GetPropByName(names[7].c_str(), &out, NS_INDEX_NONE), NS_NOTFOUND);
  EXPECT_EQ(list.GetPropByName(names[8].c_str(), &out, NS_INDEX_NONE), 0);
}

// Every set path, handed the property's own text or name (as a template's
// "s = s" does): the value survives (AddressSanitizer watches the reads).
TEST(PropList, APropertySetToItsOwnValueKeepsIt) {
  struct Case {
    const char* what;
    _SetNsPropArg again;
    const char* expect1;  // the property, or its element 1
    const char* expect2;  // element 2 (null: a single value)
  } cases[] = {
      {"replaced, copied", {NS_INDEX_NONE, 1, 1, 1}, "ab", nullptr},
      {"replaced, not copied", {NS_INDEX_NONE, 1, 1, 0}, "ab", nullptr},
      {"set again: an array, copied", {NS_INDEX_NONE, 1, 0, 1}, "ab", "ab"},
      {"set again: an array, not copied", {NS_INDEX_NONE, 1, 0, 0}, "ab", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VNSSection store;
    const _SetNsPropArg copyAll = {NS_INDEX_NONE, 1, 0, 1};
    ASSERT_EQ(store.SetProp("s", "ab", const_cast<_SetNsPropArg*>(&copyAll)), 0);
    _NsProp own{};
    ASSERT_EQ(store.GetPropByName("s", &own, NS_INDEX_NONE), 0);
    _SetNsPropArg again = c.again;
    ASSERT_EQ(store.VNSPropStore::SetProp("s", own.value.str, &again), 0);
    _NsProp got{};
    if (!c.expect2) {
      ASSERT_EQ(store.GetPropByName("s", &got, NS_INDEX_NONE), 0);
      EXPECT_STREQ(got.value.str, c.expect1);
      continue;
    }
    ASSERT_EQ(store.GetPropByName("s", &got, 1), 0);
    EXPECT_STREQ(got.value.str, c.expect1);
    ASSERT_EQ(store.GetPropByName("s", &got, 2), 0);
    EXPECT_STREQ(got.value.str, c.expect2);
    // An element set to its own text.
    _NsProp elem{};
    ASSERT_EQ(store.GetPropByName("s", &elem, 2), 0);
    _SetNsPropArg at2 = {2, 1, 1, 1};
    ASSERT_EQ(store.VNSPropStore::SetProp("s", elem.value.str, &at2), 0);
    ASSERT_EQ(store.GetPropByName("s", &got, 2), 0);
    EXPECT_STREQ(got.value.str, "ab");
  }
  // An element's own value through the list itself.
  VPropList list;
  _NsProp v = Text("xy");
  const _SetNsPropArg copy = {NS_INDEX_NONE, 1, 0, 1};
  ASSERT_EQ(list.SetProp("p", &v, &copy), 0);
  VPropLink* l = list.FindPropLink("p", VosStrHash("p"));
  ASSERT_NE(l, nullptr);
  const _SetNsPropArg keep = {l->key, 0, 1, 0};
  ASSERT_EQ(l->SetProp(l->name, &l->value, &keep), 0);
  EXPECT_STREQ(l->value.value.str, "xy");
  const _SetNsPropArg rename = {l->key, 1, 1, 1};
  ASSERT_EQ(l->SetProp(l->name, &l->value, &rename), 0);
  EXPECT_STREQ(l->name, "p");
  EXPECT_STREQ(l->value.value.str, "xy");
  // A store's own name.
  VNSPropStore named;
  ASSERT_EQ(named.SetName("store", 1), 0);
  ASSERT_EQ(named.SetName(named.GetName(), 1), 0);
  EXPECT_STREQ(named.GetName(), "store");
  std::string copyOf = named.GetName();
  ASSERT_EQ(named.SetName(named.GetName() + 1, 1), 0);  // a part of its own name
  EXPECT_STREQ(named.GetName(), copyOf.c_str() + 1);
}

}  // namespace
