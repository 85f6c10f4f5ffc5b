// Postings held in memory for the evaluator tests: documents are given as
// text ("." ends a sentence, "|" a paragraph); zones as explicit ranges.
// Counts every cursor opened and every document a cursor reports.
#ifndef ZEL_ENGINE_QUERY_TESTS_FAKEPOST_H
#define ZEL_ENGINE_QUERY_TESTS_FAKEPOST_H

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/query/evprog.h"

class FakePostings : public EvPostings {
 public:
  using Post = std::map<uint32_t, std::vector<uint32_t>>;  // doc -> positions

  explicit FakePostings(const std::vector<std::string>& docs, bool plain = false) : plain_(plain) {
    for (uint32_t d = 0; d < docs.size(); d++) {
      std::istringstream in(docs[d]);
      std::string w;
      uint32_t para = 0, sent = 0, word = 0, flat = 0;
      sizes_.push_back(0);
      while (in >> w) {
        if (w == "|") {
          para++, sent = 0, word = 0;
          continue;
        }
        if (w == ".") {
          sent++, word = 0;
          continue;
        }
        words_[w][d].push_back(plain ? flat : (para << 16 | sent << 8 | word));
        word++, flat++, sizes_[d]++;
      }
    }
  }
  void Zone(const std::string& name, uint32_t doc, uint32_t lo, uint32_t hi) {
    zones_[name][doc].push_back(lo);
    zones_[name][doc].push_back(hi);
  }
  EvCursor* Open(const char* text, uint16_t, uint32_t, bool zone) override {
    auto& table = zone ? zones_ : words_;
    auto it = table.find(text);
    opens++;
    return it == table.end() ? nullptr : new Cur(&it->second, this);
  }
  bool PlainPositions() const override { return plain_; }
  const uint16_t* Sizes() const { return sizes_.data(); }
  uint32_t opens = 0, reads = 0;
  bool records = false;  // cursors record their documents (EvCursor::Record)

 private:
  struct Cur : EvCursor {
    Cur(Post* p, FakePostings* o) : p(p), o(o) {}
    uint32_t Seek(uint32_t d) override {
      auto it = p->lower_bound(d);
      if (it == p->end()) return EV_NO_DOC;
      o->reads++;
      return it->first;
    }
    const uint32_t* Positions(uint32_t d, uint32_t* n) override {
      auto& v = (*p)[d];
      *n = static_cast<uint32_t>(v.size());
      return v.data();
    }
    bool Record(std::vector<uint32_t>* out) override {
      if (!o->records) return false;
      for (auto& [d, v] : *p) out->push_back(d << 16 | static_cast<uint32_t>(v.size()));
      o->reads += static_cast<uint32_t>(p->size());
      return true;
    }
    // Every instance the word has, so that a phrase starts from its rarest.
    uint64_t Weight() const override {
      uint64_t n = 0;
      for (auto& d : *p) n += d.second.size();
      return n;
    }
    Post* p;
    FakePostings* o;
  };
  bool plain_;
  std::map<std::string, Post> words_, zones_;
  std::vector<uint16_t> sizes_;
};

#endif
