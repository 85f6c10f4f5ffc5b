// Bad input against one running host with the demo's configuration: each
// row is refused cleanly (by the host before the plug-in, or by the plug-in
// with a clear block) within a bound of time, and a normal search still
// works after it. At the end the host stops with exit status 0 (no leak).
#include <gtest/gtest.h>

#include <chrono>

#include "tests/server/demo.h"

namespace {

using qstest::Demo;
using qstest::Has;
using qstest::HttpConnect;
using qstest::HttpGet;
using qstest::HttpRead;
using qstest::HttpReader;
using qstest::HttpResponse;
using qstest::HttpSend;

// Sends `bytes` as they are on a fresh connection; one response.
HttpResponse Raw(int port, const std::string& bytes) {
  int fd = HttpConnect(port);
  if (fd < 0) return {};
  HttpSend(fd, bytes);
  HttpReader in(fd);
  HttpResponse r = HttpRead(in);
  close(fd);
  return r;
}

std::string Get(const std::string& target, const std::string& headers = "Host: 127.0.0.1\r\n") {
  return "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
}

std::string Ask(const std::string& method, const std::string& target, const std::string& more = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "Connection: close\r\n\r\n";
}

// `n` request fields "fI=1", each after a "&".
std::string Fields(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "&f" + std::to_string(i) + "=1";
  return s;
}

// A chunked body of `bytes` bytes of form text.
std::string Chunked(size_t bytes) {
  std::string s = "POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const size_t piece = 65536;
  std::string text = "Template=results.htm&QueryText=apple&x=" + std::string(piece, 'a');
  for (size_t sent = 0; sent < bytes; sent += piece) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece);
    s += size + text.substr(0, piece) + "\r\n";
  }
  return s + "0\r\n\r\n";
}

std::string WithNul(const std::string& before, const std::string& after) { return before + std::string(1, '\0') + after; }

TEST_F(Demo, BadInputIsRefusedCleanly) {
  const std::string blk = "Cannot open template file ";
  // A % that starts no escape stays a literal % and reaches the query parser.
  const std::string pct = "The character % has no meaning in a query";
  struct Row {
    std::string request;
    int status;          // the expected status (-400: 400 or no answer)
    std::string has;     // in the body ("" : nothing asked)
    std::string hasNot;  // never in the body
    std::string allow = "";  // the Allow header ("": not asked)
  } rows[] = {
      {Get("/qsearch?Template=../x.htm"), 200, blk, ""},
      {Get("/qsearch?Template=a/../../x"), 200, blk, ""},
      {Get("/qsearch?Template=/etc/passwd"), 200, blk, "root:"},
      {Get("/qsearch?action=view&QueryZip=apple&DocOffset=1&ViewTemplate=..%2F..%2Fetc%2Fpasswd"), 200, "",
       "root:"},
      {Get("/../../etc/passwd"), 404, "", "root:"},
      {Get("/qsearch/../x"), 404, "", ""},
      {Get("/other"), 404, "", ""},
      {Get("/qsearch?Template=results.htm&QueryText=" + std::string(100000, 'a')), 414, "", ""},
      {Get("/qsearch?x=1", "Host: 127.0.0.1\r\nX-Big: " + std::string(100000, 'b') + "\r\n"), 431, "", ""},
      {"POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\nConnection: close\r\n\r\n",
       413, "", ""},
      {Get("/qsearch?Template=results.htm&QueryText=%"), 200, pct, ""},
      {Get("/qsearch?Template=results.htm&QueryText=%4"), 200, pct, ""},
      {Get("/qsearch?Template=results.htm&QueryText=%zz"), 200, pct, ""},
      {Get("/qsearch?Template=results.htm&QueryText=50%off"), 200, pct, ""},
      {Get("/qsearch?Template=results.htm&QueryText=%00x"), 200, "", ""},
      {Get("/qsearch?Template=results.htm&QueryText=apple%5C"), 200, "", ""},
      {Get("/qsearch?Template=results.htm&QueryText=apple&ResultStart=-5"), 200, "Documents 1-3 of 3", ""},
      {Get("/qsearch?Template=results.htm&QueryText=apple&ResultCount=99999999"), 200, "Documents 1-3 of 3", ""},
      // Starts past any list: an empty page, whatever the number's size.
      {Get("/qsearch?Template=results.htm&QueryText=apple&ResultStart=99999999999999999999"), 200,
       "No documents on this page: 3 found in all.", ""},
      {Get("/qsearch?Template=results.htm&QueryText=apple&ResultMaxDocs=-1"), 200, "Documents 1-3 of 3", ""},
      {Get("/qsearch?Template=results.htm&QueryText=apple&x[2000000000]=1"), 200, "", ""},
      {Get("/qsearch?action=view&QueryZip=apple&DocOffset=abc"), 200,
       "DocOffset is not a document of the result list", ""},
      {"GET /qsearch?Template=search.htm HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "", ""},
      {"GARBAGE\r\n\r\n", -400, "", ""},  // 400, or the connection closed unanswered
      {"GET /qsearch?Template=search.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200,
       "QueryText", ""},
      {"POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 33\r\nConnection: close\r\n\r\n"
       "Template=results.htm&QueryText=ap",
       200, "", ""},
      // Methods: the other methods of HTTP 405 with Allow, unknown ones 501.
      {Ask("PUT", "/qsearch?Template=results.htm&QueryText=apple", "Content-Length: 0\r\n"), 405, "", "Documents",
       "GET, HEAD, POST"},
      {Ask("DELETE", "/qsearch"), 405, "", "", "GET, HEAD, POST"},
      {Ask("OPTIONS", "/qsearch"), 405, "", "", "GET, HEAD, POST"},
      {Ask("BREW", "/qsearch?Template=results.htm&QueryText=apple"), 501, "", "Documents"},
      {Ask("PUT", "/other"), 404, "", ""},
      // Bodies: chunked past the cap (1 MiB) as well as stated; two
      // differing lengths.
      {Chunked(1100 * 1024), 413, "", "Documents"},
      {"POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nContent-Length: 36\r\n"
       "Connection: close\r\n\r\nTemplate=results.htm&QueryText=apple",
       400, "", "Documents"},
      {"POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 36\r\nContent-Length: 36\r\n"
       "Connection: close\r\n\r\nTemplate=results.htm&QueryText=apple",
       200, "Documents 1-3 of 3", ""},
      // A NUL in the target, raw or encoded in the path (in the query it is
      // the plug-in's: the %00x row above).
      {Get("/qsearch%00/x?Template=results.htm&QueryText=apple"), 400, "", "Documents"},
      {Get("/qsearch/x%00y?Template=results.htm&QueryText=apple"), 400, "", "Documents"},
      {Get(WithNul("/qsearch", "/x?Template=results.htm&QueryText=apple")), 400, "", "Documents"},
      {Get(WithNul("/qsearch?Template=results.htm&QueryText=apple", "x")), 400, "", "Documents"},
      // Request fields: a thousand are served, past 2000 refused clearly.
      {Get("/qsearch?Template=results.htm&QueryText=apple" + Fields(1000)), 200, "Documents 1-3 of 3", ""},
      {Get("/qsearch?Template=results.htm&QueryText=apple" + Fields(2000)), 414, "Too many request fields", ""},
      {"POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(36 + Fields(2000).size()) + "\r\nConnection: close\r\n\r\n" +
           "Template=results.htm&QueryText=apple" + Fields(2000),
       413, "Too many request fields", ""},
  };
  for (const Row& row : rows) {
    std::string label = row.request.substr(0, 120);
    auto t0 = std::chrono::steady_clock::now();
    HttpResponse r = Raw(port, row.request);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (row.status == -400)
      EXPECT_TRUE(r.status == 400 || r.status == 0) << label << ": " << r.status_line;
    else if (row.status == 431)
      EXPECT_TRUE(r.status == 431 || r.status == 400) << label << ": " << r.status_line;
    else
      EXPECT_EQ(r.status, row.status) << label << ": " << r.status_line;
    if (!row.has.empty()) {
      EXPECT_TRUE(Has(r.body, row.has)) << label << ": " << r.body.substr(0, 2000);
    }
    if (!row.hasNot.empty()) {
      EXPECT_FALSE(Has(r.body, row.hasNot)) << label << ": " << r.body.substr(0, 2000);
    }
    if (!row.allow.empty()) {
      EXPECT_EQ(r.headers["allow"], row.allow) << label;
    }
    EXPECT_LT(ms, 10000) << label;
    // A normal search still works.
    HttpResponse ok = HttpGet(port, "/qsearch?Template=results.htm&QueryText=apple");
    EXPECT_TRUE(Has(ok.body, "Documents 1-3 of 3")) << "after " << label;
  }
}

}  // namespace

namespace {

// HEAD gets the header the GET gets, its length included, and no body;
// the connection goes on with the next request.
TEST_F(Demo, HeadIsAnsweredAsGetWithoutTheBody) {
  const std::string target = "/qsearch?Template=results.htm&QueryText=apple";
  HttpResponse get = HttpGet(port, target);
  ASSERT_EQ(get.status, 200);
  ASSERT_TRUE(Has(get.body, "Documents 1-3 of 3"));
  int fd = HttpConnect(port);
  ASSERT_GE(fd, 0);
  HttpSend(fd, "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET " + target +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  HttpReader in(fd);
  HttpResponse head = HttpRead(in, true);
  HttpResponse after = HttpRead(in);
  close(fd);
  EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]);
  EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size()));
  EXPECT_EQ(after.status_line, "HTTP/1.1 200 OK") << "bytes after the HEAD's header";
  EXPECT_EQ(after.body, get.body);
}

}  // namespace
