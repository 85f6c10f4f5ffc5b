// Taking a collection's documents out of what the instance holds
// (ZelIdxGoAway): its document ids are the 2^24 ids whose top byte is the
// collection number less one, ((number - 1) << 24) .. + 2^24. They leave
// the result list of every open search, and every document field, named
// and anonymous; with `drop` the collection also leaves the collection
// array of every search.
//
// Collection handles belong to the engine instance (every session may
// search them), so every session's searches are visited, not only those
// of the session that opened the collection: a dropped collection must
// not stay behind in another session's search.
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelsearch_int.h"
#include "engine/index/dfld.h"
#include "engine/query/rsl.h"

namespace {

constexpr int kCollShift = 24;
constexpr uint32_t kCollIds = 1u << kCollShift;

// Deletes the range from a search's result list, whatever its kind.
void ClearList(Rsl* list, uint32_t first) {
  std::vector<uint32_t> all, nodes;
  list->Ids(&all);
  uint32_t root = list->GetRoot();
  for (size_t r = 0; r < all.size(); r++) {
    uint32_t node = 0;
    if (all[r] - first < kCollIds && list->NthChild(root, uint32_t(r) + 1, &node) == 0)
      nodes.push_back(node);
  }
  RslDeleteNodes(list, nodes.data(), uint32_t(nodes.size()));
}

// Deletes the range from every document field, named ones then anonymous.
void ClearFields(_GsvRec* gsv, uint32_t first) {
  for (int named : {1, 0}) {
    std::vector<std::string> names;
    long cursor = 0;
    while (Dfld* f = DfldLoop(gsv, &cursor, named)) names.push_back(f->name);
    for (const std::string& n : names) DfldDeleteRange(gsv, n.c_str(), first, kCollIds);
  }
}

}  // namespace

int ZelIdxGoAway(ZelCollectionRec* coll, int drop) {
  if (!coll || !coll->session || coll->number < 1) return 0;
  ZelEngineRec* e = coll->session->engine;
  _GsvRec* gsv = e->gsv;
  uint32_t first = uint32_t(coll->number - 1) << kCollShift;
  for (ZelSessionRec* s = e->sessions; s; s = s->next)
    for (ZelSearchRec* r = s->searches; r; r = r->next) {
      auto* q = static_cast<ZelSearchObj*>(r);
      if (q->list) ClearList(q->list, first);
      if (drop) ZelArrayDeleteX(gsv, &q->colls, coll);
    }
  ClearFields(gsv, first);
  return 0;
}
