// Carda scratch tables and instance-id distribution.
//
// A scratch table holds one value of 1, 2 or 4 bytes per carda or link
// number (the handle's low 16 bits), at most CRD_MAX_CARDAS of them, in a
// sparse array: blocks never written read as 0.  The session table
// (CRD_data1_*) is one such table of 2-byte values in the carda context.
//
// Emptying a table makes a new array and frees the old one; when the new
// one cannot be had, the old one is cleared in place instead, so the table
// is empty and usable either way (the caller still hears -30720).
//
// CRD_distribute_ids gives the cardas of a loaded set their levels and
// the instance ids they lack, each carda once however many trees share it.
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/structs/arr.h"
#include "engine/query/crd_int.h"

struct CrdTmp {
  int width = 0;
  ARRSP* arr = nullptr;
};

namespace {

constexpr uint32_t kIndexMask = 0xFFFF;
constexpr int kMaxDepth = 1000;

uint32_t SlotOf(CrdTopHandle h) { return h & kIndexMask; }

bool InRange(_GsvRec* gsv, CrdTopHandle h) {
  if (SlotOf(h) < (uint32_t)CRD_MAX_CARDAS) return true;
  MSG_message(gsv, MC_ERROR, MN_CRD_TMP_RANGE, (int)SlotOf(h));
  return false;
}

// Zeroes every block the array has made.
void ClearInPlace(ARRSP* a) {
  if (!a->top) return;
  for (uint32_t i = 0; i < a->topSize; i++) {
    if (!a->top[i]) continue;
    for (uint32_t j = 0; j < a->midSize; j++)
      if (a->top[i][j]) std::memset(a->top[i][j], 0, (size_t)a->leafSize * a->elemSize);
  }
}

// Below which operators CRDtmp_recurse goes on.
bool descends(OpCode op, int mode) {
  if (TpOp_isterminal(op)) return false;
  if (TpOp_isevaccrue(op)) return true;
  if (mode == 2) return (op & OP_ROW) == TPOP_ANY || (op & OP_ROW) == TPOP_ALL;
  return mode != 0;
}

int recurse(_GsvRec* gsv, CrdTmp* t, CrdTopHandle h, uint32_t value, int mode,
            std::unordered_set<CrdTopHandle>& seen, int depth) {
  if (depth > kMaxDepth || !seen.insert(h).second) return 0;
  int rc = CRDtmp_setx(gsv, t, h, value);
  if (rc < 0 || !descends(CRD_op(gsv, h), mode)) return rc;
  int n = 0;
  for (CrdTopHandle l = CRD_nth_child(gsv, h, 0); l && n < CRD_MAX_LINKS;
       l = CRD_link_next(gsv, l), n++) {
    rc = recurse(gsv, t, CRD_link_child(gsv, l), value, mode, seen, depth + 1);
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace

int CRDtmp_create(_GsvRec* gsv, CrdTmp** out, int width) {
  *out = nullptr;
  if (width != 1 && width != 2 && width != 4)
    return UTL_internal_error(gsv, 2, "CRDtmp_create: width %$1d", width), MSG_FAIL;
  CrdTmp* t = new (std::nothrow) CrdTmp;
  if (!t || ARRSP_alloc(gsv, &t->arr, CRD_MAX_CARDAS, (uint32_t)width) < 0) {
    delete t;
    return MSG_message(gsv, MC_ERROR, MN_CRD_NOMEM);
  }
  t->width = width;
  *out = t;
  return 0;
}

int CRDtmp_reset(_GsvRec* gsv, CrdTmp* t) {
  if (!t) return MSG_FAIL;
  ARRSP* fresh = nullptr;
  if (ARRSP_alloc(gsv, &fresh, CRD_MAX_CARDAS, (uint32_t)t->width) < 0) {
    ClearInPlace(t->arr);
    return MSG_message(gsv, MC_ERROR, MN_CRD_NOMEM);
  }
  ARRSP_free(gsv, t->arr);
  t->arr = fresh;
  return 0;
}

void CRDtmp_destroy(_GsvRec* gsv, CrdTmp* t) {
  if (!t) return;
  ARRSP_free(gsv, t->arr);
  delete t;
}

int CRDtmp_setx(_GsvRec* gsv, CrdTmp* t, CrdTopHandle h, uint32_t value) {
  if (!t || !InRange(gsv, h)) return MSG_FAIL;
  uint8_t b[4];
  if (t->width == 1) b[0] = (uint8_t)value;
  if (t->width == 2) {
    uint16_t v = (uint16_t)value;
    std::memcpy(b, &v, 2);
  }
  if (t->width == 4) std::memcpy(b, &value, 4);
  return ARRSP_set(gsv, t->arr, SlotOf(h), b) < 0 ? MSG_FAIL : 0;
}

uint32_t CRDtmp_get(_GsvRec* gsv, CrdTmp* t, CrdTopHandle h) {
  if (!t || !InRange(gsv, h)) return 0;
  uint8_t b[4] = {};
  if (ARRSP_get(gsv, t->arr, SlotOf(h), b) < 0) return 0;
  if (t->width == 1) return b[0];
  if (t->width == 2) {
    uint16_t v;
    std::memcpy(&v, b, 2);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

int CRDtmp_recurse(_GsvRec* gsv, CrdTmp* t, CrdTopHandle root, uint32_t value, int mode) {
  std::unordered_set<CrdTopHandle> seen;
  return recurse(gsv, t, root, value, mode, seen, 0);
}

// ---- the session table ------------------------------------------------------------------

int CRD_data1_init(_GsvRec* gsv) {
  CrdCtx* c = crd_ctx(gsv);
  if (!c && CRD_initialize(gsv) < 0) return MSG_FAIL;
  c = crd_ctx(gsv);
  if (c->data1) return CRDtmp_reset(gsv, c->data1);
  return CRDtmp_create(gsv, &c->data1, 2);
}

uint32_t CRD_data1_get(_GsvRec* gsv, CrdTopHandle h) {
  CrdCtx* c = crd_ctx(gsv);
  return c && c->data1 ? CRDtmp_get(gsv, c->data1, h) : 0;
}

int CRD_data1_set(_GsvRec* gsv, CrdTopHandle h, uint32_t value) {
  CrdCtx* c = crd_ctx(gsv);
  if ((!c || !c->data1) && CRD_data1_init(gsv) < 0) return MSG_FAIL;
  return CRDtmp_setx(gsv, crd_ctx(gsv)->data1, h, value);
}

int CRD_data1_recurse(_GsvRec* gsv, CrdTopHandle root, uint32_t value, int mode) {
  CrdCtx* c = crd_ctx(gsv);
  if ((!c || !c->data1) && CRD_data1_init(gsv) < 0) return MSG_FAIL;
  return CRDtmp_recurse(gsv, crd_ctx(gsv)->data1, root, value, mode);
}

// ---- instance ids -------------------------------------------------------------------------

namespace {

struct Distributor {
  _GsvRec* gsv;
  CrdStore* s;
  CrdTmp* seen;
  long maxiid;
  bool named;
  bool system;
};

int VisitOne(Distributor& d, CrdTopHandle h) {
  CrdStore* s = d.s;
  int rc = s->write_int(d.gsv, h, CRDA_LEVEL, d.system ? 1 : -1);
  if (rc >= 0 && !d.system) rc = s->write_int(d.gsv, h, CRDA_SAVLEV, -1);
  if (rc < 0 || CRD_sugar_int(d.gsv, h, CRDA_IID)) return rc;
  const char* name = d.named ? CRD_sugar_text(d.gsv, h, CRDA_NAME) : nullptr;
  if (!crd_needs_iid(d.gsv, s, h) && !(name && *name)) return 0;
  return s->write_int(d.gsv, h, CRDA_IID, (int32_t)++d.maxiid);
}

// The carda and its descendants, each once; an explicit stack, so a deep
// tree cannot exhaust the process stack.
int VisitTree(Distributor& d, CrdTopHandle root) {
  std::vector<CrdTopHandle> todo{root};
  while (!todo.empty()) {
    CrdTopHandle h = todo.back();
    todo.pop_back();
    if (CRDtmp_get(d.gsv, d.seen, h)) continue;
    if (CRDtmp_setx(d.gsv, d.seen, h, 1) < 0 || VisitOne(d, h) < 0) return MSG_FAIL;
    std::vector<CrdTopHandle> kids;
    int n = 0;
    for (CrdTopHandle l = CRD_nth_child(d.gsv, h, 0); l && n < CRD_MAX_LINKS;
         l = CRD_link_next(d.gsv, l), n++)
      kids.push_back(CRD_link_child(d.gsv, l));
    todo.insert(todo.end(), kids.rbegin(), kids.rend());  // first child first
  }
  return 0;
}

}  // namespace

int CRD_distribute_ids(_GsvRec* gsv, CrdStore* s, long n, int named) {
  if (!s) s = CRDi_deftrans(gsv);
  if (!s) return MSG_FAIL;
  long maxiid = 0;
  if (s->getinfo(gsv, CRDI_MAXIID, &maxiid, nullptr) < 0) return MSG_FAIL;
  if (n > 0) maxiid = n;
  if (n < 0 && -n > maxiid) maxiid = -n;
  Distributor d{gsv, s, nullptr, maxiid, named != 0, (s->flags & CRDS_SYSTEM) != 0};
  if (CRDtmp_create(gsv, &d.seen, 1) < 0) return MSG_FAIL;
  long count = 0;
  s->getinfo(gsv, CRDI_NNAMED, &count, nullptr);
  // the roots first: visiting may not change the name index, but a
  // snapshot keeps the walk independent of it
  std::vector<CrdTopHandle> roots;
  for (long i = 0; i < count; i++) {
    CrdTopHandle h = s->namemap(gsv, 3, nullptr, (uint32_t)i);
    if (h && !CRD_sugar_int(gsv, h, CRDA_PARENT)) roots.push_back(h);
  }
  int rc = 0;
  for (CrdTopHandle h : roots)
    if (rc >= 0) rc = VisitTree(d, h);
  CRDtmp_destroy(gsv, d.seen);
  if (rc >= 0) rc = s->setinfo(gsv, CRDI_MAXIID, d.maxiid);
  return rc < 0 ? MSG_FAIL : 0;
}
