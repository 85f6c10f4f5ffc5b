// Word lists and word expansion against brute-force models: random
// collections built through the work machinery in several partitions, with
// documents deleted, partitions merged or squeezed and documents added
// after that, then a word list built over them. The word list browsed in
// windows must be the union of the partitions' word tables, each word once
// and in the order of the word index; a browse by word, by place or by
// wild-card pattern must show the window the rules give; find answers a
// word the list holds from each word source; the case, stem and sound-alike
// sources expand a word into the words of its cluster. Searches of words
// by spelling, case, stem, sound and wild-card patterns (every wild-card
// form: * ? ! classes, ranges, negated classes and alternatives) must find
// the live documents holding a word the pattern matches, through the span
// word list and without it, after a purge, and over two collections of a
// session. Words under Thesaurus and Typo search the words of their
// entries in the assist databases. The vocabulary has case and stem
// variants, digits, long words and bytes past 0x7F, some of them no
// letters of the character set (the indexer cuts words there); words and
// patterns of any bytes and length are browsed, found and expanded
// without harm.
//
// Seeds are fixed; ZEL_ASSIST_MODEL_SEEDS=N runs N collections in place of
// the few the suite runs.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "engine/api/zelassist.h"
#include "engine/base/text/str.h"
#include "engine/query/kbexp.h"
#include "engine/storage/vdb.h"
#include "tests/support/model_words.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const int kIndexing = 0x22;
const int kOptimising = 0x4;
// Partitions whose documents are read from their files.
const std::string kStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";

// The character set of the collection the model reads (its case folding).
_GsvRec* g_gsv = nullptr;
int Up(int c) { return g_gsv ? STR_toupper(g_gsv, c) : std::toupper(c); }
std::string Upper(std::string w) {
  for (char& ch : w) ch = char(Up(static_cast<unsigned char>(ch)));
  return w;
}

std::string Stem(const std::string& word) { return modelwords::StemUpper(Upper(word)); }

using modelwords::Soundex;

// The wild-card language: * any run, ? or ! one character, [...] one of a
// class (^ first negates, a-b a range, \ escapes), {a,b} one of the
// alternatives, \ the next character itself; case-blind unless `exact`.
bool Wild(const std::string& p, size_t i, const std::string& w, size_t j, bool exact) {
  auto same = [&](char a, char b) {
    return exact ? a == b
                 : Up(static_cast<unsigned char>(a)) == Up(static_cast<unsigned char>(b));
  };
  if (i == p.size()) return j == w.size();
  char c = p[i];
  if (c == '*') {
    while (i < p.size() && p[i] == '*') i++;
    for (size_t k = j; k <= w.size(); k++)
      if (Wild(p, i, w, k, exact)) return true;
    return false;
  }
  if (c == '{') {
    size_t close = p.find('}', i);
    std::string body = p.substr(i + 1, close - i - 1), rest = p.substr(close + 1);
    size_t from = 0;
    for (;;) {
      size_t comma = body.find(',', from);
      std::string alt = body.substr(from, comma == std::string::npos ? std::string::npos
                                                                     : comma - from);
      std::string tail = alt + rest;
      if (Wild(tail, 0, w, j, exact)) return true;
      if (comma == std::string::npos) return false;
      from = comma + 1;
    }
  }
  if (j == w.size()) return false;
  if (c == '?' || c == '!') return Wild(p, i + 1, w, j + 1, exact);
  if (c == '[') {
    size_t k = i + 1;
    bool negate = k < p.size() && p[k] == '^';
    if (negate) k++;
    bool hit = false;
    for (; k < p.size() && p[k] != ']'; k++) {
      char lo = p[k] == '\\' ? p[++k] : p[k];
      char hi = lo;
      if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
        hi = p[k + 2] == '\\' ? p[k + 3] : p[k + 2];
        k += p[k + 2] == '\\' ? 3 : 2;
      }
      unsigned char ch = static_cast<unsigned char>(w[j]);
      if (exact) {
        hit |= ch >= static_cast<unsigned char>(lo) && ch <= static_cast<unsigned char>(hi);
      } else {
        unsigned char u = static_cast<unsigned char>(Up(ch));
        unsigned char lu = static_cast<unsigned char>(Up(static_cast<unsigned char>(lo)));
        unsigned char hu = static_cast<unsigned char>(Up(static_cast<unsigned char>(hi)));
        hit |= u >= lu && u <= hu;  // each through toupper
      }
    }
    if (hit == negate) return false;
    return Wild(p, k + 1, w, j + 1, exact);
  }
  if (c == '\\' && i + 1 < p.size()) c = p[++i];
  return same(c, w[j]) && Wild(p, i + 1, w, j + 1, exact);
}
bool Wild(const std::string& p, const std::string& w, bool exact = false) {
  return Wild(p, 0, w, 0, exact);
}

enum class Leaf { kWord, kCase, kStem, kSound, kWild, kWildCase };

bool Takes(Leaf kind, const std::string& q, const std::string& w) {
  switch (kind) {
    case Leaf::kWord:
      return Upper(q) == Upper(w);
    case Leaf::kCase:
      return q == w;
    case Leaf::kStem:
      return Stem(q) == Stem(w);
    case Leaf::kSound:
      return Soundex(q) == Soundex(w);
    case Leaf::kWild:
      return Wild(q, w);
    case Leaf::kWildCase:
      return Wild(q, w, true);
  }
  return false;
}

// The text of a query of one word of `kind`, in one of the ways it may be
// written (`form`): with Many, which finds the same, or Case given to an
// operator that takes none (Stem drops it, a Stem node under it becomes
// an exact-case Word).
std::string QueryText(Leaf kind, const std::string& q, int form) {
  switch (kind) {
    case Leaf::kWord:
      return (form ? "<Many-Word> " : "<Word> ") + q;
    case Leaf::kCase:
      return (form == 0 ? "<Case> " : form == 1 ? "<Case-Word> " : "<Case> <Stem> ") + q;
    case Leaf::kStem:
      return (form == 0 ? "<Stem> " : form == 1 ? "<Many-Stem> " : "<Case-Stem> ") + q;
    case Leaf::kSound:
      return (form ? "<Many-Soundex> " : "<Soundex> ") + q;
    case Leaf::kWild:
      return (form ? "<Many-Wildcard> `" : "<Wildcard> `") + q + "`";
    case Leaf::kWildCase:  // a word with * or ? is a pattern of itself
      return (form && q.find_first_of("*?") != std::string::npos ? "<Case> `"
                                                                   : "<Case-Wildcard> `") +
             q + "`";
  }
  return q;
}

const std::vector<std::string> kVocabulary = {
    "walk",   "walks",  "walked", "walking", "Walk",   "WALKS",  "apple",   "apples", "Apple",
    "APPLE",  "kiwi",   "Kiwi",   "KIWI",    "mango",  "mangoes", "lime",   "limes",  "Lime",
    "cherry", "cherries", "jump", "jumps",   "jumped", "stone",  "stones",  "Stone",  "red",
    "Red",    "glass",  "glasses", "runs",   "running", "nation", "national", "nations",
    "happily", "happy", "Smith",  "Smyth",   "Smithe", "zeta",   "zebra",   "Zed",    "abc",
    "abd",    "ab",     "a1b2",   "x9",      "b52",    "Bb",     "bB",      "bb",     "bbb",
    "zz",     "ZZZ",    "zZ9",    "9z",      "123",    "1234",   "12",
    "caf\xe9", "CAF\xc9", "Caf\xe9", "na\xef" "ve", "\xfc" "ber", "\xdc" "ber", "\xe9t\xe9", "\xc9T\xc9",
    // long words, so that a window's block fills before its count
    "antidisestablishmentarianism", "antidisestablishmentarianisms",
    "Pneumonoultramicroscopicsilicovolcanoconiosis",
    "supercalifragilisticexpialidociousnessesandmore",
    "honorificabilitudinitatibusandhonorificabilitudinity",
};

// The indexer's words of a text: runs of the character set's letters and
// digits.
std::vector<std::string> Pieces(_GsvRec* gsv, const std::string& text) {
  std::vector<std::string> out;
  std::string run;
  for (char ch : text + " ") {
    if (STR_isalnum(gsv, static_cast<unsigned char>(ch))) {
      run += ch;
    } else if (!run.empty()) {
      out.push_back(run);
      run.clear();
    }
  }
  return out;
}

// A collection grown at random through the work machinery, and what it
// holds: the words of each live document, every word ever indexed, and the
// word list the model reads from the partitions' word tables when the list
// is built.
struct World {
  colltest::Engine e;
  ZelCollectionRec* c = nullptr;
  std::string path;
  std::mt19937 rng;
  std::map<std::string, std::vector<std::string>> live;  // file -> words
  std::set<std::string> ever;
  std::vector<std::string> list;  // the model's word list, in index order
  int next = 0;
  std::vector<std::string> vocab = kVocabulary;  // the documents' words
  int per_doc = 8;                               // at most, a document

  explicit World(unsigned seed) : rng(seed) {
    path = e.P("c");
    g_gsv = e.gsv();
    _ZelCollectionOpenArg a = colltest::OpenArg(path, true, &kStyle);
    EXPECT_GE(ZelCollectionOpen(e.s, &c, &a), 0);
    if (c) {
      EXPECT_EQ(ZelIdxSetSvcLevel(c, kIndexing), 0);
      c->mode->work_interval = 0;
    }
    fs::create_directories(e.P("docs"));
  }
  ~World() {
    if (g_gsv == e.gsv()) g_gsv = nullptr;
  }
  int Pick(int n) { return int(rng() % uint32_t(n)); }
  _GsvRec* gsv() { return e.gsv(); }
  // A word of the vocabulary that the indexer keeps whole (a query word
  // of other characters is cut as the documents are, into a phrase).
  std::string Word() {
    for (;;) {
      std::string w = vocab[size_t(Pick(int(vocab.size())))];
      if (Pieces(gsv(), w) == std::vector<std::string>{w}) return w;
    }
  }

  bool Serve() {
    for (int i = 0; i < 300; i++) {
      c->svc_stamp = 0;
      if (ZelService(e.s) == 1) return true;
    }
    return false;
  }
  // `n` new documents in units of `per_unit`.
  void Add(int n, int per_unit) {
    if (n == 0) return;
    std::vector<std::string> files;
    for (int i = 0; i < n; i++) {
      std::string f = e.P("docs/d" + std::to_string(next++) + ".txt");
      std::vector<std::string> words;
      std::string text;
      for (int k = 0, m = 1 + Pick(per_doc); k < m; k++) {
        std::string w = vocab[size_t(Pick(int(vocab.size())))];
        text += (k ? (Pick(5) ? " " : ". ") : "") + w;
        for (const std::string& p : Pieces(gsv(), w)) words.push_back(p);
      }
      Spit(f, text + ".\n");
      live[f] = words;
      ever.insert(words.begin(), words.end());
      files.push_back(f);
    }
    c->mode->max_new_docs = uint16_t(per_unit);
    c->mode->merge_parts = 0;
    c->mode->maxparts = 64;
    ASSERT_EQ(SubmitQueued(c, ZEL_SUBMIT_INSERT, files), 0);
    ASSERT_TRUE(Serve());
  }
  void Delete(int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n && !live.empty(); i++) {
      auto it = live.begin();
      std::advance(it, Pick(int(live.size())));
      keys.push_back(it->first);
      live.erase(it);
    }
    if (keys.empty()) return;
    ASSERT_EQ(SubmitQueued(c, ZEL_SUBMIT_DELETE, keys), 0);
    ASSERT_TRUE(Serve());
  }
  // Empties the collection through a purge run as work; its word list
  // goes with it.
  void Purge() {
    _ZelAdminPurgeArg a{};
    ZelRecInit(&a);
    a.collection = c;
    a.wait_ms = 20;
    a.when = ZEL_YES;
    ASSERT_EQ(ZelIdxSetSvcLevel(c, kIndexing | ZEL_SVC_PURGE), 0);
    ASSERT_EQ(ZelAdminPurge(e.s, &a), 0);
    ASSERT_TRUE(Serve());
    ASSERT_EQ(ZelIdxSetSvcLevel(c, kIndexing), 0);
    live.clear();
    ever.clear();
  }
  // The policy's maintenance run to idle: a merge of every partition, or a
  // squeeze of those that hold deleted documents.
  void Maintain(bool merge) {
    PolicyMode* m = c->mode;
    m->merge_parts = merge;
    m->merge_fully = 1;
    m->merge_mindocs = 0;
    m->minparts = m->goalparts = 1;
    m->compress_deleted = !merge;
    m->defragment = 0;
    m->maintenance_interval = 0;
    ASSERT_EQ(ZelIdxSetSvcLevel(c, kIndexing | kOptimising), 0);
    ASSERT_TRUE(Serve());
    m->merge_parts = 0;
    m->compress_deleted = 0;
    ASSERT_EQ(ZelIdxSetSvcLevel(c, kIndexing), 0);
  }
  // The engine's order of words: the character set's sort table, then
  // byte by byte.
  bool Before(const std::string& a, const std::string& b) {
    int r = STR_strcmp(gsv(), a.c_str(), b.c_str());
    if (r == 0) r = std::strcmp(a.c_str(), b.c_str());
    return r < 0;
  }
  // Builds the word list now; the model's list is the union of the word
  // tables of the partitions listed.
  void BuildList() {
    _ZelAdminAssistArg w{};
    ZelRecInit(&w);
    w.collection = c;
    w.build = ZEL_YES;
    w.background = ZEL_NO;
    ASSERT_EQ(ZelAdminAssist(e.s, &w), 0);
    c->pdd_stamp_ns = -1;
    ASSERT_EQ(ZelPddRefresh(c), 0);
    std::set<std::string> words;
    for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next) {
      char name[32];
      std::snprintf(name, sizeof name, "/parts/%08u.did", p->number);
      VDB* db = nullptr;
      ASSERT_EQ(VDB_open(gsv(), &db, (path + name).c_str(), 0), 0) << name;
      int f = VDBN_id(gsv(), db, "FWWORD");
      long n = VDBF_num_entries(gsv(), db, f);
      for (long i = 0; i < n; i++) {
        char buf[300] = {};
        ASSERT_GE(VDBF_read_entry(gsv(), db, f, i, buf, sizeof buf - 1), 0);
        words.insert(buf);
      }
      VDB_close(gsv(), db, 0);
    }
    list.assign(words.begin(), words.end());
    std::sort(list.begin(), list.end(),
              [&](const std::string& a, const std::string& b) { return Before(a, b); });
    // The list holds the words of every live document and no word never
    // indexed.
    for (const auto& [f, ws] : live)
      for (const std::string& w : ws) EXPECT_TRUE(words.count(w)) << w << " of " << f;
    for (const std::string& w : words) EXPECT_TRUE(ever.count(w)) << w;
  }
};

// An assist over the session's collections.
struct Assist {
  ZelAssistRec* a = nullptr;
  explicit Assist(ZelSessionRec* s) {
    _ZelAssistSettings st{};
    ZelRecInit(&st);
    EXPECT_EQ(ZelAssistNew(s, &a, &st), 0);
  }
  ~Assist() {
    if (a) ZelAssistFree(a);
  }
  struct Window {
    int rc = 0, total = 0, mode = 0, position = 0, exact = -1;
    std::vector<std::string> words;
  };
  Window Browse(int mode, const char* start, int position, int before, int max) {
    _ZelAssistBrowseArg b{};
    ZelRecInit(&b);
    b.source = ZEL_ASSIST_WORDS;
    b.mode = mode;
    b.start = start;
    b.position = position;
    b.before = before;
    b.max = max;
    _ZelAssistBrowseOut* o = nullptr;
    Window w;
    w.rc = ZelAssistBrowse(a, &b, &o);
    if (!o) return w;
    w.total = o->total;
    w.mode = o->mode;
    w.position = o->position;
    w.exact = o->exact;
    for (uint32_t i = 0; i < o->count; i++) w.words.push_back(o->words[i]);
    ZelAssistBrowseFree(o);
    return w;
  }
  // The sources of the hits of a find of `q` (after a mode letter and ':'
  // when `mode` is given), each hit the word itself.
  std::vector<intptr_t> Find(const std::string& q, const std::string& mode = "", int max = 100) {
    std::string text = mode.empty() ? q : mode + ":" + q;
    _ZelAssistFindArg f{};
    ZelRecInit(&f);
    f.query = text.c_str();
    f.max = max;
    _ZelAssistFindOut* o = nullptr;
    std::vector<intptr_t> out;
    EXPECT_EQ(ZelAssistFind(a, &f, &o), 0) << q;
    if (!o) return out;
    for (uint32_t i = 0; i < o->count; i++) {
      EXPECT_EQ(std::string(o->names[i]), q);
      out.push_back(o->sources[i]);
    }
    ZelAssistFindFree(o);
    return out;
  }
  // The labels of the expansion of `word` through `source`: the operator's
  // node and the words under it, or the one Word node.
  std::vector<std::string> Expand(const std::string& word, intptr_t source) {
    _ZelAssistExpandArg x{};
    ZelRecInit(&x);
    x.key = word.c_str();
    x.source = source;
    _ZelAssistExpandOut* o = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(ZelAssistExpand(a, &x, &o), 0) << word;
    if (!o) return out;
    for (size_t i = 1; i < o->graph->nodes.size(); i++) out.push_back(o->graph->nodes[i].label);
    ZelAssistExpandFree(o);
    return out;
  }
};

// The live documents a search finds, by file; "!" alone when it fails.
std::set<std::string> Found(ZelSessionRec* s, const std::string& q) {
  _ZelSearchNewArg a{};
  ZelRecInit(&a);
  a.query_text = q.c_str();
  a.max_docs = 100000;
  ZelSearchRec* r = nullptr;
  if (ZelSearchNew(s, &r, &a) != 0) return {"!"};
  std::set<std::string> out;
  uint32_t id = 0;
  for (int n = 0; ZelSearchNthToDocId(r, n, &id, nullptr) == 0; n++) {
    _ZelDocMapArg m{};
    ZelRecInit(&m);
    m.id = id;
    _ZelDocMapOut* o = nullptr;
    if (ZelDocMap(s, &m, &o) == 0 && o) {
      out.insert(o->key);
      ZelDocMapFree(o);
    } else {
      out.insert("<no key>");
    }
  }
  ZelSearchFree(r);
  return out;
}

// The words of a window that fit its block of max(1024, min(16 m, 8192))
// bytes, each with its end byte.
std::vector<std::string> Fit(const std::vector<std::string>& words, long m) {
  long block = std::max(1024L, std::min(16 * m, 8192L)), used = 0;
  std::vector<std::string> out;
  for (const std::string& w : words) {
    if (used + long(w.size()) + 1 > block) break;
    used += long(w.size()) + 1;
    out.push_back(w);
  }
  return out;
}

std::string Show(const std::vector<std::string>& v) {
  std::string t;
  for (const std::string& w : v) t += (t.empty() ? "" : " ") + w;
  return "[" + t + "]";
}

// A random wild-card pattern, most often made from a word of `words`.
std::string Pattern(std::mt19937& rng, const std::vector<std::string>& words) {
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  std::string w = words[size_t(pick(int(words.size())))];
  if (pick(3) == 0)
    for (char& ch : w) ch = char(pick(2) ? std::toupper(ch) : std::tolower(ch));
  std::string p;
  for (size_t i = 0; i < w.size(); i++) {
    char ch = w[i];
    switch (pick(16)) {
      case 0:
        p += '?';
        break;
      case 1:
        p += '!';
        break;
      case 2:
        p += "*";
        i += size_t(pick(3));
        break;
      case 3:
        p += std::string("[") + ch + char(std::isalpha(ch) ? 'q' : '0') + "]";
        break;
      case 4:
        p += std::string("[^") + char(ch == 'x' ? 'y' : 'x') + "]";
        break;
      case 5:
        p += std::string("[a-") + ch + "]";
        break;
      case 6:
        p += std::string("{") + ch + ",zz}";
        break;
      case 7:
        p += std::string("\\") + ch;  // the character itself
        break;
      case 8:
        p += std::string("[A-") + ch + "]";
        break;
      default:
        p += ch;
    }
  }
  if (pick(2)) p += "*";
  return p;
}

// Random word queries of every kind: each finds the live documents that
// hold a word it takes.
void Searches(World& x, const std::string& when, const World* other = nullptr) {
  for (int round = 0; round < 40; round++) {
    Leaf kind = Leaf(x.Pick(6));
    std::vector<std::string> words(x.ever.begin(), x.ever.end());
    if (words.empty()) words = x.vocab;
    std::string q = kind == Leaf::kWild || kind == Leaf::kWildCase
                        ? Pattern(x.rng, words)
                        : x.Word();
    std::string text = QueryText(kind, q, x.Pick(3));
    std::set<std::string> want;
    for (const World* in : {static_cast<const World*>(&x), other})
      for (const auto& [f, ws] : in ? in->live : decltype(x.live){})
        for (const std::string& w : ws)
          if (Takes(kind, q, w)) want.insert(f);
    std::set<std::string> got = Found(x.e.s, text);
    EXPECT_EQ(Show({got.begin(), got.end()}), Show({want.begin(), want.end()}))
        << text << " " << when;
  }
}

// The word list of x against the model's: read whole in windows, windows
// around words and places and of patterns, finds and the word sources'
// expansions.
void ListChecks(World& x) {
  const std::vector<std::string>& list = x.list;
  long n = long(list.size());
  ASSERT_GT(n, 0);

  Assist as(x.e.s);
  // The whole list in windows, each begun at the last word of the one
  // before it.
  {
    std::vector<std::string> all;
    Assist::Window w = as.Browse(ZEL_ASSIST_POSITION, nullptr, 0, 0, 1 + x.Pick(20));
    ASSERT_EQ(w.rc, 0);
    ASSERT_EQ(w.total, n);
    all = w.words;
    while (!w.words.empty() && long(all.size()) < n) {
      std::string last = all.back();
      w = as.Browse(ZEL_ASSIST_AUTO, last.c_str(), 0, 0, 2 + x.Pick(20));
      ASSERT_EQ(w.rc, 0);
      // The window starts at the word, or before it when clamped at the
      // end of the list.
      ASSERT_GE(w.exact, 0) << last;
      ASSERT_LT(size_t(w.exact), w.words.size()) << last;
      ASSERT_EQ(w.words[size_t(w.exact)], last);
      if (size_t(w.exact) + 1 == w.words.size()) break;
      all.insert(all.end(), w.words.begin() + w.exact + 1, w.words.end());
    }
    EXPECT_EQ(Show(all), Show(list));
  }
  // Windows around words and places.
  for (int round = 0; round < 40; round++) {
    std::string word;
    switch (x.Pick(4)) {
      case 0:
        word = x.vocab[size_t(x.Pick(int(x.vocab.size())))];
        break;
      case 1:
        word = list[size_t(x.Pick(int(n)))];
        word = word.substr(0, 1 + size_t(x.Pick(int(word.size()))));
        break;
      case 2:
        word = list[size_t(x.Pick(int(n)))];
        break;
      default:
        break;  // a place
    }
    int position = x.Pick(1001), before = x.Pick(6), max = x.Pick(12);
    SCOPED_TRACE("browse from \"" + word + "\" at " + std::to_string(position) + " before " +
                 std::to_string(before) + " max " + std::to_string(max));
    long m = max ? std::min<long>(max, n) : std::min<long>(128, n);
    long at = 0;
    bool exact = false;
    if (word.empty()) {
      at = long(position) * n / 1000;
    } else {
      at = long(std::lower_bound(list.begin(), list.end(), word,
                                 [&](const std::string& a, const std::string& b) {
                                   return x.Before(a, b);
                                 }) -
                list.begin());
      exact = at < n && list[size_t(at)] == word;
    }
    long start = std::max(0L, at - before);
    if (start + m > n) start = n - m;
    if (start < 0) start = 0;
    std::vector<std::string> want = Fit({list.begin() + start, list.begin() + start + m}, m);
    Assist::Window w =
        as.Browse(ZEL_ASSIST_POSITION, word.empty() ? nullptr : word.c_str(), position, before, max);
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(Show(w.words), Show(want));
    EXPECT_EQ(w.mode, ZEL_ASSIST_POSITION);
    EXPECT_EQ(w.position, int(start * 1000 / n));
    // The exact match's index, when the window shows it.
    EXPECT_EQ(w.exact, exact && at - start < long(want.size()) ? int(at - start) : -1);
  }
  // Wild-card windows: the first matching words, case-blind.
  for (int round = 0; round < 40; round++) {
    std::string p = Pattern(x.rng, list);
    int max = x.Pick(3) ? x.Pick(6) : 0;
    SCOPED_TRACE("wild-card browse \"" + p + "\" max " + std::to_string(max));
    long m = max ? std::min<long>(max, n) : std::min<long>(128, n);
    std::vector<std::string> want;
    for (const std::string& w : list)
      if (long(want.size()) < m && Wild(p, w)) want.push_back(w);
    want = Fit(want, m);
    // Automatic mode takes a pattern without wild cards for a word.
    int mode = x.Pick(2) ? ZEL_ASSIST_AUTO : ZEL_ASSIST_WILDCARD;
    if (mode == ZEL_ASSIST_AUTO && p.find_first_of("*?![]{}\\") == std::string::npos) continue;
    Assist::Window w = as.Browse(mode, p.c_str(), 0, x.Pick(3), max);
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(Show(w.words), Show(want));
    EXPECT_EQ(w.mode, ZEL_ASSIST_WILDCARD);
  }
  // Find and the word sources' expansions.
  for (int round = 0; round < 30; round++) {
    std::string word = x.Pick(2) ? list[size_t(x.Pick(int(n)))]
                                 : x.vocab[size_t(x.Pick(int(x.vocab.size())))];
    SCOPED_TRACE("word \"" + word + "\"");
    bool held = std::find(list.begin(), list.end(), word) != list.end();
    std::vector<intptr_t> want;
    if (held) want = {ZEL_ASSIST_WORDS, ZEL_ASSIST_CASE, ZEL_ASSIST_STEM, ZEL_ASSIST_SOUND};
    EXPECT_EQ(as.Find(word), want);
    EXPECT_EQ(as.Find(word, x.Pick(2) ? "N" : "n"), want);
    // only names are looked up in the word list
    EXPECT_EQ(as.Find(word, x.Pick(2) ? "C" : "p"), std::vector<intptr_t>{});
    int max = 1 + x.Pick(4);
    EXPECT_EQ(as.Find(word, "", max),
              std::vector<intptr_t>(want.begin(), want.begin() + std::min<long>(max, long(want.size()))));
    for (auto [source, kind, op] : {std::tuple{ZEL_ASSIST_CASE, Leaf::kWord, "Case"},
                                    std::tuple{ZEL_ASSIST_STEM, Leaf::kStem, "Stem"},
                                    std::tuple{ZEL_ASSIST_SOUND, Leaf::kSound, "Soundex"}}) {
      std::vector<std::string> cluster;
      for (const std::string& w : list)
        if (Takes(kind, word, w)) cluster.push_back(w);
      std::vector<std::string> got = as.Expand(word, source), expect = {"Word"};
      if (cluster.size() > 1 || (cluster.size() == 1 && cluster[0] != word)) {
        expect = {op};
        expect.insert(expect.end(), cluster.begin(), cluster.end());
      }
      std::sort(got.begin() + (got.empty() ? 0 : 1), got.end());
      std::sort(expect.begin() + 1, expect.end());
      EXPECT_EQ(Show(got), Show(expect)) << op;
    }
  }
}

void Check(unsigned seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  World x(seed);
  ASSERT_TRUE(x.c);
  // Partitions: several units, deletes, a merge or a squeeze, and more.
  ASSERT_NO_FATAL_FAILURE(x.Add(6 + x.Pick(14), 1 + x.Pick(5)));
  ASSERT_NO_FATAL_FAILURE(x.Delete(x.Pick(5)));
  if (x.Pick(4) == 0) {  // a word list, then a purge and documents anew
    ASSERT_NO_FATAL_FAILURE(x.BuildList());
    ASSERT_NO_FATAL_FAILURE(x.Purge());
    Assist gone(x.e.s);
    Assist::Window w = gone.Browse(ZEL_ASSIST_POSITION, nullptr, 0, 0, 0);
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(Show(w.words), "[]");
    ASSERT_NO_FATAL_FAILURE(Searches(x, "after a purge"));
    ASSERT_NO_FATAL_FAILURE(x.Add(3 + x.Pick(10), 1 + x.Pick(5)));
  }
  int step = x.Pick(3);
  if (step < 2) {
    ASSERT_NO_FATAL_FAILURE(x.Maintain(step == 0));
  }
  ASSERT_NO_FATAL_FAILURE(x.Add(x.Pick(8), 1 + x.Pick(3)));
  ASSERT_NO_FATAL_FAILURE(x.Delete(x.Pick(3)));
  ASSERT_NO_FATAL_FAILURE(Searches(x, "without a word list"));
  ASSERT_NO_FATAL_FAILURE(x.BuildList());
  ASSERT_NO_FATAL_FAILURE(ListChecks(x));
  // Searches through the span word list, also after further deletes, adds
  // and maintenance.
  ASSERT_NO_FATAL_FAILURE(Searches(x, "under the word list"));
  ASSERT_NO_FATAL_FAILURE(x.Delete(1 + x.Pick(3)));
  ASSERT_NO_FATAL_FAILURE(Searches(x, "under the word list, after deletes"));
  ASSERT_NO_FATAL_FAILURE(x.Add(1 + x.Pick(6), 1 + x.Pick(3)));
  ASSERT_NO_FATAL_FAILURE(Searches(x, "under the word list, after adds"));
  ASSERT_NO_FATAL_FAILURE(x.Maintain(x.Pick(2) == 0));
  ASSERT_NO_FATAL_FAILURE(Searches(x, "under the word list, after maintenance"));
  ASSERT_NO_FATAL_FAILURE(x.BuildList());
  ASSERT_NO_FATAL_FAILURE(Searches(x, "under a new word list"));
}

// Thesaurus and typo databases: a headword's entry lists words (a part in
// square brackets is a remark), and a word written under Thesaurus or
// Typo searches itself and those words by their stems, any of them; a
// word without an entry searches its stem. The databases are found through
// the preferences file of a session of their own, over the same
// collection.
const char* const kAssistClass = R"($control: 1
descriptor:
{
  data-table: ast
  {
    varwidth: WORD awd
    varwidth: SYNONYMS asy
    varwidth: EXPLIST aex
    fixwidth: EXPLEN 4 UNSIGNED-INTEGER
    fixwidth: THDSTAMP 4 UNSIGNED-INTEGER
    varwidth: QPARSER aqp
  }
}
$$
)";

using Entries = std::map<std::string, std::vector<std::string>>;  // upper-case headword

Entries MakeAssistDb(World& x, const std::string& path) {
  Entries entries;
  std::vector<std::string> heads;
  for (int i = 0, n = 4 + x.Pick(10); i < n; i++) {
    std::string w = x.Word();
    if (entries.count(Upper(w))) continue;
    std::vector<std::string>& syn = entries[Upper(w)];
    for (int k = 0, m = 1 + x.Pick(3); k < m; k++)
      syn.push_back(x.Word());
    heads.push_back(w);
  }
  std::string cls = x.e.P("ast.ddd");
  Spit(cls, kAssistClass);
  VDB* db = nullptr;
  EXPECT_EQ(VDB_open_create(x.gsv(), &db, path.c_str(), 0, VDB_OPEN_RW, cls.c_str()), 0);
  if (!db) return entries;
  for (size_t i = 0; i < heads.size(); i++) {
    std::string text;
    for (const std::string& w : entries[Upper(heads[i])]) {
      text += (text.empty() ? "" : ", ") + w;
      if (x.Pick(3) == 0) text += " [old " + kVocabulary[size_t(x.Pick(9))] + "]";
    }
    EXPECT_EQ(VDBN_write_entry(x.gsv(), db, "WORD", long(i), heads[i].c_str(),
                               long(heads[i].size()) + 1),
              0);
    EXPECT_EQ(VDBN_write_entry(x.gsv(), db, "SYNONYMS", long(i), text.c_str(), long(text.size()) + 1),
              0);
  }
  EXPECT_EQ(VDBN_write_integer(x.gsv(), db, "THDSTAMP", 0, 1234), 0);
  EXPECT_EQ(VDB_close(x.gsv(), db, 4), 0);
  return entries;
}

// *widened counts the searches whose entry found more than the word itself.
void CheckAssistDbs(unsigned seed, int* widened) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  World x(seed);
  ASSERT_TRUE(x.c);
  ASSERT_NO_FATAL_FAILURE(x.Add(6 + x.Pick(10), 1 + x.Pick(4)));
  ASSERT_NO_FATAL_FAILURE(x.Delete(x.Pick(3)));
  Entries thes = MakeAssistDb(x, x.e.P("words.syd")), typo = MakeAssistDb(x, x.e.P("typos.thd"));
  std::string prefs = x.e.P("assist.prefs");
  Spit(prefs, "$control: 1\nthesaurus: " + x.e.P("words") + "\n_assist_typo: " + x.e.P("typos") +
                  "\n");
  apitest::Sink sink;
  _ZelSessionNewArg a = apitest::NewArg(&sink);
  a.prefs = prefs.c_str();
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &a), 0);
  _ZelCollectionOpenArg o = colltest::OpenArg(x.path);
  ZelCollectionRec* c = nullptr;
  EXPECT_GE(ZelCollectionOpen(s, &c, &o), 0);
  for (int round = 0; round < 60; round++) {
    bool typos = x.Pick(2);
    const Entries& db = typos ? typo : thes;
    std::string q = x.Word();
    std::vector<std::string> words = {q};
    auto entry = db.find(Upper(q));
    if (entry != db.end()) words.insert(words.end(), entry->second.begin(), entry->second.end());
    // Case given to the word makes it an exact-case Word: neither
    // operator takes Case, so nothing is expanded.
    bool exact = x.Pick(4) == 0;
    if (exact) words = {q};
    std::set<std::string> want;
    for (const auto& [f, ws] : x.live)
      for (const std::string& w : ws)
        for (const std::string& e : words)
          if (exact ? e == w : Stem(e) == Stem(w)) want.insert(f);
    std::set<std::string> own;
    for (const auto& [f, ws] : x.live)
      for (const std::string& w : ws)
        if (Stem(q) == Stem(w)) own.insert(f);
    *widened += want != own;
    std::string text =
        std::string(exact ? "<Case> " : "") + (typos ? "<Typo> " : "<Thesaurus> ") + q;
    std::set<std::string> got = Found(s, text);
    EXPECT_EQ(Show({got.begin(), got.end()}), Show({want.begin(), want.end()}))
        << text << " expands to " << Show(words);
  }
  for (const apitest::Shown& m : sink.shown) EXPECT_GT(m.level, 3) << m.text;
  ZelSessionFree(s);
}

TEST(AssistModel, ThesaurusAndTypoWordsFindWhatTheirEntriesName) {
  int seeds = 3;
  if (const char* env = std::getenv("ZEL_ASSIST_MODEL_SEEDS")) seeds = std::atoi(env);
  int widened = 0;
  for (int seed = 1; seed <= seeds; seed++) {
    CheckAssistDbs(unsigned(seed) * 104729u, &widened);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(widened, 0);
}

// Words and patterns no list holds, of any length and any bytes, are
// browsed, found and expanded without harm: a browse by place shows the
// window where the word would stand, a pattern shows what it matches.
// A vocabulary of thousands of words over few letters, so that many share
// their beginnings, each in several of its forms and spellings.
std::vector<std::string> LargeVocabulary(std::mt19937& rng) {
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  static const char letters[] = "aeilmnorst";
  std::set<std::string> out;
  while (out.size() < 7000) {
    std::string stem;
    for (int i = 0, n = 3 + pick(5); i < n; i++) stem += letters[pick(10)];
    for (const char* suffix : {"", "s", "ed", "ing"}) {
      std::string w = stem + suffix;
      switch (pick(4)) {
        case 0:
          w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
          break;
        case 1:
          w = Upper(w);
          break;
        default:
          break;
      }
      out.insert(w);
    }
  }
  return {out.begin(), out.end()};
}

// Partitions and a word list of more than 4096 words, large enough for the
// accelerators of their word searches.
TEST(AssistModel, ListsLargeEnoughForAccelerators) {
  int seeds = 1;
  if (const char* env = std::getenv("ZEL_ASSIST_MODEL_SEEDS")) seeds = std::atoi(env) / 10 + 1;
  for (int seed = 1; seed <= seeds; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    World x(unsigned(seed) * 613u);
    ASSERT_TRUE(x.c);
    x.vocab = LargeVocabulary(x.rng);
    x.per_doc = 100;
    ASSERT_NO_FATAL_FAILURE(x.Add(200, 200));
    ASSERT_NO_FATAL_FAILURE(x.Add(20, 7));
    ASSERT_NO_FATAL_FAILURE(x.Delete(10));
    ASSERT_NO_FATAL_FAILURE(Searches(x, "without a word list"));
    ASSERT_NO_FATAL_FAILURE(x.BuildList());
    ASSERT_GT(x.list.size(), 4096u);
    ASSERT_NO_FATAL_FAILURE(ListChecks(x));
    ASSERT_NO_FATAL_FAILURE(Searches(x, "under the word list"));
  }
}

// Windows of long words fill their block before their count: a browse
// shows the words that fit max(1024, min(16 m, 8192)) bytes.
TEST(AssistModel, LongWordsFillTheWindowsBlock) {
  World x(9);
  ASSERT_TRUE(x.c);
  std::string f = x.e.P("docs/long.txt"), text;
  std::vector<std::string> words;
  for (int i = 0; i < 40; i++) {
    std::string w = std::string(1, char('a' + i % 26)) + std::string(size_t(100 + 3 * i), 'x') +
                    std::to_string(i);
    text += w + " ";
    words.push_back(w);
  }
  Spit(f, text + "\n");
  x.live[f] = words;
  x.ever.insert(words.begin(), words.end());
  x.c->mode->max_new_docs = 10;
  ASSERT_EQ(SubmitQueued(x.c, ZEL_SUBMIT_INSERT, {f}), 0);
  ASSERT_TRUE(x.Serve());
  ASSERT_NO_FATAL_FAILURE(x.BuildList());
  long n = long(x.list.size());
  Assist as(x.e.s);
  for (int max : {0, 1, 5, 7, 20, 40, 128}) {
    long m = max ? std::min<long>(max, n) : std::min<long>(128, n);
    for (int position : {0, 500, 1000}) {
      long start = std::min(long(position) * n / 1000, n - m);
      Assist::Window w = as.Browse(ZEL_ASSIST_POSITION, nullptr, position, 0, max);
      EXPECT_EQ(Show(w.words), Show(Fit({x.list.begin() + start, x.list.begin() + start + m}, m)))
          << max << " at " << position;
    }
    Assist::Window w = as.Browse(ZEL_ASSIST_WILDCARD, "*x*", 0, 0, max);
    EXPECT_EQ(Show(w.words), Show(Fit({x.list.begin(), x.list.begin() + m}, m))) << max;
  }
}

TEST(AssistModel, HostileWordsAndPatterns) {
  World x(5);
  ASSERT_TRUE(x.c);
  ASSERT_NO_FATAL_FAILURE(x.Add(8, 3));
  ASSERT_NO_FATAL_FAILURE(x.BuildList());
  Assist as(x.e.s);
  std::vector<std::string> hostile = {"[", "]", "{", "}", "{,", "{a,", "[^", "[a-", "\\", "a\\",
                                      "[]", "[^]", "{}", "*[", "*{*", "?*?*?*?*?*?*?*?*!",
                                      std::string(300, 'a'), std::string(5000, 'z'),
                                      std::string(3000, '*') + "x", "\x01\x02\x7f\x80\xff"};
  std::string all;
  for (int ch = 1; ch < 256; ch++) all += char(ch);
  hostile.push_back(all);
  std::string stars;
  for (int i = 0; i < 40; i++) stars += "*a";
  hostile.push_back(stars + "b");
  for (const std::string& h : hostile) {
    SCOPED_TRACE(h.substr(0, 40));
    for (int mode : {ZEL_ASSIST_AUTO, ZEL_ASSIST_POSITION, ZEL_ASSIST_WILDCARD}) {
      Assist::Window w = as.Browse(mode, h.c_str(), 500, 3, 0);
      EXPECT_GE(w.rc, 0) << mode;
      for (const std::string& word : w.words) EXPECT_TRUE(std::count(x.list.begin(), x.list.end(), word)) << word;
    }
    EXPECT_EQ(as.Find(h), std::vector<intptr_t>{});
    for (intptr_t src : {ZEL_ASSIST_WORDS, ZEL_ASSIST_CASE, ZEL_ASSIST_STEM, ZEL_ASSIST_SOUND})
      as.Expand(h, src);
    Found(x.e.s, "<Wildcard> `" + h + "`");
    Found(x.e.s, "<Word> `" + h + "`");
  }
}

// Two collections in one session, each with its own partitions and the
// second with a word list (the first with one or not): searches find the
// documents of both, and the word list browsed is the first collection's
// that has one.
TEST(AssistModel, TwoCollectionsOfASession) {
  int seeds = 3;
  if (const char* env = std::getenv("ZEL_ASSIST_MODEL_SEEDS")) seeds = std::atoi(env);
  for (int seed = 1; seed <= seeds; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    World x(unsigned(seed) * 31u), y(unsigned(seed) * 31u + 7u);
    ASSERT_TRUE(x.c && y.c);
    ASSERT_NO_FATAL_FAILURE(x.Add(4 + x.Pick(8), 1 + x.Pick(4)));
    ASSERT_NO_FATAL_FAILURE(y.Add(4 + y.Pick(8), 1 + y.Pick(4)));
    ASSERT_NO_FATAL_FAILURE(x.Delete(x.Pick(3)));
    ASSERT_NO_FATAL_FAILURE(y.Delete(y.Pick(3)));
    bool first = x.Pick(2);
    if (first) {
      ASSERT_NO_FATAL_FAILURE(x.BuildList());
    }
    ASSERT_NO_FATAL_FAILURE(y.BuildList());
    ASSERT_NO_FATAL_FAILURE(y.Delete(y.Pick(3)));
    _ZelCollectionOpenArg o = colltest::OpenArg(y.path, false, &kStyle);
    ZelCollectionRec* joined = nullptr;
    ASSERT_GE(ZelCollectionOpen(x.e.s, &joined, &o), 0);
    ASSERT_NO_FATAL_FAILURE(Searches(x, "over two collections", &y));
    Assist as(x.e.s);
    const std::vector<std::string>& list = first ? x.list : y.list;
    Assist::Window w = as.Browse(ZEL_ASSIST_POSITION, nullptr, 0, 0, int(list.size()));
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(Show(w.words), Show(Fit(list, long(list.size()))));
  }
}

TEST(AssistModel, WordListsAndExpansionsMatchTheModel) {
  int seeds = 3;
  if (const char* env = std::getenv("ZEL_ASSIST_MODEL_SEEDS")) seeds = std::atoi(env);
  for (int seed = 1; seed <= seeds; seed++) {
    Check(unsigned(seed) * 7919u);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
