// jobs.cpp - indexing a bulk file with several service processes (see
// jobs.h).
#include "tools/jobs/jobs.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "engine/api/zeltrn.h"

namespace zeljobs {

int MachineCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

std::vector<Span> Split(const std::vector<Record>& records, int jobs) {
  uint64_t total = 0;
  for (const Record& r : records) total += std::max<uint64_t>(r.bytes, 1);
  std::vector<Span> spans;
  uint64_t done = 0;
  size_t first = 0;
  for (size_t i = 0; i < records.size(); i++) {
    done += std::max<uint64_t>(records[i].bytes, 1);
    // Close a run once its share of the bytes is reached.
    size_t left = size_t(std::max(jobs, 1)) - spans.size() - 1;
    if (i + 1 == records.size() || (left > 0 && done * uint64_t(jobs) >= total * (spans.size() + 1))) {
      if (records[first].start > UINT32_MAX) return {};
      spans.push_back({uint32_t(records[first].start), uint32_t(i + 1 - first)});
      first = i + 1;
    }
  }
  return spans;
}

int Submit(ZelCollectionRec* c, const std::string& bulk, const Span* span, bool delete_file) {
  const char* items[] = {bulk.c_str()};
  _ZelCollectionSubmitArg a{};
  ZelRecInit(&a);
  a.type = ZEL_SUBMIT_BULK_INSERT;
  a.count = 1;
  a.items = items;
  a.queue_only = ZEL_YES;
  if (span) {
    a.extra1 = span->start;  // where the work begins reading
    a.extra2 = span->count;  // and how many records it takes
  } else if (delete_file) {
    a.extra3 = TRN_BULK_DELETE_FILE;
  }
  return ZelCollectionSubmit(c, &a);
}

int RunInChildren(int jobs, const char* program, const std::function<int(int)>& child) {
  std::fflush(nullptr);
  pid_t parent = getpid();
  std::vector<pid_t> pids;
  for (int k = 0; k < jobs; k++) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      // A child ends with its parent, as a run cut short.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      int rc = child(k);
      std::fflush(nullptr);
      _exit(rc == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  int rc = pids.empty() ? -1 : 0;
  for (pid_t pid : pids) {
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(ws)) {
      std::fprintf(stderr, "\n%s: a service process ended by signal %d\n", program, WTERMSIG(ws));
      rc = kLost;
    } else if (rc == 0 && (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)) {
      rc = -1;
    }
  }
  return rc;
}

}  // namespace zeljobs
