// The demo's templates, as installed: both parse, and the result page over
// a search of three documents has the form, three rows and paging links.
#include <string>
#include <vector>

#include "server/tpl/tests/tpl_fixture.h"

namespace tpltest {
namespace {

// Run appends the bare file name, so the closing slash is needed. The templates are read from the
// install folder, so a changed template must be installed before these tests see it.
const std::string kDir = std::string(ZEL_BUILD_INSTALL_DIR) + "/share/qsearch/templates/";

class Demo : public TplTest {
 protected:
  // Returns the parse error before anything is evaluated. After a good parse the run's code is
  // kept in rc so that the tree is freed whether or not the run failed.
  int Run(const char* name) {
    cap.out.clear();
    _Tpl t = Record(name);
    int rc = TplNew((kDir + name).c_str(), &t);
    if (rc != TPL_OK) return rc;
    rc = TplEvalDlv(&t);
    TplFree(gsv, t.tree);
    return rc;
  }
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++) n++;
    return n;
  }
};

TEST_F(Demo, SearchPageHasTheForm) {
  ASSERT_EQ(Run("search.htm"), TPL_OK) << cap.out;
  EXPECT_NE(cap.out.find("name=\"QueryText\""), std::string::npos);
  EXPECT_NE(cap.out.find("name=\"ResultCount\""), std::string::npos);
  // A "<%" in the output would be a tag written as text instead of run.
  EXPECT_EQ(cap.out.find("<%"), std::string::npos);
}

TEST_F(Demo, ResultPageListsThePage) {
  request.Add("QueryText", "apple <pie>");
  request.Add("ResultCount", "25");
  Store result("Result");
  // Each store has its own allocation, so the pointers given to result stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<Store>> docs;
  // One title needs escaping, one needs trimming, and the empty one makes the row fall back to its
  // URL.
  const char* titles[] = {"Pie & cream", "  Apples  ", ""};
  for (int i = 0; i < 3; i++) {
    docs.push_back(std::make_unique<Store>("doc"));
    docs.back()->Add("TITLE", titles[i]);
    docs.back()->Add("SCORE", std::to_string(100 - 10 * i).c_str());
    docs.back()->Add("URL", ("file" + std::to_string(i) + ".txt").c_str());
    if (i < 2) docs.back()->Add("ZelVgwKey", ("/docs/<file" + std::to_string(i) + ">").c_str());
    docs.back()->Add("URL_HTML", ("/qsearch?action=view&DocOffset=" + std::to_string(4 + i)).c_str());
    result.Add("Documents", docs.back().get());
  }
  // The numbers agree with each other: three rows a page put documents 4 to 6 on page 2, and 9
  // documents fill the three pages of PageUrls.
  result.Add("DocsFound", 9);
  result.Add("DocsStart", 4);
  result.Add("DocsEnd", 6);
  result.Add("PageNumber", 2);
  result.Add("PrevPageUrl", "/qsearch?page=1");
  result.Add("NextPageUrl", "/qsearch?page=3");
  for (int p = 1; p <= 3; p++) result.Add("PageUrls", ("/qsearch?page=" + std::to_string(p)).c_str());
  stack.Push(result.rec(), nullptr);

  ASSERT_EQ(Run("results.htm"), TPL_OK) << cap.out;
  const std::string& page = cap.out;
  EXPECT_NE(page.find("value=\"apple &lt;pie&gt;\""), std::string::npos);
  EXPECT_NE(page.find("<option value=\"25\" selected>25</option>"), std::string::npos);
  EXPECT_NE(page.find("Documents 4-6 of 9"), std::string::npos);
  EXPECT_EQ(Count(page, "<tr class=\"result\">"), 3u);
  EXPECT_NE(page.find("<td>4</td><td>100</td><td><a href=\"/qsearch?action=view&amp;DocOffset=4\">Pie &amp; cream</a>"),
            std::string::npos);
  EXPECT_NE(page.find("<td>5</td><td>90</td><td><a href=\"/qsearch?action=view&amp;DocOffset=5\">Apples</a>"),
            std::string::npos);
  EXPECT_NE(page.find(">file2.txt</a></td>"), std::string::npos);  // no title: the file; no key: no path
  // Each document's path under its title.
  EXPECT_NE(page.find(">Pie &amp; cream</a><br><span class=\"path\">/docs/&lt;file0&gt;</span></td>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<a class=\"prev\" href=\"/qsearch?page=1\">previous</a>"), std::string::npos);
  EXPECT_NE(page.find("<a class=\"next\" href=\"/qsearch?page=3\">next</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/qsearch?page=1\">1</a>"), std::string::npos);
  // PageNumber is 2, so that page is bold text while 1 and 3 stay links.
  EXPECT_NE(page.find("<b>2</b>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/qsearch?page=3\">3</a>"), std::string::npos);
  // Run-time errors are written into the page under an <h3> heading.
  EXPECT_EQ(page.find("<h3>"), std::string::npos);
  _NameSpace* rec;
  // Takes the record off the stack before the local result is destroyed.
  stack.Pop(&rec);
}

// No Result is pushed here, so the template must cope with the name space being absent.
TEST_F(Demo, ResultPageWithoutResults) {
  ASSERT_EQ(Run("results.htm"), TPL_OK) << cap.out;
  EXPECT_NE(cap.out.find("No documents found."), std::string::npos);
  EXPECT_EQ(cap.out.find("<h3>"), std::string::npos);
}

}  // namespace
}  // namespace tpltest
