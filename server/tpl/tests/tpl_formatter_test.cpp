// The formatter and request-filter components through their drivers:
// choosing the template, the messages of the result codes, names that
// leave the template folders, the cache of parsed templates (also under
// many threads), and STOP ending the action.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/drivers/drv.h"
#include "server/service/components.h"
#include "server/tpl/formatter.h"
#include "server/tpl/tests/tpl_fixture.h"

namespace tpltest {
namespace {

class Formatter : public TplTest {
 protected:
  void SetUp() override {
    TplTest::SetUp();
    tdir = dir.P("templates");
    ASSERT_EQ(mkdir(tdir.c_str(), 0777), 0);
    const DriverAttr env[] = {{"GSV", gsv}, {nullptr, nullptr}};
    ASSERT_EQ(VSNFormatterCreate(&data, 0, nullptr, env), 0);
  }
  void TearDown() override {
    VSNFormatterDestroy(data, 0);
    TplTest::TearDown();
  }
  void Template(const std::string& name, const std::string& text) { dir.Write("templates/" + name, text); }
  // One request through the formatter (or the request filter): the
  // driver's result; the page is in cap.out. At the end the name spaces
  // the component pushed are popped and freed, as the request's end does.
  int Request(bool filter = false) {
    cap.out.clear();
    size_t before = Depth();
    _NsRepos* r = stack.GetNsRepos();
    int rc = filter ? VSNReqFilterProcess(data, nullptr, r, cap.dlv, nullptr)
                    : VSNFormatterProcess(data, nullptr, r, cap.dlv, nullptr);
    while (Depth() > before) {
      _NameSpace* rec = nullptr;
      stack.Pop(&rec);
      if (rec) rec->_free(rec);
    }
    return rc;
  }
  static std::string Error(const std::string& text, const char* title = "Formatter") {
    return "<h3>" + std::string(title) + "</h3>\n<b>" + HtmlEsc(text) + "</b>\n";
  }

  std::string tdir;
  void* data = nullptr;
};

TEST_F(Formatter, RunsTheNamedTemplate) {
  Template("t.htm", "Hello <% who %>!");
  config.Add("TemplateDir", tdir.c_str());
  request.Add("Template", "t.htm");
  request.Add("who", "you & me");
  EXPECT_EQ(Request(), 0);
  EXPECT_EQ(cap.out, "Hello you & me!");
  request.Add("Template", "other.htm");  // a second value: now a list
  EXPECT_EQ(Request(), TPL_ERR_MULTIPLE);
  EXPECT_EQ(cap.out, Error("Multiple 'Template' variable"));
}

TEST_F(Formatter, ChoosesTheFolder) {
  // Only the third folder of the list holds the file.
  for (const char* d : {"one", "two", "three"}) {
    ASSERT_EQ(mkdir((tdir + "/" + d).c_str(), 0777), 0);
    config.Add("TemplateDir", (tdir + "/" + d).c_str());
  }
  Template("three/a.htm", "third");
  Template("one/b.htm", "first");
  request.Add("Template", "a.htm");
  EXPECT_EQ(Request(), 0);
  EXPECT_EQ(cap.out, "third");
  // A folder with trailing blanks.
  VFormatter f;
  Store cfg("Config"), req("Request");
  cfg.Add("TemplateDir", "/t/  ");
  req.Add("Template", "a.htm");
  VNameSpaceStack st;
  st.Push(cfg.rec(), nullptr);
  st.Push(req.rec(), nullptr);
  EXPECT_EQ(f.Init("Formatter", st.GetNsRepos(), cap.dlv, nullptr, gsv, 0, "Template"), 0);
  EXPECT_EQ(f.Path(), "/t/a.htm");
  _NameSpace* own = nullptr;
  st.Pop(&own);
  own->_free(own);
}

TEST_F(Formatter, ReportsWhatIsMissing) {
  struct Case {
    const char* dir;       // TemplateDir (null: none)
    const char* name;      // Template (null: none)
    int rc;
    std::string out;
  } cases[] = {
      {"x", nullptr, TPL_ERR_NO_TEMPLATE, Error("Cannot find 'Template' variable")},
      {nullptr, "t.htm", TPL_ERR_NO_DIR, Error("Cannot find 'TemplateDir' variable in configuration")},
      {"   ", "t.htm", TPL_ERR_NO_DIR, Error("Cannot find 'TemplateDir' variable in configuration")},
      {"", "none.htm", TPL_ERR_OPEN, ""},  // the path follows below
  };
  for (const Case& c : cases) {
    Store cfg("Config"), req("Request");
    std::string d = c.dir && !*c.dir ? tdir : c.dir ? c.dir : "";
    if (c.dir) cfg.Add("TemplateDir", d.c_str());
    if (c.name) req.Add("Template", c.name);
    stack.Push(cfg.rec(), nullptr);
    stack.Push(req.rec(), nullptr);
    EXPECT_EQ(Request(), c.rc) << c.name;
    std::string out = c.out.empty() ? Error("Cannot open template file none.htm") : c.out;
    EXPECT_EQ(cap.out, out);
    _NameSpace* rec;
    stack.Pop(&rec);
    stack.Pop(&rec);
  }
}

TEST_F(Formatter, NamesStayInsideTheTemplateFolders) {
  dir.Write("x.htm", "SECRET");
  ASSERT_EQ(mkdir((tdir + "/sub").c_str(), 0777), 0);
  Template("sub/ok.htm", "fine");
  config.Add("TemplateDir", tdir.c_str());
  for (const char* name : {"../x.htm", "a/../../x.htm", "/etc/passwd", "..%2Fx.htm", "%2e%2e/x.htm",
                           "..\\x.htm", "sub/../../x.htm", ".."}) {
    Store req("Request");
    req.Add("Template", name);
    req.Add("Filter", name);
    stack.Push(req.rec(), nullptr);
    EXPECT_EQ(Request(), TPL_ERR_OPEN) << name;
    EXPECT_EQ(cap.out, Error(std::string("Cannot open template file ") + name)) << name;
    // The request filter reports it too, although it is otherwise quiet.
    EXPECT_EQ(Request(true), TPL_ERR_OPEN) << name;
    EXPECT_EQ(cap.out, Error(std::string("Cannot open template file ") + name, "Filter")) << name;
    _NameSpace* rec;
    stack.Pop(&rec);
  }
  request.Add("Template", "sub/ok.htm");
  EXPECT_EQ(Request(), 0);
  EXPECT_EQ(cap.out, "fine");
}

TEST_F(Formatter, RequestFilterRunsQuietly) {
  config.Add("TemplateDir", tdir.c_str());
  // Without "Filter" the filter does nothing and the action goes on.
  EXPECT_EQ(Request(true), 0);
  EXPECT_EQ(cap.out, "");
  Template("f.htm", "text <% Request.q = \"changed\" %><% IF 1 %>more<% ENDIF %>");
  request.Add("Filter", "f.htm");
  request.Add("q", "original");
  EXPECT_EQ(Request(true), 0);
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(request.Text("q"), "changed");
}

TEST_F(Formatter, StopEndsTheActionWithoutError) {
  config.Add("TemplateDir", tdir.c_str());
  Template("s.htm", "<% STOP %>not written");
  request.Add("Template", "s.htm");
  EXPECT_EQ(Request(), SVC_DONE);
  EXPECT_EQ(cap.out, " ");
  request.Add("Filter", "s.htm");
  EXPECT_EQ(Request(true), SVC_DONE);
}

TEST_F(Formatter, ErrorsOfTheTemplate) {
  config.Add("TemplateDir", tdir.c_str());
  Template("bad.htm", "body <% ) %>");
  Template("run.htm", "a<% 1 / 0 %>");
  request.Add("Template", "bad.htm");
  EXPECT_EQ(Request(), TPL_ERR_SYNTAX);
  EXPECT_EQ(cap.out, "<h3>Formatter (bad.htm)</h3>\n<b>Line 1: Syntax Error in expression</b>\n");
  Store req("Request");
  req.Add("Template", "run.htm");
  stack.Push(req.rec(), nullptr);
  EXPECT_EQ(Request(), TPL_ERR_RUN);
  EXPECT_EQ(cap.out, "a<h3>Formatter (run.htm)</h3>\n<b>Line 1: attempt to divide by zero</b>\n" +
                         Error("Run-time error in template run.htm"));
  _NameSpace* rec;
  stack.Pop(&rec);
}

TEST_F(Formatter, CacheKeepsTreesAndReportsEveryRun) {
  config.Add("TemplateDir", tdir.c_str());
  Template("c.htm", "cached <% 1 + 1 %>");
  Template("e.htm", "x<% 1 / 0 %>");
  request.Add("Template", "c.htm");
  // "true" does not turn the cache on.
  Store off("Web");
  off.Add("EnableScriptCache", "true");
  stack.Push(off.rec(), nullptr);
  EXPECT_EQ(Request(), 0);
  ASSERT_EQ(unlink((tdir + "/c.htm").c_str()), 0);
  EXPECT_EQ(Request(), TPL_ERR_OPEN);
  _NameSpace* rec;
  stack.Pop(&rec);
  // "yes" does: the second request renders after the file is gone.
  Template("c.htm", "cached <% 1 + 1 %>");
  config.Add("EnableScriptCache", "yes");
  EXPECT_EQ(Request(), 0);
  ASSERT_EQ(unlink((tdir + "/c.htm").c_str()), 0);
  EXPECT_EQ(Request(), 0);
  EXPECT_EQ(cap.out, "cached 2");
  // A run-time error of a cached tree is reported on every request.
  Store req("Request");
  req.Add("Template", "e.htm");
  stack.Push(req.rec(), nullptr);
  for (int i = 0; i < 12; i++) {
    EXPECT_EQ(Request(), TPL_ERR_RUN);
    EXPECT_NE(cap.out.find("attempt to divide by zero"), std::string::npos) << i;
  }
  stack.Pop(&rec);
}

// Many requests at once over one cached template: each has its own stack,
// delivery and variables; the tree is shared.
TEST_F(Formatter, ConcurrentRequestsShareOneCachedTree) {
  config.Add("TemplateDir", tdir.c_str());
  config.Add("EnableScriptCache", 1);
  std::string text = "<% FOR i = 1 TO 20 %><% s = Trim(\"  v  \") + Str(i) %>[<% s %>]<% ENDFOR %>";
  text += "<% 1 / 0 %>";
  Template("m.htm", text);
  std::string expect;
  for (int i = 1; i <= 20; i++) expect += "[v" + std::to_string(i) + "]";
  expect += "<h3>Formatter (m.htm)</h3>\n<b>Line 1: attempt to divide by zero</b>\n" +
            Error("Run-time error in template m.htm");
  constexpr int kThreads = 8, kRequests = 1000;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; k++) {
    threads.emplace_back([&] {
      for (int n = 0; n < kRequests; n++) {
        Capture c;
        Store req("Request");
        req.Add("Template", "m.htm");
        VNameSpaceStack st;
        st.Push(config.rec(), nullptr);
        st.Push(req.rec(), nullptr);
        int rc = VSNFormatterProcess(data, nullptr, st.GetNsRepos(), c.dlv, nullptr);
        _NameSpace* own = nullptr;
        if (st.Pop(&own) == 0 && own != req.rec()) own->_free(own);
        if (rc != TPL_ERR_RUN || c.out != expect) bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Formatter, DriversRegisterUnderBothNames) {
  for (const SvcComponent* c : {&kFormatterComponent, &kReqFilterComponent}) {
    ASSERT_EQ(SvcComponentRegister(gsv, *c), 0);
    EXPECT_EQ(SvcComponentRegister(gsv, *c), 0);  // again, as a retried start-up does
  }
  for (const char* name : {"FormatterService", "vformat", "ReqFilterService", "vfilter"}) {
    const DriverAttr* attrs = nullptr;
    ASSERT_EQ(DriverRegistryGetEntry(gsv, name, &attrs), 0) << name;
    EXPECT_STREQ(attrs[0].name, "SERVICENODE");
  }
}

}  // namespace
}  // namespace tpltest
