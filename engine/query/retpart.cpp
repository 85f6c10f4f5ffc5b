// Retrieval views of partitions on disk, kept per session (see retpart.h).
//
// The session state (slot "retpart") maps a partition record to its view.
// A view is checked on use against the partition's number, its
// word-index database and that database's did stamp; a stale view is made
// again. The stamp is read again only once the collection's descriptor or
// a database of the process changed since it was last read. Views hold no
// database of their own, so dropping them (at the end of the session, or
// by RetPartForget) touches no file.
#include "engine/query/retpart.h"

#include <memory>
#include <unordered_map>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/index/part.h"
#include "engine/query/evfw.h"
#include "engine/storage/vdb.h"

namespace {

struct View {
  uint16_t pnum = 0;
  VDB* did = nullptr;
  uint32_t stamp = 0;
  // When the stamp was last read: the collection's descriptor stamp and
  // the process's database writes (see unchanged()).
  int64_t pdd_stamp = -1;
  uint64_t writes = 0;
  std::unique_ptr<FwPostings> post;
  EvPart ev;
};

struct Views {
  std::unordered_map<const Partition*, std::unique_ptr<View>> map;
};

int g_slot = -1;

Views* views(_GsvRec* gsv, bool make) {
  Views* v = static_cast<Views*>(UTL_state(gsv, g_slot));
  if (!v && make) {
    v = new (std::nothrow) Views;
    if (v) UTL_set_state(gsv, g_slot, v);
  }
  return v;
}

void views_stop(_GsvRec* gsv) {
  delete views(gsv, false);
  UTL_set_state(gsv, g_slot, nullptr);
}

bool current(const View& v, const Partition* p, uint32_t stamp) {
  return v.pnum == p->pnum && v.did == p->did && v.stamp == stamp && v.ev.docs == p->count;
}

// The descriptor stamp the view's check stays good for (-1: none).
int64_t pdd_stamp(const Partition* p) {
  const ZelCollectionRec* c = p->collection;
  return c ? c->pdd_stamp_ns : -1;
}

// A view of an open partition of a collection whose stamp was read while
// the collection's descriptor and every database of the process were as
// they are now serves without opening the partition or reading the stamp
// again: a change to a committed partition (a merge that replaces it, a
// deletion) touches the descriptor, which every search looks at first,
// and a write of this process counts.
bool unchanged(_GsvRec* gsv, const View& v, const Partition* p) {
  return v.pdd_stamp >= 0 && v.pdd_stamp == pdd_stamp(p) && v.writes == VDB_write_count(gsv) &&
         p->state == PART_STATE_OK && p->ddd && p->did && v.pnum == p->pnum && v.did == p->did &&
         v.ev.docs == p->count;
}

}  // namespace

void RETPART_register() {
  g_slot = UTL_state_slot("retpart");
  UTL_register_package(UTL_PKG_UPPER, "retpart", nullptr, views_stop);
}

EvPart* RetPartView(_GsvRec* gsv, Partition* p) {
  if (!p) return nullptr;
  Views* vs = views(gsv, true);
  if (!vs) return nullptr;
  auto kept = vs->map.find(p);
  if (kept != vs->map.end() && kept->second && unchanged(gsv, *kept->second, p))
    return &kept->second->ev;
  // The open reads the did stamp of a partition whose databases are all
  // open: the one the view is checked against.
  uint64_t writes = VDB_write_count(gsv);
  int64_t pdd = pdd_stamp(p);
  uint32_t stamp = 0;
  if (PartDbsOpenStamp(gsv, p, 0, &stamp) < 0 || !p->count) return nullptr;
  std::unique_ptr<View>& slot = vs->map[p];
  if (slot && current(*slot, p, stamp)) {
    slot->pdd_stamp = pdd;
    slot->writes = writes;
    return &slot->ev;
  }
  auto v = std::make_unique<View>();
  v->pnum = p->pnum;
  v->did = p->did;
  v->stamp = stamp;
  v->pdd_stamp = pdd;
  v->writes = writes;
  v->ev.docs = p->count;
  v->ev.partition = p;
  if (FwPostings::Make(gsv, p->did, &v->post) < 0) {
    vs->map.erase(p);
    return nullptr;
  }
  if (v->post) {
    v->ev.postings = v->post.get();
    v->ev.sizes = v->post->Sizes(p->count);
    v->ev.sizes_unknown = !v->ev.sizes;
  }
  slot = std::move(v);
  return &slot->ev;
}

void RetPartForget(_GsvRec* gsv, Partition* part) {
  Views* vs = views(gsv, false);
  if (!vs) return;
  if (part)
    vs->map.erase(part);
  else
    vs->map.clear();
}

std::vector<Partition*> RetPartAll(_GsvRec* gsv) {
  std::vector<Partition*> out;
  uint32_t cursor = 0;
  while (Partition* p = PartLstLoop(gsv, &cursor)) out.push_back(p);
  return out;
}

void RetPartInfoOf(_GsvRec* gsv, Partition* p, RetPartInfo* out) {
  *out = RetPartInfo{};
  out->part = RetPartView(gsv, p);
  out->number = p->pnum;
  out->first_doc = p->first;
  out->time = p->timeMinor;
}

int RetPartList::Next(_GsvRec* gsv, RetPartInfo* out) {
  if (at_ >= parts_.size()) return 0;
  RetPartInfoOf(gsv, parts_[at_++], out);
  return 1;
}

uint32_t RetPartList::Docs() const {
  uint32_t n = 0;
  for (const Partition* p : parts_) n += p->count;
  return n;
}

RetPartByTime::RetPartByTime(_GsvRec* gsv) {
  uint32_t start = 0, end = 0;
  uint16_t n = 0;
  if (PartPkgBegin(gsv, &start, &end, &docs_, &n) == 0) parts_ = n;
}

int RetPartByTime::Next(_GsvRec* gsv, RetPartInfo* out) {
  Partition* p = PartLstLoop(gsv, &cursor_);
  if (!p) return 0;
  RetPartInfoOf(gsv, p, out);
  return 1;
}
