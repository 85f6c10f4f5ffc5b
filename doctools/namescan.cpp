/*
** namescan: writes the titles file of one documentation set.
**
**   namescan carda-id      the current directory is a carda of HTML pages;
**                          writes <carda-id>.titles
**   namescan -m section    one manual section spread over the directories
**                          <prefix><section> of MAN_SECT_PREFIXES; writes
**                          $MAN_DATA_DIR/$MAN_TITLES_DIR/<section>
**
** The titles file is a node file with one node per document (keys "Title",
** "Name", "SubName", "SourcePath", ...).  It is replaced only when its
** contents change.  Exit status: 0 written, 1 unchanged (or bad usage or
** configuration), 5 no documentation found, 255 failure.
**
** Manual pages come in three kinds, told apart by the first character of
** their path: "h" HTML pages, "m" troff sources (formatted through the
** program named by NROFF), anything else formatted (overstruck) text.
** Node files ("*.node") in the directories override what the pages say.
*/
#include "doctools/doclib.h"

#include <fnmatch.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum {
  ERR_NODOCS = -11,
  ERR_NOTAG = -12,
  ERR_BINARY = -13,
  ERR_SECTION = -14,
  ERR_NOPARSE = -15,
  ERR_FORK = -16,
  ERR_STOPPED = -17,
  ERR_KILLED = -18,
  ERR_FORMAT = -19,
  ERR_NOCWD = -21,
  ERR_BADNAME = -22,
  ERR_NOFILE = -203,
  ERR_NODELETE = -400,
};
#define MSG_NODOCS "No documentation found."
#define MSG_NOTAG "Could not find <%s> tag in HTML file: %s"
#define MSG_BINARY "Skipping binary file: %s"
#define MSG_SECTION "Warning: manpage claims to be in section %s: %s"
#define MSG_NOPARSE "Cannot parse information from manpage: %s"
#define MSG_FORK "Cannot fork a process to format troff source file: %s"
#define MSG_STOPPED \
  "A child process stopped unexpectedly while formatting troff source file: %s"
#define MSG_KILLED \
  "A child process was killed unexpectedly while formatting troff source file: %s"
#define MSG_FORMAT "Cannot format troff source file: %s"
#define MSG_NOCWD "Cannot read the current directory."
#define MSG_BADNAME "Skipping file whose name a titles file cannot hold: %s"
#define MSG_NOFILE "No such file: %s"
#define MSG_NODELETE "Could not delete node data from the list."


/* Owns a tExArray of strings. */
struct StringList {
  char **List = nullptr;
  explicit StringList(char **list) : List(list) {}
  ~StringList() {
    if (List) delExArray(&List);
  }
  StringList(const StringList &) = delete;
  StringList &operator=(const StringList &) = delete;
  int size() const { return List ? lengthExArray(List) : 0; }
  const char *operator[](int i) const { return List[i]; }
};

bool Matches(const char *name, const char *pattern) { return fnmatch(pattern, name, 0) == 0; }

/* ReadNodeFile, reporting a file that cannot be opened. */
int ReadNodeFileReported(const char *path, tAssocArray *array, tFixupFunc fixup, void *user) {
  bool notRegular;
  FILE *f = OpenRegularFile(path, &notRegular);
  if (!f && !notRegular) {
    Error(ERR_OPEN, MSG_OPEN, path);
    return -1;
  }
  if (f) fclose(f);
  return ReadNodeFile(path, array, fixup, user); /* reports what is no file */
}

/* The title element of an HTML file, condensed and stripped; empty when the
** file has none.  *rc receives GetHTMLTag's answer. */
std::string HTMLTitle(const char *path, int *rc) {
  char *text = nullptr;
  *rc = GetHTMLTag(path, "title", &text);
  std::string out;
  if (*rc == 0 && text) {
    CondenseWhitespace(text);
    StripWhitespace(text);
    out = text;
  }
  free(text);
  return out;
}

/* Removes deleted nodes and nodes whose source is missing or empty, and
** gives every kept node a "Title".  0 or -1. */
int FinalFixup(tAssocArray *array) {
  int i = 0;
  while (i < lengthAssocArray(array)) {
    tNode *node = (tNode *)baseAssocArray(array)[i];
    const char *status = GetValue(node, "Status");
    bool drop = status && stricmp(status, "delete") == 0;
    if (!drop) {
      const char *source = GetValue(node, "SourcePath");
      if (!source) source = node->Name;
      if (!FileExists(source)) {
        Error(ERR_NOFILE, MSG_NOFILE, source);
        drop = true;
      } else if (!GetValue(node, "Title")) {
        int rc;
        std::string title = HTMLTitle(source, &rc);
        if (title.empty()) title = node->Name;
        if (SetKeyValue(node, "Title", title.c_str()) < 0) {
          Error(ERR_NOMEM, MSG_NOMEM);
          return -1;
        }
      }
    }
    if (drop) {
      if (deleteNumAssocArray(array, i) < 0) {
        Error(ERR_NODELETE, MSG_NODELETE);
        return -1;
      }
      continue; /* the next node took this place */
    }
    i++;
  }
  return 0;
}

/* The end of a scan in either mode: without nodes -11 and 5; otherwise
** FinalFixup and the nodes sorted by name, 0 (or -1 on failure). */
int FinishTitles(tAssocArray *array) {
  if (lengthAssocArray(array) == 0) {
    Error(ERR_NODOCS, MSG_NODOCS);
    return 5;
  }
  if (FinalFixup(array) < 0) return -1;
  sortAssocArray(array, OrderNodes);
  return 0;
}

/* Writes the titles file unless it already holds the same nodes in the same
** order.  0 written, 1 unchanged, -1 failure.  An unchanged file's folder is
** still synced: a run that renamed the file into place and then failed to
** sync its folder leaves a name that a power loss may take back, and this
** run is the one that says all is well. */
int SaveTitleFile(tAssocArray *array, const char *path) {
  AssocArrayPtr old = NewTitlesArray(nullptr);
  if (!old) {
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  if (ReadNodeFile(path, old.get(), nullptr, nullptr) == 0 &&
      lengthAssocArray(old.get()) == lengthAssocArray(array)) {
    bool same = true;
    for (int i = 0; same && i < lengthAssocArray(array); i++)
      same = EqualNodes((tNode *)baseAssocArray(old.get())[i], (tNode *)baseAssocArray(array)[i]) == 0;
    if (same) {
      if (SyncFolderOf(path) == 0) return 1;
      long lines = 0;
      for (int i = 0; i < lengthAssocArray(array); i++) {
        lines++;
        for (const tKeyVal *kv = ((tNode *)baseAssocArray(array)[i])->Pairs; kv; kv = kv->Next)
          lines++;
      }
      Error(ERR_WRITE, MSG_WRITE, path, lines);
      return -1;
    }
  }
  return WriteNodeFile(path, array) < 0 ? -1 : 0;
}

/* ------------------------------------------------------------ carda mode */

/* A document's file name names its node and goes into values: a name that
** begins with a blank or "#", or holds a line end, would not read back from
** the titles file and would spoil the file for every later reader; one that
** ends in a blank would lose it as a value (its "SourcePath"), so that the
** titles never read back unchanged.  Such a file is skipped with a message:
** 1; else 0. */
int SkipUnstorableName(const char *file) {
  size_t n = strlen(file);
  if (file[0] != '#' && !IsBlank((unsigned char)file[0]) && !strchr(file, '\n') &&
      !IsBlank((unsigned char)file[n - 1]))
    return 0;
  Error(ERR_BADNAME, MSG_BADNAME, file);
  return 1;
}

/* A node for one HTML file of a carda.  0, 1 skipped, -1 failure.  A page
** whose title cannot be read (said by GetHTMLTag) still gets its node, named
** and titled by the file: FinalFixup drops it when the file cannot be read
** at all (a dangling link, an unreadable file), and one bad page never costs
** the carda its titles. */
int CardaNodeFromHTMLFile(tAssocArray *array, const char *file) {
  if (SkipUnstorableName(file)) return 1;
  int rc;
  std::string title = HTMLTitle(file, &rc);
  if (rc == 2) {
    Error(ERR_BINARY, MSG_BINARY, file);
    return 1;
  }
  if (title.empty()) title = file;
  tNode *node = newNode(file);
  if (!node || SetKeyValue(node, "Title", title.c_str()) < 0) {
    delNode(node);
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  if (insertAssocArray(array, node) < 0) {
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  return 0;
}

int MakeCardaTitles(const char *id) {
  StringList files(ReadDirectory(nullptr, nullptr));
  if (!files.List) {
    Error(ERR_NOCWD, MSG_NOCWD);
    return -1;
  }
  AssocArrayPtr array = NewTitlesArray(CompareNodes);
  if (!array) {
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  for (int i = 0; i < files.size(); i++)
    if (Matches(files[i], "*.node") &&
        ReadNodeFileReported(files[i], array.get(), nullptr, nullptr) < 0)
      return -1;
  if (lengthAssocArray(array.get()) == 0) {
    for (int i = 0; i < files.size(); i++)
      if (Matches(files[i], "*.html") && CardaNodeFromHTMLFile(array.get(), files[i]) < 0)
        return -1;
  }
  if (int rc = FinishTitles(array.get())) return rc;
  std::string path = std::string(id) + ".titles";
  return SaveTitleFile(array.get(), path.c_str());
}

/* ------------------------------------------------------------ manual pages */

bool IsUpper(int c) { return c >= 'A' && c <= 'Z'; }
bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || IsUpper(c); }

/* The base name of a file less a final ".html". */
std::string ManGetNormalizedNodeName(const char *file) {
  const char *slash = strrchr(file, '/');
  std::string name = slash ? slash + 1 : file;
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0)
    name.resize(name.size() - 5);
  return name;
}

/* Fix-up of node file entries: the source is the directory's file of the
** node's name, and the node takes its normalised name. */
int ManFixupNode(tNode *node, void *user) {
  std::string source = std::string((const char *)user) + "/" + node->Name;
  if (!ReplaceKeyValue(node, "SourcePath", source.c_str())) return -1;
  return nameNode(node, ManGetNormalizedNodeName(node->Name).c_str());
}

/* Removes overstrike, control characters and bytes from 128 up (which set
** *binary), folds runs of blanks and cuts leading and trailing blanks. */
std::string CleanString(const std::string &in, bool *binary) {
  std::string s;
  size_t n = in.size();
  for (size_t i = 0; i < n; i++) {
    unsigned char c = in[i];
    if (c == '\b' && i + 1 < n && in[i + 1] == '_') { /* "\b_": underline */
      i++;
      continue;
    }
    if (i + 1 < n && in[i + 1] == '\b') {
      if (i + 2 < n && in[i + 2] == '_') { /* "x\b_": keep x, drop "\b_" */
        s += (char)c;
        i += 2;
      } else { /* "x\b": overstruck by what follows */
        i++;
      }
      continue;
    }
    if (c >= 128) {
      *binary = true;
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    if (c < 32 || c == 127) continue;
    if (c == ' ' && (s.empty() || s.back() == ' ')) continue;
    s += (char)c;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

/* "word(section)" at the start of a line, followed by a blank or the end. */
bool IsTitleLine(const std::string &s, std::string *title, std::string *section) {
  size_t open = s.find('(');
  if (open == 0 || open == std::string::npos) return false;
  for (size_t i = 0; i < open; i++)
    if (s[i] == ' ') return false;
  size_t close = s.find(')', open);
  if (close == std::string::npos || close == open + 1) return false;
  for (size_t i = open + 1; i < close; i++)
    if (s[i] == ' ' || s[i] == '(') return false;
  if (close + 1 < s.size() && s[close + 1] != ' ') return false;
  *title = s.substr(0, close + 1);
  *section = s.substr(open + 1, close - open - 1);
  return true;
}

bool IsHeading(const std::string &s) {
  if (s.empty() || !IsUpper((unsigned char)s[0])) return false;
  for (char c : s)
    if (!IsLetter((unsigned char)c)) return false;
  return true;
}

/* Names separated by ", " or ": " (each without blanks). */
bool IsNameList(const std::string &s) {
  if (s.empty()) return false;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != ',' && s[i] != ':') i++;
    if (i == start) return false;
    if (i == s.size()) return true;
    if (s[i] == ' ') return false;
    if (i + 1 >= s.size() || s[i + 1] != ' ') return false;
    i += 2;
  }
  return false;
}

/* The first name of a name line: up to the first ":", "," or blank. */
std::string FirstName(const std::string &line) {
  return line.substr(0, line.find_first_of(":, "));
}

int IndentOf(const std::string &line) {
  int col = 0;
  for (char c : line) {
    if (c == ' ')
      col++;
    else if (c == '\t')
      col = (col / 8 + 1) * 8;
    else
      break;
  }
  return col;
}

/* Messages held back until the formatter's fate is known. */
using Deferred = std::vector<std::function<void()>>;

/* Parses a formatted page from f (read to its end).  0, 1 skipped, -1
** failure.  Messages are reported at once, or kept in *deferred when given. */
int ParseCatPage(FILE *f, const char *section, const char *path, tNode *node,
                 Deferred *deferred) {
  auto report = [deferred](std::function<void()> fn) {
    if (deferred)
      deferred->push_back(std::move(fn));
    else
      fn();
  };
  std::string shown = path;
  char *buf = nullptr;
  size_t cap = 0;
  long len, lineno = 0;
  bool skip = false, haveTitle = false, inName = false;
  int headings = 0, headIndent = 0;
  std::string title, claimed, cur;
  std::vector<std::string> names;
  auto flush = [&]() {
    while (!cur.empty() && cur.back() == ' ') cur.pop_back();
    if (!cur.empty()) names.push_back(cur);
    cur.clear();
  };
  while ((len = ReadLine(f, &buf, &cap)) >= 0) {
    lineno++;
    if (skip) continue;
    std::string raw(buf, (size_t)len);
    bool binary = false;
    std::string s = CleanString(raw, &binary);
    if (binary && lineno <= 3) {
      report([shown] { Error(ERR_BINARY, MSG_BINARY, shown.c_str()); });
      skip = true;
      continue;
    }
    if (headings >= 2) continue;
    if (!haveTitle && IsTitleLine(s, &title, &claimed)) {
      haveTitle = true;
      if (!inName) continue;
    }
    if (IsHeading(s)) {
      int indent = IndentOf(raw);
      if (headings == 0) {
        headings = 1;
        headIndent = indent;
        inName = true;
        continue;
      }
      if (indent <= headIndent) {
        headings = 2;
        inName = false;
        continue;
      }
    }
    if (!inName) continue;
    if (s.empty()) {
      flush();
      continue;
    }
    bool dashEnd = s.size() >= 2 && s.compare(s.size() - 2, 2, " -") == 0;
    if (s.find(" - ") != std::string::npos ||
        (dashEnd && IsNameList(s.substr(0, s.size() - 2)))) {
      flush();
      cur = s;
    } else if (cur.empty()) {
      cur = s;
    } else if (cur.size() >= 2 && cur.back() == '-' &&
               IsLetter((unsigned char)cur[cur.size() - 2])) {
      cur += s;
    } else {
      cur += " " + s;
    }
  }
  bool readError = ferror(f) != 0;
  free(buf);
  if (readError) {
    report([shown, lineno] { Error(ERR_READ, MSG_READ, shown.c_str(), lineno + 1); });
    return -1;
  }
  if (skip) return 1;
  flush();
  if (haveTitle && atoi(claimed.c_str()) != atoi(section))
    report([shown, claimed] { Error(ERR_SECTION, MSG_SECTION, claimed.c_str(), shown.c_str()); });
  if (!haveTitle && names.empty()) {
    report([shown] { Error(ERR_NOPARSE, MSG_NOPARSE, shown.c_str()); });
    return 1;
  }
  if (!names.empty()) {
    std::string first = FirstName(names[0]);
    if (!haveTitle) {
      title = first + "(" + section + ")";
    } else {
      std::string lead = title.substr(0, title.find('('));
      if (stricmp(lead.c_str(), first.c_str()) == 0) title = first + title.substr(lead.size());
    }
  }
  if (!ReplaceKeyValue(node, "Title", title.c_str())) return -1;
  for (size_t i = 0; i < names.size(); i++)
    if (SetKeyValue(node, i == 0 ? "Name" : "SubName", names[i].c_str()) < 0) return -1;
  return 0;
}

int GetCatManpageInfo(const char *section, const char *path, tNode *node) {
  FILE *f = fopen(path, "r");
  if (!f) {
    Error(ERR_OPEN, MSG_OPEN, path);
    return -1;
  }
  int rc = ParseCatPage(f, section, path, node, nullptr);
  fclose(f);
  return rc;
}

int GetHTMLManpageInfo(const char *section, const char *path, tNode *node) {
  int rc;
  std::string text = HTMLTitle(path, &rc);
  if (rc == 1) {
    Error(ERR_NOTAG, MSG_NOTAG, "title", path);
    return 1;
  }
  if (rc == 2) {
    Error(ERR_BINARY, MSG_BINARY, path);
    return 1;
  }
  if (rc < 0) return -1;
  size_t dash = text.find(" - ");
  if (dash != std::string::npos) {
    if (!ReplaceKeyValue(node, "Name", text.c_str())) return -1;
    text.resize(dash);
  }
  /* "word(group)": the group without blanks; the word just before it. */
  for (size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
    size_t close = text.find_first_of(" \t()", open + 1);
    if (close == std::string::npos || text[close] != ')' || close == open + 1) continue;
    size_t end = open;
    while (end > 0 && text[end - 1] == ' ') end--;
    size_t start = text.find_last_of(' ', end == 0 ? 0 : end - 1);
    start = (start == std::string::npos || end == 0) ? 0 : start + 1;
    std::string group = text.substr(open + 1, close - open - 1);
    std::string title = text.substr(start, end - start) + text.substr(open, close - open + 1);
    if (!ReplaceKeyValue(node, "Title", title.c_str())) return -1;
    if (atoi(group.c_str()) != atoi(section))
      Error(ERR_SECTION, MSG_SECTION, group.c_str(), path);
    break;
  }
  return 0;
}

bool gFormatterBroken = false; /* the formatter could not be started */

/* Child: copies the head of a troff source (up to and including its second
** section heading line) to fd.  Returns the exit status for the child. */
int CopyTroffSource(const char *path, int fd) {
  FILE *in = fopen(path, "r");
  FILE *out = fdopen(fd, "w");
  if (!in || !out) return 1;
  char *line = nullptr;
  size_t cap = 0;
  long len;
  int headings = 0;
  bool ok = true;
  while (headings < 2 && (len = ReadLine(in, &line, &cap)) >= 0) {
    if (len >= 3 && line[0] == '.' && line[1] == 'S' && (line[2] == 'H' || line[2] == 'h'))
      headings++;
    if (fwrite(line, 1, (size_t)len, out) != (size_t)len) {
      ok = false;
      break;
    }
  }
  if (ferror(in)) ok = false;
  free(line);
  fclose(in);
  if (fclose(out) != 0) ok = false;
  return ok ? 0 : 1;
}

/* Waits for one child.  Returns 0 when it ended well, else the code of the
** message that says what happened to it. */
int WaitChild(pid_t pid, bool formatter) {
  int status;
  for (;;) {
    pid_t r = waitpid(pid, &status, WUNTRACED);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ERR_FORMAT;
    break;
  }
  if (WIFSTOPPED(status)) {
    kill(pid, SIGTERM);
    sleep(1);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ERR_STOPPED;
  }
  if (WIFSIGNALED(status)) return ERR_KILLED;
  if (WEXITSTATUS(status) != 0) {
    if (formatter && WEXITSTATUS(status) == 127) gFormatterBroken = true;
    return ERR_FORMAT;
  }
  return 0;
}

int GetTroffManpageInfo(const char *section, const char *path, tNode *node) {
  const char *nroff = getenv("NROFF");
  if (!nroff || gFormatterBroken) return 1;
  StringList argsList(ListFromString(nroff));
  if (argsList.size() == 0) return 1;

  /* The first line decides whether this is a troff source at all. */
  FILE *src = fopen(path, "r");
  if (!src) {
    Error(ERR_OPEN, MSG_OPEN, path);
    return -1;
  }
  char *line = nullptr;
  size_t cap = 0;
  long len = ReadLine(src, &line, &cap);
  bool troff = len > 0 && line[0] == '.';
  bool binary = false;
  if (!troff && len > 0) CleanString(std::string(line, (size_t)len), &binary);
  free(line);
  fclose(src);
  if (!troff) {
    if (binary) Error(ERR_BINARY, MSG_BINARY, path);
    return 1;
  }

  std::vector<char *> argv;
  for (int i = 0; i < argsList.size(); i++) argv.push_back(argsList.List[i]);
  argv.push_back(nullptr);

  int toFormatter[2], fromFormatter[2];
  if (pipe(toFormatter) < 0) {
    Error(ERR_OPEN, MSG_OPEN, "formatting pipe");
    return -1;
  }
  if (pipe(fromFormatter) < 0) {
    close(toFormatter[0]);
    close(toFormatter[1]);
    Error(ERR_OPEN, MSG_OPEN, "output pipe");
    return -1;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t copier = fork();
  if (copier == 0) {
    close(toFormatter[0]);
    close(fromFormatter[0]);
    close(fromFormatter[1]);
    _exit(CopyTroffSource(path, toFormatter[1]));
  }
  pid_t formatter = copier < 0 ? -1 : fork();
  if (formatter == 0) {
    dup2(toFormatter[0], 0);
    dup2(fromFormatter[1], 1);
    close(toFormatter[0]);
    close(toFormatter[1]);
    close(fromFormatter[0]);
    close(fromFormatter[1]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(toFormatter[0]);
  close(toFormatter[1]);
  close(fromFormatter[1]);
  if (copier < 0 || formatter < 0) {
    close(fromFormatter[0]);
    if (copier > 0) {
      kill(copier, SIGKILL);
      waitpid(copier, nullptr, 0);
    }
    Error(ERR_FORK, MSG_FORK, path);
    return -1;
  }
  int rc = -1;
  Deferred deferred;
  FILE *out = fdopen(fromFormatter[0], "r");
  if (out) {
    rc = ParseCatPage(out, section, path, node, &deferred);
    fclose(out);
  } else {
    close(fromFormatter[0]);
  }
  /* The formatter's end tells more than the copier's, which a failing
  ** formatter may have killed through a broken pipe. */
  int formatterFate = WaitChild(formatter, true);
  int copierFate = WaitChild(copier, false);
  int fate = formatterFate ? formatterFate : copierFate;
  if (fate) {
    if (fate == ERR_STOPPED)
      Error(ERR_STOPPED, MSG_STOPPED, path);
    else if (fate == ERR_KILLED)
      Error(ERR_KILLED, MSG_KILLED, path);
    else
      Error(ERR_FORMAT, MSG_FORMAT, path);
    return 1;
  }
  for (auto &fn : deferred) fn();
  return rc;
}

/* Fills node from one manual page.  0, 1 skipped, -1 failure. */
int GetManpageInfo(const char *section, const char *path, tNode *node) {
  if (!FileExists(path)) return 1;
  int rc;
  if (path[0] == 'h')
    rc = GetHTMLManpageInfo(section, path, node);
  else if (path[0] == 'm')
    rc = GetTroffManpageInfo(section, path, node);
  else
    rc = GetCatManpageInfo(section, path, node);
  if (rc == 0 && !ReplaceKeyValue(node, "SourcePath", path)) {
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  return rc;
}

/* Adds the node of one file of a section directory unless a node of its
** name is already known.  0, 1 skipped, -1 failure. */
int ManNodeFromFile(tAssocArray *array, const char *section, const char *dir, const char *file) {
  if (SkipUnstorableName(file)) return 1;
  std::string name = ManGetNormalizedNodeName(file);
  if (searchAssocArray(array, name.c_str())) return 0;
  tNode *node = newNode(name.c_str());
  if (!node) {
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  std::string path = std::string(dir) + "/" + file;
  int rc = GetManpageInfo(section, path.c_str(), node);
  if (rc != 0) {
    delNode(node);
    return rc;
  }
  if (insertAssocArray(array, node) < 0) {
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  return 0;
}

int MakeManTitles(const char *section) {
  const char *dataDir = getenv("MAN_DATA_DIR");
  const char *titlesName = getenv("MAN_TITLES_DIR");
  if (!dataDir || !titlesName) {
    Error(ERR_NOCONFIG, MSG_NOCONFIG);
    return -1;
  }
  std::string titlesDir = std::string(dataDir) + "/" + titlesName;
  if (EnsureDir(dataDir) < 0 || EnsureDir(titlesDir.c_str()) < 0) return -1;

  AssocArrayPtr array = NewTitlesArray(CompareNodes);
  const char *prefixesText = getenv("MAN_SECT_PREFIXES");
  const char *ignoreText = getenv("MAN_IGNORE_FILES");
  StringList prefixes(ListFromString(prefixesText ? prefixesText : ""));
  StringList ignore(ListFromString(ignoreText ? ignoreText : ""));
  if (!array || !prefixes.List || !ignore.List) {
    Error(ERR_NOMEM, MSG_NOMEM);
    return -1;
  }
  for (int p = 0; p < prefixes.size(); p++) {
    std::string dir = std::string(prefixes[p]) + section;
    StringList files(ReadDirectory(dir.c_str(), nullptr));
    if (!files.List) continue;
    for (int i = 0; i < files.size(); i++) {
      if (!Matches(files[i], "*.node")) continue;
      std::string path = dir + "/" + files[i];
      if (ReadNodeFileReported(path.c_str(), array.get(), ManFixupNode, (void *)dir.c_str()) < 0)
        return -1;
    }
    for (int i = 0; i < files.size(); i++) {
      /* Node files were read above; they are no manual pages. */
      if (Matches(files[i], "*.node") || MatchList(files[i], ignore.List, nullptr)) continue;
      if (ManNodeFromFile(array.get(), section, dir.c_str(), files[i]) < 0) return -1;
    }
  }
  if (int rc = FinishTitles(array.get())) return rc;

  std::string titlesPath = titlesDir + "/" + section;
  const char *lang = getenv("LANG");
  const char *fallback = getenv("FALLBACK_LANG");
  if (!lang || !fallback) {
    Error(ERR_NOCONFIG, MSG_NOCONFIG);
    return -1;
  }
  if (strcmp(lang, fallback) != 0) {
    /* When the fallback language's titles changed since ours were written,
    ** ours are rewritten so that whatever depends on them is rebuilt. */
    std::string fallbackPath = std::string("../../") + fallback + "/" + titlesPath;
    time_t theirs = LastModified(fallbackPath.c_str());
    time_t ours = LastModified(titlesPath.c_str());
    if (theirs && ours && theirs > ours)
      return WriteNodeFile(titlesPath.c_str(), array.get()) < 0 ? -1 : 0;
  }
  return SaveTitleFile(array.get(), titlesPath.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  bool manual;
  const char *id;
  if (int rc = ToolStart(argc, argv, &manual, &id)) return rc;
  int rc = manual ? MakeManTitles(id) : MakeCardaTitles(id);
  return rc < 0 ? 255 : rc;
}
