// Fuzz harness of lexer styles: the input is a style file (root "lex" with
// "define" and "token" rules). It is parsed and compiled; a compiled lexer
// is saved, loaded back from its file, and both cut a fixed text.
#include <cstdint>
#include <string>

#include "engine/index/dstr.h"
#include "engine/index/lex.h"
#include "fuzz/fuzz_util.h"

namespace {

int Cut(_GsvRec* gsv, LEX* lex) {
  static const char kText[] = "Word, word.  Word\n\n# note 3.14 <b>x</b>\tend";
  Dstr* s = nullptr;
  if (DSTR_BUF_create(gsv, &s, kText, DSTR_BUF_NUL) != 0) return 0;
  LEX_reset(gsv, lex);
  LEX_dstr_attach(lex, s);
  int n = 0;
  for (int i = 0; i < 4096; ++i) {
    const char* t = nullptr;
    int code = LEX_match(gsv, lex, &t, LEX_dstr_source, s);
    if (code == -1 || code == -2) break;
    n += code;
  }
  DSTR_destroy(gsv, s);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv || size > 8192) return 0;
  std::string style = zelfuzz::ScratchPath("f.lex");
  zelfuzz::WriteFile(style, data, size);
  LEX* lex = LEX_create(gsv);
  if (LEX_parse(gsv, style.c_str(), lex) == 0 && LEX_compile(gsv, lex) == 0) {
    std::string lxt = zelfuzz::ScratchPath("f.lxt");
    int a = Cut(gsv, lex);
    LEX* back = LEX_create(gsv);
    if (LEX_save(gsv, lex, lxt.c_str()) == 0 && LEX_load(gsv, back, lxt.c_str()) == 0 &&
        Cut(gsv, back) != a)
      __builtin_trap();  // a reloaded lexer must cut the same tokens
    LEX_destroy(gsv, back);
  }
  LEX_destroy(gsv, lex);
  zelfuzz::ClearScratch();
  return 0;
}
