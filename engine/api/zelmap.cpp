// Virtual collections: map files that group other collections under one
// handle (kind 3, read-only, no directory of its own).
//
// Map file (configuration text):
//   virtual-collection: <name>          root; the value names the collection
//   {
//   node: <child name>                  any number, in order
//   {
//   collection-path: <path>             a collection or a further map file,
//                                       relative to the map file's folder
//   host-name: <host>                   remote nodes: skipped (-26302)
//   }
//   }
// A node with neither opens the collection of that name when one is open
// (-26299), else becomes a nested virtual collection of its own nodes.
//
// A child that was open already (found by its path or its name) belongs
// to whoever opened it: the virtual collection takes a hold on it (its use
// count) instead, and closing the virtual collection gives the hold back
// and leaves it open (zelidx.cpp).
//
// Children are opened with create off, search-only service, not joining
// the session, and the virtual collection's application data and
// callbacks. A bad node is skipped (reported); only a missing map file or
// memory fails the open. A child that is the virtual collection itself or
// one of the collections being opened above it is refused (-26301): a map
// that names itself, or A -> B -> A, opens without the loop.
//
// Descendants: one for each child plus the child's own descendants.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/base/config/cdb.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"

namespace fs = std::filesystem;

namespace {

const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
enum { K_ROOT = 1, K_NODE };
// A node's children ("collection-path", "host-name", nested "node") are
// read by name.
const CdbSchemaKeyword kNodeRow = {"node", K_NODE, 1, 1, kStr, nullptr, CDBF_REPEAT | CDBF_ANYCHILD,
                                   -1};
const CdbSchemaKeyword* const kRootRows[] = {&kNodeRow, nullptr};
const CdbSchemaKeyword kRootRow = {"virtual-collection", K_ROOT, 0, 1, kStr, kRootRows,
                                   CDBF_ANYCHILD,        -1};
CdbSchema kSchema[] = {&kRootRow, nullptr};

// The collections whose children are being read, outermost first.
thread_local std::vector<ZelCollectionRec*> t_opening;

_GsvRec* Gsv(ZelCollectionRec* c) { return c->session->engine->gsv; }

bool Opening(ZelCollectionRec* c) {
  for (ZelCollectionRec* o : t_opening)
    if (o == c) return true;
  return false;
}

ZelCollectionRec* OpenByName(ZelEngineRec* e, const char* name) {
  for (ZelCollectionRec* c = e->open_colls; c; c = c->next_open)
    if (c->name && strcasecmp(c->name, name) == 0) return c;
  return nullptr;
}

// A nested virtual collection without a file.
ZelCollectionRec* NewNested(ZelCollectionRec* vc, const char* name) {
  ZelEngineRec* e = vc->session->engine;
  _GsvRec* gsv = e->gsv;
  auto* c =
      static_cast<ZelCollectionRec*>(ZelObjAllocX(gsv, sizeof(ZelCollectionRec), ZEL_H_COLLECTION));
  if (!c) return nullptr;
  c->session = vc->session;
  c->kind = c->access = ZEL_KIND_MAP;
  c->read_only = 1;
  c->svc_level = ZEL_SVC_SEARCH;
  c->use_count = 1;
  c->stop_mtime_ns = c->pdd_stamp_ns = -1;
  c->appdata = vc->appdata;
  c->status_cb = vc->status_cb;
  c->status_arg = vc->status_arg;
  c->status_mask = vc->status_mask;
  c->next_open = e->open_colls;
  e->open_colls = c;
  c->given_path = ZelStrDup(gsv, "");
  c->path = ZelStrDup(gsv, "");
  c->name = ZelStrDup(gsv, name);
  if (!c->given_path || !c->path || !c->name || ZelIdxInitBuiltinModes(c) < 0 ||
      ZelArrayAppendX(gsv, &vc->session->opened_colls, c) < 0) {
    ZelIdxClose(c);
    return nullptr;
  }
  c->mode = c->modes;
  PolicyMode* def = nullptr;
  if (ZelIdxFindMode(c, kZelModeDefault, &def, 0) == 0) c->mode = def;
  for (PolicyMode* m = c->modes; m; m = m->next) {
    m->read_only = 1;
    m->work_interval = m->disk_free_interval = m->maintenance_interval = m->housekeeping_interval =
        -1;
  }
  return c;
}

int ReadChildren(ZelCollectionRec* vc, CdbKw* kw, const std::string& dir);

// Opens the child of a node with a collection path; null when skipped.
// *held: the child was open already.
ZelCollectionRec* OpenPath(ZelCollectionRec* vc, const char* node, const char* value,
                           const std::string& dir, bool* held) {
  ZelEngineRec* e = vc->session->engine;
  _GsvRec* gsv = e->gsv;
  bool map = ZelIdxIsMapFile(value);
  std::string v = value[0] == '@' ? value + 1 : value;
  std::string full = v[0] == '/' ? v : dir + "/" + v;
  if (!map) {
    std::string canon = ZelIdxCanonical(full.c_str());
    if (ZelCollectionRec* open = ZelIdxFindOpen(e, canon.c_str())) {
      if (!open->name || strcasecmp(open->name, node) != 0) {
        MSG_message(gsv, MC_ERROR, MN_ZEL_MAP_NAME, open->name ? open->name : "", node);
        MSG_message(gsv, MC_ERROR, MN_ZEL_MAP_CHILD, node);
        return nullptr;
      }
      *held = true;
      return open;
    }
  } else {
    full = "@" + full;
  }
  _ZelCollectionOpenArg a{};
  ZelRecInit(&a);
  a.appdata = vc->appdata;
  a.path = full.c_str();
  a.create = ZEL_NO;
  a.reserved = ZEL_NO;
  a.svc_level = ZEL_SVC_SEARCH;
  a.join = ZEL_NO;
  a.state_cb = vc->status_cb;
  a.state_arg = vc->status_arg;
  a.cb_mask = uint16_t(vc->status_mask);
  a.cb2 = vc->cb2;
  a.cb2_arg = vc->cb2_arg;
  a.cb3 = vc->cb3;
  a.cb3_arg = vc->cb3_arg;
  ZelCollectionRec* child = nullptr;
  int rc = IZelCollectionOpen(gsv, vc->session, &child, &a);
  if (rc < 0 || !child) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_MAP_CHILD, node);
    return nullptr;
  }
  *held = rc == ZEL_OPEN_ALREADY;
  return child;
}

// One node: the child collection, or null when the node is skipped.
// *held: the child was open already.
ZelCollectionRec* Child(ZelCollectionRec* vc, CdbKw* node, const std::string& dir, bool* held) {
  _GsvRec* gsv = Gsv(vc);
  const char* name = CDB_get_argval_raw(gsv, node, 1);
  if (!name) name = "";
  CdbKw* path = CDBN_get_childkw(gsv, node, "collection-path", 0);
  CdbKw* host = CDBN_get_childkw(gsv, node, "host-name", 0);
  ZelCollectionRec* child = nullptr;
  if (path && CDB_get_argval_raw(gsv, path, 1)) {
    child = OpenPath(vc, name, CDB_get_argval_raw(gsv, path, 1), dir, held);
  } else if (host) {
    const char* h = CDB_get_argval_raw(gsv, host, 1);
    MSG_message(gsv, MC_WARNING, MN_ZEL_MAP_REMOTE, h ? h : "");
    return nullptr;
  } else if ((child = OpenByName(vc->session->engine, name))) {
    MSG_message(gsv, MC_WARNING, MN_ZEL_MAP_REUSED, name);
    *held = true;
  } else {
    child = NewNested(vc, name);
    if (!child) return nullptr;
    t_opening.push_back(child);
    ReadChildren(child, node, dir);
    t_opening.pop_back();
  }
  if (child && (child == vc || Opening(child))) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_MAP_CHILD, name);
    return nullptr;
  }
  return child;
}

int ReadChildren(ZelCollectionRec* vc, CdbKw* kw, const std::string& dir) {
  _GsvRec* gsv = Gsv(vc);
  for (CdbKw* node = CDBN_get_childkw(gsv, kw, "node", 0); node; node = node->next) {
    if (!node->name || strcasecmp(node->name, "node") != 0) continue;
    bool held = false;
    ZelCollectionRec* child = Child(vc, node, dir, &held);
    if (!child) continue;
    const char* name = CDB_get_argval_raw(gsv, node, 1);
    if (name && (!child->name || strcmp(child->name, name) != 0)) {
      char* n = ZelStrDup(gsv, name);
      if (!n) return MSG_message(gsv, MC_ERROR, MN_ZEL_MAP_NOMEM, vc->name);
      ZelStrFree(gsv, child->name);
      child->name = n;
    }
    if (ZelArrayAppendX(gsv, &vc->members, child) < 0)
      return MSG_message(gsv, MC_ERROR, MN_ZEL_MAP_NOMEM, vc->name);
    if (held) child->use_count++;
    vc->descendants = uint16_t(vc->descendants + child->descendants + 1);
  }
  return 0;
}

}  // namespace

int zelIdxMapFileParse(ZelCollectionRec* vc, const char* path) {
  _GsvRec* gsv = Gsv(vc);
  if (!IO_isfile(gsv, path)) return MSG_message(gsv, MC_ERROR, MN_ZEL_MAP_MISSING, path);
  CDB* cdb = nullptr;
  CdbKw* root = nullptr;
  if (CDB_readparse(gsv, &cdb, path, 0, kSchema, &root, "virtual-collection") < 0 || !root)
    return MSG_FAIL;
  if (const char* name = CDB_get_argval_raw(gsv, root, 1)) {
    char* n = ZelStrDup(gsv, name);
    if (!n) {
      CDB_destroy(gsv, cdb);
      return MSG_message(gsv, MC_ERROR, MN_ZEL_MAP_NOMEM, path);
    }
    ZelStrFree(gsv, vc->name);
    vc->name = n;
  }
  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  t_opening.push_back(vc);
  int rc = ReadChildren(vc, root, dir);
  t_opening.pop_back();
  CDB_destroy(gsv, cdb);
  return rc;
}

int zelIdxMapGetLeafColl(ZelCollectionRec* c, ZelCollectionRec** out, int* count) {
  if (c->state != ZEL_STATE_ACTIVE) return 0;
  if (c->kind != ZEL_KIND_MAP) {
    if (out) out[*count] = c;
    (*count)++;
    return 0;
  }
  for (uint16_t i = 0; i < c->members.count; i++)
    zelIdxMapGetLeafColl(static_cast<ZelCollectionRec*>(c->members.items[i]), out, count);
  return 0;
}

namespace {

struct InfoFill {
  ZelCollectionChild** slots;
  ZelCollectionChild* recs;
  size_t next_slot = 0, next_rec = 0, total = 0;
};

ZelCollectionChild** FillLevel(InfoFill& f, ZelCollectionRec* c, int depth, uint16_t* n) {
  size_t k = c->members.count;
  if (f.next_slot + k > f.total) k = f.total - f.next_slot;
  ZelCollectionChild** level = f.slots + f.next_slot;
  f.next_slot += k;
  for (size_t i = 0; i < k; i++) {
    auto* child = static_cast<ZelCollectionRec*>(c->members.items[i]);
    ZelCollectionChild* r = &f.recs[f.next_rec++];
    level[i] = r;
    r->name = child->name;
    r->handle = child;
    if (depth > 1 && child->kind == ZEL_KIND_MAP && child->members.count)
      r->children = FillLevel(f, child, depth - 1, &r->nchildren);
  }
  *n = uint16_t(k);
  return level;
}

}  // namespace

int zelIdxMapGetInfo(ZelCollectionRec* c, int depth, uint16_t* count, ZelCollectionChild*** out) {
  _GsvRec* gsv = Gsv(c);
  *count = 0;
  *out = nullptr;
  if (depth <= 0 || !c->members.count) return 0;
  size_t total = depth == 1 ? c->members.count : c->descendants;
  if (total < c->members.count) total = c->members.count;
  size_t bytes = total * (sizeof(ZelCollectionChild*) + sizeof(ZelCollectionChild));
  void* block = HEAP_alloc(gsv, gsv->heap0, bytes, 13);
  if (!block) return MSG_FAIL;
  memset(block, 0, bytes);
  InfoFill f;
  f.slots = static_cast<ZelCollectionChild**>(block);
  f.recs = reinterpret_cast<ZelCollectionChild*>(f.slots + total);
  f.total = total;
  *out = FillLevel(f, c, depth, count);
  return 0;
}

void zelIdxMapGetInfoFree(ZelEngineRec* e, ZelCollectionChild** children) {
  if (children) HEAP_free(e->gsv, e->gsv->heap0, children);
}
