// Speed of the gateway stream and of the policy reader.
//
// 1. Streams a 100 MB file through the file-system gateway (VgwStreamRead,
//    512-byte text tokens): MB/s, next to a plain read() loop over the same
//    file with 512-byte reads (the floor).
// 2. Reads a policy file of 20 modes into a collection's mode list: time
//    per read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/api/api_pkgs.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelvgw.h"
#include "engine/base/kernel/utl.h"

namespace {

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The floor for the gateway: the 512-byte buffer matches its token size. Opening and closing the
// file are timed here as they are for the stream.
double PlainRead(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  int fd = open(path.c_str(), O_RDONLY);
  char buf[512];
  long total = 0, n;
  while ((n = read(fd, buf, sizeof buf)) > 0) total += n;
  close(fd);
  return double(total) / 1e6 / Since(t0);
}

// Session and table are set up before the clock starts, so the rate covers opening, reading and
// freeing the stream. A failed setup ends the program, since there would be nothing to compare.
double GatewayRead(_GsvRec* gsv, ZelSessionRec* session, ZelCollectionRec* coll,
                   const std::string& path) {
  VgwSession* s = nullptr;
  VgwTable* t = nullptr;
  if (VgwSessionNew(session, &s, nullptr, nullptr, coll, 1) != 0 ||
      VgwTableNew(gsv, s, &t, "DOCUMENTS") != 0)
    std::exit(1);
  _VgwStreamNewArg a{};
  a.key = path.c_str();
  a.field = "DOC";
  auto t0 = std::chrono::steady_clock::now();
  VgwStream* st = nullptr;
  if (VgwStreamNew(gsv, t, &st, &a) != 0) std::exit(1);
  long total = 0;
  _VgwStreamReadOut* out = nullptr;
  while (VgwStreamRead(gsv, st, &out) == 0 && out->count) total += long(VgwToken(out, 0)->w[0]);
  VgwStreamFree(gsv, st);
  double mbs = double(total) / 1e6 / Since(t0);
  VgwTableFree(gsv, t);
  VgwSessionFree(gsv, s);
  return mbs;
}

}  // namespace

int main() {
  ZelApiPackages();
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  _GsvRec* gsv = nullptr;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0 || !gsv) return 1;
  char tmpl[] = "/tmp/zel_vgwbench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  // Engine, session and collection are built by hand on the stack, each with its type tag and a
  // pointer to the one above, so that the gateway can be driven without opening a real collection.
  // They must outlive every call that is given them.
  ZelEngineRec engine{};
  engine.h.type = ZEL_H_ENGINE;
  engine.gsv = gsv;
  ZelSessionRec session{};
  session.h.type = ZEL_H_SESSION;
  session.engine = &engine;
  ZelCollectionRec coll{};
  coll.h.type = ZEL_H_COLLECTION;
  coll.session = &session;
  coll.access = ZEL_ACCESS_PLAIN;
  coll.path = tmpl;

  std::string big = dir + "/big.txt";
  {
    // 100,000 lines of 1000 bytes, newline included, make exactly 100,000,000 bytes. The block
    // closes the stream, so the file is complete before it is read.
    std::ofstream f(big, std::ios::binary);
    std::string line(1000, 'x');
    line.back() = '\n';
    for (int i = 0; i < 100000; i++) f << line;
  }
  PlainRead(big);  // warm the page cache
  double floor = PlainRead(big);
  double gw = GatewayRead(gsv, &session, &coll, big);
  std::printf("stream 100 MB: gateway %.0f MB/s, plain 512-byte reads %.0f MB/s (ratio %.2f)\n", gw,
              floor, gw / floor);

  std::string plc = dir + "/style.plc";
  {
    std::ofstream f(plc);
    f << "$control: 1\npolicy:\n";
    // The modes differ in name and numbers: M0 has throughput 100 and maxparts 10, M19 has 2000
    // and 29.
    for (int i = 0; i < 20; i++)
      f << "*mode: M" << i << "\n**inherit: FASTSEARCH\n**document_throughput: " << 100 * (i + 1)
        << "\n**index_policy:\n***maxparts: " << 10 + i
        << "\n**work_policy:\n***work_interval: 30\n***housekeeping_age: 50\n";
  }
  const int rounds = 200;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; r++) {
    // The parsed modes inherit from FASTSEARCH, which the file itself does not define, so the
    // built-in modes go in first. Freeing the list each round keeps it from growing, and all three
    // calls are part of the time.
    ZelIdxInitBuiltinModes(&coll);
    if (ZelPolicyParse(&coll, plc.c_str()) != 0) return 1;
    ZelIdxFreeModes(&coll);
  }
  std::printf("policy file of 20 modes: %.3f ms a read (built-in modes included)\n",
              Since(t0) * 1000 / rounds);
  // The gateway's state in the engine is released while gsv is still alive; UTL_destroy comes
  // last.
  vgwFree(&engine);
  std::filesystem::remove_all(dir);
  UTL_destroy(gsv, 1);
  return 0;
}
