// zelcmd's search, result and document commands. The engine of this build
// offers no searches at its public interface yet: these commands say so
// and change nothing.
#include <cctype>
#include <cstdio>

#include "client/zelcmd.h"

namespace {

int NoSearches() {
  printf("Searching is not available in this build of ZEL.\n");
  return 0;
}

}  // namespace

bool FreeSearch(ClientState*) { return true; }

int CmdSearch(ClientState*, int, char**) { return NoSearches(); }

int CmdResults(ClientState*, int, char**) {
  printf("No search available to display results!\n");
  return 0;
}

int CmdView(ClientState*, int, char**) {
  printf("No search available to display document from.\n");
  return -2;
}

int DefaultCommand(ClientState* st, int argc, char** argv) {
  if (argc > 0) {
    if (isdigit((unsigned char)argv[0][0])) return CmdView(st, argc, argv);
    printf("%s: Command not found.\n", argv[0]);
    return 0;
  }
  printf("No more documents available in current search.\n");
  return 0;
}
