// Template benchmark: a 30 KB result page with a FOREACH over 100
// documents of 8 variables each, run through the formatter component with
// the parsed tree cached and without the cache (parsed on every request).
// Prints microseconds per page for both, the page size, and the heap in
// use before and after the timed requests (it must not grow with them).
//
// Usage: bench_qs_tpl_bench [requests [cached|uncached]]   (default 2000,
// both). One mode alone suits `perf stat`: instructions per page are
// steadier than time on a busy machine.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/drivers/drv.h"
#include "engine/base/kernel/utl.h"
#include "server/adapter/http_adapter.h"
#include "server/namesp/namespace.h"
#include "server/namesp/propstore.h"
#include "server/service/delivery.h"
#include "server/tpl/formatter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDocs = 100;
const char* const kFields[] = {"TITLE", "SCORE", "URL_HTML", "URL", "MimeType", "Author", "Date", "Size"};

class CountingAdapter : public CHttpAdapter {
 public:
  int GetServerVariable(const char*, char*, unsigned long*) override { return 0; }
  int IsPersistent() override { return 0; }
  int ReadClient(void*, unsigned long*) override { return 0; }
  int WriteClient(const void*, unsigned long len) override {
    bytes += len;
    return 1;
  }
  int WriteBeginImp() override { return 1; }
  int ResponseEnd() override { return 1; }
  size_t bytes = 0;
};

// A store whose sets copy names and strings.
class Store : public VNSPropStore {
 public:
  explicit Store(const char* name) {
    SetName(name, 1);
    CreateNSStruct(&rec);
  }
  void Text(const char* name, const std::string& v) {
    _NsProp p{};
    p.type = NSPROP_STRING3;
    p.value.str = v.c_str();
    _SetNsPropArg a{NS_INDEX_NONE, 1, 0, 1};
    SetProp(name, &p, &a);
  }
  void Ns(const char* name, _NameSpace* ns) {
    _NsProp p{};
    p.type = NSPROP_NAMESPACE;
    p.value.ns = ns;
    _SetNsPropArg a{NS_INDEX_NONE, 1, 0, 0};
    SetProp(name, &p, &a);
  }
  _NameSpace* rec = nullptr;
};

std::string ResultTemplate() {
  std::string t = "<html><head><title>Results</title></head><body>\n";
  t += "<p>Documents <% Result.DocsStart %>-<% Result.DocsEnd %> of <% Result.DocsFound %></p>\n";
  t += "<table>\n<% rank = 1 %>\n<% FOREACH d IN Result.Documents %>\n<tr>";
  for (const char* f : kFields) {
    t += "<td class=\"";
    t += f;
    t += "\"><% PrintHtmlEsc(d.";
    t += f;
    t += ") %></td>";
  }
  t += "<td><% rank %></td></tr>\n<% rank = rank + 1 %>\n<% ENDFOR %>\n</table>\n";
  // Static text up to 30 KB, as real pages carry (styles, scripts, forms).
  std::string pad = "<div class=\"footer\">A line of the page's fixed text, as headers, styles "
                    "and forms make it.</div>\n";
  while (t.size() < 30 * 1024) t += pad;
  return t + "</body></html>\n";
}

size_t InUse() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 2000;
  if (n < 1) n = 2000;
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  _GsvRec* gsv = nullptr;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0) return 1;

  char dir[] = "/tmp/tplbenchXXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string path = std::string(dir) + "/r.htm";
  std::string text = ResultTemplate();
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  Store config("Config"), request("Request"), result("Result");
  config.Text("TemplateDir", dir);
  request.Text("Template", "r.htm");
  result.Text("DocsStart", "1");
  result.Text("DocsEnd", "100");
  result.Text("DocsFound", "1234");
  std::vector<std::unique_ptr<Store>> docs;
  for (int i = 0; i < kDocs; i++) {
    docs.push_back(std::make_unique<Store>("doc"));
    for (const char* f : kFields) docs.back()->Text(f, std::string(f) + " of <doc> " + std::to_string(i));
    result.Ns("Documents", docs.back()->rec);
  }
  Store cached("Web");
  cached.Text("EnableScriptCache", "Yes");

  const DriverAttr env[] = {{"GSV", gsv}, {nullptr, nullptr}};
  void* data = nullptr;
  if (VSNFormatterCreate(&data, 0, nullptr, env) != 0) return 1;

  auto request_once = [&](bool cache, size_t* bytes) {
    VNameSpaceStack st;
    st.Push(config.rec, nullptr);
    if (cache) st.Push(cached.rec, nullptr);
    st.Push(request.rec, nullptr);
    st.Push(result.rec, nullptr);
    CountingAdapter a;
    _VDelivery* dlv = nullptr;
    VDlvAdapterCreate(&dlv, &a);
    int rc = VSNFormatterProcess(data, nullptr, st.GetNsRepos(), dlv, nullptr);
    _NameSpace* own = nullptr;
    st.Pop(&own);
    if (own && own != result.rec) own->_free(own);
    VDlvAdapterDestroy(dlv);
    *bytes = a.bytes;
    return rc;
  };

  std::string only = argc > 2 ? argv[2] : "";
  for (bool cache : {true, false}) {
    if (!only.empty() && only != (cache ? "cached" : "uncached")) continue;
    size_t bytes = 0;
    for (int i = 0; i < 20; i++) request_once(cache, &bytes);  // warm up (and fill the cache)
    size_t before = InUse();
    auto t0 = Clock::now();
    int failed = 0;
    for (long i = 0; i < n; i++) failed += request_once(cache, &bytes) != 0;
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / double(n);
    size_t after = InUse();
    std::printf("%-8s %8.1f us/page  page %zu bytes  heap in use %zu -> %zu bytes (%+.1f per request)%s\n",
                cache ? "cached" : "uncached", us, bytes, before, after,
                (double(after) - double(before)) / double(n), failed ? "  FAILED" : "");
  }
  VSNFormatterDestroy(data, 0);
  unlink(path.c_str());
  rmdir(dir);
  UTL_destroy(gsv, 1);
  return 0;
}
