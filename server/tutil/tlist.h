// TList: the service layer's list of pointers, a circular singly linked
// ring of nodes with an optional mutex that makes each operation atomic.
//
// The list keeps its last node; the last node's next is the first. Removed
// nodes are cleared and kept on a spare chain for reuse; they are freed
// only with the list, so an iterator may still look at a node it holds.
// Every unlink bumps the node's generation: an iterator compares the
// generation it saw, so a node removed and linked again in the meantime
// counts as removed and the walk stays right.
//
// With the lock flag set every operation, and every step of an iterator
// made from the list, takes the list's mutex. The mutex is recursive:
// SetListLock(1) holds it across several operations of the same thread
// (they lock it again), which is how a walk of several steps is made
// atomic. Elements are not owned.
#ifndef QSEARCH_SERVER_TUTIL_TLIST_H
#define QSEARCH_SERVER_TUTIL_TLIST_H

#include <cstdint>

#include "engine/base/locks/locks.h"
#include "server/tutil/vobject.h"

struct TLNode {
  TLNode* next;
  void* element;
  int inUse;     // 1 while linked
  uint32_t gen;  // bumped at every unlink
};

class TList : public VVosObject {
 public:
  // Nodes come from `heap` (null: the process heap). The list is
  // initialised when its mutex could be made.
  TList(_VosHeap* heap, int lock);
  // Empty lists with the other list's heap and lock flag.
  TList(const TList& other);
  explicit TList(const TList* other);
  ~TList() override;

  // -2 for null or no memory. Position 0 appends; any other puts the
  // element at the front.
  int InsertElement(void* element, int position);
  // Removes the first node (from the front) holding `element`; -2 when
  // null, the list is empty or the element is not in it.
  int DeleteElement(void* element);
  int IsMemberElement(void* element);
  void* InqFirstElement();
  void* InqLastElement();
  // As the Inq forms, and the node is removed.
  void* GetFirstElement();
  void* GetLastElement();
  int InqListSize();
  // 1 takes the list's mutex, 0 releases it. -2 when not initialised.
  int SetListLock(int on);
  // Unlinks `node` (its previous node is found when `prev` is null;
  // nothing happens when it is not in the ring) and puts it on the spare
  // chain.
  void DeleteNodeFromRing(TLNode* node, TLNode* prev);
  // Takes the first node off a chain (null when empty).
  static TLNode* GetFirstNode(TLNode** chain);

  int LockFlag() const { return m_lock; }
  TLNode* LastNode() const { return m_last; }
  Mutex* ListMutex() { return &m_mutex; }

 private:
  friend class TLIterator;
  class Guard;
  TLNode* NewNode();
  TLNode* FindNode(void* element, TLNode** prev);

  int m_lock;
  TLNode* m_last = nullptr;
  uint32_t m_count = 0;
  uint32_t m_spareCount = 0;
  TLNode* m_spare = nullptr;
  Mutex m_mutex{};
};

// Walks a list from the front. The element just returned may be removed
// before the next step: the walk goes on with the element after it (and
// ends when that one was removed too). Once ended it stays ended.
class TLIterator {
 public:
  explicit TLIterator(TList& list);
  explicit TLIterator(TList* list);
  TLIterator(const TLIterator& other) = default;
  TLIterator& operator=(const TLIterator& other) = default;
  virtual ~TLIterator();
  // The next element, or null at the end.
  void* NextElement();

 private:
  int m_lock;
  TList* m_list;
  TLNode* m_next = nullptr;
  TLNode* m_cur = nullptr;
  uint32_t m_nextGen = 0;
  uint32_t m_curGen = 0;
  bool m_done = false;
};

#endif  // QSEARCH_SERVER_TUTIL_TLIST_H
