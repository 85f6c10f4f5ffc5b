// Fuzz harness of the documentation tools' manual-section scan through
// namescan itself (its source is compiled in, its main renamed). The input
// is split at NUL bytes into a formatted (overstruck) manual page
// "cat1/page.1", an HTML manual page "html1/web.1.html" and a node file
// "cat1/pages.node"; namescan then runs in that scratch tree as
// "namescan -m 1" and writes the section's titles file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
    setenv("FALLBACK_LANG", "C", 1);
    setenv("MAN_DATA_DIR", "data", 1);
    setenv("MAN_TITLES_DIR", "titles", 1);
    setenv("MAN_SECT_PREFIXES", "html cat", 1);
    unsetenv("MAN_IGNORE_FILES");
    unsetenv("NROFF");  // no formatter is started
    unsetenv("MSG_CATALOG_NAME");
    return true;
  }();
  (void)env;
  zelfuzz::ClearScratch();
  std::error_code ec;
  std::filesystem::create_directories(zelfuzz::ScratchPath("cat1"), ec);
  std::filesystem::create_directories(zelfuzz::ScratchPath("html1"), ec);
  static const char* const kNames[] = {"cat1/page.1", "html1/web.1.html", "cat1/pages.node"};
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
  char prog[] = "namescan", opt[] = "-m", section[] = "1";
  char* argv[] = {prog, opt, section, nullptr};
  optind = 0;  // getopt starts afresh
  {
    zelfuzz::Confine inside(zelfuzz::ScratchDir());  // pages its input names stay here
    namescan_main(3, argv);
  }
  if (chdir(cwd) != 0) std::abort();
  return 0;
}
