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

TEST_F(Demo, BadInputIsRefusedCleanly) {
  const std::string blk = "Cannot open template file ";
  // A % that starts no escape stays a literal % and reaches the query parser.
  const std::string pct = "The character % has no meaning in a query";
  struct Row {
    std::string request;
    int status;          // the expected status (-400: 400 or no answer)
    std::string has;     // in the body ("" : nothing asked)
    std::string hasNot;  // never in the body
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
    EXPECT_LT(ms, 10000) << label;
    // A normal search still works.
    HttpResponse ok = HttpGet(port, "/qsearch?Template=results.htm&QueryText=apple");
    EXPECT_TRUE(Has(ok.body, "Documents 1-3 of 3")) << "after " << label;
  }
}

}  // namespace
