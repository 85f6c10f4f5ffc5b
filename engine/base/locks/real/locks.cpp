// Real lock library (zellocks): semaphores and recursive mutexes over the
// system's threads.
//
// Each record's critical section and condition variable are a small
// object behind the record's `impl` handle, created on first
// initialisation. A semaphore's count and waiter count change only under
// its critical section; the waiter count is also written atomically, for
// readers outside it.
//
// Every semaphore operation pins the record (its `users` count) before it
// tests the magic and enters the critical section, and unpins it as its
// last step. Destroying a semaphore marks it invalid and broadcasts;
// waiters wake and return -2, and the destroyer waits until no other
// thread holds a pin before it ends the critical section and frees the
// record, so nothing is freed under a thread that is waiting or just
// entering. The pin count and the magic byte are accessed atomically
// (sequentially consistent: a pinner that read a valid magic is always
// seen by the destroyer's wait).
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "engine/base/kernel/msg.h"
#include "engine/base/locks/locks.h"

namespace {

std::atomic<int> g_state{0};  // 0 not yet, 1 on

struct SemaImpl {
  std::mutex crit;
  std::condition_variable cv;
};

struct MutexImpl {
  std::recursive_mutex crit;
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // recursion depth of the owner
};

bool off() { return g_state.load(std::memory_order_acquire) < 1; }
void turn_on() { g_state.store(1, std::memory_order_release); }

uint8_t magic_of(uint8_t* m) {
  return std::atomic_ref<uint8_t>(*m).load(std::memory_order_acquire);
}
void set_magic(uint8_t* m, uint8_t v) {
  std::atomic_ref<uint8_t>(*m).store(v, std::memory_order_release);
}

// Allocator used when SemaNew/MutexNew get none.
void* sys_alloc(void*, size_t n) { return std::calloc(1, n); }
void* sys_realloc(void*, void* p, size_t n) { return std::realloc(p, n); }
void sys_free(void*, void* p) { std::free(p); }
void sys_del(void*) {}
VAllocator g_sys_alloc = {sys_alloc, sys_realloc, sys_free, sys_del};

// Allocates a zeroed record through `alloc` (the system allocator when
// null) and initialises it; on failure frees it and stores null. 0 / -2.
template <class R, class Init>
int new_record(VAllocator* alloc, R** out, Init init) {
  if (!out) return MSG_FAIL;
  *out = nullptr;
  if (!alloc) alloc = &g_sys_alloc;
  auto* r = static_cast<R*>(alloc->alloc(alloc, sizeof(R)));
  if (!r) return MSG_FAIL;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  if (init(r) != 0) {
    alloc->free(alloc, r);
    return MSG_FAIL;
  }
  r->owner = alloc;
  *out = r;
  return 0;
}

// Frees a record through the allocator that made it (none: embedded).
template <class R>
void free_record(R* r) {
  if (VAllocator* a = r->owner) {
    r->owner = nullptr;
    a->free(a, r);
  }
}

int clamp_count(const Semaphore* s, long c) {
  if (s->flags & SEMA_BINARY) return c > 0 ? 1 : (c < -32768 ? -32768 : int(c));
  if (c > 32767) return 32767;
  if (c < -32768) return -32768;
  return int(c);
}

std::atomic_ref<int32_t> users_of(Semaphore* s) {
  return std::atomic_ref<int32_t>(s->users);
}

// The waiter count changes under the critical section but is written
// whole, so that a reader outside it (a test waiting for a thread to block)
// sees one value or the other.
void add_waiters(Semaphore* s, int n) {
  std::atomic_ref<int16_t> w(s->waiters);
  w.store(int16_t(w.load(std::memory_order_relaxed) + n), std::memory_order_release);
}

// Pins a semaphore for one operation; `impl` is null when it is not valid.
// Declared before any lock on the critical section, so that the lock is
// released before the pin.
class SemaPin {
 public:
  explicit SemaPin(Semaphore* s) : s_(s) {
    if (!s_) return;
    users_of(s_).fetch_add(1, std::memory_order_seq_cst);
    if (std::atomic_ref<uint8_t>(s_->magic).load(std::memory_order_seq_cst) ==
        SEMA_MAGIC)
      impl = static_cast<SemaImpl*>(s_->impl);
  }
  ~SemaPin() { release(); }
  void release() {
    if (s_) users_of(s_).fetch_sub(1, std::memory_order_seq_cst);
    s_ = nullptr;
  }
  SemaPin(const SemaPin&) = delete;
  SemaPin& operator=(const SemaPin&) = delete;
  SemaImpl* impl = nullptr;

 private:
  Semaphore* s_;
};
MutexImpl* mutex_impl(Mutex* m) {
  return (m && magic_of(&m->magic) == MUTEX_MAGIC)
             ? static_cast<MutexImpl*>(m->impl)
             : nullptr;
}

}  // namespace

int SemaPkgInit(_GsvRec*) {
  turn_on();
  return 0;
}

void SemaPkgTerm(_GsvRec*) {}
int SemaPkgState() { return g_state.load(); }

int SemaInit(_GsvRec*, Semaphore* sema, int flags, int count) {
  if (!sema) return MSG_FAIL;
  turn_on();
  if (magic_of(&sema->magic) != SEMA_MAGIC) std::memset(sema, 0, sizeof *sema);
  uint8_t f = uint8_t(flags);
  if (f & SEMA_COUNTING) f &= uint8_t(~SEMA_BINARY);
  sema->flags = f;
  auto* impl = static_cast<SemaImpl*>(sema->impl);
  if (!impl) {
    impl = new (std::nothrow) SemaImpl;
    if (!impl) return MSG_FAIL;
    sema->impl = impl;
  }
  std::lock_guard<std::mutex> lk(impl->crit);
  sema->count = int16_t(clamp_count(sema, (f & SEMA_BINARY) && !(f & SEMA_COUNTING)
                                              ? (count > 0 ? 1 : 0)
                                              : count));
  set_magic(&sema->magic, SEMA_MAGIC);
  return 0;
}

int SemaNew(_GsvRec* gsv, VAllocator* alloc, Semaphore** out, int flags,
            int count) {
  return new_record(alloc, out, [&](Semaphore* s) {
    return SemaInit(gsv, s, flags, count);
  });
}

int SemaDestroy(_GsvRec*, Semaphore* sema) {
  if (off()) return 0;
  SemaPin pin(sema);
  SemaImpl* impl = pin.impl;
  if (!impl) return MSG_FAIL;
  {
    std::lock_guard<std::mutex> lk(impl->crit);
    if (sema->magic != SEMA_MAGIC) return MSG_FAIL;  // destroyed meanwhile
    std::atomic_ref<uint8_t>(sema->magic).store(0, std::memory_order_seq_cst);
    impl->cv.notify_all();
  }
  // Waiters wake and leave; a thread that pinned the record before the
  // magic changed finds it invalid under the critical section. Wait until
  // the last of them has unpinned it.
  pin.release();
  while (users_of(sema).load(std::memory_order_seq_cst) > 0)
    std::this_thread::yield();
  delete impl;
  sema->impl = nullptr;
  free_record(sema);
  return 0;
}

// A take that waits without limit (ms < 0) or at most `ms` milliseconds.
// A wait of more than some 34 years (2^40 ms) is taken as one without
// limit: the clock's deadline would overflow long before its end.
int SemaTakeTimed(_GsvRec*, Semaphore* sema, long ms) {
  if (off()) return 0;
  if (ms > (1L << 40)) ms = -1;
  SemaPin pin(sema);
  SemaImpl* impl = pin.impl;
  if (!impl) return MSG_FAIL;
  std::unique_lock<std::mutex> lk(impl->crit);
  if (sema->magic != SEMA_MAGIC) return MSG_FAIL;
  auto ready = [sema] { return sema->count >= 1 || sema->magic != SEMA_MAGIC; };
  add_waiters(sema, 1);
  bool taken = true;
  if (ms < 0) impl->cv.wait(lk, ready);
  else taken = impl->cv.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), ready);
  add_waiters(sema, -1);
  if (sema->magic != SEMA_MAGIC) return MSG_FAIL;  // destroyed while waiting
  if (!taken) return SEMA_TIMEDOUT;
  --sema->count;
  return 0;
}

int SemaTake(_GsvRec* gsv, Semaphore* sema) { return SemaTakeTimed(gsv, sema, -1); }

int SemaTryTake(_GsvRec*, Semaphore* sema) {
  if (off()) return 0;
  SemaPin pin(sema);
  SemaImpl* impl = pin.impl;
  if (!impl) return MSG_FAIL;
  std::lock_guard<std::mutex> lk(impl->crit);
  if (sema->magic != SEMA_MAGIC || sema->count < 1) return MSG_FAIL;
  --sema->count;
  return 0;
}

int SemaBumpCount(_GsvRec*, Semaphore* sema, int n) {
  if (off()) return 0;
  SemaPin pin(sema);
  SemaImpl* impl = pin.impl;
  if (!impl) return MSG_FAIL;
  std::lock_guard<std::mutex> lk(impl->crit);
  if (sema->magic != SEMA_MAGIC) return MSG_FAIL;
  sema->count = int16_t(clamp_count(sema, long(sema->count) + n));
  // Several waiters may be satisfied by a bump of more than one; each
  // woken waiter re-checks the count.
  if (sema->count > 1) impl->cv.notify_all();
  else if (sema->count > 0) impl->cv.notify_one();
  return 0;
}

int SemaGive(_GsvRec* gsv, Semaphore* sema) {
  return SemaBumpCount(gsv, sema, 1);
}

int SemaCount(_GsvRec*, Semaphore* sema) {
  if (off()) return 0;
  SemaPin pin(sema);
  SemaImpl* impl = pin.impl;
  if (!impl) return 0;
  std::lock_guard<std::mutex> lk(impl->crit);
  return sema->magic == SEMA_MAGIC ? sema->count : 0;
}

int SemaHasWaiters(_GsvRec*, Semaphore* sema) {
  if (off()) return 0;
  SemaPin pin(sema);
  SemaImpl* impl = pin.impl;
  if (!impl) return MSG_FAIL;
  std::lock_guard<std::mutex> lk(impl->crit);
  if (sema->magic != SEMA_MAGIC) return MSG_FAIL;
  if (!(sema->flags & SEMA_REPORT_WAITERS)) return 0;
  return sema->waiters > 0 ? 1 : 0;
}

int MutexInit(_GsvRec*, Mutex* mutex, int flags) {
  if (!mutex) return MSG_FAIL;
  turn_on();
  if (magic_of(&mutex->magic) != MUTEX_MAGIC)
    std::memset(mutex, 0, sizeof *mutex);
  mutex->flags = uint8_t(flags);
  if (!mutex->impl) {
    auto* impl = new (std::nothrow) MutexImpl;
    if (!impl) return MSG_FAIL;
    mutex->impl = impl;
  }
  set_magic(&mutex->magic, MUTEX_MAGIC);
  return 0;
}

int MutexNew(_GsvRec* gsv, VAllocator* alloc, Mutex** out, int flags) {
  return new_record(alloc, out,
                    [&](Mutex* m) { return MutexInit(gsv, m, flags); });
}

int MutexDestroy(_GsvRec*, Mutex* mutex) {
  if (off()) return 0;
  MutexImpl* impl = mutex_impl(mutex);
  if (!impl) return MSG_FAIL;
  set_magic(&mutex->magic, 0);
  delete impl;
  mutex->impl = nullptr;
  free_record(mutex);
  return 0;
}

int MutexLock(_GsvRec*, Mutex* mutex) {
  if (off()) return 0;
  MutexImpl* impl = mutex_impl(mutex);
  if (!impl) return MSG_FAIL;
  impl->crit.lock();
  impl->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++impl->depth;
  return 0;
}

// Waits like MutexLock: the engine only ever expects success here.
int MutexTryLock(_GsvRec* gsv, Mutex* mutex) { return MutexLock(gsv, mutex); }

int MutexUnlock(_GsvRec*, Mutex* mutex) {
  if (off()) return 0;
  MutexImpl* impl = mutex_impl(mutex);
  if (!impl) return MSG_FAIL;
  // Unlocking a mutex this thread does not hold is refused, not undefined.
  if (impl->owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
    return MSG_FAIL;
  if (--impl->depth == 0) impl->owner.store(std::thread::id(), std::memory_order_relaxed);
  impl->crit.unlock();
  return 0;
}
