// zelcmd, the interactive terminal client: its state, command tables and
// the operations its command loop (zelcmd.cpp) and handlers (commands.cpp)
// share. The client reaches the engine only through its public interface.
//
// One client state per run. The loop reads a line at the prompt, splits it
// into words, runs the command its first word names (the set's default
// handler for an empty line or an unknown word) and then runs the engine's
// service step, which drives a queued search to its end while the progress
// callback prints its state.
//
// Handlers take (state, word count, words), the first word being the
// command itself, and return a status: 0 or positive goes on; the loop
// quits when the quit flag is set, unless the command returned
// kKeepRunning.
//
// Ctrl-C (SIGINT) never ends the program: it sets a flag that the running
// listing, page, search or prompt reads, ends that, and the prompt comes
// back.
#ifndef ZEL_CLIENT_ZELCMD_H
#define ZEL_CLIENT_ZELCMD_H

#include <csignal>
#include <cstdint>

#include "engine/api/zel.h"

// Statuses of the loop.
enum : int {
  kKeepRunning = -40,     // a command that keeps the loop going after quit
  kEndOfInput = -32756,   // no more command lines
  kOutOfMemory = -32758,  // a line or a text could not be allocated
  kNotFound = -32759,     // the first word names no command
};

enum : int {
  kMarkSize = 257,  // highlight marks and field names: 256 + NUL
  kPageLines = 24,
  kLineMax = 1023,        // longest command line accepted
  kTextMax = 1023,        // longest source or sort text
  kMaxFieldWidth = 4096,  // widest result column
  kScreenColumns = 80,    // screen width when the output is no terminal
};

// Exit status of a run in which a collection could not be attached.
const int kExitAttachFailed = 2;
// Exit status of a run whose output could not all be written.
const int kExitOutputFailed = 3;

struct ClientState;
using CommandFn = int (*)(ClientState*, int, char**);

struct CommandEntry {
  char shortcut;  // 0: none
  const char* name;
  CommandFn handler;
  const char* help;
};

struct CommandSet {
  const CommandEntry* const* entries;
  int count;
  CommandFn default_handler;
};

struct ResultField {
  char name[kMarkSize];
  int16_t width;
};

struct ClientState {
  const CommandSet* current;
  const CommandSet* novice;
  const CommandSet* expert;
  ZelSessionRec* session;
  ZelSearchRec* search;
  uint32_t current_doc;  // result position (from 0) of view and Return
  uint32_t merged, found, searched;
  int16_t progress;  // tenths of a per cent
  bool search_finished;
  bool hits_removed;  // documents left the result list (a detach, a delete)
  char* source;  // default source query (heap), or null
  char* sort;    // default sort (heap), or null
  bool debug;
  bool persist;
  bool quit;
  int page_lines;
  char* hl_start;  // kMarkSize bytes; empty: no mark
  char* hl_end;
  int nfields;
  ResultField* fields;
  bool dynamic_hl;
  bool show_markup;
  bool attach_failed;   // a collection could not be attached: exit status 2
  long service_ms;      // the delay the engine last asked for before its
                        // next service step (0: at once, or not asked yet)
  int pending_status;   // an engine status whose line is still to be shown
};

// Set by SIGINT; the operation it interrupts reads and clears it.
extern volatile sig_atomic_t g_interrupted;
// True (and the flag cleared) when Ctrl-C was pressed since the last look.
bool TakeInterrupt();

// The loop (zelcmd.cpp).
// The first character of the answer, '\n' for an empty one; EOF at the
// end of input or after Ctrl-C. Ctrl-D at a terminal gives EOF for this
// answer alone: the next command line is read from the terminal as usual.
int PromptLine(const char* prompt);
// Prints the pending engine status line (">> error (N): what it means"),
// once for a run of engine messages of one status, before the client's
// own line about the failure.
void FlushEngineStatus(ClientState* st);
int CmdHelp(const CommandSet* set, int argc, char** argv);

// The handlers and their helpers (commands.cpp).
int CmdQuit(ClientState* st, int argc, char** argv);
int CmdAbout(ClientState* st, int argc, char** argv);
int CmdAttach(ClientState* st, int argc, char** argv);
int CmdDetach(ClientState* st, int argc, char** argv);
int CmdSearch(ClientState* st, int argc, char** argv);
int CmdResults(ClientState* st, int argc, char** argv);
int CmdView(ClientState* st, int argc, char** argv);
int CmdExpert(ClientState* st, int argc, char** argv);
int CmdSource(ClientState* st, int argc, char** argv);
int CmdSort(ClientState* st, int argc, char** argv);
int CmdDisable(ClientState* st, int argc, char** argv);
int CmdDebug(ClientState* st, int argc, char** argv);
int CmdFields(ClientState* st, int argc, char** argv);
int CmdHighlight(ClientState* st, int argc, char** argv);
int CmdHlMode(ClientState* st, int argc, char** argv);
int CmdMarkup(ClientState* st, int argc, char** argv);
int DefaultCommand(ClientState* st, int argc, char** argv);
// Frees the current search; false (after its message) when that failed.
bool FreeSearch(ClientState* st);

#endif  // ZEL_CLIENT_ZELCMD_H
