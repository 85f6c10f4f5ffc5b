// The echo plug-in (qsearch_echo.so) for the host's tests: the plug-in's
// two entry points and its unload, as server/plugin/qsearch_entry.cpp has
// them, over a stand-in application that answers every request with what
// the adapter decoded.
//
// Attributes it acts on (before the echo): status=TEXT sets the status
// line, ctype=TYPE the content type, clen=N the content length,
// header=NAME:VALUE another header, var=NAME asks a server variable,
// sleep=MS waits (at most 10 s), bytes=N writes N bytes after the echo,
// silent returns without writing anything.
// The echo: "calls=<requests so far> inits=<start-ups>", then one line per
// attribute, "name=value" or "name=(null)" without "=", then for each
// var=NAME "var NAME=value" or "var NAME none".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "server/adapter/nsapi_adapter.h"

extern "C" {
int KorvelCardaSearch(pblock* pb, Session* sn, Request* rq);
int adapter_nsapi_entryproc(pblock* pb, Session* sn, Request* rq);
}

namespace {

std::atomic<int> g_inits{0};
std::atomic<int> g_calls{0};

int EchoInit(CHttpAdapter*, int, char**, char*, int) {
  ++g_inits;
  return 0;
}

int EchoCleanup() { return 0; }

int EchoRequest(CHttpAdapter* a) {
  int call = ++g_calls;
  if (a->FindAttributeValue("silent", nullptr)) return 1;
  int n = a->GetAttributeCount();
  long bytes = 0;
  for (int i = 0; i < n; ++i) {
    char *name, *value;
    a->GetAttribute(i, &name, &value);
    if (!value) continue;
    if (std::strcmp(name, "status") == 0) a->SetResponseHeader("", value);
    if (std::strcmp(name, "ctype") == 0) a->SetResponseHeader("Content-Type", value);
    if (std::strcmp(name, "clen") == 0) a->SetResponseHeader("Content-Length", value);
    if (std::strcmp(name, "header") == 0) {
      std::string h(value);
      size_t colon = h.find(':');
      if (colon != std::string::npos) a->SetResponseHeader(h.substr(0, colon).c_str(), h.c_str() + colon + 1);
    }
    if (std::strcmp(name, "sleep") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(std::atol(value), 10000L)));
    if (std::strcmp(name, "bytes") == 0) bytes = std::atol(value);
  }
  std::string out = "calls=" + std::to_string(call) + " inits=" + std::to_string(g_inits.load()) + "\n";
  for (int i = 0; i < n; ++i) {
    char *name, *value;
    a->GetAttribute(i, &name, &value);
    out += std::string(name) + "=" + (value ? value : "(null)") + "\n";
  }
  for (int i = 0; i < n; ++i) {
    char *name, *value;
    a->GetAttribute(i, &name, &value);
    if (std::strcmp(name, "var") != 0 || !value) continue;
    char buf[1024];
    unsigned long size = sizeof buf;
    if (a->GetServerVariable(value, buf, &size)) out += std::string("var ") + value + "=" + buf + "\n";
    else out += std::string("var ") + value + " none\n";
  }
  if (!a->Write(out.data(), out.size())) return 4;
  if (bytes <= 0) return 1;
  std::string block(64 * 1024, 0);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char('a' + i % 26);
  while (bytes > 0) {
    unsigned long part = static_cast<unsigned long>(std::min<long>(bytes, long(block.size())));
    if (!a->Write(block.data(), part)) return 4;
    bytes -= long(part);
  }
  return 1;
}

constinit CNsapiService g_service{HttpAppTable{&EchoInit, &EchoRequest, &EchoCleanup}};

__attribute__((destructor)) void PluginUnload() { g_service.Unload(); }

}  // namespace

extern "C" int adapter_nsapi_entryproc(pblock* pb, Session* sn, Request* rq) {
  return g_service.Serve(pb, sn, rq);
}

extern "C" int KorvelCardaSearch(pblock* pb, Session* sn, Request* rq) {
  return adapter_nsapi_entryproc(pb, sn, rq);
}
