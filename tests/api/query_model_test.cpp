// Retrieval against a brute-force reading of the query language: random
// small collections over a vocabulary of case and stem variants, with
// repeated words and sentence and paragraph breaks, and random queries over
// the operators that decide which documents match. A small evaluator below
// decides for every document whether a query matches it, straight from the
// rules of the language (the word clusters, the stemmer's rules, the
// evidence operators and the positional trackers); the search must find
// exactly those documents and count them as found. Collections come in one
// partition or two, as plain text or as HTML with zones, and some are large
// enough that long programs score them in several chunks. Where the rules
// give an order without a formula it is checked too: documents of one text
// score alike, under one word a document with more of its instances never
// scores lower than one of the same length with fewer, and under Near of
// two words one whose words stand nearer never scores lower.
//
// Seeds are fixed; ZEL_QUERY_MODEL_SEEDS=N runs N collections in place of
// the few the suite runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch.h"
#include "engine_e2e.h"
#include "one_partition.h"
#include "tests/support/model_words.h"

namespace {

using e2e::Scratch;

// ---------------------------------------------------------------------------
// Words: the English stemmer's rules and the clusters a query word reaches.

std::string Upper(std::string w) {
  for (char& ch : w) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return w;
}

std::string Stem(const std::string& word) { return modelwords::StemUpper(Upper(word)); }

// Matches of a wild-card pattern: * any run, ? one character.
bool Wild(const char* p, const char* w, bool exact) {
  if (!*p) return !*w;
  if (*p == '*') return Wild(p + 1, w, exact) || (*w && Wild(p, w + 1, exact));
  if (!*w) return false;
  if (*p != '?') {
    char a = *p, b = *w;
    if (!exact)
      a = char(std::toupper(static_cast<unsigned char>(a))),
      b = char(std::toupper(static_cast<unsigned char>(b)));
    if (a != b) return false;
  }
  return Wild(p + 1, w + 1, exact);
}

// How a leaf chooses the words of the index it stands for.
enum class Leaf { kStem, kWord, kCase, kWild, kWildCase, kSoundex };

using modelwords::Soundex;

bool LeafTakes(Leaf kind, const std::string& query, const std::string& word) {
  switch (kind) {
    case Leaf::kStem:
      return Stem(query) == Stem(word);
    case Leaf::kWord:
      return Upper(query) == Upper(word);
    case Leaf::kCase:
      return query == word;
    case Leaf::kWild:
      return Wild(query.c_str(), word.c_str(), false);
    case Leaf::kWildCase:
      return Wild(query.c_str(), word.c_str(), true);
    case Leaf::kSoundex:
      return Soundex(query) == Soundex(word);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Documents: paragraphs of sentences of words.

struct Token {
  std::string text;
  uint32_t pos;  // paragraph << 16 | sentence << 8 | word
};

struct Doc {
  std::string key, text;
  std::vector<Token> tokens;
  // An HTML document's elements, each a zone name (or "P", no zone) and a
  // run of words with no break inside; its tokens are not used.
  std::vector<std::pair<std::string, std::vector<std::string>>> elements;
  size_t words() const { return tokens.size(); }
};

const std::vector<std::string> kVocabulary = {
    "walk",   "walks",    "walked",   "walking", "Walk",  "WALKS",   "apple",  "apples",
    "Apple",  "kiwi",     "Kiwi",     "KIWI",    "mango", "mangoes", "lime",   "limes",
    "Lime",   "cherry",   "cherries", "jump",    "jumps", "jumping", "jumped", "stone",
    "stones", "Stone",    "red",      "Red",     "glass", "glasses", "runs",   "running",
    "nation", "national", "nations",  "happily", "happy", "Smith",   "Smyth",
};

Doc MakeDoc(std::mt19937& rng, const std::string& key, const std::vector<std::string>& vocabulary) {
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  Doc d;
  d.key = key;
  // A small working vocabulary per document, so that words repeat.
  std::vector<std::string> own;
  for (int i = 0, n = 2 + pick(4); i < n; i++)
    own.push_back(vocabulary[size_t(pick(int(vocabulary.size())))]);
  // Now and then paragraphs enough that words can stand too far apart for
  // any nearness.
  int paragraphs = pick(12) == 0 ? 11 + pick(4) : 1 + (pick(3) == 0) + (pick(6) == 0);
  bool far = paragraphs > 10;
  for (int p = 0; p < paragraphs; p++) {
    if (p) d.text += "\n\n";
    if (far && p && p + 1 < paragraphs) {  // between the two ends a word of its own
      d.text += "filler.";
      d.tokens.push_back({"filler", uint32_t(p) << 16});
      continue;
    }
    int sentences = 1 + pick(3);
    for (int s = 0; s < sentences; s++) {
      if (s) d.text += " ";
      int words = 1 + pick(6);
      for (int w = 0; w < words; w++) {
        std::string word = own[size_t(pick(int(own.size())))];
        if (w) d.text += " ";
        d.text += word;
        d.tokens.push_back({word, uint32_t(p) << 16 | uint32_t(s) << 8 | uint32_t(w)});
      }
      d.text += ".!?"[pick(3)];
    }
  }
  return d;
}

// An HTML document: a title, headings of two levels and paragraphs, each
// of a few words without punctuation.
Doc MakeHtml(std::mt19937& rng, const std::string& key,
             const std::vector<std::string>& vocabulary) {
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  Doc d;
  d.key = key;
  std::vector<std::string> own;
  for (int i = 0, n = 2 + pick(4); i < n; i++)
    own.push_back(vocabulary[size_t(pick(int(vocabulary.size())))]);
  auto words = [&] {
    std::vector<std::string> v;
    for (int i = 0, n = 1 + pick(4); i < n; i++) v.push_back(own[size_t(pick(int(own.size())))]);
    return v;
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string t;
    for (const std::string& w : v) t += (t.empty() ? "" : " ") + w;
    return t;
  };
  d.elements.emplace_back("TITLE", words());
  d.text = "<html><head><title>" + join(d.elements[0].second) + "</title></head><body>";
  for (int i = 0, n = 1 + pick(5); i < n; i++) {
    static const char* const tags[] = {"H1", "H2", "P", "P"};
    std::string tag = tags[pick(4)], lower = tag == "P" ? "p" : tag == "H1" ? "h1" : "h2";
    d.elements.emplace_back(tag, words());
    d.text += "<" + lower + ">" + join(d.elements.back().second) + "</" + lower + ">";
  }
  d.text += "</body></html>";
  return d;
}

// ---------------------------------------------------------------------------
// Queries: a tree, its text, and the evaluator.

enum class Op {
  kLeaf,
  kPhraseWords,
  kPhraseStems,  // leaves and quoted phrases
  kAnd,
  kOr,
  kAccrue,
  kAndNot,  // evidence
  kPhrase,
  kAny,
  kNear,
  kSentence,
  kParagraph,
  kAll,  // positions
  kIn,   // zones: the text names them
};

struct Node {
  Op op = Op::kLeaf;
  Leaf leaf = Leaf::kStem;
  std::string text;  // a leaf's word or pattern, a quoted phrase's words
  std::vector<std::unique_ptr<Node>> kids;
  bool negated = false;  // a prefix Not (evidence children and the root)
  int weight = -1;       // a weight written before it, -1 none
  bool order = false;
  bool many = false;       // Many: scores by instances, finds the same
  bool infix = false;      // two children written either side of the operator
  bool with_case = false;  // a positional node under Case, which its words take
  bool forced = false;     // a word or quoted phrase under such a node
  // A Stem leaf: 0 plain, 1 back-quoted, 2 <Stem>, or a word that expands
  // through an assist, 3 <Thesaurus> or 4 <Typo>: with none to expand it,
  // its stem.
  int spelled = 0;
  int near = 0;  // Near's argument, 0 unbounded
};

std::string Text(const Node& n) {
  std::string t;
  switch (n.op) {
    case Op::kLeaf:
      switch (n.leaf) {
        case Leaf::kStem:
          t = n.spelled == 1   ? "`" + n.text + "`"
              : n.spelled == 2 ? "<Stem> " + n.text
              : n.spelled == 3 ? "<Thesaurus> " + n.text
              : n.spelled == 4 ? "<Typo> " + n.text
                               : n.text;
          break;
        case Leaf::kWild:
          t = n.text;
          break;
        case Leaf::kSoundex:
          t = "<Soundex> " + n.text;
          break;
        case Leaf::kWord:
          t = "<Word> " + n.text;
          break;
        case Leaf::kCase:
        case Leaf::kWildCase:
          t = "<Case> " + n.text;
          break;
      }
      break;
    case Op::kPhraseWords:
      t = "\"" + n.text + "\"";
      break;
    case Op::kPhraseStems:
      t = "'" + n.text + "'";
      break;
    case Op::kAndNot:
      t = "(" + Text(*n.kids[0]) + ") <Not> (" + Text(*n.kids[1]) + ")";
      break;
    case Op::kIn:
      t = "(" + Text(*n.kids[0]) + ") <In> " + n.text;
      break;
    default: {
      static const std::map<Op, std::string> names = {{Op::kAnd, "And"},
                                                      {Op::kOr, "Or"},
                                                      {Op::kAccrue, "Accrue"},
                                                      {Op::kPhrase, "Phrase"},
                                                      {Op::kAny, "Any"},
                                                      {Op::kNear, "Near"},
                                                      {Op::kSentence, "Sentence"},
                                                      {Op::kParagraph, "Paragraph"},
                                                      {Op::kAll, "All"}};
      std::string op =
          "<" + std::string(n.many ? "Many-" : "") + (n.order ? "Order-" : "") + names.at(n.op);
      if (n.op == Op::kNear && n.near) op += "/" + std::to_string(n.near);
      op += ">";
      if (n.infix && n.op == Op::kAccrue) {  // a comma list: the default combining
        for (size_t i = 0; i < n.kids.size(); i++) t += (i ? ", (" : "((") + Text(*n.kids[i]) + ")";
        t += ")";
        break;
      }
      if (n.infix && n.kids.size() == 2) {
        t = "(" + Text(*n.kids[0]) + ") " + op + " (" + Text(*n.kids[1]) + ")";
        break;
      }
      t = op + "(";
      for (size_t i = 0; i < n.kids.size(); i++) t += (i ? ", " : "") + Text(*n.kids[i]);
      t += ")";
    }
  }
  if (n.with_case) t = "<Case> (" + t + ")";
  if (n.negated) t = "<Not> (" + t + ")";
  if (n.weight >= 0) t = "[" + std::to_string(n.weight) + "] " + (n.negated ? t : "(" + t + ")");
  return t;
}

struct Span {
  uint32_t start, end;
};

// The nearness score of terms d words beyond their number, from the two
// tables of powers of 0.94730: a Near that scores 0 is no match.
int Nearness(int64_t d) {
  if (d < 1) return 100;
  if (d >= 1024) return 0;
  uint32_t i = uint32_t(d * 65536 / 2048);
  // Cut to whole numbers, as the tables' listed values are (31041, 29405,
  // 1024 at 64).
  auto hb = uint32_t(std::floor(32768 * std::pow(0.94730, double(i >> 8)) + 1e-9));
  auto lb = uint32_t(std::floor(32768 * std::pow(0.94730, double(i & 255) / 256) + 1e-9));
  return int((((hb * lb) >> 16) * 400) >> 16);
}

// Every instance of a leaf, quoted phrase, Phrase or Any inside [lo, hi].
std::vector<Span> Instances(const Node& n, const Doc& d, uint32_t lo, uint32_t hi);

std::vector<Span> Chains(const std::vector<std::vector<Span>>& parts) {
  // Each part must begin one position after the previous part's end.
  std::vector<Span> out;
  if (parts.empty()) return out;
  for (const Span& first : parts[0]) {
    std::vector<Span> ends = {first};
    for (size_t i = 1; i < parts.size() && !ends.empty(); i++) {
      std::vector<Span> next;
      for (const Span& e : ends)
        for (const Span& s : parts[i])
          if (s.start == e.end + 1) next.push_back({first.start, s.end});
      ends = next;
    }
    for (const Span& e : ends) out.push_back(e);
  }
  return out;
}

std::vector<Span> Instances(const Node& n, const Doc& d, uint32_t lo, uint32_t hi) {
  std::vector<Span> out;
  auto words = [&](Leaf kind, const std::string& q) {
    // Case forced from above makes every word exact: a wildcard keeps its
    // pattern, any other word operator becomes a Word with Case.
    if (n.forced)
      kind = kind == Leaf::kWild || kind == Leaf::kWildCase ? Leaf::kWildCase : Leaf::kCase;
    std::vector<Span> v;
    for (const Token& t : d.tokens)
      if (t.pos >= lo && t.pos <= hi && LeafTakes(kind, q, t.text)) v.push_back({t.pos, t.pos});
    return v;
  };
  switch (n.op) {
    case Op::kLeaf:
      return words(n.leaf, n.text);
    case Op::kPhraseWords:
    case Op::kPhraseStems: {
      std::vector<std::vector<Span>> parts;
      size_t at = 0;
      while (at < n.text.size()) {
        size_t end = n.text.find(' ', at);
        if (end == std::string::npos) end = n.text.size();
        parts.push_back(words(n.op == Op::kPhraseWords ? Leaf::kWord : Leaf::kStem,
                              n.text.substr(at, end - at)));
        at = end + 1;
      }
      return Chains(parts);
    }
    case Op::kPhrase: {
      std::vector<std::vector<Span>> parts;
      for (const auto& k : n.kids) parts.push_back(Instances(*k, d, lo, hi));
      return Chains(parts);
    }
    case Op::kAny:
      // Where children begin alike the first of them answers, its end
      // the one the next part of a phrase follows.
      for (const auto& k : n.kids)
        for (const Span& v : Instances(*k, d, lo, hi))
          if (std::none_of(out.begin(), out.end(),
                           [&](const Span& o) { return o.start == v.start; }))
            out.push_back(v);
      return out;
    default:
      ADD_FAILURE() << "no instances of " << Text(n);
      return out;
  }
}

// Whether a positional node matches inside [lo, hi] of the document.
bool PosMatch(const Node& n, const Doc& d, uint32_t lo, uint32_t hi) {
  switch (n.op) {
    case Op::kSentence:
    case Op::kParagraph:
    case Op::kAll:
    case Op::kNear: {
      if (n.op == Op::kNear && (n.near == 0 || n.near > 5)) {
        // The smallest span over one instance of each child: the
        // distance from the first start to the last, in order when asked.
        std::vector<std::vector<Span>> inst;
        for (const auto& k : n.kids) inst.push_back(Instances(*k, d, lo, hi));
        if (inst.size() < 2) return false;
        uint64_t best = UINT64_MAX;
        uint32_t best_lo = 0;
        std::vector<size_t> at(inst.size(), 0);
        for (const auto& v : inst)
          if (v.empty()) return false;
        for (;;) {  // every combination; the collections are small
          bool ok = true;
          uint32_t first = UINT32_MAX, last = 0;
          for (size_t i = 0; i < inst.size(); i++) {
            const Span& s = inst[i][at[i]];
            if (n.order && i && s.start <= inst[i - 1][at[i - 1]].end) ok = false;
            first = std::min(first, s.start);
            last = std::max(last, s.start);
          }
          if (ok && last - first < best) best = last - first, best_lo = first;
          size_t i = 0;
          while (i < at.size() && ++at[i] == inst[i].size()) at[i++] = 0;
          if (i == at.size()) break;
        }
        if (best == UINT64_MAX || (n.near && best > uint64_t(n.near))) return false;
        // Too far for any nearness (1024 words or more beyond the terms),
        // counting a paragraph apart as 100 words and a sentence as 15.
        uint32_t a = best_lo, b = uint32_t(best_lo + best), dist = b - a;
        if ((b >> 16) != (a >> 16)) {
          dist = ((b >> 16) - (a >> 16)) * 100;
        } else if (((b >> 8) & 0xFF) != ((a >> 8) & 0xFF)) {
          dist = (((b >> 8) & 0xFF) - ((a >> 8) & 0xFF)) * 15;
        }
        return Nearness(int64_t(dist) - int64_t(inst.size() - 1)) > 0;
      }
      // One unit (sentence, paragraph, the window) holds every child, in
      // order when asked; Near of one to five words is one sentence.
      uint32_t mask = n.op == Op::kParagraph ? 0xFFFF0000u : n.op == Op::kAll ? 0u : 0xFFFFFF00u;
      std::set<uint32_t> units;
      for (const Token& t : d.tokens)
        if (t.pos >= lo && t.pos <= hi) units.insert(t.pos & mask);
      for (uint32_t u : units) {
        uint32_t ulo = std::max(lo, u), uhi = std::min(hi, u | ~mask);
        if (!n.order) {
          bool all = true;
          for (const auto& k : n.kids) all = all && PosMatch(*k, d, ulo, uhi);
          if (all) return true;
          continue;
        }
        // In order: each child's instance after the previous one's end.
        std::vector<Span> ends = {{ulo, ulo}};
        bool first = true;
        for (const auto& k : n.kids) {
          std::vector<Span> next;
          for (const Span& s : Instances(*k, d, ulo, uhi))
            for (const Span& e : ends)
              if (first || s.start > e.end) {
                next.push_back(s);
                break;
              }
          ends = next;
          first = false;
        }
        if (!ends.empty()) return true;
      }
      return false;
    }
    default:
      return !Instances(n, d, lo, hi).empty();
  }
}

bool Matches(const Node& n, const Doc& d) {
  bool m;
  switch (n.op) {
    case Op::kAnd:
      m = true;
      for (const auto& k : n.kids) m = m && Matches(*k, d);
      break;
    case Op::kOr:
    case Op::kAccrue:
      m = false;
      for (const auto& k : n.kids) m = m || Matches(*k, d);
      break;
    case Op::kAndNot:
      m = Matches(*n.kids[0], d) && !Matches(*n.kids[1], d);
      break;
    case Op::kIn:
      // Some element of the zones holds a match inside its own words.
      m = false;
      for (const auto& [zone, words] : d.elements) {
        if (n.text.find(zone) == std::string::npos) continue;
        Doc e;
        for (size_t i = 0; i < words.size(); i++) e.tokens.push_back({words[i], uint32_t(i)});
        m = m || PosMatch(*n.kids[0], e, 0, UINT32_MAX);
      }
      break;
    default:
      m = PosMatch(n, d, 0, UINT32_MAX);
  }
  // A weight of 0 gives every document the score 0.
  return n.weight != 0 && (n.negated ? !m : m);
}

// ---------------------------------------------------------------------------
// Random queries that the language accepts.

struct Gen {
  std::mt19937& rng;
  const std::vector<std::string>& vocabulary;  // the collection's words
  const std::vector<Doc>& docs;
  const Doc* focus = nullptr;  // most words of a query come from one document
  int pick(int n) { return int(rng() % uint32_t(n)); }

  // A word of the query's document or of the collection, now and then one
  // of its other spellings or another word altogether.
  std::string Word() {
    int k = pick(10);
    if (k == 0) return kVocabulary[size_t(pick(int(kVocabulary.size())))];
    if (k < 4) return Respell(vocabulary[size_t(pick(int(vocabulary.size())))]);
    return Respell(focus->tokens[size_t(pick(int(focus->tokens.size())))].text);
  }
  std::string Respell(std::string w) {
    switch (pick(8)) {
      case 0:
        return Upper(w);
      case 1:
        w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
        return w;
      default:
        return w;
    }
  }
  std::string Pattern() {
    std::string w = Word();
    switch (pick(4)) {
      case 0:
        return w.substr(0, 1 + size_t(pick(int(w.size()) - 1))) + "*";
      case 1:
        return "*" + w.substr(size_t(pick(int(w.size()))));
      case 2: {
        size_t at = size_t(pick(int(w.size())));
        w[at] = '?';
        return w;
      }
      default:
        return w.substr(0, 2) + "*" + w.substr(w.size() - 1);
    }
  }
  std::unique_ptr<Node> LeafNode() {
    auto n = std::make_unique<Node>();
    int k = pick(11);
    if (k < 4) {
      n->leaf = Leaf::kStem, n->text = Word(), n->spelled = pick(5) == 0 ? 1 + pick(4) : 0;
    } else if (k == 10) {
      n->leaf = Leaf::kSoundex, n->text = Word();
    } else if (k < 5) {
      n->leaf = Leaf::kWord, n->text = Word();
    } else if (k < 7) {
      n->leaf = Leaf::kCase, n->text = Word();
    } else if (k < 9) {
      n->leaf = Leaf::kWild, n->text = Pattern();
    } else {
      n->leaf = Leaf::kWildCase, n->text = Pattern();
    }
    return n;
  }
  std::unique_ptr<Node> Quoted() {
    auto n = std::make_unique<Node>();
    n->op = pick(2) ? Op::kPhraseWords : Op::kPhraseStems;
    // Mostly words that stand side by side in the document.
    const Doc& d = *focus;
    size_t at = size_t(pick(int(d.tokens.size()))), m = 2 + size_t(pick(2));
    if (pick(4) && at + m <= d.tokens.size()) {
      for (size_t i = 0; i < m; i++) n->text += (i ? " " : "") + Respell(d.tokens[at + i].text);
      return n;
    }
    n->text = Word();
    for (size_t i = 1; i < m; i++) n->text += " " + Word();
    return n;
  }
  int Weight() {
    static const int weights[] = {0, 40, 75, 100};
    return weights[pick(4)];
  }

  // Case on a positional node: its words take it.
  void Force(Node& n) {
    n.forced = true;
    for (auto& k : n.kids) Force(*k);
  }
  void MaybeCase(Node& n) {
    if (pick(8) == 0) n.with_case = true, Force(n);
  }

  // Many, which changes no document's match, and the infix form.
  void Modify(Node& n) {
    n.many = n.op != Op::kNear && pick(5) == 0;
    n.infix = pick(3) == 0;
  }

  // What may stand in a phrase: words, quoted phrases, Any of single
  // words, a phrase.
  std::unique_ptr<Node> InPhrase(int depth) {
    int k = pick(8);
    if (k < 4 || depth <= 0) return LeafNode();
    if (k < 5) return Quoted();
    auto n = std::make_unique<Node>();
    n->op = k < 7 ? Op::kAny : Op::kPhrase;
    Modify(*n);
    for (int i = 0, m = 2 + pick(2); i < m; i++)
      n->kids.push_back(n->op != Op::kAny ? InPhrase(depth - 1) : pick(3) ? LeafNode() : Quoted());
    return n;
  }
  // A child of Near: words, phrases, Any.
  std::unique_ptr<Node> InNear(int depth) {
    int k = pick(6);
    if (k < 3 || depth <= 0) return LeafNode();
    if (k < 4) return Quoted();
    auto n = std::make_unique<Node>();
    n->op = k < 5 ? Op::kPhrase : Op::kAny;
    Modify(*n);
    for (int i = 0, m = 2 + pick(2); i < m; i++) n->kids.push_back(InPhrase(depth - 1));
    return n;
  }
  // A positional node no looser than `level` (0 All, 1 Paragraph,
  // 2 Sentence, 3 Near, 4 Phrase).
  std::unique_ptr<Node> Positional(int level, int depth) {
    std::unique_ptr<Node> n = PositionalNode(level, depth);
    if (n->op >= Op::kPhrase && n->op <= Op::kAll) MaybeCase(*n);
    return n;
  }
  std::unique_ptr<Node> PositionalNode(int level, int depth) {
    if (level >= 4 || depth <= 0) return pick(3) ? InPhrase(depth) : InNear(depth);
    int l = level + pick(5 - level);
    auto n = std::make_unique<Node>();
    static const Op ops[] = {Op::kAll, Op::kParagraph, Op::kSentence, Op::kNear, Op::kPhrase};
    n->op = ops[l];
    n->infix = pick(3) == 0;
    int m = 2 + (pick(3) == 0);
    if (n->op == Op::kPhrase) {
      size_t at = size_t(pick(int(focus->tokens.size())));
      for (int i = 0; i < m; i++) {
        if (pick(3) && at + size_t(i) < focus->tokens.size()) {
          auto w = LeafNode();
          if (w->leaf != Leaf::kWild && w->leaf != Leaf::kWildCase)
            w->text = Respell(focus->tokens[at + size_t(i)].text);
          n->kids.push_back(std::move(w));
        } else {
          n->kids.push_back(InPhrase(depth - 1));
        }
      }
      return n;
    }
    if (n->op == Op::kNear) {
      static const int args[] = {0, 0, 1, 3, 5, 6, 8, 12, 30, 260, 300};
      n->near = args[pick(11)];
      n->order = pick(3) == 0;
      for (int i = 0; i < m; i++) n->kids.push_back(InNear(depth - 1));
      return n;
    }
    n->order = pick(4) == 0;
    Modify(*n);
    for (int i = 0; i < m; i++)
      n->kids.push_back(n->order ? InNear(depth - 1) : Positional(l + 1, depth - 1));
    return n;
  }
  std::unique_ptr<Node> Evidence(int depth) {
    int k = pick(10);
    std::unique_ptr<Node> n;
    if (depth <= 0 || k < 3) {
      n = pick(3) ? LeafNode() : Quoted();
    } else if (k < 6) {
      n = Positional(0, 2);
    } else {
      n = std::make_unique<Node>();
      static const Op ops[] = {Op::kAnd, Op::kOr, Op::kAccrue, Op::kAndNot};
      n->op = ops[pick(4)];
      n->infix = pick(3) == 0;
      int m = n->op == Op::kAndNot ? 2 : 2 + pick(2);
      for (int i = 0; i < m; i++) {
        n->kids.push_back(Evidence(depth - 1));
        if (n->op != Op::kAndNot && pick(6) == 0) n->kids.back()->negated = true;
        if (n->op != Op::kAndNot && pick(6) == 0) n->kids.back()->weight = Weight();
      }
    }
    return n;
  }
  // Evidence over words in zones: the focus is one element's words.
  std::unique_ptr<Node> ZoneEvidence(int depth) {
    std::unique_ptr<Node> n = std::make_unique<Node>();
    if (depth <= 0 || pick(2)) {
      const Doc& d = docs[size_t(pick(int(docs.size())))];
      const auto& el = d.elements[size_t(pick(int(d.elements.size())))];
      Doc& f = element;
      f.tokens.clear();
      for (size_t i = 0; i < el.second.size(); i++) f.tokens.push_back({el.second[i], uint32_t(i)});
      focus = &f;
      n->op = Op::kIn;
      static const char* const zones[] = {"TITLE", "H1", "H2", "(H1, H2)", "(TITLE, H2)"};
      n->text = zones[pick(5)];
      int k = pick(4);
      n->kids.push_back(k == 0 ? Quoted() : k == 1 ? Positional(1, 2) : LeafNode());
      return n;
    }
    static const Op ops[] = {Op::kAnd, Op::kOr, Op::kAccrue, Op::kAndNot};
    n->op = ops[pick(4)];
    for (int i = 0, m = n->op == Op::kAndNot ? 2 : 2 + pick(2); i < m; i++) {
      n->kids.push_back(ZoneEvidence(depth - 1));
      if (n->op != Op::kAndNot && pick(6) == 0) n->kids.back()->negated = true;
    }
    return n;
  }
  Doc element = {};

  // A wide evidence tree of about `leaves` words and phrases: a program
  // long enough that the documents are scored in several chunks.
  std::unique_ptr<Node> Wide(int leaves) {
    auto n = std::make_unique<Node>();
    if (leaves <= 1) {
      if (pick(4)) return LeafNode();
      return Quoted();
    }
    static const Op ops[] = {Op::kAnd, Op::kOr, Op::kAccrue, Op::kOr, Op::kAccrue};
    n->op = ops[pick(5)];
    int m = 2 + pick(std::min(leaves, 12) - 1);
    for (int i = 0; i < m; i++) {
      n->kids.push_back(Wide(leaves / m));
      if (pick(8) == 0) n->kids.back()->negated = true;
    }
    return n;
  }

  std::unique_ptr<Node> Query() {
    focus = &docs[size_t(pick(int(docs.size())))];
    std::unique_ptr<Node> n = Evidence(1 + pick(3));
    if (pick(12) == 0) n->negated = !n->negated;
    if (pick(12) == 0) n->weight = Weight();
    return n;
  }
};

// ---------------------------------------------------------------------------
// The collection and its searches.

struct Found {
  int rc = 0;
  std::map<uint32_t, int> scores;  // document id, score
  uint32_t count = 0;              // the search's count of documents found
};

struct QueryModel : ::testing::Test {
  void TearDown() override {
    if (s) ZelSessionFree(s);
  }

  void Build(uint32_t seed, int ndocs, bool split, bool html = false) {
    std::mt19937 rng(seed);
    e2e::Docs texts;
    docs.clear();
    vocabulary.clear();
    for (int i = 0; i < 9; i++) vocabulary.push_back(kVocabulary[rng() % kVocabulary.size()]);
    for (int i = 0; i < ndocs; i++) {
      char key[32];
      std::snprintf(key, sizeof key, html ? "d%03d.html" : "d%03d.txt", i);
      // A few documents repeat another's text.
      if (i > 2 && rng() % 8 == 0) {
        Doc twin = docs[rng() % docs.size()];
        twin.key = key;
        docs.push_back(twin);
      } else {
        docs.push_back(html ? MakeHtml(rng, key, vocabulary) : MakeDoc(rng, key, vocabulary));
      }
      texts.emplace_back(key, docs.back().text);
    }
    dir = std::make_unique<Scratch>();
    if (html) {
      // mkcoll's collection with the document style, whose zone filter
      // reads HTML.
      std::filesystem::create_directory(dir->P("docs"));
      for (const auto& [key, text] : texts) dir->Write("docs/" + key, text + "\n");
      std::string cmd = std::string(ZEL_MKCOLL) + " -q " + dir->P("c1") + " " + ZEL_DOCSTYLE + " " +
                        dir->P("docs") + " > " + dir->P("mkcoll.txt") + " 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << dir->Read("mkcoll.txt");
      ASSERT_NO_FATAL_FAILURE(e2e::OpenExisting(dir->P("c1"), &s, &c));
    } else if (!split) {
      ASSERT_NO_FATAL_FAILURE(e2e::OpenOnePartition(*dir, &s, &c, texts));
    } else {
      // The later half in a second partition, its documents numbered on
      // from 1000.
      size_t half = texts.size() / 2;
      e2e::Docs first(texts.begin(), texts.begin() + long(half));
      ASSERT_NO_FATAL_FAILURE(e2e::OpenOnePartition(*dir, &s, &c, first));
      std::filesystem::create_directory(dir->P("docs2"));
      for (size_t i = half; i < texts.size(); i++)
        dir->Write("docs2/" + texts[i].first, texts[i].second + "\n");
      std::string path = dir->P("c1"), part = path + "/parts/00000002";
      ASSERT_NO_FATAL_FAILURE(e2e::MakePart(*dir, path, part, "docs2"));
      _GsvRec* gsv = s->engine->gsv;
      VDB* ddd = nullptr;
      ASSERT_EQ(VDB_open(gsv, &ddd, (part + ".ddd").c_str(), VDB_OPEN_RW), 0);
      for (size_t i = 0; i < texts.size() - half; i++)
        EXPECT_EQ(VDBN_write_integer(gsv, ddd, "_DOCID", int32_t(i), int32_t(1000 + i)), 0);
      EXPECT_GE(VDBF_write_entry(gsv, ddd, VDBN_id(gsv, ddd, "_DOCIDX"), 0, nullptr, 0), 0);
      VDB_close(gsv, ddd, VCT_SYNC_COMMIT);
      const char* names[] = {part.c_str(), nullptr};
      ASSERT_EQ(ZelPddBuildAdd(c, names), 0);
    }
    ids.clear();
    for (const Doc& d : docs)  // mkcoll keys a document by its path
      ids.push_back(e2e::IdOf(s, (html ? dir->P("docs/" + d.key) : d.key).c_str()));
    std::set<uint32_t> distinct(ids.begin(), ids.end());
    ASSERT_EQ(distinct.size(), docs.size());
    ASSERT_EQ(distinct.count(0), 0u);
  }

  Found Search(const std::string& text) {
    Found f;
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = text.c_str();
    ZelSearchRec* q = nullptr;
    f.rc = ZelSearchNew(s, &q, &a);
    if (!q) return f;
    uint32_t id = 0;
    uint8_t score = 0;
    for (int32_t i = 0; ZelSearchNthToDocId(q, i, &id, &score) == 0; i++) f.scores[id] = score;
    _ZelSearchGetInfoArg ga{};
    ZelRecInit(&ga);
    _ZelSearchGetInfoOut* info = nullptr;
    if (ZelSearchGetInfo(q, &ga, &info) == 0 && info) {
      f.count = info->found;
      ZelSearchGetInfoFree(info);
    }
    ZelSearchFree(q);
    return f;
  }

  // The names of the documents among `ids` of a set, for messages.
  std::string Names(const std::set<uint32_t>& set) {
    std::string out;
    for (size_t i = 0; i < docs.size(); i++)
      if (set.count(ids[i])) out += " " + docs[i].key.substr(0, 4);
    return out.empty() ? " (none)" : out;
  }

  // The texts of the documents in one set and not the other.
  std::string Differing(const std::set<uint32_t>& a, const std::set<uint32_t>& b) {
    std::string out;
    for (size_t i = 0; i < docs.size(); i++)
      if (a.count(ids[i]) != b.count(ids[i])) out += "\n  " + docs[i].key + ": " + docs[i].text;
    return out;
  }

  // Runs one query against the model; false on a disagreement.
  bool Check(const Node& query) {
    std::string text = Text(query);
    Found f = Search(text);
    std::set<uint32_t> want, got;
    for (size_t i = 0; i < docs.size(); i++)
      if (Matches(query, docs[i])) want.insert(ids[i]);
    for (const auto& [id, score] : f.scores) got.insert(id);
    bool ok = f.rc == 0 && want == got && f.count == got.size();
    EXPECT_TRUE(ok) << text << "\n  rc " << f.rc << ", found " << f.count
                    << "\n  model:" << Names(want) << "\n  engine:" << Names(got)
                    << Differing(want, got);
    if (!ok) return false;
    // Documents of one text score alike.
    for (size_t i = 0; i < docs.size(); i++)
      for (size_t j = i + 1; j < docs.size(); j++)
        if (docs[i].text == docs[j].text && got.count(ids[i])) {
          EXPECT_EQ(f.scores[ids[i]], f.scores[ids[j]])
              << text << ": " << docs[i].key << " and " << docs[j].key << " hold one text";
        }
    return true;
  }

  // Under a single word, of two documents of one length the one with more
  // of the word's instances never scores lower.
  void CheckDensity(const Node& leaf) {
    Found f = Search(Text(leaf));
    for (size_t i = 0; i < docs.size(); i++)
      for (size_t j = 0; j < docs.size(); j++) {
        if (docs[i].words() != docs[j].words()) continue;
        size_t a = Instances(leaf, docs[i], 0, UINT32_MAX).size();
        size_t b = Instances(leaf, docs[j], 0, UINT32_MAX).size();
        if (a > b && b > 0) {
          EXPECT_GE(f.scores[ids[i]], f.scores[ids[j]])
              << Text(leaf) << ": " << docs[i].key << " holds it " << a << " times, " << docs[j].key
              << " " << b << " times, in as many words";
        }
      }
  }

  // Under Near of two words, a document whose closest pair stands nearer
  // in one sentence never scores lower.
  void CheckNearness(const Node& near) {
    Found f = Search(Text(near));
    std::vector<uint32_t> closest(docs.size(), UINT32_MAX);
    for (size_t i = 0; i < docs.size(); i++)
      for (const Span& a : Instances(*near.kids[0], docs[i], 0, UINT32_MAX))
        for (const Span& b : Instances(*near.kids[1], docs[i], 0, UINT32_MAX))
          if ((a.start >> 8) == (b.start >> 8))
            closest[i] =
                std::min(closest[i], std::max(a.start, b.start) - std::min(a.start, b.start));
    for (size_t i = 0; i < docs.size(); i++)
      for (size_t j = 0; j < docs.size(); j++)
        if (closest[i] < closest[j] && closest[j] != UINT32_MAX) {
          EXPECT_GE(f.scores[ids[i]], f.scores[ids[j]])
              << Text(near) << ": " << docs[i].key << " holds the words " << closest[i]
              << " apart, " << docs[j].key << " " << closest[j] << " apart";
        }
  }

  std::unique_ptr<Scratch> dir;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
  std::vector<std::string> vocabulary;
  std::vector<Doc> docs;
  std::vector<uint32_t> ids;
};

// Queries on which the engine once disagreed with the rules, each over a
// few documents that show it.
TEST_F(QueryModel, CasesFoundByTheModel) {
  const e2e::Docs texts = {
      {"a.txt", "apple stone walk lime lime.\n\napple walk."},
      {"b.txt", "apple lime. walk."},
      {"c.txt", "walk stone stone apple lime. walk apple."},
      {"d.txt", "kiwi jumping stone. lime kiwi."},
      {"e.txt", "kiwi jumping stone.\n\nlime kiwi."},
      {"f.txt", "mango tree."},
  };
  dir = std::make_unique<Scratch>();
  ASSERT_NO_FATAL_FAILURE(e2e::OpenOnePartition(*dir, &s, &c, texts));
  struct Row {
    const char* query;
    std::set<std::string> found;
  } rows[] = {
      // A Near that places the unit of a Paragraph, Sentence or All: a
      // closer match of it in a later unit does not hide the earlier one,
      // and a span reaching past the unit is no match inside it.
      {"<Paragraph>(<Near>(apple, walk), \"lime lime\")", {"a.txt"}},
      {"<Sentence>(<Near>(apple, walk), lime)", {"a.txt", "c.txt"}},
      {"<Sentence>(<Order-Near>(walk, apple), lime)", {"c.txt"}},
      {"<Sentence>(<Near/30>(walk, apple), lime)", {"a.txt", "c.txt"}},
      {"<Sentence>(<Order-Near>(stone, lime, kiwi), kiwi)", {}},
      {"<Paragraph>(<Near>(stone, lime), jumping)", {"d.txt"}},
      {"<All>(<Near>(stone, lime), jumping)", {"d.txt", "e.txt"}},
      // A negated child of weight 0 scores 0 everywhere: it does not make
      // its parent hold only where there is evidence.
      {"<Not> (<Or>([0] <Not> (jumping), mango))", {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}},
      {"<Accrue>(<Not> (<Or>([0] <Not> (jumping), mango)), kiwi)",
       {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}},
  };
  std::map<uint32_t, std::string> keys;
  for (const auto& [key, text] : texts) keys[e2e::IdOf(s, key.c_str())] = key;
  for (const Row& row : rows) {
    Found f = Search(row.query);
    std::set<std::string> got;
    for (const auto& [id, score] : f.scores) got.insert(keys[id]);
    EXPECT_EQ(f.rc, 0) << row.query;
    EXPECT_EQ(got, row.found) << row.query;
    EXPECT_EQ(f.count, row.found.size()) << row.query;
  }
}

TEST_F(QueryModel, RandomQueriesFindWhatTheRulesSay) {
  int seeds = 3;
  if (const char* env = std::getenv("ZEL_QUERY_MODEL_SEEDS")) seeds = std::max(1, std::atoi(env));
  for (int seed = 1; seed <= seeds; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (s) ZelSessionFree(s), s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Build(uint32_t(seed), 40, seed % 2 == 0));
    std::mt19937 rng(uint32_t(seed) * 7919u);
    Gen gen{rng, vocabulary, docs};
    int failures = 0;
    for (int i = 0; i < 300 && failures < 10; i++)
      if (!Check(*gen.Query())) failures++;
    for (int i = 0; i < 20; i++) CheckDensity(*gen.LeafNode());
    // A Near of words at the two ends of a long document.
    for (const Doc& d : docs) {
      if ((d.tokens.back().pos >> 16) < 10) continue;
      for (bool order : {false, true}) {
        Node near;
        near.op = Op::kNear;
        near.order = order;
        for (const Token* t : {&d.tokens.front(), &d.tokens.back()}) {
          near.kids.push_back(std::make_unique<Node>());
          near.kids.back()->text = t->text;
        }
        Check(near);
      }
    }
    for (int i = 0; i < 20; i++) {
      Node near;
      near.op = Op::kNear;
      near.near = i % 2 ? 0 : 30;
      near.kids.push_back(gen.LeafNode());
      near.kids.push_back(gen.LeafNode());
      CheckNearness(near);
    }
  }
}

// Many documents and long programs: the evidence operators score the
// documents a chunk at a time, and the chunks must join up.
TEST_F(QueryModel, WideQueriesOverManyDocuments) {
  int seeds = 1;
  if (const char* env = std::getenv("ZEL_QUERY_MODEL_SEEDS")) seeds = std::max(1, std::atoi(env));
  for (int seed = 1; seed <= seeds; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (s) ZelSessionFree(s), s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Build(uint32_t(100 + seed), 300, seed % 2 == 0));
    std::mt19937 rng(uint32_t(seed) * 7u);
    Gen gen{rng, vocabulary, docs};
    int failures = 0;
    for (int i = 0; i < 40 && failures < 10; i++) {
      gen.focus = &docs[size_t(gen.pick(int(docs.size())))];
      if (!Check(*gen.Wide(20 + gen.pick(140)))) failures++;
    }
  }
}

// Words in the zones of HTML documents: a title and headings, each of
// which may stand more than once, beside paragraphs that are no zone.
TEST_F(QueryModel, RandomZoneQueriesFindWhatTheRulesSay) {
  int seeds = 2;
  if (const char* env = std::getenv("ZEL_QUERY_MODEL_SEEDS")) seeds = std::max(1, std::atoi(env));
  for (int seed = 1; seed <= seeds; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (s) ZelSessionFree(s), s = nullptr;
    ASSERT_NO_FATAL_FAILURE(Build(uint32_t(seed), 30, false, true));
    std::mt19937 rng(uint32_t(seed) * 104729u);
    Gen gen{rng, vocabulary, docs};
    int failures = 0;
    for (int i = 0; i < 200 && failures < 10; i++) {
      std::unique_ptr<Node> q = gen.ZoneEvidence(1 + gen.pick(2));
      if (!Check(*q)) failures++;
    }
  }
}

}  // namespace
