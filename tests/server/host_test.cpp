// The host and the harness over the echo plug-in: qsearch_host on
// 127.0.0.1 (keep-alive, the raw query, the status code on the wire,
// routing and refusals before the plug-in, concurrency, streaming, HEAD,
// early close, SIGTERM) and qsearch_run (decoding, refused headers, POST bodies),
// and the exports of the plug-in's shared object.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "tests/server/host.h"

namespace {

// ThreadSanitizer (scripts/tsan.sh) runs the host several times slower:
// the time bounds scale with it (still far from what a host that
// serialised would show).
#ifdef __SANITIZE_THREAD__
constexpr double kSlowdown = 4;
#else
constexpr double kSlowdown = 1;
#endif
// Memory bounds scale apart from time: AddressSanitizer holds freed
// blocks in quarantine instead of reusing them, so the buffers of a
// streamed answer add up in the high-water mark (up to 2.5 MB for 5 MB
// seen), and ThreadSanitizer shadows what the host touches (3.1-3.4 MB
// seen). The bound has that room and stays under the answer's size,
// which a host that buffered it would pass (and more, sanitised).
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMemory = 1.75;
#elif defined(__SANITIZE_THREAD__)
constexpr double kMemory = 2;
#else
constexpr double kMemory = 1;
#endif

using qstest::HostProcess;
using qstest::HttpConnect;
using qstest::HttpGet;
using qstest::HttpRead;
using qstest::HttpReader;
using qstest::HttpResponse;
using qstest::HttpSend;

class EchoHost : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--plugin", QS_ECHO_PLUGIN};
    args.insert(args.end(), extra.begin(), extra.end());
    host = std::make_unique<HostProcess>(QS_HOST, args, dir.P("host.err"));
    ASSERT_GT(host->port(), 0) << "first line: " << host->first_line() << dir.Read("host.err");
    port = host->port();
  }
  void TearDown() override {
    if (host) {
      EXPECT_EQ(host->Stop(), 0) << dir.Read("host.err");
    }
  }
  // Requests ("METHOD TARGET") in turn on one keep-alive connection, each
  // answer read before the next request is sent.
  std::vector<HttpResponse> InTurn(const std::vector<std::string>& requests) {
    std::vector<HttpResponse> got;
    int fd = HttpConnect(port);
    if (fd < 0) return got;
    HttpReader in(fd);
    for (const std::string& rq : requests) {
      if (!HttpSend(fd, rq + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) break;
      got.push_back(HttpRead(in, rq.rfind("HEAD ", 0) == 0));
    }
    close(fd);
    return got;
  }
  // The echo's request count, from a fresh request.
  int Calls() {
    HttpResponse r = HttpGet(port, "/qsearch");
    return std::atoi(r.body.c_str() + std::strlen("calls="));
  }
  zeltest::ScratchDir dir{"qshost"};
  std::unique_ptr<HostProcess> host;
  int port = 0;
};

TEST_F(EchoHost, FirstLineNamesThePortAndSigtermEndsWithZero) {
  Start();
  EXPECT_EQ(host->first_line(), "qsearch_host: listening on 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(host->Stop(), 0) << dir.Read("host.err");
  host.reset();
}

TEST_F(EchoHost, TwoRequestsOnOneKeepAliveConnection) {
  Start();
  int fd = HttpConnect(port);
  ASSERT_GE(fd, 0);
  HttpReader in(fd);
  ASSERT_TRUE(HttpSend(fd, "GET /qsearch?n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  HttpResponse a = HttpRead(in);
  ASSERT_TRUE(HttpSend(fd, "GET /qsearch?n=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  HttpResponse b = HttpRead(in);
  close(fd);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "calls=1 inits=1\nn=1\n");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "calls=2 inits=1\nn=2\n");
}

// The query reaches the plug-in undecoded; the adapter decodes it. A "%"
// without two hex digits stays, a trailing backslash is dropped.
TEST_F(EchoHost, RawQueryIsDecodedByTheAdapter) {
  Start();
  struct {
    const char* query;
    const char* echo;
  } rows[] = {
      {"q=x%26y", "q=x&y\n"},        {"q=a+b&r=x%3Dy", "q=a b\nr=x=y\n"},
      {"q=%", "q=%\n"},              {"q=%4", "q=%4\n"},
      {"q=%zz", "q=%zz\n"},          {"q=50%off", "q=50%off\n"},
      {"q=ab\\", "q=ab\n"},          {"q=x\\&y", "q=x&y\n"},
      {"", "=(null)\n"},
  };
  for (const auto& row : rows) {
    HttpResponse r = HttpGet(port, std::string("/qsearch?") + row.query);
    EXPECT_EQ(r.status, 200) << row.query;
    size_t nl = r.body.find('\n');
    EXPECT_EQ(r.body.substr(nl + 1), row.echo) << row.query;
  }
  HttpResponse none = HttpGet(port, "/qsearch");
  EXPECT_EQ(none.body.substr(none.body.find('\n') + 1), "") << "no query, no attributes";
}

// --charset names the character set of a text answer that names none (the
// plug-in's error blocks have no head to say it); other answers go as the
// plug-in typed them.
TEST_F(EchoHost, DefaultCharsetOfTextAnswers) {
  Start({"--charset", "utf-8"});
  const struct {
    const char* query;
    const char* type;
  } rows[] = {
      {"x", "text/html; charset=utf-8"},  // the adapter's own type
      {"ctype=text/plain", "text/plain; charset=utf-8"},
      {"ctype=TEXT/HTML", "TEXT/HTML; charset=utf-8"},
      {"ctype=text/html;+CHARSET%3Diso-8859-1", "text/html; CHARSET=iso-8859-1"},
      {"ctype=application/pdf", "application/pdf"},
      {"ctype=multipart/x-byteranges;+boundary%3Db", "multipart/x-byteranges; boundary=b"},
  };
  for (const auto& row : rows) {
    HttpResponse r = HttpGet(port, std::string("/qsearch?") + row.query);
    EXPECT_EQ(r.headers["content-type"], row.type) << row.query;
  }
  // A name that would end the header line is refused at the start.
  HostProcess bad(QS_HOST, {"--listen", "127.0.0.1:0", "--plugin", QS_ECHO_PLUGIN, "--charset", "utf-8\r\nX: y"},
                  dir.P("bad.err"));
  EXPECT_EQ(bad.port(), 0);
  EXPECT_EQ(bad.Stop(), 2);
  EXPECT_NE(dir.Read("bad.err").find("--charset wants"), std::string::npos) << dir.Read("bad.err");
}

// The port and the limits take plain decimal numbers in range; any other
// value is named with the option, and the host exits 2 without listening.
TEST_F(EchoHost, BadNumbersOnTheCommandLineAreRefused) {
  const struct {
    const char* option;
    const char* value;
    const char* says;
  } rows[] = {
      {"--listen", "127.0.0.1:-1", "--listen wants ADDRESS:PORT, not \"127.0.0.1:-1\""},
      {"--listen", "127.0.0.1:65536", "--listen wants ADDRESS:PORT, not \"127.0.0.1:65536\""},
      {"--listen", "127.0.0.1:80x", "--listen wants ADDRESS:PORT, not \"127.0.0.1:80x\""},
      {"--listen", "127.0.0.1:", "--listen wants ADDRESS:PORT, not \"127.0.0.1:\""},
      {"--max-body", "-1", "--max-body wants a byte count, not \"-1\""},
      {"--max-body", "1e6", "--max-body wants a byte count, not \"1e6\""},
      {"--max-body", "99999999999999999999", "--max-body wants a byte count, not \"99999999999999999999\""},
      {"--per-address", "1001", "--per-address wants 0 to 1000, not \"1001\""},
      {"--per-address", " 5", "--per-address wants 0 to 1000, not \" 5\""},
      {"--first-byte-timeout", "0", "--first-byte-timeout wants 1 to 3600 seconds, not \"0\""},
      {"--first-byte-timeout", "ten", "--first-byte-timeout wants 1 to 3600 seconds, not \"ten\""},
      {"--request-timeout", "4294967297", "--request-timeout wants 1 to 3600 seconds, not \"4294967297\""},
      {"--request-timeout", "", "--request-timeout wants 1 to 3600 seconds, not \"\""},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"--plugin", QS_ECHO_PLUGIN, row.option, row.value};
    if (std::string(row.option) != "--listen") args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    HostProcess bad(QS_HOST, args, dir.P("bad.err"));
    EXPECT_EQ(bad.port(), 0) << row.value;
    EXPECT_EQ(bad.Stop(), 2) << row.value;
    EXPECT_EQ(dir.Read("bad.err").rfind(std::string("qsearch_host: ") + row.says + "\nusage: ", 0), 0u)
        << dir.Read("bad.err");
  }
}

TEST_F(EchoHost, StatusSetByThePluginReachesTheWireWithItsHeaders) {
  Start();
  HttpResponse r = HttpGet(port, "/qsearch?status=206+Partial+Content&ctype=text/plain&header=X-Part:7");
  EXPECT_EQ(r.status_line, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(r.headers["content-type"], "text/plain");
  EXPECT_EQ(r.headers["x-part"], "7");
  int type_lines = 0;
  for (const std::string& h : r.header_lines) type_lines += h.rfind("Content-Type:", 0) == 0;
  EXPECT_EQ(type_lines, 1);
  // A content length set by the plug-in becomes the response's size.
  HttpResponse sized = HttpGet(port, "/qsearch?clen=25&x");
  EXPECT_EQ(sized.headers["content-length"], "25");
  EXPECT_EQ(sized.body, "calls=2 inits=1\nclen=25\nx");
  // One it does not reach is cut to what it wrote: the client does not wait.
  HttpResponse shorter = HttpGet(port, "/qsearch?clen=1000");
  EXPECT_EQ(shorter.body, "calls=3 inits=1\nclen=1000\n");
  EXPECT_EQ(shorter.headers["content-length"], std::to_string(shorter.body.size()));
}

TEST_F(EchoHost, ParametersReachThePluginAndSilenceIsAnError) {
  Start({"--param", "TARNLOW_CONFIGPATH=/srv/q/tarnlow.ini", "--script", "/search/"});
  HttpResponse r = HttpGet(port, "/search?var=TARNLOW_CONFIGPATH&var=SCRIPT_NAME");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("var TARNLOW_CONFIGPATH=/srv/q/tarnlow.ini\nvar SCRIPT_NAME=/search\n"), std::string::npos)
      << r.body;
  EXPECT_EQ(HttpGet(port, "/qsearch").status, 404);
  HttpResponse silent = HttpGet(port, "/search?silent");
  EXPECT_EQ(silent.status, 500);
  EXPECT_EQ(silent.body, "qsearch wrote no response\n");
}

TEST_F(EchoHost, PathsOutsideTheScriptGet404WithoutThePlugin) {
  Start();
  for (const char* target : {"/other", "/../../etc/passwd", "/qsearch/../x", "/qsearchx", "/qsearch/./x",
                             "/qsearch/%2e%2e/x", "/"}) {
    HttpResponse r = HttpGet(port, target);
    EXPECT_EQ(r.status, 404) << target;
  }
  HttpResponse below = HttpGet(port, "/qsearch/more/path?var=PATH_INFO");
  EXPECT_EQ(below.status, 200);
  EXPECT_NE(below.body.find("var PATH_INFO=/more/path\n"), std::string::npos) << below.body;
  EXPECT_EQ(Calls(), 2);
}

TEST_F(EchoHost, BodiesOverTheCapGet413WithoutThePlugin) {
  Start({"--max-body", "1000"});
  std::string big(2000, 'a');
  int fd = HttpConnect(port);
  HttpSend(fd, "POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000\r\n\r\n" + big);
  HttpReader in(fd);
  EXPECT_EQ(HttpRead(in).status, 413);
  close(fd);
  fd = HttpConnect(port);
  HttpSend(fd, "POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n");
  HttpReader in2(fd);
  EXPECT_EQ(HttpRead(in2).status, 413);
  close(fd);
  // A chunked body is counted as it comes.
  fd = HttpConnect(port);
  HttpSend(fd, "POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               "7d0\r\n" + big + "\r\n0\r\n\r\n");
  HttpReader in3(fd);
  HttpResponse chunked = HttpRead(in3);
  EXPECT_TRUE(chunked.status == 413 || chunked.closed) << chunked.status_line;
  close(fd);
  // Under the cap the form body is decoded.
  fd = HttpConnect(port);
  HttpSend(fd, "POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n4\r\n&b=2\r\n0\r\n\r\n");
  HttpReader in4(fd);
  HttpResponse ok = HttpRead(in4);
  close(fd);
  EXPECT_EQ(ok.body, "calls=1 inits=1\na=1\nb=2\n");
  EXPECT_EQ(Calls(), 2);
}

TEST_F(EchoHost, OverlongTargetAndHeaderAndBadRequestsAreRefusedByTheServer) {
  Start();
  HttpResponse target = HttpGet(port, "/qsearch?q=" + std::string(100000, 'a'));
  EXPECT_EQ(target.status, 414);
  HttpResponse header = HttpGet(port, "/qsearch", "X-Big: " + std::string(100000, 'b') + "\r\n");
  EXPECT_TRUE(header.status == 431 || header.status == 400 || header.status == 413) << header.status_line;
  // HTTP/1.1 without Host: 400 from the server. The rest: refused or
  // closed (this server closes on a request line without spaces).
  int fd0 = HttpConnect(port);
  HttpSend(fd0, "GET /qsearch HTTP/1.1\r\n\r\n");
  HttpReader in0(fd0, 5000);
  EXPECT_EQ(HttpRead(in0).status, 400);
  close(fd0);
  for (const char* bad : {"garbage\r\n\r\n", "GET /qsearch HTTP/9.9\r\nHost: x\r\n\r\n",
                          "\x01\x02\x03 / HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    int fd = HttpConnect(port);
    HttpSend(fd, bad);
    HttpReader in(fd, 5000);
    HttpResponse r = HttpRead(in);
    close(fd);
    EXPECT_TRUE(r.closed || (r.status >= 400 && r.status < 600)) << r.status_line;
  }
  // The client's Host never enters the server's own address.
  HttpResponse host = HttpGet(port, "/qsearch?var=SERVER_NAME&var=SERVER_PORT", "", "evil.example:1");
  EXPECT_NE(host.body.find("var SERVER_NAME=127.0.0.1\nvar SERVER_PORT=" + std::to_string(port)), std::string::npos)
      << host.body;
  EXPECT_EQ(Calls(), 2);
}

// A body whose end the request states two ways (Transfer-Encoding beside
// Content-Length, two codings), or in a coding the server does not decode
// (which it would read to the connection's end), is refused at once
// without the plug-in, and the connection closes after the answer: what
// follows on it is never taken for a request.
TEST_F(EchoHost, BodiesOfUnclearLengthAreRefusedAndEndTheConnection) {
  Start();
  const std::string next = "GET /qsearch?x=smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct {
    std::string head;  // the header lines after the request line
    std::string body;
    int status;
  } rows[] = {
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "3\r\na=1\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 80\r\n", "3\r\na=1\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "3\r\na=1\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", "3\r\na=1\r\n0\r\n\r\n", 501},
      {"Transfer-Encoding: identity\r\nContent-Length: 3\r\n", "a=1", 400},
      {"Transfer-Encoding: gzip\r\n", "a=1", 501},
  };
  for (const auto& row : rows) {
    for (const char* method : {"POST", "GET"}) {
      std::string label = std::string(method) + " " + row.head;
      int fd = HttpConnect(port);
      ASSERT_GE(fd, 0);
      auto t0 = std::chrono::steady_clock::now();
      HttpSend(fd, std::string(method) + " /qsearch?a=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.head + "\r\n" +
                       row.body + next);
      HttpReader in(fd, 5000);
      HttpResponse r = HttpRead(in);
      HttpResponse after = HttpRead(in);
      close(fd);
      EXPECT_EQ(r.status, row.status) << label << r.status_line;
      EXPECT_TRUE(after.closed) << label << after.status_line << after.body;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << label;
    }
  }
  // Chunked alone is served as before.
  int fd = HttpConnect(port);
  HttpSend(fd, "POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n");
  HttpReader in(fd, 5000);
  HttpResponse chunked = HttpRead(in);
  close(fd);
  EXPECT_EQ(chunked.body, "calls=1 inits=1\na=1\n");
  EXPECT_EQ(Calls(), 2);
}

// Thread per connection: 64 requests that each take half a second end
// together (in turn they would take 32 s). The connections are made first,
// so that the time is the server's. On a machine busy with other work a
// burst may be late: the best of three counts.
double SlowBurst(int port, int* ok) {
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) fds.push_back(HttpConnect(port));
  std::atomic<int> done{0};
  std::latch ready(64);
  std::promise<void> start;
  std::shared_future<void> go = start.get_future().share();
  std::vector<std::thread> clients;
  for (int fd : fds)
    clients.emplace_back([&, fd] {
      ready.count_down();
      go.wait();
      HttpSend(fd, "GET /qsearch?sleep=500 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      HttpReader in(fd);
      if (HttpRead(in).status == 200) ++done;
      close(fd);
    });
  ready.wait();
  auto t0 = std::chrono::steady_clock::now();
  start.set_value();
  for (auto& t : clients) t.join();
  *ok = done.load();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(EchoHost, SixtyFourSlowRequestsRunAtOnce) {
  Start();
  double best = 1e9;
  for (int round = 0; round < 3 && best >= 2.0 * kSlowdown; ++round) {
    int ok = 0;
    double s = SlowBurst(port, &ok);
    EXPECT_EQ(ok, 64);
    std::printf("64 requests of 0.5 s each: %.2f s\n", s);
    best = std::min(best, s);
  }
  EXPECT_LT(best, 2.0 * kSlowdown);
}

// True when the server has closed fd (end of input or a reset) within
// `ms` milliseconds; bytes it sends first are read and dropped.
bool ClosedWithin(int fd, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[4096];
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// Clients that open connections and send nothing, or send a request line
// and then a header line now and then, hold at most --per-address
// connections of their address, each for a bounded time: silent ones are
// closed after --first-byte-timeout, trickling ones once the request has
// not arrived --request-timeout after the connection opened. A client of
// another address is served throughout, and so is a quick keep-alive
// client of the attackers' address afterwards. (The timeouts are shortened
// here; the bounds checked are generous.)
TEST_F(EchoHost, SlowClientsOfOneAddressLockNobodyOut) {
  Start({"--per-address", "8", "--first-byte-timeout", "1", "--request-timeout", "4"});
  const char* attacker = "127.0.0.2";
  std::vector<int> trickling;
  for (int i = 0; i < 8; ++i) {
    int fd = HttpConnect(port, attacker);
    ASSERT_GE(fd, 0);
    HttpSend(fd, "GET /qsearch?slow HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    trickling.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : trickling) HttpSend(fd, "X-Slow: 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // The address holds its 8 connections: a further request of it is
  // closed unanswered, where an accepted one would be answered at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int unanswered = 0;
  for (int i = 0; i < 5; ++i) {
    int fd = HttpConnect(port, attacker);
    if (fd < 0) {
      ++unanswered;
      continue;
    }
    HttpSend(fd, "GET /qsearch?extra HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    HttpReader in(fd, 5000);
    unanswered += HttpRead(in).status == 0;
    close(fd);
  }
  EXPECT_EQ(unanswered, 5) << "requests past the address's limit were served";

  // Silent connections of a third address.
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    int fd = HttpConnect(port, "127.0.0.3");
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Meanwhile another address is served.
  int served = 0, tries = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
    ++tries;
    HttpResponse r = HttpGet(port, "/qsearch?x=1");
    served += r.status == 200 && r.body.find("x=1") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(served, tries);

  // Silent connections are gone after about a second, trickling ones
  // after about four; allow several times that.
  for (int fd : silent) EXPECT_TRUE(ClosedWithin(fd, 10000)) << "a silent connection stays open";
  for (int fd : trickling) EXPECT_TRUE(ClosedWithin(fd, 15000)) << "a trickling request is never cut";
  stop = true;
  trickle.join();
  for (int fd : silent) close(fd);
  for (int fd : trickling) close(fd);

  // The address may connect again, and a kept-alive connection that asks
  // in time is served request after request.
  std::vector<HttpResponse> got;
  int fd = HttpConnect(port, attacker);
  ASSERT_GE(fd, 0);
  HttpReader in(fd);
  for (int i = 0; i < 3; ++i) {
    HttpSend(fd, "GET /qsearch?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    got.push_back(HttpRead(in));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  close(fd);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(got[i].body.find("n=" + std::to_string(i)), std::string::npos) << i;
}

TEST_F(EchoHost, AFiveMegabyteAnswerStreamsInLittleMemory) {
  Start();
  HttpGet(port, "/qsearch?bytes=100000");  // the paths of a large answer touched once
  long before = qstest::PeakKiB(host->pid());
  HttpResponse r = HttpGet(port, "/qsearch?bytes=5000000");
  long after = qstest::PeakKiB(host->pid());
  std::string head = "calls=2 inits=1\nbytes=5000000\n";
  ASSERT_EQ(r.body.size(), head.size() + 5000000);
  EXPECT_EQ(r.body.substr(0, head.size()), head);
  EXPECT_EQ(r.body.substr(head.size(), 5), "abcde");
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 2048 * kMemory) << "VmHWM " << before << " -> " << after << " KiB";
  EXPECT_LT(2048 * kMemory, 5000000 / 1024);  // still below a buffered answer
}

TEST_F(EchoHost, AClientThatLeavesEarlyLeavesTheServerServing) {
  Start();
  for (int i = 0; i < 3; ++i) {
    int fd = HttpConnect(port);
    HttpSend(fd, "GET /qsearch?bytes=5000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    HttpReader in(fd);
    std::string line;
    EXPECT_TRUE(in.Line(&line));
    close(fd);
  }
  int fd = HttpConnect(port);
  HttpSend(fd, "GET /qsearch?bytes=5000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  shutdown(fd, SHUT_RDWR);
  close(fd);
  EXPECT_EQ(HttpGet(port, "/qsearch?a").status, 200);
}

// An answer larger than the output buffer goes out in pieces while the
// plug-in writes; the connection then serves its next requests, the small
// ones in one piece with their length.
TEST_F(EchoHost, AStreamedAnswerLeavesItsConnectionServing) {
  Start();
  std::vector<HttpResponse> got = InTurn({"GET /qsearch?bytes=600000", "GET /qsearch?a=1",
                                          "GET /qsearch?bytes=300000", "GET /qsearch?b=2"});
  ASSERT_EQ(got.size(), 4u);
  // The echo writes its bytes in blocks of 64 KiB, each "abc...zab...".
  std::string want = "calls=1 inits=1\nbytes=600000\n";
  for (size_t i = 0; i < 600000; ++i) want += char('a' + i % 65536 % 26);
  EXPECT_EQ(got[0].headers["transfer-encoding"], "chunked");
  EXPECT_TRUE(got[0].body == want) << got[0].body.size() << " bytes, not as written";
  EXPECT_EQ(got[1].body, "calls=2 inits=1\na=1\n");
  EXPECT_EQ(got[1].headers["content-length"], std::to_string(got[1].body.size()));
  EXPECT_EQ(got[2].body.size(), std::string("calls=3 inits=1\nbytes=300000\n").size() + 300000);
  EXPECT_EQ(got[3].body, "calls=4 inits=1\nb=2\n");
}

// Without a folder for its overflow file the host holds the plug-in while
// the client reads, and the answer is as whole.
TEST_F(EchoHost, AnAnswerWithNowhereToOverflowWaitsForItsClient) {
  const char* had = std::getenv("TMPDIR");
  std::string keep = had ? had : "";
  setenv("TMPDIR", dir.P("nowhere").c_str(), 1);
  Start();
  if (had) setenv("TMPDIR", keep.c_str(), 1); else unsetenv("TMPDIR");
  HttpResponse r = HttpGet(port, "/qsearch?bytes=3000000");
  std::string head = "calls=1 inits=1\nbytes=3000000\n";
  ASSERT_EQ(r.body.size(), head.size() + 3000000);
  for (size_t i = 0; i < 3000000; i += 65536)
    ASSERT_EQ(r.body[head.size() + i], 'a') << "at " << i;
  EXPECT_EQ(r.body.back(), char('a' + (3000000 - 1) % 65536 % 26));
}

// HEAD runs as GET and gets the GET's header, its length included, without
// a body (a long answer too), and the connection reads clean afterwards.
TEST_F(EchoHost, HeadAnswersTheHeaderOnly) {
  Start();
  std::vector<HttpResponse> got = InTurn({"HEAD /qsearch?x", "HEAD /qsearch?bytes=600000", "GET /qsearch?z"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].status, 200) << got[0].status_line;
  EXPECT_EQ(got[0].headers["content-length"], std::to_string(std::string("calls=1 inits=1\nx=(null)\n").size()));
  EXPECT_EQ(got[1].status, 200) << got[1].status_line;
  EXPECT_EQ(got[1].headers["content-length"],
            std::to_string(std::string("calls=2 inits=1\nbytes=600000\n").size() + 600000));
  EXPECT_EQ(got[2].status_line, "HTTP/1.1 200 OK") << "bytes after a HEAD's header";
  EXPECT_EQ(got[2].body, "calls=3 inits=1\nz=(null)\n");
}

// SIGTERM while plug-ins wait for clients that do not read: they are ended
// (their writes fail), and the server exits 0 with nothing leaked.
TEST_F(EchoHost, SigtermWhilePluginsWaitForSlowClients) {
  Start();
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    int fd = HttpConnect(port);
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    HttpSend(fd, "GET /qsearch?bytes=5000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    fds.push_back(fd);
  }
  for (int fd : fds) {
    HttpReader in(fd);
    std::string line;
    EXPECT_TRUE(in.Line(&line));  // the answer has begun; the rest waits
  }
  EXPECT_EQ(host->Stop(), 0) << dir.Read("host.err");
  host.reset();
  for (int fd : fds) close(fd);
}

// The listening socket is on 127.0.0.1 and nowhere else.
TEST_F(EchoHost, ListensOnTheLoopbackAddressOnly) {
  Start();
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", unsigned(port));
  int listening = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string sl, local, remote, state;
      s >> sl >> local >> remote >> state;
      if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != want) continue;
      ++listening;
      EXPECT_EQ(local, std::string("0100007F") + want) << table;
    }
  }
  EXPECT_EQ(listening, 1);
}

// ---- qsearch_run ----------------------------------------------------------------------

struct RunResult {
  int status = -1;
  std::string out, err;
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

RunResult RunHarness(const zeltest::ScratchDir& dir, const std::vector<std::string>& args,
              const char* plugin = QS_ECHO_PLUGIN) {
  std::string cmd = Quote(QS_RUN) + " --plugin " + Quote(plugin);
  for (const std::string& a : args) cmd += " " + Quote(a);
  cmd += " >" + Quote(dir.P("run.out")) + " 2>" + Quote(dir.P("run.err"));
  RunResult r;
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = dir.Read("run.out");
  r.err = dir.Read("run.err");
  return r;
}

TEST(QsearchRun, DecodesTheQueryAndSendsTheHeaderOnce) {
  zeltest::ScratchDir dir("qsrun");
  RunResult r = RunHarness(dir, {"--method", "GET", "--query", "a=1&b=2&q=x%26y&r=a+b&s=x=y&t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "HTTP/1.0 200 OK\nContent-Type: text/html\n\n"
            "calls=1 inits=1\na=1\nb=2\nq=x&y\nr=a b\ns=y\nt=(null)\n");
  // Status and type set before the first write: once each, with the code.
  r = RunHarness(dir, {"--query", "status=404 Not Here&ctype=text/plain"});
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\n")), "HTTP/1.0 404 Not Here\nContent-Type: text/plain");
}

TEST(QsearchRun, RefusedHeadersAnswer403AndLogOneLine) {
  zeltest::ScratchDir dir("qsrun");
  struct {
    std::vector<std::string> args;
    const char* text;
  } rows[] = {
      {{"--method", "POST", "--refuse-header", "content-length"}, "No content-length."},
      {{"--query", "var=CONTENT_TYPE", "--refuse-header", "Content-Type"}, "No content-type."},
      {{"--query", "var=HTTP_USER_AGENT", "--refuse-header", "user-agent"}, "No USER_AGENT."},
      {{"--query", "var=x-custom", "--refuse-header", "x-custom"}, "No request_header."},
  };
  for (const auto& row : rows) {
    RunResult r = RunHarness(dir, row.args);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::string("HTTP/1.0 403 ") + row.text) << r.out;
    EXPECT_EQ(r.err, std::string("[warning] KorvelCardaSearch: ") + row.text + "\n");
  }
  // A header that is merely missing is not refused.
  RunResult r = RunHarness(dir, {"--query", "var=HTTP_USER_AGENT"});
  EXPECT_EQ(r.out, "HTTP/1.0 200 OK\nContent-Type: text/html\n\n"
                   "calls=1 inits=1\nvar=HTTP_USER_AGENT\nvar HTTP_USER_AGENT none\n");
  EXPECT_EQ(r.err, "");
}

TEST(QsearchRun, FormBodies) {
  zeltest::ScratchDir dir("qsrun");
  dir.Write("form", "a=1&q=x%26y");
  dir.Write("empty", "");
  const std::string ok = "HTTP/1.0 200 OK\nContent-Type: text/html\n\ncalls=1 inits=1\n";
  EXPECT_EQ(RunHarness(dir, {"--method", "POST", "--body-file", dir.P("form")}).out, ok + "a=1\nq=x&y\n");
  EXPECT_EQ(RunHarness(dir, {"--method", "post", "--body-file", dir.P("empty")}).out, ok);
  EXPECT_EQ(RunHarness(dir, {"--method", "POST"}).out, ok) << "no content length: no attributes";
  // A body shorter than its stated length cannot be read.
  // A request the adapter cannot read is answered with the status of what
  // failed, never 200.
  RunResult shortb = RunHarness(dir, {"--method", "POST", "--body-file", dir.P("form"), "--header", "content-length=50"});
  const std::string failed = "Content-Type: text/plain\n\nAdapter Initialization error.\n";
  EXPECT_EQ(shortb.out, "HTTP/1.0 400 Bad Request\n" + failed);
  // Over the adapter's own cap (8 MiB), and other methods.
  dir.Write("big", std::string(9 * 1024 * 1024, 'a'));
  EXPECT_EQ(RunHarness(dir, {"--method", "POST", "--body-file", dir.P("big")}).out,
            "HTTP/1.0 413 Content Too Large\n" + failed);
  EXPECT_EQ(RunHarness(dir, {"--method", "PUT", "--query", "a=1"}).out,
            "HTTP/1.0 405 Method Not Allowed\nAllow: GET, HEAD, POST\n" + failed);
  EXPECT_EQ(RunHarness(dir, {"--method", "BREW", "--query", "a=1"}).out, "HTTP/1.0 501 Not Implemented\n" + failed);
  // HEAD is served as GET (the harness prints no body for it).
  EXPECT_EQ(RunHarness(dir, {"--method", "HEAD", "--query", "a=1"}).out, "HTTP/1.0 200 OK\nContent-Type: text/html\n\n");
  // Request fields: 2000 are read, one more is refused (a form body 413,
  // a query 414).
  std::string fields;
  for (int i = 0; i < 2000; ++i) fields += (i ? "&f" : "f") + std::to_string(i) + "=1";
  dir.Write("fields", fields);
  dir.Write("more", fields + "&x=1");
  EXPECT_EQ(RunHarness(dir, {"--method", "POST", "--body-file", dir.P("fields")}).out.substr(0, ok.size() + 5),
            ok + "f0=1\n");
  const std::string tooMany = "Adapter Initialization error.\nToo many request fields: at most 2000.\n";
  EXPECT_EQ(RunHarness(dir, {"--method", "POST", "--body-file", dir.P("more")}).out,
            "HTTP/1.0 413 Content Too Large\nContent-Type: text/plain\n\n" + tooMany);
  EXPECT_EQ(RunHarness(dir, {"--query", fields + "&x=1"}).out,
            "HTTP/1.0 414 URI Too Long\nContent-Type: text/plain\n\n" + tooMany);
}

TEST(QsearchRun, AProgramThatCannotLoadThePluginSaysSo) {
  zeltest::ScratchDir dir("qsrun");
  RunResult r = RunHarness(dir, {"--query", "a"}, "/nonexistent/qsearch.so");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("/nonexistent/qsearch.so"), std::string::npos) << r.err;
}

// The plug-in exports its service function and its body only; the web
// server's calls are left to the program that loads it.
TEST(PluginObject, ExportsTheTwoEntryPointsOnly) {
  zeltest::ScratchDir dir("qsnm");
  std::string cmd = std::string("nm -D --defined-only ") + QS_PLUGIN + " >" + dir.P("def") + " && nm -D --undefined-only " +
                    QS_PLUGIN + " >" + dir.P("undef");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::istringstream def(dir.Read("def"));
  std::vector<std::string> functions;
  std::string line;
  while (std::getline(def, line))
    if (line.find(" T ") != std::string::npos) functions.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(functions, (std::vector<std::string>{"KorvelCardaSearch", "adapter_nsapi_entryproc"}));
  std::string undef = dir.Read("undef");
  for (const char* name : {"pblock_findval", "pblock_nvinsert", "_pblock_fr", "param_free", "request_header",
                           "http_status", "http_start_response", "http_uri2url", "net_write", "netbuf_next",
                           "log_error"})
    EXPECT_NE(undef.find(std::string(" U ") + name + "\n"), std::string::npos) << name;
}

}  // namespace
