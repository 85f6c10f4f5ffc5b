// The search component in process over a real collection (the client
// fixture documents made into a collection by mkcoll): results, page
// arithmetic, URLs, per-document name spaces (one per row of the page), and
// zipped queries that find the same documents in the same order when run
// again.
#include "server/wso/searchns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/base/drivers/drv.h"
#include "server/namesp/namespace.h"
#include "server/namesp/propstore.h"
#include "server/service/delivery.h"
#include "server/tpl/tests/tpl_fixture.h"
#include "server/tpl/tpl.h"
#include "server/tutil/verrorstack.h"
#include "server/wso/sessmgr.h"
#include "tests/support/support.h"

namespace {

struct Delivery {
  _VDelivery dlv{};
  std::string out;
  Delivery() {
    dlv.name = "test";
    dlv.WriteErrorStr = [](_VDelivery* d, VDlvStatus, const uchar* title, const uchar* text, int) {
      auto* self = reinterpret_cast<Delivery*>(d);
      self->out += std::string("[") + reinterpret_cast<const char*>(title) + "] " +
                   reinterpret_cast<const char*>(text) + "\n";
      return 0;
    };
  }
};

// A request: a Config name space with the collection, and a Request name
// space with the given fields (a field given twice is a list).
class Request {
 public:
  Request(const std::string& coll, std::vector<std::pair<std::string, std::string>> fields) {
    auto* c = new VNSSection;
    _SetNsPropArg a{NS_INDEX_NONE, 1, 1, 1};
    c->SetProp("Path", coll.c_str(), &a);
    c->SetProp("State", "Enabled", &a);
    c->SetProp("Alias", "docs", &a);
    c->CreateNSStruct(&coll_);
    config_ = new VNSSection;
    config_->SetName("Config", 1);
    config_->SetProp("ZelHome", ZEL_BUILD_INSTALL_DIR, &a);
    config_->SetProp("Sessions", "2", &a);
    _SetNsPropArg n{NS_INDEX_NONE, 1, 1, 0};
    config_->SetProp("Collections", coll_, &n);
    config_->CreateNSStruct(&configRec_);
    request_ = new VNSSection;
    request_->SetName("Request", 1);
    std::map<std::string, int> seen;
    for (auto& [k, v] : fields) {
      int i = ++seen[k];
      _SetNsPropArg e{NS_INDEX_NONE, 1, 1, 1};
      if (i > 1 || std::count_if(fields.begin(), fields.end(), [&](auto& p) { return p.first == k; }) > 1)
        e.index = i;
      request_->SetProp(k.c_str(), v.c_str(), &e);
    }
    request_->CreateNSStruct(&requestRec_);
    stack_.Push(configRec_, "Config");
    stack_.Push(requestRec_, "Request");
  }
  ~Request() {
    _NameSpace* top = nullptr;
    while (stack_.Pop(&top) == 0) top->_free(top);
    stack_.Destroy();
    coll_->_free(coll_);
  }
  _NsRepos* repos() { return stack_.GetNsRepos(); }

 private:
  VNameSpaceStack stack_;
  _NameSpace *coll_ = nullptr, *configRec_ = nullptr, *requestRec_ = nullptr;
  VNSSection *config_ = nullptr, *request_ = nullptr;
};

class Search : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    docs_ = new zeltest::ScratchDir("qssearch");
    std::string cmd = std::string(QS_MKCOLL) + " -q " + docs_->P("docs") + " " + QS_DOCSTYLE +
                      " " + ZEL_TEST_FIXTURES + "/client/docs > " + docs_->P("mkcoll.out") + " 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str())) << docs_->Read("mkcoll.out");
  }
  static void TearDownTestSuite() { delete docs_; }
  static zeltest::ScratchDir* docs_;

  void SetUp() override {
    char name[] = "vsearch";
    char* argv[] = {name};
    DriverAttr attrs[] = {{"GSV", k.gsv}, {nullptr, nullptr}};
    ASSERT_EQ(0, VSNSearchCreate(&lsv, 1, argv, attrs));
    Request r(docs_->P("docs"), {});
    ASSERT_EQ(0, VSNSearchNew(lsv, &pool, r.repos(), &dlv.dlv)) << dlv.out;
  }
  void TearDown() override {
    VSNSearchFree(lsv, pool);
    VSNSearchDestroy(lsv, 0);
  }

  // Runs a search; the result name space's properties and document keys.
  struct Result {
    int rc = -1;
    std::map<std::string, std::string> props;
    std::vector<std::string> keys;
    std::vector<std::string> titles;  // each document's TITLE, "-" when none
    int missing = 0;                  // documents without a field of no document
  };
  Result Run(std::vector<std::pair<std::string, std::string>> fields) {
    Result res;
    Request r(docs_->P("docs"), fields);
    res.rc = VSNSearchProcess(lsv, pool, r.repos(), &dlv.dlv, nullptr);
    if (res.rc != 0) return res;
    _NsRepos* repos = r.repos();
    for (const char* p : {"DocsFound", "DocsCount", "DocsStart", "DocsEnd", "PageNumber", "NextPageUrl",
                          "PrevPageUrl", "QueryZip"}) {
      _NsProp v{};
      if (repos->propGet(repos, "Result", p, &v, NS_INDEX_NONE) != 0) continue;
      res.props[p] = v.type == NSPROP_INT ? std::to_string(v.value.i) : NsPropStr(&v) ? NsPropStr(&v) : "";
    }
    _NsProp docs{};
    if (repos->propGet(repos, "Result", "Documents", &docs, NS_INDEX_NONE) == 0)
      for (int i = 1; i <= docs.count; ++i) {
        _NsProp d{};
        if (repos->propGet(repos, "Result", "Documents", &d, i) != 0) continue;
        _NsProp key{}, html{};
        d.value.ns->_getProp(d.value.ns, "ZelVgwKey", &key, NS_INDEX_NONE);
        std::string k = NsPropStr(&key) ? NsPropStr(&key) : "";
        res.keys.push_back(k.substr(k.rfind('/') + 1));
        _NsProp title{}, none{};
        bool has = d.value.ns->_getProp(d.value.ns, "TITLE", &title, NS_INDEX_NONE) == 0;
        res.titles.push_back(has && NsPropStr(&title) ? NsPropStr(&title) : "-");
        res.missing += d.value.ns->_getProp(d.value.ns, "NoSuchField", &none, NS_INDEX_NONE) != 0;
        if (i == 1 && d.value.ns->_getProp(d.value.ns, "URL_HTML", &html, NS_INDEX_NONE) == 0)
          res.props["URL_HTML"] = NsPropStr(&html);
      }
    return res;
  }

  zeltest::Kernel k;
  void* lsv = nullptr;
  void* pool = nullptr;
  Delivery dlv;
};
zeltest::ScratchDir* Search::docs_ = nullptr;

TEST_F(Search, ResultsPagesAndDocuments) {
  Result r = Run({{"QueryText", "apple"}, {"ResultCount", "2"}, {"action", "search&<x>"}});
  ASSERT_EQ(0, r.rc) << dlv.out;
  EXPECT_EQ("3", r.props["DocsFound"]);
  EXPECT_EQ("2", r.props["DocsCount"]);
  EXPECT_EQ("1", r.props["DocsStart"]);
  EXPECT_EQ("2", r.props["DocsEnd"]);
  EXPECT_EQ("1", r.props["PageNumber"]);
  EXPECT_EQ(0u, r.props.count("PrevPageUrl"));
  const std::string& next = r.props["NextPageUrl"];
  EXPECT_NE(std::string::npos, next.find("ResultStart=3&ResultCount=2")) << next;
  EXPECT_NE(std::string::npos, next.find("action=search%26%3Cx%3E&")) << "escaped: " << next;
  ASSERT_EQ(2u, r.keys.size());
  // pie.txt and apples.html score alike, in either order; the orchard book
  // scores less.
  std::vector<std::string> first = r.keys;
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"apples.html", "pie.txt"}));
  EXPECT_NE(std::string::npos, r.props["URL_HTML"].find("DocOffset=1&DocsFound=3&")) << r.props["URL_HTML"];
  // The second page.
  Result p2 = Run({{"QueryText", "apple"}, {"ResultCount", "2"}, {"ResultStart", "3"}});
  EXPECT_EQ("2", p2.props["PageNumber"]);
  EXPECT_EQ("1", p2.props["DocsCount"]);
  EXPECT_EQ(std::vector<std::string>{"orchard.txt"}, p2.keys);
  EXPECT_EQ(0u, p2.props.count("NextPageUrl"));
  EXPECT_NE(std::string::npos, p2.props["PrevPageUrl"].find("ResultStart=1&ResultCount=2"));
}

// Links repeat the request's values within 2048 bytes: a value too long
// for that is left out whole (never cut), the short ones stay, and every
// link of the page stays about as long as without it.
TEST_F(Search, LinksLeaveOutValuesTooLongToRepeat) {
  const std::string lt(5000, '<'), sort(3000, 'x');
  Result r = Run({{"QueryText", "apple"}, {"ResultCount", "1"}, {"ResultField", lt}, {"ViewTemplate", sort}});
  ASSERT_EQ(0, r.rc) << dlv.out;
  const std::string& next = r.props["NextPageUrl"];
  EXPECT_NE(std::string::npos, next.find("ResultStart=2&ResultCount=1")) << next;
  EXPECT_NE(std::string::npos, next.find("QueryText=apple&")) << next;
  for (const std::string* u : {&next, static_cast<const std::string*>(&r.props["URL_HTML"])}) {
    EXPECT_LT(u->size(), 2u * 2048) << *u;
    EXPECT_EQ(std::string::npos, u->find("%3C%3C")) << *u;
    EXPECT_EQ(std::string::npos, u->find("xxxx")) << *u;
  }
}

// A query too long to repeat in the links (a pasted text of many words)
// gives its pages no links: without the query they were pages of every
// document of the collection.
TEST_F(Search, QueryTooLongToRepeatGivesNoPageLinks) {
  std::string words;
  for (int i = 0; i < 200; ++i) words += "apple, orchard, ";
  for (const char* field : {"QueryText", "SourceQueryText"}) {
    SCOPED_TRACE(field);
    Result r = Run({{field, words}, {"ResultCount", "1"}});
    ASSERT_EQ(0, r.rc) << dlv.out;
    EXPECT_EQ("3", r.props["DocsFound"]);
    EXPECT_EQ(0u, r.props.count("NextPageUrl")) << r.props["NextPageUrl"];
    Request req(docs_->P("docs"), {{field, words}, {"ResultCount", "1"}, {"ResultStart", "2"}});
    ASSERT_EQ(0, VSNSearchProcess(lsv, pool, req.repos(), &dlv.dlv, nullptr)) << dlv.out;
    _NsRepos* repos = req.repos();
    _NsProp v{};
    EXPECT_NE(0, repos->propGet(repos, "Result", "PrevPageUrl", &v, NS_INDEX_NONE));
    EXPECT_NE(0, repos->propGet(repos, "Result", "PageUrls", &v, 1));
    ASSERT_EQ(0, repos->propGet(repos, "Result", "PageUrls", &v, NS_INDEX_NONE));
    EXPECT_EQ(0, v.count);
  }
  // A query that fits keeps its links.
  Result r = Run({{"QueryText", "apple, orchard"}, {"ResultCount", "1"}});
  EXPECT_NE(std::string::npos, r.props["NextPageUrl"].find("QueryZip=")) << r.props["NextPageUrl"];
}

// A field that is no column of the page (the demo's TITLE) reads for each
// document what it holds, on every page; a field no document has is not
// found.
TEST_F(Search, FieldsBeyondThePageColumnsReadPerDocument) {
  Result r = Run({{"QueryText", "apple"}, {"ResultCount", "2"}});
  ASSERT_EQ(0, r.rc) << dlv.out;
  ASSERT_EQ(2u, r.keys.size());
  Result p2 = Run({{"QueryText", "apple"}, {"ResultCount", "2"}, {"ResultStart", "3"}});
  ASSERT_EQ(1u, p2.keys.size());
  std::map<std::string, std::string> want = {{"pie.txt", "Apple pie, apple tart."},
                                             {"apples.html", "Apples of the North"},
                                             {"orchard.txt", "The orchard book"}};
  for (Result* x : {&r, &p2}) {
    for (size_t i = 0; i < x->keys.size(); i++) EXPECT_EQ(want[x->keys[i]], x->titles[i]) << x->keys[i];
    EXPECT_EQ(int(x->keys.size()), x->missing);
  }
}

TEST_F(Search, OutOfRangeRequestValuesAreClamped) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* count;
  } rows[] = {
      {{{"QueryText", "apple"}, {"ResultStart", "-5"}}, "3"},
      {{{"QueryText", "apple"}, {"ResultStart", "abc"}, {"ResultCount", "0"}}, "3"},
      {{{"QueryText", "apple"}, {"ResultCount", "99999999"}}, "3"},
      {{{"QueryText", "apple"}, {"ResultStart", "2147483647"}, {"ResultCount", "2147483647"}}, "0"},
      {{{"QueryText", "apple"}, {"ResultMaxDocs", "-1"}}, "3"},
      // A list sorted by a field holds at most 15000 documents: a page
      // past them is empty, not an error.
      {{{"QueryText", "apple"}, {"SortSpec", "TITLE asc"}, {"ResultMaxDocs", "-1"}, {"ResultStart", "2147483647"}},
       "0"},
      {{{"QueryText", "apple"}, {"SortSpec", "TITLE desc"}, {"ResultMaxDocs", "-1"}, {"ResultStart", "14500"},
        {"ResultCount", "1000"}},
       "0"},
      {{{"QueryText", "apple"}, {"SortSpec", "TITLE desc"}, {"ResultMaxDocs", "20000"}, {"ResultStart", "16000"}},
       "0"},
  };
  for (auto& row : rows) {
    Result r = Run(row.fields);
    EXPECT_EQ(0, r.rc) << dlv.out;
    EXPECT_EQ(row.count, r.props["DocsCount"]);
  }
}

TEST_F(Search, ZippedQueryFindsTheSameDocumentsInTheSameOrder) {
  std::vector<std::vector<std::pair<std::string, std::string>>> queries = {
      {{"QueryText", "apple"}},
      {{"QueryText", "apple pie"}},
      {{"QueryText", "apple orchard"}},
      {{"QueryText", "apple"}, {"QueryText", "banana"}, {"QueryWeight", "Important"}, {"QueryWeight", "Nice"}},
  };
  for (auto& q : queries) {
    Result first = Run(q);
    ASSERT_EQ(0, first.rc) << dlv.out;
    std::string zip = first.props["QueryZip"];
    ASSERT_FALSE(zip.empty()) << q[0].second;
    Result again = Run({{"QueryZip", zip}});
    ASSERT_EQ(0, again.rc) << dlv.out;
    EXPECT_EQ(first.props["DocsFound"], again.props["DocsFound"]) << zip;
    EXPECT_EQ(first.keys, again.keys) << zip;
  }
}

TEST_F(Search, SearchThatFailsWritesItsErrors) {
  // The engine parser reads a plain word as a carda name: nothing to search.
  Result r = Run({{"QueryText", "north"}, {"QueryMode", "BoolPlus"}});
  EXPECT_EQ(-2, r.rc);
  EXPECT_NE(std::string::npos, dlv.out.find("[Result] Search failed: ")) << dlv.out;
  EXPECT_NE(std::string::npos, dlv.out.find("ZelSearchNew failed, error")) << dlv.out;
  // The next request of the same component is served.
  EXPECT_EQ("3", Run({{"QueryText", "apple"}}).props["DocsFound"]);
}

// The component's log: its name as the module, the text, then each
// message of the error stack, oldest first; the body is left alone.
TEST_F(Search, LogLinesGoToTheDeliveryLog) {
  struct Log {
    _VDelivery dlv{};
    std::vector<std::string> lines;
  } log;
  log.dlv.LogMsgStr = [](_VDelivery* d, VDlvStatus level, const uchar* title, const uchar* text) {
    reinterpret_cast<Log*>(d)->lines.push_back(std::to_string(int(level)) + " " +
                                               reinterpret_cast<const char*>(title) + ": " +
                                               reinterpret_cast<const char*>(text));
    return 0;
  };
  VErrorStack stack(k.gsv);
  ASSERT_EQ(stack.PushErrorMsg("first"), 0);
  ASSERT_EQ(stack.PushErrorMsg("second"), 0);
  vsearchLog(&log.dlv, "Result", "3 documents found", &stack);
  vsearchLog(&log.dlv, "Result", "no stack", nullptr);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"5 Result: 3 documents found", "5 Result: first",
                                                 "5 Result: second", "5 Result: no stack"}));
  vsearchLog(nullptr, "Result", "no delivery", nullptr);  // nothing to do
  _VDelivery none{};
  vsearchLog(&none, "Result", "no log", nullptr);
}

// Each row of the page is a name space of its own: a template that holds
// two rows at once (a loop over the documents inside another) reads each
// row's own fields, and a row read again after other rows keeps its values.
TEST_F(Search, RowsOfThePageAreNameSpacesOfTheirOwn) {
  Request r(docs_->P("docs"), {{"QueryText", "apple"}, {"ResultCount", "3"}});
  ASSERT_EQ(0, VSNSearchProcess(lsv, pool, r.repos(), &dlv.dlv, nullptr)) << dlv.out;
  _NsRepos* repos = r.repos();
  _NsProp a{}, b{};
  ASSERT_EQ(0, repos->propGet(repos, "Result", "Documents", &a, 1));
  ASSERT_EQ(0, repos->propGet(repos, "Result", "Documents", &b, 2));
  EXPECT_NE(a.value.ns, b.value.ns);
  _NsProp t{}, u{};
  ASSERT_EQ(0, a.value.ns->_getProp(a.value.ns, "URL_HTML", &t, NS_INDEX_NONE));
  EXPECT_NE(std::string::npos, std::string(NsPropStr(&t)).find("DocOffset=1&")) << NsPropStr(&t);
  ASSERT_EQ(0, b.value.ns->_getProp(b.value.ns, "URL_HTML", &u, NS_INDEX_NONE));
  EXPECT_NE(std::string::npos, std::string(NsPropStr(&u)).find("DocOffset=2&")) << NsPropStr(&u);

  // Through a template: the pairs of rows, and the outer row after the
  // inner loop.
  _GsvRec* gsv = nullptr;
  ASSERT_EQ(zeltest::StartKernel(&gsv), 0);
  tpltest::Capture cap;
  tpltest::Store own("Formatter");
  ASSERT_EQ(0, repos->push(repos, own.rec(), "Formatter"));
  const std::string text =
      "<% FOREACH d IN Result.Documents %><% FOREACH e IN Result.Documents %>"
      "(<% d.TITLE %>|<% e.TITLE %>)"
      "<% ENDFOR %>[<% d.TITLE %>]<% ENDFOR %>";
  _Tpl tpl;
  tpl.gsv = gsv;
  tpl.ns = own.rec();
  tpl.repos = repos;
  tpl.dlv = cap.dlv;
  tpl.component = "Formatter";
  tpl.file = "t.htm";
  zeltest::ScratchDir dir("qsrows");
  ASSERT_EQ(TPL_OK, TplNewText(dir.P("t.htm").c_str(), text.data(), text.size(), &tpl));
  EXPECT_EQ(TPL_OK, TplEvalDlv(&tpl)) << cap.out;
  TplFree(gsv, tpl.tree);
  repos->pop(repos);
  std::vector<std::string> titles;
  for (int i = 1; i <= 3; i++) {
    _NsProp d{}, title{};
    ASSERT_EQ(0, repos->propGet(repos, "Result", "Documents", &d, i));
    ASSERT_EQ(0, d.value.ns->_getProp(d.value.ns, "TITLE", &title, NS_INDEX_NONE));
    titles.push_back(NsPropStr(&title));
  }
  std::string want;
  for (const std::string& d : titles) {
    for (const std::string& e : titles) want += "(" + d + "|" + e + ")";
    want += "[" + d + "]";
  }
  EXPECT_EQ(want, cap.out);
  UTL_destroy(gsv, 1);
}

}  // namespace
