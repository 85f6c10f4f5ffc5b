// zelcmd's commands over collections and settings: attach, detach, the
// searched-set toggle and the collection list, about, and the switches
// and texts that shape searches and their display. Searching, results and
// documents are in search.cpp.
//
// Settings are checked before they replace the old ones: a field list with
// a width outside 1..kMaxFieldWidth, or a name or mark longer than 256
// characters, is refused with a message and the old setting kept.
//
// attach tries every collection it is given: one that cannot be attached
// is reported by name, the others are attached all the same, and the run
// ends with exit status 2.
//
// about: "Release: a.b.c, patchlevel: p" from the interface version word
// of the session information (342, 0x156: release 1.5.6) and the word
// after it (the patch level), then the engine's release lines, then the
// delay the engine last asked for before its next service step (its
// service-request callback: 30000 ms when it has nothing to do; 0 before
// it has asked).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/zelcmd.h"

namespace {

const size_t kMarkMax = kMarkSize - 1;

// Joins words [from, argc) with single blanks.
std::string Join(int argc, char** argv, int from) {
  std::string s;
  for (int i = from; i < argc; i++) {
    if (i > from) s += ' ';
    s += argv[i];
  }
  return s;
}

bool Contains(const ZelOutList& list, void* item) {
  for (int i = 0; i < list.count; i++)
    if (list.items[i] == item) return true;
  return false;
}

// The session information with the given switches on; null after a message.
_ZelSessionGetInfoOut* SessionInfo(ClientState* st, bool attached, bool enabled, bool release) {
  _ZelSessionGetInfoArg a{};
  ZelRecInit(&a);
  a.colls = attached ? ZEL_YES : ZEL_NO;
  a.searched = enabled ? ZEL_YES : ZEL_NO;
  a.release = release ? ZEL_YES : ZEL_NO;
  _ZelSessionGetInfoOut* o = nullptr;
  int rc = ZelSessionGetInfo(st->session, &a, &o);
  if (rc != 0) {
    FlushEngineStatus(st);
    printf("Error (%d) on ZEL session (%lx) get info.\n", rc,
           (unsigned long)(uintptr_t)st->session);
    return nullptr;
  }
  return o;
}

int OpenCollection(ClientState* st, const char* path) {
  _ZelCollectionOpenArg a{};
  ZelRecInit(&a);
  a.appdata = st;
  a.path = path;
  a.create = ZEL_NO;
  a.reserved = ZEL_NO;
  a.svc_level = ZEL_SVC_SEARCH;
  a.join = ZEL_YES;
  ZelCollectionRec* c = nullptr;
  int rc = ZelCollectionOpen(st->session, &c, &a);
  return rc < 0 ? rc : 0;
}

// The attached collection of `path`, or null after saying why not (the
// lookup's status in *rc).
ZelCollectionRec* FindCollection(ClientState* st, const char* path, int* rc) {
  ZelCollectionRec* c = nullptr;
  *rc = ZelCollectionFromPath(st->session, path, &c);
  if (c) return c;
  FlushEngineStatus(st);
  if (*rc < 0)
    printf("Unknown collection: %s.\n", path);
  else
    printf("%s is a valid collection, but is not attached.\n", path);
  if (*rc == 0) *rc = -2;
  return nullptr;
}

int CloseCollection(ClientState* st, const char* path) {
  int rc;
  ZelCollectionRec* c = FindCollection(st, path, &rc);
  return c ? ZelCollectionClose(c) : rc;
}

int EnableCollection(ClientState* st, const char* path) {
  int rc;
  ZelCollectionRec* c = FindCollection(st, path, &rc);
  if (!c) return rc;
  _ZelSessionGetInfoOut* o = SessionInfo(st, false, true, false);
  if (!o) return -2;
  std::vector<void*> list;
  for (int i = 0; i < o->searched.count; i++)
    if (o->searched.items[i] != c) list.push_back(o->searched.items[i]);
  bool grew = list.size() == o->searched.count;
  if (grew) list.push_back(c);
  ZelSessionGetInfoFree(o);
  _ZelSessionSetInfoArg s{};
  ZelRecInit(&s);
  // An empty list is said with ZEL_NONE: a count of 0 would change nothing.
  s.coll_count = list.empty() ? uint16_t(ZEL_NONE) : uint16_t(list.size());
  s.colls = list.data();
  rc = ZelSessionSetInfo(st->session, &s);
  FlushEngineStatus(st);
  if (rc != 0)
    printf("Error (%d) updating enabled collection set.\n", rc);
  else
    printf("%s is now %sabled for searching.\n", path, grew ? "en" : "dis");
  return rc;
}

int ListCollections(ClientState* st) {
  _ZelSessionGetInfoOut* o = SessionInfo(st, true, true, false);
  if (!o) return -2;
  printf("Attached collections [%d]:\n", o->colls.count);
  int rc = 0;
  for (int i = 0; i < o->colls.count; i++) {
    auto* c = static_cast<ZelCollectionRec*>(o->colls.items[i]);
    _ZelCollectionGetInfoArg a{};
    ZelRecInit(&a);
    a.want_fields = ZEL_NO;
    a.want_about = ZEL_NO;
    _ZelCollectionGetInfoOut* ci = nullptr;
    if ((rc = ZelCollectionGetInfo(c, &a, &ci)) != 0) {
      FlushEngineStatus(st);
      printf("Error (%d) on ZEL collection (%lx) get info.\n", rc, (unsigned long)(uintptr_t)c);
      break;
    }
    const char* word = ci->state == ZEL_COLL_REPAIR   ? "Repair"
                       : ci->state != ZEL_COLL_ONLINE ? "Down"
                       : Contains(o->searched, c)     ? "Enabled"
                                                      : "Disabled";
    printf("%8s: %s\n", word, ci->path ? ci->path : "");
    ZelCollectionGetInfoFree(ci);
  }
  ZelSessionGetInfoFree(o);
  return rc;
}

// source and sort: show, reset with "-r", or set from the words.
int SetText(char** text, const char* what, const char* What, int argc, char** argv) {
  if (argc < 2) {
    if (*text)
      printf("Current %s:\n%s\n", what, *text);
    else
      printf("No %s set.\n", what);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "-r") == 0) {
    free(*text);
    *text = nullptr;
    printf("%s reset.\n", What);
    return 0;
  }
  std::string s = Join(argc, argv, 1);
  if (s.size() > size_t(kTextMax)) {
    printf("%s too long (more than %d characters); not changed.\n", What, kTextMax);
    return 0;
  }
  char* copy = strdup(s.c_str());
  if (!copy) return kOutOfMemory;
  free(*text);
  *text = copy;
  return 0;
}

void ShowHighlight(const ClientState* st) {
  bool start = st->hl_start[0] != '\0', end = st->hl_end[0] != '\0';
  printf("Current ");
  if (start && end) fputs(st->hl_start, stdout);
  for (const char* p = "highlight"; *p; p++) {
    putchar(*p);
    if (start && !end) fputs(st->hl_start, stdout);
  }
  if (end) fputs(st->hl_end, stdout);
  printf(" mode.\n");
}

// A positive width up to kMaxFieldWidth, written as a plain number.
bool ParseWidth(const char* s, int16_t* width) {
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < 1 || v > kMaxFieldWidth) return false;
  *width = int16_t(v);
  return true;
}

}  // namespace

int CmdQuit(ClientState* st, int, char**) {
  st->quit = true;
  return 0;
}

int CmdAbout(ClientState* st, int, char**) {
  printf("About ZEL:\n");
  _ZelSessionGetInfoOut* o = SessionInfo(st, false, false, true);
  if (!o) return -2;
  unsigned release = o->version;
  printf("Release: %u.%u.%u, patchlevel: %u\n", (release >> 8) & 15, (release >> 4) & 15,
         release & 15, unsigned(o->reserved));
  for (int i = 0; i < o->release_count; i++) printf("%s\n", o->release[i]);
  printf("Service ZEL in %ld milliseconds.\n", st->service_ms);
  ZelSessionGetInfoFree(o);
  return 0;
}

int CmdAttach(ClientState* st, int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "show") == 0) return ListCollections(st);
  int first_failure = 0, attached = 0;
  for (int i = 1; i < argc; i++) {
    printf("Attaching to collection: %s\n", argv[i]);
    int rc = OpenCollection(st, argv[i]);
    FlushEngineStatus(st);
    if (rc < 0) {
      printf("Error attaching to collection: %s\n", argv[i]);
      if (!first_failure) first_failure = rc;
      st->attach_failed = true;
    } else {
      attached++;
    }
  }
  if (attached)
    printf("Successfully attached to %d collection%s.\n", attached, attached == 1 ? "" : "s");
  if (first_failure && argc > 2)
    printf("%d of %d collections could not be attached.\n", argc - 1 - attached, argc - 1);
  return first_failure;
}

int CmdDetach(ClientState* st, int argc, char** argv) {
  if (argc < 2) return ListCollections(st);
  for (int i = 1; i < argc; i++) {
    printf("Detaching from collection: %s\n", argv[i]);
    int rc = CloseCollection(st, argv[i]);
    FlushEngineStatus(st);
    if (rc != 0) {
      printf("Error detaching from collection: %s\n", argv[i]);
      return rc;
    }
  }
  printf("Successfully detached from %d collection%s.\n", argc - 1, argc == 2 ? "" : "s");
  return 0;
}

int CmdDisable(ClientState* st, int argc, char** argv) {
  if (argc < 2) {
    printf("Specify collection(s) to disable/enable.\n");
    return 0;
  }
  for (int i = 1; i < argc; i++) {
    int rc = EnableCollection(st, argv[i]);
    if (rc != 0) {
      printf("Error disabling/enabling collection: %s\n", argv[i]);
      return rc;
    }
  }
  return 0;
}

int CmdSource(ClientState* st, int argc, char** argv) {
  return SetText(&st->source, "source", "Source", argc, argv);
}

int CmdSort(ClientState* st, int argc, char** argv) {
  return SetText(&st->sort, "sort", "Sort", argc, argv);
}

int CmdFields(ClientState* st, int argc, char** argv) {
  if (argc < 2) {
    printf("Results fields:\n");
    for (int i = 0; i < st->nfields; i++)
      printf("%3d  %s\n", st->fields[i].width, st->fields[i].name);
    return 0;
  }
  if (argc % 2 == 0) {
    printf("Not enough args.\n");
    return 0;
  }
  int n = (argc - 1) / 2;
  auto* fields = static_cast<ResultField*>(calloc(size_t(n), sizeof(ResultField)));
  if (!fields) {
    printf("Out of memory.\n");
    return 0;
  }
  for (int i = 0; i < n; i++) {
    const char* name = argv[1 + 2 * i];
    const char* width = argv[2 + 2 * i];
    if (strlen(name) > kMarkMax) {
      printf("Field name too long (more than %zu characters): %.20s...\n", kMarkMax, name);
      free(fields);
      return 0;
    }
    if (!ParseWidth(width, &fields[i].width)) {
      printf("Bad width for field %s: %s (1-%d).\n", name, width, kMaxFieldWidth);
      free(fields);
      return 0;
    }
    strcpy(fields[i].name, name);
  }
  free(st->fields);
  st->fields = fields;
  st->nfields = n;
  return 0;
}

int CmdHighlight(ClientState* st, int argc, char** argv) {
  if (argc < 2) {
    ShowHighlight(st);
    return 0;
  }
  for (int i = 1; i < argc && i < 3; i++)
    if (strlen(argv[i]) > kMarkMax) {
      printf("Highlight mark too long (more than %zu characters).\n", kMarkMax);
      return 0;
    }
  strcpy(st->hl_start, argv[1]);
  strcpy(st->hl_end, argc > 2 ? argv[2] : "");
  return 0;
}

int CmdExpert(ClientState* st, int, char**) {
  bool expert = st->current != st->expert;
  st->current = expert ? st->expert : st->novice;
  printf("%s mode enabled\n", expert ? "Expert" : "Novice");
  return 0;
}

int CmdDebug(ClientState* st, int, char**) {
  st->debug = !st->debug;
  printf("Debug mode %sabled\n", st->debug ? "en" : "dis");
  return 0;
}

int CmdHlMode(ClientState* st, int, char**) {
  st->dynamic_hl = !st->dynamic_hl;
  printf("Highlighting mode: %s-based\n", st->dynamic_hl ? "stream" : "index");
  return 0;
}

int CmdMarkup(ClientState* st, int, char**) {
  st->show_markup = !st->show_markup;
  printf("%show markup when streaming\n", st->show_markup ? "S" : "Don't s");
  return 0;
}
