// Carda objects: the context and translator registry, attribute access
// through the owning store, the operations every store shares (link
// threading, cascade delete), creating, renaming and linking cardas with
// their checks, modification marks, tree walking and look-ups.
//
// Links are threaded twice: a parent's children run from its attribute 7
// along each link's attribute 16; a child's parents run from its
// attribute 8 along each link's attribute 15.  Every walk is bounded by
// the store caps, so a damaged set ends a walk instead of looping.
//
// The context is the state slot "carda" of the kernel record; the
// registry maps slots 2..62 to stores, free slots chained from a head.
#include "engine/query/crd.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/str.h"
#include "engine/query/crd_int.h"
#include "engine/query/ksv.h"
#include "engine/query/pq.h"

// Gives callers one interface to cardas and links that live in different stores. A handle carries
// its store's slot, so a call first resolves the handle to a registered store and then uses that
// store's read, write and name methods. The CRDtop_, CRDlnk_ and zone or filter functions that
// change an existing object take a writable store, check the request, raise the change mark
// through CRDtop_flagit, and only then write. The CrdStore methods below them thread and free
// without marking, so code that calls them directly must do its own marking. Name buffers, the
// free slot chain and the modification stamp are shared through the context, which has to exist
// before a store can be registered.
const uint8_t CRDAttrType[CRDA_COUNT] = {
    0,
    0,
    0,
    0,
    0,
    0,
    0,  // 0-6
    CRDT_LINKH,
    CRDT_LINKH,  // 7, 8
    CRDT_TEXT,
    CRDT_CARDAH,
    CRDT_TEXT,
    CRDT_CARDAH,  // 9-12
    CRDT_LINK | CRDT_CARDAH,
    CRDT_LINK | CRDT_CARDAH,  // 13, 14
    CRDT_LINK | CRDT_LINKH,
    CRDT_LINK | CRDT_LINKH,  // 15, 16
    CRDT_LINK,
    CRDT_LINK,  // 17, 18
    CRDT_TEXT,
    CRDT_TEXT,
    CRDT_TEXT  // 19-21
};

namespace {

// Stays -1 until CRD_register has run; crd_ctx looks the context up by this number, so
// registration has to come before CRD_initialize.
int g_slot = -1;
// Slots 0 and 1 are never handed out. Zero can therefore end the free chain, and it also marks a
// store that is not registered.
constexpr int kFirstSlot = 2;
// One more than a set can hold: a full list still reaches its end inside the limit, and a walk
// that stops with a link left over has proved that the list is circular.
constexpr int kWalkLimit = CRD_MAX_LINKS + 1;

void StopCarda(_GsvRec* gsv) { CRD_destroy(gsv); }

}  // namespace

// Null until CRD_initialize has stored a context and again after CRD_destroy, so callers test the
// result before using it.
CrdCtx* crd_ctx(_GsvRec* gsv) { return static_cast<CrdCtx*>(UTL_state(gsv, g_slot)); }

void CRD_register() {
  g_slot = UTL_state_slot("carda");
  UTL_register_package(UTL_PKG_UPPER, "carda", nullptr, StopCarda);
}

// May be called again at any time: an existing context is kept with its registered stores.
int CRD_initialize(_GsvRec* gsv) {
  if (crd_ctx(gsv)) return 0;
  CrdCtx* c = new (std::nothrow) CrdCtx;
  if (!c) return MSG_message(gsv, MC_ERROR, MN_CRD_NOMEM), MSG_FAIL;
  // Chains the free slots in rising order, 2 to 3 to 4 and so on; the last slot holds 0, which
  // CRDi_trans_register reads as no slot left.
  for (int i = kFirstSlot; i < CRD_SLOTS - 1; i++) c->next[i] = i + 1;
  c->next[CRD_SLOTS - 1] = 0;
  c->freeHead = kFirstSlot;
  UTL_set_state(gsv, g_slot, c);
  return 0;
}

// The context stays reachable through crd_ctx until the end, because the shutdown calls made on
// the way are given only gsv and look it up themselves. Stores still in the registry at that point
// are deleted here, so whoever deletes a store earlier has to unregister it first or it would be
// deleted twice.
void CRD_destroy(_GsvRec* gsv) {
  CrdCtx* c = crd_ctx(gsv);
  if (!c) return;
  CRD_generic_shutdown(gsv);
  CRDtmp_destroy(gsv, c->data1);
  c->data1 = nullptr;
  PREF_qparser_free(gsv, c->bplus);
  c->bplus = nullptr;
  for (char* n : c->fieldNames)
    if (n) HEAP_free(gsv, gsv->heap0, n);
  for (int i = kFirstSlot; i < CRD_SLOTS; i++) {
    CrdStore* s = c->reg[i];
    if (!s) continue;
    // The ring texts have to go back through the store's own free_text, so this must come before
    // the store is deleted.
    crd_ring_clear(gsv, s);
    c->reg[i] = nullptr;
    delete s;
  }
  UTL_set_state(gsv, g_slot, nullptr);
  delete c;
}

// ---- registry ------------------------------------------------------------

int CRDi_trans_register(_GsvRec* gsv, CrdStore* store) {
  CrdCtx* c = crd_ctx(gsv);
  // The first store to register creates the context, so no separate start call is needed before
  // it.
  if (!c && CRD_initialize(gsv) < 0) return MSG_FAIL;
  c = crd_ctx(gsv);
  int slot = c->freeHead;
  if (slot < kFirstSlot) return MSG_message(gsv, MC_ERROR, MN_CRD_NOSTORE, CRD_SLOTS), MSG_FAIL;
  // Takes the slot off the head of the chain; next[slot] has no meaning while the slot is in use.
  c->freeHead = c->next[slot];
  c->reg[slot] = store;
  store->slot = slot;
  // The slot is shifted into the upper part of each handle, and link handles carry the link bit
  // besides. A store in slot 5 thus gives handles for which CRDi_resolve finds 5 again, for cardas
  // and links alike.
  store->cprefix = (uint32_t)slot << CRD_SLOT_SHIFT;
  store->lprefix = store->cprefix | CRD_LINK_BIT;
  return 0;
}

// Takes the store out of the registry without deleting it. The slot goes to the head of the chain
// and is the next one given out, so handles of this store must not be kept: once another store has
// the slot they resolve to that one.
void CRDi_trans_unregister(_GsvRec* gsv, CrdStore* store) {
  CrdCtx* c = crd_ctx(gsv);
  if (!c || !store || store->slot < kFirstSlot || store->slot >= CRD_SLOTS) return;
  // A store whose slot now belongs to another one must not clear that entry or put the slot on the
  // chain a second time.
  if (c->reg[store->slot] != store) return;
  c->reg[store->slot] = nullptr;
  c->next[store->slot] = c->freeHead;
  c->freeHead = store->slot;
  store->slot = 0;
  store->cprefix = store->lprefix = 0;
}

// Checks only the slot part of the handle. A store coming back does not mean that the carda or
// link exists; the store's own read has to tell that.
CrdStore* CRDi_resolve(_GsvRec* gsv, CrdTopHandle h) {
  CrdCtx* c = crd_ctx(gsv);
  int slot = (int)(h >> CRD_SLOT_SHIFT) & 63;
  if (!c || !h || slot < kFirstSlot || slot >= CRD_SLOTS || !c->reg[slot]) return nullptr;
  return c->reg[slot];
}

// The store used when a caller names none: the user edit set comes first, then the current, the
// user and the system set. The system edit set is never chosen here and has to be named by the
// caller.
CrdStore* CRDi_deftrans(_GsvRec* gsv) {
  CrdCtx* c = crd_ctx(gsv);
  if (!c) return nullptr;
  if (c->usredit) return c->usredit;
  if (c->current) return c->current;
  if (c->usrset) return c->usrset;
  return c->sysset;
}

// The kind is one of four single values, and a sum such as 16 + 32 finds nothing. Only a missing
// system edit set is reported, and only when report is set.
CrdStore* CRD_havedb(_GsvRec* gsv, int kind, int report) {
  CrdCtx* c = crd_ctx(gsv);
  CrdStore* s = nullptr;
  if (c) {
    switch (kind) {
      case 16:
        s = c->sysset;
        break;
      case 32:
        s = c->usrset;
        break;
      case 64:
        s = c->usredit;
        break;
      case 128:
        s = c->sysedit;
        break;
      default:
        return nullptr;
    }
  }
  if (!s && report && kind == 128) MSG_message(gsv, MC_ERROR, MN_CRD_NO_SYSEDIT);
  return s;
}

// ---- attributes ----------------------------------------------------------

const char* TATTR_name(_GsvRec* gsv, int attr) {
  // A number out of range is given the text of attribute 0 instead of reading past the name table.
  if (attr < 1 || attr >= CRDA_COUNT) attr = 0;
  CrdCtx* c = crd_ctx(gsv);
  if (!c) return crd_attr_builtin(attr);
  if (!c->attrNames[attr]) {
    const char* t = MSG_text(gsv, MN_CRD_ATTR_0 + attr);
    // The text is copied once and kept in the context, so later calls return the same pointer.
    // Only a failed copy leaves the entry empty, and then the next call tries again.
    c->attrNames[attr] = HEAP_strcpy(gsv, gsv->heap0, t && *t ? t : "???", HEAP_NOCOLOUR);
    if (!c->attrNames[attr]) return "???";
  }
  return c->attrNames[attr];
}

const char* FIELD_translate(_GsvRec* gsv, int n) {
  if (n < 0 || n > 2) return "???";
  CrdCtx* c = crd_ctx(gsv);
  if (c && c->fieldNames[n]) return c->fieldNames[n];
  char text[MSG_TEXT_MAX];
  // A failed read is not remembered, so a name that can be read later is still picked up by a
  // later call.
  if (MsgVdbRead(gsv, MN_FIELD_0 + n, nullptr, nullptr, text) < 0 || !text[0]) return "???";
  // Without a context there is nowhere to keep a copy, and the local buffer ends with this call,
  // so the message text itself is returned.
  if (!c) return MSG_text(gsv, MN_FIELD_0 + n);
  c->fieldNames[n] = HEAP_strcpy(gsv, gsv->heap0, text, HEAP_NOCOLOUR);
  return c->fieldNames[n] ? c->fieldNames[n] : "???";
}

// Tells a caller whether anything was marked as changed since its last look and brings its stamp
// up to date. With a stamp of 3 and a count of 5 it returns 1 and stores 5; the next call returns
// 0 until CRDtop_flagit counts again.
int CRD_check_modstamp(_GsvRec* gsv, long* stamp) {
  CrdCtx* c = crd_ctx(gsv);
  long now = c ? c->modstamp : 0;
  if (*stamp == now) return 0;
  *stamp = now;
  return 1;
}

// Compares with the names TATTR_name gives, so the names accepted follow the message texts in use.
// The search starts at 1, which leaves 0 free to mean not found or no name.
int TATTR_byname(_GsvRec* gsv, const char* name) {
  for (int i = 1; i < CRDA_COUNT; i++)
    if (name && STR_stricmp_tbl(gsv, TATTR_name(gsv, i), name) == 0) return i;
  return 0;
}

int CRD_read_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t* v) {
  *v = 0;
  CrdStore* s = CRDi_resolve(gsv, h);
  if (!s) return MSG_FAIL;
  return s->read_int(gsv, h, attr, v);
}

// Refuses a store that cannot be written but does not mark the change: the modification stamp and
// the levels of the carda and its parents stay as they are. The CRDtop_ functions do both.
int CRD_write_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t v) {
  CrdStore* s = CRDi_resolve(gsv, h);
  if (!s) return MSG_FAIL;
  if (!s->writable()) return crd_error(gsv, h, MN_CRD_READONLY);
  return s->write_int(gsv, h, attr, v);
}

// On success the caller owns the text and gives it back through CRD_free_text with the same handle
// and attribute, since the store that made it must release it.
int CRD_read_text(_GsvRec* gsv, CrdTopHandle h, int attr, char** text, int* len) {
  *text = nullptr;
  if (len) *len = 0;
  CrdStore* s = CRDi_resolve(gsv, h);
  if (!s) return MSG_FAIL;
  // The store gets a local length to fill, so callers may pass null for len.
  int n = 0;
  int rc = s->read_text(gsv, h, attr, text, &n);
  if (len) *len = n;
  return rc;
}

void CRD_free_text(_GsvRec* gsv, CrdTopHandle h, int attr, char* text) {
  CrdStore* s = CRDi_resolve(gsv, h);
  if (s && text) s->free_text(gsv, h, attr, text);
}

int CRD_write_text(_GsvRec* gsv, CrdTopHandle h, int attr, const char* text) {
  CrdStore* s = CRDi_resolve(gsv, h);
  if (!s) return MSG_FAIL;
  if (!s->writable()) return crd_error(gsv, h, MN_CRD_READONLY);
  // A null text is passed on with length 0.
  return s->write_text(gsv, h, attr, text, text ? (int)std::strlen(text) : 0);
}

// A failed read and a stored 0 look the same here. Code that must tell them apart uses
// CRD_read_int.
int32_t CRD_sugar_int(_GsvRec* gsv, CrdTopHandle h, int attr) {
  int32_t v = 0;
  return CRD_read_int(gsv, h, attr, &v) < 0 ? 0 : v;
}

// Returns a text the caller does not free. It sits in a ring of four for its store and is released
// by the fourth later successful call on that store, or sooner by crd_ring_clear. Copy it before
// anything that may read more texts this way.
const char* CRD_sugar_text(_GsvRec* gsv, CrdTopHandle h, int attr) {
  CrdStore* s = CRDi_resolve(gsv, h);
  if (!s) return nullptr;
  char* text = nullptr;
  int len = 0;
  if (s->read_text(gsv, h, attr, &text, &len) < 0) return nullptr;
  CrdStore::RingEntry& e = s->ring[s->ringpos];
  // The oldest entry is released with the handle and attribute it was read with, not with those of
  // the present call.
  if (e.text) s->free_text(gsv, e.handle, e.attr, e.text);
  e = {h, attr, text};
  s->ringpos = (s->ringpos + 1) % 4;
  return text;
}

// Releases the ring texts of carda h, or of the whole store when h is 0. Pointers returned earlier
// by CRD_sugar_text for these entries are dead afterwards.
void crd_ring_clear(_GsvRec* gsv, CrdStore* s, CrdTopHandle h) {
  for (auto& e : s->ring)
    if (e.text && (!h || e.handle == h)) {
      s->free_text(gsv, e.handle, e.attr, e.text);
      e = {0, 0, nullptr};
    }
}

// Negative modes are answered here: -2 cuts a handle down to its number, and -1 turns a number
// into a handle of the store. Other modes are look-ups left to the store.
CrdTopHandle CRD_namemap(_GsvRec* gsv, CrdStore* s, int mode, const char* name, uint32_t key) {
  if (!s) s = CRDi_deftrans(gsv);
  if (!s) return 0;
  if (mode == -2) return key & CRD_NUMBER_MASK;
  if (mode == -1) {
    if (!key) return 0;
    CrdTopHandle h = s->cprefix | (key & CRD_NUMBER_MASK);
    int32_t f = 0;
    // A number that cannot be read and a carda flagged as deleted both give 0, so CRD_iterate can
    // pass over holes by testing the handle alone.
    if (s->read_int(gsv, h, CRDA_FLAGS, &f) < 0 || (f & CRDF_DELETED)) return 0;
    return h;
  }
  return s->namemap(gsv, mode, name, key);
}

int CRD_getinfo(_GsvRec* gsv, CrdStore* s, int item, long* value, const char** text) {
  if (!s) s = CRDi_deftrans(gsv);
  if (!s) return MSG_FAIL;
  const char* dummy = nullptr;
  long v = 0;
  // Outputs the caller does not want are pointed at locals, so either one may be null.
  return s->getinfo(gsv, item, value ? value : &v, text ? text : &dummy);
}

int CRD_setinfo(_GsvRec* gsv, CrdStore* s, int item, long value) {
  if (!s) s = CRDi_deftrans(gsv);
  if (!s) return MSG_FAIL;
  return s->setinfo(gsv, item, value);
}

// ---- messages ----------------------------------------------------------------

const char* CRD_hname(_GsvRec* gsv, CrdTopHandle h, int allowName) {
  CrdCtx* c = crd_ctx(gsv);
  static thread_local char fallback[48];
  // Two buffers take turns, so one message can show two names, such as a parent and its child. A
  // third call overwrites the first name.
  char* buf = c ? c->hname[c->hbuf ^= 1] : fallback;
  if (allowName && !(h & CRD_LINK_BIT) && c) {
    CrdStore* s = CRDi_resolve(gsv, h);
    char* name = nullptr;
    int len = 0;
    // The name is read with errors silenced. A failing read that reported through crd_error would
    // need the name of the same carda and end up here again.
    c->quiet++;
    int rc = s ? s->read_text(gsv, h, CRDA_NAME, &name, &len) : MSG_FAIL;
    c->quiet--;
    if (rc >= 0 && name && len > 0) {
      // A long name is cut to the buffer, so the result is for display and not for look-ups.
      std::snprintf(buf, sizeof c->hname[0], "%s", name);
      s->free_text(gsv, h, CRDA_NAME, name);
      return buf;
    }
    if (name) s->free_text(gsv, h, CRDA_NAME, name);
  }
  std::snprintf(buf, sizeof c->hname[0], (h & CRD_LINK_BIT) ? "[Link:  0x%lX]" : "[Carda: 0x%lX]",
                (unsigned long)h);
  return buf;
}

int crd_error(_GsvRec* gsv, CrdTopHandle h, int code) {
  CrdCtx* c = crd_ctx(gsv);
  // While CRD_hname is reading a name, the code is returned without a message.
  if (c && c->quiet) return code;
  return MSG_message(gsv, MC_ERROR, code, CRD_hname(gsv, h, 1));
}

// ---- shared store operations ---------------------------------------------

int CrdStore::top_create(_GsvRec* gsv, const char* name, OpCode op, CrdTopHandle* out) {
  *out = 0;
  CrdTopHandle h = 0;
  int rc = top_alloc(gsv, &h);
  if (rc < 0) return rc;
  // The operator is written before the name and before any mark is made. CRDtop_create relies on
  // this, as the created event reads the operator to decide whether an instance id is needed.
  rc = write_int(gsv, h, CRDA_OP, (int32_t)op);
  if (rc >= 0 && name && *name) rc = write_text(gsv, h, CRDA_NAME, name, (int)std::strlen(name));
  if (rc < 0) {
    top_free(gsv, h);
    return rc;
  }
  *out = h;
  return 0;
}

namespace {

// Drops the return code and starts from 0. In the list walks 0 means the end, so a link that
// cannot be read ends the walk.
int32_t rd(_GsvRec* gsv, CrdStore* s, CrdTopHandle h, int attr) {
  int32_t v = 0;
  s->read_int(gsv, h, attr, &v);
  return v;
}

// Unthreads link from a list that starts at owner's headAttr and runs
// along nextAttr.  0, or -1 when the link is not on the list.
int unthread(_GsvRec* gsv, CrdStore* s, CrdTopHandle owner, int headAttr, CrdTopHandle link,
             int nextAttr) {
  CrdTopHandle next = (CrdTopHandle)rd(gsv, s, link, nextAttr);
  CrdTopHandle cur = (CrdTopHandle)rd(gsv, s, owner, headAttr);
  // The first link has no predecessor, so the owner's head is what must change.
  if (cur == link) return s->write_int(gsv, owner, headAttr, (int32_t)next) < 0 ? MSG_FAIL : 0;
  for (int steps = 0; cur && steps < kWalkLimit; steps++) {
    CrdTopHandle after = (CrdTopHandle)rd(gsv, s, cur, nextAttr);
    // Looks one link ahead because the list runs one way only. To take B out of A, B, C, the walk
    // stops at A and writes C as its next; B's own next is left as it was.
    if (after == link) return s->write_int(gsv, cur, nextAttr, (int32_t)next) < 0 ? MSG_FAIL : 0;
    cur = after;
  }
  return -1;
}

}  // namespace

// Position counts from 0: 0 puts the link first, 1 after the first link, 2 after the second. A
// position past the end or a negative one appends. Neither precedence nor cycles are checked here;
// CRDlnk_create and CRDlnk_create_noprec do that before they call.
int CrdStore::lnk_create(_GsvRec* gsv, CrdTopHandle* out, CrdTopHandle parent, CrdTopHandle child,
                         int position) {
  *out = 0;
  CrdTopHandle l = 0;
  int rc = lnk_alloc(gsv, &l);
  if (rc < 0) return rc;
  rc = write_int(gsv, l, CRDA_L_CHILD, (int32_t)child);
  if (rc >= 0) rc = write_int(gsv, l, CRDA_L_PARENT, (int32_t)parent);
  if (rc >= 0) rc = write_int(gsv, l, CRDA_L_WEIGHT, CRD_NO_WEIGHT);
  CrdTopHandle first = (CrdTopHandle)rd(gsv, this, parent, CRDA_CHILD);
  if (rc >= 0 && (position == 0 || !first)) {
    // The new link is given its successor before the parent's head points to it. The other way
    // round, the old children would be off the list between the two writes.
    rc = write_int(gsv, l, CRDA_L_NEXTOFPARENT, (int32_t)first);
    if (rc >= 0) rc = write_int(gsv, parent, CRDA_CHILD, (int32_t)l);
  } else if (rc >= 0) {
    // Inserting goes after cur, so position 3 takes two steps from the first link. A negative
    // position walks until the list ends, for at most 32767 steps.
    int steps = position < 0 ? 32767 : position - 1;
    CrdTopHandle cur = first;
    for (int i = 0; i < steps; i++) {
      CrdTopHandle nx = (CrdTopHandle)rd(gsv, this, cur, CRDA_L_NEXTOFPARENT);
      if (!nx) break;
      cur = nx;
    }
    rc = write_int(gsv, l, CRDA_L_NEXTOFPARENT, rd(gsv, this, cur, CRDA_L_NEXTOFPARENT));
    if (rc >= 0) rc = write_int(gsv, cur, CRDA_L_NEXTOFPARENT, (int32_t)l);
  }
  // On the child's side the new link always goes to the front, so a child's parents are listed
  // newest first whatever position was asked for.
  if (rc >= 0) rc = write_int(gsv, l, CRDA_L_NEXTOFCHILD, rd(gsv, this, child, CRDA_PARENT));
  if (rc >= 0) rc = write_int(gsv, child, CRDA_PARENT, (int32_t)l);
  if (rc < 0) {
    lnk_free(gsv, l);
    return rc;
  }
  *out = l;
  return 0;
}

// Takes the link off both lists before it is freed, since either list would otherwise still run
// through it. The child stays even when this was its last parent, and nothing is marked;
// CRDlnk_delete adds the mark.
int CrdStore::lnk_delete(_GsvRec* gsv, CrdTopHandle l) {
  CrdTopHandle parent = (CrdTopHandle)rd(gsv, this, l, CRDA_L_PARENT);
  CrdTopHandle child = (CrdTopHandle)rd(gsv, this, l, CRDA_L_CHILD);
  int rc = unthread(gsv, this, parent, CRDA_CHILD, l, CRDA_L_NEXTOFPARENT);
  if (rc == -1) return crd_error(gsv, parent, MN_CRD_NOT_IN_CHILDREN);
  if (rc < 0) return rc;
  rc = unthread(gsv, this, child, CRDA_PARENT, l, CRDA_L_NEXTOFCHILD);
  if (rc == -1) return crd_error(gsv, child, MN_CRD_NOT_IN_PARENTS);
  if (rc < 0) return rc;
  return lnk_free(gsv, l);
}

int CrdStore::top_delete(_GsvRec* gsv, CrdTopHandle h, int cascade) {
  int rc = 0;
  for (int n = 0; rc >= 0 && n < kWalkLimit; n++) {
    // Reads the head afresh each round, because lnk_delete has just removed the link that was
    // there. Following next attributes would mean reading a freed link.
    CrdTopHandle l = (CrdTopHandle)rd(gsv, this, h, CRDA_PARENT);
    if (!l) break;
    rc = lnk_delete(gsv, l);
  }
  for (int n = 0; rc >= 0 && n < kWalkLimit; n++) {
    CrdTopHandle l = (CrdTopHandle)rd(gsv, this, h, CRDA_CHILD);
    if (!l) break;
    // The child has to be read before the link goes, as the link is the only way to it from here.
    CrdTopHandle child = (CrdTopHandle)rd(gsv, this, l, CRDA_L_CHILD);
    rc = lnk_delete(gsv, l);
    // Without cascade the children are only unlinked. A child that resolves to another store is
    // never deleted from here.
    if (rc < 0 || cascade < 1 || CRDi_resolve(gsv, child) != this) continue;
    char* name = nullptr;
    int len = 0;
    read_text(gsv, child, CRDA_NAME, &name, &len);
    if (name) free_text(gsv, child, CRDA_NAME, name);
    OpCode op = (OpCode)rd(gsv, this, child, CRDA_OP);
    // A child survives when it has a name, still hangs under another parent, or is a terminal with
    // an instance id. An unnamed, unshared inner node goes, and its own children are then judged
    // in the same way. The parent test works only because the link was deleted just before.
    bool keep = len > 0 || rd(gsv, this, child, CRDA_PARENT) != 0 ||
                (TpOp_isterminal(op) && rd(gsv, this, child, CRDA_IID) != 0);
    if (!keep) rc = top_delete(gsv, child, cascade);
  }
  // Name and value are emptied while the handle is still valid; after top_free it must not be
  // written.
  if (rc >= 0) rc = write_text(gsv, h, CRDA_NAME, "", 0);
  if (rc >= 0) rc = write_text(gsv, h, CRDA_VALUE, "", 0);
  if (rc >= 0) rc = top_free(gsv, h);
  return rc;
}

// ---- text rules ------------------------------------------------------------------

int CRDtxt_is_quoted(const char* t) {
  // Looks at the first character only and returns the operator that the quote stands for, not just
  // a yes. CRDtxt_quote_char is the way back.
  if (!t) return 0;
  switch (t[0]) {
    case '"':
      return TPOP_WORD;
    case '\'':
      return TPOP_STEM;
    case '@':
      return TPOP_SOUNDEX;
    default:
      return 0;
  }
}

int CRDtxt_quote_char(OpCode op) {
  switch (op & OP_ROW) {
    case TPOP_WORD:
      return '"';
    case TPOP_STEM:
      return '\'';
    case TPOP_SOUNDEX:
      return '@';
    default:
      return 0;
  }
}

namespace {
bool white(char c) { return c == ' ' || c == '\t' || c == '\n'; }
}  // namespace

// Returns 0 for a usable name. An empty or null name fails without a message even when report is
// set, so a caller that wants one has to give it. A leading quote is refused because it would make
// the name look like a quoted word.
int CRDtxt_is_valid_topname(_GsvRec* gsv, const char* name, int report) {
  if (!name || !*name) return MSG_FAIL;
  if (CRDtxt_is_quoted(name))
    return report ? MSG_message(gsv, MC_ERROR, MN_CRD_NAME_QUOTE, name) : MN_CRD_NAME_QUOTE;
  for (const char* c = name; *c; c++)
    if (white(*c))
      return report ? MSG_message(gsv, MC_ERROR, MN_CRD_NAME_BLANK, name) : MN_CRD_NAME_BLANK;
  return 0;
}

int CRDtxt_is_valid_wordbody(_GsvRec* gsv, const char* w, OpCode op, int report) {
  bool ok = w && *w;
  size_t n = ok ? std::strlen(w) : 0;
  if (ok && CRDtxt_is_quoted(w)) {
    int q = w[0];
    // A quoted word must use the quote of its own operator and have at least one character inside:
    // for the word operator "a" with its quotes has length 3 and passes, while an empty pair has
    // length 2 and fails.
    ok = q == CRDtxt_quote_char(op) && n >= 3;
    // A closing quote may be left out, but when the last character is a quote it has to match the
    // first.
    if (ok && CRDtxt_is_quoted(w + n - 1)) ok = w[n - 1] == q;
  }
  for (size_t i = 0; ok && i < n; i++) ok = !white(w[i]);
  if (ok) return 0;
  if (!report) return MN_CRD_BAD_WORD;
  return MSG_message(gsv, MC_ERROR, MN_CRD_BAD_WORD, w ? w : "",
                     TpOp_display_name(gsv, op & OP_ROW));
}

// ---- objects -----------------------------------------------------------------------

namespace {

// Picks the given store, else the one h belongs to, else the default, and reports why none can be
// written. Callers return MN_CRD_READONLY for a null result, whether the store was missing or
// read-only.
CrdStore* WritableStore(_GsvRec* gsv, CrdStore* s, CrdTopHandle h) {
  if (!s) s = h ? CRDi_resolve(gsv, h) : CRDi_deftrans(gsv);
  if (!s) {
    MSG_message(gsv, MC_ERROR, MN_CRD_NOSTORE, 0);
    return nullptr;
  }
  if (!s->writable()) {
    if (h)
      crd_error(gsv, h, MN_CRD_READONLY);
    else
      MSG_message(gsv, MC_ERROR, MN_CRD_READONLY, "?");
    return nullptr;
  }
  return s;
}

}  // namespace

int CRDtop_create(_GsvRec* gsv, CrdStore* s, const char* name, OpCode op, CrdTopHandle* out) {
  *out = 0;
  s = WritableStore(gsv, s, 0);
  if (!s) return MN_CRD_READONLY;
  if (name && !*name) name = nullptr;
  const char* word = nullptr;
  // For these operators the name given is really the word: it is checked as a word and stored as
  // the value, and the carda itself stays unnamed. It therefore takes no part in the test for
  // names already used.
  if (TpOp_isautodef(op) && name) {
    int rc = CRDtxt_is_valid_wordbody(gsv, name, op, 1);
    if (rc) return rc;
    word = name;
    name = nullptr;
  } else if (name) {
    int rc = CRDtxt_is_valid_topname(gsv, name, 1);
    if (rc) return rc;
    if (s->namemap(gsv, 0, name, 0)) return MSG_message(gsv, MC_ERROR, MN_CRD_NAME_USED, name);
  }
  CrdTopHandle h = 0;
  int rc = s->top_create(gsv, name, op, &h);
  if (rc < 0) return rc;
  // The created event comes after top_create, since it writes level and instance id into the carda
  // and reads its operator.
  rc = CRDtop_flagit(gsv, s, h, CRDE_CREATED, nullptr);
  if (rc >= 0 && word) rc = s->write_text(gsv, h, CRDA_VALUE, word, (int)std::strlen(word));
  if (rc < 0) {
    // Goes straight to the store, as the caller never got the handle. Cascade is 0 because the
    // carda has no children yet.
    s->top_delete(gsv, h, 0);
    return rc;
  }
  *out = h;
  return 0;
}

int CRDtop_delete(_GsvRec* gsv, CrdTopHandle h, int cascade) {
  CrdStore* s = WritableStore(gsv, nullptr, h);
  if (!s) return MN_CRD_READONLY;
  // The event must come first, because it writes flags into a carda that top_delete then frees. A
  // deleted event does not climb, so the parents are not marked as modified by this call.
  int rc = CRDtop_flagit(gsv, s, h, CRDE_DELETED, nullptr);
  if (rc < 0) return rc;
  return s->top_delete(gsv, h, cascade);
}

int CRDtop_rename(_GsvRec* gsv, CrdTopHandle h, const char* name) {
  CrdStore* s = WritableStore(gsv, nullptr, h);
  if (!s) return MN_CRD_READONLY;
  if (!name) name = "";
  // Copied, because the text belongs to the store's ring and the calls below may read more texts
  // and release it.
  std::string old;
  if (const char* t = CRD_sugar_text(gsv, h, CRDA_NAME)) old = t;
  if (old == name) return 0;
  // A carda with several parents has to keep its name; with one parent or none it may become
  // unnamed.
  if (!*name && CRD_pcount(gsv, h) > 1) return crd_error(gsv, h, MN_CRD_UNNAME_SHARED);
  if (*name) {
    int rc = CRDtxt_is_valid_topname(gsv, name, 1);
    if (rc) return rc;
    CrdTopHandle other = s->namemap(gsv, 2, name, 0);
    // The look-up may find the carda being renamed, which is no clash.
    if (other && other != h) return MSG_message(gsv, MC_ERROR, MN_CRD_NAME_USED, name);
  }
  int rc = CRDtop_flagit(gsv, s, h, CRDE_RENAMED, old.c_str());
  if (rc < 0) return rc;
  return s->write_text(gsv, h, CRDA_NAME, name, (int)std::strlen(name));
}

namespace {

constexpr int kMaxAnyDepth = 1000;  // nested Any cardas looked through

bool IsAny(OpCode op) { return (op & OP_ROW) == TPOP_ANY; }

// op may stand over child and, through an Any child, over its children.
bool HoldsBelow(_GsvRec* gsv, CrdStore* s, OpCode op, CrdTopHandle child, int depth) {
  OpCode kid = (OpCode)CRD_sugar_int(gsv, child, CRDA_OP);
  // An Any child does not shield what lies under it: op over Any over a word needs both pairs to
  // be valid, so the walk goes on through the Any.
  if (TpOp_valid_precedence(op, kid) < 0) return false;
  if (!IsAny(kid)) return true;
  // Nesting deeper than the limit counts as not allowed, so the change is refused rather than let
  // through untested.
  if (depth > kMaxAnyDepth) return false;
  int n = 0;
  for (CrdTopHandle l = (CrdTopHandle)rd(gsv, s, child, CRDA_CHILD); l && n < kWalkLimit;
       l = (CrdTopHandle)rd(gsv, s, l, CRDA_L_NEXTOFPARENT), n++)
    if (!HoldsBelow(gsv, s, op, (CrdTopHandle)rd(gsv, s, l, CRDA_L_CHILD), depth + 1)) return false;
  return true;
}

// parent may hold op and, when it is an Any, so may its own parents.
bool HeldAbove(_GsvRec* gsv, CrdStore* s, CrdTopHandle parent, OpCode op, int depth) {
  OpCode par = (OpCode)CRD_sugar_int(gsv, parent, CRDA_OP);
  if (TpOp_valid_precedence(par, op) < 0) return false;
  if (!IsAny(par)) return true;
  if (depth > kMaxAnyDepth) return false;
  int n = 0;
  for (CrdTopHandle l = (CrdTopHandle)rd(gsv, s, parent, CRDA_PARENT); l && n < kWalkLimit;
       l = (CrdTopHandle)rd(gsv, s, l, CRDA_L_NEXTOFCHILD), n++)
    if (!HeldAbove(gsv, s, (CrdTopHandle)rd(gsv, s, l, CRDA_L_PARENT), op, depth + 1)) return false;
  return true;
}

}  // namespace

// Returns 0 when op fits both below the parents and above the children, and MSG_FAIL without a
// message when it does not; CRDtop_set_op reports it. When TpOp_isevaccrue holds for op, the
// children are not tested, but the parents still are.
int CRD_confirm_op_change(_GsvRec* gsv, CrdTopHandle h, OpCode op) {
  CrdStore* s = CRDi_resolve(gsv, h);
  if (!s) return MSG_FAIL;
  int n = 0;
  if (!TpOp_isevaccrue(op))
    for (CrdTopHandle l = (CrdTopHandle)rd(gsv, s, h, CRDA_CHILD); l && n < kWalkLimit;
         l = (CrdTopHandle)rd(gsv, s, l, CRDA_L_NEXTOFPARENT), n++)
      if (!HoldsBelow(gsv, s, op, (CrdTopHandle)rd(gsv, s, l, CRDA_L_CHILD), 0)) return MSG_FAIL;
  // The step count is per list, so it starts again for the parents.
  n = 0;
  for (CrdTopHandle l = (CrdTopHandle)rd(gsv, s, h, CRDA_PARENT); l && n < kWalkLimit;
       l = (CrdTopHandle)rd(gsv, s, l, CRDA_L_NEXTOFCHILD), n++)
    if (!HeldAbove(gsv, s, (CrdTopHandle)rd(gsv, s, l, CRDA_L_PARENT), op, 0)) return MSG_FAIL;
  return 0;
}

// Bit 1 of what asks for a new operator and bit 2 for a new argument. With what = 3, the same
// operator and a new argument, only bit 2 is left and only the argument is written. When neither
// differs, nothing is marked.
int CRDtop_set_op(_GsvRec* gsv, CrdTopHandle h, int what, OpCode op, long arg, int confirm) {
  CrdStore* s = WritableStore(gsv, nullptr, h);
  if (!s) return MN_CRD_READONLY;
  OpCode old = (OpCode)rd(gsv, s, h, CRDA_OP);
  long oldArg = rd(gsv, s, h, CRDA_OPARG);
  if ((what & 1) && op == old) what &= ~1;
  if ((what & 2) && arg == oldArg) what &= ~2;
  if (!what) return 0;
  // Only an operator that really changes is tested, so setting an argument never fails on
  // precedence.
  if ((what & 1) && confirm && CRD_confirm_op_change(gsv, h, op) < 0)
    return MSG_message(gsv, MC_ERROR, MN_CRD_OPCHANGE, CRD_hname(gsv, h, 1),
                       TpOp_display_name(gsv, op & OP_ROW));
  int rc = CRDtop_flagit(gsv, s, h, CRDE_MODIFIED, nullptr);
  if (rc >= 0 && (what & 1)) rc = s->write_int(gsv, h, CRDA_OP, (int32_t)op);
  if (rc >= 0 && (what & 2)) rc = s->write_int(gsv, h, CRDA_OPARG, (int32_t)arg);
  return rc;
}

int CRDtop_set_wordbody(_GsvRec* gsv, CrdTopHandle h, const char* word) {
  CrdStore* s = WritableStore(gsv, nullptr, h);
  if (!s) return MN_CRD_READONLY;
  OpCode op = (OpCode)rd(gsv, s, h, CRDA_OP);
  if (!TpOp_isautodef(op))
    return MSG_message(gsv, MC_ERROR, MN_CRD_BAD_WORD, word ? word : "",
                       TpOp_display_name(gsv, op & OP_ROW));
  int rc = CRDtxt_is_valid_wordbody(gsv, word, op, 1);
  if (rc) return rc;
  const char* old = CRD_sugar_text(gsv, h, CRDA_VALUE);
  // An unchanged word returns before the mark, so it neither raises levels nor makes stamp holders
  // refresh.
  if (old && std::strcmp(old, word) == 0) return 0;
  rc = CRDtop_flagit(gsv, s, h, CRDE_MODIFIED, nullptr);
  if (rc < 0) return rc;
  return s->write_text(gsv, h, CRDA_VALUE, word, (int)std::strlen(word));
}

// ---- modification marks and instance ids --------------------------------------------

namespace {

int IssueIid(_GsvRec* gsv, CrdStore* s, CrdTopHandle h) {
  if (!crd_needs_iid(gsv, s, h)) return 0;
  // Stores of kind 1 give out no ids: the carda gets 0.
  if (s->kind == 1) return s->write_int(gsv, h, CRDA_IID, 0);
  // An id already present is kept. A caller that wants a new one writes 0 first, as FlagOne does
  // for user stores.
  if (rd(gsv, s, h, CRDA_IID)) return 0;
  long maxiid = 0;
  s->getinfo(gsv, CRDI_MAXIID, &maxiid, nullptr);
  // The counter is raised before the id is written. With a highest id of 41 the store first
  // records 42 and then the carda gets 42; if the second write fails, a number is skipped but none
  // is given out twice.
  int rc = s->setinfo(gsv, CRDI_MAXIID, maxiid + 1);
  if (rc >= 0) rc = s->write_int(gsv, h, CRDA_IID, (int32_t)(maxiid + 1));
  return rc;
}

// Applies one event to carda h alone; *up tells whether its parents are
// to be marked in turn.
int FlagOne(_GsvRec* gsv, CrdStore* s, CrdTopHandle h, int event, bool* up);

// Marks every ancestor of h as having a modified descendant, each once:
// an ancestor reached along several paths (a carda shared by several
// parents lower down) is marked the first time it is reached, in the same
// depth-first order as a walk of the parent lists would reach it.
int MarkParents(_GsvRec* gsv, CrdStore* s, CrdTopHandle h, int depth) {
  struct Step {
    CrdTopHandle h;
    int depth;
  };
  std::vector<Step> todo;
  std::vector<CrdTopHandle> parents;
  std::unordered_set<CrdTopHandle> seen;
  // Queues the parents of one carda. They are collected first because the list can only be read
  // forwards, while the stack needs them in reverse.
  auto pushParents = [&](CrdTopHandle c, int d) {
    if (d > CRD_MAX_CARDAS) return;
    parents.clear();
    int steps = 0;
    for (CrdTopHandle l = (CrdTopHandle)rd(gsv, s, c, CRDA_PARENT); l && steps < kWalkLimit;
         l = (CrdTopHandle)rd(gsv, s, l, CRDA_L_NEXTOFCHILD), steps++)
      parents.push_back((CrdTopHandle)rd(gsv, s, l, CRDA_L_PARENT));
    // Pushed last to first, so the first parent ends on top and is taken next; this keeps the
    // depth-first order.
    for (size_t i = parents.size(); i-- > 0;) todo.push_back({parents[i], d + 1});
  };
  pushParents(h, depth);
  while (!todo.empty()) {
    Step st = todo.back();
    todo.pop_back();
    // If D hangs under B and C, and both hang under A, then A is queued twice but its level
    // changes once.
    if (!seen.insert(st.h).second) continue;
    bool up = false;
    int rc = FlagOne(gsv, s, st.h, CRDE_DESCENDANT, &up);
    if (rc < 0) return rc;
    // Where FlagOne does not ask to go on, as in a store without level tracking, the climb ends at
    // that carda.
    if (up) pushParents(st.h, st.depth);
  }
  return 0;
}

}  // namespace

bool crd_needs_iid(_GsvRec* gsv, CrdStore* s, CrdTopHandle h) {
  int32_t f = rd(gsv, s, h, CRDA_FLAGS);
  // The flag against indexing wins over the one for it. Only when neither is set does the operator
  // decide.
  if (f & CRDF_NOTINDEXED) return false;
  return (f & CRDF_INDEXED) || !TpOp_isevaccrue((OpCode)rd(gsv, s, h, CRDA_OP));
}

namespace {

int FlagOne(_GsvRec* gsv, CrdStore* s, CrdTopHandle h, int event, bool* up) {
  *up = false;
  int32_t flags = rd(gsv, s, h, CRDA_FLAGS), old = flags;
  // In a store of kind 1 any event leaves this flag, whatever the level mode.
  if (s->kind == 1) flags |= CRDF_EDITED;
  // Levels are kept only when the mode is exactly levels plus system or levels plus user. In any
  // other mode just the flags can change, and up stays false.
  uint32_t mode = s->flags & CRDS_MODE;
  int rc = 0;
  bool system = mode == (CRDS_LEVELS | CRDS_SYSTEM);
  bool user = mode == (CRDS_LEVELS | CRDS_USER);
  if (event == CRDE_DELETED) flags |= CRDF_DELETED;
  if (system) {
    // Levels are signed 16-bit values held in a wider attribute; the cast brings the sign back, so
    // 0xFFFF reads as -1.
    int32_t level = (int16_t)rd(gsv, s, h, CRDA_LEVEL);
    if (event == CRDE_CREATED) {
      rc = s->write_int(gsv, h, CRDA_LEVEL, 1);
      if (rc >= 0) rc = IssueIid(gsv, s, h);
    } else if (event == CRDE_MODIFIED || event == CRDE_DESCENDANT) {
      if (level < 0) return crd_error(gsv, h, MN_CRD_NEGLEVEL);
      // Starts again from 100 before the count can leave the 16-bit range: 32752 becomes 101 and
      // not a number that would in time read as negative.
      if (level >= 32752) level = 100;
      rc = s->write_int(gsv, h, CRDA_LEVEL, level + 1);
      *up = rc >= 0;
    }
  } else if (user) {
    int32_t level = (int16_t)rd(gsv, s, h, CRDA_LEVEL);
    if (event == CRDE_CREATED) {
      rc = s->write_int(gsv, h, CRDA_LEVEL, -1);
      if (rc >= 0) rc = s->write_int(gsv, h, CRDA_SAVLEV, -1);
      if (rc >= 0) rc = IssueIid(gsv, s, h);
    } else if (event == CRDE_MODIFIED || event == CRDE_DESCENDANT) {
      // The first change to a carda at level 0 or above turns it into a user version: level 7
      // becomes -1, and a direct change also saves the 7. Later changes find a negative level and
      // count down to -2, -3 and so on, unless the store has the countdown switched off.
      if (level >= 0) {
        rc = s->write_int(gsv, h, CRDA_LEVEL, -1);
        // Cleared first, because IssueIid keeps any id that is not 0 and the changed carda would
        // go on under the old one.
        if (rc >= 0) rc = s->write_int(gsv, h, CRDA_IID, 0);
        if (rc >= 0) rc = IssueIid(gsv, s, h);
        // Saved only for a change to the carda itself. An ancestor marked through a descendant
        // gets a new level but keeps its saved one, which is how CRDtop_modlev tells the two
        // apart.
        if (rc >= 0 && event == CRDE_MODIFIED) rc = s->write_int(gsv, h, CRDA_SAVLEV, level);
      } else if (!(s->flags & CRDS_NOCOUNTDOWN)) {
        // The same wrap on the negative side: -32753 goes on from -100 and becomes -101.
        if (level < -32752) level = -100;
        rc = s->write_int(gsv, h, CRDA_LEVEL, level - 1);
      }
      *up = rc >= 0;
    } else if (event == CRDE_RENAMED) {
      rc = s->write_int(gsv, h, CRDA_SAVLEV, -1);
    } else if (event == CRDE_MARKED) {
      flags |= CRDF_MARKED;
    }
  }
  // Flags are written last and only when they differ, so an event that failed above leaves them
  // untouched.
  if (rc >= 0 && flags != old) rc = s->write_int(gsv, h, CRDA_FLAGS, flags);
  return rc < 0 ? rc : 0;
}

}  // namespace

// Marks h with the event itself and its ancestors as having a changed descendant. It does not
// touch the modification stamp, which CRDtop_flagit raises once however many ancestors follow.
int crd_flagit_depth(_GsvRec* gsv, CrdStore* s, CrdTopHandle h, int event, const char*, int depth) {
  bool up = false;
  int rc = FlagOne(gsv, s, h, event, &up);
  if (rc >= 0 && up) rc = MarkParents(gsv, s, h, depth);
  return rc < 0 ? rc : 0;
}

int CRDtop_flagit(_GsvRec* gsv, CrdStore* s, CrdTopHandle h, int event, const char* name) {
  if (!s) s = CRDi_resolve(gsv, h);
  if (!s) return MSG_FAIL;
  // Raised before the event is applied and even if that fails, so holders of an old stamp may
  // refresh for nothing but do not miss a change.
  if (CrdCtx* c = crd_ctx(gsv)) c->modstamp++;
  return crd_flagit_depth(gsv, s, h, event, name, 0);
}

// Turns flags, level and saved level into one code, and the order of the tests is the rule.
// Deleted (1) beats everything, and a saved level beats the level: level -1 with saved level 7
// gives 33, while level -1 with saved level 0 gives 18. When both levels are 0 the result is -1.
int CRDtop_modlev(_GsvRec* gsv, CrdTopHandle h) {
  int32_t flags = 0, level = 0, sav = 0;
  if (CRD_read_int(gsv, h, CRDA_FLAGS, &flags) < 0 ||
      CRD_read_int(gsv, h, CRDA_LEVEL, &level) < 0 || CRD_read_int(gsv, h, CRDA_SAVLEV, &sav) < 0)
    return MSG_FAIL;
  level = (int16_t)level;
  sav = (int16_t)sav;
  if (flags & CRDF_DELETED) return 1;
  if (sav < 0) return 32;
  if (sav > 0) return 33;
  if (level == 1) return 16;
  if (level > 1) return 17;
  if (level < 0) return 18;
  return -1;
}

// ---- links -----------------------------------------------------------------------------------

int CRD_is_visible(_GsvRec* gsv, CrdTopHandle a, CrdTopHandle b) {
  // a is b or below b: walk b's descendants, each once, bounded.  A carda
  // without parents is below nothing, which spares the walk when a chain
  // is linked from its bottom up, as an outline that names each level's
  // child before its parent does.
  if (a == b) return 0;
  // Returns 0 for yes and MSG_FAIL for no, so callers compare with 0 and must not use the result
  // as a truth value.
  if (!CRD_sugar_int(gsv, a, CRDA_PARENT)) return MSG_FAIL;
  std::vector<CrdTopHandle> todo{b};
  std::unordered_set<CrdTopHandle> seen;
  while (!todo.empty() && seen.size() < (size_t)kWalkLimit) {
    CrdTopHandle h = todo.back();
    todo.pop_back();
    if (!seen.insert(h).second) continue;
    int steps = 0;
    for (CrdTopHandle l = (CrdTopHandle)CRD_sugar_int(gsv, h, CRDA_CHILD); l && steps < kWalkLimit;
         l = (CrdTopHandle)CRD_sugar_int(gsv, l, CRDA_L_NEXTOFPARENT), steps++) {
      CrdTopHandle c = (CrdTopHandle)CRD_sugar_int(gsv, l, CRDA_L_CHILD);
      if (c == a) return 0;
      if (c) todo.push_back(c);
    }
  }
  return MSG_FAIL;
}

int CRDlnk_create_noprec(_GsvRec* gsv, CrdTopHandle* out, CrdTopHandle parent, CrdTopHandle child,
                         int position, const CrdLinkInfo* info) {
  *out = 0;
  CrdStore* s = WritableStore(gsv, nullptr, parent);
  if (!s) return MN_CRD_READONLY;
  OpCode pop = CRD_op(gsv, parent), cop = CRD_op(gsv, child);
  auto refuse = [&](int code) {
    std::string pn = CRD_hname(gsv, parent, 1), cn = CRD_hname(gsv, child, 1);
    return MSG_message(gsv, MC_ERROR, code, pn.c_str(), TpOp_display_name(gsv, pop & OP_ROW),
                       cn.c_str(), TpOp_display_name(gsv, cop & OP_ROW));
  };
  if (TpOp_isterminal(pop)) return refuse(MN_CRD_TERMINAL);
  // A cycle would arise if the parent already lay below the child. With A over B, a request to put
  // A under B asks whether B is below A, finds it is, and is refused. Linking a carda to itself
  // fails the same way.
  if (CRD_is_visible(gsv, parent, child) == 0) return refuse(MN_CRD_CYCLE);
  int rc = CRDtop_flagit(gsv, s, parent, CRDE_MODIFIED, nullptr);
  CrdTopHandle l = 0;
  if (rc >= 0) rc = s->lnk_create(gsv, &l, parent, child, position);
  if (rc < 0) return rc;
  // The low seven bits hold the weight and a separate bit the negation, so a weight of 200 is
  // stored as 72. Without info the link gets the value that stands for no weight.
  int w = info ? (info->weight & 0x7F) | (info->negate ? CRD_WEIGHT_NOT : 0) : CRD_NO_WEIGHT;
  rc = s->write_int(gsv, l, CRDA_L_WEIGHT, w);
  if (rc >= 0 && info && info->flags) rc = s->write_int(gsv, l, CRDA_L_FLAGS, info->flags);
  if (rc < 0) {
    // Undone through the store, which takes the new link off both lists; the mark on the parent
    // stays.
    s->lnk_delete(gsv, l);
    return rc;
  }
  *out = l;
  return 0;
}

int CRDlnk_create(_GsvRec* gsv, CrdTopHandle* out, CrdTopHandle parent, CrdTopHandle child,
                  int position, const CrdLinkInfo* info) {
  *out = 0;
  OpCode pop = CRD_op(gsv, parent), cop = CRD_op(gsv, child);
  // A terminal parent skips this test on purpose of order: CRDlnk_create_noprec then refuses it
  // with the message about terminals instead of the one about precedence.
  if (!TpOp_isterminal(pop) && TpOp_valid_precedence(pop, cop) < 0) {
    std::string pn = CRD_hname(gsv, parent, 1), cn = CRD_hname(gsv, child, 1);
    return MSG_message(gsv, MC_ERROR, MN_CRD_PRECEDENCE, pn.c_str(),
                       TpOp_display_name(gsv, pop & OP_ROW), cn.c_str(),
                       TpOp_display_name(gsv, cop & OP_ROW));
  }
  return CRDlnk_create_noprec(gsv, out, parent, child, position, info);
}

int CRDlnk_delete(_GsvRec* gsv, CrdTopHandle l) {
  CrdStore* s = WritableStore(gsv, nullptr, l);
  if (!s) return MN_CRD_READONLY;
  // The parent is read from the link and marked while the link still exists. The child is left
  // alone; CRD_delete_unnamed can remove it if nothing else holds it.
  int rc =
      CRDtop_flagit(gsv, s, (CrdTopHandle)rd(gsv, s, l, CRDA_L_PARENT), CRDE_MODIFIED, nullptr);
  if (rc < 0) return rc;
  return s->lnk_delete(gsv, l);
}

int CRDlnk_getinfo(_GsvRec* gsv, CrdTopHandle l, CrdLinkInfo* info) {
  int32_t w = 0, f = 0;
  int rc = CRD_read_int(gsv, l, CRDA_L_WEIGHT, &w);
  if (rc >= 0) rc = CRD_read_int(gsv, l, CRDA_L_FLAGS, &f);
  // The parts are filled in even when a read failed, so the return code has to be checked before
  // info is used.
  info->negate = (w & CRD_WEIGHT_NOT) ? 1 : 0;
  info->weight = (uint8_t)(w & 0x7F);
  info->flags = (uint8_t)f;
  return rc;
}

int CRDlnk_setinfo(_GsvRec* gsv, CrdTopHandle l, const CrdLinkInfo* info) {
  CrdLinkInfo old{};
  int rc = CRDlnk_getinfo(gsv, l, &old);
  if (rc < 0) return rc;
  // Equal settings return before the store is tested for writing, so setting what is already there
  // succeeds on a read-only store too.
  if (old.negate == (info->negate != 0) && old.weight == info->weight && old.flags == info->flags)
    return 0;
  CrdStore* s = WritableStore(gsv, nullptr, l);
  if (!s) return MN_CRD_READONLY;
  rc = CRDtop_flagit(gsv, s, (CrdTopHandle)rd(gsv, s, l, CRDA_L_PARENT), CRDE_MODIFIED, nullptr);
  int w = (info->weight & 0x7F) | (info->negate ? CRD_WEIGHT_NOT : 0);
  if (rc >= 0) rc = s->write_int(gsv, l, CRDA_L_WEIGHT, w);
  // Written even when 0, which clears old flags; at creation zero flags are simply not written.
  if (rc >= 0) rc = s->write_int(gsv, l, CRDA_L_FLAGS, info->flags);
  return rc;
}

// ---- tree walking -------------------------------------------------------------------------

OpCode CRD_op(_GsvRec* gsv, CrdTopHandle h) { return (OpCode)CRD_sugar_int(gsv, h, CRDA_OP); }
CrdTopHandle CRD_link_child(_GsvRec* gsv, CrdTopHandle l) {
  return (CrdTopHandle)CRD_sugar_int(gsv, l, CRDA_L_CHILD);
}
CrdTopHandle CRD_link_next(_GsvRec* gsv, CrdTopHandle l) {
  return (CrdTopHandle)CRD_sugar_int(gsv, l, CRDA_L_NEXTOFPARENT);
}

// A list longer than a set can hold runs in a circle: reported, and the
// walk stops.
static int crd_loop(_GsvRec* gsv, CrdTopHandle h) { return crd_error(gsv, h, MN_CRD_CHAIN_LOOP); }

// On a circular list the error is reported and the result is the walk limit, not a real count.
int CRD_ccount(_GsvRec* gsv, CrdTopHandle h) {
  int n = 0;
  CrdTopHandle l = (CrdTopHandle)CRD_sugar_int(gsv, h, CRDA_CHILD);
  for (; l && n < kWalkLimit; l = CRD_link_next(gsv, l)) n++;
  if (l) crd_loop(gsv, h);
  return n;
}

int CRD_pcount(_GsvRec* gsv, CrdTopHandle h) {
  int n = 0;
  CrdTopHandle l = (CrdTopHandle)CRD_sugar_int(gsv, h, CRDA_PARENT);
  for (; l && n < kWalkLimit; l = (CrdTopHandle)CRD_sugar_int(gsv, l, CRDA_L_NEXTOFCHILD)) n++;
  if (l) crd_loop(gsv, h);
  return n;
}

// Returns the link and not the child; CRD_link_child gives the carda. With three links, n = 1
// gives the second, any negative n the last, and n = 3 gives 0.
CrdTopHandle CRD_nth_child(_GsvRec* gsv, CrdTopHandle h, int n) {
  CrdTopHandle l = (CrdTopHandle)CRD_sugar_int(gsv, h, CRDA_CHILD), last = 0;
  for (int i = 0; l && i < kWalkLimit; i++) {
    if (i == n) return l;
    last = l;
    l = CRD_link_next(gsv, l);
  }
  if (l) crd_loop(gsv, h);
  return n < 0 ? last : 0;
}

// Cleans up a carda that nothing can reach any more: one with a parent or a name is kept and 0 is
// returned. The cascade applies the same care to its children, which go only if top_delete finds
// no reason to keep them.
int CRD_delete_unnamed(_GsvRec* gsv, CrdTopHandle h) {
  if (!h || CRD_sugar_int(gsv, h, CRDA_PARENT)) return 0;
  const char* name = CRD_sugar_text(gsv, h, CRDA_NAME);
  if (name && *name) return 0;
  return CRDtop_delete(gsv, h, 1);
}

// Only operators that work through their children can be empty; for others the answer is 0 even
// without children.
int CRD_is_empty(_GsvRec* gsv, CrdTopHandle h) {
  OpCode op = CRD_op(gsv, h);
  return (TpOp_isevaccrue(op) || TpOp_isposition(op)) && !CRD_sugar_int(gsv, h, CRDA_CHILD);
}

// Item 3 visits cardas by number, item 5 by their place among the names. The first result of fn
// that is not 0 ends the walk and is returned. The count is read once at the start, so the range
// does not grow if fn adds cardas.
int CRD_iterate(_GsvRec* gsv, CrdStore* s, int item, CrdIterFn fn, void* arg) {
  if (!s) s = CRDi_deftrans(gsv);
  if (!s) return MSG_FAIL;
  long n = 0;
  if (item == 3) {
    s->getinfo(gsv, CRDI_NCARDAS, &n, nullptr);
    // Starts at 1 because number 0 is no carda; CRD_namemap answers 0 for it.
    for (long i = 1; i < n; i++) {
      CrdTopHandle h = CRD_namemap(gsv, s, -1, nullptr, (uint32_t)i);
      if (!h) continue;
      int rc = fn(gsv, h, arg);
      if (rc) return rc;
    }
    return 0;
  }
  if (item == 5) {
    s->getinfo(gsv, CRDI_NNAMED, &n, nullptr);
    for (long i = 0; i < n; i++) {
      CrdTopHandle h = s->namemap(gsv, 3, nullptr, (uint32_t)i);
      if (!h) continue;
      int rc = fn(gsv, h, arg);
      if (rc) return rc;
    }
    return 0;
  }
  return MSG_FAIL;
}

// ---- zone and filter cardas ---------------------------------------------------------------

int CRD_zone_create(_GsvRec* gsv, CrdStore* s, OpCode op, const char* zones, CrdTopHandle* out) {
  int rc = CRDtop_create(gsv, s, nullptr, op, out);
  if (rc < 0) return rc;
  CrdTopHandle h = *out;
  // Resolved from the new handle, because s may be null when the default store was used.
  CrdStore* st = CRDi_resolve(gsv, h);
  // Replaces whatever id the created event gave. It is written directly, as creating the carda has
  // already marked it.
  rc = st->write_int(gsv, h, CRDA_IID, -1);
  if (rc >= 0) rc = st->write_text(gsv, h, CRDA_VALUE, zones, (int)std::strlen(zones));
  if (rc < 0) {
    st->top_delete(gsv, h, 0);
    *out = 0;
  }
  return rc;
}

int CRD_filter_create(_GsvRec* gsv, CrdStore* s, const char* name, OpCode op, const char* field,
                      const char* value, CrdTopHandle* out) {
  *out = 0;
  if (!TpOp_isfilter(op) || !field || !*field) return MSG_FAIL;
  int rc = CRDtop_create(gsv, s, name, op, out);
  if (rc < 0) return rc;
  CrdTopHandle h = *out;
  CrdStore* st = CRDi_resolve(gsv, h);
  // Field and value share one text, parted by a single space: field size and value 5 become "size
  // 5". CRD_filter_dissect cuts at the first space, so a field name must not contain one, while a
  // value may.
  std::string key = std::string(field) + " " + (value ? value : "");
  // Fields starting with one of these characters get -1 as their id, as zone cardas do.
  if (field[0] == '$' || field[0] == '#') rc = st->write_int(gsv, h, CRDA_IID, -1);
  if (rc >= 0) rc = st->write_text(gsv, h, CRDA_VALUE, key.c_str(), (int)key.size());
  if (rc < 0) {
    st->top_delete(gsv, h, 0);
    *out = 0;
  }
  return rc;
}

int CRD_filter_dissect(_GsvRec* gsv, CrdTopHandle h, OpCode* op, char* field, int room,
                       const char** value) {
  *op = CRD_op(gsv, h);
  const char* key = CRD_sugar_text(gsv, h, CRDA_VALUE);
  if (!key) return MSG_FAIL;
  const char* sp = std::strchr(key, ' ');
  size_t n = sp ? (size_t)(sp - key) : std::strlen(key);
  // The field needs room for its end mark: "size" takes 5 characters, and with less the call fails
  // and leaves field untouched. The value is not copied but points into the store's text ring, so
  // it lasts only as long as a CRD_sugar_text result.
  if (n + 1 > (size_t)room) return MSG_FAIL;
  std::memcpy(field, key, n);
  field[n] = 0;
  *value = sp ? sp + 1 : key + n;
  return 0;
}

int CRD_zone_modify(_GsvRec* gsv, CrdTopHandle h, const char* zones) {
  CrdStore* s = WritableStore(gsv, nullptr, h);
  if (!s) return MN_CRD_READONLY;
  if (!zones || !*zones) return MSG_FAIL;
  const char* old = CRD_sugar_text(gsv, h, CRDA_VALUE);
  // The same zones again leave the carda unmarked.
  if (old && std::strcmp(old, zones) == 0) return 0;
  int rc = CRDtop_flagit(gsv, s, h, CRDE_MODIFIED, nullptr);
  return rc < 0 ? rc : s->write_text(gsv, h, CRDA_VALUE, zones, (int)std::strlen(zones));
}

// Reads either one name or a list in parentheses and returns how many were found, or MSG_FAIL for
// none. "(a, b)" gives two names, "a b" only the first, and a list without its closing parenthesis
// is read to the end of the text.
int CRD_zonespec_dissect(const char* text, std::vector<std::string>* names) {
  names->clear();
  if (!text) return MSG_FAIL;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  const char* p = text;
  while (blank(*p)) p++;
  bool list = *p == '(';
  if (list) p++;
  while (*p) {
    while (blank(*p) || (list && *p == ',')) p++;
    // Tested after blanks and commas are skipped, so a comma before the closing parenthesis adds
    // no empty name.
    if (!*p || *p == ')') break;
    const char* s = p;
    while (*p && !blank(*p) && *p != ',' && *p != ')') p++;
    names->emplace_back(s, (size_t)(p - s));
    if (!list) break;
  }
  return names->empty() ? MSG_FAIL : (int)names->size();
}

// Must build the same text as CRD_filter_create, or CRD_filter_modify would see a difference where
// there is none.
std::string CRD_filter_valkey(const char* field, const char* value) {
  return std::string(field ? field : "") + " " + (value ? value : "");
}

int CRD_filter_modify(_GsvRec* gsv, CrdTopHandle h, OpCode op, const char* field,
                      const char* value) {
  CrdStore* s = WritableStore(gsv, nullptr, h);
  if (!s) return MN_CRD_READONLY;
  if (!TpOp_isfilter(op) || !field || !*field) return MSG_FAIL;
  std::string key = CRD_filter_valkey(field, value);
  const char* oldKey = CRD_sugar_text(gsv, h, CRDA_VALUE);
  // Operator and key are compared separately, so only the part that differs is written, under a
  // single mark for both. The instance id is not adjusted to a new field.
  bool newKey = !oldKey || key != oldKey;
  bool newOp = CRD_op(gsv, h) != op;
  if (!newKey && !newOp) return 0;
  int rc = CRDtop_flagit(gsv, s, h, CRDE_MODIFIED, nullptr);
  if (rc >= 0 && newOp) rc = s->write_int(gsv, h, CRDA_OP, (int32_t)op);
  if (rc >= 0 && newKey) rc = s->write_text(gsv, h, CRDA_VALUE, key.c_str(), (int)key.size());
  return rc;
}

int CRDtxt_do_quote(const char* text, OpCode op, int add, char* out, int room) {
  int q = CRDtxt_quote_char(op);
  std::string t = text ? text : "";
  // Two characters are needed, so that a lone quote does not count as its own opening and closing
  // one.
  bool quoted = t.size() >= 2 && t.front() == q && t.back() == q;
  // Adding twice is harmless: cat becomes "cat" for the word operator, and "cat" stays as it is.
  // Operators without a quote character copy the text unchanged.
  if (q && add && !quoted) t = std::string(1, (char)q) + t + std::string(1, (char)q);
  if (q && !add && quoted) t = t.substr(1, t.size() - 2);
  // The end mark must fit as well, so a quoted cat of 5 characters needs room for 6. When it does
  // not fit, nothing is written to out.
  if (!out || room <= 0 || t.size() >= (size_t)room) return MSG_FAIL;
  std::memcpy(out, t.c_str(), t.size() + 1);
  return 0;
}

int CRD_findval(_GsvRec* gsv, CrdStore* s, const char* value) {
  if (!s) s = CRDi_deftrans(gsv);
  return s && value ? s->findval(gsv, value) : MSG_FAIL;
}

// Answers 0 for every carda without looking at it.
int CRD_replaceable(_GsvRec*, CrdTopHandle) { return 0; }
