// Word lexicon: is a word in a list of words (or word patterns)? The list
// compiles into a lexer whose rule "^<word>$" (token 100) accepts exactly
// each listed word, with the catch-all ".|\n" (token 101) for everything
// else; membership is one automaton run over the word.
//
// Words are expressions (their special characters keep their meaning) and
// are upper-cased unless the lexicon is case-sensitive. Word files hold
// one pattern a line; empty lines and lines beginning with "#" are
// skipped; a line longer than 133 bytes is refused, not cut.
#include <cstring>
#include <new>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/index/dstr.h"
#include "engine/index/lex_int.h"

struct WordLex {
  LEX* lex = nullptr;
  bool case_sensitive = false;
  bool compiled = false;
};

int WordLexCreate(_GsvRec* gsv, WordLex** out, int case_sensitive) {
  *out = nullptr;
  auto* wl = new (std::nothrow) WordLex;
  if (!wl || !(wl->lex = LEX_create(gsv))) {
    delete wl;
    MSG_message(gsv, MC_ERROR, MN_LEX_MEMORY);
    return MSG_FAIL;
  }
  wl->case_sensitive = case_sensitive != 0;
  *out = wl;
  return 0;
}

void WordLexDestroy(_GsvRec* gsv, WordLex* wl) {
  if (!wl) return;
  LEX_destroy(gsv, wl->lex);
  delete wl;
}

namespace {

int add_rule(_GsvRec* gsv, WordLex* wl, const char* word) {
  if (wl->compiled) return MSG_message(gsv, MC_ERROR, MN_LEX_COMPILED), MSG_FAIL;
  std::string rule = "^";
  if (wl->case_sensitive) {
    rule += word;
  } else {
    std::string up(std::strlen(word) + 1, '\0');
    int n = STR_uppercpy(gsv, up.data(), word, int(up.size()));
    rule.append(up.data(), n);
  }
  rule += "$";
  return LEX_token(gsv, wl->lex, rule.c_str(), WORDLEX_IN) == 0 ? 0 : MSG_FAIL;
}

int word_source(_GsvRec*, void* arg) {
  auto** p = static_cast<const unsigned char**>(arg);
  return **p ? *(*p)++ : -1;
}

}  // namespace

int WordLexAddWord(_GsvRec* gsv, WordLex* wl, const char* word) {
  if (!wl || !word) return MSG_FAIL;
  return add_rule(gsv, wl, word);
}

int WordLexLoadFromFile(_GsvRec* gsv, WordLex* wl, const char* path) {
  if (!wl) return MSG_FAIL;
  if (wl->compiled) return MSG_message(gsv, MC_ERROR, MN_LEX_COMPILED), MSG_FAIL;
  Dstr* s = nullptr;
  if (DSTR_FILE_create(gsv, &s, path, DSTR_LINES, 0, -1) != 0) return MSG_FAIL;
  int rc = 0;
  for (int c; rc == 0 && (c = DSTR_getc(gsv, s)) == DSTR_TOK_LINE;) {
    const char* line = static_cast<const char*>(s->value);
    if (!*line || *line == '#') continue;
    if (std::strlen(line) > size_t(WORDLEX_LINE_MAX)) {
      rc = MSG_message(gsv, MC_ERROR, MN_LEXS_LINE_LONG, path, int(WORDLEX_LINE_MAX));
      break;
    }
    rc = add_rule(gsv, wl, line);
  }
  DSTR_destroy(gsv, s);
  return rc == 0 ? 0 : MSG_FAIL;
}

int WordLexCompile(_GsvRec* gsv, WordLex* wl) {
  if (!wl) return MSG_FAIL;
  if (wl->compiled) return 0;
  int rc = LEX_token(gsv, wl->lex, ".|\\n", WORDLEX_OTHER);
  if (rc == 0) rc = LEX_compile(gsv, wl->lex);
  if (rc != 0) return rc;
  wl->compiled = true;
  return 0;
}

int WordLexSaveCompiled(_GsvRec* gsv, WordLex* wl, const char* path) {
  int rc = WordLexCompile(gsv, wl);
  return rc ? rc : LEX_save(gsv, wl->lex, path);
}

int WordLexLoadCompiled(_GsvRec* gsv, WordLex* wl, const char* path) {
  if (!wl) return MSG_FAIL;
  static_cast<LexRec*>(wl->lex)->Uncompile();
  wl->compiled = false;
  int rc = LEX_load(gsv, wl->lex, path);
  if (rc == 0) wl->compiled = true;
  return rc;
}

int WordLexWordInLex(_GsvRec* gsv, WordLex* wl, const char* word) {
  if (!wl || !word) return 0;
  int rc = WordLexCompile(gsv, wl);
  if (rc) return rc;
  char buf[LEX_TOKEN_MAX + 1];
  const char* w = word;
  if (!wl->case_sensitive) {
    STR_uppercpy(gsv, buf, word, sizeof buf);
    w = buf;
  }
  LEX_reset(gsv, wl->lex);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(w);
  const char* text = nullptr;
  int code = LEX_match(gsv, wl->lex, &text, word_source, &p);
  return code == WORDLEX_IN && *p == 0 ? 1 : 0;
}
