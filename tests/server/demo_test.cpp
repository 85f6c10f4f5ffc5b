// The demo through the real host: the configuration scripts/serve.sh
// writes (server/demo/tarnlow.ini.in) over a collection of the client
// fixture documents, the installed templates, and the pages a browser
// gets: the search form, a result page and the view of a document.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "tests/server/demo.h"

namespace {

using qstest::Demo;
using qstest::Has;
using qstest::Replace;
using qstest::HttpGet;
using qstest::HttpResponse;

// The href of every link of a page, with &amp; made & again, and the path
// and query alone (the host's address is the test's).
std::vector<std::string> Links(const std::string& page, const std::string& cls = "") {
  std::vector<std::string> out;
  std::regex re(cls.empty() ? "<a href=\"([^\"]*)\"" : "<a class=\"" + cls + "\" href=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator(); ++it) {
    std::string u = Replace((*it)[1].str(), "&amp;", "&");
    size_t path = u.find("/qsearch");
    out.push_back(path == std::string::npos ? u : u.substr(path));
  }
  return out;
}

TEST_F(Demo, SearchFormAndResultPages) {
  HttpResponse r = HttpGet(port, "/qsearch?Template=search.htm");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(Has(r.body, "<input type=\"text\" name=\"QueryText\"")) << r.body;
  EXPECT_TRUE(Has(r.body, "name=\"ResultCount\"")) << r.body;

  r = HttpGet(port, "/qsearch?Template=results.htm&QueryText=apple&ResultCount=2");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(Has(r.body, "Documents 1-2 of 3")) << r.body;
  EXPECT_TRUE(Has(r.body, "<td>1</td><td>100</td>")) << r.body;
  EXPECT_TRUE(Has(r.body, ">Apple pie, apple tart.</a>")) << r.body;
  EXPECT_FALSE(Has(r.body, "<h3>")) << r.body;
  // The next page, followed as a browser follows it.
  std::vector<std::string> next = Links(r.body, "next");
  ASSERT_EQ(next.size(), 1u) << r.body;
  EXPECT_TRUE(Links(r.body, "prev").empty());
  r = HttpGet(port, next[0]);
  EXPECT_TRUE(Has(r.body, "Documents 3-3 of 3")) << r.body;
  EXPECT_EQ(Links(r.body, "prev").size(), 1u) << r.body;
  EXPECT_TRUE(Has(r.body, "<b>2</b>")) << r.body;

  r = HttpGet(port, "/qsearch?Template=results.htm&QueryText=zzzzqq");
  EXPECT_TRUE(Has(r.body, "Documents 0") || Has(r.body, "No documents found.")) << r.body;
}

// A result's link opens the document view: the title, the hits marked
// with anchors and links to the hits before and after, and the links to
// the previous and next documents, followed as a browser follows them.
// pie.txt and apples.html score alike and come first, in either order
// (their order is the partitions'); the orchard book comes last.
TEST_F(Demo, DocumentViewWithHighlightsAndNavigation) {
  const std::string pie = "Apple pie, apple tart.", north = "Apples of the North",
                    orchard = "The orchard book";
  static const std::regex kTitle("<h1 class=\"title\">([^<]*)</h1>");
  HttpResponse r = HttpGet(port, "/qsearch?Template=results.htm&QueryText=apple");
  std::vector<std::string> docs = Links(r.body);
  ASSERT_GE(docs.size(), 3u) << r.body;
  std::vector<std::string> titles;
  std::string url = docs[0];
  for (size_t place = 0; place < 3; place++) {
    SCOPED_TRACE(place);
    r = HttpGet(port, url);
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(Has(r.body, "<h3>")) << r.body;
    std::smatch title;
    ASSERT_TRUE(std::regex_search(r.body, title, kTitle)) << r.body;
    titles.push_back(title[1].str());
    if (titles.back() == pie) {
      EXPECT_TRUE(Has(r.body, "<a name=\"hlhl0\"><mark>Apple</mark></A>")) << r.body;
      EXPECT_TRUE(Has(r.body, "<a name=\"hlhl1\">")) << r.body;
      EXPECT_TRUE(Has(r.body, "#hlhl0\">&lt;</A><mark>apple</mark></A>")) << r.body;
      EXPECT_TRUE(Has(r.body, "#hlhl2\">&gt;</A> tart.<BR>")) << r.body;
    } else if (titles.back() == north) {  // the HTML view
      EXPECT_TRUE(Has(r.body, "<title>Apples of the North</title>")) << r.body;  // a hit in the head: plain
      EXPECT_TRUE(Has(r.body, "<p>An <a name=\"hlhl0\"><mark>apple</mark></A>")) << r.body;
    }
    EXPECT_EQ(Links(r.body, "prevdoc").size(), place > 0 ? 1u : 0u) << r.body;
    std::vector<std::string> next = Links(r.body, "nextdoc");
    EXPECT_EQ(next.size(), place < 2 ? 1u : 0u) << r.body;
    if (place == 0) {
      std::vector<std::string> results = Links(r.body, "results");
      ASSERT_EQ(results.size(), 1u) << r.body;
      EXPECT_TRUE(Has(HttpGet(port, results[0]).body, "Documents 1-3 of 3"));
    }
    if (next.empty()) break;
    url = next[0];  // the next document is found by running the query again
  }
  ASSERT_EQ(titles.size(), 3u);
  std::sort(titles.begin(), titles.begin() + 2);
  EXPECT_EQ(titles, (std::vector<std::string>{pie, north, orchard}));
}

// A result of a search whose links carry no query (an empty search lists
// every document; a pasted query too long to repeat) opens without its
// hits, and every link of its view opens a page, never an error.
TEST_F(Demo, ViewOfAResultWithoutItsQueryLinksOnlyToPagesThatOpen) {
  std::string pasted;
  for (int i = 0; i < 200; ++i) pasted += "apple%2C+orchard%2C+";
  for (const std::string& query : {std::string(), pasted}) {
    SCOPED_TRACE(query.substr(0, 40));
    HttpResponse r = HttpGet(port, "/qsearch?Template=results.htm&ResultCount=2&QueryText=" + query);
    ASSERT_FALSE(Has(r.body, "<h3>")) << r.body;
    std::smatch total;
    ASSERT_TRUE(std::regex_search(r.body, total, std::regex(" of [0-9]+</p>"))) << r.body;
    const std::string found = total[0].str();
    std::vector<std::string> docs = Links(r.body);
    auto view = std::find_if(docs.begin(), docs.end(),
                             [](const std::string& u) { return Has(u, "action=view"); });
    ASSERT_NE(view, docs.end()) << r.body;
    r = HttpGet(port, *view);
    ASSERT_EQ(r.status, 200);
    ASSERT_FALSE(Has(r.body, "<h3>")) << r.body;
    if (query.empty()) {
      EXPECT_EQ(Links(r.body, "results").size(), 1u) << r.body;
    }
    for (const char* cls : {"results", "prevdoc", "nextdoc", "firsthit"})
      for (const std::string& link : Links(r.body, cls)) {
        HttpResponse l = HttpGet(port, link);
        EXPECT_EQ(l.status, 200) << link;
        EXPECT_FALSE(Has(l.body, "<h3>")) << link << "\n" << l.body;
        // The results link goes back to the same search's list.
        if (std::string(cls) == "results") {
          EXPECT_TRUE(Has(l.body, found)) << link << "\n" << l.body;
        }
      }
  }
}

// Requests the view cannot serve end in a clear error block and nothing else.
TEST_F(Demo, DocumentViewRefusesBadRequests) {
  const std::string zip = "QueryZip=%3CMany%3E+%3CStem%3E%60apple%60";
  struct Row {
    std::string query, message;
  } rows[] = {
      {"action=view&" + zip + "&DocOffset=0", "DocOffset is not a document of the result list"},
      {"action=view&" + zip + "&DocOffset=-5", "DocOffset is not a document of the result list"},
      {"action=view&" + zip + "&DocOffset=abc", "DocOffset is not a document of the result list"},
      {"action=view&" + zip + "&DocOffset=2147483647", "DocOffset is not a document of the result list"},
      {"action=view&" + zip + "&DocOffset=999999", "DocOffset 999999 is beyond the 3 documents found"},
      {"action=view", "No document to view: the request needs QueryZip and DocOffset, or ZelVgwKey"},
      {"action=view&" + zip, "No document to view"},
      {"action=view&ZelVgwKey=%3Cnosuch%3E", "ZelDocMap failed, Zel error code = -25"},
  };
  for (const Row& row : rows) {
    HttpResponse r = HttpGet(port, "/qsearch?" + row.query);
    EXPECT_EQ(r.status, 200) << row.query;
    EXPECT_TRUE(Has(r.body, "<h3>View</h3>\n<b>" + row.message)) << row.query << ": " << r.body;
    EXPECT_FALSE(Has(r.body, "<mark>")) << row.query;
  }
  // The links between hits carry the page's address up to 2048 bytes; past
  // that (a 10 KB query string) they name the anchor alone, on this same
  // page, instead of repeating the request at every hit.
  std::string pad(1500, 'x');
  HttpResponse r = HttpGet(port, "/qsearch?action=view&" + zip + "&DocOffset=1&pad=" + pad);
  EXPECT_TRUE(Has(r.body, "pad=" + pad + "#hlhl1")) << r.body.size();
  pad.assign(10000, 'x');
  r = HttpGet(port, "/qsearch?action=view&" + zip + "&DocOffset=1&pad=" + pad);
  EXPECT_TRUE(Has(r.body, "<A HREF=\"#hlhl1\">")) << r.body;
  size_t times = 0;  // the page's own "first hit" link has it once
  for (size_t at = r.body.find(pad); at != std::string::npos; at = r.body.find(pad, at + 1)) times++;
  EXPECT_LE(times, 2u);
}

// A request's security query ("AccessQueryText") restricts what it sees
// through the session pool: its searches find only the documents the
// query passes, its result links carry the query so that the view runs the
// same restricted search again, and a document it may not see is refused
// when named by its key. The same key without the query is served.
TEST_F(Demo, SecurityQueryRestrictsSearchesAndViews) {
  const std::string secured = "&AccessQueryText=pears";
  HttpResponse r = HttpGet(port, "/qsearch?Template=results.htm&QueryText=apple" + secured);
  EXPECT_TRUE(Has(r.body, "Documents 1-1 of 1")) << r.body;
  std::vector<std::string> docs = Links(r.body);
  ASSERT_EQ(docs.size(), 1u) << r.body;
  EXPECT_TRUE(Has(docs[0], secured)) << docs[0];
  r = HttpGet(port, docs[0]);
  EXPECT_TRUE(Has(r.body, "<h1 class=\"title\">The orchard book</h1>")) << r.body;
  EXPECT_TRUE(Links(r.body, "nextdoc").empty()) << r.body;

  const std::string zip = "QueryZip=%3CMany%3E+%3CStem%3E%60apple%60";
  r = HttpGet(port, "/qsearch?action=view&" + zip + "&DocOffset=2" + secured);
  EXPECT_TRUE(Has(r.body, "DocOffset 2 is beyond the 1 documents found")) << r.body;
  const std::string pie = "ZelVgwKey=" + std::string(ZEL_TEST_FIXTURES) + "/client/docs/pie.txt";
  r = HttpGet(port, "/qsearch?action=view&" + pie + secured);
  EXPECT_TRUE(Has(r.body, "<h3>View</h3>\n<b>ZelDocMap failed, Zel error code = -25")) << r.body;
  EXPECT_FALSE(Has(r.body, "Apple pie")) << r.body;
  r = HttpGet(port, "/qsearch?action=view&" + pie);
  EXPECT_TRUE(Has(r.body, "<h1 class=\"title\">Apple pie, apple tart.</h1>")) << r.body;
}

// The raw view of a document that is neither text nor HTML: the file's
// bytes, with byte ranges, never a read outside the file. (mkcoll stores
// the type it read a document as: the collection's style here has no
// "MIME-TYPE", so that the file's name gives its type.)
class RawView : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 1000; ++i) file += char('a' + (i * 7) % 26);
    file.replace(0, 6, "apple ");
    std::filesystem::create_directories(dir.P("tree"));
    std::filesystem::create_directories(dir.P("docstyle"));
    dir.Write("tree/r.pdf", file);
    for (const char* f : {"docstyle.ddd", "docstyle.did", "docstyle.pdd", "docstyle.dft"})
      dir.Write(std::string("docstyle/") + f,
                Replace(zeltest::Slurp(std::string(QS_DOCSTYLE) + "/" + f), "    varwidth: MIME-TYPE ddt\n", ""));
    std::string cmd = std::string(QS_MKCOLL) + " -q " + dir.P("docs") + " " + dir.P("docstyle") + " " + dir.P("tree") +
                      " > " + dir.P("mkcoll.out") + " 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str())) << dir.Read("mkcoll.out");
    dir.Write("tarnlow.ini", qstest::DemoIni(dir.P("docs")));
    host = std::make_unique<qstest::HostProcess>(
        QS_HOST, std::vector<std::string>{"--listen", "127.0.0.1:0", "--plugin", QS_PLUGIN, "--param",
                                          "configPath=" + dir.P("tarnlow.ini")},
        dir.P("host.err"));
    ASSERT_GT(host->port(), 0) << dir.Read("host.err");
  }
  void TearDown() override { EXPECT_EQ(host->Stop(), 0) << dir.Read("host.err"); }
  HttpResponse Get(const std::string& range) {
    return HttpGet(host->port(), "/qsearch?action=view&doctype=raw&QueryZip=apple&DocOffset=1",
                   range.empty() ? "" : "Range: " + range + "\r\n");
  }
  zeltest::ScratchDir dir{"qsraw"};
  std::string file;
  std::unique_ptr<qstest::HostProcess> host;
};

TEST_F(RawView, BytesAndRanges) {
  HttpResponse r = Get("");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  EXPECT_EQ(r.body, file);
  EXPECT_EQ(r.headers["content-type"], "application/pdf");
  EXPECT_EQ(r.headers["accept-ranges"], "bytes");

  r = Get("bytes=0-99,200-299");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers["content-type"], "multipart/x-byteranges; boundary=multipart-boundary");
  std::string want = "\r\n--multipart-boundary\r\nContent-type: application/pdf\r\nContent-Range: bytes 0-99/1000\r\n\r\n" +
                     file.substr(0, 100) +
                     "\r\n--multipart-boundary\r\nContent-type: application/pdf\r\nContent-Range: bytes 200-299/1000\r\n\r\n" +
                     file.substr(200, 100) + "\r\n--multipart-boundary--\r\n";
  EXPECT_EQ(r.body, want);

  struct Row {
    const char* range;
    int status;
    size_t first, count;
  } rows[] = {
      {"bytes=500-", 206, 500, 500},  {"bytes=-100", 206, 900, 100},
      {"bytes=0-99999999", 206, 0, 1000}, {"bytes=900-100", 200, 0, 1000},
      {"bytes=abc", 200, 0, 1000},    {"bytes=5000-", 200, 0, 1000},
  };
  for (const Row& row : rows) {
    r = Get(row.range);
    EXPECT_EQ(r.status, row.status) << row.range;
    std::string bytes = file.substr(row.first, row.count);
    if (row.status == 206) {  // one part, then the closing delimiter
      bytes = "\r\n--multipart-boundary\r\nContent-type: application/pdf\r\nContent-Range: bytes " +
              std::to_string(row.first) + "-" + std::to_string(row.first + row.count - 1) + "/1000\r\n\r\n" +
              bytes + "\r\n--multipart-boundary--\r\n";
    }
    EXPECT_EQ(r.body, bytes) << row.range;
  }
}

// A Range header of thousands of items gets the file once: items that
// overlap are merged, and past 64 items the whole file is the answer.
TEST_F(RawView, ManyRangesSendTheFileOnce) {
  std::string same = "bytes=0-";
  for (int i = 0; i < 3000; ++i) same += ",0-";
  HttpResponse r = Get(same);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, file);
  r = Get("bytes=0-599,100-,500-");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "\r\n--multipart-boundary\r\nContent-type: application/pdf\r\nContent-Range: bytes 0-999/1000\r\n\r\n" +
                        file + "\r\n--multipart-boundary--\r\n");
}

// The highlight description of a PDF whose collection has no page map
// field: an error block and nothing else.
TEST_F(RawView, XmlViewRefusedCleanly) {
  HttpResponse r = HttpGet(host->port(), "/qsearch?action=view&doctype=xml&QueryZip=apple&DocOffset=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(Has(r.body, "<h3>View</h3>\n<b>ZelDocRead failed, Zel error code = -2</b>")) << r.body;
  EXPECT_FALSE(Has(r.body, "<XML>")) << r.body;
}

// Documents viewed by their place in the result list and by key, over a
// collection of plain-text files (mkcoll gives each its own partition).
class ViewedDocs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.P("tree"));
    for (const char* name : {"one", "two", "three", "four"})
      dir.Write(std::string("tree/") + name + ".txt", std::string("pear ") + name + "\n");
    dir.Write("tree/changed.txt", "alpha beta gamma\n");
    std::string cmd = std::string(QS_MKCOLL) + " -q " + dir.P("docs") + " " + QS_DOCSTYLE + " " + dir.P("tree") +
                      " > " + dir.P("mkcoll.out") + " 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str())) << dir.Read("mkcoll.out");
    dir.Write("tarnlow.ini", qstest::DemoIni(dir.P("docs")));
    host = std::make_unique<qstest::HostProcess>(
        QS_HOST, std::vector<std::string>{"--listen", "127.0.0.1:0", "--plugin", QS_PLUGIN, "--param",
                                          "configPath=" + dir.P("tarnlow.ini")},
        dir.P("host.err"));
    ASSERT_GT(host->port(), 0) << dir.Read("host.err");
  }
  void TearDown() override { EXPECT_EQ(host->Stop(), 0) << dir.Read("host.err"); }
  std::string Get(const std::string& query) { return HttpGet(host->port(), "/qsearch?" + query).body; }
  zeltest::ScratchDir dir{"qsviewed"};
  std::unique_ptr<qstest::HostProcess> host;
};

// Documents that score alike: the view at each place of the result list
// shows the document the result page lists there. (The view's search keeps
// only as many documents as the place asks for; the partitions' hits come
// in whatever order their searches end.)
TEST_F(ViewedDocs, EachPlaceShowsTheDocumentListedThere) {
  static const std::regex kRow("<td>([0-9]+)</td><td>[0-9]+</td><td><a href=\"[^\"]*\">([^<]*)</a>");
  std::string page = Get("Template=results.htm&QueryText=pear");
  std::vector<std::string> listed;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kRow); it != std::sregex_iterator(); ++it)
    listed.push_back((*it)[2].str());
  ASSERT_EQ(listed.size(), 4u) << page;
  for (size_t place = 1; place <= listed.size(); place++) {
    std::string view = Get("action=view&QueryZip=pear&DocOffset=" + std::to_string(place));
    EXPECT_TRUE(Has(view, "<h1 class=\"title\">" + listed[place - 1] + "</h1>")) << place << ": " << view;
  }
}

// A document rewritten after it was indexed: the hit marked is the word
// of the query where it stands now.
TEST_F(ViewedDocs, ChangedDocumentMarksTheQuerysWordWhereItStandsNow) {
  dir.Write("tree/changed.txt", "gamma beta alpha\n");  // the same size
  std::string view = Get("action=view&ZelVgwKey=" + dir.P("tree/changed.txt") + "&QueryZip=alpha");
  EXPECT_TRUE(Has(view, "gamma beta <a name=\"hlhl0\"><mark>alpha</mark></A>")) << view;
  EXPECT_FALSE(Has(view, "<mark>gamma")) << view;
}

// A document whose file became a named pipe since it was indexed: the
// view says it cannot be read, at once, instead of waiting on the pipe
// for a writer with the request's engine session.
TEST_F(ViewedDocs, DocumentReplacedByAPipeIsRefusedAtOnce) {
  const std::string file = dir.P("tree/one.txt");
  std::filesystem::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  HttpResponse r = HttpGet(host->port(), "/qsearch?action=view&QueryZip=pear&ZelVgwKey=" + file);
  auto took = std::chrono::steady_clock::now() - start;
  // A view left waiting on the pipe is let go, so that the host can stop.
  if (int w = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0) close(w);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(Has(r.body, "<h3>View</h3>")) << r.body;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(Has(Get("Template=results.htm&QueryText=pear"), "Documents 1-4 of 4"));
}

// The HTML view with the document's URL from the server file map: the
// base element right before </HEAD>, or before the body without a head.
TEST(HtmlView, BaseElement) {
  zeltest::ScratchDir dir("qshtml");
  std::filesystem::create_directories(dir.P("tree"));
  dir.Write("tree/h.html", "<html><head><title>Pear one</title></head><body>pear tree</body></html>");
  dir.Write("tree/n.html", "<html>\n<body><p>pear pear pear pear</p></body></html>");
  // One process, one partition: the two documents score alike, and the
  // order below is theirs within one partition.
  std::string cmd = std::string(QS_MKCOLL) + " -q -j 1 " + dir.P("docs") + " " + QS_DOCSTYLE + " " +
                    dir.P("tree") + " > " + dir.P("mkcoll.out") + " 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str())) << dir.Read("mkcoll.out");
  dir.Write("tarnlow.ini", qstest::DemoIni(dir.P("docs")) + "[KVAPP\\2.0.0\\FileMap(1)]\nFileMapDir=" +
                               dir.P("tree") + "\nServerMapDir=http://docs.example/pub\n");
  qstest::HostProcess host(QS_HOST,
                           {"--listen", "127.0.0.1:0", "--plugin", QS_PLUGIN, "--param",
                            "configPath=" + dir.P("tarnlow.ini")},
                           dir.P("host.err"));
  ASSERT_GT(host.port(), 0) << dir.Read("host.err");
  HttpResponse r = HttpGet(host.port(), "/qsearch?action=view&QueryZip=pear&DocOffset=1");  // n.html ranks first
  // (the stream of this document begins at <body>: the base goes before it)
  EXPECT_TRUE(Has(r.body, "<BASE HREF=\"http://docs.example/pub/n.html\"><body>")) << r.body;
  // The page's policy lets the view's own base element act, and no other.
  EXPECT_TRUE(Has(r.headers["content-security-policy"], "base-uri http://docs.example/pub/n.html;"))
      << r.headers["content-security-policy"];
  r = HttpGet(host.port(), "/qsearch?action=view&QueryZip=pear&DocOffset=2");
  EXPECT_TRUE(Has(r.body, "<title>Pear one</title><BASE HREF=\"http://docs.example/pub/h.html\"></head>")) << r.body;
  EXPECT_EQ(host.Stop(), 0) << dir.Read("host.err");
}

// An HTML document is shown with its own markup, but nothing in it runs
// and nothing in it takes the page over: the page forbids scripts
// (elements, event attributes, javascript: links) and plug-in objects, a
// base element of the document (it would move the view's own links),
// forms sent to another host, and a refresh meta element (the sandbox
// stops it), whether the view is delivered alone or through a view
// template. The browser test shows each of them held in Chromium.
TEST(HtmlView, DocumentScriptsDoNotRun) {
  zeltest::ScratchDir dir("qshtmlscript");
  std::filesystem::create_directories(dir.P("tree"));
  dir.Write("tree/s.html",
            "<html><head><title>pear <script>alert(1)</script></title></head>"
            "<body onload=\"alert(2)\">pear <img src=x onerror=alert(3)></body></html>");
  std::string cmd = std::string(QS_MKCOLL) + " -q " + dir.P("docs") + " " + QS_DOCSTYLE + " " + dir.P("tree") +
                    " > " + dir.P("mkcoll.out") + " 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str())) << dir.Read("mkcoll.out");
  // No view template unless the request names one: the view delivers alone.
  dir.Write("tarnlow.ini", qstest::Replace(qstest::DemoIni(dir.P("docs")), "ViewTemplate=view.htm\n", ""));
  qstest::HostProcess host(QS_HOST,
                           {"--listen", "127.0.0.1:0", "--plugin", QS_PLUGIN, "--param",
                            "configPath=" + dir.P("tarnlow.ini")},
                           dir.P("host.err"));
  ASSERT_GT(host.port(), 0) << dir.Read("host.err");
  const std::string view = "/qsearch?action=view&ZelVgwKey=" + dir.P("tree/s.html") + "&QueryZip=pear";
  for (const std::string& how : {std::string(), std::string("&ViewTemplate=view.htm")}) {
    HttpResponse r = HttpGet(host.port(), view + how);
    ASSERT_TRUE(Has(r.body, "<mark>pear</mark>")) << how << ": " << r.body;
    const std::string& policy = r.headers["content-security-policy"];
    for (const char* directive : {"script-src 'none';", "object-src 'none';", "base-uri 'none';",
                                  "form-action 'self';", "sandbox allow-same-origin allow-forms"})
      EXPECT_TRUE(Has(policy, directive)) << how << ": " << policy;
  }
  EXPECT_EQ(host.Stop(), 0) << dir.Read("host.err");
}

}  // namespace
