// Reading speed of the configuration reader and of the file search.
//
// 1. Generates a configuration file of about 1 MB (keywords with quoted and
//    plain values, nested blocks, conditionals, a FOR loop) and reads it
//    several times: MB/s of CDB_read.
// 2. Looks a file up with IO_findfile (mode 3) along a data path of 20
//    directories where only the last one holds it: lookups per second.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/base/config/cdb.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/utl.h"

int main() {
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  _GsvRec* gsv = nullptr;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0 || !gsv) return 1;
  char tmpl[] = "/tmp/zel_cdbbench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;

  std::string path = dir + "/big.cfg";
  {
    std::ofstream f(path);
    f << "$control: 1\n$define: colour blue\n$subst: 1\n";
    size_t n = 0;
    for (int i = 0; n < 1000000; ++i) {
      std::string block =
          "field: f" + std::to_string(i) + " \"a quoted title with spaces\" 12345\n"
          "/index\n/weight = 3\n{\n  type: text\n  *sub: deeper value\n"
          "  note: 'single \\t quoted'   # a comment\n}\n"
          "$ifdef: colour\nshade: $colour\n$else\nshade: none\n$endif\n";
      if (i % 100 == 0) block += "$for: w one two three\nitem: $w\n$done\n";
      f << block;
      n += block.size();
    }
  }
  struct stat st;
  stat(path.c_str(), &st);
  const int rounds = 5;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    CDB* cdb = nullptr;
    if (CDB_create(gsv, &cdb, path.c_str()) < 0) return 1;
    if (CDB_read(gsv, cdb, path.c_str(), 0, nullptr, 0) != 0) return 1;
    CDB_destroy(gsv, cdb);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("CDB_read: %.1f MB in %.3f s: %.1f MB/s\n",
              double(st.st_size) * rounds / 1e6, s, double(st.st_size) * rounds / 1e6 / s);

  std::string dp;
  for (int i = 0; i < 20; ++i) {
    std::string d = dir + "/d" + std::to_string(i);
    mkdir(d.c_str(), 0777);
    dp += d + " ";
  }
  std::ofstream(dir + "/d19/target.dat") << "x";
  IO_set_datapath(gsv, dp.c_str(), "");
  char out[IO_PATH_SIZE];
  const int lookups = 20000;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < lookups; ++i)
    if (IO_findfile(gsv, "", "target.dat", out, 3) != 0) return 1;
  s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("IO_findfile along 20 directories: %.0f lookups/s (%.1f us each)\n",
              lookups / s, s * 1e6 / lookups);

  UTL_destroy(gsv, 1);
  std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
