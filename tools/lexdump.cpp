// lexdump: prints the tokens a lexer cuts from a file, one "kind<TAB>text"
// line each. Usage: lexdump <style|-> <file> [filter spec]
//   style   a lexer style name (its ".lxt" is used while newer than its
//           ".lex", else the style is compiled), or "-" for the hardwired
//           lexer
//   file    the document, read in character mode
//   filter  optional: a filter between the file and the lexer ("zone
//           -html"); tokens of the filter pass through with their own text
// Kinds are style token names (WORD, EOS, ...) or numbers; in the text a
// line feed is written "\n", a tab "\t" and a backslash "\\".
// Exit status: 0, 1 for a usage error, 2 when the lexer or file failed.
#include <cstdio>
#include <string>

#include "engine/api/api_pkgs.h"
#include "engine/base/kernel/utl.h"
#include "engine/index/dstr.h"
#include "engine/index/flt.h"
#include "engine/index/lex.h"

namespace {

void put_text(const char* t, long n) {
  std::string out;
  for (long i = 0; i < n; ++i) {
    char c = t[i];
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int dump(_GsvRec* gsv, const char* style, const char* file, const char* spec) {
  LEX* lex = LEX_create(gsv);
  if (!lex) return 2;
  int rc = std::string(style) == "-" ? LEX_load(gsv, lex, "-") : LEX_load_style(gsv, lex, style);
  Dstr* s = nullptr;
  if (rc == 0) rc = DSTR_FILE_create(gsv, &s, file, spec ? DSTR_BLOCKS : DSTR_CHARS, 0, -1);
  if (rc == 0 && spec) {
    Dstr* f = nullptr;
    rc = DSTR_FLT_create(gsv, &f, spec);
    if (rc == 0) {
      f->input = s;
      s = f;
    }
    Dstr* t = nullptr;  // the filter's text chunks go to the lexer
    if (rc == 0 && (rc = DSTR_TEXT_create(gsv, &t)) == 0) {
      t->input = s;
      s = t;
    }
  }
  if (rc != 0) {
    DSTR_destroy(gsv, s);
    LEX_destroy(gsv, lex);
    return 2;
  }
  LEX_reset(gsv, lex);
  LEX_dstr_attach(lex, s);
  for (;;) {
    const char* text = nullptr;
    int code = LEX_match(gsv, lex, &text, LEX_dstr_source, s);
    if (code == -1) break;
    if (code == -2) {
      rc = 2;
      break;
    }
    if (code < 0) continue;  // no rule matched: reported, skipped
    const char* name = token_name(gsv, code);
    long n = long(std::string(text).size());
    if (!*text && code > 255) {  // a token of the input
      text = DSTR_token_text(s, code, &n);
      name = nullptr;
    }
    if (name)
      std::printf("%s\t", name);
    else
      std::printf("%d\t", code);
    if (text) put_text(text, n);
    std::printf("\n");
  }
  DSTR_destroy(gsv, s);
  LEX_destroy(gsv, lex);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  ZelApiPackages();
  _GsvRec* gsv = nullptr;
  UtlInitOptions options{};
  options.debug = UTL_DEBUG_NOBANNER;  // stdout holds only the tokens
  int rc = UTL_init(&gsv, &argc, &argv, nullptr, &options);
  if (!gsv) {
    std::fprintf(stderr, "%s: the engine kernel could not start (%d)\n", argv[0], rc);
    return 2;
  }
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: lexdump <style|-> <file> [filter spec]\n");
    UTL_destroy(gsv, 0);
    return 1;
  }
  rc = dump(gsv, argv[1], argv[2], argc > 3 ? argv[3] : nullptr);
  std::fflush(stdout);
  UTL_destroy(gsv, 0);
  return rc;
}
