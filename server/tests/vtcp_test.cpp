// The TCP layer against real sockets on 127.0.0.1: a listening and a
// closed port, a peer that closes while data is sent, an interrupted wait,
// and the status texts.
#include "server/vredir/vtcp.h"
#include "tests/server/host.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using qstest::FreePort;


struct Alloc {
  VTcpAllocator *a = VTcpAllocatorNew("test");
  ~Alloc() { VTcpAllocatorDelete(a); }
};

struct Server {
  Alloc alloc;
  VSockServer *srv = nullptr;
  int port = 0;
  explicit Server(int flags = VTCP_LISTED) {
    port = FreePort();
    EXPECT_EQ(VTCP_OK, VSockServerCreate(&srv, alloc.a, nullptr, port, flags));
  }
  ~Server() { VSockServerDestroy(srv); }
};

TEST(VTcpTest, ClientAndServerExchangeBytes) {
  Server server;
  ASSERT_EQ(server.port, VSockServerPort(server.srv));
  Alloc alloc;
  VSock *c = nullptr;
  ASSERT_EQ(VTCP_OK, VSockConnect(&c, alloc.a, "127.0.0.1", server.port, 0));
  EXPECT_EQ(VTCP_OK, VSockServerPoll(server.srv, 2000));
  VSock *s = nullptr;
  ASSERT_EQ(VTCP_OK, VSockServerAccept(server.srv, &s, 2000));
  EXPECT_EQ(VTCP_OK, VSockSend(c, "hello", 5, 1000));
  char buf[16];
  size_t len = sizeof buf;
  ASSERT_EQ(VTCP_OK, VSockRecv(s, buf, &len, 2000));
  EXPECT_EQ("hello", std::string(buf, len));
  // Nothing more to read: the wait runs out.
  len = sizeof buf;
  EXPECT_EQ(VTCP_TIMEOUT, VSockRecv(s, buf, &len, 50));
  EXPECT_EQ(VTCP_TIMEOUT, VSockPeek(s, 20));
  // The peer closes: the next read says so.
  VSockDestroy(c);
  len = sizeof buf;
  EXPECT_EQ(VTCP_CLOSED, VSockRecv(s, buf, &len, 2000));
  // The server's list still holds S; destroying the server frees it.
}

TEST(VTcpTest, StatusesOfBadArgumentsAndFailedCalls) {
  Alloc alloc;
  VSock *c = nullptr;
  char buf[4];
  size_t len = 0;
  struct Row {
    const char *what;
    VTcpStatus got, want;
  } rows[] = {
      {"connect without an out-pointer", VSockConnect(nullptr, alloc.a, "127.0.0.1", 1, 0),
       VTCP_FAIL},
      {"send on no socket", VSockSend(nullptr, "x", 1, 0), VTCP_FAIL},
      {"receive into no room", VSockRecv(nullptr, buf, &len, 0), VTCP_FAIL},
      {"destroy of no socket", VSockDestroy(nullptr), VTCP_OK},
      {"accept on no server", VSockServerAccept(nullptr, &c, 0), VTCP_FAIL},
  };
  for (const Row &r : rows) EXPECT_EQ(r.want, r.got) << r.what;

  // A closed port: the connect fails with its error number.
  VTcpStatus st = VSockConnect(&c, alloc.a, "127.0.0.1", FreePort(), 0);
  EXPECT_EQ(VTCP_CONNECT, VTcpKind(st));
  EXPECT_EQ(ECONNREFUSED & 0xFF, VTcpErrno(st));
  EXPECT_EQ(nullptr, c);
  // A server that accepts only with a wait, asked to wait without limit.
  Server waiting(VTCP_ACCEPTWAIT);
  EXPECT_EQ(VTCP_WOULDBLOCK, VSockServerAccept(waiting.srv, &c, -1));
  EXPECT_EQ(VTCP_TIMEOUT, VSockServerAccept(waiting.srv, &c, 20));
  // A port another server listens on: the bind fails.
  Server first(0);
  VSockServer *second = nullptr;
  st = VSockServerCreate(&second, alloc.a, nullptr, first.port, 0);
  EXPECT_EQ(VTCP_BIND, VTcpKind(st));
  EXPECT_EQ(EADDRINUSE & 0xFF, VTcpErrno(st));
}

TEST(VTcpTest, PeerClosingWhileDataIsSentGivesClosed) {
  Server server;
  Alloc alloc;
  VSock *c = nullptr;
  ASSERT_EQ(VTCP_OK, VSockConnect(&c, alloc.a, nullptr, server.port, 0));
  VSock *s = nullptr;
  ASSERT_EQ(VTCP_OK, VSockServerAccept(server.srv, &s, 2000));
  VSockDestroy(s);
  // No SIGPIPE may reach this process: the send reports the close.
  std::string big(1 << 20, 'x');
  VTcpStatus st = VTCP_OK;
  for (int i = 0; i < 50 && st == VTCP_OK; ++i) st = VSockSend(c, big.data(), big.size(), 2000);
  EXPECT_EQ(VTCP_CLOSED, st);
  VSockDestroy(c);
}

void NoOp(int) {}

TEST(VTcpTest, InterruptedWaitSaysSo) {
  struct sigaction sa {}, old{};
  sa.sa_handler = NoOp;  // no SA_RESTART: the wait returns EINTR
  sigaction(SIGUSR1, &sa, &old);
  Server server;
  std::atomic<int> result{-100};
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = VSockServerPoll(server.srv, 10000);
    done = true;
  });
  pthread_t h = t.native_handle();
  while (!done) {
    pthread_kill(h, SIGUSR1);
    usleep(20000);
  }
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(VTCP_INTR, result.load());
}

TEST(VTcpTest, StatusTexts) {
  struct Row {
    VTcpStatus status;
    const char *text;
  } rows[] = {
      {VTCP_OK, nullptr},
      {VTCP_TIMEOUT, nullptr},
      {VTCP_INTR, nullptr},
      {VTCP_FAIL, "VTcp Pkg: Genric Error"},
      {VTCP_NOMEM, "VTcp Pkg: Out of memory"},
      {VTCP_CLOSED, "VTcp Pkg: Connection closed by remote host"},
      {VTCP_WOULDBLOCK, "VTcp Pkg: Will block on this call"},
  };
  for (const Row &r : rows) {
    const char *got = vtcpPkgErrorMsg(r.status);
    if (!r.text) EXPECT_EQ(nullptr, got) << r.status;
    else EXPECT_STREQ(r.text, got) << r.status;
  }
  // Other kinds give the system's text of their error number.
  EXPECT_STREQ(strerror(ECONNREFUSED), vtcpPkgErrorMsg(VTcpStatus(VTCP_CONNECT | ECONNREFUSED)));
  EXPECT_STREQ(strerror(EADDRINUSE), VSockServerErrorMsg(nullptr, VTcpStatus(VTCP_BIND | EADDRINUSE)));
}

}  // namespace
