// Built-in character sets: class, case and sort tables by name.
#include "engine/base/str_tables.h"

#include <cstring>

namespace {

// Derives the four 256-entry tables from ASCII ranges. Upper and lower case lie 32 apart, so 'a'
// (97) maps to 65. Bytes from 128 up get class 0 and map to themselves, and sorting follows the
// byte value.
void fill_7bit(StrCharset* cs) {
  for (int c = 0; c < 256; ++c) {
    unsigned char t = 0;
    if (c >= 'A' && c <= 'Z') t = STR_UPPER;
    else if (c >= 'a' && c <= 'z') t = STR_LOWER;
    else if (c >= '0' && c <= '9') t = STR_DIGIT;
    else if (c == ' ' || (c >= 9 && c <= 13)) t = STR_SPACE;
    cs->ctype[c] = t;
    cs->toupper[c] = (t & STR_LOWER) ? c - 32 : c;
    cs->tolower[c] = (t & STR_UPPER) ? c + 32 : c;
    cs->sort[c] = c;
  }
}

}  // namespace

int StrFillCharset(StrCharset* cs, const char* name) {
  // Clearing first and copying one byte less than the field keeps the name terminated, since
  // strncpy adds no zero when the source fills its limit.
  std::memset(cs->name, 0, sizeof cs->name);
  std::strncpy(cs->name, name, sizeof cs->name - 1);
  fill_7bit(cs);
  cs->stemcpy = STR_stemcpy_nop;
  cs->stem = StrStemTbl;
  cs->uppercpy = STR_uppercpy_tbl;
  cs->soundex = StrSoundexNone;
  cs->soundex_string = StrSoundexStringNone;
  cs->strlen = StrStrlenTbl;
  cs->strcpy = StrStrcpyTbl;
  cs->strcat = StrStrcatTbl;
  cs->strcmp = STR_strcmp_tbl;
  cs->strncmp = STR_strncmp_tbl;
  cs->stricmp = STR_stricmp_tbl;
  cs->strnicmp = STR_strnicmp_tbl;
  cs->outmap = nullptr;
  cs->decimal_point = '.';
  return 0;
}
