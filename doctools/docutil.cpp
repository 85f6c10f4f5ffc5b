/*
** docutil.cpp: helpers of the documentation tools: messages through the
** system message catalogue, assertions, string routines, file and directory
** tests, directory listings and pattern lists (shell patterns through
** fnmatch), HTML element extraction, line reading and safe file replacement.
*/
#include "doctools/doclib.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <nl_types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

const char *ProgName = nullptr;
const char *Language = nullptr;
const char *CurrName = nullptr;

void DtAssertFail(const char *cond, const char *file, int line) {
  fprintf(stderr, "%s%sAssertion failed: %s, file %s, line %d\n", ProgName ? ProgName : "",
          ProgName ? ": " : "", cond, file, line);
  fflush(stderr);
  abort();
}

/* ------------------------------------------------------------ messages */

/* The conversion letters of a printf format ("%%" excluded), with their
** length modifiers, so that a catalogue text can be checked against the
** built-in one before it is used as a format. */
static std::string Conversions(const char *fmt) {
  std::string out;
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') continue;
    p++;
    if (*p == '%') continue;
    while (*p && strchr("-+ #0123456789.*'$", *p)) {
      if (*p == '*' || *p == '$') out += *p;
      p++;
    }
    while (*p && strchr("hlLqjzt", *p)) out += *p++;
    if (!*p) break;
    out += *p;
    out += ',';
  }
  return out;
}

void Error(int code, const char *format, ...) {
  const char *userLang = getenv("USER_LANG");
  std::string savedLang;
  bool hadLang = false;
  if (userLang) {
    const char *lang = getenv("LANG");
    if (lang) {
      hadLang = true;
      savedLang = lang;
    }
    std::string value = userLang;
    setenv("LANG", value.c_str(), 1);
  }
  const char *fmt = format;
  nl_catd cat = (nl_catd)-1;
  const char *catName = getenv("MSG_CATALOG_NAME");
  if (catName && *catName) cat = catopen(catName, 0);
  if (cat != (nl_catd)-1) {
    const char *text = catgets(cat, 5, -code, format);
    if (text && Conversions(text) == Conversions(format)) fmt = text;
  }
  std::string msg;
  if (ProgName) msg += std::string(ProgName) + ": ";
  if (Language) msg += std::string(Language) + ": ";
  if (CurrName) msg += std::string(CurrName) + ": ";
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    std::vector<char> buf((size_t)n + 1);
    vsnprintf(buf.data(), buf.size(), fmt, ap2);
    msg += buf.data();
  }
  va_end(ap2);
  msg += '\n';
  fputs(msg.c_str(), stderr);
  fflush(stderr);
  if (cat != (nl_catd)-1) catclose(cat);
  if (userLang) {
    if (hadLang)
      setenv("LANG", savedLang.c_str(), 1);
    else
      unsetenv("LANG");
  }
}

/* ------------------------------------------------------------ strings */

static int Fold(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int stricmp(const char *a, const char *b) {
  if (!a) a = "";
  if (!b) b = "";
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  while (*x && Fold(*x) == Fold(*y)) x++, y++;
  return Fold(*x) - Fold(*y);
}

int strnicmp(const char *a, const char *b, size_t n) {
  if (!a) a = "";
  if (!b) b = "";
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  for (; n > 0; n--, x++, y++) {
    if (Fold(*x) != Fold(*y) || !*x) return Fold(*x) - Fold(*y);
  }
  return 0;
}

static bool DictChar(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == ' ' || c == '\t';
}

int strdictcmp(const char *a, const char *b) {
  if (!a) a = "";
  if (!b) b = "";
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  for (;;) {
    while (*x && !DictChar(*x)) x++;
    while (*y && !DictChar(*y)) y++;
    if (!*x || !*y || Fold(*x) != Fold(*y)) return Fold(*x) - Fold(*y);
    x++;
    y++;
  }
}

char *newString(const char *text) { return strdup(text ? text : ""); }

char *appendString(char *string, const char *text) {
  if (!string) return text ? strdup(text) : nullptr;
  if (!text) return string;
  size_t a = strlen(string), b = strlen(text);
  char *s = (char *)realloc(string, a + b + 1);
  if (!s) return nullptr;
  memcpy(s + a, text, b + 1);
  return s;
}

void CondenseWhitespace(char *s) {
  if (!s) return;
  char *out = s;
  for (char *p = s; *p;) {
    if (IsBlank((unsigned char)*p)) {
      *out++ = ' ';
      while (IsBlank((unsigned char)*p)) p++;
    } else {
      *out++ = *p++;
    }
  }
  *out = '\0';
}

void StripWhitespace(char *s) {
  if (!s) return;
  char *p = s;
  while (IsBlank((unsigned char)*p)) p++;
  size_t n = strlen(p);
  while (n > 0 && IsBlank((unsigned char)p[n - 1])) n--;
  memmove(s, p, n);
  s[n] = '\0';
}

/* ------------------------------------------------------------ files */

int FileExists(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return 0;
  mode_t bit = st.st_uid == geteuid() ? S_IRUSR : st.st_gid == getegid() ? S_IRGRP : S_IROTH;
  return (st.st_mode & bit) ? 1 : 0;
}

int DirExists(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  if (!(st.st_mode & S_IXOTH)) return 0;
  if (st.st_uid == geteuid() && !(st.st_mode & S_IXUSR)) return 0;
  if (st.st_gid == getegid() && !(st.st_mode & S_IXGRP)) return 0;
  return 1;
}

time_t LastModified(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return st.st_mtime;
}

/* Syncs the folder that holds path; with `found`, the folder that holds a
** folder found in place: a "." or ".." names nothing made there, and a
** folder this program may not read (and so cannot have made a name in) is
** left alone. */
static int SyncHolder(const char *path, bool found) {
  const char *slash = strrchr(path, '/');
  const char *last = slash ? slash + 1 : path;
  if (found && (strcmp(last, ".") == 0 || strcmp(last, "..") == 0)) return 0;
  std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, (size_t)(slash - path));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found && (errno == EACCES || errno == EPERM) ? 0 : -1;
  int rc = fsync(fd);
  close(fd);
  return rc == 0 ? 0 : -1;
}

int SyncFolderOf(const char *path) { return SyncHolder(path, false); }

int MakeDirPath(const char *path) {
  if (!path || !*path) return -1;
  std::string p = path;
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), 0755) == 0) {
      /* The folder is kept by a power loss only once its parent is synced. */
      if (SyncFolderOf(part.c_str()) != 0) return -1;
    } else if (errno != EEXIST) {
      return -1;
    } else if (SyncHolder(part.c_str(), true) != 0) {
      /* A folder found may be one an earlier run made and then failed to
      ** sync into its parent: the run that finds it syncs it. */
      return -1;
    }
  }
  struct stat st;
  return (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

FILE *OpenRegularFile(const char *path, bool *notRegular) {
  *notRegular = false;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *notRegular = true;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE *f = fdopen(fd, "r");
  if (!f) close(fd);
  return f;
}

long ReadLine(FILE *f, char **line, size_t *cap) {
  ssize_t n = getline(line, cap, f);
  return n < 0 ? -1 : (long)n;
}

/* The temporaries of SafeFileOpen (".name.XXXXXX", a regular file) and of
** a contents link (".name.link<pid>", a symbolic link) beside path that a
** killed run left: removed, so that they do not pile up in a served folder.
** Only names of exactly those patterns for this output are touched. */
void RemoveLeftTemporaries(const char *path) {
  std::string p = path;
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash + 1);
  std::string prefix = "." + (slash == std::string::npos ? p : p.substr(slash + 1)) + ".";
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> left;
  while (struct dirent *e = readdir(d)) {
    const char *name = e->d_name;
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char *rest = name + prefix.size();
    size_t n = strlen(rest);
    bool file = n == 6 && std::all_of(rest, rest + n, [](char c) { return isalnum((unsigned char)c); });
    bool link = n > 4 && strncmp(rest, "link", 4) == 0 &&
                std::all_of(rest + 4, rest + n, [](char c) { return isdigit((unsigned char)c); });
    if (!file && !link) continue;
    std::string full = (slash == std::string::npos ? std::string() : dir) + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    if (file ? S_ISREG(st.st_mode) : S_ISLNK(st.st_mode)) left.push_back(full);
  }
  closedir(d);
  for (const std::string &f : left) unlink(f.c_str());
}

int SafeFileOpen(tSafeFile *sf, const char *path, bool followLink) {
  sf->File = nullptr;
  sf->Mode = 0;
  sf->TempPath = nullptr;
  sf->FinalPath = nullptr;
  struct stat st;
  std::string final = path;
  bool isLink = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
  if (isLink && followLink) {
    char *real = realpath(path, nullptr);
    if (real) {
      final = real;
      free(real);
    }
  }
  mode_t mode;
  if (!(isLink && !followLink) && stat(final.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  size_t slash = final.rfind('/');
  std::string dir = slash == std::string::npos ? "" : final.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? final : final.substr(slash + 1);
  RemoveLeftTemporaries(final.c_str());
  std::string temp = dir + "." + base + ".XXXXXX";
  std::vector<char> tmpl(temp.begin(), temp.end());
  tmpl.push_back('\0');
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return -1;
  sf->Mode = mode;
  sf->File = fdopen(fd, "w");
  if (!sf->File) {
    close(fd);
    unlink(tmpl.data());
    return -1;
  }
  sf->TempPath = strdup(tmpl.data());
  sf->FinalPath = strdup(final.c_str());
  if (!sf->TempPath || !sf->FinalPath) {
    SafeFileClose(sf, 0);
    return -1;
  }
  return 0;
}

int SafeFileClose(tSafeFile *sf, int ok) {
  int rc = 0;
  if (sf->File) {
    /* mkstemp made the file for its owner only: a page whose mode could not
    ** be set would be out of the web server's reach. */
    if (ok && (fchmod(fileno(sf->File), sf->Mode) != 0 || fflush(sf->File) != 0 ||
               ferror(sf->File) || fsync(fileno(sf->File)) != 0))
      ok = 0, rc = -1;
    if (fclose(sf->File) != 0 && ok) ok = 0, rc = -1;
  }
  if (sf->TempPath) {
    if (ok && sf->FinalPath && rename(sf->TempPath, sf->FinalPath) != 0) ok = 0, rc = -1;
    if (!ok) unlink(sf->TempPath);
    /* The new name is kept by a power loss only once its folder is synced;
    ** until then the old file may come back.  The file stays in place. */
    else if (sf->FinalPath && SyncFolderOf(sf->FinalPath) != 0) rc = -1;
  }
  free(sf->TempPath);
  free(sf->FinalPath);
  sf->File = nullptr;
  sf->TempPath = sf->FinalPath = nullptr;
  return rc;
}

/* ------------------------------------------------------------ lists */

static void FreeString(void *s) { free(s); }

char **ReadDirectory(const char *dir, const char *pattern) {
  DIR *d = opendir(dir ? dir : ".");
  if (!d) return nullptr;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (pattern && fnmatch(pattern, e->d_name, 0) != 0) continue;
    names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  char **list = (char **)newExArray(sizeof(char *), 200, 100, 500, FreeString);
  if (!list) return nullptr;
  for (const std::string &n : names) {
    char *copy = strdup(n.c_str());
    if (!copy || appendExArray(&list, &copy) < 0) {
      free(copy);
      delExArray(&list);
      return nullptr;
    }
  }
  return list;
}

char **ListFromString(const char *text) {
  char **list = (char **)newExArray(sizeof(char *), 20, 10, 50, FreeString);
  if (!list) return nullptr;
  char *copy = newString(text);
  if (!copy) {
    delExArray(&list);
    return nullptr;
  }
  CondenseWhitespace(copy);
  StripWhitespace(copy);
  for (char *p = copy; *p;) {
    char *e = strchr(p, ' ');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    char *word = strndup(p, n);
    if (!word || appendExArray(&list, &word) < 0) {
      free(word);
      free(copy);
      delExArray(&list);
      return nullptr;
    }
    p += n;
    if (*p) p++;
  }
  free(copy);
  return list;
}

int MatchList(const char *name, char **list, int *index) {
  if (!list || !name) return 0;
  int n = lengthExArray(list);
  for (int i = 0; i < n; i++) {
    if (fnmatch(list[i], name, 0) == 0) {
      if (index) *index = i;
      return 1;
    }
  }
  return 0;
}

/* ------------------------------------------------------------ HTML */

/* Length of a case-insensitive match of tag at p, or 0. */
static size_t MatchTagName(const std::string &s, size_t p, const char *tag) {
  size_t n = strlen(tag);
  if (p + n > s.size() || strnicmp(s.c_str() + p, tag, n) != 0) return 0;
  return n;
}

int GetHTMLTag(const char *path, const char *tag, char **text) {
  DT_ASSERT(tag != nullptr && *tag && text != nullptr);
  *text = nullptr;
  bool notRegular;
  FILE *f = OpenRegularFile(path, &notRegular);
  if (!f) {
    if (notRegular)
      Error(ERR_READ, MSG_READ, path, 1L);
    else
      Error(ERR_OPEN, MSG_OPEN, path);
    return -1;
  }
  std::string s;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  if (ferror(f)) {
    long line = 1 + (long)std::count(s.begin(), s.end(), '\n');
    fclose(f);
    Error(ERR_READ, MSG_READ, path, line);
    return -1;
  }
  fclose(f);

  /* A byte-order mark that editors put before the text is no text. */
  size_t from = s.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  size_t lt = s.find('<');
  for (size_t i = from; i < (lt == std::string::npos ? s.size() : lt); i++)
    if (!IsBlank((unsigned char)s[i])) return 2;

  for (size_t p = lt; p != std::string::npos; p = s.find('<', p + 1)) {
    size_t q = p + 1;
    while (q < s.size() && IsBlank((unsigned char)s[q])) q++;
    size_t m = MatchTagName(s, q, tag);
    if (!m) continue;
    q += m;
    if (q >= s.size() || (s[q] != '>' && !IsBlank((unsigned char)s[q]))) continue;
    size_t gt = s.find('>', q);
    if (gt == std::string::npos) return 1;
    size_t start = gt + 1;
    for (size_t e = s.find("</", start); e != std::string::npos; e = s.find("</", e + 1)) {
      size_t r = e + 2;
      while (r < s.size() && IsBlank((unsigned char)s[r])) r++;
      size_t k = MatchTagName(s, r, tag);
      if (!k) continue;
      r += k;
      while (r < s.size() && IsBlank((unsigned char)s[r])) r++;
      if (r >= s.size() || s[r] != '>') continue;
      *text = strndup(s.c_str() + start, e - start);
      if (!*text) {
        Error(ERR_NOMEM, MSG_NOMEM);
        return -1;
      }
      return 0;
    }
    return 1;
  }
  return 1;
}

/* ------------------------------------------------------------ both tools */

/* A standard stream closed when the tool was started would be taken by the
** next file or pipe it opens: a formatter's pipe made standard output there
** and then closed in the child, the page lost.  Each closed one is held by
** /dev/null opened for reading, so that writes to it still fail. */
static void HoldClosedStandardStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

int ToolStart(int argc, char **argv, bool *manual, const char **id) {
  HoldClosedStandardStreams();
  setlocale(LC_ALL, "");
  const char *slash = strrchr(argv[0], '/');
  ProgName = slash ? slash + 1 : argv[0];
  *manual = false;
  bool bad = false;
  int c;
  while ((c = getopt(argc, argv, "m")) != -1) {
    if (c == 'm')
      *manual = true;
    else
      bad = true;
  }
  if (bad || optind != argc - 1) {
    fprintf(stderr, "usage: %s %s\n", ProgName, "carda-id");
    fprintf(stderr, "   or: %s %s\n", ProgName, "-m man-section");
    return 1;
  }
  *id = argv[optind];
  Language = getenv("LANG");
  CurrName = *id;
  if (!getenv("BASE_PATH")) {
    Error(ERR_NOCONFIG, MSG_NOCONFIG);
    return 1;
  }
  return 0;
}

int EnsureDir(const char *dir) {
  /* Made or found, each folder of the path is synced into its parent. */
  if (MakeDirPath(dir) == 0) return 0;
  Error(ERR_MKDIR, MSG_MKDIR, dir);
  return -1;
}

AssocArrayPtr NewTitlesArray(tDupFunc dup) {
  return AssocArrayPtr(newAssocArray(100, 200, 400, 100, 0, NodeIndex, NodeFree, dup));
}
