// The carda edit layer: an in-memory copy-on-write store over a base store.
//
// Records: sparse arrays of carda records (at most 20000) and link records
// (at most 32000).  A number the layer does not hold reads through to the
// base; the first write copies the base's record into the layer (state 1,
// or state 2 when the layer protects its base: then only the parent-list
// words, attribute 8 of a carda and 15 of a link, may change).  Numbers
// the layer creates start at the base's counts, so a push keeps them.
//
// Texts of a held carda: null = not copied (read from the base), the
// address kEmpty = empty in the layer, anything else a text of the
// layer's heap.
//
// Index: the name and value indexes are sorted arrays of carda numbers,
// copied from the base at first use and kept current by text writes;
// ordering is case-blind on the text read through the layer.
//
// Push: inside one retained write of the base database (when it has one):
// every held carda, then MAXIID, every held link, the two indexes, then
// commit.  A failure part-way rolls the base back, so it stays whole.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/structs/arr.h"
#include "engine/base/text/str.h"
#include "engine/query/crd_int.h"
#include "engine/query/crdtdb.h"

namespace {

// Compared by address, never by content. It is not heap memory, so any code that frees a text slot
// must test for it first.
char kEmpty[1] = {0};

// kNotHeld has to be 0: getC zeroes the record before reading, so a number with nothing stored
// comes out as not held.
enum : uint8_t { kNotHeld = 0, kHeld = 1, kProtected = 2 };
enum { T_VALUE, T_NAME, T_ANNOT, T_DATE, T_AUTHOR, T_COUNT };

// Records travel by value: getC copies one out and putC copies it back, so a change to a local
// TedCarda counts only after putC. The text pointers are copied with it, but they belong to the
// stored record and must not be freed through a copy that is then dropped.
struct TedCarda {
  uint8_t state;
  uint32_t op;
  int32_t iid;
  int16_t level, savlev;
  uint16_t flags;
  // Bare numbers without a store prefix, with 0 for none. That way the same word can be turned
  // into a handle of the layer when read and of the base when pushed.
  uint16_t child, parent;  // link numbers
  int32_t oparg;
  // Stays the last member: top_free zeroes the bytes before it by offsetof and leaves the slots
  // alone.
  char* text[T_COUNT];
};

struct TedLink {
  uint8_t state;
  uint16_t child, parent, nextOfParent, nextOfChild;  // 14, 13, 16, 15
  uint8_t weight;
};

// Gives -1 for an attribute that has no text slot; read_text then asks the base, while write_text
// refuses the attribute.
int TextSlot(int attr) {
  switch (attr) {
    case CRDA_VALUE:
      return T_VALUE;
    case CRDA_NAME:
      return T_NAME;
    case CRDA_ANNOT:
      return T_ANNOT;
    case CRDA_DATE:
      return T_DATE;
    case CRDA_AUTHOR:
      return T_AUTHOR;
    default:
      return -1;
  }
}

// A failed state is final: indexBuild does not try again, and later lookups and index changes
// report the index as bad.
struct Index : CrdTextIndex {
  explicit Index(int text) { attr = text; }
  int state = 0;  // 0 not built, 1 built, -1 failed
};

class TedStore : public CrdStore {
 public:
  // Not owned. The destructor leaves it alone, so it must outlive the layer; null means the layer
  // stands by itself.
  CrdStore* base = nullptr;
  ARRSP* cardas = nullptr;
  ARRSP* links = nullptr;
  // Counts taken from the base at creation. A number below them can read through to the base; one
  // at or above them exists in the layer alone.
  uint32_t baseCardas = 0, baseLinks = 0;
  // The lowest number not handed out yet. It does not go down when a record is freed, because
  // freed numbers go onto a list and are reused from there.
  uint32_t nextCarda = 0, nextLink = 0;
  long maxiid = 0;
  Index idx[2] = {Index(CRDA_NAME), Index(CRDA_VALUE)};  // names, values

  ~TedStore() override;
  int read_text(_GsvRec* gsv, CrdTopHandle h, int attr, char** text, int* len) override;
  void free_text(_GsvRec* gsv, CrdTopHandle h, int attr, char* text) override;
  int write_text(_GsvRec* gsv, CrdTopHandle h, int attr, const char* text, int len) override;
  int read_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t* value) override;
  int write_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t value) override;
  int top_alloc(_GsvRec* gsv, CrdTopHandle* out) override;
  int top_free(_GsvRec* gsv, CrdTopHandle h) override;
  int lnk_alloc(_GsvRec* gsv, CrdTopHandle* out) override;
  int lnk_free(_GsvRec* gsv, CrdTopHandle h) override;
  CrdTopHandle namemap(_GsvRec* gsv, int mode, const char* name, uint32_t number) override;
  int findval(_GsvRec* gsv, const char* value) override;
  int getinfo(_GsvRec* gsv, int item, long* value, const char** text) override;
  int setinfo(_GsvRec* gsv, int item, long value) override;
  int handgetinfo(_GsvRec* gsv, CrdTopHandle h, int item) override;

  // The session that made the layer. The record helpers and the destructor use it, since they get
  // no session argument.
  _GsvRec* owner = nullptr;
  // False covers both a number that is not held and a failed read; callers treat the two alike and
  // fall back to the base or a fresh copy.
  bool getC(uint32_t n, TedCarda* c) {
    std::memset(c, 0, sizeof *c);
    return ARRSP_get(owner, cardas, n, c) == 0 && c->state != kNotHeld;
  }
  bool getL(uint32_t n, TedLink* l) {
    std::memset(l, 0, sizeof *l);
    return ARRSP_get(owner, links, n, l) == 0 && l->state != kNotHeld;
  }
  int putC(uint32_t n, const TedCarda& c) { return ARRSP_set(owner, cardas, n, &c); }
  int putL(uint32_t n, const TedLink& l) { return ARRSP_set(owner, links, n, &l); }
  int loadC(_GsvRec* gsv, uint32_t n, TedCarda* c);
  int loadL(_GsvRec* gsv, uint32_t n, TedLink* l);
  // Rebinds a base handle to this layer: the number stays, the link bit picks the prefix. Carda 7
  // of the base becomes cprefix | 7, and 0 stays 0, so "none" does not turn into record 0.
  CrdTopHandle toLayer(int32_t v) const {
    if (!v) return 0;
    uint32_t u = (uint32_t)v;
    return (u & CRD_NUMBER_MASK) | ((u & CRD_LINK_BIT) ? lprefix : cprefix);
  }
  int baseInt(_GsvRec* gsv, uint32_t n, int attr, int32_t* v, bool link);
  int indexBuild(_GsvRec* gsv, int which);
  int indexUpdate(_GsvRec* gsv, int which, uint32_t num, bool oldPresent, const char* newText);
  bool protectedBase(_GsvRec* gsv, CrdTopHandle h);
};

// Only texts from the heap are released; the walk up to nextCarda reaches every number handed out.
// The null tests on the arrays matter because CRDted_create also deletes a layer whose arrays were
// never made.
TedStore::~TedStore() {
  for (uint32_t n = 0; cardas && n < nextCarda; n++) {
    TedCarda c;
    if (!getC(n, &c)) continue;
    for (char* t : c.text)
      if (t && t != kEmpty) crd_text_free(owner, t);
  }
  if (cardas) ARRSP_free(owner, cardas);
  if (links) ARRSP_free(owner, links);
}

// Reads one word from the base. A number the base does not have gives 0 and success, and words
// typed as handles come back as handles of this layer.
int TedStore::baseInt(_GsvRec* gsv, uint32_t n, int attr, int32_t* v, bool link) {
  *v = 0;
  if (!base || n >= (link ? baseLinks : baseCardas)) return 0;
  int rc = base->read_int(gsv, (link ? base->lprefix : base->cprefix) | n, attr, v);
  if (rc >= 0 && (CRDAttrType[attr] & (CRDT_LINKH | CRDT_CARDAH))) *v = (int32_t)toLayer(*v);
  return rc;
}

// Makes a carda held before its first write. Integer words are copied at once, while texts mostly
// stay null and go on reading from the base. The record is stored last, so a failed base read
// leaves the number not held.
int TedStore::loadC(_GsvRec* gsv, uint32_t n, TedCarda* c) {
  if (getC(n, c)) return 0;
  std::memset(c, 0, sizeof *c);
  // Numbers the layer made itself stay fully writable even when it protects its base.
  c->state = (flags & CRDS_PROTECT) && n < baseCardas ? kProtected : kHeld;
  if (n < baseCardas && base) {
    CrdTopHandle b = base->cprefix | n;
    // Indexed by attribute number, the highest being CRDA_PARENT, which is 8.
    int32_t v[9] = {};
    for (int a = CRDA_OP; a <= CRDA_PARENT; a++)
      if (base->read_int(gsv, b, a, &v[a]) < 0) return MSG_FAIL;
    c->op = (uint32_t)v[CRDA_OP];
    c->oparg = v[CRDA_OPARG];
    c->iid = v[CRDA_IID];
    c->level = (int16_t)v[CRDA_LEVEL];
    c->savlev = (int16_t)v[CRDA_SAVLEV];
    c->flags = (uint16_t)v[CRDA_FLAGS];
    c->child = (uint16_t)(v[CRDA_CHILD] & CRD_NUMBER_MASK);
    c->parent = (uint16_t)(v[CRDA_PARENT] & CRD_NUMBER_MASK);
    // For these operators the value text is taken over right away instead of staying null. An
    // empty value becomes kEmpty, so a null slot after this can only mean that the copy failed.
    if (TpOp_isfilter(c->op)) {
      char* t = nullptr;
      int len = 0;
      if (base->read_text(gsv, b, CRDA_VALUE, &t, &len) < 0) return MSG_FAIL;
      c->text[T_VALUE] = len > 0 ? crd_text_copy(gsv, t, len) : kEmpty;
      // The base handed out this text, so it goes back through the base, and only after the copy
      // has been made.
      if (t) base->free_text(gsv, b, CRDA_VALUE, t);
      if (!c->text[T_VALUE]) return MSG_message(gsv, MC_ERROR, MN_CRD_NOMEM), MSG_FAIL;
    }
  }
  return putC(n, *c) < 0 ? MSG_FAIL : 0;
}

// The link counterpart of loadC. A number past the base's links starts zeroed and without a
// weight.
int TedStore::loadL(_GsvRec* gsv, uint32_t n, TedLink* l) {
  if (getL(n, l)) return 0;
  std::memset(l, 0, sizeof *l);
  l->state = (flags & CRDS_PROTECT) && n < baseLinks ? kProtected : kHeld;
  l->weight = CRD_NO_WEIGHT;
  if (n < baseLinks && base) {
    CrdTopHandle b = base->lprefix | n;
    int32_t v[18] = {};
    for (int a = CRDA_L_PARENT; a <= CRDA_L_WEIGHT; a++)
      if (base->read_int(gsv, b, a, &v[a]) < 0) return MSG_FAIL;
    l->parent = (uint16_t)(v[CRDA_L_PARENT] & CRD_NUMBER_MASK);
    l->child = (uint16_t)(v[CRDA_L_CHILD] & CRD_NUMBER_MASK);
    l->nextOfChild = (uint16_t)(v[CRDA_L_NEXTOFCHILD] & CRD_NUMBER_MASK);
    l->nextOfParent = (uint16_t)(v[CRDA_L_NEXTOFPARENT] & CRD_NUMBER_MASK);
    l->weight = (uint8_t)v[CRDA_L_WEIGHT];
  }
  return putL(n, *l) < 0 ? MSG_FAIL : 0;
}

int TedStore::read_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t* v) {
  *v = 0;
  uint32_t n = h & CRD_NUMBER_MASK;
  bool link = (h & CRD_LINK_BIT) != 0;
  // A held link answers wholly from the layer; bare numbers get the layer's prefix on the way out,
  // and 0 stays 0.
  if (link) {
    TedLink l;
    if (!getL(n, &l)) return baseInt(gsv, n, attr, v, true);
    switch (attr) {
      case CRDA_L_PARENT:
        *v = l.parent ? (int32_t)(cprefix | l.parent) : 0;
        break;
      case CRDA_L_CHILD:
        *v = l.child ? (int32_t)(cprefix | l.child) : 0;
        break;
      case CRDA_L_NEXTOFCHILD:
        *v = l.nextOfChild ? (int32_t)(lprefix | l.nextOfChild) : 0;
        break;
      case CRDA_L_NEXTOFPARENT:
        *v = l.nextOfParent ? (int32_t)(lprefix | l.nextOfParent) : 0;
        break;
      case CRDA_L_WEIGHT:
        *v = l.weight;
        break;
      default:
        *v = 0;
        break;
    }
    return 0;
  }
  // For these two attributes the number in the handle is a position in the sorted index, not a
  // carda. Position 0 gives the first carda in order, and a position past the end gives 0. Until
  // the layer has built its own index, the base's answers.
  if (attr == CRDA_NAMEIDX || attr == CRDA_VALIDX) {
    Index& ix = idx[attr == CRDA_VALIDX];
    if (ix.state == 1) {
      *v = n < ix.nums.size() ? (int32_t)(cprefix | ix.nums[n]) : 0;
      return 0;
    }
    return baseInt(gsv, n, attr, v, false);
  }
  TedCarda c;
  // Attributes outside the record's range go to the base even when the carda is held.
  if (attr < CRDA_OP || attr > CRDA_PARENT || !getC(n, &c)) return baseInt(gsv, n, attr, v, false);
  switch (attr) {
    case CRDA_OP:
      *v = (int32_t)c.op;
      break;
    case CRDA_OPARG:
      *v = c.oparg;
      break;
    case CRDA_IID:
      *v = c.iid;
      break;
    case CRDA_LEVEL:
      *v = c.level;
      break;
    case CRDA_SAVLEV:
      *v = c.savlev;
      break;
    case CRDA_FLAGS:
      *v = c.flags;
      break;
    case CRDA_CHILD:
      *v = c.child ? (int32_t)(lprefix | c.child) : 0;
      break;
    case CRDA_PARENT:
      *v = c.parent ? (int32_t)(lprefix | c.parent) : 0;
      break;
  }
  return 0;
}

// Answers without copying anything: a held record goes by its state, and an unheld one is
// protected when its number lies in the base's range.
bool TedStore::protectedBase(_GsvRec* gsv, CrdTopHandle h) {
  uint32_t n = h & CRD_NUMBER_MASK;
  if (!(flags & CRDS_PROTECT)) return false;
  if (h & CRD_LINK_BIT) {
    TedLink l;
    return getL(n, &l) ? l.state == kProtected : n < baseLinks;
  }
  TedCarda c;
  (void)gsv;
  return getC(n, &c) ? c.state == kProtected : n < baseCardas;
}

// The record is loaded before the protection test, so a refused write still leaves an unchanged
// copy held in the layer.
int TedStore::write_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t v) {
  uint32_t n = h & CRD_NUMBER_MASK;
  // Handles are cut down to their number, so a caller may pass a full handle or a bare number;
  // top_free and lnk_free pass bare numbers.
  uint32_t num = (uint32_t)v & CRD_NUMBER_MASK;
  if (h & CRD_LINK_BIT) {
    if (attr < CRDA_L_PARENT || attr > CRDA_L_FLAGS)
      return MSG_message(gsv, MC_ERROR, MN_CRD_BADATTR, TATTR_name(gsv, attr));
    if (attr == CRDA_L_FLAGS) return 0;  // not kept in a layer
    TedLink l;
    if (loadL(gsv, n, &l) < 0) return MSG_FAIL;
    if (l.state == kProtected && attr != CRDA_L_NEXTOFCHILD)
      return crd_error(gsv, h, MN_CRD_SYSPROTECT);
    switch (attr) {
      case CRDA_L_PARENT:
        l.parent = (uint16_t)num;
        break;
      case CRDA_L_CHILD:
        l.child = (uint16_t)num;
        break;
      case CRDA_L_NEXTOFCHILD:
        l.nextOfChild = (uint16_t)num;
        break;
      case CRDA_L_NEXTOFPARENT:
        l.nextOfParent = (uint16_t)num;
        break;
      case CRDA_L_WEIGHT:
        l.weight = (uint8_t)v;
        break;
    }
    return putL(n, l) < 0 ? MSG_FAIL : 0;
  }
  if (attr < CRDA_OP || attr > CRDA_PARENT)
    return MSG_message(gsv, MC_ERROR, MN_CRD_BADATTR, TATTR_name(gsv, attr));
  TedCarda c;
  if (loadC(gsv, n, &c) < 0) return MSG_FAIL;
  // The parent word has to stay open because it also carries the free list: top_alloc moves the
  // list head in record 0 through this path, protected or not.
  if (c.state == kProtected && attr != CRDA_PARENT) return crd_error(gsv, h, MN_CRD_SYSPROTECT);
  switch (attr) {
    case CRDA_OP:
      c.op = (uint32_t)v;
      break;
    case CRDA_OPARG:
      c.oparg = v;
      break;
    case CRDA_IID:
      c.iid = v;
      break;
    case CRDA_LEVEL:
      c.level = (int16_t)v;
      break;
    case CRDA_SAVLEV:
      c.savlev = (int16_t)v;
      break;
    case CRDA_FLAGS:
      c.flags = (uint16_t)v;
      break;
    case CRDA_CHILD:
      c.child = (uint16_t)num;
      break;
    case CRDA_PARENT:
      c.parent = (uint16_t)num;
      break;
  }
  return putC(n, c) < 0 ? MSG_FAIL : 0;
}

// The text is lent, not given: the caller must not change it and hands it back through free_text.
// An empty text comes back as null with length 0 and success.
int TedStore::read_text(_GsvRec* gsv, CrdTopHandle h, int attr, char** text, int* len) {
  *text = nullptr;
  *len = 0;
  uint32_t n = h & CRD_NUMBER_MASK;
  int slot = TextSlot(attr);
  TedCarda c;
  // A held carda whose slot is null falls through to the base, since that text was never copied.
  if (slot >= 0 && getC(n, &c) && c.text[slot]) {
    if (c.text[slot] == kEmpty) return 0;
    *text = c.text[slot];
    *len = (int)std::strlen(c.text[slot]);
    return 0;
  }
  if (!base || n >= baseCardas) return 0;
  return base->read_text(gsv, base->cprefix | n, attr, text, len);
}

// The layer recognises its own text by its address. A text must therefore be handed back before
// the same attribute is written, as afterwards the slot holds another address.
void TedStore::free_text(_GsvRec* gsv, CrdTopHandle h, int attr, char* text) {
  if (!text) return;
  uint32_t n = h & CRD_NUMBER_MASK;
  int slot = TextSlot(attr);
  TedCarda c;
  if (slot >= 0 && getC(n, &c) && c.text[slot] == text) return;  // the layer's own
  if (base) base->free_text(gsv, base->cprefix | n, attr, text);
}

// Replaces one text and keeps the matching index in step. Null text or a length of 0 stores
// kEmpty, which hides the base's text instead of exposing it again.
int TedStore::write_text(_GsvRec* gsv, CrdTopHandle h, int attr, const char* text, int len) {
  uint32_t n = h & CRD_NUMBER_MASK;
  int slot = TextSlot(attr);
  if (slot < 0 || (h & CRD_LINK_BIT))
    return MSG_message(gsv, MC_ERROR, MN_CRD_BADATTR, TATTR_name(gsv, attr));
  TedCarda c;
  if (loadC(gsv, n, &c) < 0) return MSG_FAIL;
  if (c.state == kProtected) return crd_error(gsv, h, MN_CRD_SYSPROTECT);
  // Must be asked before the slot changes: the index needs to know whether the carda already had
  // an entry, and afterwards the old text is gone.
  bool oldPresent =
      (attr == CRDA_NAME || attr == CRDA_VALUE) && crd_text_present(gsv, this, h, attr);
  // Copied before the old text is freed, so the caller may pass a pointer into the very text being
  // replaced.
  char* copy = text && len > 0 ? crd_text_copy(gsv, text, len) : kEmpty;
  if (!copy) return MSG_message(gsv, MC_ERROR, MN_CRD_NOMEM), MSG_FAIL;
  // the ring may hold the old text: forget it before it goes
  for (auto& e : ring)
    if (e.text && e.text == c.text[slot]) e = {0, 0, nullptr};
  if (c.text[slot] && c.text[slot] != kEmpty) crd_text_free(gsv, c.text[slot]);
  c.text[slot] = copy;
  // Stored before the index is touched, because index ordering reads texts back through the layer.
  if (putC(n, c) < 0) return MSG_FAIL;
  // While suspend is set the index keeps its old content, and the writer has to see to it
  // separately.
  if ((attr == CRDA_NAME || attr == CRDA_VALUE) && !suspend)
    return indexUpdate(gsv, attr == CRDA_VALUE, n, oldPresent, copy == kEmpty ? nullptr : copy);
  return 0;
}

// ---- allocation -------------------------------------------------------------

int TedStore::top_alloc(_GsvRec* gsv, CrdTopHandle* out) {
  *out = 0;
  // Freed cardas form a list through their parent words, headed by the parent word of record 0.
  // After freeing 5 and then 9 the list runs 0, 9, 5; the next call returns 9 and makes 5 the
  // head. The head may be read from the base, so numbers freed there are reused too.
  int32_t head = 0;
  read_int(gsv, cprefix, CRDA_PARENT, &head);
  uint32_t n = (uint32_t)head & CRD_NUMBER_MASK;
  if (n) {
    int32_t next = 0;
    read_int(gsv, cprefix | n, CRDA_PARENT, &next);
    if (write_int(gsv, cprefix, CRDA_PARENT, next) < 0) return MSG_FAIL;
  } else {
    // The limit applies to new numbers alone; a full layer can still reuse freed ones.
    if (nextCarda >= (uint32_t)CRD_MAX_CARDAS)
      return MSG_message(gsv, MC_ERROR, MN_CRD_TOO_MANY, CRD_MAX_CARDAS);
    n = nextCarda++;
  }
  TedCarda c;
  if (getC(n, &c))
    for (char* t : c.text)
      if (t && t != kEmpty) crd_text_free(gsv, t);
  std::memset(&c, 0, sizeof c);
  // Fully held even for a number taken from the base's free list, so the new carda can be written
  // in a protecting layer.
  c.state = kHeld;
  // kEmpty rather than null: with null, a reused base number would show the texts the base still
  // has for it.
  for (char*& t : c.text) t = kEmpty;
  if (putC(n, c) < 0) return MSG_FAIL;
  *out = cprefix | n;
  return 0;
}

int TedStore::top_free(_GsvRec* gsv, CrdTopHandle h) {
  uint32_t n = h & CRD_NUMBER_MASK;
  if (protectedBase(gsv, h)) return crd_error(gsv, h, MN_CRD_SYSPROTECT);
  TedCarda c;
  if (loadC(gsv, n, &c) < 0) return MSG_FAIL;
  // The ring may point at these texts, so its entries go before the texts are freed.
  crd_ring_clear(gsv, this, h);
  for (char*& t : c.text) {
    if (t && t != kEmpty) crd_text_free(gsv, t);
    t = kEmpty;
  }
  int32_t head = 0;
  read_int(gsv, cprefix, CRDA_PARENT, &head);
  uint16_t keepFlags = CRDF_DELETED;
  // Clears the integer words but keeps the kEmpty slots just set, so nothing of the old carda
  // reads through from the base.
  std::memset(&c, 0, offsetof(TedCarda, text));
  c.state = kHeld;
  c.flags = keepFlags;
  // The freed carda points at the old list head and is stored before record 0 is changed to point
  // at it.
  c.parent = (uint16_t)(head & CRD_NUMBER_MASK);
  if (putC(n, c) < 0) return MSG_FAIL;
  return write_int(gsv, cprefix, CRDA_PARENT, (int32_t)n);
}

int TedStore::lnk_alloc(_GsvRec* gsv, CrdTopHandle* out) {
  *out = 0;
  // Free links are chained like free cardas, but through nextOfChild and headed by link 0. That is
  // the one link word a protecting layer lets change on a base record, so the head can still move.
  int32_t head = 0;
  read_int(gsv, lprefix, CRDA_L_NEXTOFCHILD, &head);
  uint32_t n = (uint32_t)head & CRD_NUMBER_MASK;
  if (n) {
    int32_t next = 0;
    read_int(gsv, lprefix | n, CRDA_L_NEXTOFCHILD, &next);
    if (write_int(gsv, lprefix, CRDA_L_NEXTOFCHILD, next) < 0) return MSG_FAIL;
  } else {
    if (nextLink >= (uint32_t)CRD_MAX_LINKS)
      return MSG_message(gsv, MC_ERROR, MN_CRD_TOO_MANY_LINKS, CRD_MAX_LINKS);
    n = nextLink++;
  }
  TedLink l{};
  l.state = kHeld;
  l.weight = CRD_NO_WEIGHT;
  if (putL(n, l) < 0) return MSG_FAIL;
  *out = lprefix | n;
  return 0;
}

int TedStore::lnk_free(_GsvRec* gsv, CrdTopHandle h) {
  uint32_t n = h & CRD_NUMBER_MASK;
  if (protectedBase(gsv, h)) return crd_error(gsv, h, MN_CRD_SYSPROTECT);
  int32_t head = 0;
  read_int(gsv, lprefix, CRDA_L_NEXTOFCHILD, &head);
  // The old link is not loaded first, since none of its words are kept. Taking the link out of its
  // carda's lists is up to the caller.
  TedLink l{};
  l.state = kHeld;
  l.nextOfChild = (uint16_t)(head & CRD_NUMBER_MASK);
  if (putL(n, l) < 0) return MSG_FAIL;
  return write_int(gsv, lprefix, CRDA_L_NEXTOFCHILD, (int32_t)n);
}

// ---- index ---------------------------------------------------------------------

int TedStore::indexBuild(_GsvRec* gsv, int which) {
  // Copies the base's order as it stands, without sorting or reading any text. It can therefore
  // run after the layer has changed a text and still give the index as it was before that change.
  Index& ix = idx[which];
  if (ix.state == 1) return 0;
  if (ix.state < 0) return MSG_message(gsv, MC_ERROR, MN_CRD_INDEX_BAD);
  long count = 0;
  const char* dummy = nullptr;
  if (base) base->getinfo(gsv, which ? CRDI_NVALUED : CRDI_NNAMED, &count, &dummy);
  try {
    // Room for all base entries is taken here, inside the try, so the push_back calls below do not
    // allocate. The 16 extra leave space for names added later.
    ix.nums.reserve((size_t)count + 16);
  } catch (...) {
    ix.state = -1;
    return MSG_message(gsv, MC_ERROR, MN_CRD_INDEX_BUILD);
  }
  // Without a base the count is still 0, so the loop does not touch the null pointer.
  for (long i = 0; i < count; i++) {
    int32_t e = 0;
    if (base->read_int(gsv, base->cprefix | (uint32_t)i, which ? CRDA_VALIDX : CRDA_NAMEIDX, &e) <
        0) {
      ix.state = -1;
      ix.nums.clear();
      return MSG_message(gsv, MC_ERROR, MN_CRD_INDEX_BUILD);
    }
    // Empty entries are dropped, so the array may end up shorter than the base's count.
    if (e) ix.nums.push_back((uint32_t)e & CRD_NUMBER_MASK);
  }
  ix.state = 1;
  return 0;
}

int TedStore::indexUpdate(_GsvRec* gsv, int which, uint32_t num, bool oldPresent,
                          const char* newText) {
  // Empty before and empty after leaves the index unchanged, and returning here also avoids
  // building it for nothing.
  if (!oldPresent && !newText) return 0;
  if (indexBuild(gsv, which) < 0) return MSG_FAIL;
  idx[which].update(gsv, this, num, oldPresent, newText);
  return 0;
}

CrdTopHandle TedStore::namemap(_GsvRec* gsv, int mode, const char* name, uint32_t number) {
  // A failed build returns 0, so the caller sees it as no carda, though the message has been
  // given.
  if (indexBuild(gsv, 0) < 0) return 0;
  return idx[0].namemap(gsv, this, mode, name, number);
}

int TedStore::findval(_GsvRec* gsv, const char* value) {
  if (indexBuild(gsv, 1) < 0) return MSG_FAIL;
  return (int)idx[1].lower(gsv, this, value);
}

// ---- info ------------------------------------------------------------------------

int TedStore::getinfo(_GsvRec* gsv, int item, long* value, const char** text) {
  // The layer itself writes text only for the stamp and name items when there is no base; for the
  // other items it answers, text stays as the caller set it.
  switch (item) {
    case CRDI_STAMP_MAJ:
    case CRDI_STAMP_MIN:
    case CRDI_DBNAME:
    case CRDI_CKPNAME:
      if (!base) {
        *value = 0;
        *text = "";
        return 0;
      }
      return base->getinfo(gsv, item, value, text);
    case CRDI_MAXIID:
      *value = maxiid;
      return 0;
    // Counts numbers handed out, including record 0 and freed cardas, so it is a bound for walking
    // and not the number of live cardas. The link count works the same way.
    case CRDI_NCARDAS:
      *value = nextCarda;
      return 0;
    case CRDI_NLINKS:
      *value = nextLink;
      return 0;
    case CRDI_NNAMED:
    case CRDI_NVALUED: {
      Index& ix = idx[item == CRDI_NVALUED];
      // Until the first build the layer has made no index change, so the base's count still holds.
      if (ix.state == 1 || !base) {
        *value = (long)ix.nums.size();
        return 0;
      }
      return base->getinfo(gsv, item, value, text);
    }
    case CRDI_SUSPEND:
      *value = suspend;
      return 0;
    default:
      break;
  }
  UTL_internal_error(gsv, 2, "CRD info usage (%$1d)", item);
  return MSG_FAIL;
}

int TedStore::setinfo(_GsvRec* gsv, int item, long value) {
  switch (item) {
    case CRDI_STAMP_MAJ:
    case CRDI_STAMP_MIN:
      return base ? base->setinfo(gsv, item, value) : 0;
    case CRDI_MAXIID:
      maxiid = value;
      // A nonzero value goes to a writable base at once, without waiting for a push.
      if (value && base && base->writable()) return base->setinfo(gsv, item, value);
      return 0;
    case CRDI_NNAMED:
    case CRDI_NVALUED: {
      Index& ix = idx[item == CRDI_NVALUED];
      // Can only shorten a built index; a larger value, or an index not built, is ignored without
      // an error.
      if (ix.state == 1 && value >= 0 && (size_t)value < ix.nums.size())
        ix.nums.resize((size_t)value);
      return 0;
    }
    case CRDI_SUSPEND:
      suspend = (int)value;
      return 0;
    default:
      break;
  }
  UTL_internal_error(gsv, 2, "CRD info usage (%$1d)", item);
  return MSG_FAIL;
}

int TedStore::handgetinfo(_GsvRec* gsv, CrdTopHandle h, int item) {
  if (item != CRDI_PROTECTED) return 0;
  return protectedBase(gsv, h) ? 1 : 0;
}

// The cast relies on kind 1 being set on TedStore objects, as CRDted_create does. Any other store,
// or null, gives null.
TedStore* AsTed(CrdStore* s) { return s && s->kind == 1 ? static_cast<TedStore*>(s) : nullptr; }

// ---- push -------------------------------------------------------------------------

int PushCarda(_GsvRec* gsv, TedStore* t, uint32_t n, TedCarda& c, long* maxiid) {
  // Writes one held carda to the same number in the base. The edited mark and a new instance id go
  // back into the layer at the very end, so a carda whose write fails keeps its old record there.
  CrdStore* b = t->base;
  CrdTopHandle bh = b->cprefix | n;
  c.flags &= (uint16_t)~CRDF_EDITED;
  // An id is given to a live, writable carda that has none, unless it is marked as not indexed.
  // Operators that pass TpOp_isevaccrue also need the indexed mark. With maxiid at 41 the first
  // such carda gets 42 and the next 43.
  if (!c.iid && c.state == kHeld && !(c.flags & CRDF_DELETED)) {
    bool need =
        !(c.flags & CRDF_NOTINDEXED) && ((c.flags & CRDF_INDEXED) || !TpOp_isevaccrue(c.op));
    if (need) c.iid = (int32_t)++ * maxiid;
  }
  // Paired by position with attrs below, so the two lists must keep the same order and length.
  // Links are rebuilt with the base's prefix.
  const int32_t ints[] = {(int32_t)c.op,
                          c.iid,
                          c.level,
                          c.savlev,
                          c.flags,
                          c.child ? (int32_t)(b->lprefix | c.child) : 0,
                          c.parent ? (int32_t)(b->lprefix | c.parent) : 0,
                          c.oparg};
  const int attrs[] = {CRDA_OP,    CRDA_IID,   CRDA_LEVEL,  CRDA_SAVLEV,
                       CRDA_FLAGS, CRDA_CHILD, CRDA_PARENT, CRDA_OPARG};
  for (int i = 0; i < 8; i++) {
    if (c.state == kProtected && attrs[i] != CRDA_PARENT) continue;
    if (b->write_int(gsv, bh, attrs[i], ints[i]) < 0) return MSG_FAIL;
  }
  const int texts[] = {CRDA_VALUE, CRDA_ANNOT, CRDA_DATE, CRDA_AUTHOR, CRDA_NAME};
  for (int a : texts) {
    char* tx = c.text[TextSlot(a)];
    // A null slot was never copied, so the base already has that text. An emptied one must be
    // written, as an empty string, or the base would keep its old text.
    if (!tx || c.state == kProtected) continue;
    int len = tx == kEmpty ? 0 : (int)std::strlen(tx);
    if (b->write_text(gsv, bh, a, tx == kEmpty ? "" : tx, len) < 0) return MSG_FAIL;
  }
  return t->putC(n, c) < 0 ? MSG_FAIL : 0;
}

int PushLinks(_GsvRec* gsv, TedStore* t) {
  CrdStore* b = t->base;
  for (uint32_t n = 0; n < t->nextLink; n++) {
    TedLink l;
    if (!t->getL(n, &l)) continue;
    CrdTopHandle bh = b->lprefix | n;
    // Without the test for 0, "none" would become a handle to record 0.
    auto cardaH = [&](uint16_t x) { return x ? (int32_t)(b->cprefix | x) : 0; };
    auto linkH = [&](uint16_t x) { return x ? (int32_t)(b->lprefix | x) : 0; };
    // Nothing else in a protected link can have changed, so its parent-list word is all that is
    // written.
    if (l.state == kProtected) {
      if (b->write_int(gsv, bh, CRDA_L_NEXTOFCHILD, linkH(l.nextOfChild)) < 0) return MSG_FAIL;
      continue;
    }
    if (b->write_int(gsv, bh, CRDA_L_CHILD, cardaH(l.child)) < 0 ||
        b->write_int(gsv, bh, CRDA_L_PARENT, cardaH(l.parent)) < 0 ||
        b->write_int(gsv, bh, CRDA_L_NEXTOFPARENT, linkH(l.nextOfParent)) < 0 ||
        b->write_int(gsv, bh, CRDA_L_NEXTOFCHILD, linkH(l.nextOfChild)) < 0 ||
        b->write_int(gsv, bh, CRDA_L_WEIGHT, l.weight) < 0)
      return MSG_FAIL;
  }
  return 0;
}

int PushIndex(_GsvRec* gsv, TedStore* t, int which) {
  Index& ix = t->idx[which];
  // An index that was not built here has no changes to carry over.
  if (ix.state != 1) return 0;
  CrdStore* b = t->base;
  int attr = which ? CRDA_VALIDX : CRDA_NAMEIDX;
  for (size_t i = 0; i < ix.nums.size(); i++)
    if (b->write_int(gsv, b->cprefix | (uint32_t)i, attr, (int32_t)(b->cprefix | ix.nums[i])) < 0)
      return MSG_FAIL;
  // The loop does not touch base entries beyond the new length, so the base learns from this count
  // where the index now ends.
  return b->setinfo(gsv, which ? CRDI_NVALUED : CRDI_NNAMED, (long)ix.nums.size());
}

int PushAll(_GsvRec* gsv, TedStore* t) {
  // Counted in a local and stored after the cardas, since writing them is what hands out ids;
  // MAXIID can go to the base only once that is done.
  long maxiid = t->maxiid;
  for (uint32_t n = 0; n < t->nextCarda; n++) {
    TedCarda c;
    if (!t->getC(n, &c)) continue;
    if (PushCarda(gsv, t, n, c, &maxiid) < 0) return MSG_FAIL;
  }
  t->maxiid = maxiid;
  if (t->base->setinfo(gsv, CRDI_MAXIID, maxiid) < 0) return MSG_FAIL;
  if (PushLinks(gsv, t) < 0) return MSG_FAIL;
  if (PushIndex(gsv, t, 0) < 0 || PushIndex(gsv, t, 1) < 0) return MSG_FAIL;
  return 0;
}

}  // namespace

// The base may be null. On failure out stays null and whatever was made is released; on success
// CRDted_destroy ends the layer.
int CRDted_create(_GsvRec* gsv, CrdStore** out, CrdStore* base, uint32_t flags) {
  *out = nullptr;
  TedStore* t = new (std::nothrow) TedStore;
  if (!t) return MSG_message(gsv, MC_ERROR, MN_CRD_EDITCREATE, base ? base->slot : 0);
  t->kind = 1;
  t->flags = flags;
  t->base = base;
  t->owner = gsv;
  long v = 0;
  const char* dummy = nullptr;
  bool ok = CRDi_trans_register(gsv, t) == 0;
  if (ok && base) {
    ok = base->getinfo(gsv, CRDI_NCARDAS, &v, &dummy) >= 0;
    t->baseCardas = (uint32_t)v;
    ok = ok && base->getinfo(gsv, CRDI_NLINKS, &v, &dummy) >= 0;
    t->baseLinks = (uint32_t)v;
    ok = ok && base->getinfo(gsv, CRDI_MAXIID, &v, &dummy) >= 0;
    t->maxiid = v;
  }
  // New numbers start above the base's, so a push can write each record under its own number
  // without meeting a base record.
  t->nextCarda = t->baseCardas;
  t->nextLink = t->baseLinks;
  ok = ok && ARRSP_alloc(gsv, &t->cardas, CRD_MAX_CARDAS, sizeof(TedCarda)) == 0 &&
       ARRSP_alloc(gsv, &t->links, CRD_MAX_LINKS, sizeof(TedLink)) == 0;
  // Uses up carda 0 and link 0, which serve as free-list heads and double as "none" in the link
  // words. Ordinary records then start at 1.
  if (ok && t->baseCardas == 0) {
    CrdTopHandle root = 0, rootLink = 0;
    ok = t->top_alloc(gsv, &root) == 0 && t->lnk_alloc(gsv, &rootLink) == 0;
  }
  if (!ok) {
    CRDi_trans_unregister(gsv, t);
    delete t;
    return MSG_message(gsv, MC_ERROR, MN_CRD_EDITCREATE, base ? base->slot : 0);
  }
  *out = t;
  return 0;
}

// Changes not pushed are lost, and the base is left as it is.
int CRDted_destroy(_GsvRec* gsv, CrdStore* layer) {
  TedStore* t = AsTed(layer);
  if (!t) return MSG_FAIL;
  CrdCtx* c = crd_ctx(gsv);
  if (c) {
    // The session context may still name this layer as its edit layer; those pointers must go
    // before the object does.
    if (c->usredit == t) c->usredit = nullptr;
    if (c->sysedit == t) c->sysedit = nullptr;
  }
  // Has to come before the delete, because ring entries can point at texts the destructor frees.
  crd_ring_clear(gsv, t);
  CRDi_trans_unregister(gsv, t);
  delete t;
  return 0;
}

// Needs a writable base backed by a database. The held records stay in the layer afterwards, so
// reads still find them there and a later push writes them again.
int CRDted_push(_GsvRec* gsv, CrdStore* layer) {
  TedStore* t = AsTed(layer);
  if (!t || !t->base || !t->base->writable() || !CRDtdb_getstd(t->base))
    return MSG_message(gsv, MC_ERROR, MN_CRD_PUSH_BASE);
  CrdStore* b = t->base;
  int oldSuspend = b->suspend;
  // The indexes go over whole in PushIndex, so the base is told to suspend while the texts are
  // written. The old setting is put back on failure as well.
  b->suspend = 1;
  int rc = CRDtdb_begin(gsv, b);
  if (rc >= 0) rc = PushAll(gsv, t);
  // Called on failure too, since the write that was begun has to be discarded; the flag chooses
  // between the two.
  rc = CRDtdb_end(gsv, b, rc >= 0);
  b->suspend = oldSuspend;
  if (rc < 0) return MSG_FAIL;
  // the base now holds everything: the layer starts again over it
  return CRDtdb_commit(gsv, b, 1);
}

// Looks at records held in a layer only. A push clears the mark, so this tells of edits since the
// last one.
int CRD_isedited(_GsvRec* gsv, CrdTopHandle h) {
  TedStore* t = AsTed(CRDi_resolve(gsv, h));
  TedCarda c;
  return t && t->getC(h & CRD_NUMBER_MASK, &c) && (c.flags & CRDF_EDITED) ? 1 : 0;
}

// A handle that belongs to no store counts as protected, so callers refuse to edit it, but no
// message is given for it even with report.
int CRD_issysed(_GsvRec* gsv, CrdTopHandle h, int report) {
  CrdStore* s = CRDi_resolve(gsv, h);
  if (!s) return 1;
  if (!(s->flags & CRDS_PROTECT) || !s->handgetinfo(gsv, h, CRDI_PROTECTED)) return 0;
  if (report) crd_error(gsv, h, MN_CRD_SYSPROTECT);
  return 1;
}
