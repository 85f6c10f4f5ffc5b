// A small backend server for the redirect tests, on the plug-in's own TCP
// layer. It answers every GET and POST with "HTTP/1.0 200 OK" and a plain
// text body that echoes the request: its first line, each header line as
// "header: <line>", then "body: <bytes>". It stops on SIGINT or SIGTERM.
//
//   backend -port N [-hang] [-fdcount FILE]   (or -port=N)
//
// -hang accepts connections and never answers them (the redirect's idle
// timeout test). -fdcount writes the number of open descriptors into FILE
// after each answer, so a test can see that nothing leaks. The first line on
// standard output is "backend: listening on 127.0.0.1:<port>".
#include "server/vredir/vtcp.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop_flag = 0;
void OnStop(int) { stop_flag = 1; }

int CountDescriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    --n;  // the folder's own descriptor
  }
  return n;
}

// Reads one request: the header up to its empty line and a body of its
// Content-Length. Gives false when the peer goes or stays silent.
bool ReadRequest(VSock *s, std::string &head, std::string &body) {
  std::string in;
  size_t end = std::string::npos;
  char buf[4096];
  while (end == std::string::npos) {
    size_t len = sizeof buf;
    if (VSockRecv(s, buf, &len, 5000) != VTCP_OK) return false;
    in.append(buf, len);
    end = in.find("\r\n\r\n");
  }
  head = in.substr(0, end);
  body = in.substr(end + 4);
  size_t want = 0;
  for (size_t p = 0; (p = head.find("\r\n", p)) != std::string::npos;) {
    p += 2;
    if (strncasecmp(head.c_str() + p, "Content-Length:", 15) == 0)
      want = strtoul(head.c_str() + p + 15, nullptr, 10);
  }
  while (body.size() < want) {
    size_t len = sizeof buf;
    if (VSockRecv(s, buf, &len, 5000) != VTCP_OK) return false;
    body.append(buf, len);
  }
  return true;
}

void Answer(VSock *s) {
  std::string head, body;
  if (!ReadRequest(s, head, body)) return;
  std::string out = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  size_t eol = head.find("\r\n");
  out += "backend: " + head.substr(0, eol) + "\n";
  while (eol != std::string::npos) {
    size_t next = head.find("\r\n", eol + 2);
    out += "header: " + head.substr(eol + 2, next == std::string::npos ? next : next - eol - 2) +
           "\n";
    eol = next;
  }
  out += "body: " + body + "\n";
  VSockSend(s, out.data(), out.size(), 5000);
}

}  // namespace

int main(int argc, char **argv) {
  int port = 0;
  bool hang = false;
  const char *fdcount = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-port") && i + 1 < argc) port = atoi(argv[++i]);
    else if (!strncmp(argv[i], "-port=", 6)) port = atoi(argv[i] + 6);
    else if (!strcmp(argv[i], "-hang")) hang = true;
    else if (!strcmp(argv[i], "-fdcount") && i + 1 < argc) fdcount = argv[++i];
    else {
      fprintf(stderr, "usage: backend -port N [-hang] [-fdcount FILE]\n");
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnStop;  // no SA_RESTART: a wait ends at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  VTcpAllocator *alloc = VTcpAllocatorNew("backend");
  VSockServer *srv = nullptr;
  VTcpStatus st = VSockServerCreate(&srv, alloc, nullptr, port, VTCP_LISTED);
  if (st != VTCP_OK) {
    fprintf(stderr, "backend: %s\n", vtcpPkgErrorMsg(st));
    return 1;
  }
  printf("backend: listening on 127.0.0.1:%d\n", VSockServerPort(srv));
  fflush(stdout);
  std::vector<VSock *> held;
  while (!stop_flag) {
    VSock *s = nullptr;
    if (VSockServerAccept(srv, &s, 200) != VTCP_OK) continue;
    if (hang) {
      held.push_back(s);  // kept open, never answered
      continue;
    }
    Answer(s);
    VSockDestroy(s);
    if (fdcount) {
      if (FILE *f = fopen(fdcount, "w")) {
        fprintf(f, "%d\n", CountDescriptors() - 1);
        fclose(f);
      }
    }
  }
  VSockServerDestroy(srv);  // closes the held sockets too
  VTcpAllocatorDelete(alloc);
  return 0;
}
