// TList and TLIterator: see tlist.h.
#include "server/tutil/tlist.h"

// Holds the list's mutex for one operation when the list is locked.
class TList::Guard {
 public:
  // A null list_ means there is nothing to unlock, either because the list is unlocked or because
  // the lock failed; failed_ tells the two apart, and callers must check it before touching the
  // ring.
  explicit Guard(TList* l) : list_(l->m_lock ? l : nullptr) {
    if (list_ && MutexLock(nullptr, &list_->m_mutex) != 0) {
      list_ = nullptr;
      failed_ = true;
    }
  }
  ~Guard() {
    if (list_) MutexUnlock(nullptr, &list_->m_mutex);
  }
  bool failed() const { return failed_; }

 private:
  TList* list_;
  bool failed_ = false;
};

TList::TList(_VosHeap* heap, int lock) : VVosObject(heap), m_lock(lock ? 1 : 0) {
  // Without a mutex the list stays uninitialised, and the operations then return their failure
  // value before they reach the ring.
  if (MutexInit(nullptr, &m_mutex, 0) == 0) SetInitialized();
}

TList::TList(const TList& other) : TList(other.m_heap, other.m_lock) {}
TList::TList(const TList* other) : TList(other ? other->m_heap : nullptr, other ? other->m_lock : 0) {}

TList::~TList() {
  if (m_last) {
    // GetFirstNode stops only at a null next, so an unbroken ring would lead the loop back to
    // freed nodes.
    TLNode* chain = m_last->next;
    m_last->next = nullptr;  // open the ring into a chain
    while (TLNode* n = GetFirstNode(&chain)) heapFree(n);
  }
  while (TLNode* n = GetFirstNode(&m_spare)) heapFree(n);
  m_last = nullptr;
  m_count = m_spareCount = 0;
  MutexDestroy(nullptr, &m_mutex);
}

TLNode* TList::GetFirstNode(TLNode** chain) {
  if (!chain || !*chain) return nullptr;
  TLNode* n = *chain;
  *chain = n->next;
  n->next = nullptr;
  return n;
}

TLNode* TList::NewNode() {
  if (TLNode* n = GetFirstNode(&m_spare)) {
    // A reused node keeps its gen, so an iterator still holding it from its earlier use sees a
    // mismatch.
    --m_spareCount;
    return n;
  }
  return static_cast<TLNode*>(heapAlloc(sizeof(TLNode)));
}

int TList::InsertElement(void* element, int position) {
  if (!IsInitialized() || !element) return V_FAIL;
  Guard g(this);
  if (g.failed()) return V_FAIL;
  TLNode* n = NewNode();
  if (!n) return V_FAIL;
  n->element = element;
  n->inUse = 1;
  if (!m_last) {
    n->next = n;
    m_last = n;
  } else {
    // The new node always goes between last and first; only m_last decides which end that is. With
    // A, B and m_last at B, adding C links B to C to A: moving m_last to C gives A, B, C, leaving
    // it gives C, A, B.
    n->next = m_last->next;
    m_last->next = n;
    if (position == 0) m_last = n;
  }
  ++m_count;
  return 0;
}

// The node holding `element` nearest the front and its previous node.
TLNode* TList::FindNode(void* element, TLNode** prev) {
  if (!m_last) return nullptr;
  // Starting at the last node makes p->next the first one, so the search runs from the front and p
  // is already the previous node needed for unlinking.
  TLNode* p = m_last;
  do {
    if (p->next->element == element) {
      if (prev) *prev = p;
      return p->next;
    }
    p = p->next;
  } while (p != m_last);
  return nullptr;
}

// Takes no lock itself; the callers here hold the Guard. A non-null prev is used unchecked, so it
// must be the node directly before `node` in this ring.
void TList::DeleteNodeFromRing(TLNode* node, TLNode* prev) {
  if (!node || !m_last) return;
  if (!prev) {
    TLNode* p = m_last;
    do {
      if (p->next == node) {
        prev = p;
        break;
      }
      p = p->next;
    } while (p != m_last);
    if (!prev) return;
  }
  if (node->next == node) {
    m_last = nullptr;
  } else {
    prev->next = node->next;
    // Removing the last node makes its predecessor the last; the ring is already closed by the
    // line above.
    if (node == m_last) m_last = prev;
  }
  --m_count;
  node->element = nullptr;
  node->inUse = 0;
  ++node->gen;
  node->next = m_spare;
  m_spare = node;
  ++m_spareCount;
}

int TList::DeleteElement(void* element) {
  if (!IsInitialized() || !element) return V_FAIL;
  Guard g(this);
  if (g.failed()) return V_FAIL;
  TLNode* prev = nullptr;
  TLNode* n = FindNode(element, &prev);
  if (!n) return V_FAIL;
  DeleteNodeFromRing(n, prev);
  return 0;
}

int TList::IsMemberElement(void* element) {
  if (!IsInitialized() || !element) return 0;
  Guard g(this);
  if (g.failed()) return 0;
  return FindNode(element, nullptr) ? 1 : 0;
}

void* TList::InqFirstElement() {
  if (!IsInitialized()) return nullptr;
  Guard g(this);
  if (g.failed() || !m_last) return nullptr;
  return m_last->next->element;
}

void* TList::InqLastElement() {
  if (!IsInitialized()) return nullptr;
  Guard g(this);
  if (g.failed() || !m_last) return nullptr;
  return m_last->element;
}

void* TList::GetFirstElement() {
  if (!IsInitialized()) return nullptr;
  Guard g(this);
  if (g.failed() || !m_last) return nullptr;
  TLNode* first = m_last->next;
  // Read before the unlink, which clears the node's element.
  void* e = first->element;
  DeleteNodeFromRing(first, m_last);
  return e;
}

void* TList::GetLastElement() {
  if (!IsInitialized()) return nullptr;
  Guard g(this);
  if (g.failed() || !m_last) return nullptr;
  void* e = m_last->element;
  // A singly linked ring has no way back from the last node, so the null prev costs a walk over
  // the whole list.
  DeleteNodeFromRing(m_last, nullptr);
  return e;
}

int TList::InqListSize() {
  if (!IsInitialized()) return 0;
  Guard g(this);
  if (g.failed()) return 0;
  return int(m_count);
}

int TList::SetListLock(int on) {
  if (!IsInitialized()) return V_FAIL;
  // Works on the mutex whatever m_lock says; operations on a list without the flag do not wait for
  // it.
  int rc = on ? MutexLock(nullptr, &m_mutex) : MutexUnlock(nullptr, &m_mutex);
  return rc == 0 ? 0 : V_FAIL;
}

TLIterator::TLIterator(TList& list) : TLIterator(&list) {}
TLIterator::TLIterator(TList* list) : m_lock(list ? list->m_lock : 0), m_list(list) {}

TLIterator::~TLIterator() {
  m_lock = 0;
  m_list = nullptr;
  m_next = m_cur = nullptr;
}

void* TLIterator::NextElement() {
  if (!m_list || !m_list->IsInitialized() || m_done) return nullptr;
  bool locked = m_lock && MutexLock(nullptr, &m_list->m_mutex) == 0;
  // A failed lock returns null without setting m_done, so a later call can try this step again.
  if (m_lock && !locked) return nullptr;
  TLNode* last = m_list->m_last;
  if (!m_cur) {
    m_cur = last ? last->next : nullptr;
  } else if (m_cur->inUse && m_cur->gen == m_curGen) {
    // A node still linked is followed through its current next, so elements added behind it since
    // the last step are seen.
    m_cur = m_cur == last ? nullptr : m_cur->next;
  } else {
    // The current node has left the ring, so the successor saved at the last step is used. With A,
    // B, C and A just returned, removing A continues at B; removing A and B ends the walk although
    // C remains.
    m_cur = m_next && m_next->inUse && m_next->gen == m_nextGen ? m_next : nullptr;
  }
  void* e = nullptr;
  if (m_cur) {
    e = m_cur->element;
    m_curGen = m_cur->gen;
    m_next = m_cur == last ? nullptr : m_cur->next;
    m_nextGen = m_next ? m_next->gen : 0;
  } else {
    // A null m_cur also means "not started", so without this flag the next call would begin again
    // at the front.
    m_done = true;
    m_next = nullptr;
  }
  if (locked) MutexUnlock(nullptr, &m_list->m_mutex);
  return e;
}
