// Hits of documents read back, against a model worked out from the text.
// Random small plain-text and HTML documents over a small vocabulary
// (letter-case and stem variants, punctuation, sentence and paragraph
// ends, line ends, tags between and inside words, entities) make a
// collection through mkcoll; random queries (words, Word, Case, Stem,
// wildcards, phrases, Near/N, Sentence, Paragraph, And, Or, Not, nested)
// are searched, and every document is read back with the query's hits in
// both stream forms. The model says which documents the query finds and
// which word instances are hits: a word leaf's every instance, a phrase's
// words where the phrase stands, a Near's words where all stand in one
// sentence or else in its smallest span when that is near enough, a
// Sentence's or Paragraph's in each unit that holds them all (the second
// form, which finds them in the text a paragraph at a time, inside each
// paragraph), nothing on the right of a Not (unless another Not stands
// above that). The hits must be exactly those words, each covering the
// word's bytes at its offset in the text read back, which equals the text
// read without a query; a document the search does not find has no hits.
//
// HLMODEL_SEEDS=n runs n collections (by hand; the default is a few).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/index/chr.h"
#include "engine/query/evutil.h"
#include "engine_e2e.h"
#include "one_partition.h"

namespace {

using e2e::Scratch;

// ---- documents ------------------------------------------------------------

// Stem families of the vocabulary: the words of a row share their stem.
const std::vector<std::vector<std::string>> kFamilies = {
    {"walk", "walks", "walked", "walking"},
    {"jump", "jumps", "jumped", "jumping"},
    {"apple", "apples"},
    {"tree", "trees"},
    {"car", "cars"},
    {"red"},
    {"green"},
    {"stone"},
};

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The kernel record whose language stems words (the session's).
_GsvRec* stem_gsv = nullptr;

// The stem of a word, which its variants share.
std::string FamilyOf(const std::string& w) {
  static std::map<std::string, std::string> memo;
  std::string l = Lower(w);
  auto f = memo.find(l);
  if (f != memo.end()) return f->second;
  char out[300] = {};
  EXPECT_GE(LngStemCpy(stem_gsv, nullptr, out, l.c_str(), int(sizeof out)), 0) << l;
  return memo[l] = out;
}

struct Word {
  std::string text;
  size_t off = 0;    // in the text as displayed
  uint32_t pos = 0;  // paragraph << 16 | sentence << 8 | word
};

struct Doc {
  std::string key;    // file name
  std::string file;   // its bytes
  std::string shown;  // the text a reader gets without markup
  std::vector<Word> words;
};

struct Rng {
  std::mt19937 g;
  explicit Rng(uint32_t seed) : g(seed) {}
  int Below(int n) { return int(g() % uint32_t(n)); }
  bool Chance(int percent) { return Below(100) < percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[size_t(Below(int(v.size())))];
  }
};

std::string Cased(Rng& r, const std::string& w) {
  int k = r.Below(10);
  std::string s = w;
  if (k == 7 || k == 8) s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
  if (k == 9)
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Separators between words and what they do to the word position: 0
// nothing, 1 a sentence end, 2 a paragraph end (after the sentence's).
struct Sep {
  const char* text;
  int ends;
  bool tag;  // holds markup, which is not in the text shown
};
const std::vector<Sep> kPlainSeps = {
    {" ", 0, false},    {" ", 0, false},   {" ", 0, false},  {" ", 0, false},  {", ", 0, false},
    {"\n", 0, false},   {". ", 1, false},  {"! ", 1, false}, {"? ", 1, false}, {".\n\n", 2, false},
    {"\n\n", 2, false}, {" - ", 0, false}, {"; ", 0, false}, {"  ", 0, false},
};
const std::vector<Sep> kHtmlSeps = {
    {"<b>", 0, true},      {"</b> ", 0, true},  {" <i>", 0, true},   {"<span>", 0, true},
    {" &amp; ", 0, false}, {" &lt;", 0, false}, {"&gt; ", 0, false}, {"&quot;", 0, false},
};

// A random document: plain text, or HTML whose body is such text with
// tags and entities, some tags cutting a word in two.
Doc MakeDoc(Rng& r, int n, bool html) {
  Doc d;
  d.key = "d" + std::to_string(n) + (html ? ".html" : ".txt");
  uint32_t para = 0, sent = 0, word = 0;
  auto add = [&](const std::string& text, bool tag) {
    d.file += text;
    for (size_t i = 0; i < text.size(); i++) {
      if (tag && text[i] == '<')
        i = text.find('>', i);
      else
        d.shown += text[i];
    }
  };
  if (html) d.file += "<html><body>";
  int words = 3 + r.Below(30);
  for (int i = 0; i < words; i++) {
    if (i) {
      const Sep& s = html && r.Chance(30) ? r.Pick(kHtmlSeps) : r.Pick(kPlainSeps);
      add(s.text, s.tag);
      if (s.ends >= 1) sent++, word = 0;
      if (s.ends == 2) para++, sent = 0;
      // a tag right after a tag: still nothing between the words
      if (html && s.tag && r.Chance(20)) add("</i>", true);
    }
    std::string w = Cased(r, r.Pick(r.Pick(kFamilies)));
    std::vector<std::string> pieces{w};
    if (html && w.size() >= 4 && r.Chance(10)) {
      size_t at = 1 + size_t(r.Below(int(w.size()) - 1));
      pieces = {w.substr(0, at), w.substr(at)};
    }
    for (size_t p = 0; p < pieces.size(); p++) {
      if (p) add("<b>", true);
      d.words.push_back({pieces[p], d.shown.size(), para << 16 | sent << 8 | word++});
      add(pieces[p], false);
    }
  }
  if (html) d.file += "</body></html>";
  d.file += "\n";
  d.shown += "\n";
  return d;
}

// ---- queries --------------------------------------------------------------

enum class Leaf { kStem, kWord, kCase, kWild };
enum class Op { kLeaf, kPhrase, kNear, kUnit, kAnd, kOr, kNot };

struct Node {
  Op op = Op::kLeaf;
  Leaf leaf = Leaf::kStem;
  std::string text;        // a leaf's word or a wildcard's prefix
  int near = 0;            // Near's window, 0 unbounded
  bool paragraph = false;  // a unit: Paragraph, else Sentence
  std::vector<std::unique_ptr<Node>> kids;
};

bool Matches(const Node& n, const std::string& w) {
  switch (n.leaf) {
    case Leaf::kStem:
      return FamilyOf(w) == FamilyOf(n.text);
    case Leaf::kWord:
      return Lower(w) == Lower(n.text);
    case Leaf::kCase:
      return w == n.text;
    case Leaf::kWild:
      return Lower(w).compare(0, n.text.size(), Lower(n.text)) == 0;
  }
  return false;
}

std::string LeafText(const Node& n) {
  switch (n.leaf) {
    case Leaf::kStem:
      return n.text;
    case Leaf::kWord:
      return "<Word> " + n.text;
    case Leaf::kCase:
      return "<Case> " + n.text;
    case Leaf::kWild:
      return n.text + "*";
  }
  return "";
}

std::string QueryText(const Node& n) {
  switch (n.op) {
    case Op::kLeaf:
      return LeafText(n);
    case Op::kPhrase: {
      char q = n.kids[0]->leaf == Leaf::kStem ? '\'' : '"';
      std::string s(1, q);
      for (size_t i = 0; i < n.kids.size(); i++) s += (i ? " " : "") + n.kids[i]->text;
      return s + q;
    }
    case Op::kNear: {
      std::string s = n.near ? "<Near/" + std::to_string(n.near) + ">(" : "<Near>(";
      for (size_t i = 0; i < n.kids.size(); i++) s += (i ? ", " : "") + LeafText(*n.kids[i]);
      return s + ")";
    }
    case Op::kUnit: {
      std::string s = n.paragraph ? "<Paragraph>(" : "<Sentence>(";
      for (size_t i = 0; i < n.kids.size(); i++) s += (i ? ", " : "") + LeafText(*n.kids[i]);
      return s + ")";
    }
    case Op::kAnd:
    case Op::kOr:
    case Op::kNot: {
      const char* w = n.op == Op::kAnd ? " <And> " : n.op == Op::kOr ? " <Or> " : " <Not> ";
      return "(" + QueryText(*n.kids[0]) + ")" + w + "(" + QueryText(*n.kids[1]) + ")";
    }
  }
  return "";
}

std::unique_ptr<Node> RandomLeaf(Rng& r) {
  auto n = std::make_unique<Node>();
  n->text = r.Pick(r.Pick(kFamilies));
  int k = r.Below(7);
  if (k <= 2) {
    n->leaf = Leaf::kStem;
  } else if (k <= 4) {
    n->leaf = Leaf::kWord;
  } else if (k == 5) {
    n->leaf = Leaf::kCase;
    n->text = Cased(r, n->text);
  } else {
    n->leaf = Leaf::kWild;
    n->text.resize(size_t(1 + r.Below(int(n->text.size()))));
  }
  return n;
}

std::unique_ptr<Node> RandomQuery(Rng& r, int depth) {
  int k = r.Below(depth > 0 ? 9 : 5);
  if (k <= 1) return RandomLeaf(r);
  if (k == 2 || k == 3) {
    auto n = std::make_unique<Node>();
    n->op = Op::kPhrase;
    int m = 2 + r.Below(2);
    bool stem = r.Chance(50);  // '...' phrases stem their words, "..." do not
    for (int i = 0; i < m; i++) {
      auto l = std::make_unique<Node>();
      l->leaf = stem ? Leaf::kStem : Leaf::kWord;
      l->text = Cased(r, r.Pick(r.Pick(kFamilies)));
      n->kids.push_back(std::move(l));
    }
    return n;
  }
  if (k == 4) {
    auto n = std::make_unique<Node>();
    n->op = r.Chance(70) ? Op::kNear : Op::kUnit;
    n->paragraph = r.Chance(50);
    const int windows[] = {0, 0, 1, 2, 3, 5, 6, 8, 10, 20, 250, 300};
    n->near = windows[r.Below(12)];
    int m = 2 + (r.Chance(25) ? 1 : 0);
    std::set<std::string> seen;
    while (int(n->kids.size()) < m) {
      auto l = RandomLeaf(r);
      if (seen.insert(Lower(l->text)).second) n->kids.push_back(std::move(l));
    }
    return n;
  }
  auto n = std::make_unique<Node>();
  n->op = k <= 6 ? Op::kOr : k == 7 ? Op::kAnd : Op::kNot;
  n->kids.push_back(RandomQuery(r, depth - 1));
  n->kids.push_back(RandomQuery(r, depth - 1));
  return n;
}

// ---- the model ------------------------------------------------------------

using Marks = std::set<size_t>;  // offsets of the words marked

// The instances (word indexes) of a leaf, in document order.
std::vector<size_t> Instances(const Node& n, const Doc& d) {
  std::vector<size_t> v;
  for (size_t i = 0; i < d.words.size(); i++)
    if (Matches(n, d.words[i].text)) v.push_back(i);
  return v;
}

constexpr uint32_t kSentMask = 0xFFFFFF00u;

// Whether a node matches the document; `marks` (when given) gets the word
// instances its highlighting marks, none when `negated` (an odd number of
// Nots stand above it).
bool Eval(const Node& n, const Doc& d, Marks* all_marks, bool negated = false) {
  Marks* marks = negated ? nullptr : all_marks;
  switch (n.op) {
    case Op::kLeaf: {
      std::vector<size_t> in = Instances(n, d);
      if (marks)
        for (size_t i : in) marks->insert(d.words[i].off);
      return !in.empty();
    }
    case Op::kPhrase: {
      bool any = false;
      std::map<uint32_t, size_t> at;  // position -> word index
      for (size_t i = 0; i < d.words.size(); i++) at[d.words[i].pos] = i;
      for (size_t i = 0; i < d.words.size(); i++) {
        std::vector<size_t> chain;
        uint32_t p = d.words[i].pos;
        for (size_t k = 0; k < n.kids.size(); k++) {
          auto f = at.find(p + uint32_t(k));
          if (f == at.end() || !Matches(*n.kids[k], d.words[f->second].text)) break;
          chain.push_back(f->second);
        }
        if (chain.size() != n.kids.size()) continue;
        any = true;
        if (marks)
          for (size_t i : chain) marks->insert(d.words[i].off);
      }
      return any;
    }
    case Op::kNear: {
      size_t m = n.kids.size();
      std::vector<std::vector<size_t>> in(m);
      for (size_t k = 0; k < m; k++) {
        in[k] = Instances(*n.kids[k], d);
        if (in[k].empty()) return false;
      }
      // Every sentence that holds all the children: what highlighting
      // marks first, whatever the window; the match itself when the
      // window is 1 to 5.
      bool unit = false;
      std::set<uint32_t> sentences;
      for (size_t i : in[0]) sentences.insert(d.words[i].pos & kSentMask);
      for (uint32_t s : sentences) {
        bool all = true;
        for (size_t k = 1; k < m && all; k++)
          all = std::any_of(in[k].begin(), in[k].end(),
                            [&](size_t i) { return (d.words[i].pos & kSentMask) == s; });
        if (!all) continue;
        unit = true;
        if (!marks) break;
        for (size_t k = 0; k < m; k++)
          for (size_t i : in[k])
            if ((d.words[i].pos & kSentMask) == s) marks->insert(d.words[i].off);
      }
      bool short_window = n.near >= 1 && n.near <= 5;
      if (unit && (marks || short_window)) return true;
      if (short_window) return false;
      // The smallest span: one instance of each child, the earliest
      // moved on each step.
      std::vector<size_t> at(m, 0), best_at;
      uint32_t best = UINT32_MAX, best_lo = 0;
      for (;;) {
        size_t lo = 0;
        uint32_t hi = 0;
        for (size_t k = 0; k < m; k++) {
          uint32_t p = d.words[in[k][at[k]]].pos;
          if (p < d.words[in[lo][at[lo]]].pos) lo = k;
          hi = std::max(hi, p);
        }
        uint32_t lo_p = d.words[in[lo][at[lo]]].pos;
        if (hi - lo_p < best) best = hi - lo_p, best_lo = lo_p, best_at = at;
        if (best == 0 || ++at[lo] == in[lo].size()) break;
      }
      if (n.near && best > uint32_t(n.near)) return false;
      uint32_t hi = best_lo + best, dist = best;
      if (uint32_t paras = (hi >> 16) - (best_lo >> 16))
        dist = paras << 16;
      else if (uint32_t sents = ((hi >> 8) & 0xFF) - ((best_lo >> 8) & 0xFF))
        dist = sents << 8;
      if (!EvUtlNear(dist, int(m), false)) return false;
      if (marks)
        for (size_t k = 0; k < m; k++) marks->insert(d.words[in[k][best_at[k]]].off);
      return true;
    }
    case Op::kUnit: {
      // Each unit around an instance of the first child that holds all
      // the others: every instance of the children inside is marked.
      uint32_t mask = n.paragraph ? 0xFFFF0000u : kSentMask;
      std::set<uint32_t> units;
      for (size_t i : Instances(*n.kids[0], d)) units.insert(d.words[i].pos & mask);
      bool any = false;
      for (uint32_t u : units) {
        bool all = true;
        for (size_t k = 1; k < n.kids.size() && all; k++) {
          std::vector<size_t> in = Instances(*n.kids[k], d);
          all = std::any_of(in.begin(), in.end(),
                            [&](size_t i) { return (d.words[i].pos & mask) == u; });
        }
        if (!all) continue;
        any = true;
        if (!marks) break;
        for (const auto& kid : n.kids)
          for (size_t i : Instances(*kid, d))
            if ((d.words[i].pos & mask) == u) marks->insert(d.words[i].off);
      }
      return any;
    }
    case Op::kAnd: {
      bool a = Eval(*n.kids[0], d, all_marks, negated), b = Eval(*n.kids[1], d, all_marks, negated);
      return a && b;
    }
    case Op::kOr: {
      bool a = Eval(*n.kids[0], d, all_marks, negated), b = Eval(*n.kids[1], d, all_marks, negated);
      return a || b;
    }
    case Op::kNot: {
      // the right side's words are wanted only under another Not
      bool a = Eval(*n.kids[0], d, all_marks, negated);
      bool b = Eval(*n.kids[1], d, all_marks, !negated);
      return a && !b;
    }
  }
  return false;
}

// The hits of a document the query finds. The first stream form marks
// what the query's nodes mark over the whole document (from the word
// index); the second finds them in the text as it streams by, a
// paragraph at a time, so a positional node marks what it matches inside
// each paragraph.
Marks Hits(const Node& query, const Doc& d, bool by_paragraph) {
  Marks marks;
  if (!by_paragraph) {
    Eval(query, d, &marks);
    return marks;
  }
  std::map<uint32_t, Doc> paras;
  for (const Word& w : d.words) paras[w.pos >> 16].words.push_back(w);
  for (const auto& [p, part] : paras) Eval(query, part, &marks);
  return marks;
}

// ---- the engine -----------------------------------------------------------

const int32_t kForms[] = {ZEL_DS_TOKENS_HITS, ZEL_DS_TOKENS_HITS | ZEL_DS_FORMATTED};

struct Hit {
  size_t off;
  std::string text;
};
struct Read {
  std::string text;
  std::vector<Hit> hits;
  int rc = 0;
  bool ended = false;
};

struct Collection {
  Scratch dir;
  ZelSessionRec* s = nullptr;
  std::vector<Doc> docs;
  std::vector<uint32_t> ids;

  ~Collection() {
    if (s) ZelSessionFree(s);
  }
  void Make(uint32_t seed, int ndocs) {
    Rng r(seed);
    std::filesystem::create_directory(dir.P("docs"));
    for (int i = 0; i < ndocs; i++) {
      docs.push_back(MakeDoc(r, i, r.Chance(40)));
      dir.Write("docs/" + docs.back().key, docs.back().file);
    }
    std::string cmd = std::string(ZEL_MKCOLL) + " -q " + dir.P("c1") + " " + ZEL_DOCSTYLE + " " +
                      dir.P("docs") + " > " + dir.P("mkcoll.txt") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << dir.Read("mkcoll.txt");
    ZelCollectionRec* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(e2e::OpenExisting(dir.P("c1"), &s, &c));
    stem_gsv = s->engine->gsv;
    for (const Doc& d : docs) {
      ids.push_back(e2e::IdOf(s, (dir.P("docs/") + d.key).c_str()));
      ASSERT_NE(ids.back(), 0u) << d.key;
    }
  }

  // The keys of the documents a query finds; *rc the search's answer.
  std::set<std::string> Found(ZelSearchRec* q) {
    std::set<std::string> found;
    const char* field[] = {"ZelVgwKey"};
    _ZelDocReadBatchArg b{};
    ZelRecInit(&b);
    b.search = q;
    b.count = int32_t(docs.size()) + 1;
    b.nfields = 1;
    b.fields = field;
    _ZelDocReadBatchOut* o = nullptr;
    if (ZelDocReadBatch(s, &b, &o) == 0 && o) {
      for (int32_t i = 0; i < o->ndocs; i++)
        found.insert(std::filesystem::path(o->values[i]).filename().string());
      ZelDocReadBatchFree(o);
    }
    return found;
  }

  Read Show(ZelSearchRec* q, uint32_t id, int32_t mode, int limit) {
    Read r;
    e2e::Streamed st =
        e2e::StreamDoc(s, q, id, mode, limit, [&r](int kind, const std::string& t, size_t at) {
          if (kind == ZEL_TOK_HIT) {
            EXPECT_EQ(at, r.text.size()) << "the offset of hit " << t;
            r.hits.push_back({r.text.size(), t});
          }
          r.text += t;
        });
    r.rc = st.rc;
    r.ended = st.ended;
    return r;
  }
};

std::string Describe(const Doc& d, const Marks& m) {
  std::string s;
  size_t at = 0;
  for (size_t i = 0; i < d.words.size(); i++) {
    if (!m.count(d.words[i].off)) continue;
    s += d.shown.substr(at, d.words[i].off - at) + "[" + d.words[i].text + "]";
    at = d.words[i].off + d.words[i].text.size();
  }
  return s + d.shown.substr(at);
}

std::string Describe(const Read& r) {
  std::string s;
  size_t at = 0;
  for (const Hit& h : r.hits) {
    if (h.off < at) return s + " <overlap>";
    s += r.text.substr(at, h.off - at) + "[" + h.text + "]";
    at = h.off + h.text.size();
  }
  return s + (at <= r.text.size() ? r.text.substr(at) : " <past the end>");
}

// One collection of `ndocs` random documents and `nqueries` random
// queries of seed `seed`: every disagreement with the model fails.
void CheckSeed(uint32_t seed, int ndocs, int nqueries) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Collection c;
  ASSERT_NO_FATAL_FAILURE(c.Make(seed, ndocs));
  // The text of each document read without a query is the text shown.
  for (size_t i = 0; i < c.docs.size(); i++)
    for (int32_t mode : {int32_t(ZEL_DS_TOKENS), int32_t(ZEL_DS_TOKENS | ZEL_DS_FORMATTED)}) {
      Read plain = c.Show(nullptr, c.ids[i], mode, 0);
      EXPECT_EQ(plain.rc, 0) << c.docs[i].key;
      EXPECT_EQ(plain.text, c.docs[i].shown) << c.docs[i].key << " mode " << mode;
      EXPECT_TRUE(plain.hits.empty());
    }
  Rng r(seed * 7919u + 1);
  int failures = 0;
  for (int qn = 0; qn < nqueries && failures < 10; qn++) {
    std::unique_ptr<Node> query = RandomQuery(r, 2);
    std::string text = QueryText(*query);
    SCOPED_TRACE(text);
    _ZelSearchNewArg sa{};
    ZelRecInit(&sa);
    sa.query_text = text.c_str();
    ZelSearchRec* q = nullptr;
    ASSERT_EQ(ZelSearchNew(c.s, &q, &sa), 0);
    std::set<std::string> found = c.Found(q);
    std::set<std::string> want;
    for (const Doc& d : c.docs)
      if (Eval(*query, d, nullptr)) want.insert(d.key);
    EXPECT_EQ(found, want);
    if (found != want) {
      failures++;
      for (const Doc& d : c.docs)
        if (found.count(d.key) != want.count(d.key)) ADD_FAILURE() << d.key << ": " << d.file;
    }
    int limit = r.Chance(30) ? 1 + r.Below(40) : 0;
    for (size_t i = 0; i < c.docs.size(); i++) {
      const Doc& d = c.docs[i];
      bool hit = found.count(d.key);
      if (!found.count(d.key) && !want.count(d.key) && r.Chance(70)) continue;
      for (int32_t mode : kForms) {
        Read got = c.Show(q, c.ids[i], mode, limit);
        SCOPED_TRACE(d.key + " mode " + std::to_string(mode) + " limit " + std::to_string(limit));
        EXPECT_EQ(got.rc, 0);
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(got.text, d.shown);
        std::vector<size_t> offs;
        bool ok = true;
        for (const Hit& h : got.hits) {
          ok &= h.off + h.text.size() <= got.text.size() &&
                got.text.compare(h.off, h.text.size(), h.text) == 0;
          offs.push_back(h.off);
        }
        Marks marks;
        if (hit) marks = Hits(*query, d, mode & ZEL_DS_FORMATTED);
        std::vector<size_t> expect(marks.begin(), marks.end());
        // each hit is a whole word where it stands
        for (const Hit& h : got.hits) {
          auto w = std::find_if(d.words.begin(), d.words.end(),
                                [&](const Word& x) { return x.off == h.off; });
          ok &= w != d.words.end() && w->text == h.text;
        }
        if (!ok || offs != expect) {
          failures++;
          ADD_FAILURE() << "got  " << Describe(got) << "\nwant " << Describe(d, marks) << "\nfile "
                        << d.file;
        }
      }
    }
    ZelSearchFree(q);
  }
}

TEST(HighlightModel, HitsAreTheWordsOfTheMatchesTheModelFinds) {
  int seeds = 2;
  if (const char* e = std::getenv("HLMODEL_SEEDS")) seeds = std::max(1, std::atoi(e));
  for (int s = 1; s <= seeds; s++) CheckSeed(uint32_t(s), 30, 60);
}

}  // namespace
