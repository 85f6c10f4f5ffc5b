// Strings: character-set installation, table-driven compare and copy,
// plain helpers, escapes, searching, dotted prefixes and command lines.
//
// The active character set is the kernel record's block (`gsv->cs`); a
// null record or a block that was never installed (empty name) reads the
// built-in "english" block. All case, class and collation decisions are
// made through its tables, never through the C library's locale.
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/base/files/io.h"
#include "engine/base/text/str_tables.h"

namespace {

// Built on the first call and shared afterwards. C++ makes the initialization of a local static
// safe between threads, and the block is const from then on.
const StrCharset& default_cs() {
  static const StrCharset cs = [] {
    StrCharset c;
    std::memset(&c, 0, sizeof c);
    StrFillCharset(&c, "english");
    return c;
  }();
  return cs;
}

// Plain char may be signed: byte 0x84 would then index a table at -124 instead of 132.
inline unsigned char U(char c) { return static_cast<unsigned char>(c); }

}  // namespace

StrCharset* StrGsvBlock(_GsvRec* gsv);  // str_gsv.cpp

// The test of strcmp also sends a block that has a name but no functions to the built-in one. The
// other function fields are not tested, so whoever fills a block must set them too.
const StrCharset* STR_cs(_GsvRec* gsv) {
  StrCharset* cs = StrGsvBlock(gsv);
  if (!cs || !cs->name[0] || !cs->strcmp) return &default_cs();
  return cs;
}

// --- Installing --------------------------------------------------------

int STR_initialize(_GsvRec* gsv) { return STR_set_charset_english(gsv); }
int STR_set_charset_english(_GsvRec* gsv) {
  return STR_set_charset(gsv, "english");
}

// The new block is put together in `fresh` and assigned as the last step, so a refused name leaves
// the old one whole, and `over` is still read correctly if it points at the active block.
int STR_set_charset(_GsvRec* gsv, const char* name, const StrCharset* over) {
  StrCharset* cs = StrGsvBlock(gsv);
  if (!cs) return MSG_FAIL;
  if (!name || !name[0] || std::strlen(name) > 31) return MSG_FAIL;
  // Keep the character-map name across a change of character set.
  char charmap[sizeof cs->charmap];
  std::memcpy(charmap, cs->charmap, sizeof charmap);
  StrCharset fresh;
  std::memset(&fresh, 0, sizeof fresh);
  StrFillCharset(&fresh, name);
  std::memcpy(fresh.charmap, charmap, sizeof charmap);
  if (over) {
    // The four tables are taken together or not at all. The name of `over` only serves as the
    // switch; the installed block keeps `name`.
    if (over->name[0]) {
      std::memcpy(fresh.ctype, over->ctype, 256);
      std::memcpy(fresh.toupper, over->toupper, 256);
      std::memcpy(fresh.tolower, over->tolower, 256);
      std::memcpy(fresh.sort, over->sort, 256);
    }
#define ZEL_OVR(f) \
  if (over->f) fresh.f = over->f
    ZEL_OVR(stemcpy); ZEL_OVR(stem); ZEL_OVR(uppercpy); ZEL_OVR(soundex);
    ZEL_OVR(soundex_string); ZEL_OVR(strlen); ZEL_OVR(strcpy);
    ZEL_OVR(strcat); ZEL_OVR(strcmp); ZEL_OVR(strncmp); ZEL_OVR(stricmp);
    ZEL_OVR(strnicmp); ZEL_OVR(outmap);
#undef ZEL_OVR
    if (over->decimal_point) fresh.decimal_point = over->decimal_point;
  }
  *cs = fresh;
  return 0;
}

namespace {
// Atomic, so registration may happen while another thread reads the pointer. Callers load it once
// into a local, so the null test and the call see the same function.
std::atomic<StrLangLoaderFn> g_lang_loader{nullptr};
std::atomic<StrCharmapLoaderFn> g_charmap_loader{nullptr};
}

void STR_set_lang_loader(StrLangLoaderFn fn) { g_lang_loader.store(fn); }
void STR_set_charmap_loader(StrCharmapLoaderFn fn) { g_charmap_loader.store(fn); }

// The loader runs before the name is stored, which is what keeps the old name on failure. With no
// loader registered the name is stored anyway, and STR_init_charset can load the map later.
int STR_set_charmap(_GsvRec* gsv, const char* name, int mode) {
  StrCharset* cs = StrGsvBlock(gsv);
  if (!cs) return MSG_FAIL;
  if (!name) name = "";
  if (std::strlen(name) >= sizeof cs->charmap) return MSG_FAIL;
  StrCharmapLoaderFn load_map = g_charmap_loader.load();
  if (*name && load_map && load_map(gsv, name, mode) < 0) return MSG_FAIL;
  std::strcpy(cs->charmap, name);
  return 0;
}

const char* STR_get_charmap(_GsvRec* gsv) {
  StrCharset* cs = StrGsvBlock(gsv);
  return cs ? cs->charmap : "";
}

int STR_init_charset(_GsvRec* gsv) {
  StrCharset* cs = StrGsvBlock(gsv);
  if (!cs) return MSG_FAIL;
  // STR_cs would fall back by itself, but the file name and the copy to refine come from the
  // block, so it must really be filled; an empty name would look for ".lng".
  if (!cs->name[0]) STR_set_charset_english(gsv);
  StrCharmapLoaderFn load_map = g_charmap_loader.load();
  // The mode given to STR_set_charmap is not kept, so the map is loaded with 1 here.
  if (cs->charmap[0] && load_map && load_map(gsv, cs->charmap, 1) < 0)
    return MSG_FAIL;
  char file[IO_PATH_SIZE];
  // Exact fit for the longest name: 31 characters, 4 for ".lng" and the terminator make 36.
  char lng[sizeof cs->name + 4];
  std::snprintf(lng, sizeof lng, "%s.lng", cs->name);
  if (IO_findfile(gsv, nullptr, lng, file, 4) != 0) return 0;  // none: keep
  StrLangLoaderFn read_lang = g_lang_loader.load();
  if (!read_lang) return 0;  // nothing here can read it yet
  // Refine a copy, so that a bad language file changes nothing.
  StrCharset refined = *cs;
  if (read_lang(gsv, file, &refined) < 0) {
    cs->decimal_point = '.';
    return MSG_FAIL;
  }
  // Zero means the reader left no decimal point.
  if (!refined.decimal_point) refined.decimal_point = '.';
  *cs = refined;
  return 0;
}

// --- Table-driven compare and copy ------------------------------------

int STR_strcmp_tbl(_GsvRec* gsv, const char* a, const char* b) {
  const unsigned char* w = STR_cs(gsv)->sort;
  for (;; ++a, ++b) {
    int d = int(w[U(*a)]) - int(w[U(*b)]);
    if (d) return d;
    // Reached only when the weights are equal. Two ended strings give 0; if only one has ended,
    // the other byte shares the weight of NUL and its raw value decides. Stopping here also keeps
    // the loop from reading past a terminator.
    if (!*a || !*b) return int(U(*a)) - int(U(*b));
  }
}

int STR_strncmp_tbl(_GsvRec* gsv, const char* a, const char* b, int n) {
  const unsigned char* w = STR_cs(gsv)->sort;
  for (; n > 0; --n, ++a, ++b) {
    int d = int(w[U(*a)]) - int(w[U(*b)]);
    if (d) return d;
    if (!*a || !*b) return int(U(*a)) - int(U(*b));
  }
  // Equal weights are enough: different bytes that share a weight count as equal.
  return 0;
}

int STR_stricmp_tbl(_GsvRec* gsv, const char* a, const char* b) {
  const StrCharset* cs = STR_cs(gsv);
  for (;; ++a, ++b) {
    // Case is folded before weighing, so 'a' and 'A' get the same weight whenever toupper maps
    // both to 'A'.
    int d = int(cs->sort[cs->toupper[U(*a)]]) - int(cs->sort[cs->toupper[U(*b)]]);
    if (d) return d;
    if (!*a || !*b) return int(U(*a)) - int(U(*b));
  }
}

int STR_strnicmp_tbl(_GsvRec* gsv, const char* a, const char* b, int n) {
  const StrCharset* cs = STR_cs(gsv);
  for (; n > 0; --n, ++a, ++b) {
    int d = int(cs->sort[cs->toupper[U(*a)]]) - int(cs->sort[cs->toupper[U(*b)]]);
    if (d) return d;
    if (!*a || !*b) return int(U(*a)) - int(U(*b));
  }
  return 0;
}

// With size 4, "abcde" becomes "ABC" and 3 is returned; a caller can't tell from the result that
// text was cut.
int STR_uppercpy_tbl(_GsvRec* gsv, char* dest, const char* src, int size) {
  if (!dest || size < 1) return 0;
  const unsigned char* up = STR_cs(gsv)->toupper;
  int n = 0;
  if (src)
    for (; n < size - 1 && src[n]; ++n) dest[n] = char(up[U(src[n])]);
  dest[n] = 0;
  return n;
}

void STR_toupper_buf(_GsvRec* gsv, char* buf) {
  if (!buf) return;
  const unsigned char* up = STR_cs(gsv)->toupper;
  for (; *buf; ++buf) *buf = char(up[U(*buf)]);
}

// Unlike the real stemmers, this keeps the case of the word.
int STR_stemcpy_nop(_GsvRec* gsv, char* dest, const char* word, int size) {
  return STR_0ncpy(gsv, dest, word, size);
}

int StrStrlenTbl(_GsvRec*, const char* s) { return s ? int(std::strlen(s)) : 0; }
// Unbounded, as is the strcat below: the caller must provide the room, and the strings must not
// overlap.
char* StrStrcpyTbl(_GsvRec*, char* d, const char* s) { return std::strcpy(d, s); }
char* StrStrcatTbl(_GsvRec*, char* d, const char* s) { return std::strcat(d, s); }
int StrStemTbl(_GsvRec* gsv, char* word) { return STR_0len(gsv, word); }
long StrSoundexNone(_GsvRec*, const char*) { return 0; }
const char* StrSoundexStringNone(_GsvRec*, long) { return ""; }

int STR_strlen(_GsvRec* g, const char* s) { return STR_cs(g)->strlen(g, s); }
char* STR_strcpy(_GsvRec* g, char* d, const char* s) { return STR_cs(g)->strcpy(g, d, s); }
char* STR_strcat(_GsvRec* g, char* d, const char* s) { return STR_cs(g)->strcat(g, d, s); }
int STR_strcmp(_GsvRec* g, const char* a, const char* b) { return STR_cs(g)->strcmp(g, a, b); }
int STR_strncmp(_GsvRec* g, const char* a, const char* b, int n) { return STR_cs(g)->strncmp(g, a, b, n); }
int STR_stricmp(_GsvRec* g, const char* a, const char* b) { return STR_cs(g)->stricmp(g, a, b); }
int STR_strnicmp(_GsvRec* g, const char* a, const char* b, int n) { return STR_cs(g)->strnicmp(g, a, b, n); }
int STR_uppercpy(_GsvRec* g, char* d, const char* s, int size) { return STR_cs(g)->uppercpy(g, d, s, size); }
int STR_stemcpy(_GsvRec* g, char* d, const char* w, int size) { return STR_cs(g)->stemcpy(g, d, w, size); }
// The mask turns a negative char into its byte value, -124 into 132, so the index stays within the
// table.
int STR_toupper(_GsvRec* g, int c) { return STR_cs(g)->toupper[c & 0xFF]; }
int STR_tolower(_GsvRec* g, int c) { return STR_cs(g)->tolower[c & 0xFF]; }
int STR_ctype(_GsvRec* g, int c) { return STR_cs(g)->ctype[c & 0xFF]; }
