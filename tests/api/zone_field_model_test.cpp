// Zones and field values in queries, checked against a model written from
// the rules of the query language: random HTML documents in two
// partitions, with zones (nested, repeated, empty, unclosed, at either
// end, tags against words) and fields of every value type (signed and
// unsigned integers, floating values, dates in seconds and in minutes,
// texts; with and without a value index; some documents without a value),
// random queries of words in zones, field relations (with Case, and ranges
// through a parser's default field) and their combinations, and sorts by
// one or two fields. The documents a search finds, its found count and the
// order of a field sort must be the model's. The seeds are fixed, so a
// failure names a query that fails again, and the documents are printed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"
#include "engine_e2e.h"
#include "one_partition.h"

namespace {

namespace fs = std::filesystem;
using e2e::Scratch;

// The words of the documents: none of them shares a stem with another.
const char* const kWords[] = {"zork", "blip", "quux", "frob", "grok", "nerf"};
// Zones of the HTML tables, and elements that make no zone.
const char* const kZones[] = {"H1", "H2", "A", "CODE", "CITE", "TITLE", "BLOCKQUOTE"};
const char* const kIgnored[] = {"b", "em", "p"};

// The document database of the collection: the fixture's fields but the
// title, one field of each value type, and a second one with a value index
// for some (an indexed field has a table of its own; the packed file has
// no room left for the title's data).
const char* const kDdd = R"($control: 1
descriptor:
{
  data-table: dd1
  {
    fixwidth: _DOCID 4 UNSIGNED-INTEGER
    fixwidth: _SECURITY 4 SIGNED-INTEGER
    varwidth: ZelVgwKey dd2
    fixwidth: _INDEX_DATE 4 DATE
    varwidth: DOCFORMAT dd8
    varwidth: DOC dd9
    fixwidth: NUM 4 SIGNED-INTEGER
    fixwidth: UNUM 4 UNSIGNED-INTEGER
    fixwidth: FLT 8 FLOAT
    fixwidth: DAY 4 DATE
    fixwidth: XDAY 4 XDATE
    varwidth: TXT ddA
  }
  data-table: dx1
  {
    fixwidth: NUMX 4 SIGNED-INTEGER
      /indexed = yes
  }
  data-table: dx2
  {
    fixwidth: FLTX 8 FLOAT
      /indexed = yes
  }
  data-table: dx3
  {
    fixwidth: DAYX 4 DATE
      /indexed = yes
  }
  data-table: dx4
  {
    varwidth: TXTX ddB
      /indexed = yes
  }
  data-table: dd5
  {
    varwidth: _DOCIDX dd6
    varwidth: _PARTDESC dd7
    fixwidth: _DDDSTAMP 4 SIGNED-INTEGER
  }
}
$$
)";

enum Type { kSigned, kUnsigned, kFloat, kDate, kXDate, kText };
struct FieldDef {
  const char* name;
  Type type;
};
const FieldDef kFields[] = {
    {"NUM", kSigned}, {"NUMX", kSigned}, {"UNUM", kUnsigned}, {"FLT", kFloat}, {"FLTX", kFloat},
    {"DAY", kDate},   {"DAYX", kDate},   {"XDAY", kXDate},    {"TXT", kText},  {"TXTX", kText}};
constexpr int kNumFields = int(std::size(kFields));

// ---- Values ------------------------------------------------------------

// Seconds from 1904-01-01 (GMT; the tests run with TZ=UTC) to y-m-d.
int64_t DaysFrom1904(int y, int m, int d) {
  auto civil = [](int y, int m, int d) {  // days from 1970-01-01
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  };
  return civil(y, m, d) - civil(1904, 1, 1);
}

const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};

struct Date {
  int y, m, d, hh, mi, ss;
  int64_t Secs() const { return DaysFrom1904(y, m, d) * 86400 + hh * 3600 + mi * 60 + ss; }
  // minutes from 0001-01-01
  int64_t Minutes() const {
    return (DaysFrom1904(y, m, d) - DaysFrom1904(1, 1, 1)) * 1440 + hh * 60 + mi;
  }
  bool Midnight() const { return hh == 0 && mi == 0 && ss == 0; }
  // The date in one of the forms the date reader takes.
  std::string Text(int form) const {
    char b[64];
    bool clock = !Midnight();
    switch (form % 4) {
      case 0:  // month/day/year
        std::snprintf(b, sizeof b, "%02d/%02d/%04d", m, d, y);
        break;
      case 1:  // year, month, day in one number
        if (clock)
          std::snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d", y, m, d, hh, mi, ss);
        else
          std::snprintf(b, sizeof b, "%04d%02d%02d", y, m, d);
        return b;
      case 2:  // month name, day, year
        std::snprintf(b, sizeof b, "%s %d %04d", kMonths[m - 1], d, y);
        break;
      default:  // day, month name, year
        std::snprintf(b, sizeof b, "%d %s %04d", d, kMonths[m - 1], y);
        break;
    }
    std::string s = b;
    if (clock) {
      std::snprintf(b, sizeof b, " %02d:%02d:%02d", hh, mi, ss);
      s += b;
    }
    return s;
  }
};

// One field value as written and as the model compares it.
struct Value {
  std::string text;  // as written
  int64_t num = 0;   // integers and dates (seconds from 1904, minutes from year 1)
  double flt = 0;
  Date date{};
  bool midnight = false;  // a date without a time of day
  bool cased = false;     // a text relation asked with Case
};

// A date value of type `t` written in the date form `form`.
Value DateValue(Type t, Date d, int form) {
  Value v;
  if (t == kXDate) d.ss = 0;  // minutes
  v.date = d;
  v.num = t == kXDate ? d.Minutes() : d.Secs();
  v.midnight = d.Midnight();
  v.text = d.Text(form);
  return v;
}

// The value of a field a document has none of: blank bytes, which read as
// zero, the empty text and no date.
Value Blank() { return Value{}; }

// ---- Documents -----------------------------------------------------------

struct Range {
  int from, to;  // word positions [from, to)
};

struct Doc {
  std::string key, html;
  std::vector<std::string> words;  // by position
  std::vector<int> para, sent;     // their paragraph and sentence
  std::vector<int64_t>
      pos;  // their positions in the word index: paragraph << 16 | sentence in it << 8 | word in it
  std::map<std::string, std::vector<Range>> zones;  // non-empty ranges by zone
  std::optional<Value> field[kNumFields];           // the values written
};

// Writes random content into *d: words, zones (balanced or left open) and
// elements that make none.
struct DocMaker {
  std::mt19937& rng;
  Doc& d;
  struct Open {
    std::string name;
    int from;
  };
  std::vector<Open> stack;
  bool afterWord = false;  // a word was the last thing written

  int R(int n) { return int(rng() % unsigned(n)); }
  int para = 0, sent = 0, inPara = 0, inSent = 0;  // where the next word goes
  void Word() {
    std::string w = kWords[R(int(std::size(kWords)))];
    if (afterWord) {
      // between two words: a blank, a line end, the end of a sentence or,
      // three times at most, of a paragraph (an empty line)
      int k = R(16);
      if (k == 0 && para < 3) {
        d.html += "\n\n";
        para++, sent++, inPara = 0, inSent = 0;
      } else if (k < 3) {
        d.html += std::string(1, ".?!"[k]) + (R(2) ? " " : "\n");
        sent++, inPara++, inSent = 0;
      } else {
        d.html += k < 12 ? " " : "\n";
      }
    }
    d.html += w;
    d.words.push_back(w);
    d.para.push_back(para);
    d.sent.push_back(sent);
    d.pos.push_back(int64_t(para) << 16 | int64_t(inPara) << 8 | inSent++);
    afterWord = true;
  }
  // A tag, with or without blanks around it: a tag ends a word.
  void Tag(const std::string& t) {
    if (R(2)) d.html += ' ';
    d.html += t;
    if (R(2)) d.html += ' ';
    afterWord = false;
  }
  void OpenZone(const std::string& z) {
    std::string lower = z;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    Tag("<" + (R(2) ? lower : z) + ">");
    stack.push_back({z, int(d.words.size())});
  }
  // An end tag: closes the zones from the top of the stack down to the
  // nearest one of its name; an end tag of no open zone closes nothing.
  void CloseZone(const std::string& z) {
    std::string lower = z;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    Tag("</" + (R(2) ? lower : z) + ">");
    int at = int(stack.size()) - 1;
    while (at >= 0 && stack[size_t(at)].name != z) at--;
    if (at < 0) return;
    while (int(stack.size()) > at) {
      const Open& o = stack.back();
      if (int(d.words.size()) > o.from) d.zones[o.name].push_back({o.from, int(d.words.size())});
      stack.pop_back();
    }
  }
  void Content(int depth) {
    int n = 1 + R(depth ? 4 : 8);
    for (int i = 0; i < n; i++) {
      int k = R(20);
      if (k < 11 || depth >= 3) {
        Word();
      } else if (k < 16) {
        std::string z = kZones[R(int(std::size(kZones)))];
        OpenZone(z);
        if (R(6)) Content(depth + 1);  // else an empty zone
        if (R(10)) CloseZone(z);       // else left open
      } else if (k < 18) {
        std::string e = kIgnored[R(int(std::size(kIgnored)))];
        Tag("<" + e + ">");
        Content(depth + 1);
        Tag("</" + e + ">");
      } else {
        CloseZone(kZones[R(int(std::size(kZones)))]);  // perhaps of no open zone
      }
    }
  }
  void Make() {
    if (R(3) == 0) OpenZone(kZones[R(int(std::size(kZones)))]);  // a zone at the start
    Content(0);
    while (!stack.empty()) CloseZone(stack.back().name);  // the end closes every zone
  }
};

Value RandomValue(std::mt19937& rng, Type t) {
  auto R = [&](int n) { return int(rng() % unsigned(n)); };
  Value v;
  switch (t) {
    case kSigned: {
      static const int64_t pick[] = {-2147483647 - 1, -1000, -7, -1, 0, 1, 2, 7, 42, 1000,
                                     2147483647};
      v.num = R(3) ? pick[R(int(std::size(pick)))] : R(21) - 10;
      v.text = std::to_string(v.num);
      break;
    }
    case kUnsigned: {
      static const int64_t pick[] = {0, 1, 2, 7, 42, 1000, 65535, 2147483647, 4294967295LL};
      v.num = R(3) ? pick[R(int(std::size(pick)))] : R(11);
      v.text = std::to_string(v.num);
      break;
    }
    case kFloat: {
      // the forms the reader takes: a decimal comma, an exponent, a
      // percentage, a sign on zero
      static const char* const pick[] = {
          "-1000.5", "-2.25", "-1",      "-0.5",      "0",    "0.5",     "1",      "1.5",
          "2.25",    "3",     "1000000", "123456.75", "1,5",  "1e3",     "2.5E-1", "50%",
          "-0",      "+3",    "0.1",     "0.3",       "-0.7", "3.14159", "0.07"};
      v.text = pick[R(int(std::size(pick)))];
      std::string t = v.text;
      std::replace(t.begin(), t.end(), ',', '.');
      v.flt = std::strtod(t.c_str(), nullptr) / (t.back() == '%' ? 100 : 1);
      break;
    }
    case kDate:
    case kXDate: {
      static const int years[] = {1950, 1996, 1996, 2001, 2030},
                       wide[] = {1200, 1600, 1900, 2000, 2999};
      static const int days[] = {1, 15, 28};
      Date d{t == kDate ? years[R(5)] : wide[R(5)], 1 + R(3), days[R(3)], 0, 0, 0};
      if (R(2)) {
        static const int clock[][3] = {{10, 30, 0}, {23, 59, 59}, {0, 0, 1}, {12, 0, 0}, {0, 1, 0}};
        const int* c = clock[R(5)];
        d.hh = c[0], d.mi = c[1], d.ss = c[2];
      }
      v = DateValue(t, d, R(4));
      break;
    }
    case kText: {
      static const char* const pick[] = {"alpha",       "Alpha",    "alpha beta", "beta",
                                         "gamma delta", "alphabet", "al",         "beta alpha",
                                         "delta",       "Gamma",    "x.alpha",    "alpha-beta"};
      v.text = pick[R(int(std::size(pick)))];
      break;
    }
  }
  return v;
}

// ---- The model of a field relation ---------------------------------------

enum Op { kEq, kGt, kLt, kGe, kLe, kNe, kSubstring, kStarts, kEnds, kMatches, kContains };
const char* const kOpText[] = {"=",           ">",        "<",      ">=",        "<=",        "!=",
                               "<Substring>", "<Starts>", "<Ends>", "<Matches>", "<Contains>"};

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Wild(const char* p, const char* t) {  // '*' and '?' over upper-cased texts
  if (!*p) return !*t;
  if (*p == '*') {
    for (const char* s = t;; s++) {
      if (Wild(p + 1, s)) return true;
      if (!*s) return false;
    }
  }
  return *t && (*p == '?' || *p == *t) && Wild(p + 1, t + 1);
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::string w;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '*' || c == '?') {
      w += c;
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

// The character set's order of texts: letters alphabetical, each capital
// just before its small letter; a text before the longer ones it begins.
int TextOrder(const std::string& a, const std::string& b) {
  auto rank = [](unsigned char c) {
    return std::isalpha(c) ? std::toupper(c) * 2 + (std::islower(c) ? 1 : 0) : c * 2;
  };
  for (size_t k = 0;; k++) {
    if (k == a.size() || k == b.size()) return a.size() < b.size() ? -1 : a.size() > b.size();
    int x = rank(static_cast<unsigned char>(a[k])), y = rank(static_cast<unsigned char>(b[k]));
    if (x != y) return x < y ? -1 : 1;
  }
}

template <class T>
bool Compare(Op op, T a, T b) {
  switch (op) {
    case kEq:
    case kContains:
      return a == b;
    case kGt:
      return a > b;
    case kLt:
      return a < b;
    case kGe:
      return a >= b;
    case kLe:
      return a <= b;
    case kNe:
      return a != b;
    default:
      return false;
  }
}

// The relation `op` between a stored value `a` and the query value `b`.
bool Test(Type t, Op op, const Value& a, const Value& b) {
  switch (t) {
    case kSigned:
    case kUnsigned:
      if (op > kNe && op != kContains) return false;
      return Compare(op, a.num, b.num);
    case kFloat:
      if (op > kNe && op != kContains) return false;
      return Compare(op, a.flt, b.flt);
    case kDate:
    case kXDate: {
      if (op > kNe && op != kContains) return false;
      if (!b.midnight) return Compare(op, a.num, b.num);
      // a query date without a time of day stands for the whole day
      int64_t end = b.num + (t == kDate ? 86400 : 1440);
      bool in = a.num >= b.num && a.num < end;
      switch (op) {
        case kEq:
        case kContains:
          return in;
        case kNe:
          return !in;
        case kGt:
          return a.num >= end;
        case kLt:
          return a.num < b.num;
        case kGe:
          return a.num >= b.num;
        case kLe:
          return a.num < end;
        default:
          return false;
      }
    }
    case kText: {
      std::string x = b.cased ? a.text : Upper(a.text), y = b.cased ? b.text : Upper(b.text);
      switch (op) {
        case kSubstring:
          return x.find(y) != std::string::npos;
        case kStarts:
          return y.size() <= x.size() && x.compare(0, y.size(), y) == 0;
        case kEnds:
          return y.size() <= x.size() && x.compare(x.size() - y.size(), y.size(), y) == 0;
        case kMatches:
          return Wild(y.c_str(), x.c_str());
        case kContains: {
          if (x.empty()) return false;
          std::vector<std::string> tw = Split(x), pw = Split(y);
          for (size_t i = 0; i + pw.size() <= tw.size(); i++) {
            bool all = true;
            for (size_t j = 0; j < pw.size() && all; j++)
              all = Wild(pw[j].c_str(), tw[i + j].c_str());
            if (all) return true;
          }
          return false;
        }
        default:
          return Compare(op, TextOrder(x, y), 0);
      }
    }
  }
  return false;
}

// ---- Queries ---------------------------------------------------------------

// A query and the model's answer for one document.
struct Query {
  std::string text;
  std::function<bool(const Doc&)> match;
};

// Positional content inside a window of positions [lo, hi).
struct Content {
  std::string text;
  std::function<bool(const Doc&, int, int)> in;
};

bool HasWord(const Doc& d, const std::string& w, int lo, int hi) {
  for (int p = std::max(lo, 0); p < hi && p < int(d.words.size()); p++)
    if (d.words[size_t(p)] == w) return true;
  return false;
}

struct QueryMaker {
  std::mt19937& rng;
  int R(int n) { return int(rng() % unsigned(n)); }
  std::string W() { return kWords[R(int(std::size(kWords)))]; }

  // The zones an In names: one, or a list.
  std::pair<std::string, std::vector<std::string>> Zones() {
    std::vector<std::string> z = {kZones[R(int(std::size(kZones)))]};
    if (R(4) == 0) {
      std::string y = kZones[R(int(std::size(kZones)))];
      if (y != z[0]) z.push_back(y);
    }
    if (z.size() == 1) return {R(2) ? z[0] : Lower(z[0]), z};
    return {"(" + z[0] + ", " + z[1] + ")", z};
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  Content Positional(int depth) {
    int k = R(depth >= 2 ? 5 : 7);
    std::string a = W(), b = W();
    switch (k) {
      case 0:
      case 1:
        return {a, [a](const Doc& d, int lo, int hi) { return HasWord(d, a, lo, hi); }};
      case 2: {
        // two words in one paragraph or sentence (All may not stand in a
        // zone)
        bool paragraph = R(2);
        return {"(" + a + (paragraph ? " <Paragraph> " : " <Sentence> ") + b + ")",
                [a, b, paragraph](const Doc& d, int lo, int hi) {
                  for (int p = std::max(lo, 0); p < hi && p < int(d.words.size()); p++) {
                    if (d.words[size_t(p)] != a) continue;
                    const std::vector<int>& unit = paragraph ? d.para : d.sent;
                    for (int q = std::max(lo, 0); q < hi && q < int(d.words.size()); q++)
                      if (d.words[size_t(q)] == b && unit[size_t(q)] == unit[size_t(p)])
                        return true;
                  }
                  return false;
                }};
      }
      case 3:
        // side by side in one sentence
        return {"\"" + a + " " + b + "\"", [a, b](const Doc& d, int lo, int hi) {
                  for (int p = std::max(lo, 0); p + 1 < hi && p + 1 < int(d.words.size()); p++)
                    if (d.words[size_t(p)] == a && d.words[size_t(p + 1)] == b &&
                        d.sent[size_t(p)] == d.sent[size_t(p + 1)])
                      return true;
                  return false;
                }};
      case 4: {
        // two words within a distance (the span of their positions), in
        // order at times; without one, anywhere in a short document; a
        // distance of 1 to 5 asks for one sentence
        while (b == a) b = W();
        int n = R(4) ? 1 + R(10) : 0;
        bool order = R(3) == 0;
        std::string op =
            std::string(order ? "<Order-Near" : "<Near") + (n ? "/" + std::to_string(n) : "") + ">";
        return {"(" + a + " " + op + " " + b + ")", [a, b, n, order](const Doc& d, int lo, int hi) {
                  for (int p = std::max(lo, 0); p < hi && p < int(d.words.size()); p++) {
                    if (d.words[size_t(p)] != a) continue;
                    for (int q = std::max(lo, 0); q < hi && q < int(d.words.size()); q++)
                      if (d.words[size_t(q)] == b && (!order || q > p) &&
                          (n == 0 || (n <= 5 ? d.sent[size_t(q)] == d.sent[size_t(p)]
                                             : std::abs(d.pos[size_t(q)] - d.pos[size_t(p)]) <= n)))
                        return true;
                  }
                  return false;
                }};
      }
      case 5: {
        Content x = Positional(depth + 1), y = Positional(depth + 1);
        return {"(" + x.text + " <Any> " + y.text + ")", [x, y](const Doc& d, int lo, int hi) {
                  return x.in(d, lo, hi) || y.in(d, lo, hi);
                }};
      }
      default: {
        Content c = Positional(depth + 1);
        auto [ztext, zones] = Zones();
        return {"(" + c.text + " <In> " + ztext + ")", [c, zones](const Doc& d, int lo, int hi) {
                  for (const std::string& z : zones) {
                    auto it = d.zones.find(z);
                    if (it == d.zones.end()) continue;
                    for (const Range& r : it->second) {
                      int from = std::max(lo, r.from), to = std::min(hi, r.to);
                      if (from < to && c.in(d, from, to)) return true;
                    }
                  }
                  return false;
                }};
      }
    }
  }

  // A word or phrase in zones, in the forms the language writes: a word,
  // an evidence or positional operator over words, a list of zones, zones
  // within zones.
  Query InZones() {
    Content c = Positional(0);
    auto [ztext, zones] = Zones();
    Content in = {"", [c, zones](const Doc& d, int lo, int hi) {
                    for (const std::string& z : zones) {
                      auto it = d.zones.find(z);
                      if (it == d.zones.end()) continue;
                      for (const Range& r : it->second) {
                        int from = std::max(lo, r.from), to = std::min(hi, r.to);
                        if (from < to && c.in(d, from, to)) return true;
                      }
                    }
                    return false;
                  }};
    if (R(5) == 0) {
      // an Or of two words in a zone holds each of them in the zone
      std::string a = W(), b = W();
      Content x{a, [a](const Doc& d, int lo, int hi) { return HasWord(d, a, lo, hi); }};
      Content y{b, [b](const Doc& d, int lo, int hi) { return HasWord(d, b, lo, hi); }};
      auto inz = [this, zones](const Content& c) {
        return Outer([c, zones](const Doc& d, int lo, int hi) {
          for (const std::string& z : zones) {
            auto it = d.zones.find(z);
            if (it == d.zones.end()) continue;
            for (const Range& r : it->second) {
              int from = std::max(lo, r.from), to = std::min(hi, r.to);
              if (from < to && c.in(d, from, to)) return true;
            }
          }
          return false;
        });
      };
      auto fx = inz(x), fy = inz(y);
      if (R(2))
        return {"((" + a + " <Or> " + b + ") <In> " + ztext + ")",
                [fx, fy](const Doc& d) { return fx(d) || fy(d); }};
      return {"((" + a + " <And> " + b + ") <In> " + ztext + ")",
              [fx, fy](const Doc& d) { return fx(d) && fy(d); }};
    }
    return {"(" + c.text + " <In> " + ztext + ")", Outer(in.in)};
  }

  // The zones of the parser the query is searched with: each word,
  // positional operator and zone of the query stands in them, its field
  // relations do not (none: the whole document).
  std::vector<std::string> outer;
  std::function<bool(const Doc&)> Outer(std::function<bool(const Doc&, int, int)> f) const {
    if (outer.empty()) return [f](const Doc& d) { return f(d, 0, 1 << 30); };
    return [f, zones = outer](const Doc& d) {
      for (const std::string& z : zones) {
        auto it = d.zones.find(z);
        if (it == d.zones.end()) continue;
        for (const Range& r : it->second)
          if (f(d, r.from, r.to)) return true;
      }
      return false;
    };
  }

  Value QueryValue(Type t, Op op, const std::vector<Doc>& docs, int f, std::string* text) {
    // half the time a value some document holds
    Value v;
    std::vector<const Value*> held;
    for (const Doc& d : docs)
      if (d.field[f]) held.push_back(&*d.field[f]);
    if (!held.empty() && R(2)) {
      v = *held[size_t(R(int(held.size())))];
    } else {
      v = RandomValue(rng, t);
    }
    if ((t == kSigned || t == kUnsigned) && R(8) == 0) {
      // a number no stored value reaches
      static const int64_t far[] = {4294967296LL, 99999999999LL, -2147483649LL, -99999999999LL};
      v.num = far[R(t == kSigned ? 4 : 2)];
      v.text = std::to_string(v.num);
    }
    if (t == kFloat && (v.text.find_first_of(",%+") != std::string::npos || R(3) == 0)) {
      char b[32];  // a comma lists; a percent or plus sign is no word character
      int k = R(3);
      if (k == 2 && std::fabs(v.flt) < 1e5)
        std::snprintf(b, sizeof b, "%.7ge-1", v.flt * 10);  // tenfold, and an exponent
      else
        std::snprintf(b, sizeof b, k == 0 ? "%.7g" : "%.6f", v.flt);
      v.flt = std::strtod(b, nullptr);  // the value as written
      v.text = b;
    }
    if (t == kDate || t == kXDate) {
      // written again in any form the reader takes, and at times a day alone
      Date d = v.date;
      if (R(3) == 0) d.hh = d.mi = d.ss = 0;
      v = DateValue(t, d, R(4));
    }
    if (t == kText && op >= kSubstring) {
      static const char* const part[] = {"al", "alpha", "ph", "beta", "ta", "gam", "a", "delta"};
      static const char* const wild[] = {"al*",        "*a",          "?lpha", "*et*",
                                         "alpha*beta", "gamma ?elta", "*"};
      static const char* const toks[] = {"alpha", "beta", "al*", "delta", "*ta"};
      if (op == kMatches)
        v.text = wild[R(int(std::size(wild)))];
      else if (op == kContains)
        v.text = toks[R(int(std::size(toks)))];
      else
        v.text = part[R(int(std::size(part)))];
      if (R(3) == 0) v.text = Upper(v.text);
    }
    *text = v.text;
    if (t == kText && (text->find(' ') != std::string::npos || R(4) == 0))
      *text = "\"" + *text + "\"";
    return v;
  }

  // A relation on one field; a document without a value has a blank one.
  Query Field(const std::vector<Doc>& docs) {
    int f = R(kNumFields);
    Type t = kFields[f].type;
    Op op = t == kText ? Op(R(11)) : Op(R(6));
    if (t != kText && R(8) == 0) op = kContains;
    std::string vt;
    Value b = QueryValue(t, op, docs, f, &vt);
    std::string name = kFields[f].name;
    b.cased = t == kText && R(5) == 0;
    auto m = [f, t, op, b](const Doc& d) {
      Value a = d.field[f] ? *d.field[f] : Blank();
      return Test(t, op, a, b);
    };
    std::string text = name + " " + kOpText[op] + " " + vt;
    if (R(6) == 0) text = "<Field>(" + text + ")";
    if (b.cased) text = "<Case> " + text;
    return {"(" + text + ")", m};
  }

  Query Any(const std::vector<Doc>& docs, int depth) {
    int k = R(depth >= 2 ? 3 : 7);
    if (k == 0) {
      std::string w = W();
      return {w, Outer([w](const Doc& d, int lo, int hi) { return HasWord(d, w, lo, hi); })};
    }
    if (k == 1) {
      if (R(4)) return InZones();
      Content c = Positional(1);  // positions over the whole document
      return {"(" + c.text + ")", Outer(c.in)};
    }
    if (k == 2) return Field(docs);
    Query a = Any(docs, depth + 1), b = Any(docs, depth + 1);
    switch (k) {
      case 3:
        return {"(" + a.text + " <And> " + b.text + ")",
                [a, b](const Doc& d) { return a.match(d) && b.match(d); }};
      case 4:
        return {"(" + a.text + " <Or> " + b.text + ")",
                [a, b](const Doc& d) { return a.match(d) || b.match(d); }};
      case 5:
        return {"(" + a.text + " <Not> " + b.text + ")",
                [a, b](const Doc& d) { return a.match(d) && !b.match(d); }};
      default:
        return {"(<Not> " + a.text + ")", [a](const Doc& d) { return !a.match(d); }};
    }
  }
};

// ---- The collection ----------------------------------------------------------

// One collection of random documents and the model of it.
struct Model {
  Scratch dir;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
  std::vector<Doc> docs;
  std::map<uint32_t, int> recOf;             // document id -> document
  void* fieldParser[kNumFields] = {};        // parsers of each field as the default
  void* zoneParser[std::size(kZones)] = {};  // parsers of each zone

  ~Model() {
    if (s) ZelSessionFree(s);
  }

  // Makes `n` random documents, indexes them in `parts` partitions (1 or
  // 2) and writes their fields in a random order.
  void Build(unsigned seed, int n, bool values = true, int parts = 2) {
    std::mt19937 rng(seed);
    auto R = [&](int k) { return int(rng() % unsigned(k)); };
    docs.assign(size_t(n), Doc{});
    for (int i = 0; i < n; i++) {
      Doc& d = docs[size_t(i)];
      char key[32];
      std::snprintf(key, sizeof key, "d%03d.html", i);
      d.key = key;
      DocMaker{rng, d, {}}.Make();
      for (int f = 0; f < kNumFields; f++)
        if (values && R(6)) d.field[f] = RandomValue(rng, kFields[f].type);
    }
    fs::create_directories(dir.P("style"));
    for (const char* f : {"style.did", "style.pdd"})
      fs::copy_file(e2e::kCollectionStyle + "/" + f, dir.P(std::string("style/") + f));
    dir.Write("style/style.ddd", kDdd);

    _ZelSessionNewArg a{};
    ZelRecInit(&a);
    a.home = e2e::kInstall.c_str();
    ASSERT_EQ(ZelSessionNew(&s, &a), 0);
    std::string path = dir.P("c1"), style = dir.P("style");
    _ZelCollectionOpenArg o{};
    ZelRecInit(&o);
    o.path = path.c_str();
    o.style_dir = style.c_str();
    o.create = ZEL_YES;
    o.reserved = ZEL_NO;
    o.join = ZEL_YES;
    ASSERT_GE(ZelCollectionOpen(s, &c, &o), 0);
    // mkpart reads HTML through the composition description beside the
    // collection's style, which the collection does not copy
    fs::copy_file(e2e::kCollectionStyle + "/html.dft", path + "/style/html.dft");
    // Two partitions when there are documents enough: the first two
    // thirds, then the rest, numbered from 1001 on.
    int split = parts == 1 ? n : n * 2 / 3;
    std::vector<std::string> names;
    _GsvRec* gsv = s->engine->gsv;
    for (int p = 0, from = 0; from < n; p++) {
      int to = p == 0 ? split : n;
      std::string docdir = "docs" + std::to_string(p + 1);
      fs::create_directory(dir.P(docdir));
      for (int i = from; i < to; i++)
        dir.Write(docdir + "/" + docs[size_t(i)].key, docs[size_t(i)].html + "\n");
      std::string part = path + "/parts/0000000" + std::to_string(p + 1);
      ASSERT_NO_FATAL_FAILURE(e2e::MakePart(dir, path, part, docdir));
      // The fields, document by document in a random order.
      std::vector<std::pair<int, int>> writes;
      for (int i = from; i < to; i++)
        for (int f = 0; f < kNumFields; f++)
          if (docs[size_t(i)].field[f]) writes.emplace_back(i, f);
      std::shuffle(writes.begin(), writes.end(), rng);
      VDB* ddd = nullptr;
      ASSERT_EQ(VDB_open(gsv, &ddd, (part + ".ddd").c_str(), VDB_OPEN_RW), 0);
      for (auto [i, f] : writes) {
        const std::string& text = docs[size_t(i)].field[f]->text;
        ASSERT_EQ(VDBN_write_printed(gsv, ddd, kFields[f].name, i - from, text.c_str()), 0)
            << kFields[f].name << " of " << docs[size_t(i)].key << ": " << text;
      }
      if (p > 0) {
        for (int i = from; i < to; i++)
          EXPECT_EQ(VDBN_write_integer(gsv, ddd, "_DOCID", i - from, 1001 + i - from), 0);
        EXPECT_GE(VDBF_write_entry(gsv, ddd, VDBN_id(gsv, ddd, "_DOCIDX"), 0, nullptr, 0), 0);
      }
      VDB_close(gsv, ddd, VCT_SYNC_COMMIT);
      names.push_back(part);
      from = to;
    }
    std::vector<const char*> list;
    for (const std::string& p : names) list.push_back(p.c_str());
    list.push_back(nullptr);
    ASSERT_EQ(ZelPddBuildAdd(c, list.data()), 0);
    for (int i = 0; i < n; i++) {
      uint32_t id = e2e::IdOf(s, docs[size_t(i)].key.c_str());
      ASSERT_NE(id, 0u) << docs[size_t(i)].key;
      recOf[id] = i;
    }
  }

  // The documents a search finds in its order; *found its found count; -1
  // in the first place when the search fails.
  std::vector<int> Search(const std::string& query, const char* sort, uint32_t* found,
                          void* parser = nullptr, uint32_t limit = 1000) {
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = query.c_str();
    a.sort = sort;
    a.query_parser = parser;
    a.max_docs = limit;
    ZelSearchRec* q = nullptr;
    if (ZelSearchNew(s, &q, &a) != 0 || !q) return {-1};
    std::vector<int> out;
    uint32_t id = 0;
    for (int i = 0; ZelSearchNthToDocId(q, i, &id, nullptr) == 0; i++)
      out.push_back(recOf.count(id) ? recOf[id] : -2);
    _ZelSearchGetInfoArg g{};
    ZelRecInit(&g);
    _ZelSearchGetInfoOut* info = nullptr;
    *found = 0;
    if (ZelSearchGetInfo(q, &g, &info) == 0 && info) {
      *found = info->found;
      ZelSearchGetInfoFree(info);
    }
    ZelSearchFree(q);
    return out;
  }

  static std::string Names(const std::vector<int>& v) {
    std::string s;
    for (int i : v) s += (s.empty() ? "" : " ") + std::to_string(i);
    return s;
  }
  std::string Show(int i, int f) const {
    const Doc& d = docs[size_t(i)];
    return d.field[f] ? d.field[f]->text : "(blank)";
  }

  // A range of one field's values through a parser whose default field
  // it is: "lo <Through> hi", and at times a relation without a field
  // beside it.
  Query Through(QueryMaker& m, void** parser) {
    int f = m.R(kNumFields);
    Type t = kFields[f].type;
    std::string lo, hi, other;
    Value a = m.QueryValue(t, kGe, docs, f, &lo), b = m.QueryValue(t, kLe, docs, f, &hi);
    Query q{lo + " <Through> " + hi, [f, t, a, b](const Doc& d) {
              Value v = d.field[f] ? *d.field[f] : Blank();
              return Test(t, kGe, v, a) && Test(t, kLe, v, b);
            }};
    if (m.R(3) == 0) {
      Op op = Op(m.R(6));
      Value c = m.QueryValue(t, op, docs, f, &other);
      auto in = q.match;
      q = {"(" + q.text + ") <Or> (" + kOpText[op] + " " + other + ")",
           [f, t, op, c, in](const Doc& d) {
             Value v = d.field[f] ? *d.field[f] : Blank();
             return in(d) || Test(t, op, v, c);
           }};
    }
    if (!fieldParser[f]) {
      _ZelQParserNewArg pa{};
      ZelRecInit(&pa);
      pa.str[0] = kFields[f].name;  // the default field
      EXPECT_EQ(ZelQParserNew(s, &fieldParser[f], &pa), 0);
    }
    *parser = fieldParser[f];
    return q;
  }

  // Runs `queries` random queries and compares each with the model: the
  // documents found, the found count and, sorted by fields, their order.
  void Differ(unsigned seed, int queries) {
    std::mt19937 rng(seed * 7919u + 1);
    QueryMaker m{rng, {}};
    int failures = 0;
    for (int k = 0; k < queries && failures < 12; k++) {
      void* parser = nullptr;
      if (m.R(8) == 0) {  // through a parser whose zones hold the query
        int z = m.R(int(std::size(kZones)));
        m.outer = {kZones[z]};
        if (!zoneParser[z]) {
          _ZelQParserNewArg pa{};
          ZelRecInit(&pa);
          pa.str[1] = kZones[z];
          EXPECT_EQ(ZelQParserNew(s, &zoneParser[z], &pa), 0);
        }
        parser = zoneParser[z];
      }
      Query q = m.R(10) || parser ? m.Any(docs, 0) : Through(m, &parser);
      m.outer.clear();
      std::vector<int> want;
      for (int i = 0; i < int(docs.size()); i++)
        if (q.match(docs[size_t(i)])) want.push_back(i);
      // a sort by one or two fields at times
      std::vector<std::pair<int, bool>> keys;  // field, descending
      std::string sort;
      for (int n = m.R(3) == 0 ? 1 + m.R(2) : 0; n > 0; n--) {
        keys.emplace_back(m.R(kNumFields), m.R(2) == 1);
        sort += std::string(sort.empty() ? "" : " ") + kFields[keys.back().first].name +
                (keys.back().second ? " desc" : " asc");
      }
      // sorted, at times only the first few: the head of the whole order
      uint32_t limit = !keys.empty() && m.R(3) == 0 ? 1 + m.R(8) : 1000;
      uint32_t found = 0;
      std::vector<int> got =
          Search(q.text, keys.empty() ? nullptr : sort.c_str(), &found, parser, limit);
      std::vector<int> sorted = got;
      std::sort(sorted.begin(), sorted.end());
      bool bad = found != want.size();
      if (keys.empty()) {
        bad = bad || sorted != want;
      } else {
        // the keys in turn; equal values newest document first
        std::vector<int> order = want;
        std::sort(order.begin(), order.end(), [&](int x, int y) {
          for (auto [f, desc] : keys)
            if (int c = desc ? -Order(f, x, y) : Order(f, x, y)) return c < 0;
          return x > y;
        });
        if (order.size() > limit) order.resize(limit);
        bad = bad || got != order;
        sorted = order;  // shown as wanted in this order
      }
      std::string why;
      if (bad && !keys.empty()) {
        why = "\n  values";
        for (int i : got) {
          why += " " + std::to_string(i) + ":";
          for (auto [f, desc] : keys) why += " " + Show(i, f);
        }
      }
      if (bad) {
        failures++;
        ADD_FAILURE() << "seed " << seed << " query " << q.text
                      << (parser ? " (through a parser)" : "")
                      << (keys.empty() ? ""
                                       : " sorted " + sort + ", the first " + std::to_string(limit))
                      << "\n  want " << Names(keys.empty() ? want : sorted) << " (" << want.size()
                      << " found)\n  got  " << Names(keys.empty() ? sorted : got) << " (" << found
                      << " found)" << why;
      }
    }
  }

  // Gives `n` random fields of random documents new values through the
  // public call, as an application changes them in an open collection.
  void Change(unsigned seed, int n) {
    std::mt19937 rng(seed * 104729u + 7);
    for (int k = 0; k < n; k++) {
      int i = int(rng() % docs.size()), f = int(rng() % kNumFields);
      Value v = RandomValue(rng, kFields[f].type);
      uint32_t id = 0;
      for (const auto& [did, rec] : recOf)
        if (rec == i) id = did;
      _ZelDocWriteArg w{};
      ZelRecInit(&w);
      w.id = id;
      w.field = kFields[f].name;
      w.mode = ZEL_FIELD_TEXT;
      w.data = v.text.c_str();
      ASSERT_EQ(ZelDocWrite(s, &w), 0)
          << kFields[f].name << " of " << docs[size_t(i)].key << ": " << v.text;
      docs[size_t(i)].field[f] = v;
    }
  }

  // Fields computed from random queries (as bits and as bytes) hold the
  // documents their query finds: relations on them, searches restricted
  // to them and sorts by them agree with the model.
  void Computed(unsigned seed, int n) {
    std::mt19937 rng(seed * 15485863u + 3);
    QueryMaker m{rng, {}};
    for (int k = 0; k < n; k++) {
      Query q = m.Any(docs, 0);
      bool bytes = m.R(2);
      std::string name = "$F" + std::to_string(k);
      _ZelTFieldBoundNewArg b{};
      ZelRecInit(&b);
      b.name = name.c_str();
      b.mode = bytes ? ZEL_TF_BYTES : ZEL_TF_BITS;
      b.query = q.text.c_str();
      const char* field = nullptr;
      ASSERT_EQ(ZelTFieldBoundNew(s, &field, &b), 0) << q.text;
      SCOPED_TRACE(name + (bytes ? " bytes of " : " bits of ") + q.text);
      auto in = [&](bool yes) {
        std::vector<int> v;
        for (int i = 0; i < int(docs.size()); i++)
          if (q.match(docs[size_t(i)]) == yes) v.push_back(i);
        return Names(v);
      };
      Query other = m.Any(docs, 1);
      std::vector<int> both;
      for (int i = 0; i < int(docs.size()); i++)
        if (q.match(docs[size_t(i)]) && other.match(docs[size_t(i)])) both.push_back(i);
      struct Case {
        std::string query;
        std::string want;
        const char* sort;
      } cases[] = {
          {"(" + name + (bytes ? " > 0)" : " = 1)"), in(true), nullptr},
          {"(" + name + " = 0)", in(false), nullptr},
          {"(" + name + (bytes ? " > 0) <And> " : " = 1) <And> ") + other.text, Names(both),
           nullptr},
          {"(" + name + " >= 0)",
           in(true) + (in(true).empty() || in(false).empty() ? "" : " ") + in(false), nullptr},
      };
      for (const Case& c : cases) {
        uint32_t found = 0;
        std::vector<int> got = Search(c.query, c.sort, &found);
        std::vector<int> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        std::vector<int> want;
        for (size_t at = 0; at < c.want.size();) {
          size_t end = c.want.find(' ', at);
          if (end == std::string::npos) end = c.want.size();
          want.push_back(std::stoi(c.want.substr(at, end - at)));
          at = end + 1;
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(Names(sorted), Names(want)) << c.query;
      }
      // a search restricted to the field finds what its query finds
      _ZelSearchNewArg a{};
      ZelRecInit(&a);
      a.restrict_field = field;
      a.max_docs = 1000;
      ZelSearchRec* r = nullptr;
      ASSERT_EQ(ZelSearchNew(s, &r, &a), 0);
      std::vector<int> got;
      uint32_t id = 0;
      for (int i = 0; ZelSearchNthToDocId(r, i, &id, nullptr) == 0; i++)
        got.push_back(recOf.count(id) ? recOf[id] : -2);
      ZelSearchFree(r);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(Names(got), in(true)) << "restricted";
      // sorted by it, the documents it holds come first, newest first
      // among equals
      uint32_t found = 0;
      std::string sort = name + " desc";
      got = Search("(" + name + " >= 0)", sort.c_str(), &found);
      for (size_t i = 1; i < got.size(); i++) {
        bool x = q.match(docs[size_t(got[i - 1])]), y = q.match(docs[size_t(got[i])]);
        EXPECT_TRUE(bytes ? x >= y : (x > y || (x == y && got[i - 1] > got[i])))
            << sort << ": " << got[i - 1] << " before " << got[i];
      }
      EXPECT_EQ(ZelTFieldFree(s, field), 0);
    }
  }

  // The order of two documents by a field: -1, 0, 1.
  int Order(int f, int i, int j) const {
    Type t = kFields[f].type;
    auto get = [&](int k) {
      const Doc& d = docs[size_t(k)];
      return d.field[f] ? *d.field[f] : Blank();
    };
    Value a = get(i), b = get(j);
    switch (t) {
      case kFloat:
        return a.flt < b.flt ? -1 : a.flt > b.flt;
      case kText:
        return TextOrder(a.text, b.text);
      default:
        return a.num < b.num ? -1 : a.num > b.num;
    }
  }

  std::string Dump() const {
    std::string out;
    for (size_t i = 0; i < docs.size(); i++) {
      out += std::to_string(i) + ": " + docs[i].html + "\n   ";
      for (int f = 0; f < kNumFields; f++)
        out += std::string(kFields[f].name) + "=" + Show(int(i), f) + " ";
      out += "\n";
    }
    return out;
  }
};

// The indexing gives every field of the document data a blank entry for
// each of its documents, in the documents' own table or in another: a
// document without a value tests as blank, the last one of the partition
// too.
TEST(ZoneFieldModel, EveryDocumentHasABlankEntryInEveryField) {
  setenv("TZ", "UTC", 1);
  tzset();
  Model m;
  ASSERT_NO_FATAL_FAILURE(m.Build(4, 3, false, 1));
  for (const char* q : {"(NUM = 0)", "(NUMX = 0)", "(FLTX = 0)", "(NUMX <= 0)",
                        "(DAYX < 01/01/1990)", "(TXTX < a)", "(<Not> (NUMX != 0))"}) {
    uint32_t found = 0;
    std::vector<int> got = m.Search(q, nullptr, &found);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(m.Names(got), "0 1 2") << q;
    EXPECT_EQ(found, 3u) << q;
  }
}

TEST(ZoneFieldModel, SearchesAgreeWithTheModel) {
  setenv("TZ", "UTC", 1);  // dates without a zone are read as GMT
  tzset();
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model m;
    ASSERT_NO_FATAL_FAILURE(m.Build(seed, 40));
    m.Differ(seed, 300);
    // values changed in the open collection are what the next searches see
    ASSERT_NO_FATAL_FAILURE(m.Change(seed, 40));
    m.Differ(seed + 1000, 150);
    m.Computed(seed, 12);
    if (::testing::Test::HasFailure()) {
      std::printf("%s", m.Dump().c_str());
      return;
    }
  }
}

}  // namespace

namespace {

// ---- Mail --------------------------------------------------------------------

// Mail through the zone filter's mail headers: To, From, Subject and Date
// are zones and fields, Cc a zone alone, other headers plain text.
const char* const kMailDdd = R"($control: 1
descriptor:
{
  data-table: dd1
  {
    fixwidth: _DOCID 4 UNSIGNED-INTEGER
    fixwidth: _SECURITY 4 SIGNED-INTEGER
    varwidth: ZelVgwKey dd2
    varwidth: DOCFORMAT dd8
    varwidth: DOC dd9
    fixwidth: DATE 4 DATE
    varwidth: SUBJECT ddA
    varwidth: FROM ddB
  }
  data-table: dd5
  {
    varwidth: _DOCIDX dd6
    varwidth: _PARTDESC dd7
    fixwidth: _DDDSTAMP 4 SIGNED-INTEGER
  }
}
$$
)";
const char* const kMailDft = R"($control: 1
dft:
{
  field: DOC
  {
    filter: "zone -email"
  }
}
$$
)";

struct Mail {
  std::string text;
  std::map<std::string, std::vector<std::string>> zones;  // the words of each header zone
  std::vector<std::string> body;
  std::string subject, from;    // field values: the header's text, blanks compressed
  std::optional<int64_t> date;  // seconds from 1904, GMT
};

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A header of `words` random words, continued on an indented line at times.
std::string HeaderWords(std::mt19937& rng, std::vector<std::string>* words, std::string* value) {
  auto R = [&](int n) { return int(rng() % unsigned(n)); };
  std::string text;
  for (int n = 1 + R(4), i = 0; i < n; i++) {
    std::string w = kWords[R(int(std::size(kWords)))];
    words->push_back(w);
    *value += (i ? " " : "") + w;
    text += i == 0 ? w : (R(4) ? " " : "\n\t  ") + w;  // a continuation line
  }
  return text + (R(3) ? "" : "  ");
}

Mail MakeMail(std::mt19937& rng) {
  auto R = [&](int n) { return int(rng() % unsigned(n)); };
  Mail m;
  std::vector<std::string> lines;
  if (R(6)) {
    std::string v;
    lines.push_back("Subject: " + HeaderWords(rng, &m.zones["SUBJECT"], &v));
    m.subject = v;
  }
  if (R(4)) {
    std::string v;
    lines.push_back("From: " + HeaderWords(rng, &m.zones["FROM"], &v));
    m.from = v;
  }
  if (R(3)) {
    std::string v;
    lines.push_back("Cc: " + HeaderWords(rng, &m.zones["CC"], &v));
  }
  if (R(3)) {
    std::string v;
    std::vector<std::string> ignored;
    lines.push_back("X-Note: " + HeaderWords(rng, &ignored, &v));
    m.body.insert(m.body.end(), ignored.begin(), ignored.end());  // plain text
  }
  if (R(8)) {
    static const int years[] = {1994, 1994, 1995, 2026};
    int y = years[R(4)], mo = 1 + R(12), d = 1 + R(28), hh = R(24), mi = R(60), ss = R(60);
    Date local{y, mo, d, hh, mi, ss};
    static const struct {
      const char* name;
      int minutes;
    } zones[] = {{"GMT", 0}, {"EST", -300}, {"PDT", -420}, {"+0100", 60}, {"-0530", -330}, {"", 0}};
    auto z = zones[R(int(std::size(zones)))];
    char b[96];
    // the weekday is not read; any will do
    if (R(3)) {
      std::snprintf(b, sizeof b, "%s, %d %s %d %02d:%02d:%02d %s", kDays[R(7)], d,
                    std::string(kMonths[mo - 1]).substr(0, 3).c_str(), y, hh, mi, ss, z.name);
    } else {
      int h12 = hh % 12 == 0 ? 12 : hh % 12;
      std::snprintf(b, sizeof b, "%s %d %d %d:%02d:%02d %s%s%s", kMonths[mo - 1], d, y, h12, mi, ss,
                    hh < 12 ? "AM" : "PM", *z.name ? " " : "", z.name);
    }
    std::string t = b;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (R(4) == 0) t.replace(t.find(' '), 1, "\n ");  // continued
    lines.push_back("Date: " + t);
    m.date = local.Secs() - int64_t(z.minutes) * 60;
  }
  std::shuffle(lines.begin(), lines.end(), rng);
  for (const std::string& l : lines) m.text += l + "\n";
  m.text += "\n";
  for (int n = R(6), i = 0; i < n; i++) {
    std::string w = kWords[R(int(std::size(kWords)))];
    m.body.push_back(w);
    m.text += w + " ";
  }
  return m;
}

// Mail headers give zones and fields: the words of a header are in its
// zone, its text (blanks compressed, continuation lines joined) is its
// field, a Date header's date in any zone is the DATE field, and a search
// sorted by it orders the mail by the time it was sent.
TEST(ZoneFieldModel, MailHeadersAreZonesAndFields) {
  setenv("TZ", "UTC", 1);
  tzset();
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto R = [&](int n) { return int(rng() % unsigned(n)); };
    Model m;
    std::vector<Mail> mail;
    for (int i = 0; i < 30; i++) mail.push_back(MakeMail(rng));
    fs::create_directories(m.dir.P("style"));
    for (const char* f : {"style.did", "style.pdd"})
      fs::copy_file(e2e::kCollectionStyle + "/" + f, m.dir.P(std::string("style/") + f));
    m.dir.Write("style/style.ddd", kMailDdd);
    _ZelSessionNewArg a{};
    ZelRecInit(&a);
    a.home = e2e::kInstall.c_str();
    ASSERT_EQ(ZelSessionNew(&m.s, &a), 0);
    std::string path = m.dir.P("c1"), style = m.dir.P("style");
    _ZelCollectionOpenArg o{};
    ZelRecInit(&o);
    o.path = path.c_str();
    o.style_dir = style.c_str();
    o.create = ZEL_YES;
    o.join = ZEL_YES;
    ASSERT_GE(ZelCollectionOpen(m.s, &m.c, &o), 0);
    m.dir.Write("c1/style/html.dft", kMailDft);  // mkpart's description of ".html" files
    fs::create_directory(m.dir.P("docs"));
    for (size_t i = 0; i < mail.size(); i++) {
      char key[32];
      std::snprintf(key, sizeof key, "m%03zu.html", i);
      m.dir.Write(std::string("docs/") + key, mail[i].text);
    }
    std::string part = path + "/parts/00000001";
    ASSERT_NO_FATAL_FAILURE(e2e::MakePart(m.dir, path, part, "docs"));
    const char* names[] = {part.c_str(), nullptr};
    ASSERT_EQ(ZelPddBuildAdd(m.c, names), 0);
    for (size_t i = 0; i < mail.size(); i++) {
      char key[32];
      std::snprintf(key, sizeof key, "m%03zu.html", i);
      uint32_t id = e2e::IdOf(m.s, key);
      ASSERT_NE(id, 0u) << key;
      m.recOf[id] = int(i);
    }

    auto check = [&](const std::string& q, const std::function<bool(const Mail&)>& match,
                     const char* sort = nullptr) {
      std::vector<int> want;
      for (size_t i = 0; i < mail.size(); i++)
        if (match(mail[i])) want.push_back(int(i));
      uint32_t found = 0;
      std::vector<int> got = m.Search(q, sort, &found), sorted = got;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(Model::Names(sorted), Model::Names(want)) << q;
      EXPECT_EQ(found, want.size()) << q;
      return got;
    };
    for (int k = 0; k < 60; k++) {
      std::string w = kWords[R(int(std::size(kWords)))];
      for (const char* z : {"SUBJECT", "FROM", "CC"})
        check("(" + w + " <In> " + z + ")", [&](const Mail& x) {
          auto it = x.zones.find(z);
          return it != x.zones.end() && std::count(it->second.begin(), it->second.end(), w);
        });
      check(w, [&](const Mail& x) {
        for (const auto& [z, ws] : x.zones)
          if (std::count(ws.begin(), ws.end(), w)) return true;
        return std::count(x.body.begin(), x.body.end(), w) > 0;
      });
    }
    for (const Mail& x : mail) {
      if (!x.subject.empty())
        check("(SUBJECT = \"" + x.subject + "\")",
              [&](const Mail& y) { return Upper(y.subject) == Upper(x.subject); });
      if (!x.from.empty())
        check("(FROM = \"" + x.from + "\")",
              [&](const Mail& y) { return Upper(y.from) == Upper(x.from); });
      if (!x.date) continue;
      // the time it was sent, in GMT, exactly and to the second around it
      int64_t t = *x.date;
      int64_t days = t / 86400;
      for (int64_t at : {t - 1, t, t + 1}) {
        Date d{1904, 1, 1, int(at % 86400 / 3600), int(at % 3600 / 60), int(at % 60)};
        d.d += int(days);  // normalised below
        int64_t z = days + DaysFrom1904(1970, 1, 1) * -1 + 719468;
        int64_t era = z / 146097, doe = z - era * 146097;
        int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        int64_t yy = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        int64_t mp = (5 * doy + 2) / 153, dd = doy - (153 * mp + 2) / 5 + 1,
                mm = mp + (mp < 10 ? 3 : -9);
        yy += mm <= 2;
        d.y = int(yy), d.m = int(mm), d.d = int(dd);
        if (d.Midnight()) continue;  // a day alone means the whole day
        std::string v = d.Text(0);
        check("(DATE = " + v + ")", [&](const Mail& y) { return y.date.value_or(0) == at; });
        check("(DATE < " + v + ")", [&](const Mail& y) { return y.date.value_or(0) < at; });
        check("(DATE >= " + v + ")", [&](const Mail& y) { return y.date.value_or(0) >= at; });
      }
    }
    for (const char* sort : {"DATE asc", "DATE desc"}) {
      std::vector<int> got = check(
          "(DATE > 01/01/1990)", [](const Mail& y) { return y.date.has_value(); }, sort);
      for (size_t i = 1; i < got.size(); i++) {
        int64_t x = *mail[size_t(got[i - 1])].date, y = *mail[size_t(got[i])].date;
        EXPECT_TRUE(sort[5] == 'a' ? x < y || (x == y && got[i - 1] > got[i])
                                   : x > y || (x == y && got[i - 1] > got[i]))
            << sort << ": " << got[i - 1] << " before " << got[i];
      }
    }
    if (::testing::Test::HasFailure()) {
      for (size_t i = 0; i < mail.size(); i++) std::printf("%zu:\n%s\n", i, mail[i].text.c_str());
      return;
    }
  }
}

}  // namespace
