// Fuzz harness of the compiled lexer loader: the input is a ".lxt" file;
// a lexer that loads must only hold valid state ids, so cutting a text
// with it stays in bounds.
#include <cstdint>

#include "engine/index/dstr.h"
#include "engine/index/lex.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  LEX* lex = LEX_create(gsv);
  if (LEX_load_bytes(gsv, lex, data, long(size), "fuzz") == 0) {
    Dstr* s = nullptr;
    if (DSTR_BUF_create(gsv, &s, "abc 12\n\nxyz. ", DSTR_BUF_NUL) == 0) {
      LEX_dstr_attach(lex, s);
      for (int i = 0; i < 1000; ++i) {
        const char* t = nullptr;
        int c = LEX_match(gsv, lex, &t, LEX_dstr_source, s);
        if (c == -1 || c == -2) break;
      }
      DSTR_destroy(gsv, s);
    }
  }
  LEX_destroy(gsv, lex);
  return 0;
}
