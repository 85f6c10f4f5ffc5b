// A run table for testing the work machinery on its own: every unit's run
// appends one line "R <pid> <unit id> <target> <item>..." to a log file and
// succeeds (or fails, when asked), leaving an empty partition file
// P/parts/<target>.ddd for units with a target; ADD and UPDATE units write the current
// partition list as the new descriptor P/pdd/temp.pdd, so their commit is a
// real joint install of descriptor and transaction file.
#ifndef ZEL_TESTS_WORK_FAKE_OPS_H
#define ZEL_TESTS_WORK_FAKE_OPS_H

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/zelcoll.h"
#include "engine/api/zeltrn.h"
#include "tests/work/work_support.h"

namespace worktest {

inline std::string g_run_log;       // where runs are logged
inline bool g_fail_runs = false;    // runs fail
inline int (*g_in_run)() = nullptr; // called inside every run

inline void Log(const std::string& line) {
  int fd = ::open(g_run_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

inline int FakeRun(ZelEngineRec*, ZelCollectionRec* c, TrnUnit* u) {
  if (g_in_run) g_in_run();
  if (g_fail_runs) return -2;
  if (u->target > 0) {  // the partition's files, as a build leaves them
    char name[32];
    snprintf(name, sizeof name, "parts/%08ld.ddd", u->target);
    Spit(ZelIdxName(c, name), "");
  }
  std::string line = "R " + std::to_string(getpid()) + " " + std::to_string(u->id) + " " +
                     std::to_string(u->target);
  for (const std::string& i : u->items) line += " " + i;
  Log(line + "\n");
  return 0;
}

inline int FakePdd(ZelEngineRec*, ZelCollectionRec* c, TrnUnit*) {
  std::string temp = ZelIdxName(c, "pdd/temp.pdd");
  return ZelPddBuild(c, temp.c_str(), 1);
}

inline const ZelWorkOps* FakeOps() {
  static ZelWorkOps ops = [] {
    ZelWorkOps o{};
    for (int t = 0; t < TRN_T_COUNT; t++) o.run[t] = FakeRun;
    o.pdd[TRN_T_ADD] = o.pdd[TRN_T_UPDATE] = FakePdd;
    return o;
  }();
  return &ops;
}

// Installs the fake table (and a log file) for the scope.
struct FakeScope {
  explicit FakeScope(const std::string& log) {
    g_run_log = log;
    g_fail_runs = false;
    g_in_run = nullptr;
    ZelWorkSetOps(FakeOps());
  }
  ~FakeScope() { ZelWorkSetOps(nullptr); }
};

struct UnitRun {
  long pid, id, target;
  std::vector<std::string> items;
};

inline std::vector<UnitRun> ReadRuns(const std::string& log) {
  std::vector<UnitRun> out;
  std::istringstream in(Slurp(log));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string tag;
    UnitRun r{};
    w >> tag >> r.pid >> r.id >> r.target;
    std::string item;
    while (w >> item) r.items.push_back(item);
    out.push_back(r);
  }
  return out;
}

}  // namespace worktest

#endif  // ZEL_TESTS_WORK_FAKE_OPS_H
