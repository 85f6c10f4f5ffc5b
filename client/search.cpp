// zelcmd's search, result and document commands: searches queued in the
// engine and driven to their end by the loop's service step, pages of the
// result list with the chosen fields, and single documents.
//
// Positions: the client counts results from 0 (the current document);
// users see and type them from 1. Only the documents of the result list
// can be listed and viewed: the first `merged` of those found (a search
// lists at most 500 unless "-#" asks for more). A number past them is
// refused with a message that says how many are listed and how to list
// them all.
//
// A document is shown as its result line, then its text read as a token
// stream with the search's hits marked: text tokens are written as they
// are, hits between the highlight marks (with only a start mark, the mark
// follows every character of a hit). The text pauses every page of lines
// at "Press Return to continue: "; an answer beginning with 'q' (or the
// end of input, or Ctrl-C) ends the document. A page is counted in screen
// rows: a line longer than the screen is as wide takes a row for each
// screenful (the terminal's width when the output is one, else 80
// columns; a tab moves to the next multiple of 8, bytes that continue a
// UTF-8 character take no room).
//
// A sort the engine refuses is looked at word by word, and the message
// names the field without an order or the word that is no order.
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "client/cmdline.h"
#include "client/zelcmd.h"
#include "engine/api/zelsearch.h"

namespace {

const int kProgressStep = 50;  // tenths of a per cent between "searching" lines

void PrintProgress(ClientState* st, const _ZelSearchStatusCBArg* r, const char* prefix,
                   const char* word, const char* suffix) {
  st->merged = r->merged;
  st->found = r->found;
  st->searched = r->searched;
  st->progress = int16_t(r->progress);
  printf("%sSearch update: %s (%d%%).  Retrieved: %ld(%ld)/%ld.%s", prefix, word, r->progress / 10,
         long(r->merged), long(r->found), long(r->searched), suffix);
  fflush(stdout);
}

int SearchProgressCallback(intptr_t arg, intptr_t rec) {
  auto* st = reinterpret_cast<ClientState*>(arg);
  auto* r = reinterpret_cast<const _ZelSearchStatusCBArg*>(rec);
  switch (r->kind) {
    case ZEL_SK_ERROR:
      PrintProgress(st, r, "\n", "error", "\n");
      break;
    case ZEL_SK_FINISHED:
      PrintProgress(st, r, "\r", "finished", "\n");
      st->search_finished = true;
      break;
    case ZEL_SK_PROGRESS:
      if (st->progress < kProgressStep || r->progress - st->progress >= kProgressStep)
        PrintProgress(st, r, "", "searching", "\r");
      break;
    case ZEL_SK_STEP:
      PrintProgress(st, r, "\n", "deleting", "\n");
      st->hits_removed = true;
      break;
    default:
      break;
  }
  return g_interrupted ? 1 : 0;  // Ctrl-C: the retrieval stops at its next report
}

// Reads the next option of "-x" words; removes it (and its value) from the
// words. The option letter, 0 when none is left, -1 after a message.
int GetCommandOption(const char* letters, int* argc, char** argv, const char** value) {
  if (*argc < 2 || argv[1][0] != '-') return 0;
  const char* word = argv[1];
  const char* hit = nullptr;
  for (const char* p = word + 1; *p && !hit; p++)
    if (*p != ':') hit = strchr(letters, *p);
  if (!hit) {
    printf("Unknown option: %c.\n", word[1] ? word[1] : '-');  // a lone "-" names itself
    return -1;
  }
  int take = 1;
  if (hit[1] == ':') {
    if (*argc < 3) {
      printf("Missing parameter to -%c.\n", *hit);
      return -1;
    }
    *value = argv[2];
    take = 2;
  }
  for (int i = 1; i + take <= *argc; i++) argv[i] = argv[i + take];
  *argc -= take;
  return *hit;
}

const size_t kSortFieldMax = 32;  // longest field name of a sort key
const int kSortKeysMax = 8;
const size_t kSortTextMax = 511;

// Why the engine refused `sort`: pairs of a field and "asc" or "desc",
// separated by blanks or tabs.
std::string SortProblem(const char* sort) {
  std::vector<std::string> words;
  std::istringstream in(sort);
  for (std::string w; in >> w;) words.push_back(w);
  if (strlen(sort) > kSortTextMax)
    return "a sort is at most " + std::to_string(kSortTextMax) + " characters long";
  if (words.size() > 2 * size_t(kSortKeysMax))
    return "a sort has at most " + std::to_string(kSortKeysMax) + " fields";
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& field = words[i];
    if (i + 1 == words.size()) return "the field " + field + " has no order (asc or desc)";
    const std::string& order = words[i + 1];
    if (strcasecmp(order.c_str(), "asc") != 0 && strcasecmp(order.c_str(), "desc") != 0)
      return "\"" + order + "\" after the field " + field + " is no order (asc or desc)";
    if (field.size() > kSortFieldMax)
      return "the field name " + field.substr(0, 20) + "... is longer than " +
             std::to_string(kSortFieldMax) + " characters";
  }
  return "give each field followed by asc or desc";
}

// After a refusal of a position past the listed documents: how to list more.
// Documents that left the list (their collection detached) are not brought
// back by a search for more.
void ListMoreHint(const ClientState* st) {
  if (st->merged >= st->found || st->hits_removed) return;
  printf("%ld of the %ld documents found are listed; search again with \"-# %ld\" to list them "
         "all.\n",
         long(st->merged), long(st->found), long(st->found));
}

int StartSearch(ClientState* st, const char* query, const char* source, const char* sort,
                uint32_t max_docs) {
  if (!FreeSearch(st)) return -2;
  st->merged = st->found = st->searched = 0;
  st->progress = 0;
  st->search_finished = false;
  st->hits_removed = false;
  st->current_doc = 0;
  _ZelSearchNewArg a{};
  ZelRecInit(&a);
  a.appdata = st;
  a.status_cb = reinterpret_cast<ZelAnyFn>(SearchProgressCallback);
  a.status_arg = st;
  a.queue = ZEL_YES;
  a.query_text = query;
  a.source_text = source;
  a.sort = sort;
  a.max_docs = max_docs;
  a.whole = st->persist ? ZEL_YES : ZEL_NO;
  int rc = ZelSearchNew(st->session, &st->search, &a);
  FlushEngineStatus(st);
  if (rc == ZEL_ERR_POINTER && sort && *sort) {  // a sort it cannot read
    printf("Error (%d) starting search: bad sort \"%s\": %s.\n", rc, sort,
           SortProblem(sort).c_str());
    st->search = nullptr;
    st->search_finished = true;
  } else if (rc != 0) {
    printf("Error (%d) starting search.\n", rc);
    st->search = nullptr;
    st->search_finished = true;  // nothing for the service step to wait for
  }
  return rc;
}

int ShowResults(ClientState* st, long first, int count) {
  if (!st->search) {
    printf("No search available to display results!\n");
    return 0;
  }
  std::vector<const char*> names;
  int widest = 0;
  for (int i = 0; i < st->nfields; i++) {
    names.push_back(st->fields[i].name);
    if (st->fields[i].width > widest) widest = st->fields[i].width;
  }
  if (count != 1) {
    printf("Retrieved: %ld(%ld)/%ld\n", long(st->merged), long(st->found), long(st->searched));
    printf("Number\t");
    for (int i = 0; i < st->nfields; i++)
      printf("%-*.*s ", st->fields[i].width, st->fields[i].width, names[i]);
    printf("\n");
  }
  _ZelDocReadBatchArg a{};
  ZelRecInit(&a);
  a.search = st->search;
  a.first = int32_t(first);
  a.count = count ? count : st->page_lines;
  a.nfields = uint16_t(names.size());
  a.fields = names.data();
  a.value_size = uint16_t(widest + 1);
  _ZelDocReadBatchOut* o = nullptr;
  int rc = ZelDocReadBatch(st->session, &a, &o);
  FlushEngineStatus(st);
  if (rc != 0) {
    printf("Error (%d) reading results from %ld\n", rc, first + 1);
    return rc;
  }
  for (int d = 0; d < o->ndocs && !TakeInterrupt(); d++) {
    printf("%ld:\t", first + d + 1);
    for (int f = 0; f < o->nfields; f++) {
      const char* v = o->values[size_t(d) * o->nfields + f];
      printf("%-*.*s ", st->fields[f].width, st->fields[f].width, v ? v : "");
    }
    printf("\n");
  }
  ZelDocReadBatchFree(o);
  return 0;
}

// Columns of the screen: the terminal's, else kScreenColumns.
int ScreenColumns() {
  winsize ws{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return kScreenColumns;
}

// Writes the text of a document stream page by page. `rows` counts the
// screen rows of the current page, `column` the characters of the row
// being written; `stopped` once the reader asked to stop.
struct Pager {
  ClientState* st;
  int columns = ScreenColumns();
  int rows = 0;
  int column = 0;
  bool stopped = false;
  char last = '\n';

  void Put(char c) {
    if (stopped) return;
    if (g_interrupted) {
      stopped = true;
      g_interrupted = 0;
      return;
    }
    if (c != '\n' && c != '\r' && ((unsigned char)c & 0xC0) != 0x80 && column >= columns) {
      // the terminal wraps before this character
      column = 0;
      if (NextRow()) return;
    }
    putchar(c);
    last = c;
    if (c == '\n') {
      column = 0;
      NextRow();
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\t') {
      column = std::min(columns, (column / 8 + 1) * 8);
    } else if (((unsigned char)c & 0xC0) != 0x80) {
      column++;
    }
  }
  // A row is full: at the end of a page, ask. True when the reader stopped.
  bool NextRow() {
    if (++rows < st->page_lines) return false;
    if (column > 0 || last != '\n') putchar('\n');
    int answer = PromptLine("Press Return to continue: ");
    if (answer == 'q' || answer == EOF)
      stopped = true;
    else
      rows = 0;
    return stopped;
  }
  void Text(const char* p, size_t n) {
    for (size_t i = 0; i < n && !stopped; i++) Put(p[i]);
  }
  void Hit(const char* p, size_t n) {
    const char* start = st->hl_start;
    const char* end = st->hl_end;
    if (*start && *end) {
      fputs(start, stdout);
      Text(p, n);
      if (!stopped) fputs(end, stdout);
      return;
    }
    for (size_t i = 0; i < n && !stopped; i++) {
      Put(p[i]);
      if (*start && !stopped) fputs(start, stdout);
    }
  }
};

// The text of one token: {length (0: up to a NUL), text}.
const char* TokenText(const _ZelToken& t, size_t* n) {
  const char* p = reinterpret_cast<const char*>(t.w[1]);
  *n = p ? (t.w[0] > 0 ? size_t(t.w[0]) : strlen(p)) : 0;
  return p;
}

// Shows the document text of `stream`. 0, or a failed read's status.
int ShowDocumentStream(ClientState* st, ZelDocStreamRec* stream) {
  Pager pager{st};
  _ZelDocStreamReadArg a{};
  ZelRecInit(&a);
  _ZelDocStreamReadOut* o = nullptr;
  bool end = false;
  int rc = 0;
  while (!end && !pager.stopped) {
    if (o) ZelDocStreamReadFree(o);
    o = nullptr;
    rc = ZelDocStreamRead(stream, &a, &o);
    if (rc < 0) break;
    end = rc != ZEL_RES_MORE;  // the last read
    for (uint32_t i = 0; o && i < o->count && !pager.stopped; i++) {
      const _ZelToken& t = o->tokens[i];
      size_t n = 0;
      const char* text = TokenText(t, &n);
      if (t.kind == ZEL_TOK_END) end = true;
      if (t.kind == ZEL_TOK_TEXT) pager.Text(text, n);
      if (t.kind == ZEL_TOK_HIT) pager.Hit(text, n);
    }
  }
  if (o) ZelDocStreamReadFree(o);
  if (!pager.stopped && pager.last != '\n') putchar('\n');  // the prompt on a line of its own
  fflush(stdout);
  return rc < 0 ? rc : 0;
}

int ViewDocument(ClientState* st, long n) {
  if (!st->search) {
    printf("No search available to display document from.\n");
    return -2;
  }
  if (st->found == 0 || st->merged == 0) {  // none found, or none left in the list
    printf("Empty results.  No documents to display.\n");
    return -2;
  }
  if (n < 0 || n >= long(st->merged)) {
    printf("Selection (%ld) out-of-range: 1-%ld\n", n + 1, long(st->merged));
    if (n >= long(st->merged)) ListMoreHint(st);
    return -2;
  }
  int rc = ShowResults(st, n, 1);
  if (rc != 0) return rc;
  _ZelDocStreamNewArg a{};
  ZelRecInit(&a);
  a.mode = ZEL_DS_TOKENS_HITS | (st->show_markup ? ZEL_DS_MARKUP : 0) |
           (st->dynamic_hl ? ZEL_DS_FORMATTED : 0);
  a.search = st->search;
  a.selector = int32_t(n);
  ZelDocStreamRec* stream = nullptr;
  rc = ZelDocStreamNew(st->session, &stream, &a);
  FlushEngineStatus(st);
  if (rc != 0) {
    printf("Error (%d) opening document %ld.\n", rc, n + 1);
    return rc;
  }
  rc = ShowDocumentStream(st, stream);
  ZelDocStreamFree(stream);
  return rc;
}

}  // namespace

bool FreeSearch(ClientState* st) {
  if (!st->search) return true;
  int rc = ZelSearchFree(st->search);
  if (rc != 0) {
    printf("Error (%d) freeing search (%lx)\n", rc, (unsigned long)(uintptr_t)st->search);
    return false;
  }
  st->search = nullptr;
  return true;
}

namespace {

// A number of documents for "-#": decimal digits only, at most what the
// search record holds.
bool ParseMaxDocs(const char* s, uint32_t* out) {
  uint64_t v = 0;
  if (!ParsePlainNumber(s, UINT32_MAX, &v)) return false;
  *out = uint32_t(v);
  return true;
}

// A document number typed to "results" or "view": decimal digits only, at
// most the largest count of documents. 0 is left to the command (out of
// range for "view", the first document for "results").
bool ParseDocNumber(const char* cmd, const char* s, long* out) {
  uint64_t v = 0;
  if (!ParsePlainNumber(s, UINT32_MAX, &v)) {
    // atol would take "-3" or "x" for 0 and "5x" for 5, and a number past
    // 64 bits for the largest long
    printf("Bad document number for %s: \"%s\".\n", cmd, s);
    return false;
  }
  *out = long(v);
  return true;
}

}  // namespace

int CmdSearch(ClientState* st, int argc, char** argv) {
  const char* source = st->source;
  const char* sort = st->sort;
  uint32_t max_docs = 0;
  int opt;
  const char* value = nullptr;
  while ((opt = GetCommandOption("s:o:#:", &argc, argv, &value)) > 0) {
    if (opt == 's') source = value;
    if (opt == 'o') sort = value;
    if (opt == '#' && !ParseMaxDocs(value, &max_docs)) {
      // atoi would take "-5" for more than four thousand million and
      // "ten" for the default, and search all the same
      printf("Bad number of documents for -#: \"%s\".\n", value);
      return 0;
    }
  }
  if (opt < 0) return 0;
  std::string query;
  for (int i = 1; i < argc; i++) {
    if (i > 1) query += ' ';
    query += argv[i];
  }
  return StartSearch(st, argc > 1 ? query.c_str() : nullptr, source, sort, max_docs);
}

int CmdResults(ClientState* st, int argc, char** argv) {
  long listed = st->merged;
  if (argc > 1) {
    long n = 0;
    if (!ParseDocNumber("results", argv[1], &n)) return 0;
    n -= 1;
    if (n >= listed && listed < long(st->found) && st->search && !st->hits_removed) {
      printf("Result (%ld) out-of-range: 1-%ld\n", n + 1, listed);
      ListMoreHint(st);
    }
    if (n > listed - 1) n = listed - 1;
    if (n < 0) n = 0;
    st->current_doc = uint32_t(n);
  }
  long page = st->page_lines, first = st->current_doc;
  if (listed < page)
    first = 0;
  else if (listed - first < page)
    first = listed - page;
  return ShowResults(st, first, int(page));
}

int CmdView(ClientState* st, int argc, char** argv) {
  int i = argc > 0 && !isdigit((unsigned char)argv[0][0]) ? 1 : 0;
  if (i >= argc) return ViewDocument(st, st->current_doc);
  // every number is checked before any document is shown
  std::vector<long> numbers;
  for (; i < argc; i++) {
    long n = 0;
    if (!ParseDocNumber("view", argv[i], &n)) return 0;
    numbers.push_back(n);
  }
  int rc = 0;
  for (size_t k = 0; k < numbers.size() && rc == 0; k++) {
    long n = numbers[k] - 1;
    rc = ViewDocument(st, n);
    if (rc == 0) st->current_doc = uint32_t(n);
  }
  return rc;
}

int DefaultCommand(ClientState* st, int argc, char** argv) {
  if (argc > 0) {
    if (isdigit((unsigned char)argv[0][0])) return CmdView(st, argc, argv);
    printf("%s: Command not found.\n", argv[0]);
    return 0;
  }
  if (st->search && st->current_doc + 1 < st->merged) {
    st->current_doc++;
    return ViewDocument(st, st->current_doc);
  }
  printf("No more documents available in current search.\n");
  if (st->search) ListMoreHint(st);
  return 0;
}
