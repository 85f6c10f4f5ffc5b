// A search's retrieval step over its collections: the query tree (or, with
// none, the source tree) is bound once and run over the open partitions of
// every searched collection, oldest first, into the search's result list.
// A retrieval installed with ZelSearchSetRetrieval (tests install a fake)
// runs instead.
//
// A document deleted in its partition ("_SECURITY" with the top bit set)
// is never a hit, whatever the session may see: its words stay in the word
// index until the partition is squeezed, so every search filters it out.
#include <vector>

#include "engine/api/zel_seams.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch.h"
#include "engine/base/kernel/msg.h"
#include "engine/query/crd.h"
#include "engine/query/evbind.h"
#include "engine/query/retpart.h"
#include "engine/query/tpop.h"

namespace {

ZelRetrievalFn g_retrieval = nullptr;
constexpr int kPermillePerPercent = 10;
constexpr char kSecurityField[] = "_SECURITY";
constexpr char kEveryLevel[] = "4294967295";

int Notify(void* arg, int loaded) {
  auto* q = static_cast<ZelSearchObj*>(arg);
  return zelSrchUpd(q, loaded ? ZEL_SK_MERGED : ZEL_SK_PROGRESS, q->progress);
}

std::vector<Partition*> PartsOf(ZelSearchObj* q) {
  std::vector<Partition*> parts;
  for (int i = 0; i < q->colls.count; i++) {
    auto* c = static_cast<ZelCollectionRec*>(q->colls.items[i]);
    if (ZelPddRefresh(c) != ZEL_PDD_OK) continue;
    for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next)
      if (p->part) parts.push_back(p->part);
  }
  return parts;
}

// The documents not deleted: "_SECURITY" passes the security test of a
// session that may see every level.
int BindLive(_GsvRec* gsv, EvProgNode** out) {
  CrdTopHandle h = 0;
  if (CRD_filter_create(gsv, nullptr, nullptr, TPOP_SEC, kSecurityField, kEveryLevel, &h) < 0)
    return MSG_FAIL;
  int rc = EvProgBind(gsv, out, h, nullptr);
  CRD_delete_unnamed(gsv, h);
  return rc;
}

int Retrieve(_GsvRec* gsv, ZelSearchObj* q) {
  CrdTopHandle tree = q->query_tree ? q->query_tree : q->source_tree;
  EvProgNode *prog = nullptr, *live = nullptr;
  if (tree && EvProgBind(gsv, &prog, tree, nullptr) != 0) return MSG_FAIL;
  if (BindLive(gsv, &live) != 0) {
    if (prog) EvProgUnbind(gsv, prog);
    return MSG_FAIL;
  }
  RetSearch s;
  s.security = live;
  s.match = s.score = prog;
  s.list = q->list;
  s.notify = Notify;
  s.notify_arg = q;
  RetPartList src(PartsOf(q));
  int rc = RetEngRun(gsv, &s, &src);
  q->found = s.hits;
  q->searched = s.docs_done;
  q->progress = RetProgress(&s) * kPermillePerPercent;
  if (prog) EvProgUnbind(gsv, prog);
  EvProgUnbind(gsv, live);
  return rc;
}

}  // namespace

void ZelSearchSetRetrieval(ZelRetrievalFn fn) { g_retrieval = fn; }

int RetEngAcalc(_GsvRec* gsv, ZelSearchRec* search) {
  if (g_retrieval) return g_retrieval(gsv, search);
  return Retrieve(gsv, static_cast<ZelSearchObj*>(search));
}
