// Fuzz harness of the documentation tools' titles and book files through
// buildtoc itself (its source is compiled in, its main renamed). The input
// is split at its first NUL: a titles file and a book file of the set
// "doc", written into a scratch carda beside two pages; buildtoc then runs
// there as "buildtoc doc" and writes the contents page (or its link).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#define main buildtoc_main
#include "doctools/buildtoc.cpp"
#undef main

#include "fuzz/confine/confine.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool env = [] {
    setenv("BASE_PATH", "/docs", 1);
    setenv("LANG", "C", 1);
    setenv("DEFAULT_TOC_NAME", "toc.html", 1);
    setenv("CGI_MAN", "/cgi-bin/man.cgi", 1);
    unsetenv("MSG_CATALOG_NAME");
    return true;
  }();
  (void)env;
  zelfuzz::ClearScratch();
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  size_t tlen = nul ? size_t(nul - data) : size;
  zelfuzz::WriteFile(zelfuzz::ScratchPath("doc.titles"), data, tlen);
  if (nul) zelfuzz::WriteFile(zelfuzz::ScratchPath("doc.book"), nul + 1, size - tlen - 1);
  static const char kPage[] = "<HTML><HEAD><TITLE>A page</TITLE></HEAD></HTML>\n";
  for (const char* page : {"a.html", "only.html"})
    zelfuzz::WriteFile(zelfuzz::ScratchPath(page), reinterpret_cast<const uint8_t*>(kPage), sizeof kPage - 1);

  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(zelfuzz::ScratchDir().c_str()) != 0) return 0;
  char prog[] = "buildtoc", id[] = "doc";
  char* argv[] = {prog, id, nullptr};
  optind = 0;  // getopt starts afresh
  {
    zelfuzz::Confine inside(zelfuzz::ScratchDir());  // pages its input names stay here
    buildtoc_main(2, argv);
  }
  if (chdir(cwd) != 0) std::abort();
  return 0;
}
