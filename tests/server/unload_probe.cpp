// The plug-in's unload at process end: one search request through
// qsearch.so, then a normal exit.
//
//   server_unload_probe SCRATCH_DIR
//
// The program loads the plug-in as a web server does and calls its service
// function once (the demo's configuration over a collection that mkcoll
// makes of the client fixtures in SCRATCH_DIR), then exits without
// unloading it, as a server process ends. The C++ runtime then destroys
// the static objects of the plug-in and of every library it loaded before
// the plug-in's own unload (PluginUnload, a destructor of the shared
// object) runs: the order in which it runs at a server's exit when the
// engine is linked statically into qsearch.so, or when the object cannot
// be unloaded. Everything the unload touches must still be alive then;
// under AddressSanitizer a read of freed memory makes the exit status
// non-zero. Exit status 0: the request was answered with its results and
// the unload was clean; 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/nsapi/nsapi_host.h"
#include "server/host/plugin_load.h"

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

  // The engine's install tree (found beside the running program, which
  // lies outside it).
  setenv("ZEL10ZELHOME", ZEL_BUILD_INSTALL_DIR, 1);
  qshost::Plugin plugin;
  if (!qshost::LoadPlugin("server_unload_probe", QS_PLUGIN, &plugin)) return 1;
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
    r.Call(plugin.service);
  }
  if (out.status != 200 || out.body.find("Apples of the North") == std::string::npos) {
    std::fprintf(stderr, "server_unload_probe: no results (status %d)\n%s\n", out.status,
                 out.body.c_str());
    return 1;
  }
  std::printf("answered %d, %zu bytes; unloading at exit\n", out.status, out.body.size());
  return 0;  // the plug-in stays loaded: it is unloaded at exit
}
