// Temporary minimal versions of the remaining string functions.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/base/str.h"

// Supplies small versions of the string and argument helpers, most of which ignore the kernel
// record. Copies are bounded and end in a zero byte: STR_0cpy_checked tests the length first and
// then hands over to STR_0ncpy, which returns the count stored without the terminator. STR_strtok
// cuts tokens inside the caller's buffer and keeps its place in the caller's cursor. STR_vsprintf
// and STR_vsprintf_c both end in STR_format, which copies the format text and reads no arguments.
int STR_0ncpy(_GsvRec*, char* dest, const char* src, int size) {
  if (!dest || size < 1) return 0;
  int n = 0;
  if (src) for (; n < size - 1 && src[n]; ++n) dest[n] = src[n];
  dest[n] = 0;
  return n;
}
int STR_0cpy_checked(_GsvRec* g, char* dest, const char* src, int size) {
  // The terminator needs a place too, so size 4 accepts "abc" but refuses "abcd". A refused copy
  // leaves dest empty rather than cut short.
  if (src && int(std::strlen(src)) >= size) { if (dest && size > 0) *dest = 0; return -2; }
  return STR_0ncpy(g, dest, src, size);
}
int STR_0len(_GsvRec* g, const char* s) { return s ? STR_strlen(g, s) : 0; }
char* STR_strtok(_GsvRec*, char** cursor, const char* sep) {
  if (!cursor || !*cursor) return nullptr;
  char* p = *cursor + std::strspn(*cursor, sep);
  // Nothing but separators was left. Parking the cursor on the terminator makes later calls return
  // null as well.
  if (!*p) { *cursor = p; return nullptr; }
  char* e = p + std::strcspn(p, sep);
  // Ends the token in place and steps past the separator. At the end of the text the cursor stays
  // on the terminator, so the next call finds no token.
  if (*e) *e++ = 0;
  *cursor = e;
  return p;
}
// Base 0 lets the prefix choose the radix: "0x1f" gives 31, "010" gives 8 and "10" gives 10.
long STR_atol(const char* t) { return std::strtol(t, nullptr, 0); }
int tohex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -2;
}
int STR_backslash(StrReaderFn rd, void* arg, int* next) { if (next) *next = -2; return rd(arg); }
int STR_strParse(_GsvRec*, const char*, int, char* d, int ds) { if (d && ds > 0) *d = 0; return -2; }
int STR_strUnparse(_GsvRec*, const char*, int, char* d, int ds) { if (d && ds > 0) *d = 0; return -2; }
const char* STR_substr(_GsvRec*, const char* t, const char* p, int, int) { return std::strstr(t, p); }
const char* STR_isubstr(_GsvRec*, const char* t, const char* p, int, int) { return std::strstr(t, p); }
int STR_subtoken(_GsvRec*, const char*, const char*, int) { return 0; }
int str_subtok(_GsvRec*, const char*, int, const char*, int, int) { return 0; }
int STR_nextchari(_GsvRec*, const unsigned char*, int c) { return c; }
int STR_wildcard_test(_GsvRec*, const char* p, int) { return std::strpbrk(p, "*?![]{}\\") ? 1 : 0; }
// The length of the literal part before the first special character: "ab*c" gives 2, and text
// without one gives its full length.
int STR_wildcard_prefix(_GsvRec*, const char* p, int* n) { if (n) *n = int(std::strcspn(p, "*?![]{}\\")); return 0; }
int STR_wildcard_match(_GsvRec*, const char* p, const char* t, int, int) { return std::strcmp(p, t) == 0; }
int STR_pfxget(_GsvRec*, const char*, char*, int) { return -1; }
int pfxeq(_GsvRec*, const char*, const char*) { return 0; }
int STR_prefix(_GsvRec*, const char*, const char*, char*, int, char*, int) { return -2; }
int UTL_makeargv(_GsvRec*, char*, char**, int* count, int) { if (count) *count = 0; return 0; }
void UTL_bootstrap_args(_GsvRec*) {}
const char* UTL_getenv(_GsvRec*, const char* name) { return std::getenv(name); }
const char* UTL_valstr(int t) {
  static const char* const v[] = {"opt", "fname", "str", "long", "int"};
  return t >= 0 && t < 5 ? v[t] : "?";
}
int STR_format(_GsvRec*, char* buf, int size, const char* fmt, const StrArg*, int, StrFmtErrno*) {
  if (size < 1) return 0;
  // Passing fmt as data keeps its percent signs literal, so no missing argument is ever fetched.
  std::snprintf(buf, size_t(size), "%s", fmt);
  // Measured from the buffer because snprintf returns the untruncated length, which can exceed
  // what was stored.
  return int(std::strlen(buf));
}
int STR_vsprintf(_GsvRec* g, char* buf, int size, const char* fmt, va_list) { return STR_format(g, buf, size, fmt, nullptr, 0); }
int STR_vsprintf_c(_GsvRec* g, char* buf, int size, const char* fmt, ...) { return STR_format(g, buf, size, fmt, nullptr, 0); }
int STR_scan(_GsvRec*, const char*, const char*, const StrScanArg*, int) { return 0; }
void STR_set_msgtext_fn(StrMsgTextFn) {}
void STR_set_error_fn(StrErrorFn) {}
void STR_set_fname_export_fn(StrFnameExportFn) {}
void STR_set_vfloat_fns(StrVfloatExportFn, StrVfloatImportFn) {}
uint32_t STR_milli() { return 0; }
