// Result lists against a model of their order: random plain-text documents
// with values of every field type (signed and unsigned integers, floating
// values, dates in seconds and in minutes, texts; some with a value index;
// some documents without a value) are indexed once into one collection of
// several partitions and once, split, into three collections that a map
// file groups as one virtual collection. Random queries of words, evidence
// operators and field relations are sorted by score, by one to three
// fields and by fields and the score together, ascending and descending,
// and cut at random maxima. Each list must be the head of the model's
// order of what the query finds (equal keys newest document first), the
// documents' scores must be those of the uncut list, the counts must say
// what was found, kept and searched, every range of positions must read
// back the same documents by page, and the virtual collection must list
// what the one collection lists under the same rules.
//
// Weighted query trees of the accrual operators (And, Or, Accrue, Sum,
// Product, Complement, YesNo; link weights, negated links, Many words),
// given as query text and as cardas of a knowledge base loaded from an
// outline, must find the documents and give the scores that the accrual
// machine's fixed-point rules give them.
//
// Seeds are fixed; ZEL_SORT_MODEL_SEEDS=N runs N collections in place of
// the few the suite runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"
#include "engine_e2e.h"
#include "one_partition.h"

namespace {

namespace fs = std::filesystem;
using e2e::Scratch;

// The document database: the fixture's fields but the title, one field of
// each value type, and some with a value index (an indexed field has a
// table of its own).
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
const FieldDef kFields[] = {{"NUM", kSigned}, {"NUMX", kSigned}, {"UNUM", kUnsigned},
                            {"FLT", kFloat},  {"DAY", kDate},    {"XDAY", kXDate},
                            {"TXT", kText},   {"TXTX", kText}};
constexpr int kNumFields = int(std::size(kFields));
constexpr int kScore = -1;    // a sort key by the score
constexpr int kDocNum = -2;   // by the document number ("DOCNUM")
constexpr int kNoField = -3;  // by a field the documents do not have

const char* const kWords[] = {"apple", "berry", "cherry", "figs"};
constexpr int kNumWords = int(std::size(kWords));

// Days from 1904-01-01 to y-m-d.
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

// One field value as written and as the model orders it; a document
// without one has the blank value: zero, the empty text, no date.
struct Value {
  std::string text;
  int64_t num = 0;  // integers; dates in seconds from 1904 or minutes from year 1
  double flt = 0;
};

Value RandomValue(std::mt19937& rng, Type t) {
  auto R = [&](int n) { return int(rng() % unsigned(n)); };
  Value v;
  switch (t) {
    case kSigned: {
      static const int64_t pick[] = {-2147483647 - 1, -7, -1, 0, 1, 2, 3, 42, 2147483647};
      v.num = R(3) ? R(7) - 3 : pick[R(int(std::size(pick)))];
      v.text = std::to_string(v.num);
      break;
    }
    case kUnsigned: {
      static const int64_t pick[] = {0, 1, 2, 7, 65535, 2147483648LL, 4294967295LL};
      v.num = R(2) ? R(4) : pick[R(int(std::size(pick)))];
      v.text = std::to_string(v.num);
      break;
    }
    case kFloat: {
      static const char* const pick[] = {"-1000.5", "-2.25", "-1", "-0.5", "0",   "0.5",
                                         "1",       "1.5",   "2",  "2.25", "1e6", "0.25"};
      v.text = pick[R(int(std::size(pick)))];
      v.flt = std::strtod(v.text.c_str(), nullptr);
      break;
    }
    case kDate:
    case kXDate: {
      static const int years[] = {1950, 1996, 2001, 2030}, wide[] = {1200, 1900, 2000, 2999};
      int y = t == kDate ? years[R(4)] : wide[R(4)], m = 1 + R(2), d = 1 + 14 * R(2);
      int hh = R(2) ? 0 : 10, mi = R(2) ? 0 : 30;
      char b[64];
      std::snprintf(b, sizeof b, "%02d/%02d/%04d %02d:%02d:00", m, d, y, hh, mi);
      v.text = b;
      v.num = t == kDate ? DaysFrom1904(y, m, d) * 86400 + hh * 3600 + mi * 60
                         : (DaysFrom1904(y, m, d) - DaysFrom1904(1, 1, 1)) * 1440 + hh * 60 + mi;
      break;
    }
    case kText: {
      // two long texts alike in their first 64 characters, which are all
      // a sort compares
      static const std::string same(64, 'm');
      static const std::string pick[] = {"alpha", "Alpha",    "alpha beta", "beta",
                                         "al",    "Beta",     "gamma",      "alphabet",
                                         "b",     same + "z", same + "a",   same};
      v.text = pick[R(int(std::size(pick)))];
      break;
    }
  }
  return v;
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

struct Doc {
  std::string key, text;
  int count[kNumWords] = {};
  std::vector<int> seq;  // the words in order after "lorem": a word, or -1 for "ipsum"
  std::optional<Value> field[kNumFields];
};

// A query and the model's answer: whether a document matches it.
struct Query {
  std::string text;
  std::function<bool(const Doc&)> match;
};

// One sort key: a field or the score, and its direction.
struct Key {
  int field;  // kScore or an index in kFields
  bool desc;
};

std::string SortText(const std::vector<Key>& keys) {
  std::string s;
  for (const Key& k : keys)
    s += std::string(s.empty() ? "" : " ") +
         (k.field == kScore     ? "SCORE"
          : k.field == kDocNum  ? "DOCNUM"
          : k.field == kNoField ? "NOSUCH"
                                : kFields[k.field].name) +
         (k.desc ? " desc" : " asc");
  return s;
}

// A collection (or a virtual one) open in a session of its own, with the
// document each id stands for.
struct View {
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
  std::map<uint32_t, int> docOf;  // document id -> document
  ~View() {
    if (s) ZelSessionFree(s);
  }
};

// One list a search made: its documents by rank with their ids and
// scores, and its counts.
struct List {
  bool ok = false;
  std::vector<int> docs;
  std::vector<uint32_t> ids;
  std::vector<int> scores;
  uint32_t merged = 0, found = 0, searched = 0;
};

struct Model {
  Scratch dir;
  std::vector<Doc> docs;
  View one, virt;
  unsigned seed = 0;

  int R(std::mt19937& rng, int n) { return int(rng() % unsigned(n)); }

  // Writes the documents `which` into `parts` partitions of a new
  // collection at `name`, with their values.
  void MakeCollection(ZelSessionRec* s, const std::string& name, const std::vector<int>& which,
                      int parts, std::mt19937& rng) {
    std::string path = dir.P(name), style = dir.P("style");
    _ZelCollectionOpenArg o{};
    ZelRecInit(&o);
    o.path = path.c_str();
    o.style_dir = style.c_str();
    o.create = ZEL_YES;
    o.reserved = ZEL_NO;
    o.join = ZEL_NO;
    ZelCollectionRec* c = nullptr;
    ASSERT_GE(ZelCollectionOpen(s, &c, &o), 0);
    std::vector<std::string> names;
    _GsvRec* gsv = s->engine->gsv;
    size_t n = which.size();
    for (int p = 0; p < parts && p * n / size_t(parts) < n; p++) {
      size_t from = p * n / size_t(parts), to = (p + 1) * n / size_t(parts);
      if (from == to) continue;
      std::string docdir = name + "_docs" + std::to_string(p + 1);
      fs::create_directory(dir.P(docdir));
      for (size_t i = from; i < to; i++) {
        const Doc& d = docs[size_t(which[i])];
        dir.Write(docdir + "/" + d.key, d.text + "\n");
      }
      char part[32];
      std::snprintf(part, sizeof part, "/parts/%08d", p + 1);
      std::string pp = path + part;
      ASSERT_NO_FATAL_FAILURE(e2e::MakePart(dir, path, pp, docdir));
      // mkpart names the files in the order of their names, which is the
      // order of `which` here; the values go in a random order
      std::vector<std::pair<size_t, int>> writes;
      for (size_t i = from; i < to; i++)
        for (int f = 0; f < kNumFields; f++)
          if (docs[size_t(which[i])].field[f]) writes.emplace_back(i, f);
      std::shuffle(writes.begin(), writes.end(), rng);
      VDB* ddd = nullptr;
      ASSERT_EQ(VDB_open(gsv, &ddd, (pp + ".ddd").c_str(), VDB_OPEN_RW), 0);
      for (auto [i, f] : writes) {
        const std::string& text = docs[size_t(which[i])].field[f]->text;
        ASSERT_EQ(VDBN_write_printed(gsv, ddd, kFields[f].name, int32_t(i - from), text.c_str()), 0)
            << kFields[f].name << ": " << text;
      }
      if (p > 0) {
        for (size_t i = from; i < to; i++)
          EXPECT_EQ(VDBN_write_integer(gsv, ddd, "_DOCID", int32_t(i - from),
                                       uint32_t(1000 * p + 1 + (i - from))),
                    0);
        EXPECT_GE(VDBF_write_entry(gsv, ddd, VDBN_id(gsv, ddd, "_DOCIDX"), 0, nullptr, 0), 0);
      }
      VDB_close(gsv, ddd, VCT_SYNC_COMMIT);
      names.push_back(pp);
    }
    std::vector<const char*> list;
    for (const std::string& p : names) list.push_back(p.c_str());
    list.push_back(nullptr);
    ASSERT_EQ(ZelPddBuildAdd(c, list.data()), 0);
    EXPECT_EQ(ZelCollectionClose(c), 0);
  }

  // Opens `path` in a new session and maps each document's id to it by
  // its key, read back through a search that finds every document.
  void Open(View& v, const std::string& path) {
    _ZelSessionNewArg a{};
    ZelRecInit(&a);
    a.home = e2e::kInstall.c_str();
    ASSERT_EQ(ZelSessionNew(&v.s, &a), 0);
    _ZelCollectionOpenArg o{};
    ZelRecInit(&o);
    o.path = path.c_str();
    o.join = ZEL_YES;
    ASSERT_GE(ZelCollectionOpen(v.s, &v.c, &o), 0);
    std::map<std::string, int> byKey;
    for (size_t i = 0; i < docs.size(); i++) byKey[docs[i].key] = int(i);
    _ZelSearchNewArg sa{};
    ZelRecInit(&sa);
    sa.query_text = "lorem";
    sa.max_docs = 100000;
    ZelSearchRec* q = nullptr;
    ASSERT_EQ(ZelSearchNew(v.s, &q, &sa), 0);
    for (int32_t i = 0;; i++) {
      uint32_t id = 0;
      if (ZelSearchNthToDocId(q, i, &id, nullptr) != 0) break;
      _ZelDocReadArg r{};
      ZelRecInit(&r);
      r.id = id;
      r.field = "ZelVgwKey";
      r.mode = ZEL_FIELD_TEXT;
      _ZelDocReadOut* out = nullptr;
      ASSERT_EQ(ZelDocRead(v.s, &r, &out), 0) << id;
      std::string key(static_cast<const char*>(out->data), size_t(out->length));
      ZelDocReadFree(v.s, out);
      key = fs::path(key).filename().string();
      ASSERT_TRUE(byKey.count(key)) << key;
      v.docOf[id] = byKey[key];
    }
    ZelSearchFree(q);
    ASSERT_EQ(v.docOf.size(), docs.size()) << path;
  }

  // `n` random documents: each holds "lorem" and some of the words, as
  // often as chance gives, with filler between; one collection holds them
  // all in `parts` partitions, and three more hold a third each, grouped
  // by a map file.
  void Build(unsigned s, int n, int parts, bool thirds = true) {
    seed = s;
    std::mt19937 rng(seed);
    docs.assign(size_t(n), Doc{});
    for (int i = 0; i < n; i++) {
      Doc& d = docs[size_t(i)];
      char key[32];
      std::snprintf(key, sizeof key, "d%04d.txt", i);
      d.key = key;
      d.text = "lorem";
      int len = 2 + R(rng, 12);
      for (int k = 0; k < len; k++) {
        int w = R(rng, kNumWords + 3);
        if (w < kNumWords) {
          d.text += std::string(" ") + kWords[w];
          d.count[w]++;
          d.seq.push_back(w);
        } else {
          d.text += " ipsum";
          d.seq.push_back(-1);
        }
      }
      // documents of one text score alike: a few are copies
      if (i > 3 && R(rng, 5) == 0) {
        const Doc& o = docs[size_t(R(rng, i))];
        d.text = o.text;
        std::copy(std::begin(o.count), std::end(o.count), d.count);
        d.seq = o.seq;
      }
      for (int f = 0; f < kNumFields; f++)
        if (R(rng, 5)) d.field[f] = RandomValue(rng, kFields[f].type);
    }
    fs::create_directories(dir.P("style"));
    for (const char* f : {"style.did", "style.pdd"})
      fs::copy_file(e2e::kCollectionStyle + "/" + f, dir.P(std::string("style/") + f));
    dir.Write("style/style.ddd", kDdd);

    ZelSessionRec* s0 = nullptr;
    _ZelSessionNewArg a{};
    ZelRecInit(&a);
    a.home = e2e::kInstall.c_str();
    ASSERT_EQ(ZelSessionNew(&s0, &a), 0);
    std::vector<int> all(static_cast<size_t>(n)), third[3];
    for (int i = 0; i < n; i++) all[size_t(i)] = i;
    ASSERT_NO_FATAL_FAILURE(MakeCollection(s0, "all", all, parts, rng));
    if (!thirds) {
      ZelSessionFree(s0);
      ASSERT_NO_FATAL_FAILURE(Open(one, dir.P("all")));
      return;
    }
    for (int i = 0; i < n; i++) third[R(rng, 3)].push_back(i);
    std::string map = "$control: 1\nvirtual-collection: thirds\n{\n";
    for (int k = 0; k < 3; k++) {
      std::string name = "third" + std::to_string(k + 1);
      ASSERT_NO_FATAL_FAILURE(MakeCollection(s0, name, third[k], 1 + R(rng, 2), rng));
      map += "node: " + name + "\n{\ncollection-path: " + name + "\n}\n";
    }
    dir.Write("thirds.clm", map + "}\n");
    ZelSessionFree(s0);
    ASSERT_NO_FATAL_FAILURE(Open(one, dir.P("all")));
    ASSERT_NO_FATAL_FAILURE(Open(virt, dir.P("thirds.clm")));
  }

  // ---- Queries --------------------------------------------------------------

  Query Relation(std::mt19937& rng) {
    static const char* const ops[] = {">", "<", ">=", "<=", "=", "!="};
    int op = R(rng, 6);
    bool flt = R(rng, 2);
    int f = flt ? 3 : R(rng, 2);  // FLT, or NUM or NUMX
    double v = flt ? (R(rng, 9) - 4) * 0.5 : R(rng, 7) - 3;
    char b[64];
    std::snprintf(b, sizeof b, "(%s %s %g)", kFields[f].name, ops[op], v);
    return {b, [f, flt, op, v](const Doc& d) {
              double x = d.field[f] ? (flt ? d.field[f]->flt : double(d.field[f]->num)) : 0;
              switch (op) {
                case 0:
                  return x > v;
                case 1:
                  return x < v;
                case 2:
                  return x >= v;
                case 3:
                  return x <= v;
                case 4:
                  return x == v;
                default:
                  return x != v;
              }
            }};
  }

  Query Any(std::mt19937& rng, int depth) {
    int k = R(rng, depth >= 2 ? 2 : 7);
    if (k == 0 || (k == 1 && R(rng, 3))) {
      int w = R(rng, kNumWords);
      return {kWords[w], [w](const Doc& d) { return d.count[w] > 0; }};
    }
    if (k == 1) return Relation(rng);
    Query a = Any(rng, depth + 1), b = Any(rng, depth + 1);
    switch (k) {
      case 2:
        return {"(" + a.text + ", " + b.text + ")",
                [a, b](const Doc& d) { return a.match(d) || b.match(d); }};
      case 3:
        return {"<Or>(" + a.text + ", " + b.text + ")",
                [a, b](const Doc& d) { return a.match(d) || b.match(d); }};
      case 4:
        return {"<And>(" + a.text + ", " + b.text + ")",
                [a, b](const Doc& d) { return a.match(d) && b.match(d); }};
      case 5:
        return {"(" + a.text + ") <Not> (" + b.text + ")",
                [a, b](const Doc& d) { return a.match(d) && !b.match(d); }};
      default:
        return {"<Accrue>(" + a.text + ", " + b.text + ")",
                [a, b](const Doc& d) { return a.match(d) || b.match(d); }};
    }
  }

  // ---- Searches -------------------------------------------------------------

  // The list of `query` sorted by `sort` (null: by score) and cut at
  // `limit`, with its counts; every range of positions is read back by
  // page and must hold the same documents.
  List Search(View& v, const std::string& query, const char* sort, uint32_t limit,
              bool queued = false, bool tiesUp = false, uint8_t threshold = 0) {
    List l;
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = query.c_str();
    a.sort = sort;
    a.max_docs = limit;
    a.queue = queued ? ZEL_YES : ZEL_NO;
    a.options = tiesUp ? ZEL_SO_2 : 0;
    a.score_threshold = threshold;
    ZelSearchRec* q = nullptr;
    if (ZelSearchNew(v.s, &q, &a) != 0 || !q) return l;
    for (int i = 0; queued && i < 100 && ZelService(v.s) == 0; i++) {
    }
    l.ok = true;
    for (int32_t i = 0;; i++) {
      uint32_t id = 0;
      uint8_t score = 0;
      if (ZelSearchNthToDocId(q, i, &id, &score) != 0) break;
      l.ids.push_back(id);
      l.docs.push_back(v.docOf.count(id) ? v.docOf[id] : -1);
      l.scores.push_back(score);
      int32_t at = -1;
      EXPECT_EQ(ZelSearchDocIdToNth(q, id, &at), 0) << query << " " << (sort ? sort : "");
      EXPECT_EQ(at, i) << query << " " << (sort ? sort : "");
    }
    uint32_t id = 0;
    EXPECT_NE(ZelSearchNthToDocId(q, -1, &id, nullptr), 0);
    _ZelSearchGetInfoArg g{};
    ZelRecInit(&g);
    _ZelSearchGetInfoOut* info = nullptr;
    if (ZelSearchGetInfo(q, &g, &info) == 0 && info) {
      l.merged = info->merged, l.found = info->found, l.searched = info->searched;
      ZelSearchGetInfoFree(info);
    }
    // pages: a random range of positions read in one batch
    int n = int(l.ids.size());
    if (n > 0) {
      std::mt19937 rng(unsigned(n * 31 + query.size()));
      int32_t first = int32_t(rng() % unsigned(n)), count = 1 + int32_t(rng() % unsigned(n + 2));
      const char* fields[] = {"ZelVgwKey", "SCORE"};
      _ZelDocReadBatchArg ra{};
      ZelRecInit(&ra);
      ra.search = q;
      ra.first = first;
      ra.count = count;
      ra.nfields = 2;
      ra.fields = fields;
      _ZelDocReadBatchOut* o = nullptr;
      if (ZelDocReadBatch(v.s, &ra, &o) == 0 && o) {
        int want = std::min(count, n - first);
        EXPECT_EQ(o->ndocs, want) << query << " page " << first << "+" << count;
        for (int i = 0; i < std::min(o->ndocs, want); i++) {
          std::string key = fs::path(o->values[2 * i]).filename().string();
          int at = first + i;
          EXPECT_EQ(key, docs[size_t(l.docs[size_t(at)])].key)
              << query << " " << (sort ? sort : "") << " page " << first << "+" << count << " at "
              << at;
          EXPECT_EQ(std::atoi(o->values[2 * i + 1]), l.scores[size_t(at)])
              << query << " " << (sort ? sort : "") << " at " << at;
        }
        ZelDocReadBatchFree(o);
      } else {
        ADD_FAILURE() << query << " page " << first << "+" << count << " not read";
      }
    }
    ZelSearchFree(q);
    return l;
  }

  // The list of `query` refining the search `p`, or with the source
  // query `source` when there is no search to refine.
  List Refined(View& v, ZelSearchRec* p, const std::string& query, const char* source = nullptr) {
    List l;
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = query.c_str();
    a.refine = p;
    a.source_text = source;
    a.max_docs = 100000;
    ZelSearchRec* q = nullptr;
    if (ZelSearchNew(v.s, &q, &a) != 0 || !q) return l;
    l.ok = true;
    uint32_t id = 0;
    uint8_t score = 0;
    for (int32_t i = 0; ZelSearchNthToDocId(q, i, &id, &score) == 0; i++) {
      l.docs.push_back(v.docOf.count(id) ? v.docOf[id] : -1);
      l.scores.push_back(score);
    }
    _ZelSearchGetInfoArg g{};
    ZelRecInit(&g);
    _ZelSearchGetInfoOut* info = nullptr;
    if (ZelSearchGetInfo(q, &g, &info) == 0 && info) {
      l.found = info->found;
      ZelSearchGetInfoFree(info);
    }
    ZelSearchFree(q);
    return l;
  }

  // The documents and scores delivered progressively through the status
  // callback, each once; a document delivered twice counts as -1.
  std::map<int, int> Delivered(View& v, const std::string& query, bool queued, int* finished) {
    struct Got {
      View* v;
      std::map<int, int> scores;
      int finished = 0;
    } got{&v, {}, 0};
    auto hear = [](intptr_t arg, intptr_t rec) -> int {
      auto* g = reinterpret_cast<Got*>(arg);
      auto* r = reinterpret_cast<const _ZelSearchStatusCBArg*>(rec);
      if (r->kind == ZEL_SK_FINISHED) g->finished++;
      for (uint32_t i = 0; r->kind == ZEL_SK_PROGRESS && i < r->count; i++) {
        int d = g->v->docOf.count(r->ids[i]) ? g->v->docOf[r->ids[i]] : -2;
        g->scores[d] = g->scores.count(d) ? -1 : r->scores[i];
      }
      return 0;
    };
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = query.c_str();
    a.progressive = ZEL_YES;
    a.queue = queued ? ZEL_YES : ZEL_NO;
    a.status_cb = reinterpret_cast<ZelAnyFn>(+hear);
    a.status_arg = &got;
    ZelSearchRec* q = nullptr;
    if (ZelSearchNew(v.s, &q, &a) != 0 || !q) return {{-3, -3}};
    for (int i = 0; queued && i < 100 && ZelService(v.s) == 0; i++) {
    }
    ZelSearchFree(q);
    *finished = got.finished;
    return got.scores;
  }

  // The order of two documents by one field: -1, 0, 1.
  int Order(int f, int i, int j) const {
    auto get = [&](int k) {
      const Doc& d = docs[size_t(k)];
      return d.field[f] ? *d.field[f] : Value{};
    };
    Value a = get(i), b = get(j);
    switch (kFields[f].type) {
      case kFloat:
        return a.flt < b.flt ? -1 : a.flt > b.flt;
      case kText:
        return TextOrder(a.text.substr(0, 64), b.text.substr(0, 64));
      default:
        return a.num < b.num ? -1 : a.num > b.num;
    }
  }

  // The model's whole order of `found` (document -> id, score): by the
  // keys in turn, equal keys the newest (highest) id first.
  std::vector<int> Ordered(const std::map<int, std::pair<uint32_t, int>>& found,
                           const std::vector<Key>& keys, bool tiesUp = false) const {
    std::vector<int> order;
    for (const auto& [d, is] : found) order.push_back(d);
    std::sort(order.begin(), order.end(), [&](int x, int y) {
      for (const Key& k : keys) {
        auto cmp = [](auto a, auto b) { return a < b ? -1 : a > b ? 1 : 0; };
        int c = k.field == kScore     ? cmp(found.at(x).second, found.at(y).second)
                : k.field == kDocNum  ? cmp(found.at(x).first, found.at(y).first)
                : k.field == kNoField ? 0
                                      : Order(k.field, x, y);
        if (c) return k.desc ? c > 0 : c < 0;
      }
      return tiesUp ? found.at(x).first < found.at(y).first : found.at(x).first > found.at(y).first;
    });
    return order;
  }

  std::string Names(const std::vector<int>& v) const {
    std::string s;
    for (int i : v) s += (s.empty() ? "" : " ") + std::to_string(i);
    return s;
  }
  std::string Show(int i, const std::vector<Key>& keys,
                   const std::map<int, std::pair<uint32_t, int>>& found) const {
    std::string s = std::to_string(i) + ":";
    for (const Key& k : keys)
      s += " " + (k.field == kScore ? std::to_string(found.count(i) ? found.at(i).second : -1)
                  : k.field < 0     ? std::string("-")
                  : docs[size_t(i)].field[k.field] ? docs[size_t(i)].field[k.field]->text
                                                   : std::string("(blank)"));
    if (found.count(i)) s += " #" + std::to_string(found.at(i).first);
    return s;
  }

  // Runs `queries` random queries over both views, each with a few sorts
  // and maxima; returns the number of disagreements.
  int Differ(unsigned qseed, int queries) {
    std::mt19937 rng(qseed * 7919u + 1);
    int failures = 0;
    Query prev{"lorem", [](const Doc&) { return true; }};
    for (int k = 0; k < queries && failures < 12; k++) {
      Query q = Any(rng, 0);
      std::set<int> want;
      for (int i = 0; i < int(docs.size()); i++)
        if (q.match(docs[size_t(i)])) want.insert(i);
      // the uncut list by score in the one collection gives each
      // document's score
      List ref = Search(one, q.text, nullptr, 100000);
      if (!ref.ok) {
        ADD_FAILURE() << "seed " << seed << " query " << q.text << " failed";
        failures++;
        continue;
      }
      std::map<int, int> score;
      for (size_t i = 0; i < ref.docs.size(); i++) score[ref.docs[i]] = ref.scores[i];
      std::set<int> got(ref.docs.begin(), ref.docs.end());
      if (got != want || ref.found != want.size()) {
        std::vector<int> w(want.begin(), want.end()), g(got.begin(), got.end());
        ADD_FAILURE() << "seed " << seed << " query " << q.text << "\n  want " << Names(w)
                      << "\n  got  " << Names(g) << " (" << ref.found << " found)";
        failures++;
        continue;
      }
      // refining the previous query's search: what both find, with this
      // query's scores
      for (View* v : {&one, &virt}) {
        std::map<int, int> both, got;
        for (auto [d, b] : score)
          if (prev.match(docs[size_t(d)])) both[d] = b;
        _ZelSearchNewArg a{};
        ZelRecInit(&a);
        a.query_text = prev.text.c_str();
        a.max_docs = 100000;
        ZelSearchRec* p = nullptr;
        bool ok = ZelSearchNew(v->s, &p, &a) == 0 && p;
        // the previous query as the search's source query alike
        bool source = R(rng, 2);
        if (ok) {
          List l =
              source ? Refined(*v, nullptr, q.text, prev.text.c_str()) : Refined(*v, p, q.text);
          ok = l.ok;
          for (size_t i = 0; i < l.docs.size(); i++) got[l.docs[i]] = l.scores[i];
          ok = ok && l.found == both.size();
          ZelSearchFree(p);
        }
        if (!ok || got != both) {
          failures++;
          std::string w, g;
          for (auto [d, b] : both) w += " " + std::to_string(d) + ":" + std::to_string(b);
          for (auto [d, b] : got) g += " " + std::to_string(d) + ":" + std::to_string(b);
          ADD_FAILURE() << "seed " << seed << (v == &one ? " one" : " virtual")
                        << " collection: query " << q.text
                        << (source ? " with the source query " : " refining ") << prev.text
                        << (ok ? "" : " failed") << "\n  want" << w << "\n  got " << g;
        }
      }
      prev = q;
      // delivered progressively: each document found once, with its score
      for (View* v : {&one, &virt}) {
        int finished = 0;
        bool queued = R(rng, 2);
        std::map<int, int> got = Delivered(*v, q.text, queued, &finished);
        if (got != score || finished != 1) {
          failures++;
          std::string w, g;
          for (auto [d, b] : score) w += " " + std::to_string(d) + ":" + std::to_string(b);
          for (auto [d, b] : got) g += " " + std::to_string(d) + ":" + std::to_string(b);
          ADD_FAILURE() << "seed " << seed << (v == &one ? " one" : " virtual")
                        << " collection: query " << q.text << " delivered progressively"
                        << (queued ? ", queued" : "") << ", finished " << finished << "\n  want"
                        << w << "\n  got " << g;
        }
      }
      for (int round = 0; round < 4; round++) {
        std::vector<Key> keys;
        int nk = R(rng, 4);
        bool withScore = R(rng, 2);
        for (int j = 0; j < nk; j++) {
          int f = R(rng, kNumFields + 2);
          keys.push_back({f == kNumFields  ? kDocNum
                          : f > kNumFields ? kNoField
                                           : f,
                          R(rng, 2) == 1});
        }
        if (withScore || keys.empty())
          keys.insert(keys.begin() + R(rng, int(keys.size()) + 1), Key{kScore, R(rng, 3) != 0});
        bool bySpec = !(keys.size() == 1 && keys[0].field == kScore && keys[0].desc && R(rng, 2));
        std::string sort = SortText(keys);
        uint32_t limit = R(rng, 3) ? 0 : 1 + uint32_t(R(rng, int(want.size()) + 2));
        bool queued = R(rng, 4) == 0, tiesUp = R(rng, 4) == 0;
        // at times a score threshold: documents scoring below it are no hits
        static const uint8_t thresholds[] = {1, 50, 76, 90, 100};
        uint8_t threshold = R(rng, 4) ? 0 : thresholds[R(rng, 5)];
        size_t kept = 0;
        for (int d : want) kept += score[d] >= threshold;
        for (View* v : {&one, &virt}) {
          const char* which = v == &one ? "one collection" : "virtual collection";
          List l =
              Search(*v, q.text, bySpec ? sort.c_str() : nullptr, limit, queued, tiesUp, threshold);
          std::map<int, std::pair<uint32_t, int>> found;  // document -> id, score
          for (const auto& [id, d] : v->docOf)
            if (want.count(d) && score[d] >= threshold) found[d] = {id, score[d]};
          std::vector<int> order = Ordered(found, keys, tiesUp);
          uint32_t max = limit ? limit : 500;
          if (order.size() > max) order.resize(max);
          bool bad = !l.ok || l.docs != order || l.found != kept || l.merged != order.size() ||
                     l.searched != docs.size();
          for (size_t i = 0; !bad && i < l.docs.size(); i++) bad = l.scores[i] != score[l.docs[i]];
          if (bad) {
            failures++;
            std::string why = "\n  keys of got:";
            for (int i : l.docs) why += "\n    " + Show(i, keys, found);
            std::string gotScores;
            for (int sc : l.scores) gotScores += " " + std::to_string(sc);
            ADD_FAILURE() << "seed " << seed << " " << which << ": query " << q.text << " sorted "
                          << (bySpec ? sort : "(none)") << ", max " << limit
                          << (queued ? ", queued" : "") << (tiesUp ? ", ties ascending" : "")
                          << (threshold ? ", scores from " + std::to_string(threshold) : "")
                          << "\n  want " << Names(order) << " (" << kept << " found, "
                          << docs.size() << " searched)\n  got  " << Names(l.docs) << " ("
                          << l.found << " found, " << l.merged << " kept, " << l.searched
                          << " searched)\n  scores" << gotScores << why;
          }
        }
      }
    }
    return failures;
  }

  std::string Dump() const {
    std::string out;
    for (size_t i = 0; i < docs.size(); i++) {
      out += std::to_string(i) + ": " + docs[i].text + "\n   ";
      for (int f = 0; f < kNumFields; f++)
        out += std::string(kFields[f].name) + "=" +
               (docs[i].field[f] ? docs[i].field[f]->text : "(blank)") + " ";
      out += "\n";
    }
    return out;
  }
};

// ---- Weighted query trees ---------------------------------------------------

// A node of a weighted query tree and the link from its parent.
struct Tree {
  enum Op {
    kWord,
    kManyWord,
    kPhrase,  // the word and the next one of kWords, one after the other
    kField,   // a relation of kRelations
    kRef,     // a named carda of the shared ones
    kAnd,
    kOr,
    kAccrue,
    kSum,
    kProduct,
    kComplement,
    kYesNo
  };
  Op op = kWord;
  int word = 0;      // the word, relation or shared carda
  int weight = 127;  // of the link from the parent: 0..100, 127 none
  bool neg = false;  // the link is negated
  std::vector<Tree> kids;
};
const char* const kTreeOps[] = {"",   "",       "",    "",        "",           "And",
                                "Or", "Accrue", "Sum", "Product", "Complement", "YesNo"};

// Field relations of the trees: field, operator, value.
const struct {
  int field;
  const char* op;
  double value;
} kRelations[] = {{0, ">", 0}, {1, "<=", 1}, {3, ">=", 0.5}, {0, "=", 2}, {2, "<", 3}};
constexpr int kNumRelations = int(std::size(kRelations));

std::string RelationText(int r) {
  char b[64];
  std::snprintf(b, sizeof b, "%s %s %g", kFields[kRelations[r].field].name, kRelations[r].op,
                kRelations[r].value);
  return b;
}
bool RelationHolds(int r, const Doc& d) {
  int f = kRelations[r].field;
  double x = !d.field[f]                 ? 0
             : kFields[f].type == kFloat ? d.field[f]->flt
                                         : double(d.field[f]->num);
  double v = kRelations[r].value;
  std::string op = kRelations[r].op;
  return op == ">" ? x > v : op == "<" ? x < v : op == ">=" ? x >= v : op == "<=" ? x <= v : x == v;
}

// The accrual machine's fixed point: 32768 is 1.0.
uint32_t Mul(uint32_t a, uint32_t b) { return (a * b * 2) >> 16; }
uint32_t WeightToScore(int w) {  // a link weight
  static const uint32_t tens[] = {0, 3277, 6554, 9830, 13107, 16384, 19661, 22938, 26214, 29491},
                        units[] = {0, 328, 655, 983, 1311, 1638, 1966, 2294, 2621, 2949};
  return w > 99 ? 32768 : tens[w / 10] + units[w % 10];
}
uint32_t ByteToScore(int b) { return uint32_t(b) * 32768 / 100; }  // a score term's byte
int ScoreToByte(uint32_t a) { return int((a * 200 + 32768) >> 16); }

struct TreeModel {
  // the byte a Many word scores in each document, from the search of it
  std::map<int, int> many[kNumWords];
  const std::vector<Doc>& docs;
  const std::vector<Tree>& shared;  // the named cardas "s0", "s1" ...

  // The score of `t` in document `d` under the weight score `w`.
  uint32_t Eval(const Tree& t, int d, uint32_t w) const {
    if (t.op == Tree::kWord) return docs[size_t(d)].count[t.word] ? w : 0;
    if (t.op == Tree::kField) return RelationHolds(t.word, docs[size_t(d)]) ? w : 0;
    if (t.op == Tree::kPhrase) {
      const std::vector<int>& q = docs[size_t(d)].seq;
      int next = (t.word + 1) % kNumWords;
      for (size_t i = 0; i + 1 < q.size(); i++)
        if (q[i] == t.word && q[i + 1] == next) return w;
      return 0;
    }
    if (t.op == Tree::kRef) return Eval(shared[size_t(t.word)], d, w);
    if (t.op == Tree::kManyWord) {
      auto it = many[t.word].find(d);
      int b = it == many[t.word].end() ? 0 : it->second;
      return b ? Mul(ByteToScore(b), w) : 0;
    }
    std::vector<uint32_t> v;
    for (const Tree& k : t.kids) {
      int cw = k.weight != 127 ? k.weight : t.op == Tree::kAccrue ? 50 : 100;
      if (k.neg)
        v.push_back(Eval(k, d, 32768) ? 0 : WeightToScore(cw));
      else
        v.push_back(Eval(k, d, WeightToScore(cw)));
    }
    uint32_t a = v.back();
    size_t n = v.size();
    bool unary = t.op == Tree::kComplement || t.op == Tree::kYesNo;
    if (n == 1 && !unary) return Mul(a, w);
    switch (t.op) {
      case Tree::kAnd:
        for (uint32_t x : v) a = std::min(a, x);
        return Mul(a, w);
      case Tree::kOr:
        for (uint32_t x : v) a = std::max(a, x);
        return Mul(a, w);
      case Tree::kAccrue: {
        uint32_t p = 32768 - a;
        for (size_t i = n - 1; i-- > 0;)
          if (v[i]) p = Mul(32768 - v[i], p);
        return Mul(32768 - p, w);
      }
      case Tree::kSum: {
        for (size_t i = n - 1; i-- > 0;) {
          a += v[i];
          if (a > 32768) {
            a = 32768;
            break;
          }
        }
        return Mul(a, w);
      }
      case Tree::kProduct:
        for (size_t i = n - 1; i-- > 0 && a;) a = Mul(a, v[i]);
        return Mul(a, w);
      case Tree::kComplement:
        return Mul(32768 - a, w);
      default:  // YesNo
        return a ? w : 0;
    }
  }
};

// A random tree; `refs` named cardas may be referred to. A wide tree has
// up to 7 children a node and 4 levels, a program long enough that the
// documents are scored in many chunks.
Tree RandomTree(std::mt19937& rng, int depth, int refs, bool wide = false) {
  auto R = [&](int n) { return int(rng() % unsigned(n)); };
  Tree t;
  if (depth > 0 && (depth >= (wide ? 4 : 3) || R(wide ? 5 : 3) == 0)) {
    int k = R(10);
    t.op = k < 4            ? Tree::kWord
           : k < 5          ? Tree::kPhrase
           : k < 7          ? Tree::kManyWord
           : k < 8 || !refs ? Tree::kField
                            : Tree::kRef;
    t.word = R(t.op == Tree::kField ? kNumRelations : t.op == Tree::kRef ? refs : kNumWords);
  } else {
    static const Tree::Op ops[] = {Tree::kAnd, Tree::kOr,      Tree::kAccrue,     Tree::kAccrue,
                                   Tree::kSum, Tree::kProduct, Tree::kComplement, Tree::kYesNo};
    t.op = ops[R(depth == 0 ? 6 : 8)];
    int n = t.op == Tree::kComplement || t.op == Tree::kYesNo ? 1 : 1 + R(wide ? 7 : 3);
    for (int i = 0; i < n; i++) t.kids.push_back(RandomTree(rng, depth + 1, refs, wide));
  }
  if (depth > 0) {
    static const int weights[] = {0, 1, 5, 10, 25, 33, 50, 75, 99, 100};
    if (R(2)) t.weight = weights[R(int(std::size(weights)))];
    t.neg = R(6) == 0;
  }
  return t;
}

// The tree as query text.
std::string TreeText(const Tree& t) {
  std::string s;
  if (t.neg) s += "<Not> ";
  if (t.weight != 127) {  // three digits, as "[1]" would be the weight 1.0 (100)
    char b[16];
    std::snprintf(b, sizeof b, "[%03d] ", t.weight);
    s += b;
  }
  if (t.op == Tree::kWord) return s + "<Stem> " + kWords[t.word];
  if (t.op == Tree::kManyWord) return s + "<Many> <Stem> " + kWords[t.word];
  if (t.op == Tree::kField) return s + "(" + RelationText(t.word) + ")";
  if (t.op == Tree::kPhrase)
    return s + "'" + kWords[t.word] + " " + kWords[(t.word + 1) % kNumWords] + "'";
  if (t.op == Tree::kRef) return s + "{s" + std::to_string(t.word) + "}";
  s += std::string("<") + kTreeOps[t.op] + ">(";
  for (size_t i = 0; i < t.kids.size(); i++) s += (i ? ", " : "") + TreeText(t.kids[i]);
  return s + ")";
}

// The tree as the lines of an outline, its root named `name`.
std::string TreeOutline(const Tree& t, const std::string& name, int depth = 0) {
  std::string s;
  if (depth) {
    s = std::string(size_t(depth), '*') + " ";
    if (t.neg) s += "~ ";
    if (t.weight != 127) {
      char b[8];
      std::snprintf(b, sizeof b, "%03d ", t.weight);
      s += b;
    }
  } else {
    s = name + " ";
  }
  if (t.op == Tree::kWord) return s + "'" + kWords[t.word] + "'\n";
  if (t.op == Tree::kManyWord) return s + "<Many> '" + kWords[t.word] + "'\n";
  if (t.op == Tree::kPhrase)
    return s + "'" + kWords[t.word] + " " + kWords[(t.word + 1) % kNumWords] + "'\n";
  if (t.op == Tree::kField) return s + "Field\n\t/definition = \"" + RelationText(t.word) + "\"\n";
  if (t.op == Tree::kRef) return s + "s" + std::to_string(t.word) + "\n";
  s += std::string(kTreeOps[t.op]) + "\n";
  for (const Tree& k : t.kids) s += TreeOutline(k, name, depth + 1);
  return s;
}

// Builders of the trees of the fixed cases.
Tree W(int word, int weight = 127, bool neg = false, bool many = false) {
  Tree t;
  t.op = many ? Tree::kManyWord : Tree::kWord;
  t.word = word;
  t.weight = weight;
  t.neg = neg;
  return t;
}
Tree N(Tree::Op op, std::vector<Tree> kids, int weight = 127, bool neg = false) {
  Tree t;
  t.op = op;
  t.kids = std::move(kids);
  t.weight = weight;
  t.neg = neg;
  return t;
}

// Weighted trees, as query text and as cardas of a knowledge base made
// from an outline, must find the documents and give the scores the model
// of the accrual machine says; returns the number of disagreements.
int CheckTrees(Model& m, const std::vector<Tree>& all, const std::vector<Tree>& shared = {}) {
  TreeModel tm{{}, m.docs, shared};
  for (int w = 0; w < kNumWords; w++) {
    List l = m.Search(m.one, std::string("<Many> <Stem> ") + kWords[w], nullptr, 100000);
    EXPECT_TRUE(l.ok);
    for (size_t i = 0; i < l.docs.size(); i++) tm.many[w][l.docs[i]] = l.scores[i];
  }
  std::string otl = "$control: 1\n\n";
  for (size_t k = 0; k < shared.size(); k++) otl += TreeOutline(shared[k], "s" + std::to_string(k));
  for (size_t k = 0; k < all.size(); k++) otl += TreeOutline(all[k], "q" + std::to_string(k));
  m.dir.Write("trees.otl", otl);
  std::string folder = m.dir.P("trees");
  std::filesystem::remove_all(folder);
  _ZelKBOpenArg o{};
  ZelRecInit(&o);
  o.path = folder.c_str();
  o.mode = ZEL_KB_CREATE;
  ZelKBRec* kb = nullptr;
  EXPECT_EQ(ZelKBOpen(m.one.s, &kb, &o), 0);
  if (!kb) return 1;
  _ZelKBImportOtlArg in{};
  ZelRecInit(&in);
  in.mode = ZEL_KB_CREATE;
  std::string file = m.dir.P("trees.otl");
  in.file = file.c_str();
  EXPECT_EQ(ZelKBImportOtl(kb, &in), 0) << otl;
  int failures = 0;
  for (size_t k = 0; k < all.size() && failures < 12; k++) {
    const Tree& t = all[k];
    // the query text at times weighted or negated as a whole, which
    // makes it the child of an And of that link
    static const int rootWeights[] = {127, 50, 5, 127, 25};
    Tree top = N(Tree::kAnd, {t});
    top.kids[0].weight = rootWeights[k % 5];
    top.kids[0].neg = k % 5 >= 3;
    bool whole = k % 5 != 0;
    for (int form = 0; form < 2; form++) {
      const Tree& as = form == 0 && whole ? top : t;
      std::map<int, int> want;
      for (int d = 0; d < int(m.docs.size()); d++)
        if (int b = ScoreToByte(tm.Eval(as, d, 32768))) want[d] = b;
      std::string query = form    ? "{q" + std::to_string(k) + "}"
                          : whole ? TreeText(top.kids[0])
                                  : TreeText(t);
      List l = m.Search(m.one, query, nullptr, 100000);
      std::map<int, int> got;
      for (size_t i = 0; i < l.docs.size(); i++) got[l.docs[i]] = l.scores[i];
      if (!l.ok || got != want || l.found != want.size()) {
        failures++;
        std::string w, g;
        for (auto [d, b] : want) w += " " + std::to_string(d) + ":" + std::to_string(b);
        for (auto [d, b] : got) g += " " + std::to_string(d) + ":" + std::to_string(b);
        ADD_FAILURE() << "seed " << m.seed << " tree " << query
                      << (form ? " as the carda " + query : " as query text")
                      << (l.ok ? "" : " failed") << "\n  want" << w << "\n  got " << g << "\n"
                      << TreeOutline(t, "q" + std::to_string(k));
      }
    }
  }
  EXPECT_EQ(ZelKBClose(kb), 0);
  return failures;
}

int Seeds(int normal) {
  const char* e = std::getenv("ZEL_SORT_MODEL_SEEDS");
  return e ? std::atoi(e) : normal;
}

TEST(SortModel, ListsAgreeWithTheModel) {
  setenv("TZ", "UTC", 1);  // dates without a zone are read as GMT
  tzset();
  int seeds = Seeds(2);
  for (int k = 0; k < seeds; k++) {
    unsigned seed = 1u + unsigned(k);
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model m;
    // every fourth collection large enough for the default maximum, in
    // more partitions
    bool large = seed % 4 == 0;
    ASSERT_NO_FATAL_FAILURE(
        m.Build(seed, large ? 560 : 30 + int(seed % 4) * 15, large ? 6 : 2 + int(seed % 2)));
    if (m.Differ(seed, large ? 10 : seeds > 2 ? 150 : 60)) {
      std::printf("%s", m.Dump().c_str());
      return;
    }
  }
}

// Trees of the cases found before, each a row.
TEST(SortModel, FixedTreesScoreAsTheModelSays) {
  enum { apple, berry, cherry, figs };
  const struct {
    const char* what;
    Tree tree;
  } rows[] = {
      // Complement scores wherever its child is below 1.0: over a negated
      // word of a lower weight, in documents without the word as well
      {"complement of a weighted negated word", N(Tree::kComplement, {W(apple, 25, true)})},
      {"complement of a negated word under Accrue",
       N(Tree::kComplement, {N(Tree::kAccrue, {W(berry, 127, true)})})},
      {"complement of a negated complement",
       N(Tree::kAccrue,
         {N(Tree::kComplement, {N(Tree::kComplement, {W(apple, 25, true)}, 1, true)})})},
      // a negated link to such a Complement is 0 wherever the Complement
      // is below 1.0, and so its negation scores there
      {"negation of a negated complement of a weighted negated word",
       N(Tree::kAnd,
         {N(Tree::kOr, {N(Tree::kComplement, {W(berry, 10, true)}, 100, true), W(apple, 10)}, 127,
            true)})},
      // a negated word's score shrinks at each weight below 100 and in a
      // product until it is 0: the negation of that scores in documents
      // without the word
      {"negation of a negated word weighted down to 0",
       N(Tree::kAccrue,
         {N(Tree::kOr, {N(Tree::kOr, {N(Tree::kOr, {W(apple, 5, true)}, 1)}, 1)}, 100, true)})},
      {"negation of a product of a negated word at small weights",
       N(Tree::kAnd,
         {N(Tree::kProduct, {W(figs, 1, true), W(figs, 5, true), W(figs, 1, true)}, 127, true)})},
  };
  Model m;
  ASSERT_NO_FATAL_FAILURE(m.Build(101, 40, 2, false));
  std::vector<Tree> trees;
  for (const auto& r : rows) trees.push_back(r.tree);
  EXPECT_EQ(CheckTrees(m, trees), 0);
}

// Random trees of every accrual operator, weights and negated links.
TEST(SortModel, WeightedTreesScoreAsTheModelSays) {
  int seeds = Seeds(2);
  for (int k = 0; k < seeds; k++) {
    unsigned seed = 101u + unsigned(k);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // every second collection of 300 documents, searched with wide trees
    bool wide = k % 2 == 1;
    Model m;
    ASSERT_NO_FATAL_FAILURE(m.Build(seed, wide ? 300 : 40, 2, false));
    std::mt19937 rng(seed * 104729u + 11);
    std::vector<Tree> shared, trees;
    for (int i = 0; i < 4; i++) shared.push_back(RandomTree(rng, 0, 0));
    int n = wide ? 12 : seeds > 2 ? 200 : 80;
    for (int i = 0; i < n; i++) trees.push_back(RandomTree(rng, 0, 4, wide));
    if (CheckTrees(m, trees, shared)) {
      std::printf("%s", m.Dump().c_str());
      return;
    }
  }
}

}  // namespace
