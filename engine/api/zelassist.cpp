// Assist handles (type 7) over the query layer's assist objects (rules in
// zelassist.h).
//
// An assist belongs to its session: it sits in the session's chain
// (`assists`, newest first) and goes with the session, before the
// session's knowledge bases close. It owns the word-list states of its
// collections. Sources cross the interface as KB handles; inside, the
// query layer knows the KB objects behind them, so every source is
// translated on the way in and back on the way out.
//
// An output record is the first member of a block that also holds its
// strings and arrays; the free call deletes the whole block.
#include "engine/api/zelassist.h"

#include <new>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/chr.h"
#include "engine/query/assist.h"
#include "engine/query/kbexp.h"
#include "engine/query/wordlist.h"

struct ZelAssistRec {
  ZelHandle h;  // type 7
  ZelAssistRec* next = nullptr;
  void* user = nullptr;
  ZelEngineRec* engine = nullptr;
  ZelSessionRec* session = nullptr;
  ZelAssist core;
  std::vector<ZelIdxQWord*> lists;  // owned, one per collection
  std::vector<void*> colls;         // the collection of each list
  std::vector<void*> kbs;           // the KB handles, in source order
};

ZelSessionRec* ZelHandleKind<ZelAssistRec>::Session(const ZelAssistRec* a) { return a->session; }
bool ZelHandleKind<ZelAssistRec>::Live(const ZelAssistRec* a) { return a->session != nullptr; }

namespace {

constexpr int kMaxMembers = 64;  // nesting of combined collections

// The instance of the assist an output record names, for its call lock.
template <class Out>
ZelEngineRec* EngineOfOut(const Out* o) {
  return o && o->h.size == sizeof *o ? ZelEngineOf(o->assist) : nullptr;
}

// The guard of a call on an assist: the handle and instance, then the
// record (a call without one passes none).
int Guard(ZelAssistRec* a, const void* arg, size_t size) {
  if (int rc = ZelGuard(a)) return rc;
  if (size && !ZelRecordOk(arg, size)) return ZEL_ERR_RECORD;
  return 0;
}

_GsvRec* Gsv(const ZelAssistRec* a) { return a->engine->gsv; }

std::string Import(ZelAssistRec* a, const char* t) {
  if (!t) return {};
  auto* map = static_cast<VduCharMap*>(a->session->charmap);
  if (!map) return t;
  char* in = VduStrImport(Gsv(a), map, t);
  std::string s = in ? in : "";
  VduStrFree(Gsv(a), in);
  return s;
}

std::string Export(ZelAssistRec* a, const std::string& t) {
  auto* map = static_cast<VduCharMap*>(a->session->charmap);
  if (!map) return t;
  char* out = VduStrExport(Gsv(a), map, t.c_str());
  std::string s = out ? out : "";
  VduStrFree(Gsv(a), out);
  return s;
}

void DropLists(ZelAssistRec* a) {
  for (ZelIdxQWord* wl : a->lists) ZelIdxAssistFree(Gsv(a), wl);
  a->lists.clear();
  a->colls.clear();
}

void Destroy(ZelAssistRec* a) {
  _GsvRec* gsv = Gsv(a);
  DropLists(a);
  a->~ZelAssistRec();
  ZelObjFreeX(gsv, a);
}

void Unlink(ZelAssistRec* a) {
  for (void** pp = &a->session->assists; *pp;
       pp = reinterpret_cast<void**>(&static_cast<ZelAssistRec*>(*pp)->next))
    if (*pp == a) {
      *pp = a->next;
      return;
    }
}

int FreeHandle(_GsvRec*, void* h) {
  auto* a = static_cast<ZelAssistRec*>(h);
  if (a->session) Unlink(a);
  Destroy(a);
  return 0;
}

// The plain collections of c (a combined one gives its members).
bool Flatten(void* h, int depth, std::vector<ZelCollectionRec*>* out) {
  auto* c = static_cast<ZelCollectionRec*>(h);
  if (!c || c->h.type != ZEL_H_COLLECTION || depth > kMaxMembers) return false;
  if (c->members.count == 0) {
    out->push_back(c);
    return true;
  }
  for (int i = 0; i < c->members.count; i++)
    if (!Flatten(c->members.items[i], depth + 1, out)) return false;
  return true;
}

// The handles a count and array stand for (0: the session's; ZEL_NONE:
// none). -14 a count without an array.
int Pick(uint16_t count, void* const* given, const ZelArray& session, std::vector<void*>* out) {
  out->clear();
  if (count == ZEL_NONE) return 0;
  if (count && !given) return ZEL_ERR_POINTER;
  void* const* items = count ? given : session.items;
  int n = count ? count : session.count;
  out->assign(items, items + n);
  return 0;
}

int Apply(ZelAssistRec* a, const _ZelAssistSettings& s) {
  _GsvRec* gsv = Gsv(a);
  std::vector<void*> colls, kbs;
  if (int rc = Pick(s.coll_count, s.colls, a->session->collections, &colls)) return rc;
  if (int rc = Pick(s.kb_count, s.kbs, a->session->kbs, &kbs)) return rc;
  std::vector<ZelCollectionRec*> plain;
  for (void* c : colls)
    if (!Flatten(c, 0, &plain)) return ZEL_ERR_RECORD;
  std::vector<KbObject*> objects;
  for (void* k : kbs) {
    KbObject* kb = ZelKBObject(k);
    if (!kb) return ZEL_ERR_RECORD;
    objects.push_back(kb);
  }
  DropLists(a);
  for (ZelCollectionRec* c : plain) {
    ZelIdxQWord* wl = nullptr;
    if (!c->path || ZelIdxAssistNew(gsv, c->path, &wl) != 0) continue;
    a->lists.push_back(wl);
    a->colls.push_back(c);
  }
  a->kbs = kbs;
  a->user = s.user;
  return IZelAssistSetInfo(gsv, &a->core, a->lists, objects);
}

// A public source as the query layer knows it (0 when it is none of the
// assist's), and back.
intptr_t Inward(ZelAssistRec* a, intptr_t source) {
  if (source < 0) return source;
  for (void* k : a->kbs)
    if (reinterpret_cast<intptr_t>(k) == source) return reinterpret_cast<intptr_t>(ZelKBObject(k));
  return 0;
}

intptr_t Outward(ZelAssistRec* a, intptr_t source) {
  if (source < 0) return source;
  for (void* k : a->kbs)
    if (reinterpret_cast<intptr_t>(ZelKBObject(k)) == source) return reinterpret_cast<intptr_t>(k);
  return 0;
}

// Runs the callback of a request (shape 10) and hands the output over.
template <class Arg, class Out, class FreeFn>
int Deliver(ZelAssistRec* a, const Arg* arg, int rc, Out* o, Out** out, FreeFn free_out) {
  rc = ZelSysErrorX(a->engine, rc);
  if (rc < 0 && o) free_out(o), o = nullptr;
  if (arg->cb) {
    ZelMakeCallBackX(Gsv(a), ZEL_CB_10, arg->cb, reinterpret_cast<intptr_t>(arg->cb_arg),
                     reinterpret_cast<intptr_t>(o), 0, 0, rc);
    if (!out) free_out(o), o = nullptr;
  }
  if (out) *out = o;
  return rc;
}

template <class Arg, class Out>
int Begin(ZelAssistRec* a, const Arg* arg, Out** out) {
  bool cb = arg && arg->h.size >= sizeof *arg && arg->cb;
  if (!out && !cb) return ZEL_ERR_POINTER;
  if (out) *out = nullptr;
  return Guard(a, arg, sizeof(Arg));
}

struct InfoBlock {
  _ZelAssistGetInfoOut out{};
  std::vector<intptr_t> sources;
};
struct BrowseBlock {
  _ZelAssistBrowseOut out{};
  std::vector<std::string> words;
  std::vector<const char*> ptrs;
};
struct FindBlock {
  _ZelAssistFindOut out{};
  std::vector<std::string> names;
  std::vector<const char*> ptrs;
  std::vector<intptr_t> sources;
};
struct ExpandBlock {
  _ZelAssistExpandOut out{};
  _GsvRec* gsv = nullptr;
  std::string key, query;
};

// Each node's label for the application, in the session's character set.
int ExportLabels(ZelAssistRec* a, ZelKBGraph* g) {
  auto* map = static_cast<VduCharMap*>(a->session->charmap);
  for (KbGraphNode& n : g->nodes)
    if (!(n.text = ZelKBGraphStrcpy(Gsv(a), g, n.label.c_str(), map))) return ZEL_ERR_NOMEM;
  return 0;
}

template <class Block, class Out>
Block* BlockOf(Out* o) {
  return reinterpret_cast<Block*>(o);  // the output is the block's first member
}

template <class Out>
void Head(Out& o, ZelAssistRec* a) {
  ZelRecInit(&o);
  o.assist = a;
}

}  // namespace

void ZelAssistRegister() { ZelSysFreeSet(ZEL_H_ASSIST, FreeHandle); }

void zelAssistFreeAll(ZelSessionRec* s) {
  while (s->assists) FreeHandle(s->engine->gsv, s->assists);
}

int ZelAssistNew(ZelSessionRec* s, ZelAssistRec** out, const _ZelAssistSettings* arg) {
  ZelCallScope scope(ZelEngineOf(s));
  if (!out) return ZEL_ERR_POINTER;
  *out = nullptr;
  if (int rc = ZelGuard(s, arg, sizeof(_ZelAssistSettings))) return rc;
  _GsvRec* gsv = s->engine->gsv;
  void* mem = ZelObjAllocX(gsv, sizeof(ZelAssistRec), ZEL_H_ASSIST);
  if (!mem) return ZelSysErrorX(s->engine, ZEL_ERR_NOMEM);
  auto* a = new (mem) ZelAssistRec;
  a->h = {ZEL_H_ASSIST, nullptr};
  a->engine = s->engine;
  a->session = s;
  int rc = Apply(a, *arg);
  if (rc < 0) {
    Destroy(a);
    return ZelSysErrorX(s->engine, rc);
  }
  a->next = static_cast<ZelAssistRec*>(s->assists);
  s->assists = a;
  *out = a;
  return 0;
}

int ZelAssistFree(ZelAssistRec* a) {
  ZelCallScope scope(ZelEngineOf(a));
  if (int rc = Guard(a, nullptr, 0)) return rc;
  bool listed = false;
  for (auto* p = static_cast<ZelAssistRec*>(a->session->assists); p && !listed; p = p->next)
    listed = p == a;
  if (!listed) return ZEL_ERR_NOTOWNED;
  // The record is gone once the free has run: its engine is taken first.
  ZelEngineRec* e = a->engine;
  return ZelSysErrorX(e, ZelSysFreeOrQueue(e, a));
}

int ZelAssistSetInfo(ZelAssistRec* a, const _ZelAssistSettings* arg) {
  ZelCallScope scope(ZelEngineOf(a));
  if (int rc = Guard(a, arg, sizeof(_ZelAssistSettings))) return rc;
  return ZelSysErrorX(a->engine, Apply(a, *arg));
}

int ZelAssistGetInfo(ZelAssistRec* a, const _ZelAssistGetInfoArg* arg, _ZelAssistGetInfoOut** out) {
  ZelCallScope scope(ZelEngineOf(a));
  if (int rc = Begin(a, arg, out)) return rc;
  auto* b = new (std::nothrow) InfoBlock;
  if (!b)
    return Deliver(a, arg, ZEL_ERR_NOMEM, (_ZelAssistGetInfoOut*)nullptr, out,
                   ZelAssistGetInfoFree);
  Head(b->out, a);
  b->out.user = a->user;
  for (size_t i = 0; i < a->lists.size(); i++)
    if (a->lists[i] == a->core.wordList) {
      b->out.has_words = ZEL_YES;
      b->out.words_coll = a->colls[i];
    }
  for (intptr_t s : a->core.sources) b->sources.push_back(Outward(a, s));
  b->out.nsources = uint16_t(b->sources.size());
  b->out.sources = b->sources.data();
  return Deliver(a, arg, 0, &b->out, out, ZelAssistGetInfoFree);
}

int ZelAssistGetInfoFree(_ZelAssistGetInfoOut* o) {
  ZelCallScope scope(EngineOfOut(o));
  if (!o) return 0;
  if (o->h.size != sizeof *o) return ZEL_ERR_RECORD;
  if (!ZelHandleOk(o->assist)) return ZEL_ERR_HANDLE;
  delete BlockOf<InfoBlock>(o);
  return 0;
}

int ZelAssistBrowse(ZelAssistRec* a, const _ZelAssistBrowseArg* arg, _ZelAssistBrowseOut** out) {
  ZelCallScope scope(ZelEngineOf(a));
  if (int rc = Begin(a, arg, out)) return rc;
  if (!arg->source) return ZEL_ERR_FIELD;
  AssistBrowse req;
  req.source = Inward(a, arg->source);
  if (!req.source) return ZelSysErrorX(a->engine, ZEL_ERR_POINTER);
  req.mode = arg->mode;
  req.start = Import(a, arg->start);
  req.position = arg->position;
  req.before = arg->before;
  req.max = arg->max;
  AssistBrowseOut r;
  int rc = IZelAssistBrowse(Gsv(a), &a->core, req, &r);
  BrowseBlock* b = rc < 0 ? nullptr : new (std::nothrow) BrowseBlock;
  if (rc >= 0 && !b) rc = ZEL_ERR_NOMEM;
  if (!b) return Deliver(a, arg, rc, (_ZelAssistBrowseOut*)nullptr, out, ZelAssistBrowseFree);
  Head(b->out, a);
  b->out.source = arg->source;
  b->out.total = int32_t(r.total);
  b->out.mode = r.mode;
  b->out.position = r.position;
  b->out.span = r.span;
  b->out.exact = r.exact;
  for (const std::string& w : r.words) b->words.push_back(Export(a, w));
  for (const std::string& w : b->words) b->ptrs.push_back(w.c_str());
  b->out.count = uint32_t(b->ptrs.size());
  b->out.words = b->ptrs.data();
  return Deliver(a, arg, rc, &b->out, out, ZelAssistBrowseFree);
}

int ZelAssistBrowseFree(_ZelAssistBrowseOut* o) {
  ZelCallScope scope(EngineOfOut(o));
  if (!o) return 0;
  if (o->h.size != sizeof *o) return ZEL_ERR_RECORD;
  if (!ZelHandleOk(o->assist)) return ZEL_ERR_HANDLE;
  delete BlockOf<BrowseBlock>(o);
  return 0;
}

int ZelAssistFind(ZelAssistRec* a, const _ZelAssistFindArg* arg, _ZelAssistFindOut** out) {
  ZelCallScope scope(ZelEngineOf(a));
  if (int rc = Begin(a, arg, out)) return rc;
  if (!arg->query) return ZEL_ERR_FIELD;
  if (arg->source_count && !arg->sources) return ZEL_ERR_POINTER;
  std::vector<intptr_t> all = a->core.sources, chosen;
  for (int i = 0; i < arg->source_count; i++)
    if (intptr_t s = Inward(a, arg->sources[i])) chosen.push_back(s);
  if (arg->source_count) a->core.sources = chosen;
  std::vector<std::string> names;
  std::vector<intptr_t> sources;
  int rc = IZelAssistFind(Gsv(a), &a->core, Import(a, arg->query).c_str(),
                          arg->max > 0 ? arg->max : 0, &names, &sources);
  a->core.sources = all;
  FindBlock* b = rc < 0 ? nullptr : new (std::nothrow) FindBlock;
  if (rc >= 0 && !b) rc = ZEL_ERR_NOMEM;
  if (!b) return Deliver(a, arg, rc, (_ZelAssistFindOut*)nullptr, out, ZelAssistFindFree);
  Head(b->out, a);
  for (const std::string& n : names) b->names.push_back(Export(a, n));
  for (const std::string& n : b->names) b->ptrs.push_back(n.c_str());
  for (intptr_t s : sources) b->sources.push_back(Outward(a, s));
  b->out.count = uint32_t(b->ptrs.size());
  b->out.names = b->ptrs.data();
  b->out.sources = b->sources.data();
  return Deliver(a, arg, rc, &b->out, out, ZelAssistFindFree);
}

int ZelAssistFindFree(_ZelAssistFindOut* o) {
  ZelCallScope scope(EngineOfOut(o));
  if (!o) return 0;
  if (o->h.size != sizeof *o) return ZEL_ERR_RECORD;
  if (!ZelHandleOk(o->assist)) return ZEL_ERR_HANDLE;
  delete BlockOf<FindBlock>(o);
  return 0;
}

int ZelAssistExpand(ZelAssistRec* a, const _ZelAssistExpandArg* arg, _ZelAssistExpandOut** out) {
  ZelCallScope scope(ZelEngineOf(a));
  if (int rc = Begin(a, arg, out)) return rc;
  if (!arg->key && !arg->query) return ZEL_ERR_FIELD;
  if (arg->key && arg->query) return ZEL_ERR_POINTER;
  std::string key = Import(a, arg->key), query = Import(a, arg->query);
  AssistExpandReq req;
  req.key = arg->key ? key.c_str() : nullptr;
  req.query = arg->query ? query.c_str() : nullptr;
  req.source = arg->source ? Inward(a, arg->source) : 0;
  req.depth = arg->depth;
  if (arg->source && !req.source) return ZelSysErrorX(a->engine, ZEL_ERR_POINTER);
  ZelKBGraph* g = nullptr;
  int rc = IZelAssistExpand(Gsv(a), &a->core, req, &g);
  if (rc >= 0 && g) rc = ExportLabels(a, g);
  ExpandBlock* b = rc < 0 ? nullptr : new (std::nothrow) ExpandBlock;
  if (rc >= 0 && !b) rc = ZEL_ERR_NOMEM;
  if (!b) {
    if (g) ZelKBGraphFree(Gsv(a), g);
    return Deliver(a, arg, rc, (_ZelAssistExpandOut*)nullptr, out, ZelAssistExpandFree);
  }
  Head(b->out, a);
  b->gsv = Gsv(a);
  b->key = Export(a, key);
  b->query = Export(a, query);
  b->out.key = arg->key ? b->key.c_str() : nullptr;
  b->out.query = arg->query ? b->query.c_str() : nullptr;
  b->out.source = arg->source;
  b->out.graph = g;
  return Deliver(a, arg, rc, &b->out, out, ZelAssistExpandFree);
}

int ZelAssistExpandFree(_ZelAssistExpandOut* o) {
  ZelCallScope scope(EngineOfOut(o));
  if (!o) return 0;
  if (o->h.size != sizeof *o) return ZEL_ERR_RECORD;
  if (!ZelHandleOk(o->assist)) return ZEL_ERR_HANDLE;
  ExpandBlock* b = BlockOf<ExpandBlock>(o);
  if (o->graph) ZelKBGraphFree(b->gsv, o->graph);
  delete b;
  return 0;
}
