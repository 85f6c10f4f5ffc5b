// The plug-in's unload after the process's own clean-up: one search
// request through the service function, then a normal exit.
//
//   server_unload_probe SCRATCH_DIR
//
// The program links the plug-in's code and calls its service function the
// way a web server does (the demo's configuration over a collection that
// mkcoll makes of the client fixtures in SCRATCH_DIR). Its unload
// (PluginUnload, a destructor of the plug-in's code) then runs at exit
// after the C++ runtime has destroyed the function-local statics of every
// library: the order in which it runs when the engine is linked statically
// into qsearch.so and the server exits. Everything the unload touches must
// still be alive then; under AddressSanitizer a read of freed memory makes
// the exit status non-zero. Exit status 0: the request was answered with
// its results and the unload was clean; 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/nsapi/nsapi_host.h"
#include "server/adapter/nsapi_adapter.h"

namespace {

struct Capture : nsapi::ResponseSink {
  int status = 0;
  std::string body;
  int Start(int code, const char*, const pblock*) override {
    status = code;
    return REQ_PROCEED;
  }
  bool Write(const char* data, size_t len) override {
    body.append(data, len);
    return true;
  }
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: server_unload_probe SCRATCH_DIR\n");
    return 1;
  }
  std::string dir = argv[1], docs = dir + "/docs", ini = dir + "/tarnlow.ini";
  std::string cmd = "rm -rf '" + docs + "' && mkdir -p '" + dir + "' && '" + QS_MKCOLL + "' -q '" +
                    docs + "' '" + QS_DOCSTYLE + "' '" + ZEL_TEST_FIXTURES + "/client/docs' >/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "server_unload_probe: mkcoll failed\n");
    return 1;
  }
  std::ifstream in(std::string(ZEL_SOURCE_ROOT_DIR) + "/server/demo/tarnlow.ini.in");
  std::stringstream text;
  text << in.rdbuf();
  std::string conf = Replace(text.str(), "@ZELHOME@", ZEL_BUILD_INSTALL_DIR);
  conf = Replace(conf, "@TEMPLATES@", std::string(ZEL_BUILD_INSTALL_DIR) + "/share/qsearch/templates");
  std::ofstream(ini) << Replace(conf, "@DOCS@", docs);

  // The engine's install tree (the plug-in finds it beside itself; this
  // program lies outside it).
  setenv("ZEL10ZELHOME", ZEL_BUILD_INSTALL_DIR, 1);
  nsapi::SetServerUrl("http://127.0.0.1:80");
  Capture out;
  {
    nsapi::HostRequest r(&out);
    pblock_nvinsert("method", "GET", r.rq.reqpb);
    pblock_nvinsert("uri", "/qsearch", r.rq.reqpb);
    pblock_nvinsert("protocol", "HTTP/1.0", r.rq.reqpb);
    pblock_nvinsert("query", "Template=results.htm&QueryText=apple", r.rq.reqpb);
    pblock_nvinsert("path-info", "", r.rq.vars);
    pblock_nvinsert("ip", "127.0.0.1", r.sn.client);
    pblock_nvinsert("configPath", ini.c_str(), r.pb);
    r.Call(KorvelCardaSearch);
  }
  if (out.status != 200 || out.body.find("Apples of the North") == std::string::npos) {
    std::fprintf(stderr, "server_unload_probe: no results (status %d)\n%s\n", out.status,
                 out.body.c_str());
    return 1;
  }
  std::printf("answered %d, %zu bytes; unloading at exit\n", out.status, out.body.size());
  return 0;
}
