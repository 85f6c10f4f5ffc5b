// fwstop.cpp - stop-word lists compiled into a lexer (rules in fwstop.h).
//
// A word is a stop word when the compiled lexer matches it whole with the
// stop value: a ".stp" line gives the stop value and the catch-all the
// other; a ".go" list swaps them. Lines longer than the lexer's token are
// refused by the lexer compiler like any bad expression: the whole list
// then fails (-28196) and no half list is used.
#include "engine/index/fwstop.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/lexm.h"
#include "engine/base/text/str.h"
#include "engine/index/lex.h"

namespace {

enum : int { kListed = 1000, kOther = 1001 };

struct WordSource {
  const char* p;
  const char* end;
};

int NextSourceByte(_GsvRec*, void* arg) {
  auto* s = static_cast<WordSource*>(arg);
  return s->p < s->end ? uint8_t(*s->p++) : -1;
}

// Adds one rule per line of `f`. 0, or the failing line's message.
int AddLines(_GsvRec* gsv, LEX* lex, std::FILE* f, bool fold) {
  std::string line;
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = std::fgetc(f)) != EOF && c != '\n') line += char(c);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    if (line.empty()) continue;
    if (fold) {
      if (line.size() > FWSTOP_LINE_MAX) line.resize(FWSTOP_LINE_MAX);
      const unsigned char* lower = STR_cs(gsv)->tolower;
      for (char& ch : line) ch = char(lower[uint8_t(ch)]);
    }
    std::string rule = "^" + line + "$";
    if (LEX_token(gsv, lex, rule.c_str(), kListed) != 0) return MSG_FAIL;
  }
  return 0;
}

}  // namespace

void FWSTOP_free(_GsvRec* gsv, FwStops* st) {
  LEX_destroy(gsv, st->lex);
  st->lex = nullptr;
  st->file.clear();
  st->loaded = false;
}

int FWSTOP_load(_GsvRec* gsv, FwStops* st, const char* file, bool go, bool fold) {
  if (st->loaded && st->file == file && st->fold == fold) {
    MSG_message(gsv, MC_PLAIN5, MN_FWI_STOPS_REUSE, file);
    return 0;
  }
  FWSTOP_free(gsv, st);
  MSG_message(gsv, MC_INFO, MN_FWI_STOPS_LOAD, file);
  std::FILE* f = IO_sys_fopen(file, "rb");
  LEX* lex = f ? LEX_create(gsv) : nullptr;
  int rc = lex ? AddLines(gsv, lex, f, fold) : MSG_FAIL;
  if (f) std::fclose(f);
  if (rc == 0) rc = LEX_token(gsv, lex, ".|\\n", kOther);
  if (rc == 0) rc = LEX_compile(gsv, lex);
  if (rc != 0) {
    LEX_destroy(gsv, lex);
    return MSG_message(gsv, MC_ERROR, MN_FWI_STOPS_FAILED, file);
  }
  st->lex = lex;
  st->file = file;
  st->fold = fold;
  st->go = go;
  st->loaded = true;
  return 0;
}

int FWSTOP_prepare(_GsvRec* gsv, FwStops* st, const char* style, bool fold) {
  char path[IO_PATH_SIZE];
  for (const char* ext : {"stp", "go"}) {
    std::snprintf(path, sizeof path, "%s", style ? style : "");
    if (!path[0] || IO_add_extension(gsv, path, ext, 1) < 0) break;
    if (IO_fileexists(gsv, path)) return FWSTOP_load(gsv, st, path, ext[0] == 'g', fold);
  }
  FWSTOP_free(gsv, st);
  return 0;
}

int FWSTOP_is_stop(_GsvRec* gsv, FwStops* st, const char* word, size_t len) {
  if (!st->lex) return 0;
  WordSource src{word, word + len};
  LEX_reset(gsv, st->lex);
  const char* text = nullptr;
  int code = LEX_match(gsv, st->lex, &text, NextSourceByte, &src);
  bool whole = code == kListed && std::strlen(text) == len;
  return whole != st->go ? 1 : 0;
}
