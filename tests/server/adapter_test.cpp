// The adapter in-process over the web server's interface: server variables
// and their size protocol, the response header sent once with the status
// code that was set, sticky write failure, header values that would split
// the header, the service over a counting application's table (what never
// reaches it, one start-up, a failed start-up, the unload), attribute
// decoding and the escaping helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/adapter/nsapi_adapter.h"
#include "tests/server/adapter.h"

namespace {

using qstest::TestRequest;

// Returns the value as a string, or "(none)" when the lookup answers 0. A missing variable and one
// that needs more than 512 bytes therefore look the same here.
std::string Var(CNsapiAdapter& a, const char* name) {
  char buf[512];
  unsigned long size = sizeof buf;
  return a.GetServerVariable(name, buf, &size) ? std::string(buf) : std::string("(none)");
}

// Every variable answers a buffer one byte too small with 0 and the size it
// needs, and writes nothing into it.
TEST(NsapiAdapter, EveryServerVariableKeepsTheSizeProtocol) {
  // SERVER_NAME and SERVER_PORT in the table below are derived from this address, not from the
  // request, so it is set before the lookups.
  nsapi::SetServerUrl("http://search.example.org:8081");
  TestRequest t("POST", "a=1");
  t.Header("content-length", "12345").Header("content-type", "text/plain").Header("user-agent", "tester/1");
  t.Header("x-extra", "extra value");
  // The path goes into the request's vars and configPath into the parameter block, while the
  // headers and the client address sit in blocks of their own. The rows thus exercise a lookup
  // over several sources through one call.
  pblock_nvinsert("path-info", "/p/i", t.rq()->vars);
  pblock_nvinsert("configPath", "/etc/q.ini", t.pb());
  CNsapiAdapter a(t.pb(), t.sn(), t.rq());
  struct {
    const char* name;
    const char* value;
  } rows[] = {
      {"REQUEST_METHOD", "POST"},  {"CONTENT_LENGTH", "12345"},         {"SERVER_NAME", "search.example.org"},
      {"SERVER_PORT", "8081"},     {"CONTENT_TYPE", "text/plain"},      {"QUERY_STRING", "a=1"},
      {"PATH_INFO", "/p/i"},       {"SCRIPT_NAME", "/qsearch"},         {"HTTP_USER_AGENT", "tester/1"},
      {"REMOTE_ADDR", "127.0.0.1"}, {"REMOTE_HOST", "127.0.0.1"},       {"x-extra", "extra value"},
      {"configPath", "/etc/q.ini"},
  };
  for (const auto& row : rows) {
    // The size counts the terminating null: "POST" needs 5, so the first call offers 4, must fail
    // and must set size to 5. The second call offers exactly 5 and must succeed.
    unsigned long need = std::strlen(row.value) + 1;
    std::vector<char> buf(need + 8, '#');
    unsigned long size = need - 1;
    EXPECT_EQ(a.GetServerVariable(row.name, buf.data(), &size), 0) << row.name;
    EXPECT_EQ(size, need) << row.name;
    // For "POST" this is index 3, the last byte inside the offered size of 4. A truncated copy
    // that filled the buffer would have replaced the '#'.
    EXPECT_EQ(buf[need - 2], '#') << row.name << ": written past the given size";
    size = need;
    EXPECT_EQ(a.GetServerVariable(row.name, buf.data(), &size), 1) << row.name;
    EXPECT_STREQ(buf.data(), row.value) << row.name;
    // On success the size still includes the null, so a caller who wants the string length has to
    // subtract one.
    EXPECT_EQ(size, need) << row.name;
  }
  EXPECT_EQ(Var(a, "PATH_TRANSLATED"), "(none)") << "never filled from the client";
  EXPECT_EQ(Var(a, "NO_SUCH_THING"), "(none)");
  // Lookups that answered 0, whether for a short buffer or an unknown name, must not turn the
  // result of the whole request into a failure.
  EXPECT_EQ(a.ResultCode(), REQ_PROCEED);
}

TEST(NsapiAdapter, ServerNameAndPortFromTheServerAddress) {
  struct {
    const char* url;
    const char* name;
    const char* port;
  } rows[] = {
      {"http://127.0.0.1:8080", "127.0.0.1", "8080"},
      {"https://secure.example:8443", "secure.example", "8443"},
      {"http://plain.example", "plain.example", "80"},
      {"http://odd.example:80x", "odd.example", "80"},
  };
  for (const auto& row : rows) {
    // The address is set before the adapter is built. A URL without a port must give 80, and "80x"
    // must also give 80, so the stray letter never shows in SERVER_PORT.
    nsapi::SetServerUrl(row.url);
    TestRequest t("GET");
    CNsapiAdapter a(t.pb(), t.sn(), t.rq());
    EXPECT_EQ(Var(a, "SERVER_NAME"), row.name) << row.url;
    EXPECT_EQ(Var(a, "SERVER_PORT"), row.port) << row.url;
  }
  // The address belongs to no request object, so the last row's value would otherwise stay in
  // force for tests that run later in the same process.
  nsapi::SetServerUrl("http://127.0.0.1:80");
}

TEST(NsapiAdapter, TheHeaderGoesOutOnceWithTheCodeOfTheStatusText) {
  TestRequest t("GET", "");
  CNsapiAdapter a(t.pb(), t.sn(), t.rq());
  ASSERT_EQ(a.Initialize(1), 1);
  // A null name addresses the status line. The text is split at its first space: 206 becomes the
  // code and "Partial Content" the reason, as checked below.
  a.SetResponseHeader(nullptr, "206 Partial Content");
  a.SetResponseHeader("content-TYPE", "multipart/byteranges; boundary=x");
  a.SetResponseHeader("Content-Length", "10");
  a.SetResponseHeader("X-Note", "kept");
  // The first write sends the header, so the status and headers have to be set before it. The
  // empty write that follows succeeds and adds nothing to the body.
  EXPECT_EQ(a.Write("0123456789"), 1);
  EXPECT_EQ(a.Write(""), 1);
  // The header is already out, so this text must change neither the status nor the reason; the
  // body simply goes on with "x".
  a.SetResponseHeader(nullptr, "500 Too Late");
  EXPECT_EQ(a.Write("x", 1), 1);
  EXPECT_EQ(t.out.starts, 1);
  EXPECT_EQ(t.out.status, 206);
  EXPECT_EQ(t.out.reason, "Partial Content");
  // The names were set in mixed case but are looked up in lower case, the form in which the
  // adapter hands them to the server.
  EXPECT_EQ(t.out.headers["content-type"], "multipart/byteranges; boundary=x");
  EXPECT_EQ(t.out.headers["content-length"], "10");
  EXPECT_EQ(t.out.headers["x-note"], "kept");
  EXPECT_EQ(t.out.body, "0123456789x");

  // With nothing set, the first write must supply the defaults: status 200 and type text/html. No
  // length is made up, since the adapter cannot know how much will follow.
  TestRequest d("GET");
  CNsapiAdapter b(d.pb(), d.sn(), d.rq());
  b.Initialize(1);
  b << "a" << "b";
  EXPECT_EQ(d.out.status, 200);
  EXPECT_EQ(d.out.headers["content-type"], "text/html");
  EXPECT_EQ(d.out.headers.count("content-length"), 0u);
}

TEST(NsapiAdapter, AFailedWriteDropsTheRestOfTheResponse) {
  TestRequest t("GET");
  // The sink accepts one write and refuses from the second on. Captured counts a write after
  // accepting it, so writes stays at 1 however often the adapter is called.
  t.out.fail_after = 1;
  CNsapiAdapter a(t.pb(), t.sn(), t.rq());
  a.Initialize(1);
  EXPECT_EQ(a.Write("first"), 1);
  EXPECT_EQ(a.Write("second"), 0);
  EXPECT_EQ(a.Write("third"), 0);
  EXPECT_EQ(a.WriteHtmlSafe("<x>", 3), 0);
  EXPECT_EQ(t.out.body, "first");
  EXPECT_EQ(t.out.writes, 1);
}

TEST(NsapiAdapter, HeadersThatWouldSplitTheResponseAreRefused) {
  TestRequest t("GET");
  CNsapiAdapter a(t.pb(), t.sn(), t.rq());
  EXPECT_EQ(a.SetResponseHeader("Location", "/x\r\nSet-Cookie: a=b"), 0);
  EXPECT_EQ(a.SetResponseHeader("X-A\r\nX-B", "1"), 0);
  // There is no line break here; the value is refused because a content length has to be a plain
  // number.
  EXPECT_EQ(a.SetResponseHeader("Content-Length", "12; x"), 0);
  // The status line and the content type are headers too.
  EXPECT_EQ(a.SetResponseHeader("", "404 Not Found\r\nSet-Cookie: a=b"), 0);
  // A lone line feed here, and a lone carriage return in the content type below, must be refused
  // just like the full pair.
  EXPECT_EQ(a.SetResponseHeader(nullptr, "404 Not Found\nX: y"), 0);
  EXPECT_EQ(a.SetResponseHeader("Content-Type", "text/html\r\nSet-Cookie: a=b"), 0);
  EXPECT_EQ(a.SetResponseHeader("content-type", "text/plain\r"), 0);
  // A valid header is still accepted after the refusals, so a refused call leaves no lasting error
  // behind.
  EXPECT_EQ(a.SetResponseHeader("Location", "/ok"), 1);
  // Even an empty write sends the header, which is what makes it visible to the checks below.
  a.Write("");
  // The two are the accepted Location and the default content type. The size is checked before the
  // lookups because operator[] on the map would add a missing name and change the count.
  EXPECT_EQ(t.out.headers.size(), 2u);
  EXPECT_EQ(t.out.headers["location"], "/ok");
  EXPECT_EQ(t.out.headers["content-type"], "text/html");
  EXPECT_EQ(t.out.status, 200);
  EXPECT_EQ(t.out.reason, "OK");
}

TEST(NsapiAdapter, ABodyThatWantsNoAnswerIsDropped) {
  TestRequest t("GET", "a=1");
  t.req.SetNoBody(true);
  CNsapiAdapter a(t.pb(), t.sn(), t.rq());
  a.Initialize(1);
  // The write answers 0 although the header has gone out. Dropping the body is no error of the
  // request, so ResultCode stays REQ_PROCEED.
  EXPECT_EQ(a.Write("body"), 0);
  EXPECT_EQ(t.out.starts, 1);
  EXPECT_EQ(t.out.body, "");
  EXPECT_EQ(a.ResultCode(), REQ_PROCEED);
}

// ---- the service over an application's table ---------------------------------------

// A counting application: start-ups (the next failStarts of them fail,
// writing failText), requests and clean-ups.
struct CountingApp {
  // The counters are atomic because requests on several threads raise them at once. The two
  // strings are plain, so a test sets them while no request is running.
  std::atomic<int> inits{0}, requests{0}, cleanups{0}, failStarts{0};
  std::string failText, startText;
} g_app;

// With failStarts at 2 the first two calls return -1 and the third returns 0. The test and the
// decrement are separate steps, so the count relies on start-ups not overlapping. The text is
// written to the adapter of the request that caused the start-up and so ends up in that response.
int CountInit(CHttpAdapter* a, int, char**, char*, int) {
  ++g_app.inits;
  bool fail = g_app.failStarts > 0;
  if (fail) --g_app.failStarts;
  a->Write(fail ? g_app.failText.c_str() : g_app.startText.c_str());
  return fail ? -1 : 0;
}
int CountRequest(CHttpAdapter* a) {
  ++g_app.requests;
  a->Write("answered\n");
  return 1;
}
int CountCleanup() {
  ++g_app.cleanups;
  return 0;
}
// The entries are matched by position: start-up, request, clean-up.
constexpr HttpAppTable kCounting = {&CountInit, &CountRequest, &CountCleanup};

class Service : public ::testing::Test {
 protected:
  // The fixture builds a new service for each test, but g_app is global, so its counts and texts
  // would carry over without this reset.
  void SetUp() override {
    g_app.inits = g_app.requests = g_app.cleanups = g_app.failStarts = 0;
    g_app.failText = g_app.startText = "";
  }
  CNsapiService service{kCounting};
};

// A missing record, a method the adapter does not serve and a header the
// server refuses end in the adapter: the application is neither started
// nor asked.
TEST_F(Service, WhatTheAdapterRefusesNeverReachesTheApplication) {
  TestRequest t("GET");
  EXPECT_EQ(service.Serve(nullptr, t.sn(), t.rq()), REQ_ABORTED);
  EXPECT_EQ(service.Serve(t.pb(), nullptr, t.rq()), REQ_ABORTED);
  EXPECT_EQ(service.Serve(t.pb(), t.sn(), nullptr), REQ_ABORTED);
  // A missing record leaves nothing to answer with, so the call is aborted without a header being
  // sent.
  EXPECT_EQ(t.out.starts, 0);
  struct {
    const char* method;
    const char* refused;  // a header the server refuses
    int result, status;
  } rows[] = {
      {"PUT", nullptr, REQ_PROCEED, 405},
      {"DELETE", nullptr, REQ_PROCEED, 405},
      {"BREW", nullptr, REQ_PROCEED, 501},
      {"POST", "content-length", REQ_ABORTED, 403},
  };
  // PUT and DELETE give 405 and the unknown BREW 501; these are complete answers, hence
  // REQ_PROCEED. A header the server refuses aborts the request with 403 instead. The refusal has
  // to be arranged before Serve reads the headers.
  for (const auto& row : rows) {
    TestRequest r(row.method, "a=1");
    if (row.refused) r.req.RefuseHeader(row.refused);
    EXPECT_EQ(service.Serve(r.pb(), r.sn(), r.rq()), row.result) << row.method;
    EXPECT_EQ(r.out.status, row.status) << row.method;
    EXPECT_EQ(r.out.body, "Adapter Initialization error.\n") << row.method;
  }
  EXPECT_EQ(g_app.inits, 0);
  EXPECT_EQ(g_app.requests, 0);
  EXPECT_FALSE(service.Started());
}

TEST_F(Service, ManyThreadsStartTheApplicationOnce) {
  constexpr int kThreads = 8, kEach = 25;
  // The latch releases all threads together, so that their first requests meet while the
  // application is not yet started.
  std::latch go(kThreads);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int n = 0; n < kEach; ++n) {
        TestRequest t("GET", "a=1");
        // startText is empty in this test, so even the request that triggers the start-up must get
        // exactly "answered\n".
        if (service.Serve(t.pb(), t.sn(), t.rq()) == REQ_PROCEED && t.out.status == 200 &&
            t.out.body == "answered\n")
          ++answered;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g_app.inits, 1);
  // 8 threads with 25 requests each make 200: no request may be lost or answered early while
  // another thread is starting the application.
  EXPECT_EQ(g_app.requests, kThreads * kEach);
  EXPECT_EQ(answered, kThreads * kEach);
}

// A failed start-up is answered 503 with what it wrote (or a line of its
// own when it wrote nothing), never as a success; the next request starts
// the application again. What a start-up that succeeds writes goes out
// ahead of the request's answer.
TEST_F(Service, AFailedStartUpIsAnswered503AndTheNextRequestStartsAgain) {
  struct {
    const char* failText;
    const char* type;
    const char* body;
  } rows[] = {
      {"<h3>App</h3>\n<b>Cannot load config information</b>\n", "text/html",
       "<h3>App</h3>\n<b>Cannot load config information</b>\n"},
      {"", "text/plain", "The service could not start.\n"},
  };
  for (const auto& row : rows) {
    // Each row ends with a started application, so the next one needs a service of its own.
    CNsapiService fresh{kCounting};
    // This has to come before the assignments below, because it clears failStarts and both texts.
    SetUp();
    g_app.failStarts = 2;
    g_app.failText = row.failText;
    g_app.startText = "started\n";
    for (int i = 0; i < 2; ++i) {
      TestRequest t("GET", "a=1");
      EXPECT_EQ(fresh.Serve(t.pb(), t.sn(), t.rq()), REQ_PROCEED);
      EXPECT_EQ(t.out.status, 503) << row.body;
      EXPECT_EQ(t.out.reason, "Service Unavailable");
      EXPECT_EQ(t.out.headers["content-type"], row.type);
      EXPECT_EQ(t.out.body, row.body);
      EXPECT_FALSE(fresh.Started());
    }
    TestRequest t("GET", "a=1");
    EXPECT_EQ(fresh.Serve(t.pb(), t.sn(), t.rq()), REQ_PROCEED);
    EXPECT_EQ(t.out.status, 200);
    // The start-up text and the answer share one response, with a single header.
    EXPECT_EQ(t.out.body, "started\nanswered\n");
    EXPECT_EQ(t.out.starts, 1);
    EXPECT_TRUE(fresh.Started());
    // Two failed start-ups and one good one make 3. The failed ones never reached CountRequest, so
    // it ran once.
    EXPECT_EQ(g_app.inits, 3);
    EXPECT_EQ(g_app.requests, 1);
  }
}

TEST_F(Service, AnUnloadCleansUpAndTheNextRequestStartsAgain) {
  // The start-up text is empty here, so a restart does not show in the body, only in the counters.
  auto Ask = [&] {
    TestRequest t("GET", "a=1");
    EXPECT_EQ(service.Serve(t.pb(), t.sn(), t.rq()), REQ_PROCEED);
    EXPECT_EQ(t.out.body, "answered\n");
  };
  Ask();
  Ask();
  EXPECT_EQ(g_app.inits, 1);
  service.Unload();
  EXPECT_FALSE(service.Started());
  EXPECT_EQ(g_app.cleanups, 1);
  Ask();
  EXPECT_TRUE(service.Started());
  EXPECT_EQ(g_app.inits, 2);
  EXPECT_EQ(g_app.requests, 3);
}

// ---- attributes ------------------------------------------------------------------


std::string Decoded(const char* text) {
  qstest::TextAdapter a;
  std::string copy(text);
  // ParseAttributes writes into its argument, so it gets a modifiable, null-terminated copy, which
  // stays alive while the attributes are read.
  std::vector<char> buf(copy.begin(), copy.end());
  buf.push_back(0);
  EXPECT_TRUE(a.ParseAttributes(buf.data()));
  std::string out;
  for (int i = 0; i < a.GetAttributeCount(); ++i) {
    char *n, *v;
    a.GetAttribute(i, &n, &v);
    // A null value means there was no '=': "a" prints as [a], while "a=" has an empty value and
    // prints as [a=].
    out += std::string("[") + n + (v ? std::string("=") + v : std::string()) + "]";
  }
  return out;
}

TEST(ParseAttributes, DecodesInPlace) {
  // Splitting comes before decoding, so an escaped '&' or '=' stays part of the text. Empty pieces
  // count: "" gives one attribute and "&&" three. In "a=x=y" the part after the second '=' wins. A
  // '%' without two hex digits stays as it is, and a backslash takes the next character literally
  // but vanishes at the end.
  struct {
    const char* text;
    const char* attrs;
  } rows[] = {
      {"a=1&b=2", "[a=1][b=2]"},
      {"a", "[a]"},
      {"", "[]"},
      {"a=x=y", "[a=y]"},
      {"q=x%26y", "[q=x&y]"},
      {"q=x\\&y", "[q=x&y]"},
      {"q=a+b", "[q=a b]"},
      {"k%3Dv=1", "[k=v=1]"},
      {"q=%41%62", "[q=Ab]"},
      {"q=50%off", "[q=50%off]"},
      {"q=%", "[q=%]"},
      {"q=%4", "[q=%4]"},
      {"q=%zz", "[q=%zz]"},
      {"q=%4g", "[q=%4g]"},
      {"q=ab\\", "[q=ab]"},
      {"q=\\\\", "[q=\\]"},
      {"&&", "[][][]"},
      {"a=&=b", "[a=][=b]"},
  };
  for (const auto& row : rows) EXPECT_EQ(Decoded(row.text), row.attrs) << row.text;
}

TEST(ParseAttributes, LookupByNameIgnoresCaseAndTakesTheFirst) {
  qstest::TextAdapter a;
  char text[] = "Action=search&ACTION=view&flag";
  ASSERT_TRUE(a.ParseAttributes(text));
  char* v = nullptr;
  EXPECT_EQ(a.FindAttributeValue("action", &v), 1);
  EXPECT_STREQ(v, "search");
  EXPECT_EQ(a.FindAttributeValue("flag", &v), 1);
  // The call found "flag" and replaced the earlier "search" with null. A caller must therefore
  // check the pointer as well as the result.
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(a.FindAttributeValue("missing", &v), 0);
  char *n;
  // Valid indexes are 0 to 2, so 3 and -1 lie outside. GetAttribute answers 1 for both, whereas 1
  // from FindAttributeValue means a match, so the two results cannot be read alike.
  EXPECT_EQ(a.GetAttribute(3, &n, &v), 1);
  EXPECT_EQ(a.GetAttribute(-1, &n, &v), 1);
}

// ---- escaping ------------------------------------------------------------------------

TEST(Escaping, HtmlAndUrlForms) {
  TestRequest t("GET");
  CNsapiAdapter a(t.pb(), t.sn(), t.rq());
  a.WriteHtmlSafe("<a href=\"x\">&</a>", 17);
  a.WriteHtmlSafe("' onmouseover='x", 16);  // safe in a quoted attribute of either kind
  a.Write("|");
  a.WriteUrlSafe("x y&z/\xe9", 7);
  a.Write("|");
  // A null text or a zero length counts as success and writes nothing, as the body ending in "|"
  // confirms.
  EXPECT_EQ(a.WriteHtmlSafe(nullptr, 5), 1);
  EXPECT_EQ(a.WriteUrlSafe("abc", 0), 1);
  EXPECT_EQ(t.out.body,
            "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;&#39; onmouseover=&#39;x|x+y%26z%2F%E9|");

  // The helpers return memory for the caller to release with free, also when the text needed no
  // escaping, as with "plain" below. A null text gives null.
  std::unique_ptr<char, decltype(&std::free)> h(StrdupForHTML("\"<&>\" plain's"), std::free);
  EXPECT_STREQ(h.get(), "&quot;&lt;&amp;&gt;&quot; plain&#39;s");
  std::unique_ptr<char, decltype(&std::free)> u(urlize("a b/c"), std::free);
  EXPECT_STREQ(u.get(), "a+b%2Fc");
  std::unique_ptr<char, decltype(&std::free)> same(urlize("plain"), std::free);
  EXPECT_STREQ(same.get(), "plain");
  EXPECT_EQ(StrdupForHTML(nullptr), nullptr);

  // Values longer than the escaper's own buffer, entities at its edges.
  TestRequest l("GET");
  CNsapiAdapter b(l.pb(), l.sn(), l.rq());
  std::string html, url, wantHtml, wantUrl;
  // Every third character becomes "&lt;" and every second "%2F", so both 3000-character inputs
  // grow to 6000 bytes of output.
  for (int i = 0; i < 3000; ++i) {
    html += i % 3 ? "a" : "<";
    wantHtml += i % 3 ? "a" : "&lt;";
    url += i % 2 ? "b" : "/";
    wantUrl += i % 2 ? "b" : "%2F";
  }
  b.WriteHtmlSafe(html.data(), html.size());
  b.WriteUrlSafe(url.data(), url.size());
  EXPECT_EQ(l.out.body, wantHtml + wantUrl);
}

// Writes collected into blocks: the server gets few large writes with the
// same bytes, in order; a block that fails to go out fails what follows.
TEST(NsapiAdapter, CollectedWritesGoOutInBlocks) {
  TestRequest t("GET");
  CNsapiAdapter a(t.pb(), t.sn(), t.rq());
  a.Initialize(1);
  a.CollectWrites();
  std::string want;
  // Each turn adds 10 plain and 13 escaped bytes, 23000 over the loop.
  for (int i = 0; i < 1000; ++i) {
    a << "0123456789";
    a.WriteHtmlSafe("<&>", 3);
    want += "0123456789&lt;&amp;&gt;";
  }
  std::string big(20000, 'x');  // more than a block: straight through
  // The bytes still waiting have to go out before this large write, or the body would lose its
  // order.
  a.Write(big.data(), big.size());
  want += big;
  a << "end";
  want += "end";
  EXPECT_EQ(t.out.starts, 1);
  // Checked before the flush: over 2000 calls have reached the server as fewer than 8 writes. The
  // final "end" may still be waiting, so the body is compared after Flush.
  EXPECT_LT(t.out.writes, 8);
  EXPECT_EQ(a.Flush(), 1);
  EXPECT_EQ(t.out.body, want);
  EXPECT_EQ(a.Flush(), 1) << "nothing waiting";

  TestRequest f("GET");
  f.out.fail_after = 0;
  CNsapiAdapter b(f.pb(), f.sn(), f.rq());
  b.Initialize(1);
  b.CollectWrites();
  // This succeeds although the sink refuses its very first write, because the bytes are merely
  // held. The failure appears at Flush and then sticks to later writes and flushes.
  EXPECT_EQ(b.Write("kept for the block"), 1);
  EXPECT_EQ(b.Flush(), 0);
  EXPECT_EQ(b.Write("later"), 0);
  EXPECT_EQ(b.Flush(), 0);
  EXPECT_EQ(f.out.body, "");
}

// UrlSafeStrCpy stops while four bytes of the buffer remain and says when
// the text did not fit; it never writes past the given size.
TEST(Escaping, UrlSafeCopyStopsShort) {
  // The buffer is twice the size of 8 passed below, so a write beyond that size would overwrite a
  // '#'.
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(UrlSafeStrCpy(buf, "a b", 8), buf);
  EXPECT_STREQ(buf, "a+b");
  std::memset(buf, '#', sizeof buf);
  // Four bytes are room for one "%XX" and the null. After "abcd" four remain and 'e' still goes
  // in; then three remain and the copy stops. Null reports the cut, yet the buffer holds a
  // terminated string.
  EXPECT_EQ(UrlSafeStrCpy(buf, "abcdefgh", 8), nullptr);
  EXPECT_STREQ(buf, "abcde");
  std::memset(buf, '#', sizeof buf);
  // Each '&' takes three bytes: 8 leaves 5, then 2, so the third is not started and no escape is
  // cut in half.
  EXPECT_EQ(UrlSafeStrCpy(buf, "&&&", 8), nullptr);
  EXPECT_STREQ(buf, "%26%26");
  EXPECT_EQ(buf[8], '#');
  // An empty text needs just the null, so a size of 1 is enough. With size 0 not even that fits,
  // and the answer is null.
  EXPECT_EQ(UrlSafeStrCpy(buf, "", 1), buf);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(UrlSafeStrCpy(buf, "x", 0), nullptr);
}

}  // namespace
