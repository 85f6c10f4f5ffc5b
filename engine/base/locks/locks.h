// Semaphores and mutexes.
//
// The engine's locks are counting or binary semaphores and recursive
// mutexes. Two libraries implement this one interface and each program
// links exactly one of them:
//   zellocks       real locks over the system's threads (multi-threaded
//                  hosts such as the server plug-in);
//   zellocks_none  every operation does nothing and returns 0 (the
//                  single-threaded command-line client).
//
// Records are plain data: a zero-filled Semaphore or Mutex is a valid
// "never initialised" record, so both may be embedded in records that are
// cleared with memset (the kernel record among them). The critical section
// and condition variable live behind the opaque handle `impl`, created on
// first initialisation and kept until the record is destroyed.
//
// Package state (process-wide): 0 not yet initialised, 1 on. While it is
// 0 every semaphore and mutex operation does nothing and returns 0.
// Creating any semaphore or mutex (SemaInit, SemaNew, MutexInit, MutexNew)
// turns the package on.
//
// Every function accepts a null kernel record. An operation on a record
// whose magic is wrong (never initialised, or destroyed) returns -2.
#ifndef ZEL_ENGINE_BASE_LOCKS_H
#define ZEL_ENGINE_BASE_LOCKS_H

#include <cstddef>
#include <cstdint>

struct _GsvRec;

// The four operation slots that begin every allocator object (the heap
// allocator object of the heap package starts with one of these). The
// lock package uses slot 0 (alloc) and slot 2 (free).
struct VAllocator {
  void* (*alloc)(void* self, size_t size);
  void* (*realloc)(void* self, void* ptr, size_t size);
  void (*free)(void* self, void* ptr);
  void (*del)(void* self);
};

// Semaphore flags.
enum : uint8_t {
  SEMA_REPORT_WAITERS = 1,  // SemaHasWaiters reports waiting threads
  SEMA_COUNTING = 2,        // counting semaphore (removes SEMA_BINARY)
  SEMA_BINARY = 4,          // count clamped to 0..1
};

enum : uint8_t {
  SEMA_MAGIC = 1,   // magic of a valid semaphore
  MUTEX_MAGIC = 2,  // magic of a valid mutex
};

struct Semaphore {
  uint8_t magic;         // SEMA_MAGIC while valid
  uint8_t flags;         // SEMA_* flags
  VAllocator* owner;     // allocator that made the record (SemaNew), or null
  int16_t count;         // current count
  int16_t waiters;       // threads blocked in SemaTake
  int32_t users;         // threads inside an operation (SemaDestroy waits
                         // for them before it ends the critical section)
  void* impl;            // critical section + condition variable (opaque)
};

struct Mutex {
  uint8_t magic;         // MUTEX_MAGIC while valid
  uint8_t flags;         // the caller's recursion flag, kept
  VAllocator* owner;     // allocator that made the record (MutexNew), or null
  void* impl;            // critical section (opaque)
};

// --- Package -------------------------------------------------------------

// Turns the package on: 0.
int SemaPkgInit(_GsvRec* gsv);
// Does nothing.
void SemaPkgTerm(_GsvRec* gsv);
// The package state: 0 not yet, 1 on.
int SemaPkgState();

// --- Semaphores ----------------------------------------------------------

// Initialises `sema` with `flags` (SEMA_*) and `count`. A record whose
// magic is not SEMA_MAGIC is cleared first. SEMA_BINARY without
// SEMA_COUNTING makes the count 1 when count > 0, else 0. Turns the package
// on. 0, or -2 when the condition variable cannot be made.
int SemaInit(_GsvRec* gsv, Semaphore* sema, int flags, int count);
// Allocates a semaphore through `alloc` (slot 0) and initialises it; on
// failure frees it and stores null. 0 / -2.
int SemaNew(_GsvRec* gsv, VAllocator* alloc, Semaphore** out, int flags,
            int count);
// Invalidates the semaphore: threads waiting in SemaTake wake and return
// -2. Returns once no other thread is inside an operation on it (waiting
// or about to enter the critical section); then ends the critical section
// and condition variable and frees the record through its allocator when
// SemaNew made it. 0 / -2 (not a valid semaphore).
int SemaDestroy(_GsvRec* gsv, Semaphore* sema);
// Waits (no time-out) while the count is below 1, then decrements it.
// 0, or -2 when the semaphore is invalid or destroyed while waiting.
int SemaTake(_GsvRec* gsv, Semaphore* sema);
// Decrements and returns 0 when the count is positive, else -2 at once.
int SemaTryTake(_GsvRec* gsv, Semaphore* sema);
// SemaTake that waits at most `ms` milliseconds (a negative `ms`, or one
// beyond 2^40, waits without limit): 0 when taken, SEMA_TIMEDOUT when the time ran out, -2
// when the semaphore is invalid or destroyed while waiting.
inline constexpr int SEMA_TIMEDOUT = 1;
int SemaTakeTimed(_GsvRec* gsv, Semaphore* sema, long ms);
// Increments the count (binary: clamped to 1); when the count is positive
// one waiter is woken. 0 / -2.
int SemaGive(_GsvRec* gsv, Semaphore* sema);
// Adds `n` (may be negative) to the count with the same clamp and wake-up.
int SemaBumpCount(_GsvRec* gsv, Semaphore* sema, int n);
// The count (0 for an invalid semaphore).
int SemaCount(_GsvRec* gsv, Semaphore* sema);
// With SEMA_REPORT_WAITERS: 1 when a thread waits, else 0.
int SemaHasWaiters(_GsvRec* gsv, Semaphore* sema);

// --- Mutexes (recursive) -------------------------------------------------

// Initialises `mutex`; `flags` is the caller's recursion flag, kept.
// Turns the package on. 0 / -2.
int MutexInit(_GsvRec* gsv, Mutex* mutex, int flags);
// Allocates a mutex through `alloc` and initialises it; on failure stores
// null. 0 / -2.
int MutexNew(_GsvRec* gsv, VAllocator* alloc, Mutex** out, int flags);
// Ends the mutex and frees the record through its allocator when MutexNew
// made it. The mutex must not be held. 0 / -2.
int MutexDestroy(_GsvRec* gsv, Mutex* mutex);
// Enters the critical section (recursively for the same thread). 0 / -2.
int MutexLock(_GsvRec* gsv, Mutex* mutex);
// Leaves the critical section. 0 / -2.
int MutexUnlock(_GsvRec* gsv, Mutex* mutex);
// Enters the critical section too: it waits like MutexLock. 0 / -2.
int MutexTryLock(_GsvRec* gsv, Mutex* mutex);

#endif  // ZEL_ENGINE_BASE_LOCKS_H
