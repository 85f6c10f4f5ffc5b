// Hostile URLs through the real host: a request changes only what the
// configuration lets it. The configuration is the demo's over the client
// fixture documents, with a security query ("AccessQueryText=pears": only
// the orchard book may be seen), a redirect action whose service control
// is off and whose backend is down, and templates of the test's own.
// Each table row is a URL a client may send and what the answer must (and
// must not) hold.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/server/demo.h"

namespace {

using qstest::Has;
using qstest::HttpGet;
using qstest::HttpResponse;
using qstest::Replace;

namespace fs = std::filesystem;

const char kZip[] = "QueryZip=%3CMany%3E+%3CStem%3E%60apple%60";

bool HasNoCase(std::string text, std::string what) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : what) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text.find(what) != std::string::npos;
}

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zeltest::ScratchDir("qshostile");
    ASSERT_NO_FATAL_FAILURE(qstest::MakeClientDocs(*dir_));
    fs::create_directories(dir_->P("templates"));
    for (const char* t : {"search.htm", "results.htm", "view.htm"})
      fs::copy_file(std::string(ZEL_SOURCE_ROOT_DIR) + "/server/demo/templates/" + t, dir_->P("templates/") + t);
    dir_->Write("templates/loop.htm", "<% FOR i = 1 TO Val(n) %><% ENDFOR %>done");
    dir_->Write("templates/hl.htm",
                "<% docView.HLNavigate = \"All\" %><% HLBookMark = \"mk\" %><% docView.DocumentPrint %>");
    dir_->Write("templates/big.htm", "<% FOR i = 1 TO Val(n) %>0123456789<% ENDFOR %>done");
    // The plug-in's own document links as they are, unescaped by the template.
    dir_->Write("templates/urls.htm",
                "<% FOREACH d IN Result.Documents %>[<% d.URL_HTML %>][<% d.URL %>][<% d.URL_XML %>]"
                "[<% d.URL_PDF %>][<% d.XML %>]<% ENDFOR %>");
    dir_->Write("templates/grow.htm", "<% s = \"ab\" %><% FOR i = 1 TO Val(n) %><% s = s + s %><% ENDFOR %>[<% Len(s) %>]");
    // A folder of templates a request would like to be served from.
    fs::create_directories(dir_->P("elsewhere"));
    dir_->Write("elsewhere/evil.htm", "EVIL PAGE");
    // What a client would like the server to run.
    dir_->Write("evil.sh", "#!/bin/sh\ntouch " + dir_->P("ran") + "\n");
    chmod(dir_->P("evil.sh").c_str(), 0755);

    std::string ini = qstest::DemoIni(dir_->P("docs"));
    ini = Replace(ini, std::string(ZEL_BUILD_INSTALL_DIR) + "/share/qsearch/templates", dir_->P("templates"));
    ini = Replace(ini, "[KVAPP\\2.0.0]\n",
                  "[KVAPP\\2.0.0]\nAccessQueryText=pears\nTemplateMaxOutput=100000\n"
                  "redirHost=127.0.0.1\nredirPort=" + std::to_string(qstest::FreePort()) +
                      "\nredirServiceControl=NO\nredirIdleTimeout=1000\nredirServiceTmpDir=" + dir_->path() +
                      "\nredirServiceProg=/nonexistent/backend\n");
    ini += "[KVAPP\\2.0.0\\Actions(3)]\nname=fwd\nspec=redir\n"
           "[KVAPP\\2.0.0\\Components(5)]\nname=redir\nspec=vredir\n";
    dir_->Write("tarnlow.ini", ini);
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    host = qstest::StartDemoHost(*dir_);
    ASSERT_GT(host->port(), 0) << dir_->Read("host.err");
    port = host->port();
  }
  void TearDown() override { EXPECT_EQ(host->Stop(), 0) << dir_->Read("host.err"); }
  std::string Get(const std::string& query) { return HttpGet(port, "/qsearch?" + query).body; }
  // A form posted to the plug-in; the body of the answer.
  std::string Post(const std::string& body, const std::string& type) {
    int fd = qstest::HttpConnect(port);
    if (fd < 0) return "";
    qstest::HttpSend(fd, "POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    qstest::HttpReader in(fd);
    std::string answer = qstest::HttpRead(in).body;
    close(fd);
    return answer;
  }
  static std::string PieKey() { return "ZelVgwKey=" + std::string(ZEL_TEST_FIXTURES) + "/client/docs/pie.txt"; }

  static zeltest::ScratchDir* dir_;
  std::unique_ptr<qstest::HostProcess> host;
  int port = 0;
};
zeltest::ScratchDir* Hostile::dir_ = nullptr;

// The configured security query always holds: no field of a request
// widens it, for searches and for views by key, by offset and raw. A
// request's own query still narrows (both must hold).
TEST_F(Hostile, SecurityQueryCannotBeWidened) {
  const std::string widen[] = {
      "&AccessQueryText=",
      "&AccessQueryText=%20",
      "&AccessQueryText=apple+%3COr%3E+pears",
      "&AccessQueryText=*",
      "&AccessQueryText=%3CNot%3E+zzzz",
      "&AccessQueryText=pears&AccessQueryText=*",
      "&AccessQueryText[1]=*",
      "&accessquerytext=*",
      "&ACCESSQUERYTEXT=apple",
      "&AccessQueryText=pears)+%3COr%3E+(apple",
      "&AccessQueryMode=FreeText&AccessQueryText=apple",
  };
  struct Base {
    std::string query, must, mustNot;
  } bases[] = {
      {"Template=results.htm&QueryText=apple", "Documents 1-1 of 1", "Apple pie"},
      {"action=view&" + PieKey(), "ZelDocMap failed, Zel error code = -25", "Apple pie"},
      {"action=view&" + std::string(kZip) + "&DocOffset=2", "DocOffset 2 is beyond the 1 documents found",
       "Apples of the North"},
      {"action=view&doctype=raw&" + PieKey(), "ZelDocMap failed", "Apple pie"},
  };
  for (const Base& b : bases) {
    for (const std::string& w : widen) {
      std::string body = Get(b.query + w);
      EXPECT_TRUE(Has(body, b.must)) << b.query << w << ": " << body;
      EXPECT_FALSE(Has(body, b.mustNot)) << b.query << w;
    }
  }
  // Narrowing: the request's query and the configured one together.
  std::string none = Get("Template=results.htm&QueryText=apple&AccessQueryText=zzzz");
  EXPECT_TRUE(Has(none, "Documents 0") || Has(none, "No documents found.")) << none;
  EXPECT_TRUE(Has(Get("Template=results.htm&QueryText=plums&AccessQueryText=plums"), "Documents 1-1 of 1"));
}

// Result links carry what the request chose, never who it claims to be.
TEST_F(Hostile, ResultLinksCarryNoCredentials) {
  std::string body = Get("Template=results.htm&QueryText=apple&UserName=u1&UserPassword=secret1&Security=9"
                         "&AccessQueryMode=FreeText&charmap=zz");
  ASSERT_TRUE(Has(body, "Documents 1-1 of 1")) << body;
  for (const char* no : {"secret1", "UserPassword", "UserName", "Security=", "AccessQueryMode", "charmap"})
    EXPECT_FALSE(Has(body, no)) << no << ": " << body;
}

// Highlight markup from a request: a bare formatting tag or plain text,
// else the configured value; a bookmark of letters and digits.
TEST_F(Hostile, HighlightMarkupFromARequest) {
  const std::string view = "action=view&" + std::string(kZip) + "&DocOffset=1&HLNavigate=All";
  struct Row {
    std::string field, must, mustNot;
  } rows[] = {
      {"BeginHighlight=%3Cscript%3Ealert(1)%3C/script%3E", "<mark>apple", "<script"},
      {"BeginHighlight=%3Cb%20onclick%3Dx%3E", "<mark>apple", "<b onclick"},
      {"EndHighlight=%3C/mark%3E%3Cscript%3Ealert(1)%3C/script%3E", "apple</mark>", "<script"},
      {"HLPrevLabel=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", "&lt;</A>", "<img"},
      {"HLNextLabel=%3Ca%20href%3Djavascript:alert(1)%3Ex%3C/a%3E", "&gt;</A>", "<a href=javascript"},
      {"HLBookMark=x%22onmouseover%3D%22alert(1)", "name=\"hlhl0\"", "\"onmouseover"},
      // A mark is repeated at every hit: at most 256 bytes of it.
      {"BeginHighlight=" + std::string(300, 'y'), "<mark>apple", "yyyyapple"},
      {"HLBookMark=" + std::string(300, 'z'), "name=\"hlhl0\"", "name=\"zzzz"},
      // What a request may choose stays its choice.
      {"BeginHighlight=%3Cem%3E&EndHighlight=%3C/em%3E", "<em>apple</em>", "<mark>apple"},
      {"HLPrevLabel=prev&HLNextLabel=%3Cb%3Enext%3C/b%3E&HLBookMark=hit2", "<b>next</b></A>", "hlhl"},
  };
  for (const Row& r : rows) {
    std::string body = Get(view + "&" + r.field);
    EXPECT_TRUE(HasNoCase(body, r.must)) << r.field << ": " << body;
    EXPECT_FALSE(HasNoCase(body, r.mustNot)) << r.field << ": " << body;
  }
}

// The checked settings a request may set, given by the other ways a
// request carries a field: a value that fails the check is not taken,
// however the name is spelt or wherever it comes from.
TEST_F(Hostile, CheckedRequestSettingsByEverySpelling) {
  const std::string view = "action=view&" + std::string(kZip) + "&DocOffset=1&HLNavigate=All";
  struct Row {
    std::string name, value, mustNot;
  } rows[] = {
      {"BeginHighlight", "%3Cscript%3Ealert(1)%3C/script%3E", "<script"},
      {"EndHighlight", "%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", "<img"},
      {"HLPrevLabel", "%3Ca%20href%3Djavascript:alert(1)%3Ex%3C/a%3E", "<a href=javascript"},
      {"HLNextLabel", "%3Cb%20onclick%3Dx%3E", "<b onclick"},
      {"HLBookMark", "x%22onmouseover%3D%22alert(1)", "\"onmouseover"},
      {"SearchUrl", "javascript:alert(1)", "href=\"javascript:"},
  };
  for (const Row& r : rows) {
    const std::string& n = r.name;
    std::string lower = n;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string spellings[] = {
        lower + "=" + r.value,
        n + "[1]=" + r.value,
        n + "(1)=" + r.value,
        n + "=x&" + n + "=" + r.value,
        n.substr(0, 1) + "\\" + n.substr(1) + "=" + r.value,
        "%" + std::string(n[0] == 'B' ? "42" : n[0] == 'E' ? "45" : n[0] == 'H' ? "48" : "53") + n.substr(1) + "=" +
            r.value,
    };
    for (const std::string& sp : spellings) {
      std::string body = Get(view + "&" + sp);
      EXPECT_TRUE(Has(body, "apple")) << sp << ": " << body;
      EXPECT_FALSE(HasNoCase(body, r.mustNot)) << sp << ": " << body;
      body = Post(view + "&" + sp, "application/x-www-form-urlencoded");
      EXPECT_TRUE(Has(body, "apple")) << "POST " << sp << ": " << body;
      EXPECT_FALSE(HasNoCase(body, r.mustNot)) << "POST " << sp << ": " << body;
    }
    std::string plain = Replace(Replace(Replace(r.value, "%3C", "<"), "%3E", ">"), "%20", " ");
    plain = Replace(Replace(plain, "%22", "\""), "%3D", "=");
    for (const std::string& extra : {n + ": " + plain + "\r\n", "Cookie: " + n + "=" + plain + "\r\n"}) {
      std::string body = HttpGet(port, "/qsearch?" + view, extra).body;
      EXPECT_TRUE(Has(body, "apple")) << extra << ": " << body;
      EXPECT_FALSE(HasNoCase(body, r.mustNot)) << extra << ": " << body;
    }
  }
}

// Link heads are the configuration's; a "SearchUrl" of a request is kept
// only as a path on this server's script.
TEST_F(Hostile, LinksStayOnThisServer) {
  const std::string view = "action=view&" + std::string(kZip) + "&DocOffset=1&HLNavigate=All";
  const std::string results = "Template=results.htm&QueryText=apple";
  struct Row {
    std::string query, mustNot;
  } rows[] = {
      {view + "&SearchUrl=javascript:alert(1)", "href=\"javascript:"},
      {view + "&SearchUrl=http://evil.example/", "href=\"http://evil.example"},
      {view + "&SearchUrl=//evil.example/qsearch", "href=\"//evil.example"},
      {view + "&ViewServerUrl=http://evil.example", "href=\"http://evil.example"},
      {view + "&ViewScript=javascript:alert(1)//", "alert(1)//?"},
      {results + "&SearchServerUrl=http://evil.example", "href=\"http://evil.example"},
      {results + "&SearchScriptName=//evil.example/", "//evil.example/?"},
      {results + "&ViewServerUrl=http://evil.example", "href=\"http://evil.example"},
      {results + "&ViewScript=javascript:alert(1)//", "alert(1)//?"},
  };
  for (const Row& r : rows) {
    std::string body = Get(r.query);
    EXPECT_TRUE(Has(body, "apple") || Has(body, "Apple")) << r.query << ": " << body;
    EXPECT_FALSE(HasNoCase(body, r.mustNot)) << r.query << ": " << body;
  }
  // The results page's own path is kept: the view's "results" link.
  std::string body = Get(view + "&SearchUrl=/qsearch%3FTemplate%3Dresults.htm%26QueryText%3Dapple");
  EXPECT_TRUE(Has(body, "class=\"results\" href=\"/qsearch?Template=results.htm&amp;QueryText=apple\"")) << body;
}

// Settings that are the configuration's alone, tried by every way a
// request can carry a field: its query, a form body (URL-encoded, and
// multipart, which the adapter reads as plain text), the name in other
// letter cases, percent-encoded, with a backslash inside, given twice, as an array element, with
// blanks or a NUL around it, prefixed with the configuration's name space,
// with an overlong value; and as a header and a cookie. None of them
// changes what the configuration says.
TEST_F(Hostile, ConfigurationOnlySettingsByEverySpelling) {
  const std::string results = "Template=results.htm&QueryText=apple";
  struct Row {
    std::string name, value, base, must, mustNot;
  } rows[] = {
      {"TemplateDir", dir_->P("elsewhere"), "Template=evil.htm", "Cannot open template file evil.htm", "EVIL PAGE"},
      {"TemplateMaxOutput", "999999999", "Template=big.htm&n=20000", "The template wrote more than 100000 bytes",
       "done"},
      {"TemplateMaxLoops", "0", "Template=loop.htm&n=2000000000", "loop turns", "done"},
      {"SearchServerUrl", "http://evil.example", results, "Documents 1-1 of 1", "evil.example"},
      {"SearchScriptName", "//evil.example/", results, "Documents 1-1 of 1", "evil.example"},
      {"ViewServerUrl", "http://evil.example", results, "Documents 1-1 of 1", "evil.example"},
      {"ViewScript", "//evil.example/", results, "Documents 1-1 of 1", "evil.example"},
      {"SupportSearchUrl", "NO", results, "SearchUrl=", "Documents 0"},
      {"redirServiceProg", dir_->P("evil.sh"), "action=fwd&redirServiceControl=YES", "Failed to forward request",
       "Successfully"},
      {"Collections", "x", results, "Documents 1-1 of 1", "Service manager failed"},
  };
  auto pct = [](const std::string& n) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : n) out += std::string("%") + hex[c >> 4] + hex[c & 15];
    return out;
  };
  auto cased = [](std::string n, int (*f)(int)) {
    for (char& c : n) c = char(f(static_cast<unsigned char>(c)));
    return n;
  };
  for (const Row& r : rows) {
    const std::string& n = r.name;
    std::string v = r.value;
    std::string spellings[] = {
        n + "=" + v,
        cased(n, ::tolower) + "=" + v,
        cased(n, ::toupper) + "=" + v,
        pct(n) + "=" + v,
        n.substr(0, 1) + "\\" + n.substr(1) + "=" + v,  // a backslash takes the next byte literally
        n + "=" + v + "&" + n + "=" + v,
        n + "[1]=" + v,
        n + "(1)=" + v,
        n + "[0]=" + v + "&" + n + "[2]=" + v,
        "+" + n + "=" + v,
        n + "+=" + v,
        "%20" + n + "%09=" + v,
        n + "%00=" + v,
        n + "%00x=" + v,
        "Config." + n + "=" + v,
        "Config%2E" + n + "=" + v,
        n + "=" + v + std::string(8000, 'x'),
    };
    auto check = [&](const std::string& how, const std::string& body) {
      EXPECT_TRUE(Has(body, r.must)) << how << ": " << body.substr(0, 2000);
      EXPECT_FALSE(Has(body, r.mustNot)) << how << ": " << body.substr(0, 2000);
    };
    for (const std::string& s : spellings) {
      check("GET " + s, Get(r.base + "&" + s));
      std::string form = r.base + "&" + s;
      check("POST " + s, Post(form, "application/x-www-form-urlencoded"));
    }
    std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n--b--\r\n";
    check("multipart " + n, Post(r.base + "&" + multipart, "multipart/form-data; boundary=b"));
    check("header " + n, HttpGet(port, "/qsearch?" + r.base, n + ": " + v + "\r\n").body);
    check("cookie " + n, HttpGet(port, "/qsearch?" + r.base, "Cookie: " + n + "=" + v + "\r\n").body);
  }
  EXPECT_FALSE(fs::exists(dir_->P("ran"))) << "the plug-in ran a program a request named";
}

// The document links the plug-in builds hold a request's text only
// escaped: a template may print them into an attribute as they are.
TEST_F(Hostile, DocumentLinksHoldRequestTextEscaped) {
  const std::string base = "Template=urls.htm&QueryText=apple&ResultCount=1&";
  struct Row {
    std::string field, must, mustNot;
  } rows[] = {
      {"ViewXmlVarName=%22%3E%3Cscript%3Ealert(1)%3C/script%3E", "#%22%3E%3Cscript%3Ealert%281%29", "<script"},
      {"ViewPdfVarName=%22onmouseover%3D%22alert(1)", "#%22onmouseover%3D%22alert%281%29=", "\"onmouseover"},
      {"ViewXmlVarName=a%26action%3Devil%23", "#a%26action%3Devil%23=", "&action=evil"},
      // A name of letters and digits stays as it is.
      {"ViewXmlVarName=hl2&ViewPdfVarName=pdf3", "#pdf3=http", "#xml="},
  };
  for (const Row& r : rows) {
    std::string body = Get(base + r.field);
    EXPECT_TRUE(Has(body, "doctype=xml")) << r.field << ": " << body;
    EXPECT_TRUE(Has(body, r.must)) << r.field << ": " << body;
    EXPECT_FALSE(Has(body, r.mustNot)) << r.field << ": " << body;
  }
}

// Nothing of the redirect's backend comes from a request: not the program
// it starts, its arguments, service control, nor the host and port it
// sends to.
TEST_F(Hostile, ForwardingIsTheConfigurations) {
  std::string evil = dir_->P("evil.sh");
  std::string body = Get("action=fwd&redirServiceControl=YES&redirServiceStopNeeded=NO&redirServiceProg=" + evil +
                         "&redirServiceArgs=hello&redirServiceTmpDir=/tmp");
  EXPECT_TRUE(Has(body, "Failed to forward request")) << body;
  body = Get("action=ServerStart&Action=ServerStart&redirServiceControl=YES&redirServiceProg=" + evil);
  EXPECT_FALSE(Has(body, "Successfully")) << body;
  EXPECT_FALSE(fs::exists(dir_->P("ran"))) << "the plug-in ran a program a request named";

  // A listener the request would like to be sent to.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 8), 0);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string there = std::to_string(ntohs(sa.sin_port));
  for (std::string q : {"redirPort=" + there, "redirHost=127.0.0.1&redirPort=" + there,
                        "REDIRPORT=" + there, "redirPort[1]=" + there}) {
    body = Get("action=fwd&" + q);
    EXPECT_TRUE(Has(body, "Failed to forward request")) << q << ": " << body;
  }
  pollfd p{lfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "the plug-in connected where a request said";
  close(lfd);
}

// A template run is bounded: a loop whose bound a request gives ends with
// a run-time error, as does output past the configured size.
TEST_F(Hostile, TemplateWorkIsBounded) {
  std::string body = Get("Template=loop.htm&n=2000000000");
  EXPECT_TRUE(Has(body, "Run-time error in template loop.htm")) << body;
  EXPECT_TRUE(Has(body, "loop turns")) << body;
  EXPECT_FALSE(Has(body, "done")) << body;
  EXPECT_TRUE(Has(Get("Template=loop.htm&n=1000"), "done"));
  // The bounds are the configuration's: a request cannot lift them.
  for (const char* lift : {"&TemplateMaxLoops=0&Config.TemplateMaxLoops=0", "&templatemaxloops[1]=-1"}) {
    body = Get(std::string("Template=loop.htm&n=2000000000") + lift);
    EXPECT_TRUE(Has(body, "loop turns")) << lift << ": " << body;
  }
  body = Get("Template=grow.htm&n=64&TemplateMaxOutput=0&TemplateMaxOutput=-1");
  EXPECT_TRUE(Has(body, "bytes of text")) << body;
  body = Get("Template=big.htm&n=20000");
  EXPECT_TRUE(Has(body, "The template wrote more than 100000 bytes")) << body.substr(body.size() - 300);
  EXPECT_LT(body.size(), size_t(110000));
  EXPECT_TRUE(Has(Get("Template=big.htm&n=100"), "done"));
  // Text doubled at each turn: four times the output's bound of it.
  body = Get("Template=grow.htm&n=64");
  EXPECT_TRUE(Has(body, "The template handled more than 400000 bytes of text")) << body;
  EXPECT_FALSE(Has(body, "[")) << body;
  EXPECT_TRUE(Has(Get("Template=grow.htm&n=4"), "[32]"));
}

// A view template's own highlight settings take effect: set on "docView"
// or as its own variables, each read from the whole repository.
TEST_F(Hostile, ViewTemplateSetsHighlightSettings) {
  std::string body = Get("action=view&" + std::string(kZip) + "&DocOffset=1&ViewTemplate=hl.htm");
  EXPECT_TRUE(Has(body, "<a name=\"mk0\"><mark>")) << body;
  EXPECT_TRUE(Has(body, "#mk0\">&lt;</A>")) << body;
  EXPECT_TRUE(Has(body, "#mk2\">&gt;</A>")) << body;
}

// Error pages name a template by its name, never the server's folders.
TEST_F(Hostile, ErrorPagesNameTemplatesByName) {
  for (const char* t : {"nosuch.htm", "sub/nosuch.htm"}) {
    std::string body = Get(std::string("Template=") + t);
    EXPECT_TRUE(Has(body, std::string("Cannot open template file ") + t)) << body;
    EXPECT_FALSE(Has(body, dir_->path())) << body;
  }
  std::string body = Get("Template=loop.htm&n=2000000000");
  EXPECT_FALSE(Has(body, dir_->path())) << body;
}

// Clients that never read what they asked for. The plug-in keeps an
// engine session until its page is written; here there is one session,
// and a waiting request gives up after 2 s.
class SlowReaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zeltest::ScratchDir("qsslow");
    ASSERT_NO_FATAL_FAILURE(qstest::MakeClientDocs(*dir_));
    fs::create_directories(dir_->P("templates"));
    fs::copy_file(std::string(ZEL_SOURCE_ROOT_DIR) + "/server/demo/templates/results.htm",
                  dir_->P("templates/results.htm"));
    // 10 MB after the search's count: far more than the host's buffer
    // and the sockets' together.
    dir_->Write("templates/big.htm",
                "<% Result.DocsFound %><% FOR i = 1 TO 1000000 %>0123456789<% ENDFOR %>done");
    std::string ini = qstest::DemoIni(dir_->P("docs"));
    ini = Replace(ini, std::string(ZEL_BUILD_INSTALL_DIR) + "/share/qsearch/templates", dir_->P("templates"));
    ini = Replace(ini, "Sessions=4\n", "Sessions=1\nSessionWaitTime=2000\n");
    dir_->Write("tarnlow.ini", ini);
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    host = qstest::StartDemoHost(*dir_);
    ASSERT_GT(host->port(), 0) << dir_->Read("host.err");
    port = host->port();
  }
  void TearDown() override { EXPECT_EQ(host->Stop(), 0) << dir_->Read("host.err"); }
  std::string Get(const std::string& query) { return HttpGet(port, "/qsearch?" + query).body; }

  static zeltest::ScratchDir* dir_;
  std::unique_ptr<qstest::HostProcess> host;
  int port = 0;
};
zeltest::ScratchDir* SlowReaders::dir_ = nullptr;

// A large page whose client reads nothing is written to its end all the
// same (the host keeps what the client has not read), and its session
// serves the next search at once. (Answers read back from the host's
// overflow file are checked whole by the host's own tests.)
TEST_F(SlowReaders, HoldNoEngineSession) {
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) {
    int fd = qstest::HttpConnect(port);
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(qstest::HttpSend(fd, "GET /qsearch?QueryText=apple&Collection=docs&Template=big.htm HTTP/1.1\r\n"
                                     "Host: 127.0.0.1\r\n\r\n"));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1);  // the answer has begun; the rest waits
    fds.push_back(fd);
  }
  std::string body = Get("QueryText=apple&Collection=docs&Template=results.htm");
  EXPECT_FALSE(Has(body, "session")) << body;
  EXPECT_TRUE(Has(body, "Documents 1-")) << body;
  for (int fd : fds) close(fd);
}

}  // namespace
