// Do-nothing lock library (zellocks_none): for single-threaded programs.
//
// Every semaphore and mutex operation does nothing and returns 0 (an
// out-parameter is set to null), so code written for the real library runs
// unchanged on one thread. The package state always reads 0 (never on).
#include "engine/base/locks/locks.h"

int SemaPkgInit(_GsvRec*) { return 0; }
void SemaPkgTerm(_GsvRec*) {}
int SemaPkgState() { return 0; }

int SemaInit(_GsvRec*, Semaphore*, int, int) { return 0; }
int SemaNew(_GsvRec*, VAllocator*, Semaphore** out, int, int) {
  if (out) *out = nullptr;
  return 0;
}
int SemaDestroy(_GsvRec*, Semaphore*) { return 0; }
int SemaTake(_GsvRec*, Semaphore*) { return 0; }
int SemaTryTake(_GsvRec*, Semaphore*) { return 0; }
int SemaTakeTimed(_GsvRec*, Semaphore*, long) { return 0; }
int SemaGive(_GsvRec*, Semaphore*) { return 0; }
int SemaBumpCount(_GsvRec*, Semaphore*, int) { return 0; }
int SemaCount(_GsvRec*, Semaphore*) { return 0; }
int SemaHasWaiters(_GsvRec*, Semaphore*) { return 0; }

int MutexInit(_GsvRec*, Mutex*, int) { return 0; }
int MutexNew(_GsvRec*, VAllocator*, Mutex** out, int) {
  if (out) *out = nullptr;
  return 0;
}
int MutexDestroy(_GsvRec*, Mutex*) { return 0; }
int MutexLock(_GsvRec*, Mutex*) { return 0; }
int MutexUnlock(_GsvRec*, Mutex*) { return 0; }
int MutexTryLock(_GsvRec*, Mutex*) { return 0; }
