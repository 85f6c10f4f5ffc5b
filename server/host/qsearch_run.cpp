// qsearch_run: runs one request through the search plug-in without a web
// server and prints the response: "HTTP/1.0 <code> <text>", the headers,
// an empty line and the body.
//
//   qsearch_run [--plugin FILE] [--method GET|POST|...] [--query TEXT]
//               [--header name=value]... [--body-file FILE]
//               [--refuse-header NAME]... [--param name=value]...
//
// The plug-in is <program folder>/../lib/qsearch.so unless --plugin names
// another. --refuse-header makes the server refuse that request header, as
// a web server may. Exit status 0 when the plug-in ran, 2 when it could not
// be loaded or the command line is wrong.
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/nsapi/nsapi_host.h"
#include "server/host/plugin_load.h"

namespace {

struct Printer : nsapi::ResponseSink {
  int Start(int status, const char* reason, const pblock* hdrs) override {
    std::printf("HTTP/1.0 %d %s\n", status, reason ? reason : "");
    for (pb_entry* e = hdrs ? hdrs->head : nullptr; e; e = e->next)
      std::printf("%s: %s\n", nsapi::WireName(e->param->name).c_str(), e->param->value);
    std::printf("\n");
    return REQ_PROCEED;
  }
  // A short write gives false, so a closed or full output shows up as a failed write and not as a
  // complete body.
  bool Write(const char* data, size_t len) override {
    return std::fwrite(data, 1, len, stdout) == len;
  }
};

int Usage(const char* why) {
  std::fprintf(stderr, "qsearch_run: %s\n", why);
  std::fprintf(stderr,
               "usage: qsearch_run [--plugin FILE] [--method METHOD] [--query TEXT]\n"
               "                   [--header name=value]... [--body-file FILE]\n"
               "                   [--refuse-header NAME]... [--param name=value]...\n");
  // Returning 2 lets main end with "return Usage(...)", so the message and the exit status stay
  // together.
  return 2;
}

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string DefaultPlugin() {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length n. A
  // program at /opt/q/bin/qsearch_run gives /opt/q/bin/../lib/qsearch.so.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "qsearch.so";
  std::string dir(self, size_t(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../lib/qsearch.so";
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = DefaultPlugin(), method = "GET", body_file;
  // Null means that --query was not given. An empty --query value still gives a non-null pointer,
  // and the request then carries an empty query entry.
  const char* query = nullptr;
  std::string query_text;
  std::vector<std::pair<std::string, std::string>> headers, params;
  std::vector<std::string> refused;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Each option takes a value, so this check comes before the option is recognised: a last
    // argument "--foo" is reported as a missing value, not as an unknown option.
    if (i + 1 >= argc) return Usage(("missing value of " + a).c_str());
    std::string v = argv[++i];
    std::string n, val;
    if (a == "--plugin") {
      plugin = v;
    } else if (a == "--method") {
      method = v;
    } else if (a == "--query") {
      query_text = v;
      query = query_text.c_str();
    } else if (a == "--header" || a == "--param") {
      // Header names are stored in lower case because the content-length lookup and the removal of
      // refused headers search in lower case. Parameter names keep their case.
      if (!qshost::SplitPair(v, &n, &val)) return Usage((a + " wants name=value").c_str());
      (a == "--header" ? headers : params).emplace_back(a == "--header" ? Lower(n) : n, val);
    } else if (a == "--body-file") {
      body_file = v;
    } else if (a == "--refuse-header") {
      refused.push_back(v);
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }

  std::string body;
  bool has_body = false;
  if (!body_file.empty()) {
    std::ifstream in(body_file, std::ios::binary);
    if (!in) return Usage(("cannot read " + body_file).c_str());
    std::ostringstream s;
    // An empty file sets the fail state of s, but s.str() still gives "", so it counts as an empty
    // body with has_body true.
    s << in.rdbuf();
    body = s.str();
    if (body.size() > size_t(INT_MAX)) return Usage("the body file is too large");
    has_body = true;
  }

  qshost::Plugin p;
  if (!qshost::LoadPlugin("qsearch_run", plugin, &p)) return 2;
  nsapi::SetServerUrl("http://127.0.0.1:80");
  int rc;
  {
    // The request and its sink live in this inner block so that they are destroyed before dlclose
    // unloads the plug-in.
    Printer out;
    nsapi::HostRequest r(&out);
    pblock_nvinsert("method", method.c_str(), r.rq.reqpb);
    pblock_nvinsert("uri", "/qsearch", r.rq.reqpb);
    pblock_nvinsert("protocol", "HTTP/1.0", r.rq.reqpb);
    if (query) pblock_nvinsert("query", query, r.rq.reqpb);
    pblock_nvinsert("path-info", "", r.rq.vars);
    pblock_nvinsert("ip", "127.0.0.1", r.sn.client);
    for (const auto& [n, v] : headers) nsapi::SetValue(r.rq.headers, n.c_str(), v.c_str());
    // The length is filled in only when no --header gave one, so a caller can send a differing
    // value. This runs before the refusals, so that a refused content-length is removed as well.
    if (has_body && !pblock_findval("content-length", r.rq.headers))
      pblock_nvinsert("content-length", std::to_string(body.size()).c_str(), r.rq.headers);
    // pblock_remove takes out one entry at a time and hands it over, so the loop runs until it
    // returns null and frees each entry, which also covers repeated headers.
    for (const std::string& h : refused) {
      r.RefuseHeader(h);
      while (pb_param* pp = pblock_remove(Lower(h).c_str(), r.rq.headers)) param_free(pp);
    }
    for (const auto& [n, v] : params) pblock_nvinsert(n.c_str(), v.c_str(), r.pb);
    r.SetBody(body);
    r.SetNoBody(method == "HEAD");
    rc = r.Call(p.service);
    if (!r.started()) {
      // An aborted call with an error status, say 404, prints that status with its reason. Other
      // outcomes without a started response, such as an abort with status 200, print the fixed 500
      // line.
      if (rc == REQ_ABORTED && r.status() >= 400 && r.status() <= 599)
        std::printf("HTTP/1.0 %d %s\n\n", r.status(), r.rq.statpb_reason ? r.rq.statpb_reason : "");
      else
        std::printf("HTTP/1.0 500 qsearch wrote no response\n\n");
    }
    std::fflush(stdout);
  }
  dlclose(p.handle);
  return 0;
}
