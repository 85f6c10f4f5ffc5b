// Documents of every kind a person finds in /usr/share/doc, through the
// real host and the demo's configuration and templates: a mkcoll
// collection of tests/fixtures/server/kinds (a Debian copyright file,
// README, AUTHORS, C sources, HTML, text, Markdown, reStructuredText and a
// Debian changelog), each opened from the result page with its hits
// marked; a collection made elsewhere whose document has no type; and a
// view template that prints an HTML document's head and body apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/server/demo.h"

namespace {

using qstest::Has;
using qstest::HttpGet;
using qstest::HttpResponse;
using qstest::Replace;

const std::string kKinds = std::string(ZEL_TEST_FIXTURES) + "/server/kinds";

// Each file of the fixture and its title.
const std::map<std::string, std::string> kTitles = {
    {"copyright", "marmalade-tools"},  // its "Upstream-Name"
    {"README", "Marmalade tools: a README"},
    {"AUTHORS", "Authors of the marmalade tools"},
    {"x.c", "/* boil.c: times the marmalade */"},
    {"x.h", "/* boil.h: the marmalade timer */"},
    {"x.html", "Marmalade notes"},
    {"x.txt", "A list of marmalade jars"},
    {"x.md", "# Marmalade in Markdown"},
    {"x.rst", "Marmalade, restructured"},
    {"changelog.Debian", "marmalade-tools (1.0-1) unstable; urgency=medium"},
};

// The path and query of every document link of a result page.
std::vector<std::string> DocLinks(const std::string& page) {
  std::vector<std::string> out;
  std::regex re("<tr class=\"result\">.*?<a href=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator(); ++it) {
    std::string u = Replace((*it)[1].str(), "&amp;", "&");
    out.push_back(u.substr(u.find("/qsearch")));
  }
  return out;
}

// The file a view link names by its key ("" when none).
std::string KeyOf(const std::string& link) {
  size_t at = link.find("ZelVgwKey=");
  if (at == std::string::npos) return "";
  std::string key = link.substr(at + 10, link.find('&', at) - at - 10), out;
  for (size_t i = 0; i < key.size(); i++) {  // every %XX, whatever the checkout's path holds
    if (key[i] == '%' && i + 2 < key.size() && std::isxdigit((unsigned char)key[i + 1]) &&
        std::isxdigit((unsigned char)key[i + 2])) {
      out += char(std::stoi(key.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += key[i] == '+' ? ' ' : key[i];
    }
  }
  return out;
}

// Runs mkcoll over `tree` with `style` into `coll`; its output on failure.
std::string MakeCollection(const zeltest::ScratchDir& dir, const std::string& coll, const std::string& style,
                           const std::string& tree) {
  std::string cmd = std::string(QS_MKCOLL) + " -q " + dir.P(coll) + " " + style + " " + tree + " > " +
                    dir.P("mkcoll.out") + " 2>&1";
  return std::system(cmd.c_str()) == 0 ? "" : "mkcoll failed: " + dir.Read("mkcoll.out");
}

// The host over the demo configuration `ini` of the scratch folder.
std::unique_ptr<qstest::HostProcess> Serve(const zeltest::ScratchDir& dir, const std::string& ini) {
  return std::make_unique<qstest::HostProcess>(
      QS_HOST,
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--plugin", QS_PLUGIN, "--param", "configPath=" + dir.P(ini)},
      dir.P("host.err"));
}

class Kinds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zeltest::ScratchDir("qskinds");
    ASSERT_EQ(MakeCollection(*dir_, "docs", QS_DOCSTYLE, kKinds), "");
    dir_->Write("tarnlow.ini", qstest::DemoIni(dir_->P("docs")));
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    host = Serve(*dir_, "tarnlow.ini");
    ASSERT_GT(host->port(), 0) << dir_->Read("host.err");
  }
  void TearDown() override { EXPECT_EQ(host->Stop(), 0) << dir_->Read("host.err"); }
  HttpResponse Get(const std::string& target) { return HttpGet(host->port(), target); }

  static zeltest::ScratchDir* dir_;
  std::unique_ptr<qstest::HostProcess> host;
};
zeltest::ScratchDir* Kinds::dir_ = nullptr;

// Every document of the result page opens in the view with its title and
// its hits marked; the result page shows each document's path under its
// title.
TEST_F(Kinds, EveryDocumentOpensFromTheResultPage) {
  HttpResponse r = Get("/qsearch?Template=results.htm&QueryText=marmalade&ResultCount=25");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(Has(r.body, "Documents 1-10 of 10")) << r.body;
  for (const auto& [name, title] : kTitles) {
    EXPECT_TRUE(Has(r.body, ">" + title + "</a><br><span class=\"path\">" + kKinds + "/" + name + "</span>"))
        << name << "\n" << r.body;
  }
  std::vector<std::string> links = DocLinks(r.body);
  ASSERT_EQ(links.size(), kTitles.size()) << r.body;
  std::map<std::string, std::string> views;  // file name -> its view
  for (const std::string& link : links) {
    std::string key = KeyOf(link);
    ASSERT_EQ(key.rfind(kKinds + "/", 0), 0u) << link;
    std::string name = key.substr(kKinds.size() + 1);
    ASSERT_TRUE(kTitles.count(name)) << link;
    HttpResponse v = Get(link);
    EXPECT_EQ(v.status, 200) << name;
    EXPECT_FALSE(Has(v.body, "<h3>")) << name << "\n" << v.body;
    EXPECT_TRUE(Has(v.body, "<h1 class=\"title\">" + kTitles.at(name) + "</h1>")) << name << "\n" << v.body;
    std::regex hit("<mark>[Mm]armalade</mark>");
    EXPECT_TRUE(std::regex_search(v.body, hit)) << name << "\n" << v.body;
    views[name] = v.body;
  }
  ASSERT_EQ(views.size(), kTitles.size());

  // The highlight anchor closes with "</A>".
  EXPECT_TRUE(Has(views["README"], "<a name=\"hlhl0\"><mark>Marmalade</mark></A>")) << views["README"];
  // Plain text is written HTML-safe: the double quote too.
  EXPECT_TRUE(Has(views["x.c"], "if (minutes &gt; 15 &amp;&amp; minutes &lt; 30) puts(&quot;the ")) << views["x.c"];
  EXPECT_TRUE(Has(views["README"], "sugar. &quot;<a name=")) << views["README"];
  // HTML: a hit in the head is written plain; a hit inside the document's
  // own link is marked, without an anchor of its own inside the link.
  EXPECT_TRUE(Has(views["x.html"], "<title>Marmalade notes</title>")) << views["x.html"];
  EXPECT_TRUE(Has(views["x.html"], "<a href=\"x.txt\">the <mark>marmalade</mark> list</a>")) << views["x.html"];
}

// A collection made elsewhere (its style has no "MIME-TYPE" field) whose
// document's name has no extension: the view says which document and what
// was missing. Its documents with an extension open.
TEST(KindsElsewhere, DocumentWithoutTypeIsNamedInTheError) {
  zeltest::ScratchDir dir("qskindx");
  std::filesystem::create_directories(dir.P("docstyle"));
  for (const char* f : {"docstyle.ddd", "docstyle.did", "docstyle.pdd", "docstyle.dft"}) {
    std::string text = zeltest::Slurp(std::string(QS_DOCSTYLE) + "/" + f);
    dir.Write(std::string("docstyle/") + f, Replace(text, "    varwidth: MIME-TYPE ddt\n", ""));
  }
  ASSERT_EQ(MakeCollection(dir, "docs", dir.P("docstyle"), kKinds), "");
  dir.Write("tarnlow.ini", qstest::DemoIni(dir.P("docs")));
  auto host = Serve(dir, "tarnlow.ini");
  ASSERT_GT(host->port(), 0) << dir.Read("host.err");
  HttpResponse r = HttpGet(host->port(), "/qsearch?action=view&QueryZip=marmalade&ZelVgwKey=" + kKinds + "/README");
  EXPECT_TRUE(Has(r.body, "<h3>View</h3>\n<b>Document type undefined: the document " + kKinds +
                              "/README has no MIME-TYPE or CONTENT_TYPE field, and neither its DOC_FN field nor "
                              "its key has an extension</b>"))
      << r.body;
  r = HttpGet(host->port(), "/qsearch?action=view&QueryZip=marmalade&ZelVgwKey=" + kKinds + "/x.md");
  EXPECT_FALSE(Has(r.body, "<h3>")) << r.body;
  EXPECT_TRUE(Has(r.body, "<mark>marmalade</mark>")) << r.body;
  EXPECT_EQ(host->Stop(), 0) << dir.Read("host.err");
}

// A view template that prints the head and the body of an HTML document
// apart ("HTMLHeadPrint", "HTMLBodyPrint"): the head zone (a <HEAD>, or a
// <TITLE> met before any head) with its hits plain, then the rest with
// its hits marked; a document without a head has it all in its body.
// A hit inside the document's own link is marked without an anchor; one
// inside a named anchor closes that anchor first, so that anchors never
// nest.
TEST(KindsHeadAndBody, ATemplatePrintsThemApart) {
  zeltest::ScratchDir dir("qskindh");
  std::filesystem::create_directories(dir.P("tree"));
  std::filesystem::create_directories(dir.P("templates"));
  dir.Write("tree/h.html",
            "<html>\n<head>\n<title>Plum head</title>\n</head>\n<body>\n<p>A plum tree.</p>\n</body>\n</html>\n");
  dir.Write("tree/t.html", "<title>Plum title</title>\n<p>Plum jam.</p>\n");
  dir.Write("tree/n.html", "<p>No head, a plum.</p>\n");
  dir.Write("tree/a.html", "<p><a name=\"top\">Top plum</a> and <a href=\"x.html\">a plum</a>.</p>\n");
  ASSERT_EQ(MakeCollection(dir, "docs", QS_DOCSTYLE, dir.P("tree")), "");
  dir.Write("templates/parts.htm",
            "<%-- The head and the body apart. --%>\n[head]<% docView.HTMLHeadPrint %>[/head]\n"
            "[body]<% docView.HTMLBodyPrint %>[/body]\n");
  std::string ini = qstest::DemoIni(dir.P("docs"));
  ini = Replace(ini, std::string(ZEL_BUILD_INSTALL_DIR) + "/share/qsearch/templates", dir.P("templates"));
  ini = Replace(ini, "HLNavigate=All", "HLNavigate=On");  // anchors, no links between the hits
  dir.Write("tarnlow.ini", Replace(ini, "ViewTemplate=view.htm", "ViewTemplate=parts.htm"));
  auto host = Serve(dir, "tarnlow.ini");
  ASSERT_GT(host->port(), 0) << dir.Read("host.err");
  auto view = [&](const std::string& file) {
    return HttpGet(host->port(), "/qsearch?action=view&QueryZip=plum&ZelVgwKey=" + dir.P("tree/" + file)).body;
  };
  const std::string mark = "<a name=\"hlhl0\"><mark>plum</mark></A>";
  std::string h = view("h.html");
  EXPECT_TRUE(Has(h, "[head]<head>\n<title>Plum head</title>\n</head>[/head]")) << h;
  EXPECT_TRUE(Has(h, "[body]\n<body>\n<p>A " + mark + " tree.</p>\n</body>\n</html>\n[/body]")) << h;
  std::string t = view("t.html");
  EXPECT_TRUE(Has(t, "[head]<title>Plum title</title>[/head]")) << t;
  EXPECT_TRUE(Has(t, "[body]\n<p><a name=\"hlhl0\"><mark>Plum</mark></A> jam.</p>\n[/body]")) << t;
  std::string n = view("n.html");
  EXPECT_TRUE(Has(n, "[head][/head]")) << n;
  EXPECT_TRUE(Has(n, "[body]<p>No head, a " + mark + ".</p>\n[/body]")) << n;
  std::string a = view("a.html");
  EXPECT_TRUE(Has(a, "[body]<p><a name=\"top\">Top </A>" + mark + "</a> and <a href=\"x.html\">a <mark>plum</mark></a>.</p>"))
      << a;
  EXPECT_EQ(host->Stop(), 0) << dir.Read("host.err");
}

}  // namespace
