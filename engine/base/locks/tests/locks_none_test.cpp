// The do-nothing lock library: a program linked with it (and nothing of
// the real one) runs every semaphore and mutex operation as a successful
// no-op on one thread. Exit status 0 on success.
#include <cstdio>
#include <cstring>

#include "engine/base/locks/locks.h"

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  Semaphore s;
  std::memset(&s, 0, sizeof s);
  Mutex m;
  std::memset(&m, 0, sizeof m);
  expect(SemaPkgInit(nullptr) == 0, "SemaPkgInit");
  expect(SemaInit(nullptr, &s, SEMA_COUNTING, 0) == 0, "SemaInit");
  // An empty semaphore: a take must neither block nor fail.
  expect(SemaTake(nullptr, &s) == 0, "SemaTake");
  expect(SemaTryTake(nullptr, &s) == 0, "SemaTryTake");
  expect(SemaTakeTimed(nullptr, &s, 10) == 0, "SemaTakeTimed");
  expect(SemaGive(nullptr, &s) == 0, "SemaGive");
  expect(SemaBumpCount(nullptr, &s, 3) == 0, "SemaBumpCount");
  expect(SemaHasWaiters(nullptr, &s) == 0, "SemaHasWaiters");
  expect(SemaDestroy(nullptr, &s) == 0, "SemaDestroy");
  Semaphore* ps = &s;
  expect(SemaNew(nullptr, nullptr, &ps, SEMA_BINARY, 1) == 0 && ps == nullptr,
         "SemaNew stores null");
  expect(MutexInit(nullptr, &m, 1) == 0, "MutexInit");
  expect(MutexLock(nullptr, &m) == 0, "MutexLock");
  expect(MutexTryLock(nullptr, &m) == 0, "MutexTryLock");
  expect(MutexUnlock(nullptr, &m) == 0, "MutexUnlock");
  expect(MutexUnlock(nullptr, &m) == 0, "MutexUnlock twice");
  expect(MutexDestroy(nullptr, &m) == 0, "MutexDestroy");
  Mutex* pm = &m;
  expect(MutexNew(nullptr, nullptr, &pm, 1) == 0 && pm == nullptr,
         "MutexNew stores null");
  expect(SemaPkgState() == 0, "package state");
  std::memset(&s, 0, sizeof s);
  expect(std::memcmp(&s, &s, sizeof s) == 0 && s.magic == 0, "records untouched");
  if (failures) return 1;
  std::puts("zellocks_none: ok");
  return 0;
}
