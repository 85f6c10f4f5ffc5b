// The floor of the host benchmark (bench/qs_host_load.sh): a plain
// libmicrohttpd server with the host's threading (a thread per
// connection, poll, 127.0.0.1) whose handler answers every request at once
// with the bytes the echo plug-in sends for "/qsearch?a=1", streamed the
// same way (size unknown). Prints "listening on 127.0.0.1:<port>", stops on
// SIGTERM or SIGINT.
//
// Usage: bench_qs_mhd_floor
#include <arpa/inet.h>
#include <microhttpd.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kBody[] = "calls=1000000 inits=1\na=1\n";

struct Cursor {
  size_t pos = 0;
};

ssize_t Read(void* cls, uint64_t, char* buf, size_t max) {
  Cursor* c = static_cast<Cursor*>(cls);
  size_t left = sizeof kBody - 1 - c->pos;
  if (left == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  size_t n = left < max ? left : max;
  std::memcpy(buf, kBody + c->pos, n);
  c->pos += n;
  return ssize_t(n);
}

void Free(void* cls) { delete static_cast<Cursor*>(cls); }

enum MHD_Result Answer(void*, MHD_Connection* con, const char*, const char*, const char*, const char*,
                       size_t* upload_size, void** state) {
  if (!*state) {
    *state = con;  // the first call only sees the headers
    return MHD_YES;
  }
  if (*upload_size) {
    *upload_size = 0;
    return MHD_YES;
  }
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, Read, new Cursor, Free);
  MHD_add_response_header(r, "Content-Type", "text/html");
  enum MHD_Result rc = MHD_queue_response(con, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return rc;
}

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG, 0,
      nullptr, nullptr, Answer, nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
      MHD_OPTION_CONNECTION_LIMIT, 1000u, MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_END);
  if (!d) return 2;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  std::printf("listening on 127.0.0.1:%u\n", info ? unsigned(info->port) : 0u);
  std::fflush(stdout);
  int sig;
  sigwait(&stop, &sig);
  MHD_stop_daemon(d);
  return 0;
}
