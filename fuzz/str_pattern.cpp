// Fuzz harness of escapes, wildcards and the small text parsers. The first
// byte holds options (bit 0 case-insensitive, bit 1 exact words); the rest
// is split at its first newline into a pattern and a text.
//   escapes:   STR_strParse of both parts; the bytes it gives, escaped
//              again by STR_strUnparse, must parse back to the same bytes;
//   wildcards: STR_wildcard_test, STR_wildcard_prefix, STR_wildcard_match
//              of the pattern against the text, STR_subtoken;
//   prefixes and command lines: STR_pfxget, STR_prefix, UTL_makeargv.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/text/str.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv || size == 0) return 0;
  unsigned opts = data[0];
  std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nl = all.find('\n');
  std::string pat = all.substr(0, nl);
  std::string text = nl == std::string::npos ? std::string() : all.substr(nl + 1);

  // Escapes round trip.
  for (const std::string* s : {&pat, &text}) {
    std::vector<char> bytes(s->size() + 1), esc(4 * s->size() + 1), back(s->size() + 1);
    int n = STR_strParse(gsv, s->data(), int(s->size()), bytes.data(), int(bytes.size()));
    if (n < 0) continue;
    int e = STR_strUnparse(gsv, bytes.data(), n, esc.data(), int(esc.size()));
    if (e < 0) __builtin_trap();  // 4 * size + 1 always suffices
    int m = STR_strParse(gsv, esc.data(), e, back.data(), int(back.size()));
    if (m != n || std::memcmp(back.data(), bytes.data(), size_t(n)) != 0) __builtin_trap();
  }

  // Wildcards over NUL-terminated texts.
  std::string p = pat.c_str(), t = text.c_str();
  int prefix = 0;
  STR_wildcard_test(gsv, p.c_str(), -1);
  STR_wildcard_test(gsv, pat.data(), int(pat.size()));
  STR_wildcard_prefix(gsv, p.c_str(), &prefix);
  STR_wildcard_match(gsv, p.c_str(), t.c_str(), -1, opts & 1);
  STR_wildcard_match(gsv, p.c_str(), text.data(), int(text.size()), opts & 1);
  STR_subtoken(gsv, t.c_str(), p.c_str(), opts & 2);
  STR_substr(gsv, text.data(), pat.data(), int(text.size()), int(pat.size()));
  STR_isubstr(gsv, t.c_str(), p.c_str(), -1, -1);

  // Dotted prefixes and command lines.
  char name[16], pre[32], rest[64];
  STR_pfxget(gsv, t.c_str(), name, sizeof name);
  STR_prefix(gsv, t.c_str(), "dflt", pre, sizeof pre, rest, sizeof rest);
  std::vector<char> line(t.begin(), t.end());
  line.push_back(0);
  char* argv[9];
  int argc = 0;
  UTL_makeargv(gsv, line.data(), argv, &argc, 9);
  return 0;
}
