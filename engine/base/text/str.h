// Strings and character tables.
//
// Every comparison, case change and length in the engine goes through the
// character-set block (StrCharset) held in the kernel record (`gsv->cs`):
// four 256-entry tables (class bits, upper-case map, lower-case map,
// collating weights) and twelve string functions. Installing another
// character set, or refining one from a language file, therefore changes
// collation and case everywhere. A null kernel record means the built-in
// "english" character set.
//
// Conventions: texts are NUL-terminated byte strings (char*, read as
// unsigned bytes). Every function takes the kernel record first (it may be
// null) except the pure helpers STR_atol, tohex and STR_backslash. Sizes
// are buffer sizes in bytes including the terminator. A bounded copy or
// format always terminates its output; where a result must not be cut
// (escaped text, dotted prefixes, file names) overflow is an error (-2).
//
// The formatter works over typed arguments (StrArg): STR_sprintf is a
// variadic template, so a conversion that does not match its argument is
// an error (-2), never a read of garbage. STR_vsprintf is the C-varargs
// entry for outside callers; it reads the arguments as the format's
// conversions say.
#ifndef ZEL_ENGINE_BASE_STR_H
#define ZEL_ENGINE_BASE_STR_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct _GsvRec;
struct VFLOAT;

// Class bits of the ctype table.
enum : unsigned char {
  STR_UPPER = 0x01,
  STR_LOWER = 0x02,
  STR_DIGIT = 0x04,
  STR_SPACE = 0x08,
  STR_ALNUM = 0x07,  // letter or digit
  STR_ALPHA = 0x03,
};

// The twelve string functions of a character set.
typedef int (*StrStemcpyFn)(_GsvRec* gsv, char* dest, const char* word,
                            int size);
typedef int (*StrStemFn)(_GsvRec* gsv, char* word);
typedef int (*StrUppercpyFn)(_GsvRec* gsv, char* dest, const char* src,
                             int size);
typedef long (*StrSoundexFn)(_GsvRec* gsv, const char* word);
typedef const char* (*StrSoundexStringFn)(_GsvRec* gsv, long code);
typedef int (*StrStrlenFn)(_GsvRec* gsv, const char* s);
typedef char* (*StrStrcpyFn)(_GsvRec* gsv, char* dest, const char* src);
typedef int (*StrStrcmpFn)(_GsvRec* gsv, const char* a, const char* b);
typedef int (*StrStrncmpFn)(_GsvRec* gsv, const char* a, const char* b,
                            int n);

// The character-set block. Plain data: a zero-filled block is "not
// installed" and STR_* then fall back to the built-in "english" tables.
struct StrCharset {
  char name[32];               // charset name (at most 31 characters)
  unsigned char ctype[256];    // class bits (STR_UPPER ...)
  unsigned char toupper[256];  // upper-case map
  unsigned char tolower[256];  // lower-case map
  unsigned char sort[256];     // collating weight of each byte
  StrStemcpyFn stemcpy;        // stem copy (dest, word, size) -> length
  StrStemFn stem;              // stem in place -> length
  StrUppercpyFn uppercpy;      // upper-case copy
  StrSoundexFn soundex;        // sound-alike code of a word
  StrSoundexStringFn soundex_string;  // printable form of a code
  StrStrlenFn strlen;
  StrStrcpyFn strcpy;
  StrStrcpyFn strcat;
  StrStrcmpFn strcmp;          // 0 = equal, else difference of weights
  StrStrncmpFn strncmp;
  StrStrcmpFn stricmp;
  StrStrncmpFn strnicmp;
  void* ext[4];                // stemmer driver connection, private data
  const unsigned char* outmap; // output map of the "S" conversion, or null
  char decimal_point;          // default '.'
  char soundex_buf[8];         // result of soundex_string
  char charmap[256];           // name of the character map ("" = none)
};

// Returns the active block of `gsv` (the built-in "english" block when
// `gsv` is null or its block was never installed). Never null.
const StrCharset* STR_cs(_GsvRec* gsv);

// --- Installing a character set -----------------------------------------

// Installs "english" (the start-up default). 0.
int STR_initialize(_GsvRec* gsv);
int STR_set_charset_english(_GsvRec* gsv);
// Installs the built-in character set `name` (case-insensitive: english,
// 7bit, deutsch, svenska, sv8859, norsk, espanol); any other name installs
// the 7-bit tables with no stemmer and keeps the name (-2 when longer than
// 31 characters). Non-null function fields of `over` then replace the
// installed ones (its tables, when its name is non-empty, too). 0 / -2.
int STR_set_charset(_GsvRec* gsv, const char* name,
                    const StrCharset* over = nullptr);
// Sets (name; "" or null clears) and reads the name of the character map
// used for import and export. The character-map package, when present,
// loads the map (`mode` is passed on); its failure gives -2 and keeps the
// old name.
int STR_set_charmap(_GsvRec* gsv, const char* name, int mode);
const char* STR_get_charmap(_GsvRec* gsv);
// After the install tree is known: loads the named character map, then
// looks for the language file "<charset>.lng" along the system data path.
// When one is found and a language reader is registered, the reader
// refines a copy of the block (tables, stemmer, decimal point) which is
// then installed. 0 (also when there is no file or no reader), or -2 when
// the map or the language file fails (the block is kept; the decimal
// point falls back to '.').
int STR_init_charset(_GsvRec* gsv);
// Registered by the character-set package: reads language file `path`
// into `cs`. 0 / -2.
typedef int (*StrLangLoaderFn)(_GsvRec* gsv, const char* path, StrCharset* cs);
void STR_set_lang_loader(StrLangLoaderFn fn);
// Registered by the character-map package: loads map `name`. 0 / -2.
typedef int (*StrCharmapLoaderFn)(_GsvRec* gsv, const char* name, int mode);
void STR_set_charmap_loader(StrCharmapLoaderFn fn);

// --- Table-driven compare and copy --------------------------------------

// Byte by byte through the sort map; the "i" forms map through toupper
// first; the "n" forms stop after n bytes (n <= 0: equal). 0 = equal.
int STR_strcmp_tbl(_GsvRec* gsv, const char* a, const char* b);
int STR_strncmp_tbl(_GsvRec* gsv, const char* a, const char* b, int n);
int STR_stricmp_tbl(_GsvRec* gsv, const char* a, const char* b);
int STR_strnicmp_tbl(_GsvRec* gsv, const char* a, const char* b, int n);
// Copies at most size-1 bytes through toupper, always terminating; returns
// the length.
int STR_uppercpy_tbl(_GsvRec* gsv, char* dest, const char* src, int size);
// Upper-cases `buf` in place.
void STR_toupper_buf(_GsvRec* gsv, char* buf);
// Stem copy that only copies (no stemmer): the length.
int STR_stemcpy_nop(_GsvRec* gsv, char* dest, const char* word, int size);

// Calls through the active character set.
int STR_strlen(_GsvRec* gsv, const char* s);
char* STR_strcpy(_GsvRec* gsv, char* dest, const char* src);
char* STR_strcat(_GsvRec* gsv, char* dest, const char* src);
int STR_strcmp(_GsvRec* gsv, const char* a, const char* b);
int STR_strncmp(_GsvRec* gsv, const char* a, const char* b, int n);
int STR_stricmp(_GsvRec* gsv, const char* a, const char* b);
int STR_strnicmp(_GsvRec* gsv, const char* a, const char* b, int n);
int STR_uppercpy(_GsvRec* gsv, char* dest, const char* src, int size);
int STR_stemcpy(_GsvRec* gsv, char* dest, const char* word, int size);
int STR_toupper(_GsvRec* gsv, int c);  // byte value 0..255
int STR_tolower(_GsvRec* gsv, int c);
int STR_ctype(_GsvRec* gsv, int c);    // class bits
inline bool STR_isupper(_GsvRec* g, int c) { return STR_ctype(g, c) & STR_UPPER; }
inline bool STR_islower(_GsvRec* g, int c) { return STR_ctype(g, c) & STR_LOWER; }
inline bool STR_isalpha(_GsvRec* g, int c) { return STR_ctype(g, c) & STR_ALPHA; }
inline bool STR_isdigit(_GsvRec* g, int c) { return STR_ctype(g, c) & STR_DIGIT; }
inline bool STR_isalnum(_GsvRec* g, int c) { return STR_ctype(g, c) & STR_ALNUM; }
inline bool STR_isspace(_GsvRec* g, int c) { return STR_ctype(g, c) & STR_SPACE; }

// --- Plain helpers ------------------------------------------------------

// Copies at most size-1 bytes and always terminates (null source: empty;
// size <= 1: empty). Returns the length copied.
int STR_0ncpy(_GsvRec* gsv, char* dest, const char* src, int size);
// Like STR_0ncpy, but -2 (and an empty `dest`) when `src` does not fit.
int STR_0cpy_checked(_GsvRec* gsv, char* dest, const char* src, int size);
// The charset length of `s`; 0 for null.
int STR_0len(_GsvRec* gsv, const char* s);
// Skips leading separators, ends the token with 0 and advances *cursor;
// null when no token is left.
char* STR_strtok(_GsvRec* gsv, char** cursor, const char* separators);
// Skips blanks, tabs and newlines; "0x", "0X", "x" or "X" reads
// hexadecimal; a leading '-' negates; stops at the first other character.
long STR_atol(const char* text);
// 0-15 for a hexadecimal digit, -2 otherwise.
int tohex(int c);

// --- Escapes ------------------------------------------------------------

// Reads the next character (or -1 at the end of input).
typedef int (*StrReaderFn)(void* arg);
// Decodes one escape: the character after the backslash and any further
// characters come from `rd`. Returns the byte, 256 for a newline (line
// continuation), -1 at the end of input, -32754 for a bad hex digit or an
// octal value above 255. After one or two octal digits the first
// non-octal character read is handed back in *next; otherwise *next is -2.
int STR_backslash(StrReaderFn rd, void* arg, int* next);
enum { STR_BADESCAPE = -32754 };
// Turns escaped text (src, `size` bytes, -1 = strlen) into bytes in
// `dest` (capacity `destsize`, terminated). Returns the byte count (the
// bytes may hold NULs), -2 on a bad escape or when `dest` is too small.
int STR_strParse(_GsvRec* gsv, const char* src, int size, char* dest,
                 int destsize);
// Turns `size` bytes into escaped text (terminated). Returns the length,
// -2 when `dest` is too small (4 * size + 1 always suffices).
int STR_strUnparse(_GsvRec* gsv, const char* src, int size, char* dest,
                   int destsize);

// --- Searching ----------------------------------------------------------

// First occurrence of `pat` in `text` (lengths -1 = strlen); null if none.
const char* STR_substr(_GsvRec* gsv, const char* text, const char* pat,
                       int textlen, int patlen);
// The same, case-insensitively through toupper.
const char* STR_isubstr(_GsvRec* gsv, const char* text, const char* pat,
                        int textlen, int patlen);
// Whether the words of `pat` ('*' and '?' are word characters acting as
// wildcards; at most 132 characters) occur in this order as whole words of
// `text`; case-insensitive unless `exact`. 1 / 0 (-2: pattern too long).
int STR_subtoken(_GsvRec* gsv, const char* text, const char* pat, int exact);
int str_subtok(_GsvRec* gsv, const char* text, int textlen, const char* pat,
               int patlen, int exact);
// Among the 256 entries of `table` the index whose value is the smallest
// above table[toupper(c)]; `c` itself when there is none.
int STR_nextchari(_GsvRec* gsv, const unsigned char* table, int c);

// 1 when `pat` (len -1 = strlen) holds wildcard syntax (* ? ! [ ] { } or a
// backslash), 0 when it is plain, -2 when brackets or braces are
// unbalanced.
int STR_wildcard_test(_GsvRec* gsv, const char* pat, int len);
// 1 when the only wildcard of `pat` is one trailing '*', else 0 (-2
// malformed). *prefixlen (may be null) receives the length of the literal
// prefix before the first wildcard character.
int STR_wildcard_prefix(_GsvRec* gsv, const char* pat, int* prefixlen);
// Matches `text` (len -1 = strlen) against `pat`: '*' any run, '?' or '!'
// one character, [..] a class (^ negates, a-z ranges, \ escapes), {a,b}
// alternatives, \ escapes. Case-insensitive through toupper when `nocase`.
// 1 match, 0 no match, -2 malformed pattern.
int STR_wildcard_match(_GsvRec* gsv, const char* pat, const char* text,
                       int textlen, int nocase);

// --- Dotted prefixes ----------------------------------------------------

// A leading ".name." prefix: copies name into `name` (size `namesize`) and
// returns the prefix length; -1 when `text` does not begin with '.', -2
// when the prefix is not closed or the name does not fit.
int STR_pfxget(_GsvRec* gsv, const char* text, char* name, int namesize);
// 1 when prefix `pfx` equals `name` (case-insensitively) ignoring one
// trailing '.', else 0.
int pfxeq(_GsvRec* gsv, const char* pfx, const char* name);
// Splits `text` into its dotted prefix (or `deflt` written as ".deflt.")
// and the rest. 0, or -2 when either part does not fit.
int STR_prefix(_GsvRec* gsv, const char* text, const char* deflt,
               char* prefix, int prefixsize, char* rest, int restsize);

// --- Command lines and small helpers -----------------------------------

// Splits `text` in place at white space; quotes ' or " run to the same
// quote; a backslash keeps the next character. Fills argv[0..max-1] and a
// null after the last; with argv null only counts (up to 32767). 0, or -2
// when more than `max` arguments (argv then holds the first max - 1).
int UTL_makeargv(_GsvRec* gsv, char* text, char** argv, int* count, int max);
void UTL_bootstrap_args(_GsvRec* gsv);
const char* UTL_getenv(_GsvRec* gsv, const char* name);
// "opt", "fname", "str", "long", "int" for 0..4; "?" otherwise.
const char* UTL_valstr(int type);

// --- Formatter ----------------------------------------------------------

// One formatter argument: a tagged value.
struct StrArg {
  enum Kind : unsigned char { kNone, kInt, kUint, kStr, kPtr } kind = kNone;
  unsigned char bits = 32;   // width of an integer argument (32 or 64)
  // Target of a pointer: 'f' a portable number, 't' a uint32_t stamp, 0
  // unknown (void* and other types: taken as the conversion says).
  unsigned char target = 0;
  union {
    long long i;
    unsigned long long u;
    const char* s;
    void* p;
  };
  StrArg() : i(0) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>,
                             int> = 0>
  StrArg(T v) : kind(kInt), bits(sizeof(T) > 4 ? 64 : 32), i(v) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T>,
                             int> = 0>
  StrArg(T v) : kind(kUint), bits(sizeof(T) > 4 ? 64 : 32), u(v) {}
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  StrArg(T v) : StrArg(static_cast<std::underlying_type_t<T>>(v)) {}
  StrArg(const char* v) : kind(kStr), s(v) {}
  StrArg(const unsigned char* v)
      : kind(kStr), s(reinterpret_cast<const char*>(v)) {}
  StrArg(std::nullptr_t) : kind(kPtr), p(nullptr) {}
  StrArg(const VFLOAT* v)
      : kind(kPtr), target('f'), p(const_cast<VFLOAT*>(v)) {}
  StrArg(uint32_t* v) : kind(kPtr), target('t'), p(v) {}
  template <class T,
            std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char> &&
                                 !std::is_same_v<std::remove_cv_t<T>,
                                                 unsigned char> &&
                                 !std::is_same_v<std::remove_cv_t<T>, VFLOAT> &&
                                 !std::is_same_v<T, uint32_t>,
                             int> = 0>
  StrArg(T* v) : kind(kPtr), p(const_cast<void*>(
                                  static_cast<const volatile void*>(v))) {}
};

// The system error number for "%$$d" / "%$$s" (a dollar in place of the
// argument number), used by the message package.
struct StrFmtErrno {
  int num;           // the saved error number
  const char* text;  // its text (null: none)
  int used;          // out: set to 1 when the format used it
};

// Formats `fmt` with `args` into `buf` (size `size`; size < 1 writes
// nothing). Returns the length written, or -2 for a malformed format, an
// unknown conversion, a gap in positional arguments, a missing argument or
// one of the wrong type (the internal error "STR_sprintf: Invalid format
// (%s)" is raised and the output is empty). Output beyond the buffer is
// cut. Integers print at their own width (int 32 bits, long 64 bits).
int STR_format(_GsvRec* gsv, char* buf, int size, const char* fmt,
               const StrArg* args, int nargs, StrFmtErrno* err = nullptr);

template <class... A>
int STR_sprintf(_GsvRec* gsv, char* buf, int size, const char* fmt,
                const A&... a) {
  const StrArg args[sizeof...(A) + 1] = {StrArg(a)...};
  return STR_format(gsv, buf, size, fmt, args, int(sizeof...(A)));
}
// C-varargs entry: the arguments are read as the conversions say (d, i, u,
// o, x, X, c, r, R, m as int, or long with "l"; s, S, v as char*; f, t as
// pointers); "*" widths as int.
int STR_vsprintf(_GsvRec* gsv, char* buf, int size, const char* fmt,
                 va_list ap);
int STR_vsprintf_c(_GsvRec* gsv, char* buf, int size, const char* fmt, ...);
// Reads the arguments of a C argument list as `fmt` says (as
// STR_vsprintf does) into out[0..max-1]. Returns their count, or -2 when
// the format is malformed or takes more than `max` arguments.
int STR_args_from_va(_GsvRec* gsv, const char* fmt, va_list ap, StrArg* out,
                     int max);

// One scanner target: a typed pointer (and a size for texts).
struct StrScanArg {
  enum Kind : unsigned char { kNone, kShort, kInt, kLong, kText, kPtr } kind =
      kNone;
  void* p = nullptr;
  int size = 0;  // capacity of a text buffer (0 = unknown)
  StrScanArg() = default;
  StrScanArg(short* v) : kind(kShort), p(v) {}
  StrScanArg(int* v) : kind(kInt), p(v) {}
  StrScanArg(long* v) : kind(kLong), p(v) {}
  StrScanArg(long long* v) : kind(kLong), p(v) {}
  template <int N>
  StrScanArg(char (&v)[N]) : kind(kText), p(v), size(N) {}
  StrScanArg(char* v, int n) : kind(kText), p(v), size(n) {}
  StrScanArg(void* v) : kind(kPtr), p(v) {}  // portable number ("%f")
};

// Scans `text` by `fmt`: "%" ["*"] [width] ["l"|"h"] d, x, f, s, n; white
// space in the format skips white space; other characters must match.
// Returns the number of items assigned, or -2 (internal error
// "STR_sscanf: Invalid format (%s)") for a bad directive, a target of the
// wrong type or a text that does not fit its buffer.
int STR_scan(_GsvRec* gsv, const char* text, const char* fmt,
             const StrScanArg* args, int nargs);
template <class... A>
int STR_sscanf(_GsvRec* gsv, const char* text, const char* fmt, A&&... a) {
  const StrScanArg args[sizeof...(A) + 1] = {StrScanArg(a)...};
  return STR_scan(gsv, text, fmt, args, int(sizeof...(A)));
}

// --- Hooks set by other packages ----------------------------------------

// Message text of `number` for "%m" (message package). 0 / -2.
typedef int (*StrMsgTextFn)(_GsvRec* gsv, long number, char* buf, int size);
void STR_set_msgtext_fn(StrMsgTextFn fn);
// Internal error reporter for format errors (code 0).
typedef void (*StrErrorFn)(_GsvRec* gsv, const char* text);
void STR_set_error_fn(StrErrorFn fn);
// Portable numbers for "%f" (export) and the scanner's "%f" (import).
typedef int (*StrVfloatExportFn)(_GsvRec* gsv, const void* value, char* out,
                                 int size);
typedef int (*StrVfloatImportFn)(_GsvRec* gsv, const char* text, void* value);
void STR_set_vfloat_fns(StrVfloatExportFn exp, StrVfloatImportFn imp);

// Milliseconds of the wall clock (truncated to 32 bits): the stamps read
// by "%t" are taken with it.
uint32_t STR_milli();

#endif  // ZEL_ENGINE_BASE_STR_H
