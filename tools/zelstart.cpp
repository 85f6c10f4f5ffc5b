// zelstart: starts a kernel record and ends it again, printing the banner
// and the "done" line. The whole engine is linked in and registered, so
// start-up opens the message catalogue of the install tree and reports when it is missing or
// out of date. Start-up switches (-l language, -c charmap, -_d debug flags
// ...) are honoured; other arguments are ignored. Exit status: 0, or the
// start-up result.
#include <cstdio>

#include "engine/base/kernel/utl.h"
#include "engine/api/api_pkgs.h"

int main(int argc, char** argv) {
  ZelApiPackages();  // every layer's packages
  _GsvRec* gsv = nullptr;
  int rc = UTL_init(&gsv, &argc, &argv, nullptr, nullptr);
  if (!gsv) {
    std::fprintf(stderr, "%s: the engine kernel could not start (%d)\n", argv[0], rc);
    return rc ? (rc < 0 ? 1 : rc) : 1;
  }
  UTL_destroy(gsv, 0);
  return 0;
}
