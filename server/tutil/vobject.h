// The plug-in's base classes.
//
// VObject carries the initialised flag: public operations of derived
// classes test IsInitialized first and fail with -2 when it is clear.
// Objects own memory through one of two bases: VUtilObject allocates from
// an engine heap of the plug-in's kernel record (the record's default heap
// when none is given), VVosObject from a Vos heap (null: the process heap).
// Both offer the same heap operations. Sizes are size_t: a block above
// HEAP_MAX_BLOCK (32752 bytes) comes from the engine's huge allocator, so
// arrays sized count * pointer may grow past 64 KB.
#ifndef QSEARCH_SERVER_TUTIL_VOBJECT_H
#define QSEARCH_SERVER_TUTIL_VOBJECT_H

#include <cstddef>

#include "engine/base/memory/heap.h"
#include "server/utility/vos.h"

struct _GsvRec;

inline constexpr int V_FAIL = -2;  // wrong state or failed heap operation

class VObject {
 public:
  VObject() = default;
  VObject(const VObject&) = delete;
  VObject& operator=(const VObject&) = delete;
  virtual ~VObject() { m_initialized = 0; }
  // Clears the initialised flag; 0.
  virtual int Cleanup() {
    m_initialized = 0;
    return 0;
  }
  virtual int IsInitialized() { return m_initialized; }
  // Set by the owner (or the constructor) once the object is usable.
  void SetInitialized(int on = 1) { m_initialized = on ? 1 : 0; }

 protected:
  int m_initialized = 0;
};

class VUtilObject : public VObject {
 public:
  // `heap` null: the kernel record's default heap; colour -1: uncoloured.
  explicit VUtilObject(_GsvRec* gsv, Heap* heap = nullptr, int colour = HEAP_NOCOLOUR);
  ~VUtilObject() override;

  virtual char* heapStrcpy(const char* text);
  virtual void* heapRealloc(size_t size, void* block);
  virtual void* heapAlloc(size_t size);
  virtual int heapFree(void* block);
  virtual void* heapHRealloc(size_t size, void* block);
  virtual void* heapHAlloc(size_t size);
  virtual int heapHFree(void* block);
  virtual int heapFreeColor();
  // Destroys the heap and forgets it. 0 / -2.
  virtual int heapDestroy();
  // A new heap of the kernel record (HEAP_create(gsv, 4, 0, name)) made the
  // object's heap, protected by its own mutex when `protect` is set. 0 / -2.
  virtual int heapCreate(const char* name, int protect);

  _GsvRec* Gsv() const { return m_gsv; }
  Heap* GetHeap() const { return m_heap; }
  int Colour() const { return m_colour; }

 protected:
  _GsvRec* m_gsv;
  Heap* m_heap;
  int m_colour;
};

class VVosObject : public VObject {
 public:
  explicit VVosObject(_VosHeap* heap = nullptr) : m_heap(heap) {}
  ~VVosObject() override { m_heap = nullptr; }

  virtual char* heapStrcpy(const char* text);
  virtual void* heapRealloc(size_t size, void* block);
  virtual void* heapAlloc(size_t size);
  virtual int heapFree(void* block);
  virtual void* heapHRealloc(size_t size, void* block);
  virtual void* heapHAlloc(size_t size);
  virtual int heapHFree(void* block);
  // Not supported by Vos heaps: -2.
  virtual int heapFreeColor();
  virtual int heapDestroy();
  // A new Vos heap named `name` becomes the object's heap. 0 / -2.
  virtual int heapCreate(const char* name, int protect);

  _VosHeap* GetHeap() const { return m_heap; }

 protected:
  _VosHeap* m_heap;
};

#endif  // QSEARCH_SERVER_TUTIL_VOBJECT_H
