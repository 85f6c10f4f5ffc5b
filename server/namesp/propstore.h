// Property lists and the name spaces built on them.
//
// A VPropList is an ordered list of elements. A named element's key is the
// VosStrHash of its name (sign-extended); an unnamed element (an element
// of an array) is keyed by its index. The count of a list of named
// properties is their number; the count of an array (a nested list of
// unnamed elements) is its highest index. An array property is a named
// element of type 8 that owns its nested list.
//
// Setting a named property again with the same type and without the
// replace flag turns it into an array of the old and the new value;
// further sets append. Indexes run 1..NS_INDEX_MAX: anything else is
// refused with NS_BADARG, so a request field "x[2000000000]" can neither
// make a template loop run for ever nor land where gets cannot reach.
// Strings of types 2 and 3 count as one type.
//
// Elements own what their flags say (a copied name, a copied string, a
// nested list); a list owns its elements; a store name space owns its
// list. Copies are made in the list's Vos heap (nested lists: the process
// heap). A value handed out points into its element and stays valid until
// the property is replaced or deleted; a property set to a value it holds
// itself (its own name, its own text, its own list) keeps it: what is
// copied is copied before the old value is let go. Lists of more than a
// few elements find elements through a hash index, so a look-up costs the
// same in a store of 5 properties and of 500. The index places a named
// element by a 64-bit hash of its name keyed with a secret drawn when the
// process starts, not by the 16-bit key: names that share a key (easily
// made) still spread over the index. Nothing stored depends on that hash.
//
// VNSPropStore is a settable name space over a list; VNSSection reads a
// property name ending in "[N" or "(N" (closing bracket optional, N = 0 or
// no number: the next element) as element N of the array of that name;
// VNSStackWrapper answers what its own list lacks from a whole name-space
// stack.
#ifndef QSEARCH_SERVER_NAMESP_PROPSTORE_H
#define QSEARCH_SERVER_NAMESP_PROPSTORE_H

#include <cstdint>
#include <vector>

#include "server/namesp/namespace.h"
#include "server/utility/vos.h"

class VPropStore {
 public:
  VPropStore() = default;
  VPropStore(const VPropStore&) = delete;
  VPropStore& operator=(const VPropStore&) = delete;
  virtual ~VPropStore() = default;
};

class VLink {
 public:
  VLink() = default;
  VLink(const VLink&) = delete;
  VLink& operator=(const VLink&) = delete;
  virtual ~VLink() { Remove(); }
  // Puts `link` on this link's previous / next side.
  void InsertBefore(VLink* link);
  void InsertAfter(VLink* link);
  void Remove();
  VLink* prev = nullptr;
  VLink* next = nullptr;
};

class VPropList;

class VPropElem {
 public:
  explicit VPropElem(_VosHeap* heap) : heap(heap) {}
  VPropElem(const VPropElem&) = delete;
  VPropElem& operator=(const VPropElem&) = delete;
  virtual ~VPropElem();
  // Releases what the element owned and takes the value; the key becomes
  // the options' index word. The name is copied when the options ask
  // (passing the element's own name keeps it). A string is copied when the
  // options ask; a type 8 value with a nested list becomes the element's.
  // 0 / NS_NOMEM.
  virtual int SetProp(const char* name, const _NsProp* value, const _SetNsPropArg* arg);
  // The nested list of an owned array, else null.
  VPropList* GetPropList();
  // The element type of an array, else the type.
  int32_t GetElementType();

  int32_t key = 0;
  char* name = nullptr;
  bool nameOwned = false;
  bool valueOwned = false;
  bool listOwned = false;
  _NsProp value{};
  _VosHeap* heap;

 private:
  void Release(bool keepName);
};

class VPropLink : public VPropElem, public VLink {
 public:
  explicit VPropLink(_VosHeap* heap) : VPropElem(heap) {}
  VPropLink* Next() const { return static_cast<VPropLink*>(next); }
  VPropLink* hashNext = nullptr;  // the list's index
  uint64_t slotHash = 0;          // where the index keeps it (set when indexed)
};

// The keyed hash of a name (case ignored as VosStrHash ignores it), used
// by the index of property lists.
uint64_t PropNameHash(const char* name);

class VPropList : public VPropStore {
 public:
  explicit VPropList(_VosHeap* heap = nullptr) : m_heap(heap) {}
  ~VPropList() override;

  virtual int GetNumOfProp();
  // By name (key: its hash), or by index when there is no name.
  virtual int GetPropByName(const char* name, _NsProp* out, int index);
  // The n-th element (from 1) in the order of first setting.
  virtual int GetPropNth(int n, const char** name, _NsProp* out, int index);
  virtual int SetProp(const char* name, const _NsProp* value, const _SetNsPropArg* arg);
  virtual int DeleteProp(const char* name);
  virtual bool ContainsArrayElem(VPropLink* link);
  virtual int GetPropFromLink(_NsProp* out, VPropLink* link, int index);
  // The first element with `key` and, when given, `name` (ignoring case);
  // without a name only unnamed elements match.
  virtual VPropLink* FindPropLink(const char* name, int32_t key);
  virtual void DeleteAllElements();
  virtual void InsertLast(VPropLink* link);
  virtual bool IsEmpty();
  virtual void ResetMaxIndex();
  virtual void DeleteElement(VPropLink* link);

  // {8, none, elemType, 0, a new empty nested list}. 0 / NS_NOMEM.
  static int SetupArrayProp(_NsProp* out, int32_t elemType);
  static void CopySetPropArg(_SetNsPropArg* to, const _SetNsPropArg* from);

  VPropLink* First() const { return m_first; }
  int32_t Count() const { return m_count; }
  // The longest chain of the index (0 while the list is walked): for
  // tests and diagnostics.
  size_t LongestChain() const;

 private:
  int SetIntoNewArray(const char* name, const _NsProp* value, const _SetNsPropArg& opt);
  int TurnIntoArray(VPropLink* link, const _NsProp* value, const _SetNsPropArg& opt);

  // The index: chains of links by SlotHash, each chain in list order, kept
  // once the list holds kIndexFrom elements (stores of a few properties
  // are walked).
  static constexpr size_t kIndexFrom = 8;
  // The hash that places an element: a name's keyed hash, else the index.
  static uint64_t SlotHash(const char* name, int32_t key);
  size_t Slot(uint64_t hash) const;
  void IndexAdd(VPropLink* link);
  void IndexRemove(VPropLink* link);
  void IndexRebuild();

  VPropLink* m_first = nullptr;
  VPropLink* m_last = nullptr;
  int32_t m_count = 0;
  _VosHeap* m_heap;
  size_t m_elems = 0;  // elements linked
  std::vector<VPropLink*> m_index;
  unsigned m_indexBits = 0;
};

class VNSPropStore : public VNSInterface {
 public:
  explicit VNSPropStore(_VosHeap* heap = nullptr, VPropList* store = nullptr)
      : m_store(store), m_heap(heap) {}
  ~VNSPropStore() override;

  // Frees an owned old name; keeps the pointer, or a copy. 0 / NS_NOMEM.
  virtual int SetName(const char* name, int copy);
  int SetProp(const char* name, _NsProp* value, _SetNsPropArg* arg) override;
  // {1, none, record} and {3, none, string} through the virtual SetProp.
  virtual int SetProp(const char* name, _NameSpace* ns, _SetNsPropArg* arg);
  virtual int SetProp(const char* name, const char* text, _SetNsPropArg* arg);
  virtual int DeleteProp(const char* name);

  const char* GetName() override { return m_name; }
  int GetNumOfProp() override;
  int GetPropByName(const char* name, _NsProp* out, int index) override;
  int GetPropNth(int n, const char** name, _NsProp* out, int index) override;

  VPropList* Store() const { return m_store; }

 protected:
  VPropList* m_store;
  char* m_name = nullptr;
  bool m_nameOwned = false;
  _VosHeap* m_heap;
};

class VNSSection : public VNSPropStore {
 public:
  using VNSPropStore::VNSPropStore;
  // Reads "name[N" / "name(N" as element N when the options carry no index.
  int SetProp(const char* name, _NsProp* value, _SetNsPropArg* arg) override;
  int SetProp(const char* name, _NameSpace* ns, _SetNsPropArg* arg) override;
  // Without options: copy the name and the value.
  int SetProp(const char* name, const char* text, _SetNsPropArg* arg) override;
};

class VNSStackWrapper : public VNSPropStore {
 public:
  // With `ownStack` set the wrapper destroys the stack with itself.
  VNSStackWrapper(_VosHeap* heap, VNameSpaceStack* stack, int ownStack = 0,
                  VPropList* store = nullptr)
      : VNSPropStore(heap, store), m_stack(stack), m_ownStack(ownStack) {}
  ~VNSStackWrapper() override;
  // The own list's answer, else the stack's (all name spaces from the
  // top). A wrapper met again inside its own fallback answers NS_NOTFOUND,
  // so a wrapper pushed on the stack it wraps cannot loop.
  int GetPropByName(const char* name, _NsProp* out, int index) override;

 protected:
  VNameSpaceStack* m_stack;
  int m_ownStack;
};

#endif  // QSEARCH_SERVER_NAMESP_PROPSTORE_H
