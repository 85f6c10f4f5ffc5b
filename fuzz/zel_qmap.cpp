// Fuzz harness: query text from outside through the interface's query
// front ends. Each line of the input is one term: its first byte picks the
// weight ('+' required, '-' excluded, a digit d weight 10 * d, anything
// else full weight) and the parser (by its value modulo 3: simple, engine
// syntax, free text); the rest is the term's text. Every term is parsed on
// its own by its parser, then all terms go through one query map. A result
// of 0 must come with a text; a failure must leave no output.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zel_engine.h"
#include "engine/api/zelsearch_int.h"

namespace {

ZelSessionRec* Session() {
  static ZelSessionRec* s = [] {
    _ZelSessionNewArg a{};
    ZelRecInit(&a);
    a.home = ZEL_BUILD_INSTALL_DIR;
    a.msg_cb = reinterpret_cast<ZelAnyFn>(~uintptr_t(0));  // no messages
    ZelSessionRec* out = nullptr;
    if (ZelSessionNew(&out, &a) != 0) abort();
    return out;
  }();
  return s;
}

void* const kParsers[3] = {ZEL_QP_SIMPLE2, ZEL_QP_ENGINE, ZEL_QP_FREETEXT};

uint16_t Weight(unsigned char c) {
  if (c == '+') return ZEL_W_REQUIRED;
  if (c == '-') return ZEL_W_EXCLUDED;
  if (c >= '0' && c <= '9') return uint16_t((c - '0') * 10);
  return ZEL_W_FULL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZelSessionRec* s = Session();
  std::vector<std::string> texts;
  std::vector<_ZelQueryMapTerm> terms;
  std::string in(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at < in.size() && texts.size() < 64;) {
    size_t nl = in.find('\n', at);
    std::string line = in.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? in.size() : nl + 1;
    if (line.empty()) continue;
    texts.push_back(std::string(line.c_str() + 1));  // up to an inner NUL
    terms.push_back({nullptr, kParsers[(unsigned char)line[0] % 3], Weight(line[0])});
  }
  for (size_t i = 0; i < terms.size(); i++) {
    terms[i].text = texts[i].c_str();
    CrdTopHandle tree = 0;
    if (ZelQParserParse(s, terms[i].arg, terms[i].text, &tree, 0, 0) == 0 && tree)
      CRDbplus_delete(ZelSessionGetGsv(s), tree);
    ZelSysErrorX(s->engine, 0);
  }
  if (terms.empty()) return 0;
  std::vector<_ZelQueryMapTerm*> ptrs;
  for (auto& t : terms) ptrs.push_back(&t);
  _ZelQueryMapArg a{};
  ZelRecInit(&a);
  a.mode = ZEL_QMAP_PARSER;
  a.count = uint16_t(ptrs.size());
  a.terms = ptrs.data();
  _ZelQueryMapOut* out = nullptr;
  int rc = ZelQueryMap(s, &a, &out);
  if (rc == 0 && (!out || !out->text)) abort();
  if (rc != 0 && out) abort();
  if (out) ZelQueryMapFree(out);
  return 0;
}
