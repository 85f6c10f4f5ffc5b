// Fuzz harness of the display pipeline over document bytes: hardwired
// lexer -> highlight stream -> format stream. Byte 0 picks the chunk limit
// (2..257), byte 1 the query of a small set (word, wildcard, stem, phrase,
// Near, Paragraph); the rest is the document. Checks what every reader
// relies on: chunks stay below the limit, and every highlight stretch is
// the text found at its offset in the delivered text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/index/docpipe.h"
#include "engine/index/dstr.h"
#include "engine/index/dstrfmt.h"
#include "engine/query/crd.h"
#include "engine/query/hl.h"
#include "engine/query/pqcarda.h"
#include "engine/query/tpop.h"
#include "fuzz/fuzz_util.h"

namespace {

std::vector<CrdTopHandle> Queries(_GsvRec* gsv) {
  std::vector<CrdTopHandle> out;
  if (CRD_generic_startup(gsv, nullptr, nullptr) < 0) return out;
  PqParserCfg cfg{};
  cfg.autoop = 1;
  cfg.autowild = 1;
  cfg.defleaf = TPOP_WORD;
  cfg.defphrs = TPOP_PHRASE;
  cfg.defcomb = TPOP_ACCRUE;
  for (const char* q : {"a", "a*", "'ab'", "\"a b\"", "a Near/3 b", "a Paragraph b"}) {
    CrdTopHandle h = 0;
    if (PqStrToCarda(gsv, q, &cfg, nullptr, &h, nullptr) == 0) out.push_back(h);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  static std::vector<CrdTopHandle> queries = gsv ? Queries(gsv) : std::vector<CrdTopHandle>{};
  if (!gsv || queries.empty() || size < 2) return 0;
  int max = 2 + data[0];
  CrdTopHandle q = queries[data[1] % queries.size()];
  Dstr *buf = nullptr, *lx = nullptr, *hl = nullptr, *fmt = nullptr;
  if (DSTR_BUF_create(gsv, &buf, data + 2, long(size - 2)) != 0) return 0;
  if (DSTR_LEX_create(gsv, &lx) != 0) return DSTR_destroy(gsv, buf), 0;
  lx->input = buf;
  if (DstrHlCreate(gsv, &hl, 0, nullptr, q) != 0) return DSTR_destroy(gsv, lx), 0;
  hl->input = lx;
  DstrFmtOptions o;
  o.max_size = max;
  if (DstrFmtCreate(gsv, &fmt, &o) != 0) return DSTR_destroy(gsv, hl), 0;
  fmt->input = hl;
  DstrDocRef ref{nullptr, 0, nullptr, 0};
  std::string text;
  struct Stretch {
    long off;
    std::string text;
  };
  std::vector<Stretch> stretches;
  if (DSTR_init(gsv, fmt, &ref) == 0) {
    for (int c; (c = DSTR_getc(gsv, fmt)) >= 0;) {
      if (c == DSTR_TOK_CHUNK) {
        auto* ch = static_cast<DstrChunk*>(fmt->value);
        if (ch->len > max - 1) std::abort();
        text.append(ch->text, size_t(ch->len));
      } else if (c == DSTR_TOK_STRETCH) {
        auto* st = static_cast<DstrStretch*>(fmt->value);
        if (st->offset != long(text.size())) std::abort();
        stretches.push_back({long(st->offset), std::string(st->text, size_t(st->len))});
        text.append(st->text, size_t(st->len));
      } else {
        std::abort();  // a reader gets text and stretches only
      }
    }
  }
  for (const Stretch& s : stretches)
    if (text.compare(size_t(s.off), s.text.size(), s.text) != 0) std::abort();
  DSTR_destroy(gsv, fmt);
  return 0;
}
