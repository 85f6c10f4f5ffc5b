// Property lists, their elements and the store name spaces: see
// propstore.h.
#include "server/namesp/propstore.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <string>

namespace {

bool ValidIndex(int32_t index) {
  return index == NS_INDEX_NONE || (index >= 1 && index <= NS_INDEX_MAX);
}

// Types 2 and 3 are one string type.
bool SameType(int32_t a, int32_t b) {
  return a == b || (NsPropIsString(a) && NsPropIsString(b));
}

// The secret of the name hash, drawn once per process.
struct HashKey {
  uint64_t k0, k1;
};

// The local static is set up once, even when several threads arrive together. The key must stay
// the same while a list lives, because the slotHash kept in an element is matched against hashes
// made later.
const HashKey& NameHashKey() {
  static const HashKey key = [] {
    std::random_device rd;
    auto word = [&rd] { return (uint64_t(rd()) << 32) ^ uint64_t(rd()); };
    HashKey k{word(), word()};
    return k;
  }();
  return key;
}

inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline unsigned char Upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// SipHash-1-3 (one compression round, three finishing rounds).
struct Sip {
  uint64_t v0, v1, v2, v3;
  explicit Sip(const HashKey& k)
      : v0(k.k0 ^ 0x736f6d6570736575ULL),
        v1(k.k1 ^ 0x646f72616e646f6dULL),
        v2(k.k0 ^ 0x6c7967656e657261ULL),
        v3(k.k1 ^ 0x7465646279746573ULL) {}
  void Round() {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  }
  void Word(uint64_t m) {
    v3 ^= m;
    Round();
    v0 ^= m;
  }
  uint64_t Finish(uint64_t last) {
    Word(last);
    v2 ^= 0xff;
    Round();
    Round();
    Round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

// Feeds the folded name to the hash in 8-byte words, lowest byte first. A nine-letter name gives
// one full word in the loop, and its last letter goes out through Finish. A null name hashes like
// an empty one.
uint64_t PropNameHash(const char* name) {
  Sip h(NameHashKey());
  const auto* p = reinterpret_cast<const unsigned char*>(name ? name : "");
  uint64_t word = 0;
  size_t n = 0;
  for (; *p; ++p, ++n) {
    word |= uint64_t(Upper(*p)) << (8 * (n & 7));
    if ((n & 7) == 7) {
      h.Word(word);
      word = 0;
    }
  }
  return h.Finish(word | (uint64_t(n & 0xff) << 56));
}

// ---- VLink ----------------------------------------------------------------

void VLink::InsertBefore(VLink* link) {
  // The link leaves its old neighbours first. It must be another link than this one, or it would
  // end up pointing at itself. The ends kept by a VPropList are not touched here.
  link->Remove();
  link->next = this;
  link->prev = prev;
  if (prev) prev->next = link;
  prev = link;
}

void VLink::InsertAfter(VLink* link) {
  link->Remove();
  link->prev = this;
  link->next = next;
  if (next) next->prev = link;
  next = link;
}

void VLink::Remove() {
  if (prev) prev->next = next;
  if (next) next->prev = prev;
  prev = next = nullptr;
}

// ---- VPropElem ------------------------------------------------------------

VPropElem::~VPropElem() { Release(false); }

// Frees only what the flags claim. Deleting the nested list deletes its elements in turn, so
// arrays go to any depth.
void VPropElem::Release(bool keepName) {
  if (!keepName) {
    if (nameOwned) VosHeapFree(heap, name);
    name = nullptr;
    nameOwned = false;
  }
  if (valueOwned) VosHeapFree(heap, const_cast<char*>(value.value.str));
  if (listOwned) delete value.list;
  valueOwned = listOwned = false;
  value = _NsProp{};
}

// Works in three steps: make the copies, release the old contents, store the new. When a copy
// fails the last two steps still run, so on NS_NOMEM the old value is gone and the string that
// could not be copied is null. A nested list is taken over even then, so the caller must not
// delete it after the call.
int VPropElem::SetProp(const char* newName, const _NsProp* v, const _SetNsPropArg* arg) {
  _SetNsPropArg opt;
  VPropList::CopySetPropArg(&opt, arg);
  _NsProp nv = *v;  // v may be this element's own value
  bool keepName = newName && newName == name;
  int rc = 0;
  // What is copied is copied first: the new name or text may be this
  // element's own, which the release below lets go.
  char* nameCopy = nullptr;
  if (!keepName && newName && opt.copyName) {
    nameCopy = VosHeapStrCpy(heap, newName);
    if (!nameCopy) rc = NS_NOMEM;
  }
  bool takeList = false, ownText = false;
  if (nv.type == NSPROP_LIST) {
    takeList = nv.list != nullptr;
  } else {
    nv.list = nullptr;
    if (NsPropIsString(nv.type) && nv.value.str && opt.copyValue) {
      char* copy = VosHeapStrCpy(heap, nv.value.str);
      nv.value.str = copy;
      ownText = copy != nullptr;
      if (!copy) rc = NS_NOMEM;
    } else if (NsPropIsString(nv.type) && valueOwned && nv.value.str == value.value.str) {
      ownText = true;  // its own text, not copied: it stays its own
      valueOwned = false;
    }
  }
  if (takeList && listOwned && nv.list == value.list) listOwned = false;  // its own list stays
  Release(keepName);
  key = opt.index;
  value = nv;
  valueOwned = ownText;
  listOwned = takeList;
  if (!keepName) {
    // Without copyName the caller's pointer is kept and must outlive the element. With it, null
    // means there was no name or the copy failed.
    name = nameCopy ? nameCopy : (opt.copyName ? nullptr : const_cast<char*>(newName));
    nameOwned = nameCopy != nullptr;
  }
  return rc;
}

VPropList* VPropElem::GetPropList() {
  return value.type == NSPROP_LIST && listOwned ? value.list : nullptr;
}

int32_t VPropElem::GetElementType() {
  return value.type == NSPROP_LIST ? value.value.elemType : value.type;
}

// ---- VPropList ------------------------------------------------------------

VPropList::~VPropList() {
  DeleteAllElements();
  m_count = 0;
}

int VPropList::GetNumOfProp() { return m_count; }

bool VPropList::IsEmpty() { return !m_first && !m_last; }

bool VPropList::ContainsArrayElem(VPropLink* link) { return link && !link->name; }

void VPropList::CopySetPropArg(_SetNsPropArg* to, const _SetNsPropArg* from) {
  *to = from ? *from : kNsDefaultArg;
}

int VPropList::SetupArrayProp(_NsProp* out, int32_t elemType) {
  *out = _NsProp{};
  out->type = NSPROP_LIST;
  out->value.elemType = elemType;
  out->list = new (std::nothrow) VPropList(nullptr);
  return out->list ? 0 : NS_NOMEM;
}

uint64_t VPropList::SlotHash(const char* name, int32_t key) {
  // The cast to 32 bits keeps the sign of a key from filling the upper half. The odd multiplier
  // spreads neighbouring indexes over the top bits, which Slot uses: with 16 slots, indexes 1, 2
  // and 3 land in slots 9, 3 and 13.
  return name ? PropNameHash(name) : uint64_t(uint32_t(key)) * 0x9E3779B97F4A7C15ULL;
}

// Needs a sized index: with m_indexBits at 0 the shift would be by 64 bits, which is undefined.
// That is why look-ups test m_index.empty() first.
size_t VPropList::Slot(uint64_t hash) const { return size_t(hash >> (64 - m_indexBits)); }

size_t VPropList::LongestChain() const {
  size_t longest = 0;
  for (VPropLink* head : m_index) {
    size_t n = 0;
    for (VPropLink* l = head; l; l = l->hashNext) ++n;
    longest = std::max(longest, n);
  }
  return longest;
}

void VPropList::IndexRebuild() {
  // Picks the smallest power of two, from 16 up, that gives at least two slots per element: 8
  // elements get 16 slots, 9 get 32.
  unsigned bits = 4;
  while ((size_t(1) << bits) < 2 * m_elems) ++bits;
  m_indexBits = bits;
  m_index.assign(size_t(1) << bits, nullptr);
  // Remembering the end of each chain lets links be appended in one pass. Chains so keep list
  // order, and FindPropLink returns the earliest match, as a plain walk would.
  std::vector<VPropLink*> tails(m_index.size(), nullptr);
  for (VPropLink* l = m_first; l; l = l->Next()) {
    size_t s = Slot(l->slotHash);
    l->hashNext = nullptr;
    if (tails[s])
      tails[s]->hashNext = l;
    else
      m_index[s] = l;
    tails[s] = l;
  }
}

// Called after `link` became the last element.
void VPropList::IndexAdd(VPropLink* link) {
  link->hashNext = nullptr;
  // Stored even while there is no index, because IndexRebuild later reads it from the links that
  // came earlier.
  link->slotHash = SlotHash(link->name, link->key);
  // m_elems already counts the new link. The seventh element still leaves the list without an
  // index, the eighth builds 16 slots, and the ninth exceeds half of them and rebuilds with 32,
  // which last up to 16 elements.
  if (m_index.empty() ? m_elems < kIndexFrom : m_elems <= m_index.size() / 2) {
    if (m_index.empty()) return;
    VPropLink** at = &m_index[Slot(link->slotHash)];
    while (*at) at = &(*at)->hashNext;
    *at = link;
    return;
  }
  IndexRebuild();
}

void VPropList::IndexRemove(VPropLink* link) {
  if (m_index.empty()) return;
  for (VPropLink** at = &m_index[Slot(link->slotHash)]; *at; at = &(*at)->hashNext) {
    if (*at == link) {
      *at = link->hashNext;
      break;
    }
  }
  link->hashNext = nullptr;
}

VPropLink* VPropList::FindPropLink(const char* name, int32_t key) {
  VPropLink* l = m_index.empty() ? m_first : m_index[Slot(SlotHash(name, key))];
  for (; l; l = m_index.empty() ? l->Next() : l->hashNext) {
    if (l->key != key) continue;
    if (name ? (l->name && strcasecmp(l->name, name) == 0) : !l->name) return l;
  }
  return nullptr;
}

// An index picks an element only from an array. On a single value it is ignored, so asking a plain
// x for element 5 answers x itself.
int VPropList::GetPropFromLink(_NsProp* out, VPropLink* link, int index) {
  if (VPropList* nested = link->GetPropList(); nested && index != NS_INDEX_NONE)
    return nested->GetPropByName(nullptr, out, index);
  *out = link->value;
  if (out->type == NSPROP_LIST) {
    VPropList* nested = link->GetPropList();
    // The count is the highest index that was set, not the number of elements. The list pointer is
    // withheld, because a value passed on to SetProp with a list in it would give that list a
    // second owner.
    out->count = nested ? nested->m_count : 0;
    out->list = nullptr;
  }
  return 0;
}

int VPropList::GetPropByName(const char* name, _NsProp* out, int index) {
  if (!out) return NS_BADARG;
  int32_t key = name ? VosStrHash(name) : index;
  VPropLink* l = FindPropLink(name, key);
  if (!l) return NS_NOTFOUND;
  return GetPropFromLink(out, l, index);
}

int VPropList::GetPropNth(int n, const char** name, _NsProp* out, int index) {
  if (name) *name = nullptr;
  // n counts positions, not indexes. An array holding only 1 and 5 has a count of 5: n = 2 gives
  // the element at index 5, and n = 3 passes this test but runs off the list and is not found.
  if (!out || n < 1 || n > m_count) return NS_NOTFOUND;
  VPropLink* l = m_first;
  for (int i = 1; l && i < n; ++i) l = l->Next();
  if (!l) return NS_NOTFOUND;
  if (name) *name = l->name;
  return GetPropFromLink(out, l, index);
}

// The link must already have its name and key, since IndexAdd hashes them and the count depends on
// them.
void VPropList::InsertLast(VPropLink* link) {
  if (!m_last) {
    m_first = m_last = link;
  } else {
    m_last->InsertAfter(link);
    m_last = link;
  }
  ++m_elems;
  IndexAdd(link);
  if (link->name)
    ++m_count;
  else if (link->key > m_count)
    m_count = link->key;
}

void VPropList::ResetMaxIndex() {
  if (m_first && m_first->name && m_count > 0) --m_count;
}

void VPropList::DeleteElement(VPropLink* link) {
  if (!link) return;
  // Has to come before m_first moves: with a single named element the list would then look empty
  // and the count would stay at 1.
  ResetMaxIndex();
  if (link == m_first) m_first = link->Next();
  if (link == m_last) m_last = static_cast<VPropLink*>(link->prev);
  // The ends and the index must let go of the link before it is deleted. Its neighbours are joined
  // by the VLink destructor.
  IndexRemove(link);
  --m_elems;
  delete link;
}

void VPropList::DeleteAllElements() {
  while (m_first) {
    VPropLink* l = m_first;
    m_first = l->Next();
    delete l;
  }
  m_last = nullptr;
  m_elems = 0;
  m_index.clear();
  m_indexBits = 0;
}

int VPropList::DeleteProp(const char* name) {
  if (!name) return NS_NOTFOUND;
  VPropLink* l = FindPropLink(name, VosStrHash(name));
  if (!l) return NS_NOTFOUND;
  DeleteElement(l);
  return 0;
}

// A named property that does not exist yet, set at an index: an array of
// the value's type holding it there.
int VPropList::SetIntoNewArray(const char* name, const _NsProp* value,
                               const _SetNsPropArg& opt) {
  auto* l = new (std::nothrow) VPropLink(m_heap);
  if (!l) return NS_NOMEM;
  _NsProp arr;
  int rc = SetupArrayProp(&arr, value->type);
  if (rc != 0) {
    delete l;
    return rc;
  }
  _SetNsPropArg own = opt;
  // The name's hash is the key of the outer element, while the asked index goes to the inner one.
  // Setting x at 3 gives an element x whose list holds one unnamed element with key 3 and has a
  // count of 3.
  own.index = VosStrHash(name);
  rc = l->SetProp(name, &arr, &own);
  if (rc == 0) {
    _SetNsPropArg inner = opt;
    inner.replace = 0;
    rc = arr.list->SetProp(nullptr, value, &inner);
  }
  // This frees the nested list too, since the element took it over above even if its SetProp
  // failed.
  if (rc != 0) {
    delete l;
    return rc;
  }
  // Linked only when complete, so a failed set leaves the list as it was.
  InsertLast(l);
  return 0;
}

// A single value set again without the replace flag: the element becomes
// an array whose element 1 is the old value and whose next (or the asked)
// element is the new one.
int VPropList::TurnIntoArray(VPropLink* l, const _NsProp* value, const _SetNsPropArg& opt) {
  _NsProp arr;
  int rc = SetupArrayProp(&arr, value->type);
  if (rc != 0) return rc;
  // The old value goes in first, copied when the element owned it, before
  // the element lets it go.
  _SetNsPropArg first = {1, 0, 0, l->valueOwned ? 1 : 0};
  rc = arr.list->SetProp(nullptr, &l->value, &first);
  if (rc != 0) {
    delete arr.list;
    return rc;
  }
  // The new value too, while the old one lives: it may be the old text
  // itself (copied then, whatever the options say).
  _SetNsPropArg second = opt;
  second.replace = 0;
  if (second.index == NS_INDEX_NONE) second.index = 2;
  if (l->valueOwned && NsPropIsString(value->type) && value->value.str == l->value.value.str)
    second.copyValue = 1;
  // If index 1 was asked, the old value already sits there and this set answers NS_TYPEMISMATCH.
  // The new array is then dropped and the element keeps its single value.
  rc = arr.list->SetProp(nullptr, value, &second);
  if (rc != 0) {
    delete arr.list;
    return rc;
  }
  // The same key and name pointer keep the element's place in the index valid. Nothing is copied
  // in this last step, so it cannot run out of memory halfway.
  _SetNsPropArg own = {l->key, 0, 0, 0};
  return l->SetProp(l->name, &arr, &own);  // keeps the name, owns the list
}

int VPropList::SetProp(const char* name, const _NsProp* value, const _SetNsPropArg* arg) {
  if (!value) return NS_BADARG;
  _SetNsPropArg opt;
  CopySetPropArg(&opt, arg);
  if (!ValidIndex(opt.index)) return NS_BADARG;
  int32_t key = name ? VosStrHash(name) : opt.index;
  VPropLink* l = name || opt.index != NS_INDEX_NONE ? FindPropLink(name, key) : nullptr;
  if (l) {
    // Without the replace flag a filled index of an array is refused whatever the type, and a
    // named property accepts only its own type.
    if (!opt.replace && (!name || !SameType(value->type, l->GetElementType())))
      return NS_TYPEMISMATCH;
    if (l->value.type == NSPROP_LIST) {
      VPropList* nested = l->GetPropList();
      if (!nested) return NS_BADSHAPE;
      _SetNsPropArg inner = opt;
      return nested->SetProp(nullptr, value, &inner);
    }
    if (opt.replace) {
      _SetNsPropArg own = opt;
      // VPropElem::SetProp stores this word as the key, so the old key must be passed again or
      // look-ups would miss the element. An index asked on a single value is dropped here.
      own.index = key;
      return l->SetProp(l->name, value, &own);
    }
    return TurnIntoArray(l, value, opt);
  }
  if (name && opt.index != NS_INDEX_NONE) return SetIntoNewArray(name, value, opt);
  auto* nl = new (std::nothrow) VPropLink(m_heap);
  if (!nl) return NS_NOMEM;
  _SetNsPropArg own = opt;
  own.index = name ? key : opt.index != NS_INDEX_NONE ? opt.index : m_count + 1;
  if (!name && !ValidIndex(own.index)) {
    delete nl;
    return NS_BADARG;  // an array already at its highest index
  }
  int rc = nl->SetProp(name, value, &own);
  if (rc != 0) {
    delete nl;
    return rc;
  }
  InsertLast(nl);
  return 0;
}

// ---- VNSPropStore -----------------------------------------------------------

VNSPropStore::~VNSPropStore() {
  delete m_store;
  m_store = nullptr;
  if (m_nameOwned) VosHeapFree(m_heap, m_name);
  m_name = nullptr;
}

int VNSPropStore::SetName(const char* name, int copy) {
  if (name && name == m_name) return 0;  // its own name: kept as it is
  // The copy first: `name` may point into the old name.
  char* fresh = name && copy ? VosHeapStrCpy(m_heap, name) : nullptr;
  if (m_nameOwned) VosHeapFree(m_heap, m_name);
  m_name = copy ? fresh : const_cast<char*>(name);
  m_nameOwned = fresh != nullptr;
  return name && copy && !fresh ? NS_NOMEM : 0;
}

int VNSPropStore::GetNumOfProp() { return m_store ? m_store->GetNumOfProp() : 0; }

int VNSPropStore::GetPropByName(const char* name, _NsProp* out, int index) {
  if (!name || !out) return NS_BADARG;
  *out = _NsProp{};
  if (!m_store) return NS_NOTFOUND;
  return m_store->GetPropByName(name, out, index);
}

int VNSPropStore::GetPropNth(int n, const char** name, _NsProp* out, int index) {
  if (n < 1 || n > GetNumOfProp() || !name || !out) return NS_BADARG;
  *name = nullptr;
  *out = _NsProp{};
  if (!m_store) return NS_NOTFOUND;
  return m_store->GetPropNth(n, name, out, index);
}

int VNSPropStore::SetProp(const char* name, _NsProp* value, _SetNsPropArg* arg) {
  if (!name) return NS_BADARG;
  if (!m_store) {
    m_store = new (std::nothrow) VPropList(m_heap);
    if (!m_store) return NS_NOMEM;
  }
  return m_store->SetProp(name, value, arg);
}

int VNSPropStore::SetProp(const char* name, _NameSpace* ns, _SetNsPropArg* arg) {
  if (!name) return NS_BADARG;
  _NsProp v{};
  v.type = NSPROP_NAMESPACE;
  v.value.ns = ns;
  // A virtual call, so in a VNSSection the name still goes through the bracket reading.
  return SetProp(name, &v, arg);
}

int VNSPropStore::SetProp(const char* name, const char* text, _SetNsPropArg* arg) {
  if (!name) return NS_BADARG;
  _NsProp v{};
  v.type = NSPROP_STRING3;
  v.value.str = text;
  return SetProp(name, &v, arg);
}

int VNSPropStore::DeleteProp(const char* name) {
  if (!name || !m_store) return NS_NOTFOUND;
  return m_store->DeleteProp(name);
}

// ---- VNSSection ---------------------------------------------------------------

int VNSSection::SetProp(const char* name, _NsProp* value, _SetNsPropArg* arg) {
  if (!name) return NS_BADARG;
  size_t len = std::strlen(name);
  // An explicit index wins, and the name is then taken literally. Names under four characters are
  // taken whole as well: a[1 is a plain name, while a[1] is element 1 of a.
  if ((arg && arg->index != NS_INDEX_NONE) || len < 4)
    return VNSPropStore::SetProp(name, value, arg);
  // The last "[" or "(" before the last character, not the first one.
  size_t at = 0;
  // Stopping at 1 keeps the base name from being empty, so [12] stays a plain name. In a[1][2] the
  // bracket at position 4 is found, giving element 2 of a property named a[1].
  for (size_t i = len - 2; i >= 1; --i) {
    if (name[i] == '[' || name[i] == '(') {
      at = i;
      break;
    }
  }
  if (at == 0) return VNSPropStore::SetProp(name, value, arg);
  long index = 0;
  for (const char* p = name + at + 1; *p >= '0' && *p <= '9'; ++p) {
    index = index * 10 + (*p - '0');
    // Tested after each digit, so a long run of digits is refused before it can overflow.
    if (index > NS_INDEX_MAX) return NS_BADARG;
  }
  _SetNsPropArg opt;
  VPropList::CopySetPropArg(&opt, arg);
  // The base string dies when this method returns, so the name is copied whatever the caller
  // asked.
  opt.copyName = 1;
  opt.index = index == 0 ? NS_INDEX_NONE : int32_t(index);
  std::string base(name, at);
  // The qualified call bypasses this override, so brackets left in the base name are not read
  // again.
  return VNSPropStore::SetProp(base.c_str(), value, &opt);
}

int VNSSection::SetProp(const char* name, _NameSpace* ns, _SetNsPropArg* arg) {
  return VNSPropStore::SetProp(name, ns, arg);
}

int VNSSection::SetProp(const char* name, const char* text, _SetNsPropArg* arg) {
  _SetNsPropArg copyAll = {NS_INDEX_NONE, 1, 0, 1};
  return VNSPropStore::SetProp(name, text, arg ? arg : &copyAll);
}

// ---- VNSStackWrapper -------------------------------------------------------------

namespace {
// The wrappers whose fallback runs on this thread, innermost first.
struct FallbackFrame {
  const VNSStackWrapper* wrapper;
  const FallbackFrame* outer;
};
thread_local const FallbackFrame* tl_fallbacks = nullptr;
}  // namespace

VNSStackWrapper::~VNSStackWrapper() {
  if (m_ownStack) delete m_stack;
  m_stack = nullptr;
}

int VNSStackWrapper::GetPropByName(const char* name, _NsProp* out, int index) {
  int rc = VNSPropStore::GetPropByName(name, out, index);
  if (rc == 0 || !m_stack || !name || !out) return rc;
  // Each outer frame is checked, not just the innermost, so a loop through two wrappers ends as
  // well.
  for (const FallbackFrame* f = tl_fallbacks; f; f = f->outer)
    if (f->wrapper == this) return NS_NOTFOUND;
  // The frame lives in this call and must be unlinked before it returns. The chain is per thread,
  // so a fallback running on another thread is not mistaken for a loop.
  FallbackFrame frame{this, tl_fallbacks};
  tl_fallbacks = &frame;
  rc = m_stack->GetPropertyByName(nullptr, name, out, index);
  tl_fallbacks = frame.outer;
  return rc;
}
