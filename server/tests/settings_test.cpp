// The settings reader and the components' tables: a configuration-only
// setting is never taken from the request, whatever the spelling; a
// request's value that fails its row's check falls back to the
// configuration; every table is well formed, and every setting a
// component's source reads is a row of its table.
#include <gtest/gtest.h>
#include <strings.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/config/cfgload.h"
#include "server/namesp/namespace.h"
#include "server/namesp/propstore.h"
#include "server/namesp/settings.h"
#include "server/tpl/formatter.h"
#include "server/views/docview.h"
#include "server/vredir/vredir.h"
#include "server/wso/filemap.h"
#include "server/wso/searchns.h"
#include "server/wso/sessmgr.h"

namespace {

// Each call takes one more count on the name space's single record. EXPECT is used because gtest's
// ASSERT macros work only in functions that return void, so after a failure the caller gets a null
// record.
_NameSpace* Rec(VNSInterface& ns) {
  _NameSpace* r = nullptr;
  EXPECT_EQ(ns.CreateNSStruct(&r), 0);
  return r;
}

// "Config", "Web" and "Request" as a request's stack has them, and a
// template's own variables on top.
class Stack : public ::testing::Test {
 protected:
  void SetUp() override {
    config.SetProp("redirPort", "8000", nullptr);
    config.SetProp("BeginHighlight", "<mark>", nullptr);
    config.SetProp("AccessQueryText", "pears", nullptr);
    web.SetProp("ScriptName", "/qsearch", nullptr);
    web.SetProp("redirPort", "9002", nullptr);  // a header may say anything
    // The push order is the look-up order reversed: a search without a name-space name starts at
    // the newest, so "Formatter" hides "Request", which hides "Web", which hides "Config".
    ASSERT_EQ(stack.Push(Rec(config), "Config"), 0);
    ASSERT_EQ(stack.Push(Rec(web), "Web"), 0);
    ASSERT_EQ(stack.Push(Rec(request), "Request"), 0);
    ASSERT_EQ(stack.Push(Rec(own), "Formatter"), 0);
    repos = stack.GetNsRepos();
  }
  // The request is a section store, so a name such as "redirPort[1]" addresses an element, and
  // asking twice for one name builds an array. The result code is dropped, so a spelling the store
  // refuses does not fail the test here.
  void Ask(const char* name, const char* value) { request.SetProp(name, value, nullptr); }

  // The stores are declared before the stack, because members are destroyed in reverse order and
  // the stack must go before the name spaces whose records it holds.
  VNSPropStore config, web, own;
  VNSSection request;
  VNameSpaceStack stack;
  _NsRepos* repos = nullptr;
};

// A row gives the name, the kind of value, who may set it, the fallback, the check and a
// description. The description may be empty here because these rows belong to no table that the
// well-formedness test walks.
constexpr SvcSetting kPort = {"redirPort", SETTING_NUMBER, SET_BY_CONFIG, "80", CHECK_NONE, ""};
constexpr SvcSetting kProg = {"redirServiceProg", SETTING_TEXT, SET_BY_CONFIG, "rezuv", CHECK_NONE, ""};
constexpr SvcSetting kBegin = {"BeginHighlight", SETTING_TEXT, SET_BY_REQUEST, "<STRONG>", CHECK_MARKUP, ""};
constexpr SvcSetting kMark = {"HLBookMark", SETTING_TEXT, SET_BY_REQUEST, "hlhl", CHECK_WORD, ""};
// With a null fallback SettingText returns null when no value is accepted, so a caller has to be
// ready for that.
constexpr SvcSetting kBack = {"SearchUrl", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_LOCAL_URL, ""};
constexpr SvcSetting kAccess = {"AccessQueryText", SETTING_TEXT, SET_NARROWED, nullptr, CHECK_NONE, ""};

TEST_F(Stack, ConfigurationOnlyWhateverTheSpelling) {
  // The first three spellings are one property, as names match in any case. The last one stays a
  // property of its own, because a bracket at the very end of a name is not read as an index.
  for (const char* name : {"redirPort", "REDIRPORT", "redirport", "redirPort[1]", "redirPort(2)", "redirPort["})
    Ask(name, "1");
  Ask("redirPort", "2");
  Ask("redirServiceProg", "/bin/evil");
  own.SetProp("redirServiceProg", "/bin/evil2", nullptr);
  // Three stores hold the name: the request with 1 and 2, "Web" with 9002 and "Config" with 8000.
  // Only the last may answer for a SET_BY_CONFIG row.
  EXPECT_EQ(SettingNumber(repos, kPort), 8000);
  EXPECT_STREQ(SettingText(repos, kProg), "rezuv");  // the fallback: the configuration has none
  _NsProp p{};
  // SettingGet does not apply the row's fallback. It reports NS_NOTFOUND where SettingText has
  // just given "rezuv", which is how a caller can tell a configured value from a default.
  EXPECT_EQ(SettingGet(repos, kProg, &p), NS_NOTFOUND);
}

TEST_F(Stack, RequestValuesAreCheckedAndFallBack) {
  EXPECT_STREQ(SettingText(repos, kBegin), "<mark>");
  Ask("BeginHighlight", "<em>");
  EXPECT_STREQ(SettingText(repos, kBegin), "<em>");
  own.SetProp("BeginHighlight", "<span class=\"x\">", nullptr);  // the template's own: trusted
  // The markup check refuses any tag with an attribute, so getting this text back shows that the
  // check applies to the request's value and not to the template's.
  EXPECT_STREQ(SettingText(repos, kBegin), "<span class=\"x\">");

  Ask("HLBookMark", "a\"b");
  // The quote fails CHECK_WORD and the configuration has no HLBookMark, so the row's own fallback
  // answers.
  EXPECT_STREQ(SettingText(repos, kMark), "hlhl");
  Ask("SearchUrl", "javascript:alert(1)");
  EXPECT_EQ(SettingText(repos, kBack), nullptr);
}

// An array is not a single text, so neither of its elements is picked and the reading goes on to
// the configuration's "<mark>".
TEST_F(Stack, RepeatedRequestValueIsNotTaken) {
  Ask("BeginHighlight", "<em>");
  Ask("BeginHighlight", "<b>");  // twice: an array
  EXPECT_STREQ(SettingText(repos, kBegin), "<mark>");
}

// SettingNarrowing answers only for what the request adds. It stays null while just the
// configuration has a value, and a blank request value counts as none.
TEST_F(Stack, NarrowingIsOneNonBlankValue) {
  EXPECT_STREQ(SettingText(repos, kAccess), "pears");
  EXPECT_EQ(SettingNarrowing(repos, kAccess), nullptr);
  Ask("accessquerytext", "  ");
  EXPECT_EQ(SettingNarrowing(repos, kAccess), nullptr);
  EXPECT_STREQ(SettingText(repos, kAccess), "pears");
}

// The second value turns "plums" into an array of two, and the narrowing then yields nothing
// rather than the first or the last of them.
TEST_F(Stack, NarrowingGivenTwiceIsDropped) {
  Ask("AccessQueryText", "plums");
  EXPECT_STREQ(SettingNarrowing(repos, kAccess), "plums");
  Ask("AccessQueryText", "*");
  EXPECT_EQ(SettingNarrowing(repos, kAccess), nullptr);
  EXPECT_STREQ(SettingText(repos, kAccess), "pears");
}

// Only a few bare tag names pass, opening or closing, in either case. A single refused tag or a
// loose angle bracket spoils the whole text, as in "<em><a href=x>", whose first tag alone would
// pass.
TEST(SettingChecks, Markup) {
  for (const char* ok : {"", "&gt;", "next", "<b>", "</B>", "<em>&lt;</em>", "<mark>", "</strong>", "<u>x</u>"})
    EXPECT_TRUE(SettingIsPlainMarkup(ok)) << ok;
  for (const char* bad : {"<script>", "<b onclick=x>", "<b >", "<img src=x>", "a > b", "<b", "<>", "</>",
                          "<em><a href=x>", "<strong/>"})
    EXPECT_FALSE(SettingIsPlainMarkup(bad)) << bad;
}

// A local URL is a query alone, or the script's own path followed by its end or a question mark. A
// matching prefix is not enough: "/qsearchx?a" starts with "/qsearch" and is refused.
TEST(SettingChecks, WordAndLocalUrl) {
  EXPECT_TRUE(SettingIsWord("hit2"));
  for (const char* bad : {"", "a b", "x\"", "a-b"}) EXPECT_FALSE(SettingIsWord(bad)) << bad;
  for (const char* ok : {"/qsearch?Template=r.htm", "?QueryText=a", "/qsearch"})
    EXPECT_TRUE(SettingIsLocalUrl(ok, "/qsearch")) << ok;
  for (const char* bad : {"javascript:alert(1)", "http://evil/", "//evil/qsearch?a", "/qsearchx?a",
                          "/other?a", "/qsearch?a\"b", "/qsearch?<a>", ""})
    EXPECT_FALSE(SettingIsLocalUrl(bad, "/qsearch")) << bad;
  // Refused even though it equals the script name, since a browser reads a leading double slash as
  // the start of another host's address.
  EXPECT_FALSE(SettingIsLocalUrl("//x", "//x"));
}

// ---- the tables -------------------------------------------------------------------

struct Owner {
  const SvcSettingTable* table;
  // Paths are relative to the source root, as Source() opens them. With an empty list no source is
  // scanned, but the table's rows are still checked by the other tests.
  std::vector<const char*> files;  // the sources that read its settings
};

const std::vector<Owner>& Owners() {
  static const std::vector<Owner> owners = {
      {&kSessionPoolSettings, {"server/wso/sessmgr.cpp"}},
      {&kSearchSettings, {"server/wso/searchns.cpp", "server/wso/docns.cpp"}},
      {&kDocViewSettings, {"server/views/docview.cpp", "server/views/hlxml.cpp"}},
      {&kFormatterSettings, {"server/tpl/formatter.cpp"}},
      {&kRedirSettings, {"server/vredir/vredir.cpp", "server/vredir/vsvc.cpp"}},
      {&kFileMapSettings, {"server/wso/filemap.cpp"}},
      {&kCollectionSettings, {"server/config/cfgload.cpp"}},
      {&kStartSettings, {}},
  };
  return owners;
}

TEST(SettingTables, WellFormed) {
  for (const Owner& o : Owners()) {
    const SvcSettingTable& t = *o.table;
    SCOPED_TRACE(t.component);
    ASSERT_GT(t.count, 0u);
    std::set<std::string> names;
    for (size_t i = 0; i < t.count; ++i) {
      const SvcSetting& r = t.rows[i];
      ASSERT_NE(r.name, nullptr);
      // Names are compared in lower case because look-ups ignore case: two rows that differ only
      // in case would be one setting.
      std::string lower = r.name;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_TRUE(names.insert(lower).second) << "twice: " << r.name;
      EXPECT_TRUE(r.what && *r.what) << r.name;
      // This also covers SET_NARROWED rows, which must have CHECK_NONE as well.
      EXPECT_TRUE(r.check == CHECK_NONE || r.from == SET_BY_REQUEST) << r.name << ": a check of a value no request sets";
      // The addresses are compared, so the look-up has to find this very row and not an equal one
      // elsewhere.
      EXPECT_EQ(SettingFind(t, lower.c_str()), &r);
    }
  }
}

// The names of the rules that no request may set, in whichever table they
// are.
TEST(SettingTables, TheRulesAreDeclared) {
  // The answer comes from the first table in Owners() order that has the name, and -1 stands for a
  // name that no table has.
  auto from = [](const char* name) {
    for (const Owner& o : Owners())
      if (const SvcSetting* r = SettingFind(*o.table, name)) return int(r->from);
    return -1;
  };
  for (const char* n : {"UserName", "UserPassword", "Security", "AccessQueryMode", "ViewServerUrl", "ViewScript",
                        "SearchServerUrl", "redirHost", "redirPort", "redirServiceControl", "redirServiceProg",
                        "redirServiceArgs", "redirServiceTmpDir", "redirScript", "TemplateDir", "FileMap",
                        "Collections", "ZelHome", "Cardaset", "charmap", "TemplateMaxLoops"})
    EXPECT_EQ(from(n), SET_BY_CONFIG) << n;
  EXPECT_EQ(from("AccessQueryText"), SET_NARROWED);
  for (const char* n : {"QueryText", "ResultCount", "ResultStart", "SortSpec", "Template", "ViewTemplate",
                        "HLNavigate", "BeginHighlight", "SearchUrl"})
    EXPECT_EQ(from(n), SET_BY_REQUEST) << n;
}

// Every row that only the configuration sets, of every table: whatever the
// request's fields, a header or a component's own values say under any
// spelling of the name, the configuration's value is read, and without one
// nothing is.
TEST(SettingTables, EveryConfigurationRowIgnoresTheRequest) {
  for (const Owner& o : Owners()) {
    const SvcSettingTable& t = *o.table;
    for (size_t i = 0; i < t.count; ++i) {
      const SvcSetting& row = t.rows[i];
      if (row.from != SET_BY_CONFIG) continue;
      SCOPED_TRACE(std::string(t.component) + ": " + row.name);
      std::string n = row.name, lower = n, upper = n;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      // The stores and the stack are built anew for each pass, so no array or value carries over
      // from one row or pass to the next.
      for (bool configured : {true, false}) {
        VNSPropStore config, web, own;
        VNSSection request;
        VNameSpaceStack stack;
        // The configuration says "7" and every other store says "1", so the value read tells where
        // it came from.
        if (configured) config.SetProp(row.name, "7", nullptr);
        web.SetProp(row.name, "1", nullptr);
        for (const std::string& spelt :
             {n, lower, upper, n + "[1]", n + "(2)", n + "[0]", n + "[", " " + n, n + " ", "Config." + n})
          request.SetProp(spelt.c_str(), "1", nullptr);
        request.SetProp(row.name, "1", nullptr);
        ASSERT_EQ(stack.Push(Rec(config), "Config"), 0);
        ASSERT_EQ(stack.Push(Rec(web), "Web"), 0);
        ASSERT_EQ(stack.Push(Rec(request), "Request"), 0);
        ASSERT_EQ(stack.Push(Rec(own), "Filter"), 0);
        _NsRepos* repos = stack.GetNsRepos();
        // Set after the push on purpose of order: the stack holds the store's record and not a
        // snapshot, so a later set is visible to look-ups too.
        own.SetProp(row.name, "1", nullptr);
        _NsProp p{};
        if (!configured) {
          EXPECT_EQ(SettingGet(repos, row, &p), NS_NOTFOUND);
        } else {
          ASSERT_EQ(SettingGet(repos, row, &p), 0);
          EXPECT_STREQ(NsPropStr(&p), "7");
          // The answer field names the record that supplied the value, which ties the result to
          // "Config" itself and not just to a matching text.
          EXPECT_EQ(p.answer, repos->nsGet(repos, "Config"));
        }
      }
    }
  }
}

// A file that cannot be opened gives an empty string and no error, so the caller must check for
// that.
std::string Source(const char* file) {
  std::ifstream in(std::string(ZEL_TEST_FIXTURES) + "/../../" + file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// No component reads a setting around the reader: a look-up of the whole
// stack or of "Config" by a literal name is refused, and every name the
// document view asks its table for by name is a row of it.
TEST(SettingTables, ComponentsReadOnlyTheirRows) {
  // Matches a call whose name-space argument is null or "Config" and whose next argument opens a
  // string literal, with or without one argument before them. For example, propGet(repos, nullptr,
  // "x") is caught, while a name passed in a variable is not.
  const std::regex raw(
      R"((propGet|GetNsReposPropStr|_NsReposPropGet|GetPropertyByName)\(\s*(?:[^,()]+,\s*)?(nullptr|NULL|0|"Config")\s*,\s*")");
  // Group 1 captures the setting's name, so Row("x") yields x. The backslash before the last quote
  // must stay: a closing parenthesis directly followed by a quote would end the raw string early.
  const std::regex byName(R"((?:Row|Text\(nullptr,|ReposNumber\([^,]+,)\s*\(?\s*"([^"]+)\")");
  for (const Owner& o : Owners()) {
    for (const char* f : o.files) {
      std::string src = Source(f);
      // Without this stop a moved or renamed source would match neither pattern, and the test
      // would pass without having read anything.
      ASSERT_FALSE(src.empty()) << f;
      for (auto it = std::sregex_iterator(src.begin(), src.end(), raw); it != std::sregex_iterator(); ++it)
        ADD_FAILURE() << f << ": a look-up around the settings reader: " << it->str();
      for (auto it = std::sregex_iterator(src.begin(), src.end(), byName); it != std::sregex_iterator(); ++it)
        EXPECT_NE(SettingFind(*o.table, (*it)[1].str().c_str()), nullptr)
            << f << ": \"" << (*it)[1] << "\" is not in the " << o.table->component << " table";
    }
  }
}

}  // namespace
