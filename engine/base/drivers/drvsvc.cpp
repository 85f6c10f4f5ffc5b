/*
** Interface services used by every engine layer: the application-callback
** dispatcher, handle objects, output records, handle arrays, the per-call
** error record, the deferred-free list and the registration of an
** application's drivers.  Declared in engine/base/drivers/zelsvc.h; built
** with the foundation so that the lower layers link them.
**
** Objects, output records and array storage come from the default heap in
** colour 13.  Array items are pointer-sized.
*/
#include <cstring>
#include <deque>
#include <utility>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/drivers/zelsvc.h"
#include "engine/base/config/cdb.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"

namespace {
const int kColour = 13;
const int kArrayMax = 65535; /* capacity is 16-bit */
}  // namespace

/* ------------------------------------------------------------------ */
/* Callbacks                                                           */

int ZelMakeCallBackX(_GsvRec* gsv, int shape, ZelAnyFn fn, intptr_t a1,
                     intptr_t a2, intptr_t a3, intptr_t a4, int a5) {
  if (!fn) return MSG_FAIL;
  switch (shape) {
    case ZEL_CB_8: case ZEL_CB_10: case ZEL_CB_12: case ZEL_CB_14:
    case ZEL_CB_16:
      break;
    default:
      return MSG_FAIL;
  }
  ZelEngineRec* eng = gsv ? gsv->engine : nullptr;
  if (eng) eng->cb_depth++;

  /* Save the calling task's engine state. */
  UtlTaskRec* rec = UTL_task_rec(gsv);
  UtlTaskRec saved{};
  if (rec) saved = *rec;

  int16_t v5 = static_cast<int16_t>(a5);
  long r = 0;
  switch (shape) {
    case ZEL_CB_8:
      r = reinterpret_cast<ZelCbFn8>(fn)(a1, a2);
      break;
    case ZEL_CB_10:
      r = reinterpret_cast<ZelCbFn10>(fn)(a1, a2, v5);
      break;
    case ZEL_CB_12:
      r = reinterpret_cast<ZelCbFn12>(fn)(a1, a2, a3);
      break;
    case ZEL_CB_14:
      r = reinterpret_cast<ZelCbFn14>(fn)(a1, a2, a3, v5);
      break;
    case ZEL_CB_16:
      r = reinterpret_cast<ZelCbFn16>(fn)(a1, a2, a3, a4);
      break;
  }

  rec = UTL_task_rec(gsv);
  if (rec) *rec = saved;
  if (eng && eng->cb_depth > 0) eng->cb_depth--;
  return static_cast<int16_t>(static_cast<uint16_t>(r));
}

namespace {
ZelYieldCheckFn g_yield_check = nullptr;
}  // namespace

void ZelSetTaskYield(ZelYieldCheckFn fn) { g_yield_check = fn; }

int ZelTaskYield(_GsvRec* gsv) {
  return g_yield_check ? g_yield_check(gsv) : 0;
}

/* ------------------------------------------------------------------ */
/* Error record                                                        */

void ZelSysRecordError(_GsvRec* gsv, int code) {
  if (UtlTaskRec* t = UTL_task_rec(gsv)) t->code = code;
}

int ZelSysRecordedError(_GsvRec* gsv) {
  UtlTaskRec* t = UTL_task_rec(gsv);
  return t ? t->code : 0;
}

int ZelSysErrorX(ZelEngineRec* engine, int result) {
  UtlTaskRec* t = engine ? UTL_task_rec(engine->gsv) : nullptr;
  if (t) {
    if (result == -2 && t->code != 0) result = t->code;
    t->code = 0;
    t->search = nullptr;
  }
  return static_cast<int16_t>(static_cast<uint16_t>(result));
}

int ZelSysFreeListAppend(ZelEngineRec* engine, void* handle) {
  auto* h = static_cast<ZelHandle*>(handle);
  if (!engine || !h || h->link) return ZEL_ERR_HANDLE;
  if (!engine->h.link) engine->h.link = ZelFreeListEnd();
  h->link = engine->h.link;
  engine->h.link = h;
  return 0;
}

/* ------------------------------------------------------------------ */
/* Objects and output records                                          */

/* The handle book: every object made by ZelObjAllocX while it lives (with
** its kernel record), and the addresses of objects freed since, so that a
** guard refuses a stale handle without reading memory the heap may have
** given back (a heap returns empty segments, and an instance's heaps go
** with it).  An address leaves the freed set when an object is made there
** again; the set keeps at most kFreedMax addresses, the oldest going
** first.  Every public call looks its handles up here, from every thread
** at once, so the book is cut by address into shards of their own lock,
** and a look-up shares its shard with the others. */
namespace {
const size_t kShards = 64;
const size_t kFreedMax = (size_t(1) << 16) / kShards; /* a shard's share */
struct alignas(64) HandleShard {
  std::shared_mutex m;
  std::unordered_map<const void*, const _GsvRec*> live;
  std::unordered_map<const void*, uint64_t> freed; /* address, when */
  std::deque<std::pair<const void*, uint64_t>> order; /* oldest first;
                                     entries of addresses made again stay
                                     until they reach the front */
  uint64_t clock = 0;
  void Retire(const void* p) {
    freed[p] = ++clock;
    order.emplace_back(p, clock);
    while (freed.size() > kFreedMax || order.size() > 2 * kFreedMax) {
      auto [q, when] = order.front();
      order.pop_front();
      auto it = freed.find(q);
      if (it != freed.end() && it->second == when) freed.erase(it);
    }
  }
};
HandleShard* Book() {
  static HandleShard* book = new HandleShard[kShards]; /* lives as long as the process */
  return book;
}
HandleShard& ShardOf(const void* p) {
  uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(p)) >> 4;
  return Book()[(a * 0x9E3779B97F4A7C15ull) >> 58]; /* the top 6 bits: 64 shards */
}
static_assert(kShards == 64, "ShardOf takes 6 bits");
}  // namespace

void* ZelObjAllocX(_GsvRec* gsv, size_t size, uint32_t type) {
  if (size < sizeof(ZelHandle)) size = sizeof(ZelHandle);
  auto* h = static_cast<ZelHandle*>(
      HEAP_alloc_huge(gsv, gsv->heap0, size, kColour));
  if (!h) {
    ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    return nullptr;
  }
  h->type = type;
  h->link = nullptr;
  HandleShard& b = ShardOf(h);
  std::lock_guard<std::shared_mutex> lock(b.m);
  b.live[h] = gsv;
  b.freed.erase(h);
  return h;
}

void ZelObjFreeX(_GsvRec* gsv, void* obj) {
  if (!obj) return;
  {
    HandleShard& b = ShardOf(obj);
    std::lock_guard<std::shared_mutex> lock(b.m);
    b.live.erase(obj);
    b.Retire(obj);
  }
  static_cast<ZelHandle*>(obj)->type = 0;
  HEAP_free_huge(gsv, gsv->heap0, obj);
}

bool ZelObjFreed(const void* obj) {
  HandleShard& b = ShardOf(obj);
  std::shared_lock<std::shared_mutex> lock(b.m);
  return b.freed.count(obj) != 0;
}

void ZelObjForget(const _GsvRec* gsv) {
  HandleShard* book = Book();
  for (size_t i = 0; i < kShards; i++) {
    HandleShard& b = book[i];
    std::lock_guard<std::shared_mutex> lock(b.m);
    for (auto it = b.live.begin(); it != b.live.end();) {
      if (it->second != gsv) {
        ++it;
        continue;
      }
      b.Retire(it->first);
      it = b.live.erase(it);
    }
  }
}

void* ZelOutAllocX(_GsvRec* gsv, size_t size) {
  if (size < sizeof(ZelRecHeader)) size = sizeof(ZelRecHeader);
  if (size > 0xFFFF) {
    ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    return nullptr;
  }
  auto* p = static_cast<unsigned char*>(
      HEAP_alloc_huge(gsv, gsv->heap0, size, kColour));
  if (!p) {
    ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    return nullptr;
  }
  auto* hdr = reinterpret_cast<ZelRecHeader*>(p);
  hdr->size = static_cast<uint16_t>(size);
  hdr->magic = ZEL_REC_MAGIC;
  hdr->version = ZEL_REC_VERSION;
  return p;
}

void ZelOutFreeX(_GsvRec* gsv, void* rec) {
  if (rec) HEAP_free_huge(gsv, gsv->heap0, rec);
}

/* ------------------------------------------------------------------ */
/* Arrays                                                              */

int ZelArrayAppendX(_GsvRec* gsv, ZelArray* array, void* value) {
  if (!array) return MSG_FAIL;
  if (array->count >= array->capacity) {
    int cap = array->capacity + 4;
    void** items = cap > kArrayMax
                       ? nullptr
                       : static_cast<void**>(HEAP_realloc_huge(
                             gsv, gsv->heap0, array->items,
                             sizeof(void*) * cap, kColour));
    if (!items) {
      ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
      return MSG_FAIL;
    }
    array->items = items;
    array->capacity = static_cast<uint16_t>(cap);
  }
  array->items[array->count++] = value;
  return 0;
}

int ZelArrayCopyX(_GsvRec* gsv, uint32_t type, ZelArray* array, int n,
                  void* const* values) {
  if (!array || n < 0) return MSG_FAIL;
  // Every value is checked, and the new items allocated, before the array
  // changes: on any failure the caller's array is untouched.
  if (values && type != 0) {
    for (int i = 0; i < n; i++) {
      auto* h = static_cast<const ZelHandle*>(values[i]);
      if (!h || h->type != type) {
        ZelSysRecordError(gsv, ZEL_ERR_HANDLE);
        return MSG_FAIL;
      }
    }
  }
  if (array->capacity < n) {
    int cap = n + 4;
    void** items = cap > kArrayMax
                       ? nullptr
                       : static_cast<void**>(HEAP_alloc_huge(
                             gsv, gsv->heap0, sizeof(void*) * cap, kColour));
    if (!items) {
      ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
      return MSG_FAIL;
    }
    if (array->items) HEAP_free_huge(gsv, gsv->heap0, array->items);
    array->items = items;
    array->capacity = static_cast<uint16_t>(cap);
    array->count = 0;
  }
  if (values)
    for (int i = 0; i < n; i++) array->items[i] = values[i];
  array->count = static_cast<uint16_t>(n);
  return 0;
}

/* Listed handles (sessions, searches ...) carry their next sibling right
** after the handle head. */
namespace {
struct ListedHead {
  ZelHandle h;
  const ListedHead* next;
};
}  // namespace

int ZelArrayComposeX(_GsvRec* gsv, const void* first, ZelArray* array) {
  if (!array) return MSG_FAIL;
  int n = 0;
  for (auto* p = static_cast<const ListedHead*>(first); p; p = p->next) n++;
  if (n > kArrayMax - 4) {
    ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    return MSG_FAIL;
  }
  if (ZelArrayCopyX(gsv, 0, array, n, nullptr) != 0) return MSG_FAIL;
  int i = 0;
  for (auto* p = static_cast<const ListedHead*>(first); p; p = p->next)
    array->items[i++] = const_cast<ListedHead*>(p);
  return 0;
}

int ZelArrayDeleteX(_GsvRec* gsv, ZelArray* array, void* value) {
  (void)gsv;
  if (!array || array->count == 0) return 1;
  for (int i = 0; i < array->count; i++) {
    if (array->items[i] != value) continue;
    memmove(array->items + i, array->items + i + 1,
            sizeof(void*) * (array->count - i - 1));
    array->count--;
    return 0;
  }
  return 1;
}

void ZelArrayFree(_GsvRec* gsv, ZelArray* array) {
  if (!array) return;
  if (array->items) HEAP_free_huge(gsv, gsv->heap0, array->items);
  array->items = nullptr;
  array->capacity = 0;
  array->count = 0;
}

/* ------------------------------------------------------------------ */
/* Application drivers                                                 */

int zelKernelDriverRegister(_GsvRec* gsv, const DriverRegistryEntry* entries,
                            int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; i++) {
    const DriverRegistryEntry& e = entries[i];
    if (!e.name) continue;
    if (STR_stricmp(gsv, e.name, "UtlFncs") == 0) {
      UtlYieldFn fn = gsv->yield_fn;
      void* arg = gsv->yield_arg;
      for (const DriverAttr* a = e.attrs; a && a->name; a++) {
        if (!strcmp(a->name, "YieldFnc"))
          fn = reinterpret_cast<UtlYieldFn>(a->value);
        else if (!strcmp(a->name, "YieldArg"))
          arg = a->value;
        else
          return MSG_FAIL;
      }
      UTL_set_yield(gsv, fn, arg);
      continue;
    }
    if (DriverRegister(gsv, &e) < 0) return MSG_FAIL;
    names.push_back(std::string("Driver_") + e.name + "=1");
  }
  if (!names.empty()) {
    std::vector<const char*> texts;
    for (const auto& s : names) texts.push_back(s.c_str());
    if (CDB_set_userdef(gsv, texts.data(), (int)texts.size()) < 0) return MSG_FAIL;
  }
  return 0;
}

/* ------------------------------------------------------------------ */
/* Collection helpers                                                  */

namespace {
const uint32_t kProcessedMask = 0x400; /* callback mask: progress wanted */
const int kPddNameSize = 256;          /* ZelPddFullName's buffer */

_GsvRec* coll_gsv(ZelCollectionRec* coll) {
  if (!coll || !coll->session || !coll->session->engine) return nullptr;
  return coll->session->engine->gsv;
}
}  // namespace

int ZelAdminMakeProcessedCB(ZelCollectionRec* coll, int phase, int kind, int /*reserved*/,
                            int percent) {
  _GsvRec* gsv = coll_gsv(coll);
  if (!gsv || !coll->status_cb || !(coll->status_mask & kProcessedMask)) return 0;
  _ZelCollectionStatusCBArg rec{};
  rec.h.size = sizeof rec;
  rec.h.magic = ZEL_REC_MAGIC;
  rec.h.version = ZEL_REC_VERSION;
  rec.session = coll->session;
  rec.collection = coll;
  rec.code = static_cast<int16_t>(phase);
  rec.kind = static_cast<int16_t>(kind);
  rec.permille = percent * 10;
  int rc =
      ZelMakeCallBackX(gsv, ZEL_CB_8, coll->status_cb, reinterpret_cast<intptr_t>(coll->status_arg),
                       reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
  return rc == MSG_FAIL ? MSG_FAIL : 0;
}

char* ZelPddFullName(ZelCollectionRec* coll, long partition, char* buf) {
  _GsvRec* gsv = coll_gsv(coll);
  if (!gsv || !coll->pdd_dir) return nullptr;
  char* out = buf;
  if (!out) {
    out = static_cast<char*>(HEAP_alloc(gsv, gsv->heap0, kPddNameSize, kColour));
    if (!out) {
      ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
      return nullptr;
    }
  }
  STR_sprintf(gsv, out, kPddNameSize, "%s/%8.8ld", coll->pdd_dir, partition);
  return out;
}
