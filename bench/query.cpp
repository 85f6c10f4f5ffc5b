// bench_query: the search path of the engine as far as it is built.
//
//   bench_query eval [PARTS [DOCS [TOKENS]]]
//     Builds PARTS partitions of DOCS documents in memory (default 16 x
//     65535, 5 tokens a document drawn from a Zipf vocabulary of 20000
//     words, plain positions) and times, over 200 queries of each kind,
//     the evaluation of a partition walk: the match expression into bits,
//     the score expression into bytes, the hit list by score and the
//     result list, reading the first 10 hits. Prints key<TAB>value lines:
//     p50/p95 in ms per kind, and the postings count.
//
// The collection path (index a corpus, search it through the public
// interface) joins when the indexing and interface layers provide it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/api/api_pkgs.h"
#include "engine/base/kernel/utl.h"
#include "engine/query/evacc.h"
#include "engine/query/evpxe.h"
#include "engine/query/rsl.h"
#include "engine/query/tpop.h"

namespace {

// Times the engine's match, score, sort and hit-list steps over random partitions held in memory.
// run_eval fills the partitions through make_part, binds each query with query(), and hands the
// node to search, which evaluates it twice per partition. MemPart stands in for a word index: its
// cursors serve ascending documents and their positions. One generator feeds both the documents
// and the query words, so changing the partition, document or token count also changes the words
// searched. The Scratch buffers are shared by all searches and must be sized for the document
// count first.
constexpr int kVocab = 20000;

// One partition's postings: per word, documents ascending with their
// positions (flattened).
struct MemPart : EvPostings {
  // Word k's positions in docs[i] are pos[start[i]] up to, not including, pos[start[i + 1]].
  // Document numbers are 16 bits wide, so a partition can hold at most 65536 of them.
  struct Word {
    std::vector<uint16_t> docs;
    std::vector<uint32_t> start;  // into pos, one more than docs
    std::vector<uint32_t> pos;
  };
  std::vector<Word> words;
  std::vector<uint16_t> sizes;
  struct Cur : EvCursor {
    const Word* w;
    size_t i = 0;
    // Moves forward only: a d at or below the current document leaves the cursor where it is. The
    // stride doubles while the document it lands on is still below d, then a binary search covers
    // the last stride. With documents 0, 1, 2 and so on, seeking 10 from 0 steps to 1, 3 and 7,
    // finds 15 too large, and searches 7 to 15.
    uint32_t Seek(uint32_t d) override {
      if (i < w->docs.size() && w->docs[i] < d) {
        // gallop forward
        size_t step = 1, lo = i;
        while (lo + step < w->docs.size() && w->docs[lo + step] < d) lo += step, step *= 2;
        i = std::lower_bound(w->docs.begin() + lo,
                             w->docs.begin() + std::min(w->docs.size(), lo + step + 1), d) -
            w->docs.begin();
      }
      return i < w->docs.size() ? w->docs[i] : EV_NO_DOC;
    }
    // Ignores the document argument and answers for the current one, so a Seek that returned a
    // document must come first; past the end, start[i + 1] does not exist.
    const uint32_t* Positions(uint32_t, uint32_t* n) override {
      *n = w->start[i + 1] - w->start[i];
      return w->pos.data() + w->start[i];
    }
  };
  // Words a..b merged (a prefix expanding to b - a + 1 words): a heap of
  // cursors by document; positions of one document gathered once.
  struct Merge : EvCursor {
    std::vector<Cur> cur;
    std::vector<std::pair<uint32_t, size_t>> heap;  // (doc, cursor), min-heap
    std::vector<uint32_t> buf;
    uint32_t at = EV_NO_DOC;
    static bool gt(const std::pair<uint32_t, size_t>& a, const std::pair<uint32_t, size_t>& b) {
      return a > b;
    }
    // Advances only the cursors whose document lies below d, smallest first, and drops those that
    // run out. Heap entries name cursors by index, and each holds the document its cursor stands
    // on.
    uint32_t Seek(uint32_t d) override {
      while (!heap.empty() && heap.front().first < d) {
        std::pop_heap(heap.begin(), heap.end(), gt);
        auto& e = heap.back();
        e.first = cur[e.second].Seek(d);
        if (e.first == EV_NO_DOC)
          heap.pop_back();
        else
          std::push_heap(heap.begin(), heap.end(), gt);
      }
      return at = heap.empty() ? EV_NO_DOC : heap.front().first;
    }
    std::vector<std::pair<uint32_t, size_t>> here;
    // Takes every cursor standing on d off the heap, joins their positions, and puts the entries
    // back unchanged, so the next Seek still advances them. The words' positions interleave, hence
    // the final sort. The returned pointer lasts until the next call, which refills buf.
    const uint32_t* Positions(uint32_t d, uint32_t* n) override {
      buf.clear();
      here.clear();
      while (!heap.empty() && heap.front().first == d) {
        std::pop_heap(heap.begin(), heap.end(), gt);
        here.push_back(heap.back());
        heap.pop_back();
      }
      for (auto& e : here) {
        uint32_t k;
        const uint32_t* p = cur[e.second].Positions(d, &k);
        buf.insert(buf.end(), p, p + k);
        heap.push_back(e);
        std::push_heap(heap.begin(), heap.end(), gt);
      }
      std::sort(buf.begin(), buf.end());
      *n = static_cast<uint32_t>(buf.size());
      return buf.data();
    }
  };
  // Reads two forms of text: "w12" opens word 12, and "p100-5099" merges words 100 to 5099, both
  // ends included. The range form needs its dash. A single word that is out of range or has no
  // documents gives null, while a range without any gives a merge with an empty heap.
  EvCursor* Open(const char* text, uint16_t, uint32_t, bool) override {
    if (text[0] == 'p') {
      int a = std::atoi(text + 1), b = std::atoi(std::strchr(text, '-') + 1);
      Merge* m = new Merge;
      m->cur.reserve(b - a + 1);
      for (int id = a; id <= b && id < kVocab; id++) {
        // An empty word has no docs[0] to enter in the heap.
        if (words[id].docs.empty()) continue;
        m->cur.push_back(Cur{});
        m->cur.back().w = &words[id];
        m->heap.push_back({words[id].docs[0], m->cur.size() - 1});
      }
      std::make_heap(m->heap.begin(), m->heap.end(), Merge::gt);
      return m;
    }
    int id = std::atoi(text + 1);
    if (id < 0 || id >= kVocab || words[id].docs.empty()) return nullptr;
    Cur* c = new Cur;
    c->w = &words[id];
    return c;
  }
  bool PlainPositions() const override { return true; }
};

// Draws each token by looking up a uniform number in the cumulative distribution. The count added
// to postings is of word and document pairs, so a word repeated in one document counts once.
std::unique_ptr<MemPart> make_part(uint32_t docs, int tokens, std::mt19937& rng,
                                   const std::vector<double>& cdf, uint64_t* postings) {
  auto p = std::make_unique<MemPart>();
  p->words.resize(kVocab);
  p->sizes.assign(docs, static_cast<uint16_t>(tokens));
  std::uniform_real_distribution<double> u(0, 1);
  for (auto& w : p->words) w.start.push_back(0);
  std::vector<std::pair<int, uint32_t>> doc_words;
  for (uint32_t d = 0; d < docs; d++) {
    doc_words.clear();
    for (int t = 0; t < tokens; t++) {
      int id = static_cast<int>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
      // The clamp keeps the index inside the vocabulary if the search runs off the end of cdf.
      doc_words.push_back({std::min(id, kVocab - 1), static_cast<uint32_t>(t)});
    }
    // Sorting brings a document's repeats of one word together with positions ascending, as the
    // appending below expects.
    std::sort(doc_words.begin(), doc_words.end());
    for (size_t k = 0; k < doc_words.size(); k++) {
      auto& w = p->words[doc_words[k].first];
      if (w.docs.empty() || w.docs.back() != d) {
        w.docs.push_back(static_cast<uint16_t>(d));
        // Opens an empty range that each added position then extends. A word first seen at
        // positions 1 and 4 of a document takes start from {0} to {0, 0}, {0, 1} and {0, 2}.
        w.start.push_back(static_cast<uint32_t>(w.pos.size()));
        (*postings)++;
      }
      w.pos.push_back(doc_words[k].second);
      w.start.back() = static_cast<uint32_t>(w.pos.size());
    }
  }
  return p;
}

std::string wname(int id) { return "w" + std::to_string(id); }

// A query: a bound node over words picked by rank.
EvProgNode* query(_GsvRec* gsv, const std::string& kind, const std::vector<int>& w) {
  if (kind == "accrue" || kind == "and" || kind == "or") {
    AccProg* p = new AccProg;
    AccAsm a(p);
    uint16_t base = kind == "and" ? ACC_AND : kind == "or" ? ACC_OR : ACC_ACCRUE;
    uint16_t wt = base == ACC_ACCRUE ? WTOS[50] : WTOS[100];
    for (size_t i = 0; i < w.size(); i++) {
      a.Term(EvWrdNode(gsv, TPOP_WORD, 0, wname(w[i]).c_str()), false, wt);
      // For "and", each term forms a group of its own, named by its index in the order the terms
      // were added.
      if (base == ACC_AND) p->groups.push_back({static_cast<uint16_t>(i)});
    }
    a.Op(base, static_cast<uint16_t>(w.size()), 32768);
    a.Finish(gsv, "bench");
    return EvAccNode(gsv, p);
  }
  PxeProg* p = new PxeProg;
  std::vector<uint16_t> kids;
  for (int id : w) kids.push_back(PxeWordCell(gsv, p, TPOP_WORD, 0, wname(id).c_str()));
  p->root =
      PxeOpCell(gsv, p, kind == "phrase" ? TPOP_PHRASE : TPOP_NEAR, kind == "near" ? 10 : 0, kids);
  return EvPxeNode(gsv, p);
}

// Kept across partitions and searches so that allocating these buffers is not part of the measured
// time.
struct Scratch {
  std::vector<unsigned char> bits, bytes;
  std::vector<uint16_t> hits;
  EvEvidence ev;
};

// One search: every partition, match = score = the node; top 10 read.
uint32_t search(_GsvRec* gsv, EvProgNode* node, std::vector<std::unique_ptr<MemPart>>& parts,
                uint32_t docs, Scratch& s) {
  std::unique_ptr<Rsl> list(SrslCreate(gsv, 0, 0));
  SortKey key;
  key.flags = SORT_K_DESC;
  SortProg sp;
  sp.keys.push_back(key);
  uint32_t found = 0;
  for (size_t i = 0; i < parts.size(); i++) {
    EvPart part;
    part.docs = docs;
    part.postings = parts[i].get();
    part.sizes = parts[i]->sizes.data();
    part.sizes_unknown = false;
    s.ev.Init(docs);
    part.evidence = &s.ev;
    // Cleared for each partition because the buffer still holds the previous one's matches.
    std::fill(s.bits.begin(), s.bits.end(), 0);
    EvRequest r;
    r.part = &part;
    r.result = s.bits.data();
    r.form = EV_FORM_BITS;
    EvPartAcalc(gsv, node, &r);
    std::fill(s.bytes.begin(), s.bytes.end(), 0);
    // The second pass takes the first one's matches as its candidates and writes scores as bytes.
    // The request is reused, so started goes back to false.
    r.cand = s.bits.data();
    r.result = s.bytes.data();
    r.form = EV_FORM_BYTES;
    r.started = false;
    EvPartAcalc(gsv, node, &r);
    uint32_t n = SortPartAcalc(&sp, s.bits.data(), s.bytes.data(), docs, s.hits.data());
    found += n;
    // Each partition gets its own block of 65536 ids: partition 3 starts at 196608. The blocks
    // stay apart only while docs is at most 65536.
    RslLoad(gsv, list.get(), s.hits.data(), n, static_cast<uint32_t>(i) << 16, docs,
            s.bytes.data());
  }
  RslMerge(gsv, list.get());
  // Children are numbered from 1. The values read are dropped; the reading itself belongs to the
  // timed work.
  for (uint32_t r = 1; r <= 10 && r <= list->NumChildren(list->GetRoot()); r++) {
    uint32_t nd, d;
    list->NthChild(list->GetRoot(), r, &nd);
    list->Leaf(nd, &d);
  }
  return found;
}

// Takes a copy because it sorts. With 200 samples, p = .5 reads index 100 and p = .95 index 190;
// the clamp covers p = 1, and an empty set gives 0.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

int run_eval(int argc, char** argv) {
  uint32_t nparts = argc > 2 ? std::atoi(argv[2]) : 16;
  uint32_t docs = argc > 3 ? std::atoi(argv[3]) : 65535;
  int tokens = argc > 4 ? std::atoi(argv[4]) : 5;
  ZelApiPackages();
  UtlInitOptions o{};
  o.skip_prefs = 1;
  o.debug = UTL_DEBUG_NOBANNER;
  _GsvRec* gsv = nullptr;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0) return 1;
  std::vector<double> cdf(kVocab);
  double sum = 0;
  // Word i weighs 1 / (i + 1), and dividing by the sum turns the running totals into a
  // distribution ending at 1. Word 0 gets about 9.5% of all tokens.
  for (int i = 0; i < kVocab; i++) cdf[i] = (sum += 1.0 / (i + 1));
  for (double& c : cdf) c /= sum;
  std::mt19937 rng(7);
  uint64_t postings = 0;
  std::vector<std::unique_ptr<MemPart>> parts;
  for (uint32_t i = 0; i < nparts; i++)
    parts.push_back(make_part(docs, tokens, rng, cdf, &postings));
  std::printf("partitions\t%u\ndocs\t%u\npostings\t%llu\n", nparts, nparts * docs,
              static_cast<unsigned long long>(postings));
  Scratch s;
  s.bits.resize(EvBitLen(docs));
  s.bytes.resize(docs);
  s.hits.resize(docs + 2);
  std::uniform_int_distribution<int> pick(20, 2000);
  for (const char* kind : {"accrue", "and", "or", "phrase", "near"}) {
    std::vector<double> ms;
    uint64_t found = 0;
    for (int q = 0; q < 200; q++) {
      // The middle word's number falls in 5 to 500 and the outer two in 20 to 2000, so the middle
      // one tends to be more frequent.
      std::vector<int> w{pick(rng), pick(rng) / 4, pick(rng)};
      if (!std::strcmp(kind, "near")) w.resize(2);
      EvProgNode* n = query(gsv, kind, w);
      // Binding the query and releasing it stay outside the clock.
      auto t0 = std::chrono::steady_clock::now();
      found += search(gsv, n, parts, docs, s);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      EvProgUnbind(gsv, n);
    }
    std::printf("%s_p50_ms\t%.3f\n%s_p95_ms\t%.3f\n%s_mean_found\t%llu\n", kind, pct(ms, .5), kind,
                pct(ms, .95), kind, static_cast<unsigned long long>(found / 200));
  }
  {  // a prefix expanding to 5000 words
    // Both ends count, which makes 5000 words. This is a single run, so its time is no percentile.
    EvProgNode* n = EvWrdNode(gsv, TPOP_WILDCARD, 0, "p100-5099");
    auto t0 = std::chrono::steady_clock::now();
    uint32_t f = search(gsv, n, parts, docs, s);
    double t =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("prefix5000_ms\t%.3f\nprefix5000_found\t%u\n", t, f);
    EvProgUnbind(gsv, n);
  }
  UTL_destroy(gsv, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && !std::strcmp(argv[1], "eval")) return run_eval(argc, argv);
  std::fprintf(stderr, "usage: bench_query eval [PARTS [DOCS [TOKENS]]]\n");
  return 2;
}
