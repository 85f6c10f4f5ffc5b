// The terminal client's interaction cost: zelcmd started on a collection
// for one search, its results listed and a quit, timed from the start of
// the process to the first result row on its output ("1:\t") and to its
// exit. The floor is a process that does nothing (/bin/true) started and
// waited for the same way.
//
// Usage: bench_zelcmd_bench COLLECTION [WORD [RUNS]]
//   COLLECTION  a collection made by mkcoll (for example from the public
//               corpus: build/install/bin/mkcoll /tmp/pub tools/docstyle
//               CORPUS/corpus-public)
//   WORD        the query (default "the"); RUNS (default 50)
// zelcmd is the build's (install tree bin/), or $ZELCMD. Prints
// "key<TAB>value" lines in milliseconds: first_p50, first_p95, exit_p50,
// exit_p95, floor_p50 and found (the documents found in the last run).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
  double first = -1, exit = -1;
  std::string out;
};

// Starts `argv` with `input` on its standard input; times the first
// `mark` on its standard output (when given) and its exit.
Run Time(const std::vector<std::string>& args, const std::string& input, const char* mark) {
  Run r;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc == 0 && !input.empty() && write(in[1], input.data(), input.size()) < 0) rc = -1;
  close(in[1]);
  char buf[65536];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) {
    r.out.append(buf, size_t(n));
    if (mark && r.first < 0 && r.out.find(mark) != std::string::npos)
      r.first = Ms(Clock::now() - t0);
  }
  close(out[0]);
  int ws = 0;
  if (rc == 0) waitpid(pid, &ws, 0);
  r.exit = Ms(Clock::now() - t0);
  return r;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_zelcmd_bench COLLECTION [WORD [RUNS]]\n");
    return 2;
  }
  const char* env = getenv("ZELCMD");
  std::string zelcmd = env ? env : std::string(ZEL_BENCH_INSTALL) + "/bin/zelcmd";
  std::string word = argc > 2 ? argv[2] : "the";
  int runs = argc > 3 ? atoi(argv[3]) : 50;
  if (runs < 1) runs = 1;
  std::string script = "search " + word + "\nresults\nquit\n";
  std::vector<double> first, exit, floor;
  Run last;
  Time({zelcmd, argv[1]}, script, "\n1:\t");  // warm-up
  for (int i = 0; i < runs; i++) {
    last = Time({zelcmd, argv[1]}, script, "\n1:\t");
    if (last.first < 0) {
      fprintf(stderr, "bench_zelcmd_bench: no result row; zelcmd said:\n%s\n", last.out.c_str());
      return 1;
    }
    first.push_back(last.first);
    exit.push_back(last.exit);
    floor.push_back(Time({"/bin/true"}, "", nullptr).exit);
  }
  size_t at = last.out.rfind("Retrieved: ");  // the result page's header
  std::string found =
      at == std::string::npos ? "?" : last.out.substr(at + 11, last.out.find('\n', at) - at - 11);
  printf(
      "first_p50\t%.2f\nfirst_p95\t%.2f\nexit_p50\t%.2f\nexit_p95\t%.2f\nfloor_p50\t%.2f\nfound\t%"
      "s\n",
      Pct(first, 0.5), Pct(first, 0.95), Pct(exit, 0.5), Pct(exit, 0.95), Pct(floor, 0.5),
      found.c_str());
  return 0;
}
