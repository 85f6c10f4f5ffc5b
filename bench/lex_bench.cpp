// bench_lex: text-path throughput over a corpus folder (every file under
// it; ".html"/".htm" files through the zone filter, others as text).
//   bench_lex CORPUSDIR [STYLE]
// Runs, one after another in one process:
//   a  the floor: read, strip tags, split into alphanumeric tokens
//   b  file stream -> zone filter (html) -> hardwired lexer
//   c  the same with a compiled style lexer (STYLE, or a built-in style)
//   d  the zone filter alone
// Prints "key<TAB>value" lines: bytes, tokens and seconds of each run, the
// tokens per second, and the ratios b/a and c/a (targets 0.8 and 0.6) and
// the zone filter's MB/s (target 150). Build Release for figures.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/api_pkgs.h"
#include "engine/base/kernel/utl.h"
#include "engine/index/dstr.h"
#include "engine/index/flt.h"
#include "engine/index/lex.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool is_html(const std::string& f) {
  return f.size() > 4 &&
         (f.compare(f.size() - 5, 5, ".html") == 0 || f.compare(f.size() - 4, 4, ".htm") == 0);
}

struct Run {
  long bytes = 0, tokens = 0;
  double secs = 0;
};

Run floor_run(const std::vector<std::string>& files) {
  Run r;
  double t0 = now();
  std::string buf;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    buf.assign(std::istreambuf_iterator<char>(in), {});
    r.bytes += long(buf.size());
    bool html = is_html(f), tag = false, tok = false;
    for (unsigned char c : buf) {
      if (html && c == '<') tag = true;
      if (tag) {
        if (c == '>') tag = false;
        if (tok) ++r.tokens, tok = false;
        continue;
      }
      bool an = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (an)
        tok = true;
      else if (tok)
        ++r.tokens, tok = false;
    }
    if (tok) ++r.tokens;
  }
  r.secs = now() - t0;
  return r;
}

// One document through the engine's text path; `lex` null: filter only.
long engine_doc(_GsvRec* gsv, const std::string& f, LEX* lex, long* bytes) {
  Dstr* s = nullptr;
  bool html = is_html(f);
  if (DSTR_FILE_create(gsv, &s, f.c_str(), html ? DSTR_BLOCKS : DSTR_CHARS, 0, -1) != 0) return 0;
  *bytes += long(std::filesystem::file_size(f));
  if (html) {
    Dstr* z = nullptr;
    if (DSTR_FLT_create(gsv, &z, "zone -html") != 0) return DSTR_destroy(gsv, s), 0;
    z->input = s;
    s = z;
    Dstr* t = nullptr;
    DSTR_TEXT_create(gsv, &t);
    t->input = s;
    s = t;
  }
  long n = 0;
  if (!lex) {
    const uint8_t* run = nullptr;
    for (;;) {
      if (DSTR_bulk(gsv, s, &run) > 0) continue;
      int c = DSTR_getc(gsv, s);
      if (c < 0) break;
      if (c > 255) ++n;
    }
  } else {
    LEX_reset(gsv, lex);
    LEX_dstr_attach(lex, s);
    for (;;) {
      const char* text = nullptr;
      int code = LEX_match(gsv, lex, &text, LEX_dstr_source, s);
      if (code == -1 || code == -2) break;
      if (code == 303) ++n;
    }
  }
  DSTR_destroy(gsv, s);
  return n;
}

Run engine_run(_GsvRec* gsv, const std::vector<std::string>& files, LEX* lex) {
  Run r;
  double t0 = now();
  for (const std::string& f : files) r.tokens += engine_doc(gsv, f, lex, &r.bytes);
  r.secs = now() - t0;
  return r;
}

const char kStyle[] =
    "$control: 1\nlex:\n{\n"
    "  token: WORD \"[A-Za-z0-9\\x80-\\xff]+(\\\\.[A-Za-z0-9]+)*\"\n"
    "  token: EOS \"[.?!][.?! \\t]*\"\n"
    "  token: EOP \"[ \\t]*\\n([ \\t]*\\n)+\"\n"
    "  token: NEWLINE \"[ \\t]*\\n\"\n"
    "  token: WHITE \"[ \\t\\r\\f\\v]+\"\n"
    "  token: PUNCT \"[^A-Za-z0-9\\x80-\\xff.?! \\t\\n\\r\\f\\v]+\"\n"
    "}\n$$\n";

void print(const char* name, const Run& r) {
  std::printf("%s_bytes\t%ld\n%s_tokens\t%ld\n%s_s\t%.3f\n%s_tokens_per_s\t%.0f\n", name, r.bytes,
              name, r.tokens, name, r.secs, name, r.secs > 0 ? r.tokens / r.secs : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_lex CORPUSDIR [STYLE]\n");
    return 2;
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1]))
    if (e.is_regular_file()) files.push_back(e.path().string());
  ZelApiPackages();
  _GsvRec* gsv = nullptr;
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOBANNER;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0 || !gsv) return 2;
  LEX* hw = LEX_create(gsv);
  LEX_load(gsv, hw, "-");
  LEX* styled = LEX_create(gsv);
  std::string style = argc > 2 ? argv[2] : "";
  if (style.empty()) {
    style = (std::filesystem::temp_directory_path() / "bench_lex_style").string();
    std::ofstream(style + ".lex") << kStyle;
  }
  if (LEX_load_style(gsv, styled, style.c_str()) != 0) return 2;
  Run a = floor_run(files);
  Run b = engine_run(gsv, files, hw);
  Run c = engine_run(gsv, files, styled);
  std::vector<std::string> html;
  for (const std::string& f : files)
    if (is_html(f)) html.push_back(f);
  Run d = engine_run(gsv, html, nullptr);
  std::printf("files\t%zu\n", files.size());
  print("a_floor", a);
  print("b_hardwired", b);
  print("c_style", c);
  print("d_zone", d);
  double ta = a.secs > 0 ? a.tokens / a.secs : 0;
  std::printf("b_over_a\t%.2f\nc_over_a\t%.2f\nd_zone_mb_per_s\t%.1f\n",
              ta > 0 ? (b.tokens / b.secs) / ta : 0, ta > 0 ? (c.tokens / c.secs) / ta : 0,
              d.secs > 0 ? d.bytes / d.secs / 1e6 : 0);
  LEX_destroy(gsv, hw);
  LEX_destroy(gsv, styled);
  UTL_destroy(gsv, 0);
  return 0;
}
