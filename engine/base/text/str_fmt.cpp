// Strings: the engine's formatter (STR_format / STR_sprintf /
// STR_vsprintf) and scanner (STR_scan / STR_sscanf).
//
// Directive: "%" ["$" n | "$$"] [flags -+ #0] [width | * | *$n]
// ["." precision | .* | .*$n] ["l"] conversion, with the conversions
// d i u o x X c s S r R m f v t. "%$n" takes argument n (1-9); a format
// that uses positional arguments uses them everywhere and must use
// arguments 1..k with no gap. "%$$" takes the saved system error number
// (d i u x X) or its text (s).
//
// The whole format is checked against the arguments before anything is
// written: a malformed directive, an unknown conversion, a gap, a missing
// argument or one of the wrong kind gives -2, an empty output and the
// internal error "STR_sprintf: Invalid format (<format>)". Integer
// conversions use the argument's own width (int 32 bits, long 64 bits), so
// "%x" of an int -1 is ffffffff as on the 32-bit original; "l" is accepted
// (the C-varargs entry needs it to read a long). Output is cut at the
// buffer size, always terminated.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/base/files/io.h"
#include "engine/base/text/str.h"

namespace {

// Hooks are process-wide and may be set again by every kernel record's
// start-up while other threads format: atomic, relaxed.
std::atomic<StrMsgTextFn> g_msgtext{nullptr};
// Users load a hook once into a local, test that for null and call it, so a concurrent store
// cannot swap the pointer between the test and the call.
std::atomic<StrErrorFn> g_error{nullptr};
std::atomic<StrVfloatExportFn> g_vf_export{nullptr};
std::atomic<StrVfloatImportFn> g_vf_import{nullptr};

// Pointer arguments: kClsNum a portable number ("%f"), kClsStamp a
// millisecond stamp ("%t").
enum Cls : unsigned char { kClsNone, kClsInt, kClsStr, kClsNum, kClsStamp };

// Bits that parse_dir ors into Dir::flags; STR_format also sets kMinus itself when a width
// argument is negative.
enum Flag : int {
  kMinus = 1,
  kPlus = 2,
  kSpace = 4,
  kAlt = 8,
  kZero = 16,
};

struct Dir {
  int pos = 0;        // 0 sequential, 1..9 positional, -1 system error
  int flags = 0;
  int width = -1;     // -1: none
  int width_arg = 0;  // 0 none, -1 next argument, n > 0 argument n
  int prec = -1;      // -1: none
  // Coded like width_arg: 0 none, -1 the next argument, n > 0 argument n.
  int prec_arg = 0;
  // Matters only when STR_args_from_va reads a C argument list; the formatter itself goes by the
  // width stored in the argument.
  bool l = false;
  char conv = 0;
};

// Doubles as the list of known conversions. The terminator falls into kClsNone, so a format that
// ends in the middle of a directive is refused.
Cls cls_of(char conv) {
  switch (conv) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
    case 'c': case 'r': case 'R': case 'm':
      return kClsInt;
    case 's': case 'S': case 'v':
      return kClsStr;
    case 'f':
      return kClsNum;
    case 't':
      return kClsStamp;
    default:
      return kClsNone;
  }
}

bool digit19(char c) { return c >= '1' && c <= '9'; }

// Parses one directive at p (just after '%'). Returns the position after
// it, or null when it is malformed.
const char* parse_dir(const char* p, Dir* d) {
  *d = Dir();
  // "%$2d" gives pos 2. One digit is read, so a second digit would be taken as the start of the
  // width.
  if (*p == '$') {
    ++p;
    if (digit19(*p)) d->pos = *p++ - '0';
    else if (*p == '$') { d->pos = -1; ++p; }
    else return nullptr;
  }
  // A leading 0 is consumed here as a flag, so "%05d" yields kZero and width 5.
  for (;; ++p) {
    if (*p == '-') d->flags |= kMinus;
    else if (*p == '+') d->flags |= kPlus;
    else if (*p == ' ') d->flags |= kSpace;
    else if (*p == '#') d->flags |= kAlt;
    else if (*p == '0') d->flags |= kZero;
    else break;
  }
  // Reads a number or a star for width and precision. With neither present it leaves both outputs
  // alone and still succeeds, so width stays -1.
  auto number = [&](int* out, int* arg) -> bool {
    if (*p == '*') {
      ++p;
      if (*p == '$') {
        // p[1] can be at worst the terminator, which digit19 refuses.
        if (!digit19(p[1])) return false;
        *arg = p[1] - '0';
        p += 2;
      } else {
        *arg = -1;
      }
      return true;
    }
    int v = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9') {
      // Tested before the multiplication: 100000 still passes, so the largest value is 1000009 and
      // int cannot overflow.
      if (v > 100000) return false;  // absurd widths are malformed
      v = v * 10 + (*p++ - '0');
      any = true;
    }
    if (any) *out = v;
    return true;
  };
  if (!number(&d->width, &d->width_arg)) return nullptr;
  if (*p == '.') {
    ++p;
    // A bare dot means precision 0, so "%.s" prints no text; number() overwrites this only when
    // digits follow.
    d->prec = 0;
    if (!number(&d->prec, &d->prec_arg)) return nullptr;
  }
  if (*p == 'l') {
    d->l = true;
    ++p;
    if (*p == 'l') ++p;
  }
  d->conv = *p;
  // This also refuses the terminator, which keeps the returned p + 1 inside the string and keeps
  // the strchr below from matching on a zero byte.
  if (cls_of(d->conv) == kClsNone) return nullptr;
  if (d->pos == -1 && !std::strchr("diuxXs", d->conv)) return nullptr;
  return p + 1;
}

// What the directives together demand of one argument; kClsNone marks an index that has not been
// claimed.
struct Slot {
  Cls cls = kClsNone;
  bool l = false;
  bool is_signed = false;  // d, i, m
};

// Most arguments one format may take.
constexpr int kMaxArgs = 64;

// The arguments a format takes, in argument order.
struct Slots {
  Slot s[kMaxArgs];
  // Highest argument index in use plus one, not the number of directives.
  int n = 0;
};

// Checks the whole format and lists the arguments it takes. False when the
// format is malformed, mixes positional and sequential arguments, gives
// one argument two kinds, leaves a gap or takes more than kMaxArgs.
bool prescan(const char* fmt, Slots* slots) {
  slots->n = 0;
  bool positional = false, sequential = false;
  auto use = [&](int idx, Cls c, bool l, bool sgn) {
    // Claims argument idx, growing the list with empty slots up to it. These empty slots are how a
    // gap shows up at the end.
    if (idx >= kMaxArgs) return false;
    while (slots->n <= idx) slots->s[slots->n++] = Slot();
    Slot& s = slots->s[idx];
    // One argument may serve several directives of the same class: "%$1d %$1x" passes, "%$1d %$1s"
    // does not.
    if (s.cls != kClsNone && s.cls != c) return false;
    s.cls = c;
    // The l is sticky: if any directive marks the argument as long, the argument list is read as a
    // long for all of them.
    s.l = s.l || l;
    s.is_signed = s.is_signed || sgn;
    return true;
  };
  int next = 0;
  for (const char* p = fmt; *p;) {
    if (*p != '%') { ++p; continue; }
    if (p[1] == '%') { p += 2; continue; }
    Dir d;
    const char* e = parse_dir(p + 1, &d);
    if (!e) return false;
    p = e;
    // Width, then precision, then value: STR_format consumes sequential arguments in this same
    // order, so "%*.*s" takes arguments 0, 1 and 2. Changing the order in one place alone would
    // pair arguments with the wrong checks.
    for (int arg : {d.width_arg, d.prec_arg}) {
      if (arg == 0) continue;
      if (arg > 0) { positional = true; if (!use(arg - 1, kClsInt, false, true)) return false; }
      else { sequential = true; if (!use(next++, kClsInt, false, true)) return false; }
    }
    // The system error takes no argument, so it may appear in both positional and sequential
    // formats. Its star width still counts as sequential.
    if (d.pos == -1) continue;
    bool sgn = d.conv == 'd' || d.conv == 'i' || d.conv == 'm';
    if (d.pos > 0) { positional = true; if (!use(d.pos - 1, cls_of(d.conv), d.l, sgn)) return false; }
    else { sequential = true; if (!use(next++, cls_of(d.conv), d.l, sgn)) return false; }
  }
  if (positional && sequential) return false;
  // "%$1d %$3d" leaves the slot at index 1 unclaimed. The kind of that argument would be unknown,
  // and a C argument list could not be stepped past it.
  for (int i = 0; i < slots->n; ++i)
    if (slots->s[i].cls == kClsNone) return false;  // gap
  return true;
}

bool arg_fits(const StrArg& a, Cls c) {
  switch (c) {
    // Signedness does not matter here, since the conversion decides how the bits are read.
    case kClsInt: return a.kind == StrArg::kInt || a.kind == StrArg::kUint;
    // An untyped null pointer passes as a string; %s then prints it as <nil>, %v as empty text.
    case kClsStr: return a.kind == StrArg::kStr || (a.kind == StrArg::kPtr && !a.p);
    // A pointer of known target type only goes to its own conversion: a
    // stamp read as an 8-byte number, or a number overwritten as a stamp,
    // would touch memory that is not the argument's.
    case kClsNum: return a.kind == StrArg::kPtr && (!a.target || a.target == 'f');
    case kClsStamp: return a.kind == StrArg::kPtr && (!a.target || a.target == 't');
    default: return false;
  }
}

// Bounded writer. It keeps n at or below size - 1, so b[n] is free for the terminator; this needs
// a size of at least 1, which STR_format checks first.
struct Out {
  char* b;
  int size;
  int n = 0;
  void put(char c) {
    if (n < size - 1) b[n++] = c;
  }
  bool full() const { return n >= size - 1; }
  void write(const char* s, int k) {
    // Text that does not fit is cut to the remaining room, which may be zero.
    if (k > size - 1 - n) k = size - 1 - n;
    if (k > 0) {
      std::memcpy(b + n, s, size_t(k));
      n += k;
    }
  }
  void pad(char c, int k) {
    // Stopping when full keeps a huge width from looping long after the buffer is used up.
    for (; k > 0 && !full(); --k) put(c);
  }
};

// Writes `s` (length n) with width and precision.
void put_text(Out& o, const Dir& d, const char* s, int n,
              const unsigned char* map = nullptr) {
  // Precision cuts before the padding is worked out: width 5 and precision 2 turn "abc" into three
  // spaces and "ab".
  if (d.prec >= 0 && n > d.prec) n = d.prec;
  int padn = d.width > n ? d.width - n : 0;
  if (!(d.flags & kMinus)) o.pad(' ', padn);
  // Only the text is mapped; the padding spaces are written as they are.
  if (map) {
    for (int i = 0; i < n && !o.full(); ++i)
      o.put(char(map[static_cast<unsigned char>(s[i])]));
  } else {
    o.write(s, n);
  }
  if (d.flags & kMinus) o.pad(' ', padn);
}

void put_int(Out& o, const Dir& d, bool neg, unsigned long long mag,
             int base, bool upper, bool signed_conv) {
  const char* digs = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits are collected lowest first and written out backwards. Base 8 needs the most, 22 for 64
  // bits.
  char tmp[72];
  int k = 0;
  // Precision 0 with value 0 produces no digits at all, as in C.
  if (!(d.prec == 0 && mag == 0)) {
    do {
      tmp[k++] = digs[mag % unsigned(base)];
      mag /= unsigned(base);
    } while (mag);
  }
  // Precision is a minimum digit count: 42 with precision 5 has k = 2 and gets three zeros, giving
  // 00042.
  int zeros = d.prec > k ? d.prec - k : 0;
  // The alternate octal form needs one leading zero, added only if none is there yet: 8 becomes
  // 010, while a plain 0 stays 0. With precision 0 and value 0 there are no digits, and this
  // supplies the single 0.
  if (base == 8 && (d.flags & kAlt) && zeros == 0 && (k == 0 || tmp[k - 1] != '0'))
    zeros = 1;
  char prefix[3];
  int pn = 0;
  if (signed_conv) {
    if (neg) prefix[pn++] = '-';
    else if (d.flags & kPlus) prefix[pn++] = '+';
    else if (d.flags & kSpace) prefix[pn++] = ' ';
  }
  // Zero gets no 0x prefix, as in C.
  if (base == 16 && (d.flags & kAlt) && k > 0 && !(k == 1 && tmp[0] == '0')) {
    prefix[pn++] = '0';
    prefix[pn++] = upper ? 'X' : 'x';
  }
  int body = pn + zeros + k;
  int padn = d.width > body ? d.width - body : 0;
  // A minus flag or an explicit precision switches zero padding off. Zeros go between the sign and
  // the digits: "%06d" of -42 has a body of 3 and a pad of 3, giving -00042.
  bool zpad = (d.flags & kZero) && !(d.flags & kMinus) && d.prec < 0;
  if (!(d.flags & kMinus) && !zpad) o.pad(' ', padn);
  for (int i = 0; i < pn; ++i) o.put(prefix[i]);
  if (zpad) o.pad('0', padn);
  o.pad('0', zeros);
  while (k > 0 && !o.full()) o.put(tmp[--k]);
  if (d.flags & kMinus) o.pad(' ', padn);
}

// Roman numerals for 1..65535: thousands as repeated m, then hundreds,
// tens and units each from its letter triple.
std::string roman(unsigned v, bool upper) {
  std::string s(v / 1000, 'm');
  // Each triple holds the signs for one, five and ten of its place. 1994 gives one m, then digits
  // 9, 9, 4 as cm, xc and iv: mcmxciv.
  static const char* const kTriples[3] = {"cdm", "xlc", "ivx"};
  unsigned parts[3] = {(v / 100) % 10, (v / 10) % 10, v % 10};
  for (int i = 0; i < 3; ++i) {
    const char* t = kTriples[i];
    unsigned n = parts[i];
    if (n == 9) { s += t[0]; s += t[2]; }
    else if (n == 4) { s += t[0]; s += t[1]; }
    else {
      // Digits 5 to 8 are the five sign plus repeated ones, so 7 is v followed by ii. A digit of 0
      // appends nothing.
      if (n >= 5) { s += t[1]; n -= 5; }
      s.append(n, t[0]);
    }
  }
  if (upper)
    for (char& c : s) c = char(c - 'a' + 'A');
  return s;
}

// Passes a malformed-format message to the error hook, or does nothing when none is set. The text
// is a local string, so the hook must not keep the pointer.
void report(_GsvRec* gsv, const char* what, const char* fmt) {
  StrErrorFn fn = g_error.load(std::memory_order_relaxed);
  if (!fn) return;
  std::string t = std::string(what) + ": Invalid format (" + (fmt ? fmt : "") + ")";
  fn(gsv, t.c_str());
}

// Value of an integer argument at its own width.
long long sval(const StrArg& a, bool) {
  if (a.bits == 64) return a.i;
  // Keeps the low 32 bits and extends their sign, so an unsigned int ffffffff printed with %d
  // shows -1.
  return static_cast<int32_t>(static_cast<uint32_t>(a.u));
}
// The unsigned counterpart of sval: an int -1 reads as 4294967295, not as a 64-bit value. The
// unnamed bool has no effect in either function.
unsigned long long uval(const StrArg& a, bool) {
  if (a.bits == 64) return a.u;
  return static_cast<uint32_t>(a.u);
}

}  // namespace

void STR_set_msgtext_fn(StrMsgTextFn fn) { g_msgtext.store(fn, std::memory_order_relaxed); }
void STR_set_error_fn(StrErrorFn fn) { g_error.store(fn, std::memory_order_relaxed); }
// The two hooks are stored separately, so for a moment another thread may see the new export
// function with the old import function.
void STR_set_vfloat_fns(StrVfloatExportFn exp, StrVfloatImportFn imp) {
  g_vf_export.store(exp, std::memory_order_relaxed);
  g_vf_import.store(imp, std::memory_order_relaxed);
}

// Wall-clock milliseconds cut to 32 bits, which wrap after about 49.7 days. Only the unsigned
// difference of two stamps is meaningful.
uint32_t STR_milli() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  unsigned long long ms =
      static_cast<unsigned long long>(ts.tv_sec) * 1000ULL +
      static_cast<unsigned long long>(ts.tv_nsec / 1000000);
  return static_cast<uint32_t>(ms);
}

// Returns the number of characters written without the terminator, which is the cut length when
// the output did not fit. Without a usable buffer it returns 0; a rejected format gives MSG_FAIL.
// Surplus arguments are ignored.
int STR_format(_GsvRec* gsv, char* buf, int size, const char* fmt,
               const StrArg* args, int nargs, StrFmtErrno* err) {
  if (!buf || size < 1) return 0;
  buf[0] = 0;
  if (!fmt) fmt = "";
  Slots slots;
  // The count is checked before the loop reads args, so the loop stays within nargs.
  bool ok = prescan(fmt, &slots) && slots.n <= nargs;
  for (int i = 0; ok && i < slots.n; ++i)
    ok = arg_fits(args[i], slots.s[i].cls);
  if (!ok) {
    report(gsv, "STR_sprintf", fmt);
    return MSG_FAIL;
  }
  // Taken before any conversion runs, because a hook or library call made on the way may change
  // errno and "%$$" has to show the value from before.
  const int saved_errno = errno;
  Out o{buf, size};
  int next = 0;
  // Fetches a width or precision argument. It shares next with the value fetch below, which keeps
  // the order that prescan checked.
  auto int_arg = [&](int sel) -> long long {
    const StrArg& a = args[sel > 0 ? sel - 1 : next++];
    return sval(a, false);
  };
  // Formatting ends as soon as the buffer is full, so later directives are not run at all: a "%0t"
  // behind the cut does not restart its stamp.
  for (const char* p = fmt; *p && !o.full();) {
    if (*p != '%') {
      const char* e = std::strchr(p, '%');
      if (!e) e = p + std::strlen(p);
      o.write(p, int(e - p));
      p = e;
      continue;
    }
    if (p[1] == '%') { o.put('%'); p += 2; continue; }
    Dir d;
    // Cannot be null here, since prescan has parsed this same directive.
    p = parse_dir(p + 1, &d);
    if (d.width_arg) {
      long long w = int_arg(d.width_arg);
      // A negative width argument means left-justified, as in C: -8 acts like the minus flag with
      // width 8.
      if (w < 0) { d.flags |= kMinus; w = -w; }
      d.width = w > 100000 ? 100000 : int(w);
    }
    if (d.prec_arg) {
      long long v = int_arg(d.prec_arg);
      // A negative precision argument counts as no precision, as in C.
      d.prec = v < 0 ? -1 : (v > 100000 ? 100000 : int(v));
    }
    if (d.pos == -1) {
      // With a caller-supplied error record, number and text come from it and errno is not
      // consulted; used tells the caller that the format showed the error.
      int num = err ? err->num : saved_errno;
      if (err) err->used = 1;
      if (d.conv == 's') {
        char eb[128];
        const char* t = err ? err->text : nullptr;
        // This is the variant that returns the text pointer, which need not point into eb, so the
        // returned value is what gets printed.
        if (!err) t = strerror_r(num, eb, sizeof eb);
        if (!t) t = "";
        put_text(o, d, t, int(std::strlen(t)));
      } else {
        bool sgn = d.conv == 'd' || d.conv == 'i';
        unsigned long long m = sgn && num < 0 ? 0ULL - static_cast<unsigned long long>(static_cast<long long>(num))
                                              : (sgn ? static_cast<unsigned long long>(num) : static_cast<uint32_t>(num));
        put_int(o, d, sgn && num < 0, m, d.conv == 'x' || d.conv == 'X' ? 16 : 10, d.conv == 'X', sgn);
      }
      continue;
    }
    const StrArg& a = args[d.pos > 0 ? d.pos - 1 : next++];
    switch (d.conv) {
      case 'd': case 'i': {
        long long v = sval(a, d.l);
        // Negating in unsigned arithmetic also works for the most negative value, whose positive
        // counterpart does not fit a long long.
        unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        put_int(o, d, v < 0, m, 10, false, true);
        break;
      }
      case 'u': put_int(o, d, false, uval(a, d.l), 10, false, false); break;
      case 'o': put_int(o, d, false, uval(a, d.l), 8, false, false); break;
      case 'x': put_int(o, d, false, uval(a, d.l), 16, false, false); break;
      case 'X': put_int(o, d, false, uval(a, d.l), 16, true, false); break;
      case 'c': {
        char c = char(a.u & 0xFF);
        Dir cd = d;
        // Precision is dropped, since put_text would otherwise cut the character away for "%.0c".
        // A zero byte is written and counted like any other.
        cd.prec = -1;
        put_text(o, cd, &c, 1);
        break;
      }
      case 'r': case 'R': {
        unsigned long long v = uval(a, d.l);
        // Zero and values above 65535 have no numeral here and print in decimal; an int -1 reads
        // as 4294967295 and goes that way too.
        if (v >= 1 && v <= 65535) {
          std::string r = roman(unsigned(v), d.conv == 'R');
          put_text(o, d, r.data(), int(r.size()));
        } else {
          put_int(o, d, false, v, 10, false, false);
        }
        break;
      }
      case 'm': {
        long num = long(sval(a, d.l));
        char tb[256];
        StrMsgTextFn text_fn = g_msgtext.load(std::memory_order_relaxed);
        // Without a hook, or when it returns a negative result, the message number itself is
        // printed. The strnlen keeps the read inside tb even if the hook filled it without a
        // terminator.
        if (text_fn && text_fn(gsv, num, tb, int(sizeof tb)) >= 0) {
          put_text(o, d, tb, int(strnlen(tb, sizeof tb)));
        } else {
          bool neg = num < 0;
          unsigned long long m = neg ? 0ULL - static_cast<unsigned long long>(static_cast<long long>(num)) : static_cast<unsigned long long>(num);
          put_int(o, d, neg, m, 10, false, true);
        }
        break;
      }
      case 's': case 'S': {
        const char* s = a.kind == StrArg::kStr ? a.s : nullptr;
        if (!s) s = "<nil>";
        // With a precision no byte beyond it is examined, so "%.4s" can print a four-byte field
        // that has no terminator.
        int n = d.prec >= 0 ? int(strnlen(s, size_t(d.prec))) : int(std::strlen(s));
        put_text(o, d, s, n, d.conv == 'S' ? STR_cs(gsv)->outmap : nullptr);
        break;
      }
      case 'v': {
        const char* s = a.kind == StrArg::kStr ? a.s : nullptr;
        if (!s) s = "";
        char tb[IO_PATH_SIZE];
        // Only a result of 1 selects the converted name; otherwise the name is printed as it was
        // passed.
        if (*s && IO_fname_export(gsv, s, tb) == 1) s = tb;
        put_text(o, d, s, int(std::strlen(s)));
        break;
      }
      case 'f': {
        char tb[128];
        const char* s = "<nil>";
        if (a.p) {
          // A null number prints <nil>, a missing or failing export hook ERR. Precision cuts the
          // resulting text like any string.
          s = "ERR";
          StrVfloatExportFn exp = g_vf_export.load(std::memory_order_relaxed);
          if (exp && exp(gsv, a.p, tb, int(sizeof tb)) >= 0) s = tb;
        }
        put_text(o, d, s, int(std::strlen(s)));
        break;
      }
      case 't': {
        char tb[48];
        const char* s = "<nil>";
        if (a.p) {
          auto* stamp = static_cast<uint32_t*>(a.p);
          uint32_t now = STR_milli();
          // Unsigned subtraction stays right across one wrap: stamp 4294967000 and now 704 give
          // 1000 ms, printed as 1.000.
          uint32_t el = now - *stamp;
          std::snprintf(tb, sizeof tb, "%lu.%03lu", static_cast<unsigned long>(el / 1000),
                        static_cast<unsigned long>(el % 1000));
          // The 0 flag restarts the stamp after the elapsed time was taken, so the argument must
          // be writable. It does not ask for zero padding here.
          if (d.flags & kZero) *stamp = now;
          s = tb;
        }
        Dir t = d;
        t.flags &= ~kZero;
        put_text(o, t, s, int(std::strlen(s)));
        break;
      }
    }
  }
  o.b[o.n] = 0;
  return o.n;
}

// Turns a C argument list into StrArg values and returns how many. It walks the slots in argument
// order, not format order, which is why positional formats work. It reads from a copy, so the
// caller's list is not advanced.
int STR_args_from_va(_GsvRec*, const char* fmt, va_list ap, StrArg* out,
                     int max) {
  Slots slots;
  if (!fmt || !prescan(fmt, &slots) || slots.n > max) return MSG_FAIL;
  va_list aq;
  va_copy(aq, ap);
  for (int i = 0; i < slots.n; ++i) {
    const Slot& s = slots.s[i];
    switch (s.cls) {
      case kClsInt:
        // The type given to va_arg must match what the caller pushed, so both the l and the
        // signedness gathered by prescan are needed here.
        if (s.l) out[i] = s.is_signed ? StrArg(va_arg(aq, long)) : StrArg(va_arg(aq, unsigned long));
        else out[i] = s.is_signed ? StrArg(va_arg(aq, int)) : StrArg(va_arg(aq, unsigned int));
        break;
      case kClsStr: out[i] = StrArg(va_arg(aq, const char*)); break;
      default: out[i] = StrArg(va_arg(aq, void*)); break;
    }
  }
  va_end(aq);
  return slots.n;
}

int STR_vsprintf(_GsvRec* gsv, char* buf, int size, const char* fmt,
                 va_list ap) {
  StrArg args[kMaxArgs];
  int n = STR_args_from_va(gsv, fmt, ap, args, kMaxArgs);
  // Runs the formatter without arguments just for its failure path: it empties the buffer, reports
  // the format and returns MSG_FAIL. A null format is replaced by a lone %, which is malformed.
  if (n < 0) return STR_format(gsv, buf, size, fmt ? fmt : "%", nullptr, 0);
  return STR_format(gsv, buf, size, fmt, args, n);
}

int STR_vsprintf_c(_GsvRec* gsv, char* buf, int size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = STR_vsprintf(gsv, buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// --- Scanner ------------------------------------------------------------

int STR_scan(_GsvRec* gsv, const char* text, const char* fmt,
             const StrScanArg* args, int nargs) {
  // Missing text or format counts as nothing assigned and is not reported.
  if (!text || !fmt) return 0;
  const StrCharset* cs = STR_cs(gsv);
  auto space = [&](char c) { return (cs->ctype[static_cast<unsigned char>(c)] & STR_SPACE) != 0; };
  // For errors in the format or the arguments, not in the text. Values stored by earlier
  // directives stay stored.
  auto fail = [&]() {
    report(gsv, "STR_sscanf", fmt);
    return MSG_FAIL;
  };
  const char* t = text;
  int assigned = 0, next = 0;
  for (const char* f = fmt; *f;) {
    // Whitespace in the format matches any run of whitespace in the text, including none.
    if (space(*f)) {
      while (space(*f)) ++f;
      while (space(*t)) ++t;
      continue;
    }
    if (*f != '%') {
      // Text that does not match is no error: the scan ends with the count reached so far.
      if (*t != *f) return assigned;
      ++t;
      ++f;
      continue;
    }
    ++f;
    bool suppress = false;
    // A star reads the field but takes no argument and is not counted.
    if (*f == '*') { suppress = true; ++f; }
    int width = 0;
    while (*f >= '0' && *f <= '9') {
      if (width > 100000) return fail();
      width = width * 10 + (*f++ - '0');
    }
    // One size letter is accepted and ignored; the kind of the argument decides how wide the store
    // is.
    if (*f == 'l' || *f == 'h') ++f;
    char conv = *f++;
    // strchr also finds the terminator, hence the separate test for a zero conv.
    if (!std::strchr("dxfsn", conv) || !conv) return fail();
    const StrScanArg* a = nullptr;
    if (!suppress) {
      // Arguments are checked as they are reached, not up front as in STR_format, so a wrong one
      // behind a text mismatch goes unreported.
      if (next >= nargs) return fail();
      a = &args[next++];
      bool fits = (conv == 'f') ? a->kind == StrScanArg::kPtr
                : (conv == 's') ? a->kind == StrScanArg::kText
                : (a->kind == StrScanArg::kShort || a->kind == StrScanArg::kInt || a->kind == StrScanArg::kLong);
      if (!fits || !a->p) return fail();
    }
    // Narrows the value to the argument's own type; without an argument (suppressed) it does
    // nothing.
    auto store = [&](long long v) {
      if (!a) return;
      if (a->kind == StrScanArg::kShort) *static_cast<short*>(a->p) = static_cast<short>(v);
      else if (a->kind == StrScanArg::kInt) *static_cast<int*>(a->p) = static_cast<int>(v);
      else *static_cast<long*>(a->p) = static_cast<long>(v);
    };
    // Handled before whitespace is skipped and before the end-of-text test, so it works at the end
    // too. It gives the offset consumed so far and is not counted: "%d%n" on "12 x" stores 12 and
    // 2 and returns 1.
    if (conv == 'n') {
      store(t - text);
      continue;
    }
    while (space(*t)) ++t;
    if (!*t) return assigned;
    const int lim = width > 0 ? width : 1 << 30;
    int used = 0;
    if (conv == 'd' || conv == 'x') {
      bool neg = false;
      // The sign uses up width: "%3d" on "-1234" reads -12 and leaves "34".
      if (conv == 'd' && (*t == '-' || *t == '+') && used < lim) { neg = *t == '-'; ++t; ++used; }
      // The 0x is skipped only if a hex digit follows it; "0xg" therefore reads as 0 and leaves
      // "xg".
      if (conv == 'x' && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && used + 2 <= lim && tohex(static_cast<unsigned char>(t[2])) >= 0) { t += 2; used += 2; }
      unsigned long long v = 0;
      int digits = 0;
      for (; used < lim; ++t, ++used, ++digits) {
        int dv = conv == 'd' ? ((*t >= '0' && *t <= '9') ? *t - '0' : -1) : tohex(static_cast<unsigned char>(*t));
        if (dv < 0) break;
        // Unsigned arithmetic, so too many digits wrap modulo 2 to the 64th.
        v = v * unsigned(conv == 'd' ? 10 : 16) + unsigned(dv);
      }
      if (!digits) return assigned;
      if (a) { store(static_cast<long long>(neg ? 0ULL - v : v)); ++assigned; }
    } else if (conv == 's') {
      const char* s = t;
      while (*t && !space(*t) && used < lim) { ++t; ++used; }
      if (a) {
        int n = int(t - s);
        // size includes the terminator: a buffer of 4 takes words of up to 3 characters. A longer
        // word is an error rather than being cut.
        if (a->size <= 0 || n >= a->size) return fail();  // would not fit
        std::memcpy(a->p, s, size_t(n));
        static_cast<char*>(a->p)[n] = 0;
        ++assigned;
      }
    } else {  // 'f': a portable number
      char nb[256];
      int n = 0;
      // Leaves one byte of nb for the terminator. The loop tests *t separately because strchr
      // would also match the end of the text.
      int flim = lim < 255 ? lim : 255;
      while (n < flim && *t && std::strchr("0123456789+-.,eE", *t)) nb[n++] = *t++;
      nb[n] = 0;
      if (!n) return assigned;
      if (a) {
        StrVfloatImportFn imp = g_vf_import.load(std::memory_order_relaxed);
        // A missing hook or a number it refuses ends the scan like a mismatch, without an error
        // report.
        if (!imp || imp(gsv, nb, a->p) < 0) return assigned;
        ++assigned;
      }
    }
  }
  return assigned;
}
