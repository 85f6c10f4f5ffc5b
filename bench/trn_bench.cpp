// Work-queue benchmark: one pass of the start step (read the transaction
// file, merge every pending work file, install, choose an ADD unit,
// install again) over many pending work files, and, as the floor of the
// same run, reading those work files and writing their bytes once, synced.
//
// Usage: bench_trn_bench <style dir> [files [items [home]]]
//   (defaults 400 files of 2000 items; the case is 4000 x 8000)
// The style dir holds style.ddd, style.did and style.pdd (the test
// fixture's tests/fixtures/collections/style will do). The engine home is
// the fourth argument, else ZEL10ZELHOME, else build/install.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double Floor(const std::string& work, const std::string& out) {
  auto t0 = Clock::now();
  std::string all;
  for (const auto& e : fs::directory_iterator(work)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, all.data(), all.size()) != ssize_t(all.size())) return -1;
  ::fsync(fd);
  ::close(fd);
  return Ms(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <style dir> [files [items [home]]]\n", argv[0]);
    return 2;
  }
  int files = argc > 2 ? atoi(argv[2]) : 400;
  int items = argc > 3 ? atoi(argv[3]) : 2000;
  const char* home = argc > 4 ? argv[4] : getenv("ZEL10ZELHOME");
  std::string root = fs::temp_directory_path() / ("trn_bench_" + std::to_string(getpid()));
  fs::create_directories(root);
  _ZelSessionNewArg sa{};
  ZelRecInit(&sa);
  sa.home = home ? home : "build/install";
  ZelSessionRec* s = nullptr;
  if (ZelSessionNew(&s, &sa) != 0) return 1;
  std::string path = root + "/c";
  _ZelCollectionOpenArg oa{};
  ZelRecInit(&oa);
  oa.path = path.c_str();
  oa.style_dir = argv[1];
  oa.create = ZEL_YES;
  oa.join = ZEL_NO;
  ZelCollectionRec* c = nullptr;
  if (ZelCollectionOpen(s, &c, &oa) < 0 || ZelIdxSetSvcLevel(c, 0x22) != 0) return 1;
  c->mode->max_new_work = files;
  std::vector<std::string> keys(static_cast<size_t>(items));
  std::vector<const char*> ptrs(keys.size());
  auto tw = Clock::now();
  for (int f = 0; f < files; f++) {
    for (int i = 0; i < items; i++) {
      keys[size_t(i)] = "/data/docs/file" + std::to_string(f) + "_" + std::to_string(i) + ".txt";
      ptrs[size_t(i)] = keys[size_t(i)].c_str();
    }
    if (ZelTrnSubmitWork(c, TRN_S_ADD, ptrs.data(), items, 0, 0, 0) != 0) return 1;
  }
  double submit_ms = Ms(tw);
  double floor_ms = Floor(path + "/work", root + "/floor.out");
  auto t0 = Clock::now();
  std::unique_ptr<TrnUnit> unit;
  int busy = 0;
  int rc = ZelStartWork(s->engine, c, &unit, &busy);
  double pass_ms = Ms(t0);
  uintmax_t trn = fs::file_size(path + "/trans/data.trn");
  printf("work files %d x %d items: submit %.1f ms; start pass %.1f ms (rc %d, unit of %zu items), "
         "data.trn %ju bytes; floor (read + write once) %.1f ms; ratio %.2f\n",
         files, items, submit_ms, pass_ms, rc, unit ? unit->items.size() : size_t(0), trn, floor_ms,
         floor_ms > 0 ? pass_ms / floor_ms : 0.0);
  if (unit) ZelTrnUnitUnlock(c, unit->id);
  ZelSessionFree(s);
  fs::remove_all(root);
  return 0;
}
