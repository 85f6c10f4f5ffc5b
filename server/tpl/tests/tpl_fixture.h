// Test fixture of the templates: a delivery that captures the page,
// property stores on a name-space stack, and Render(), which parses and
// runs a template text.
#ifndef QSEARCH_SERVER_TPL_TESTS_TPL_FIXTURE_H
#define QSEARCH_SERVER_TPL_TESTS_TPL_FIXTURE_H

#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/adapter/http_adapter.h"
#include "server/namesp/namespace.h"
#include "server/namesp/propstore.h"
#include "server/service/delivery.h"
#include "server/tpl/tpl.h"
#include "tests/support/support.h"

namespace tpltest {

// ---- the delivery over an adapter that captures the page ----------------------

class CaptureAdapter : public CHttpAdapter {
 public:
  int GetServerVariable(const char*, char*, unsigned long*) override { return 0; }
  int IsPersistent() override { return 0; }
  int ReadClient(void*, unsigned long*) override { return 0; }
  int WriteClient(const void* data, unsigned long len) override {
    out.append(static_cast<const char*>(data), len);
    return 1;
  }
  int WriteBeginImp() override { return 1; }
  int ResponseEnd() override { return 1; }
  std::string out;
};

// The request's real delivery; the page in `out`.
struct Capture {
  Capture() { EXPECT_EQ(VDlvAdapterCreate(&dlv, &adapter), 0); }
  ~Capture() { VDlvAdapterDestroy(dlv); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  CaptureAdapter adapter;
  _VDelivery* dlv = nullptr;
  std::string& out = adapter.out;
};

// What the delivery makes of a text in an error block.
inline std::string HtmlEsc(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default: o += c;
    }
  }
  return o;
}

// ---- name spaces ------------------------------------------------------------------

// A settable store named `name` whose sets copy names and strings.
class Store : public VNSPropStore {
 public:
  explicit Store(const char* name) {
    SetName(name, 1);
    CreateNSStruct(&rec_);
  }
  _NameSpace* rec() { return rec_; }
  void Add(const char* name, const char* text) { Set(name, Str(text)); }
  void Add(const char* name, int v) {
    _NsProp p{};
    p.type = NSPROP_INT;
    p.value.i = v;
    Set(name, p);
  }
  void AddDouble(const char* name, double v) {
    _NsProp p{};
    p.type = NSPROP_DOUBLE;
    p.value.d = v;
    Set(name, p);
  }
  void Add(const char* name, Store* ns) {
    _NsProp p{};
    p.type = NSPROP_NAMESPACE;
    p.value.ns = ns->rec();
    Set(name, p);
  }
  // A property as text ("" when missing; integers in decimal).
  std::string Text(const char* name, int index = NS_INDEX_NONE) {
    _NsProp p{};
    if (GetPropByName(name, &p, index) != 0) return "";
    if (p.type == NSPROP_INT) return std::to_string(p.value.i);
    if (p.type == NSPROP_LIST) return "list of " + std::to_string(p.count);
    const char* str = NsPropStr(&p);
    return str ? str : "";
  }

 private:
  static _NsProp Str(const char* text) {
    _NsProp p{};
    p.type = NSPROP_STRING3;
    p.value.str = text;
    return p;
  }
  void Set(const char* name, _NsProp p) {
    _SetNsPropArg a{NS_INDEX_NONE, 1, 0, 1};
    ASSERT_EQ(SetProp(name, &p, &a), 0);
  }
  _NameSpace* rec_ = nullptr;
};

// ---- parsing and running ----------------------------------------------------------

// A kernel record, a captured page, a stack with "Config", "Request" and
// the template's own "Formatter" name space, and a scratch folder for
// template files.
class TplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zeltest::StartKernel(&gsv), 0);
    stack.Push(config.rec(), nullptr);
    stack.Push(request.rec(), nullptr);
    stack.Push(own.rec(), nullptr);
  }
  void TearDown() override {
    if (gsv) UTL_destroy(gsv, 1);
  }
  _Tpl Record(const char* file = "t.htm") {
    _Tpl t;
    t.gsv = gsv;
    t.ns = own.rec();
    t.repos = stack.GetNsRepos();
    t.dlv = cap.dlv;
    t.component = "Formatter";
    t.file = file;
    t.max_text = max_text;
    t.max_loops = max_loops;
    return t;
  }
  // Parses `text` as the file t.htm of the scratch folder; runs it when it
  // parsed. The page (and error blocks) go to cap.out; returns the result
  // of the parse, or else of the run.
  int Render(const std::string& text, int quiet = 0) {
    cap.out.clear();
    _Tpl t = Record();
    t.quiet = quiet;
    std::string path = dir.P("t.htm");
    int rc = TplNewText(path.c_str(), text.data(), text.size(), &t);
    if (rc != TPL_OK) return rc;
    rc = TplEvalDlv(&t);
    TplFree(gsv, t.tree);
    return rc;
  }
  size_t Depth() {
    size_t n = 0;
    VNSStackIter it(&stack);
    while (it.GetNextNameSpace()) n++;
    return n;
  }
  std::string Out(const std::string& text) {
    Render(text);
    return cap.out;
  }

  _GsvRec* gsv = nullptr;
  long max_text = 0;   // the runs' bound of text (0: none)
  long max_loops = 0;  // the runs' bound of loop turns (0: none)
  Capture cap;
  Store config{"Config"}, request{"Request"}, own{"Formatter"};
  VNameSpaceStack stack;
  zeltest::ScratchDir dir{"tpltest"};
};

}  // namespace tpltest

#endif
