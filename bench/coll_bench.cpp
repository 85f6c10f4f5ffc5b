// Collection benchmark: microseconds per open and close of a collection of
// 200 partitions (descriptor read, partitions opened, about file loaded),
// per refresh that finds the descriptor unchanged, and, as the floor of the
// same run, per stat() of the descriptor.
//
// Usage: bench_coll_bench <style dir> [rounds [home]]   (default 200 rounds)
// The style dir holds style.ddd, style.did and style.pdd (the test
// fixture's tests/fixtures/collections/style will do). The engine home is
// the third argument, else ZEL10ZELHOME, else build/install.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelcoll.h"
#include "engine/index/dbgen.h"
#include "engine/storage/vdb.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kParts = 200;

double Us(Clock::time_point t0, long n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

_ZelCollectionOpenArg Arg(const std::string& path, const char* style, bool create) {
  _ZelCollectionOpenArg a{};
  ZelRecInit(&a);
  a.path = path.c_str();
  a.style_dir = style;
  a.create = create ? ZEL_YES : ZEL_NO;
  a.join = ZEL_NO;
  return a;
}

bool MakeParts(_GsvRec* gsv, const std::string& coll, std::vector<std::string>* names) {
  for (int n = 1; n <= kParts; n++) {
    char rel[32];
    snprintf(rel, sizeof rel, "/parts/%8.8d", n);
    std::string style = coll + "/style/style", path = coll + rel;
    VDB* db = nullptr;
    if (DBGEN_mkddd(gsv, style.c_str(), path.c_str(), &db) < 0 || !db) return false;
    int key = VDBN_id(gsv, db, "ZelVgwKey");
    for (int i = 0; i < 10; i++)
      VDBF_write_string(gsv, db, key, i, ("k" + std::to_string(n * 100 + i)).c_str());
    VDB_close(gsv, db, 4);
    names->push_back(path);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <style dir> [rounds [home]]\n", argv[0]);
    return 2;
  }
  long rounds = argc > 2 ? std::atol(argv[2]) : 200;
  if (rounds <= 0) rounds = 1;
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  const char* home = argc > 3 ? argv[3] : std::getenv("ZEL10ZELHOME");
  a.home = home ? home : "build/install";
  ZelSessionRec* s = nullptr;
  if (ZelSessionNew(&s, &a) != 0) return 1;
  char tmpl[] = "/tmp/zelcollbenchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string path = std::string(tmpl) + "/c";
  _ZelCollectionOpenArg oa = Arg(path, argv[1], true);
  ZelCollectionRec* c = nullptr;
  std::vector<std::string> names;
  if (ZelCollectionOpen(s, &c, &oa) != 0 || !MakeParts(ZelSessionGetGsv(s), path, &names)) {
    std::fprintf(stderr, "cannot build the collection\n");
    return 1;
  }
  std::vector<const char*> list;
  for (const std::string& n : names) list.push_back(n.c_str());
  list.push_back(nullptr);
  if (ZelPddBuildAdd(c, list.data()) != 0) return 1;
  ZelCollectionClose(c);

  oa = Arg(path, nullptr, false);
  auto t0 = Clock::now();
  for (long i = 0; i < rounds; i++) {
    if (ZelCollectionOpen(s, &c, &oa) != 0 || ZelCollectionClose(c) != 0) return 1;
  }
  double open = Us(t0, rounds);

  ZelCollectionOpen(s, &c, &oa);
  long n = rounds * 1000;
  t0 = Clock::now();
  for (long i = 0; i < n; i++) ZelPddRefresh(c);
  double refresh = Us(t0, n);
  struct stat st;
  t0 = Clock::now();
  for (long i = 0; i < n; i++) ::stat(c->pdd_name, &st);
  double floor = Us(t0, n);
  ZelCollectionClose(c);
  ZelSessionFree(s);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  std::printf("open+close of %d partitions: %.1f us\n", kParts, open);
  std::printf("unchanged refresh: %.3f us (%.1f x one stat of %.3f us)\n", refresh, refresh / floor,
              floor);
  return 0;
}
