// File names, directory lists, file search and the install-tree search.
//
// Portable names use "/" only; IO_fname_fixup removes "./" steps, runs of
// separators (a leading run is kept, for network names) and "dir/.."
// pairs. Directory lists are singly linked nodes whose text always ends in
// "/"; appending skips a directory already present, prepending does not.
//
// Every path handed back through an out-parameter must fit IO_PATH_SIZE;
// a longer one is reported (-31922) and the call fails: a cut name could
// name another file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/base/files/sys.h"
#include "engine/base/files/io.h"
#include "engine/base/files/io_int.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"

namespace {

// Both slashes count, so code that gets a name not yet imported, such as IO_leadpath and
// IO_is_abs, splits it where io_import would.
bool is_sep(char c) { return c == '/' || c == '\\'; }

// Every list entry goes through here, so the search code can build a candidate as plain dir +
// name. An empty text would turn into "/", the root, so callers must deal with empty names first.
std::string ensure_slash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// calloc leaves `next` null, so IO_path_append can hang the node at the tail as it is. Node and
// text both come from the C allocator because IO_path_free releases them with free().
PathList* new_node(const std::string& dir) {
  PathList* n = static_cast<PathList*>(std::calloc(1, sizeof(PathList)));
  if (!n) return nullptr;
  n->dir = strdup(dir.c_str());
  if (!n->dir) {
    std::free(n);
    return nullptr;
  }
  return n;
}

// "zel10." in front of names shorter than 4 characters (modes 4 and 5).
std::string short_name(const char* name) {
  // "rsd" becomes "zel10.rsd", while "help", with four characters, is left alone.
  if (std::strlen(name) < 4) return std::string("zel10.") + name;
  return name;
}

}  // namespace

IoState* io_state(_GsvRec* gsv) {
  if (!gsv) return nullptr;
  // The nothrow form gives null instead of throwing, which is why callers test the result before
  // using it.
  if (!gsv->files) gsv->files = new (std::nothrow) IoState;
  return static_cast<IoState*>(gsv->files);
}

IoState* io_state_if(_GsvRec* gsv) {
  return gsv ? static_cast<IoState*>(gsv->files) : nullptr;
}

int io_toolong(_GsvRec* gsv, const char* name) {
  MSG_message(gsv, MC_ERROR, MN_IO_NAME_LONG, long(std::strlen(name)),
              int(IO_PATH_SIZE - 1), name);
  return MSG_FAIL;
}

int io_put(_GsvRec* gsv, const std::string& s, char* out) {
  // A name of exactly IO_PATH_SIZE characters is already too long, as the terminating null needs
  // the last byte.
  if (s.size() >= size_t(IO_PATH_SIZE)) {
    // The buffer is emptied so that a caller who ignores the result does not go on with an old
    // name. Null is accepted only here: a name that fits is copied without a test.
    if (out) *out = 0;
    return io_toolong(gsv, s.c_str());
  }
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

bool io_exists(const char* path) { return IO_sys()->access(path, F_OK) == 0; }

// True for anything that exists and is not a directory, devices and pipes included. try_db relies
// on this to avoid taking the directory d/x for a database called x.
bool io_isregular_or_exists(const char* path) {
  struct stat st;
  return IO_sys()->stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// True when `p` has nothing to tidy: no empty, "." or ".." component
// after its leading slashes (most names; they are returned unchanged).
static bool io_tidy(const std::string& p) {
  size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    size_t n = j - i;
    // A zero length means two slashes in a row, as in "a//b". One trailing slash passes, since `i`
    // then equals the size and the loop ends first.
    if (n == 0 || (n == 1 && p[i] == '.') || (n == 2 && p[i] == '.' && p[i + 1] == '.'))
      return false;
    i = j + 1;
  }
  return true;
}

// Works on the text alone and never asks the disk, so "dir/.." is dropped even where dir is a
// symbolic link or does not exist. For example "/a/./b/../c/" splits into a, ".", b, "..", c; the
// stack ends as a, c and the result is "/a/c/". Only "/" separates here, so names with backslashes
// must pass io_import first.
std::string io_fixup(const std::string& p) {
  if (p.empty() || io_tidy(p)) return p;
  size_t lead = 0;
  while (lead < p.size() && p[lead] == '/') ++lead;
  // Slashes only, such as "//", are all leading; counting the last one as trailing too would add
  // it twice.
  bool trailing = p.size() > lead && p.back() == '/';
  std::vector<std::string> comps;
  for (size_t i = lead; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) comps.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < comps.size(); ++i) {
    const std::string& c = comps[i];
    bool last = i + 1 == comps.size();
    if (c == ".") {
      if (!last || trailing) continue;            // a "./" step
      // "a/b/." becomes "a/b" and "/a/." becomes "/a", but the three characters of "a/." are too
      // short for this rule and stay. A lone "." also stays.
      if (p.size() >= 4 && (!out.empty() || lead)) continue;  // trailing "/."
      out.push_back(c);
      continue;
    }
    // A ".." with nothing before it to cancel is kept, so "../../x" and "/../x" come back
    // unchanged.
    if (c == ".." && !out.empty() && out.back() != ".." && out.back() != ".") {
      out.pop_back();
      continue;
    }
    out.push_back(c);
  }
  std::string r = p.substr(0, lead);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) r += '/';
    r += out[i];
  }
  // When all components cancelled there is nothing to end with a slash: "/a/../" must give "/" and
  // not "//".
  if (trailing && !out.empty()) r += '/';
  // "a/.." cancels to nothing. An empty name would mean something else to the callers, so the
  // current directory is spelled out.
  if (r.empty()) r = ".";
  return r;
}

std::string io_import(const char* name) {
  std::string s;
  size_t i = 0, n = std::strlen(name);
  while (i < n && is_sep(name[i])) s += '/', ++i;  // a leading run stays
  for (; i < n; ++i) {
    char c = is_sep(name[i]) ? '/' : name[i];
    // Past the leading run, a separator after another is dropped: "\\srv\a//b" gives "/srv/a/b".
    if (c == '/' && !s.empty() && s.back() == '/') continue;
    s += c;
  }
  return io_fixup(s);
}

// The directory part of `base` runs through its last separator: base "db/x.ddd" with name "../y"
// gives "db/../y", hence "y". A base that is itself a directory must end in a separator, or its
// last component is taken for a file name and dropped.
std::string io_rootcat(const char* base, const char* name) {
  if (IO_is_abs(name) || !base || !*base) return io_fixup(name);
  int k = -1;
  for (int i = 0; base[i]; ++i)
    if (is_sep(base[i])) k = i;
  std::string s = k >= 0 ? std::string(base, size_t(k) + 1) : std::string();
  return io_fixup(s + name);
}

// Only the first character decides, so a name with a drive letter such as "c:/x" counts as
// relative.
int IO_is_abs(const char* path) { return path && is_sep(path[0]); }

int IO_isdir(_GsvRec*, const char* path) {
  if (!path || !*path) return 0;
  struct stat st;
  return IO_sys()->stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Index of the last separator, or -1 when there is none or `path` is null. Callers add 1 to get
// the start of the file name, which works for -1 too.
int IO_leadpath(_GsvRec*, const char* path) {
  int k = -1;
  for (int i = 0; path && path[i]; ++i)
    if (is_sep(path[i])) k = i;
  return k;
}

const char* IO_getfname(_GsvRec* gsv, const char* path) {
  return path + (IO_leadpath(gsv, path) + 1);
}

// Only the file name is searched, so the dot in "a.b/c" is not an extension. Without one the
// result points at the terminating null, never null itself, so callers can test *ext or subtract
// pointers. A name like ".x" is all extension.
const char* IO_get_extension(_GsvRec* gsv, const char* path) {
  const char* f = IO_getfname(gsv, path);
  const char* dot = std::strrchr(f, '.');
  return dot ? dot : f + std::strlen(f);
}

char* IO_get_extension(_GsvRec* gsv, char* path) {
  return const_cast<char*>(
      IO_get_extension(gsv, static_cast<const char*>(path)));
}

// The text lives in the record and is overwritten by the next call, so a caller who needs it
// longer must copy it. Only the last extension goes: "db/x.tar.gz" gives "x.tar".
const char* IO_getroot(_GsvRec* gsv, const char* path) {
  IoState* st = io_state(gsv);
  if (!st || !path) return nullptr;
  const char* f = IO_getfname(gsv, path);
  st->root.assign(f, size_t(IO_get_extension(gsv, path) - f));
  return st->root.c_str();
}

int IO_add_extension(_GsvRec* gsv, char* path, const char* extension,
                     int force) {
  char* ext = IO_get_extension(gsv, path);
  // An existing extension is kept unless `force` is set; then the text from the last dot on is
  // replaced, "a.b" with "c" giving "a.c".
  if (*ext && !force) return 0;
  std::string s(path, size_t(ext - path));
  s += '.';
  s += extension;
  // The buffer at `path` must hold IO_PATH_SIZE bytes, since the text may grow up to that. On
  // failure it is left as it was.
  if (s.size() >= size_t(IO_PATH_SIZE)) return io_toolong(gsv, s.c_str());
  std::memcpy(path, s.c_str(), s.size() + 1);
  return 0;
}

// Returns 1 for success and 0 for failure, as IO_fname_export does, the reverse of most functions
// here.
int IO_fname_import(_GsvRec* gsv, const char* name, char* out) {
  if (!name || !out) return 0;
  return io_put(gsv, io_import(name), out) == 0 ? 1 : 0;
}

int IO_fname_export(_GsvRec* gsv, const char* name, char* out) {
  if (!name || !out) return 0;
  return io_put(gsv, name, out) == 0 ? 1 : 0;
}

void IO_fname_fixup(_GsvRec*, char* path) {
  if (!path || !*path) return;
  std::string s = io_fixup(path);
  // The size of the caller's buffer is unknown, but it surely holds the old text, so only a result
  // no longer than that is written back.
  if (s.size() <= std::strlen(path)) std::memcpy(path, s.c_str(), s.size() + 1);
}

// Returns the length of the parent's name. 0 stands for an empty `path` as well as for a result
// that was too long.
int IO_fname_getparent(_GsvRec* gsv, const char* path, char* out) {
  std::string s = path ? path : "";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string r;
  if (s.empty()) {
    r = "";
  } else if (s == ".") {
    r = "..";
  } else if (s == ".." || (s.size() > 2 && s.compare(s.size() - 3, 3, "/..") == 0)) {
    // A path ending in ".." has no name to strip, so the parent of "../.." is "../../..". The size
    // test keeps compare() from starting before the text.
    r = s + "/..";
  } else {
    int k = IO_leadpath(gsv, s.c_str());
    // "x" has the parent ".", "/x" has "/", and "a/b/", its slash already removed, has "a".
    if (k < 0) r = ".";
    else if (k == 0) r = "/";
    else r = s.substr(0, size_t(k));
  }
  if (io_put(gsv, r, out) < 0) return 0;
  return int(r.size());
}

int IO_rootcat(_GsvRec* gsv, const char* base, const char* name, char* out) {
  return io_put(gsv, io_rootcat(base, name), out);
}

// --- Directory lists ---------------------------------------------------

int IO_path_walk_ascii(_GsvRec* gsv, const char** cursor, char* out) {
  // Takes one element per call: a:"b c" yields "a/" and then "b c/". The cursor moves past the
  // element before its length is checked, so a caller can go on after one that is too long.
  const char* p = *cursor;
  std::string elem;
  // An empty element ("" or '') names no directory: it is skipped rather
  // than read as "/".
  while (elem.empty()) {
    while (*p && (*p == ':' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
      ++p;
    if (!*p) {
      *cursor = p;
      // The end of the text, kept apart from MSG_FAIL, which reports an element that does not fit.
      return -1;
    }
    if (*p == '"' || *p == '\'') {
      char q = *p++;
      while (*p && *p != q) elem += *p++;
      // A quote left open runs to the end of the text. A closing quote ends the element, even with
      // no separator behind it.
      if (*p) ++p;
    } else {
      // Quotes matter only at the start of an element; further in they are ordinary characters.
      while (*p && *p != ':' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
        elem += *p++;
    }
  }
  *cursor = p;
  return io_put(gsv, ensure_slash(io_import(elem.c_str())), out);
}

int IO_path_append(_GsvRec*, PathList** list, const char* dir) {
  std::string d = ensure_slash(dir);
  PathList** pp = list;
  // The comparison is by text, so two spellings of one directory both stay. When the loop ends,
  // `pp` is the link to fill, the list head itself if the list was empty.
  for (; *pp; pp = &(*pp)->next)
    if (d == (*pp)->dir) return 0;
  PathList* n = new_node(d);
  if (!n) return MSG_FAIL;
  *pp = n;
  return 0;
}

int IO_path_prepend(_GsvRec*, PathList** list, const char* dir) {
  PathList* n = new_node(ensure_slash(dir));
  if (!n) return MSG_FAIL;
  // The new node comes first even if the directory is already further along, so it is searched
  // before all others.
  n->next = *list;
  *list = n;
  return 0;
}

void IO_path_free(_GsvRec*, PathList** list) {
  while (list && *list) {
    // The head moves on before its node is freed, which leaves the caller's list null and ready
    // for use again.
    PathList* n = *list;
    *list = n->next;
    std::free(n->dir);
    std::free(n);
  }
}

int IO_path_from_ascii(_GsvRec* gsv, const char* text, const char* base,
                       PathList** out, int check) {
  *out = nullptr;
  // Becomes 1 when a directory was missing but the list is still usable; a negative result means
  // no list at all.
  int result = 0;
  const char* cur = text ? text : "";
  char elem[IO_PATH_SIZE];
  for (;;) {
    int r = IO_path_walk_ascii(gsv, &cur, elem);
    if (r == -1) break;
    if (r < 0) {
      IO_path_free(gsv, out);
      return MSG_FAIL;
    }
    std::string d = IO_is_abs(elem) ? std::string(elem) : io_rootcat(base, elem);
    // io_fixup can take the slash away again: "./" with no base comes back as "." and needs it
    // restored.
    d = ensure_slash(d);
    if (check && !IO_isdir(gsv, d.c_str())) {
      MSG_message(gsv, MC_ERROR, MN_IO_PATH_NODIR, d.c_str());
      result = 1;
      continue;
    }
    if (IO_path_append(gsv, out, d.c_str()) < 0) {
      IO_path_free(gsv, out);
      return MSG_FAIL;
    }
  }
  return result;
}

int IO_path_walk(_GsvRec* gsv, const PathList** cursor, const char* name,
                 char* out) {
  // Gives the next candidate name without looking whether it exists. The cursor moves on even when
  // the name is too long, so the walk cannot get stuck.
  if (!*cursor) return -1;
  std::string s = io_fixup(std::string((*cursor)->dir) + name);
  *cursor = (*cursor)->next;
  return io_put(gsv, s, out);
}

int IO_path_find(_GsvRec* gsv, const PathList* list, const char* name,
                 char* out) {
  for (const PathList* p = list; p; p = p->next) {
    std::string s = io_fixup(std::string(p->dir) + name);
    if (io_exists(s.c_str())) return io_put(gsv, s, out);
  }
  // Nothing was found and `out` is untouched, whereas findfile leaves a name there on a miss.
  return MSG_FAIL;
}

char* IO_path_make_ascii(_GsvRec*, const PathList* list) {
  if (!list) return nullptr;
  std::string s;
  for (const PathList* p = list; p; p = p->next) {
    if (!s.empty()) s += ' ';
    // IO_path_walk_ascii splits at these characters, so such a directory must be quoted to be read
    // back as one element.
    if (std::strpbrk(p->dir, " \t:")) s += std::string("\"") + p->dir + "\"";
    else s += p->dir;
  }
  // The caller owns the text and gives it back through IO_free_text.
  return strdup(s.c_str());
}

void IO_free_text(_GsvRec*, char* text) { std::free(text); }

// --- Search --------------------------------------------------------------

namespace {

// Tries the database forms of `name` (relative to `dir`, which ends in
// "/" or is empty): d/x/x.e, then d/x.e.
bool try_db(const std::string& dir, const char* name, std::string* found) {
  std::string full = io_fixup(dir + name);
  int k = IO_leadpath(nullptr, full.c_str());
  std::string d = full.substr(0, size_t(k + 1));
  std::string f = full.substr(size_t(k + 1));
  size_t dot = f.rfind('.');
  std::string root = dot == std::string::npos ? f : f.substr(0, dot);
  // With `dir` "d/" and name "x.ddd", `full` is "d/x.ddd", `root` is "x" and this gives
  // "d/x/x.ddd". It is tried first, so it wins when both files exist.
  std::string dirform = d + root + "/" + f;
  if (io_isregular_or_exists(dirform.c_str())) {
    *found = dirform;
    return true;
  }
  if (io_isregular_or_exists(full.c_str())) {
    *found = full;
    return true;
  }
  return false;
}

std::string base_dir(const char* base) {
  if (!base || !*base) return std::string();
  int k = IO_leadpath(nullptr, base);
  return k >= 0 ? std::string(base, size_t(k) + 1) : std::string();
}

// On a miss the result is MSG_FAIL, but `out` still holds the most likely name, so the caller can
// report it or create the file there. `data` serves modes 2 and 3; modes 4 and 5 use the record's
// own lists.
int findfile(_GsvRec* gsv, const char* base, const char* name, char* out,
             int mode, const PathList* data) {
  IoState* st = io_state(gsv);
  if (!st) return MSG_FAIL;
  if (mode < 0 || mode > 5) {
    UTL_internal_error(gsv, 0, "IO_findfile(gsv, %d)", mode);
    if (out) *out = 0;
    return MSG_FAIL;
  }
  if (!name) name = "";
  // Mode 0 only joins the names and succeeds whether or not the file exists.
  if (mode == 0) return io_put(gsv, io_rootcat(base, name), out);
  // Absolute names skip the lists, and with them the directory form of mode 2 and the "zel10."
  // prefix of modes 4 and 5.
  if (IO_is_abs(name)) {
    if (io_put(gsv, io_fixup(name), out) < 0) return MSG_FAIL;
    return io_exists(out) ? 0 : MSG_FAIL;
  }
  switch (mode) {
    case 1: {
      if (io_put(gsv, io_rootcat(base, name), out) < 0) return MSG_FAIL;
      return io_exists(out) ? 0 : MSG_FAIL;
    }
    case 3: {
      std::string rel = io_rootcat(base, name);
      if (io_exists(rel.c_str())) return io_put(gsv, rel, out);
      for (const PathList* p = data; p; p = p->next) {
        std::string s = io_fixup(std::string(p->dir) + name);
        if (io_exists(s.c_str())) return io_put(gsv, s, out);
      }
      // Both ways fail; this call is for its effect, leaving the name relative to `base` in `out`.
      if (io_put(gsv, rel, out) < 0) return MSG_FAIL;
      return MSG_FAIL;
    }
    case 4:
    case 5: {
      std::string nm = short_name(name);
      const PathList* list = mode == 4 ? st->sysdatapath : st->progpath;
      for (const PathList* p = list; p; p = p->next) {
        std::string s = io_fixup(std::string(p->dir) + nm);
        if (io_exists(s.c_str())) return io_put(gsv, s, out);
      }
      // The name offered on a miss is in the first directory of the list, or bare when the list is
      // empty.
      std::string fail = list ? io_fixup(std::string(list->dir) + nm) : nm;
      if (io_put(gsv, fail, out) < 0) return MSG_FAIL;
      return MSG_FAIL;
    }
    case 2: {
      std::string found;
      // The directory of `base` comes before the data list, so a file beside it hides one of the
      // same name elsewhere.
      if (try_db(base_dir(base), name, &found)) return io_put(gsv, found, out);
      for (const PathList* p = data; p; p = p->next)
        if (try_db(p->dir, name, &found)) return io_put(gsv, found, out);
      // Not found: the name itself, in the directory form when d/x is a
      // directory.
      std::string full = io_rootcat(base, name);
      std::string root = full;
      std::string ext = IO_get_extension(gsv, full.c_str());
      root.resize(full.size() - ext.size());
      // If "d/x" is a directory, "d/x.ddd" turns into "d/x/x.ddd", the place where try_db would
      // look first.
      if (IO_isdir(gsv, root.c_str()))
        full = root + "/" + IO_getfname(gsv, full.c_str());
      if (io_put(gsv, full, out) < 0) return MSG_FAIL;
      return MSG_FAIL;
    }
  }
  return MSG_FAIL;
}

}  // namespace

int IO_findfile(_GsvRec* gsv, const char* base, const char* name, char* out,
                int mode) {
  IoState* st = io_state(gsv);
  return findfile(gsv, base, name, out, mode, st ? st->datapath : nullptr);
}

int IO_findfile_new_path(_GsvRec* gsv, const char* base, const char* name,
                         const PathList* list, char* out, int mode) {
  // `list` replaces the record's data path for this call only, and has no effect in modes 4 and 5.
  return findfile(gsv, base, name, out, mode, list);
}

// --- Accessors -------------------------------------------------------------

int IO_set_progname(_GsvRec* gsv, const char* argv0) {
  IoState* st = io_state(gsv);
  if (!st || !argv0) return MSG_FAIL;
  st->progname = IO_getfname(gsv, argv0);
  // The fixed field in the kernel record gets the name only when it fits whole; otherwise it keeps
  // its old value and IO_get_progname gives the full name from the state.
  if (st->progname.size() < sizeof(gsv->prog_name))
    std::memcpy(gsv->prog_name, st->progname.c_str(), st->progname.size() + 1);
  return 0;
}

const char* IO_get_progname(_GsvRec* gsv) {
  IoState* st = io_state(gsv);
  if (st && !st->progname.empty()) return st->progname.c_str();
  return gsv ? gsv->prog_name : "";
}

namespace {

// Replaces *list by the directories of `text` (relative to base); the old
// list stays when the text cannot be read.
int set_path(_GsvRec* gsv, PathList** list, const char* text, const char* base) {
  // The new list is built aside, so a failure halfway leaves the old one working. A null or empty
  // text is no failure: it clears the list.
  PathList* fresh = nullptr;
  int r = IO_path_from_ascii(gsv, text, base, &fresh, 1);
  if (r < 0) return r;
  // This frees the nodes, so a pointer got earlier from IO_get_datapath or IO_get_progpath must
  // not be used after the path is set again.
  IO_path_free(gsv, list);
  *list = fresh;
  return r;
}

}  // namespace

int IO_set_datapath(_GsvRec* gsv, const char* text, const char* base) {
  IoState* st = io_state(gsv);
  return st ? set_path(gsv, &st->datapath, text, base) : MSG_FAIL;
}

const PathList* IO_get_datapath(_GsvRec* gsv) {
  IoState* st = io_state(gsv);
  return st ? st->datapath : nullptr;
}

int IO_set_progpath(_GsvRec* gsv, const char* text, const char* base) {
  IoState* st = io_state(gsv);
  return st ? set_path(gsv, &st->progpath, text, base) : MSG_FAIL;
}

const PathList* IO_get_progpath(_GsvRec* gsv) {
  IoState* st = io_state(gsv);
  return st ? st->progpath : nullptr;
}

const PathList* IO_get_sysdatapath(_GsvRec* gsv) {
  IoState* st = io_state(gsv);
  return st ? st->sysdatapath : nullptr;
}

int IO_set_install_dir(_GsvRec* gsv, const char* dir) {
  IoState* st = io_state(gsv);
  if (!st) return MSG_FAIL;
  st->install_dir = dir ? dir : "";
  return 0;
}

const char* IO_get_install_dir(_GsvRec* gsv) {
  IoState* st = io_state(gsv);
  return st && !st->install_dir.empty() ? st->install_dir.c_str() : nullptr;
}

int IO_set_tmpdir(_GsvRec* gsv, const char* dir) {
  IoState* st = io_state(gsv);
  if (!st) return MSG_FAIL;
  if (!dir || !IO_isdir(gsv, dir)) {
    MSG_message(gsv, MC_ERROR, MN_IO_TMPDIR, dir ? dir : "");
    return MSG_FAIL;
  }
  std::string d = ensure_slash(io_import(dir));
  // The margin of 32 leaves room for the name gentmp appends: "t", up to four hexadecimal digits
  // and six letters, 11 characters at most.
  if (d.size() >= size_t(IO_PATH_SIZE) - 32) return io_toolong(gsv, d.c_str());
  st->tmpdir = d;
  return 0;
}

const char* IO_get_tmpdir(_GsvRec* gsv) {
  IoState* st = io_state(gsv);
  return st && !st->tmpdir.empty() ? st->tmpdir.c_str() : nullptr;
}

int IO_fileexists(_GsvRec*, const char* name) {
  return name && io_exists(name) ? 1 : 0;
}

// --- Install-tree search ----------------------------------------------------

namespace {

// Candidate directories around X (which ends in "/").
std::vector<std::string> candidates(const std::string& x) {
  // The order is the priority, X itself first. For X "/opt/z/bin/" the second entry tidies to
  // "/opt/common/" and the third to "/opt/z/common/".
  return {x, x + "../../common/", x + "../common/", x + "common/",
          x + "zelhome/"};
}

const char* const kLegacy[] = {
    "", "../../carda40/", "../carda40/", "carda40/", "legacy/",
    "zelhome/legacy/", "../zelhome/legacy/", "common/legacy/",
    "../common/legacy/", "../../common/legacy/"};

// The directories a search has already looked in and not found its file
// in: the same directory reached again along the list (the program's own
// directory on PATH, "X/../common/" of two neighbours) is not asked again.
using Probed = std::unordered_set<std::string>;

// Whether `file` is in directory `d`, once per directory.
bool probe(Probed* seen, const std::string& d, const char* file) {
  // A directory seen before can be answered with false because a hit ends the search: whatever is
  // in the set was a miss. The set holds for one file name only.
  if (!seen->insert(d).second) return false;
  return io_exists((d + file).c_str());
}

// Tests D as an install directory; on success records it.
bool try_install(_GsvRec* gsv, IoState* st, Probed* seen, const std::string& d0) {
  std::string d = ensure_slash(io_fixup(d0));
  const char* lang = STR_cs(gsv)->name;
  if (!lang || !*lang) lang = "english";
  std::string langdir = d + lang + "/";
  if (!probe(seen, langdir, "zel10.rsd")) return false;
  // The language directory goes in front and D itself at the end, so a file in the language
  // directory wins over one of the same name in D.
  IO_path_prepend(gsv, &st->sysdatapath, langdir.c_str());
  IO_path_append(gsv, &st->sysdatapath, d.c_str());
  IO_path_prepend(gsv, &st->progpath, d.c_str());
  // For D "/opt/z/common/" the install directory recorded is "/opt/z/".
  std::string parent = io_fixup(d + "..");
  st->install_dir = ensure_slash(parent);
  return true;
}

}  // namespace

int IO_init_find(_GsvRec* gsv, const char* hint, const char* program,
                 const char* common) {
  IoState* st = io_state(gsv);
  if (!st) return MSG_FAIL;
  struct X {
    std::string dir;
    int kind;  // 0 common, 1 hint, 2 program, 3 PATH
  };
  std::vector<X> xs;
  // The order of these entries decides which installation wins: the common directory, the hint,
  // the program's directory, then PATH from left to right.
  if (common && *common) xs.push_back({ensure_slash(io_import(common)), 0});
  if (hint && *hint) xs.push_back({ensure_slash(io_import(hint)), 1});
  std::string progdir;
  if (program && *program) {
    int k = IO_leadpath(gsv, program);
    // A program name without a separator says nothing of its directory, so the current one is
    // used.
    progdir = k >= 0 ? io_import(std::string(program, size_t(k) + 1).c_str()) : "./";
    progdir = ensure_slash(progdir);
    xs.push_back({progdir, 2});
  }
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t i = 0;
    // The "<=" lets a trailing ":" produce its last, empty element; by Unix convention an empty
    // PATH element is the current directory.
    while (i <= p.size()) {
      size_t j = p.find(':', i);
      if (j == std::string::npos) j = p.size();
      std::string d = p.substr(i, j - i);
      if (d.empty()) d = ".";
      xs.push_back({ensure_slash(io_import(d.c_str())), 3});
      i = j + 1;
    }
  }
  int found_kind = -1;
  Probed seen;
  for (const X& x : xs) {
    for (const std::string& c : candidates(x.dir)) {
      if (try_install(gsv, st, &seen, c)) {
        found_kind = x.kind;
        // Prepended after try_install has put its own directory in front, so the given common
        // directory is searched before it.
        if (x.kind == 0) IO_path_prepend(gsv, &st->progpath, x.dir.c_str());
        break;
      }
    }
    if (found_kind >= 0) break;
    // A nonzero yield ends the search here, before the older layouts are tried and the program's
    // directory is added.
    if (UTL_yield(gsv, 4)) return MSG_FAIL;
  }
  // Older layouts, recognised by "carda31.ddd".
  bool legacy = false;
  // The set now holds directories without "zel10.rsd", which says nothing about the file looked
  // for next.
  seen.clear();
  for (const X& x : xs) {
    for (const char* rel : kLegacy) {
      std::string d = ensure_slash(io_fixup(x.dir + rel));
      if (probe(&seen, d, "carda31.ddd")) {
        // Appended, so these directories come after what is already in the lists. This pass runs
        // even when an installation was found above, and stops at its first hit.
        IO_path_append(gsv, &st->datapath, d.c_str());
        IO_path_append(gsv, &st->progpath, d.c_str());
        legacy = true;
        break;
      }
    }
    if (legacy) break;
  }
  // The program's directory ends the program path, unless the installation was found from that
  // directory.
  if (found_kind != 2)
    IO_path_append(gsv, &st->progpath, progdir.empty() ? "./" : progdir.c_str());
  // 1 says no installation was found; a hit among the older layouts does not change that.
  // install_start fails only on a negative value, so start-up goes on.
  return found_kind >= 0 ? 0 : 1;
}

// --- Start-up ------------------------------------------------------------

namespace {

int files_start(_GsvRec* gsv, const UtlInitOptions*) { return IO_initialize(gsv); }

int install_start(_GsvRec* gsv, const UtlInitOptions* o) {
  // The program's own directory: the running executable.
  char exe[IO_PATH_SIZE];
  // readlink writes no terminating null, so the text is built from the returned length. On failure
  // `prog` stays empty and IO_init_find leaves out the program entry.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string prog = n > 0 ? std::string(exe, size_t(n)) : std::string();
  IoState* st = io_state(gsv);
  // A name set earlier through IO_set_progname is kept.
  if (st && st->progname.empty()) st->progname = gsv->prog_name;
  return IO_init_find(gsv, o ? o->search_hint : nullptr, prog.c_str(),
                      o ? o->common : nullptr) < 0 ? MSG_FAIL : 0;
}

int existcache_start(_GsvRec* gsv, const UtlInitOptions*) {
  IO_isfile_cache(gsv, 1);
  return 0;
}

void existcache_stop(_GsvRec* gsv) { IO_isfile_cache(gsv, 0); }

template <class F>
UtlAnyFn any(F f) {
  // Functions of different signatures share one pointer type here; C++ requires each to be cast
  // back to its own type before it is called.
  return reinterpret_cast<UtlAnyFn>(f);
}

}  // namespace

void IO_register_package() {
  {
    // The utility callbacks of the kernel record (slots 0-10).
    UtlAnyFn fns[] = {any(&IO_open),      any(&IO_close),  any(&IO_read),
                      any(&IO_write),     any(&IO_lseek),  any(&IO_flush),
                      any(&IO_delete),    any(&IO_get_tmpdir), any(&IO_isfile),
                      any(&IO_rename),    any(&IO_filelength)};
    // The position in the array is the slot number, so entries must not be reordered and a new one
    // must go at the end, with the count raised.
    for (int i = 0; i < 11; ++i) UTL_set_default_fnc(i, fns[i]);
    UTL_register_package(UTL_PKG_FILES, "files", files_start, IO_destroy);
    UTL_register_package(UTL_PKG_INSTALL, "install", install_start, nullptr);
    UTL_register_package(UTL_PKG_EXISTCACHE, "existcache", existcache_start,
                         existcache_stop);
  }
}
