// zelcmd's start-up, prompt loop, command dispatch, help, engine callbacks,
// service step and shutdown. The command handlers are in commands.cpp.
//
// Start-up: options (exact, case-sensitive names, each at most once) end
// at the first word that is no option; the remaining words are collections
// to attach. Option errors and "-help" print the usage on the standard
// error stream and exit with status 1.
//
// Output levels: the session shows fatal errors, errors and warnings
// (mask 7); "-debug" adds the engine's debug messages (mask 71). Every
// message shown is printed as ">> text"; a run of messages with one
// nonzero status is followed by one line ">> error (status): what it
// means". Only a fatal engine error (-21: the engine has ended) ends the
// program after the current command; other failures are reported and the
// session goes on.
//
// Collections named on the command line are attached one by one; one that
// cannot be attached is reported and the others are attached all the same.
//
// Exit status: 0 at end of input; after "quit" the last command's status;
// 2 when a collection could not be attached during the run (on the
// command line or at the prompt); 1 when start-up fails; a failing service
// step's status; 3 when the standard output could not be written (a full
// disk, say) and nothing else failed.
//
// Ctrl-C at the prompt gives a new prompt; in a listing, a document page
// or a search it ends that and returns to the prompt.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/cmdline.h"
#include "client/zelcmd.h"

namespace {

const char* const kVersion = "1.5";
const char* const kPrompt = "ZQ> ";
const char* const kHelpFile = "zelcmd.hlp";
const int kHelpPageLines = 23;
const uint16_t kOutMask = ZEL_LVL_FATAL | ZEL_LVL_ERROR | ZEL_LVL_WARN;
const uint16_t kDefaultMaxFiles = 10;

// ---- command tables ----------------------------------------------------------

const CommandEntry kQuit{'q', "quit", CmdQuit, "Leave application."};
const CommandEntry kAbout{0, "about", CmdAbout, "Display ZEL 'About' info."};
const CommandEntry kHelp{'?', "help", nullptr, "Display help text; 'help help' for details."};
const CommandEntry kAttach{'a', "attach", CmdAttach, "Attach to one or more collections."};
const CommandEntry kDetach{'d', "detach", CmdDetach, "Detach from one or more collections."};
const CommandEntry kSearch{'s', "search", CmdSearch, "Search documents."};
const CommandEntry kResults{'r', "results", CmdResults, "Display search results."};
const CommandEntry kView{'v', "view", CmdView, "View document."};
const CommandEntry kExpert{'x', "expert", CmdExpert, "Toggle expert mode on/off."};
const CommandEntry kSource{0, "source", CmdSource, "Set default source."};
const CommandEntry kSort{0, "sort", CmdSort, "Set default sort."};
const CommandEntry kDisable{0, "disable", CmdDisable, "Disable/enable collections."};
const CommandEntry kDebug{0, "debug", CmdDebug, "Toggle internal debug flag."};
const CommandEntry kFields{0, "fields", CmdFields, "Set fields to display."};
const CommandEntry kHighlight{0, "highlight", CmdHighlight, "Set highlight display."};
const CommandEntry kHlMode{0, "hlmode", CmdHlMode, "Toggle index-based/stream-based highlighting."};
const CommandEntry kMarkup{0, "markup", CmdMarkup, "Toggle markup display on/off."};

const CommandEntry* const kNoviceEntries[] = {&kSearch, &kResults, &kView, &kAttach, &kDetach,
                                              &kQuit,   &kAbout,   &kHelp, &kExpert};
const CommandEntry* const kExpertEntries[] = {
    &kSearch, &kResults, &kView,    &kAttach, &kDetach, &kQuit,      &kAbout,  &kHelp,  &kExpert,
    &kSource, &kSort,    &kDisable, &kDebug,  &kFields, &kHighlight, &kHlMode, &kMarkup};
const CommandSet kNoviceSet{kNoviceEntries, int(std::size(kNoviceEntries)), DefaultCommand};
const CommandSet kExpertSet{kExpertEntries, int(std::size(kExpertEntries)), DefaultCommand};

// ---- options -------------------------------------------------------------------

enum OptionType { OPT_FLAG = 0, OPT_NUMBER = 1, OPT_STRING = 2 };
const char* const kTypeNames[] = {"Flag", "Number", "String"};

struct Options {
  long expert, debug, maxfiles, numpages, loglevel, persist, dynamichl, nomarkup, help;
  const char *datapath, *logfile, *zelhome, *cardaset, *startupkb, *charmap;
  bool given[15];
};

struct OptionEntry {
  const char* name;
  OptionType type;
  long Options::*number;       // flags and numbers
  const char* Options::*text;  // strings
  const char* help;
};

const OptionEntry kOptions[] = {
    {"-expert", OPT_FLAG, &Options::expert, nullptr, "Enable expert mode."},
    {"-debug", OPT_FLAG, &Options::debug, nullptr, "Enable internal debugging."},
    {"-datapath", OPT_STRING, nullptr, &Options::datapath, "Data search path."},
    {"-maxfiles", OPT_NUMBER, &Options::maxfiles, nullptr, "Max. # of files ZEL may use."},
    {"-numpages", OPT_NUMBER, &Options::numpages, nullptr, "Size of ZEL data cache (1K units)."},
    {"-logfile", OPT_STRING, nullptr, &Options::logfile, "Message log filename for ZEL."},
    {"-loglevel", OPT_NUMBER, &Options::loglevel, nullptr, "Message log level."},
    {"-zelhome", OPT_STRING, nullptr, &Options::zelhome, "Location of ZEL system files."},
    {"-cardaset", OPT_STRING, nullptr, &Options::cardaset, "Location of carda set."},
    {"-startupKB", OPT_STRING, nullptr, &Options::startupkb, "KBase map file."},
    {"-persist", OPT_FLAG, &Options::persist, nullptr, "Enable persistent search."},
    {"-charmap", OPT_STRING, nullptr, &Options::charmap, "Specify the charmap to ZEL."},
    {"-dynamichl", OPT_FLAG, &Options::dynamichl, nullptr, "Enable stream-based highlighting."},
    {"-nomarkup", OPT_FLAG, &Options::nomarkup, nullptr, "Don't show markup when streaming."},
    {"-help", OPT_FLAG, &Options::help, nullptr, "Display usage help and quit."},
};
const int kOptionRows = int(std::size(kOptions));

[[noreturn]] void ShowUsage() {
  fprintf(stderr, "Usage: zelcmd [-options] [collection ...]\n");
  fprintf(stderr, "Options:\n");
  for (const OptionEntry& o : kOptions)
    fprintf(stderr, "  %-12s  %-6s  %-50s\n", o.name, kTypeNames[o.type], o.help);
  exit(1);
}

// Reads the options from argv[1] on; argc/argv end up past them. 0 / -2.
int ParseOptions(int* argc, char*** argv, Options* opt) {
  int i = 1;
  for (; i < *argc; i++) {
    const char* w = (*argv)[i];
    int row = 0;
    while (row < kOptionRows && strcmp(w, kOptions[row].name) != 0) row++;
    if (row == kOptionRows) break;
    const OptionEntry& o = kOptions[row];
    if (opt->given[row]) return -2;
    opt->given[row] = true;
    if (o.type == OPT_FLAG) {
      opt->*o.number = 1;
      continue;
    }
    if (i + 1 >= *argc) return -2;
    const char* value = (*argv)[++i];
    if (o.type == OPT_NUMBER) {
      // every number option fills a 16-bit field of the session record;
      // atol would take "-1" for 65535, "ten" for 0 and "8x" for 8
      uint64_t v = 0;
      if (!ParsePlainNumber(value, UINT16_MAX, &v)) {
        fprintf(stderr, "Bad number for %s: \"%s\".\n", o.name, value);
        return -2;
      }
      opt->*o.number = long(v);
    } else
      opt->*o.text = value;
  }
  *argc -= i;
  *argv += i;
  return 0;
}

void SetupTerminal(ClientState* st) {
  static const char* const kTerms[] = {"vt100", "vt102", "vt200", "vt300", "xterm", "ansi"};
  const char* term = getenv("TERM");
  bool ansi = false;
  for (const char* t : kTerms)
    if (term && strcmp(term, t) == 0) ansi = true;
  strcpy(st->hl_start, ansi ? "\x1b[7m" : ">>");
  strcpy(st->hl_end, ansi ? "\x1b[0m" : "<<");
}

// ---- engine callbacks -------------------------------------------------------------

const char* StatusText(int code) {
  switch (code) {
    case 11:
      return "Query too complex error occurred in ZEL.";
    case -20:
      return "Cannot find ZEL message database -- verify installation.";
    case -21:
      return "Fatal error occurred in ZEL.";
    case -22:
      return "Out of memory error occurred in ZEL.";
    case -23:
      return "Out of disk space error occurred in ZEL.";
    case -24:
      return "Out of file handles error occurred in ZEL.";
    default:
      return "in ZEL.";
  }
}

const int kEngineEnded = -21;

int EngineMessageCallback(intptr_t arg, intptr_t rec) {
  auto* st = reinterpret_cast<ClientState*>(arg);
  auto* m = reinterpret_cast<const _ZelMessageCBArg*>(rec);
  if (st->pending_status != m->code) FlushEngineStatus(st);
  printf(">> %s\n", m->text ? m->text : "");
  st->pending_status = m->code;
  if (m->code == kEngineEnded) st->quit = true;
  return 0;
}

// The engine's wish for its next service step, shown by "about".
int ServiceRequestCallback(intptr_t arg, intptr_t rec) {
  auto* st = reinterpret_cast<ClientState*>(arg);
  st->service_ms = reinterpret_cast<const _ZelYieldCBArg*>(rec)->ms;
  return 0;
}

// ---- start-up and shutdown ----------------------------------------------------------

void FreeState(ClientState* st) {
  free(st->hl_start);
  free(st->hl_end);
  free(st->fields);
  free(st->source);
  free(st->sort);
  free(st);
}

ClientState* NewState(const Options& opt) {
  auto* st = static_cast<ClientState*>(calloc(1, sizeof(ClientState)));
  if (!st) return nullptr;
  st->novice = &kNoviceSet;
  st->expert = &kExpertSet;
  st->current = opt.expert ? &kExpertSet : &kNoviceSet;
  st->debug = opt.debug != 0;
  st->persist = opt.persist != 0;
  st->dynamic_hl = opt.dynamichl != 0;
  st->show_markup = opt.nomarkup == 0;
  st->page_lines = kPageLines;
  st->hl_start = static_cast<char*>(calloc(1, kMarkSize));
  st->hl_end = static_cast<char*>(calloc(1, kMarkSize));
  st->fields = static_cast<ResultField*>(calloc(2, sizeof(ResultField)));
  if (!st->hl_start || !st->hl_end || !st->fields) {
    FreeState(st);
    return nullptr;
  }
  st->nfields = 2;
  strcpy(st->fields[0].name, "SCORE");
  st->fields[0].width = 5;
  strcpy(st->fields[1].name, "ZelVgwKey");
  st->fields[1].width = 60;
  SetupTerminal(st);
  return st;
}

int StartSession(ClientState* st, const Options& opt, char* program, char** envp) {
  static char* args[2];
  args[0] = program;
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  a.argc = 1;
  a.argv = args;
  a.envp = envp;
  a.home = opt.zelhome;
  a.carda_set = opt.cardaset;
  a.max_files =
      uint16_t(opt.maxfiles > 0 && opt.maxfiles <= UINT16_MAX ? opt.maxfiles : kDefaultMaxFiles);
  a.num_pages = uint16_t(opt.numpages);
  a.data_path = opt.datapath;
  a.log_file = opt.logfile;
  a.log_mask = uint16_t(opt.loglevel | (opt.debug ? ZEL_LVL_DBG : 0));
  a.kb = opt.startupkb;
  a.charmap = opt.charmap;
  a.out_mask = uint16_t(kOutMask | (opt.debug ? ZEL_LVL_DBG : 0));
  a.msg_cb = reinterpret_cast<ZelAnyFn>(EngineMessageCallback);
  a.msg_cb_arg = st;
  a.service_cb = reinterpret_cast<ZelAnyFn>(ServiceRequestCallback);
  a.service_cb_arg = st;
  a.appdata = st;
  return ZelSessionNew(&st->session, &a);
}

[[noreturn]] void ClientShutdown(ClientState* st, int status) {
  if (!st) exit(1);
  FreeSearch(st);
  int rc;
  if (st->session && (rc = ZelSessionFree(st->session)) != 0)
    printf("Error (%d) freeing ZEL User session.\n", rc);
  FreeState(st);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "zelcmd: cannot write the standard output\n");
    if (status == 0) status = kExitOutputFailed;
  }
  exit(status);
}

ClientState* ClientInit(int argc, char** argv, char** envp) {
  printf("zq v%s\n", kVersion);
  fflush(stdout);
  Options opt{};
  char* program = argv[0];
  if (ParseOptions(&argc, &argv, &opt) != 0 || opt.help) ShowUsage();
  ClientState* st = NewState(opt);
  if (!st) return nullptr;
  int rc = StartSession(st, opt, program, envp);
  if (rc != 0) {
    FlushEngineStatus(st);
    printf("Error (%d) initializing ZEL.\n", rc);
    if (st->session) ZelSessionFree(st->session);
    FreeState(st);
    return nullptr;
  }
  if (argc > 0) {
    std::vector<char*> words{const_cast<char*>("attach")};
    words.insert(words.end(), argv, argv + argc);
    words.push_back(nullptr);
    CmdAttach(st, argc + 1, words.data());
    FlushEngineStatus(st);
  }
  return st;
}

// ---- the loop -------------------------------------------------------------------

const CommandEntry* LookupCommand(const char* word, const CommandSet* set) {
  bool one = word[0] && !word[1];
  for (int i = 0; i < set->count; i++) {
    const CommandEntry* e = set->entries[i];
    if ((one && e->shortcut && e->shortcut == word[0]) || strcmp(e->name, word) == 0) return e;
  }
  return nullptr;
}

int DispatchCommand(int argc, char** argv, ClientState* st, const CommandSet* set) {
  const CommandEntry* e = LookupCommand(argv[0], set);
  if (!e) return kNotFound;
  if (e == &kHelp) return CmdHelp(set, argc, argv);
  if (argc > 1 && strcmp(argv[1], "-?") == 0) {
    argv[1] = argv[0];
    argv[0] = const_cast<char*>("help");
    return CmdHelp(set, argc, argv);
  }
  return e->handler(st, argc, argv);
}

int ExecuteLine(char* line, ClientState* st, const CommandSet* set) {
  int count = SplitWords(line, nullptr, 0);
  std::vector<char*> words(size_t(count) + 1, nullptr);
  int status = kNotFound;
  if (count > 0) {
    SplitWords(line, words.data(), count);
    status = DispatchCommand(count, words.data(), st, set);
  }
  if (count == 0 || status == kNotFound) {
    status = 0;
    if (set->default_handler)
      status = set->default_handler(st, count, words.data());
    else if (count > 0)
      printf("%s: Command not found.\n", words[0]);
  }
  FlushEngineStatus(st);
  return status;
}

int ReadCommandLine(const char* prompt, ClientState* st, const CommandSet* set) {
  TakeInterrupt();  // a Ctrl-C that came after the last command ended
  fputs(prompt, stdout);
  fflush(stdout);
  std::string line;
  switch (ReadWholeLine(stdin, line, kLineMax, &g_interrupted)) {
    case LINE_INTERRUPTED:
      g_interrupted = 0;
      putchar('\n');
      return 0;
    case LINE_EOF:
      return kEndOfInput;
    case LINE_TOO_LONG:
      printf("Command line too long (more than %d characters); ignored.\n", kLineMax);
      return 0;
    case LINE_OK:
      break;
  }
  return ExecuteLine(line.data(), st, set);
}

int ServiceEngine(ClientState* st) {
  int rc = 0;
  bool interrupted = false;
  bool searching = st->search && !st->search_finished;
  while (!st->search_finished && !(interrupted = TakeInterrupt()) &&
         (rc = ZelService(st->session)) == 0) {
  }
  FlushEngineStatus(st);
  // Ctrl-C during the search (its progress callback stopped the
  // retrieval) or between service steps ends it.
  if (searching && (interrupted || TakeInterrupt()) && st->search) {
    st->search_finished = true;
    printf("\nSearch interrupted.\n");
    FreeSearch(st);
  }
  if (rc < 0) {
    printf("Service: error servicing ZEL: %d\n", rc);
    return rc;
  }
  return 0;
}

// The help file: the current directory's, else the one beside the program.
FILE* OpenHelpFile() {
  if (FILE* f = fopen(kHelpFile, "r")) return f;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  exe[n] = '\0';
  std::string path(exe);
  path.erase(path.rfind('/') + 1);
  return fopen((path + kHelpFile).c_str(), "r");
}

// Standard input, output or error closed when zelcmd was started would be
// the first file the engine opens, and that file would be read as
// commands. Each closed one is held by /dev/null opened for reading: input
// ends at once, and output still fails as it would have.
void HoldClosedStandardStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {  // a lower one was open after all
      dup2(held, fd);
      close(held);
    }
  }
}

void OnInterrupt(int) { g_interrupted = 1; }

// Ctrl-C sets the flag (system calls go on); standard input is read a
// character at a time, so that a read waiting at the prompt or a pager
// sees the flag.
void CatchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  setvbuf(stdin, nullptr, _IONBF, 0);
}

}  // namespace

volatile sig_atomic_t g_interrupted = 0;

bool TakeInterrupt() {
  if (!g_interrupted) return false;
  g_interrupted = 0;
  return true;
}

void FlushEngineStatus(ClientState* st) {
  if (st->pending_status == 0) return;
  printf(">> error (%d): %s\n", st->pending_status, StatusText(st->pending_status));
  st->pending_status = 0;
}

int PromptLine(const char* prompt) {
  fputs(prompt, stdout);
  fflush(stdout);
  std::string answer;
  switch (ReadWholeLine(stdin, answer, kLineMax, &g_interrupted)) {  // the first character tells
    case LINE_INTERRUPTED:
      g_interrupted = 0;
      putchar('\n');
      return EOF;
    case LINE_EOF:
      // Ctrl-D at a terminal answers this prompt only: the terminal goes on,
      // and the command prompt reads from it again.
      if (isatty(STDIN_FILENO)) {
        clearerr(stdin);
        putchar('\n');
      }
      return EOF;
    default:
      return answer.empty() ? '\n' : (unsigned char)answer[0];
  }
}

int CmdHelp(const CommandSet* set, int argc, char** argv) {
  if (argc == 1 && (argv[0][0] == '?' || argv[0][0] == 'h')) {
    printf("Available commands:\n");
    for (int i = 0; i < set->count; i++) {
      const CommandEntry* e = set->entries[i];
      printf("%-12s %c  %s\n", e->name, e->shortcut ? e->shortcut : ' ', e->help);
      if ((i + 2) % kHelpPageLines == 0 && PromptLine("Press Return for more: ") == EOF) break;
    }
    return 0;
  }
  FILE* f = OpenHelpFile();
  if (!f) {
    printf("Cannot open help file.\n");
    return 0;
  }
  const char* word = argc > 1 ? argv[1] : argv[0];
  const CommandEntry* e = LookupCommand(word, set);
  std::string text;
  switch (HelpSection(f, e ? e->name : word, text)) {
    case HELP_FOUND:
      fputs(text.c_str(), stdout);
      break;
    case HELP_NONE:
      printf("No help available for '%s'.\n", word);
      break;
    case HELP_READ_ERROR:
      printf("Error reading help file.\n");
      break;
  }
  fclose(f);
  return 0;
}

namespace {

// The heap on huge pages: zelcmd is started for a search or two, and a
// fresh process pays a page fault for every 4 KB page it touches (the
// engine's caches and a common word's postings touch a few megabytes). The
// heap is grown once by kHeapGrow, its part from the first 2 MB boundary on
// is marked for huge pages, and the part below that boundary is held back
// (never touched), so that allocations start on huge pages. Blocks up to
// the largest mmap threshold come from the heap, and it is not trimmed.
// Where huge pages are off this changes only the heap's layout.
void* volatile g_held_back = nullptr;  // kept: the compiler would drop it

void HeapOnHugePages() {
#if !defined(__SANITIZE_ADDRESS__)
  constexpr size_t kHuge = size_t(2) << 20;
  constexpr int kMmapThresholdMax = 32 << 20;  // glibc's largest
  constexpr size_t kHeapGrow = size_t(30) << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdMax);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  void* grow = malloc(kHeapGrow);
  if (!grow) return;
  auto top = reinterpret_cast<uintptr_t>(sbrk(0));
  auto start = reinterpret_cast<uintptr_t>(grow);
  free(grow);
  uintptr_t aligned = (start + kHuge - 1) & ~uintptr_t(kHuge - 1);
  if (top < start || aligned + kHuge > top) return;  // not the brk heap
  madvise(reinterpret_cast<void*>(aligned), top - aligned, MADV_HUGEPAGE);
  if (aligned - start > 64) g_held_back = malloc(aligned - start - 64);
#endif
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  HoldClosedStandardStreams();
  HeapOnHugePages();
  CatchInterrupts();
  ClientState* st = ClientInit(argc, argv, envp);
  if (!st) ClientShutdown(nullptr, 1);
  printf("Type 'help' for a list of commands.\n");
  int status = 0;
  for (;;) {
    status = ReadCommandLine(kPrompt, st, st->current);
    if (status == kEndOfInput) break;
    if (st->quit) {
      if (status != kKeepRunning) break;
      st->quit = false;
    }
    int rc = ServiceEngine(st);
    if (rc < 0) {
      printf("Fatal error (%d) in Service.\n", rc);
      ClientShutdown(st, rc);
    }
  }
  if (status == kEndOfInput) status = 0;
  ClientShutdown(st, st->attach_failed ? kExitAttachFailed : status);
}
