// zelstart: starts a kernel record and ends it again, printing the banner
// and the "done" line. Start-up switches (-l language, -c charmap, -d debug
// flags ...) are honoured once the switch parser is linked in; any other
// arguments are ignored. Exit status: 0, or the start-up result.
#include <cstdio>

#include "engine/base/utl.h"

int main(int argc, char** argv) {
  _GsvRec* gsv = nullptr;
  int rc = UTL_init(&gsv, &argc, &argv, nullptr, nullptr);
  if (!gsv) {
    std::fprintf(stderr, "%s: the engine kernel could not start (%d)\n", argv[0], rc);
    return rc ? (rc < 0 ? 1 : rc) : 1;
  }
  UTL_destroy(gsv, 0);
  return 0;
}
