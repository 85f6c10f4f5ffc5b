// bench_hl: highlighting speed.
//
//   bench_hl [DOCS]   (default 65535 documents in the partition)
//
// 1. Display pipeline: a 1 MB HTML-like document with 1000 hits, through
//    the lexer alone, and through lexer -> highlight stream -> format
//    stream (chunks of 4096). MB/s of each (best of 5) and their ratio.
// 2. Highlights from the word index: HLdid_create for a frequent word in
//    one document of a partition of DOCS documents (5 words each, Zipf
//    vocabulary): p50 and p95 in ms over 21 runs.
// Output: key<TAB>value lines.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_part.h"
#include "engine/api/api_pkgs.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/text/str.h"
#include "engine/index/docpipe.h"
#include "engine/index/dstr.h"
#include "engine/index/dstrfmt.h"
#include "engine/index/fwbuf.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/hl.h"
#include "engine/query/pqcarda.h"
#include "engine/query/tpop.h"
#include "engine/storage/vdb.h"

namespace {

using benchpart::ms_since;
using benchpart::write_part;

// Builds the same document for a given size on every run, because the seed is fixed. The hits
// argument must not be zero, as it divides the size to get the spacing of the hits.
std::string make_doc(size_t bytes, int hits) {
  std::mt19937 rng(11);
  std::string s;
  s.reserve(bytes + 64);
  // For 1048576 bytes and 1000 hits the spacing is 1048 and the first hit is due at offset 524.
  // The due offset moves by the spacing and not from where a hit landed, so late insertions do not
  // add up to a drift.
  size_t every = bytes / size_t(hits);
  size_t next = every / 2;
  while (s.size() < bytes) {
    if (s.size() >= next) {
      s += "needle ";
      next += every;
      continue;
    }
    // Out of 100 draws about 3 give bold markup, 2 a sentence end, 1 a paragraph break and 94 a
    // word from a vocabulary of 3000, none of which is the searched word.
    int r = int(rng() % 100);
    if (r < 3) {
      s += "<b>bold</b> ";
    } else if (r < 5) {
      s += ".\n";
    } else if (r < 6) {
      s += "\n\n<p>";
    } else {
      s += "word" + std::to_string(rng() % 3000) + " ";
    }
  }
  return s;
}

// Seconds for one pass over the document: the lexer alone, or the display
// pipeline; *out the bytes (or tokens) delivered.
double pass(_GsvRec* gsv, const std::string& doc, CrdTopHandle q, bool display, long* out) {
  // The chain is built from the source up, and top must end as its last stream, since that is the
  // one read and then destroyed below.
  Dstr *buf = nullptr, *lx = nullptr, *top = nullptr;
  DSTR_BUF_create(gsv, &buf, doc.data(), long(doc.size()));
  DSTR_LEX_create(gsv, &lx);
  lx->input = buf;
  top = lx;
  if (display) {
    Dstr* hl = nullptr;
    DstrHlCreate(gsv, &hl, 0, nullptr, q);
    hl->input = lx;
    DstrFmtOptions o;
    DstrFmtCreate(gsv, &top, &o);
    top->input = hl;
  }
  DstrDocRef ref{nullptr, 0, nullptr, 0};
  // The clock starts after the streams are created, so only initialising and reading them is
  // measured.
  auto t = std::chrono::steady_clock::now();
  DSTR_init(gsv, top, &ref);
  long n = 0;
  // A negative token ends the stream. Chunks and stretches count by their length and any other
  // token counts as one, so the total is bytes or tokens depending on what the top stream
  // delivers.
  for (int c; (c = DSTR_getc(gsv, top)) >= 0;) {
    if (c == DSTR_TOK_CHUNK)
      n += long(static_cast<DstrChunk*>(top->value)->len);
    else if (c == DSTR_TOK_STRETCH)
      n += long(static_cast<DstrStretch*>(top->value)->len), out[1]++;
    else
      n++;
  }
  double s = ms_since(t) / 1000.0;
  // This slot is overwritten, while the stretch count in out[1] is only added to, so the caller
  // has to pass two elements and clear the second before each pass.
  out[0] = n;
  DSTR_destroy(gsv, top);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t docs = argc > 1 ? std::atoi(argv[1]) : 65535;
  ZelApiPackages();
  UtlInitOptions o{};
  o.skip_prefs = 1;
  o.debug = UTL_DEBUG_NOBANNER;
  _GsvRec* gsv = nullptr;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0) return 1;
  CRD_generic_startup(gsv, nullptr, nullptr);
  PqParserCfg cfg{};
  cfg.autoop = 1;
  cfg.autowild = 1;
  cfg.defleaf = TPOP_WORD;
  cfg.defphrs = TPOP_PHRASE;
  cfg.defcomb = TPOP_ACCRUE;

  std::string doc = make_doc(1 << 20, 1000);
  CrdTopHandle needle = 0;
  if (PqStrToCarda(gsv, "needle", &cfg, nullptr, &needle, nullptr) < 0) return 1;
  // Start values larger than any real pass, so that the first result replaces them.
  double lex = 1e9, disp = 1e9;
  long got[2] = {0, 0};
  for (int r = 0; r < 5; r++) {
    long tmp[2] = {0, 0};
    lex = std::min(lex, pass(gsv, doc, needle, false, tmp));
    // Without this reset the stretches of all five display passes would be summed. The lexer pass
    // gets its own array so that its token count stays out of the printed figures.
    got[1] = 0;
    disp = std::min(disp, pass(gsv, doc, needle, true, got));
  }
  double mb = double(doc.size()) / (1 << 20);
  std::printf("doc_bytes\t%zu\nstretches\t%ld\ndelivered_bytes\t%ld\n", doc.size(), got[1], got[0]);
  // The ratio divides seconds, which equals display speed over lexer speed: 0.01 s against 0.02 s
  // gives 0.50.
  std::printf("lexer_mb_s\t%.1f\ndisplay_mb_s\t%.1f\nratio\t%.2f\n", mb / lex, mb / disp,
              lex / disp);

  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/bench_hl.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  auto t0 = std::chrono::steady_clock::now();
  if (!write_part(gsv, dir, docs, 5)) return 1;
  std::printf("docs\t%u\nbuild_ms\t%.0f\n", docs, ms_since(t0));
  PartPkgArg pa{};
  PartPkgInit(gsv, &pa);
  PartOpenArg oa{};
  std::string path = dir + "/p";
  oa.path = path.c_str();
  oa.timeMinor = 0xFFFFFFFFu;
  Partition* part = nullptr;
  if (PartPartOpen(gsv, &part, &oa) < 0) return 1;
  CrdTopHandle w1 = 0;
  if (PqStrToCarda(gsv, "w1", &cfg, nullptr, &w1, nullptr) < 0) return 1;
  std::vector<double> ms;
  long hits = 0;
  for (int run = 0; run < 21; run++) {
    auto t = std::chrono::steady_clock::now();
    HLHit* list = nullptr;
    // Each run asks for a different document near the middle of the partition: with 65535
    // documents, numbers 32767 to 32787.
    HLdid_create_part(gsv, part, docs / 2 + uint32_t(run), nullptr, w1, HLDID_BY_POS, &list,
                      nullptr, nullptr, nullptr, nullptr);
    for (HLHit* h = list; h; h = h->next) hits++;
    HLdid_destroy(gsv, list, HLDID_BY_POS, nullptr);
    // The first run only warms up and is not recorded, which leaves 20 samples, though its hits
    // are in the total. Walking and freeing the list are part of the measured time.
    if (run) ms.push_back(ms_since(t));
  }
  std::sort(ms.begin(), ms.end());
  // With 20 sorted samples p50 is element 10 and p95 is element 19, the slowest one.
  std::printf("hldid_hits\t%ld\nhldid_p50_ms\t%.2f\nhldid_p95_ms\t%.2f\n", hits, ms[ms.size() / 2],
              ms[ms.size() * 95 / 100]);
  PartPkgDestroy(gsv);
  std::filesystem::remove_all(dir);
  UTL_destroy(gsv, 0);
  return 0;
}
