// Fuzz harness of the documentation tools' carda scan through namescan
// itself (its source is compiled in, its main renamed). The input is split
// at NUL bytes into an HTML page "page.html", a node file "doc.node" that
// overrides what pages say, and the set's old titles file "doc.titles";
// namescan then runs in that scratch carda as "namescan doc" and writes
// the titles file when it changes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#define main namescan_main
#include "doctools/namescan.cpp"
#undef main

#include "fuzz/confine/confine.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool env = [] {
    setenv("BASE_PATH", "/docs", 1);
    setenv("LANG", "C", 1);
    unsetenv("MSG_CATALOG_NAME");
    return true;
  }();
  (void)env;
  zelfuzz::ClearScratch();
  static const char* const kNames[] = {"page.html", "doc.node", "doc.titles"};
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  for (const char* name : kNames) {
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p)));
    const uint8_t* stop = nul ? nul : end;
    zelfuzz::WriteFile(zelfuzz::ScratchPath(name), p, size_t(stop - p));
    if (!nul) break;
    p = nul + 1;
  }
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(zelfuzz::ScratchDir().c_str()) != 0) return 0;
  char prog[] = "namescan", id[] = "doc";
  char* argv[] = {prog, id, nullptr};
  optind = 0;  // getopt starts afresh
  {
    zelfuzz::Confine inside(zelfuzz::ScratchDir());  // pages its input names stay here
    namescan_main(2, argv);
  }
  if (chdir(cwd) != 0) std::abort();
  return 0;
}
