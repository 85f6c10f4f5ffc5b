// The part the array-backed result lists share: hits kept in rank order in
// an array, node id = rank - 1, root RSL_ROOT (the root's leaf is the best
// hit). The array list (Arsl) and the sorted list (Brsl) derive from it and
// say only how many hits they hold and which document is at a position.
#ifndef ZEL_ENGINE_QUERY_RSL_INT_H
#define ZEL_ENGINE_QUERY_RSL_INT_H

#include "engine/base/kernel/msg.h"
#include "engine/query/rsl.h"

class RankArrayRsl : public Rsl {
 public:
  int NthChild(uint32_t root, uint32_t n, uint32_t* node) override {
    if (root != RSL_ROOT || n < 1 || n > Size()) return MSG_FAIL;
    *node = n - 1;
    return 0;
  }
  uint32_t NumChildren(uint32_t root) override { return root == RSL_ROOT ? Size() : 0; }
  uint32_t GetRoot() override { return RSL_ROOT; }
  int Leaf(uint32_t node, uint32_t* doc) override {
    if (node == RSL_ROOT) node = 0;
    if (node >= Size()) return MSG_FAIL;
    *doc = DocAt(node);
    return 0;
  }
  int Find(uint32_t start, uint32_t doc, uint32_t* node) override {
    for (uint32_t i = start ? start - 1 : 0; i < Size(); i++)
      if (DocAt(i) == doc) return *node = i, 0;
    return MSG_FAIL;
  }
  uint32_t Rank(uint32_t node) override { return node < Size() ? node + 1 : 0; }
  int Comp(uint32_t a, uint32_t b) override { return a == b ? 0 : (a + 1 < b + 1 ? -1 : 1); }
  int IdToNth(uint32_t doc) override {
    uint32_t n;
    return Find(1, doc, &n) == 0 ? static_cast<int>(n + 1) : MSG_FAIL;
  }

 protected:
  virtual uint32_t Size() const = 0;
  virtual uint32_t DocAt(uint32_t i) const = 0;
};

#endif  // ZEL_ENGINE_QUERY_RSL_INT_H
