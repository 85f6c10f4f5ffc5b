/*
** Directories, file lists, removal and small system services.  See dir.h.
**
** Scans and list files hold operating-system handles; each borrows one
** handle from the container package's pool (through the kernel record's
** hooks) while it is open and gives it back when closed.
*/
#include "engine/base/files/sys.h"
#include "engine/base/files/dir.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/drivers/drvtask.h"
#include "engine/base/memory/heap.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/files/vct_contract.h"

namespace {

// A k of 1 takes a pool handle and -1 gives one back. Without the hook this reports success, so
// callers need no separate case. A false result doesn't stop a caller from opening; it only means
// there is no handle to give back later.
bool borrow(_GsvRec* gsv, int k) {
  const VctHooks* hk = gsv ? gsv->vct_hooks : nullptr;
  if (hk && hk->borrow_fptr) return hk->borrow_fptr(gsv, k) == 0;
  return true;
}

// False when there is no hook or the pool could give nothing up, in which case a retry would be
// pointless.
bool shrink(_GsvRec* gsv) {
  const VctHooks* hk = gsv ? gsv->vct_hooks : nullptr;
  return hk && hk->shrink && hk->shrink(gsv) == 0;
}

/* The system-call failure message: (what and path, error number). */
int sysFail(_GsvRec* gsv, const char* what, const char* path, int err) {
  // A null path becomes an empty string. The error number comes in as an argument because errno
  // may change before the message is issued.
  std::string text = std::string(what) + " " + (path ? path : "");
  MSG_message(gsv, MC_ERROR, MN_PERROR_CODE, text.c_str(), err);
  return MSG_FAIL;
}

/* Splits a name into its directory ("." when none) and last step. */
void splitName(const std::string& name, std::string* dir, std::string* last) {
  // "/a/b.c" gives "/a" and "b.c", "/x" gives "/" and "x", "x" gives "." and "x". A trailing slash
  // leaves the last step empty, which callers have to check for.
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *last = name;
  } else if (slash == 0) {
    *dir = "/";
    *last = name.substr(1);
  } else {
    *dir = name.substr(0, slash);
    *last = name.substr(slash + 1);
  }
}

std::string importName(_GsvRec* gsv, const char* name) {
  char buf[IO_PATH_SIZE];
  // When the import fails, the name goes on unchanged, so a caller that copies it into a fixed
  // buffer must still check its length.
  if (IO_fname_import(gsv, name, buf) == 1) return buf;
  return name;
}

bool hasExtension(const char* path) {
  // Only the last step counts: "lib.d/file" has no extension, while ".profile" counts as having
  // one and gets no default.
  const char* slash = strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  return strchr(base, '.') != nullptr;
}

/* Adds the default extension; -2 (reported) when the name would not fit. */
int applyExtension(_GsvRec* gsv, char* out, const char* ext) {
  if (ext && *ext && !hasExtension(out))
    return IO_add_extension(gsv, out, ext, 0) == 0 ? 0 : MSG_FAIL;
  return 0;
}

int copyOut(char* out, const std::string& s) {
  // At most 1023 bytes fit, because the terminating NUL takes the last one. Nothing is written
  // when the name is too long.
  if (s.size() >= (size_t)IO_PATH_SIZE) return MSG_FAIL;
  memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Scans                                                               */

int IO_diropen(_GsvRec* gsv, IoDirScan** out, const char* path,
               const char* pattern, int flags) {
  *out = nullptr;
  // The yield comes before anything is acquired, so a cancelled open has nothing to undo.
  if (UTL_yield(gsv, 2) != 0) return MSG_FAIL;
  if (!path || !*path) path = ".";
  if (!pattern || !*pattern) pattern = "*";
  // Both fields hold 256 characters and the NUL. The check has to come before the strcpy calls
  // below, which have no bound of their own.
  if (strlen(path) >= IO_DIR_FIELD || strlen(pattern) >= IO_DIR_FIELD) {
    return sysFail(gsv, "opendir", path, ENAMETOOLONG);
  }
  auto* scan = static_cast<IoDirScan*>(
      HEAP_alloc(gsv, gsv->heap0, sizeof(IoDirScan), HEAP_NOCOLOUR));
  if (!scan) return MSG_FAIL;
  strcpy(scan->path, path);
  strcpy(scan->pattern, pattern);
  scan->flags = flags;
  // Whether the pool granted a handle is kept in the scan, so that closing gives back exactly what
  // was taken.
  scan->borrowed = borrow(gsv, 1);
  DIR* d = IO_sys()->opendir(path);
  // EMFILE is the process limit and ENFILE the system-wide one. Only these two can be helped by
  // the pool closing files, so other errors fail at once.
  if (!d && (errno == EMFILE || errno == ENFILE) && shrink(gsv)) {
    d = IO_sys()->opendir(path);
  }
  if (!d) {
    // Saved first, since giving the handle back and freeing the scan may overwrite errno.
    int err = errno;
    if (scan->borrowed) borrow(gsv, -1);
    HEAP_free(gsv, gsv->heap0, scan);
    return sysFail(gsv, "opendir", path, err);
  }
  scan->dir = d;
  *out = scan;
  return 0;
}

int IO_dirread(_GsvRec* gsv, IoDirScan* scan, char* out) {
  out[0] = '\0';
  // A null scan reads as an empty directory, not as an error.
  if (!scan || !scan->dir) return -1;
  if (UTL_yield(gsv, 2) != 0) return MSG_FAIL;
  DIR* d = static_cast<DIR*>(scan->dir);
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    struct dirent* e = IO_sys()->readdir(d);
    if (!e) {
      /* The end of the listing, or a listing that broke off: the entries
      ** not yet read are not known, so that is no end. */
      if (errno == 0) return -1;
      return sysFail(gsv, "readdir", scan->path, errno);
    }
    const char* name = e->d_name;
    if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
    if (STR_wildcard_match(gsv, scan->pattern, name, -1, 0) != 1) continue;
    size_t plen = strlen(scan->path);
    // A path that already ends in a slash gets no second one: "/" and "etc" give "/etc".
    const char* sep = plen > 0 && scan->path[plen - 1] == '/' ? "" : "/";
    std::string full = std::string(scan->path) + sep + name;
    if (full.size() >= (size_t)IO_PATH_SIZE) {
      MSG_message(gsv, MC_ERROR, MN_IO_NAME_LONG, (int)full.size(), IO_PATH_SIZE - 1,
                  full.c_str());
      // An entry whose full path does not fit is reported and skipped; the scan goes on with the
      // next one.
      continue;
    }
    if (!(scan->flags & IO_DIR_WITHDIRS)) {
      bool isdir = e->d_type == DT_DIR;
      // Some file systems do not fill in the type, and a link's type says nothing about its
      // target, so both are looked up with stat. A link to a directory therefore counts as a
      // directory, while a dangling link, for which stat fails, is returned as an entry.
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st;
        isdir = IO_sys()->stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (isdir) continue;
    }
    memcpy(out, full.c_str(), full.size() + 1);
    return 0;
  }
}

int IO_dirclose(_GsvRec* gsv, IoDirScan* scan) {
  if (!scan) return 0;
  int rc = 0;
  if (scan->dir && IO_sys()->closedir(static_cast<DIR*>(scan->dir)) != 0) {
    MSG_message(gsv, MC_ERROR, MN_PERROR, "closedir");
    rc = MSG_FAIL;
  }
  // The pool handle and the memory are released even when closedir failed, so the scan must not be
  // used again after any result.
  if (scan->borrowed) borrow(gsv, -1);
  HEAP_free(gsv, gsv->heap0, scan);
  return rc;
}

int IO_dirscan(_GsvRec* gsv, const char* path, const char* pattern, int flags,
               IoDirScanFn fn, void* arg) {
  IoDirScan* scan = nullptr;
  if (IO_diropen(gsv, &scan, path, pattern, flags) != 0) return MSG_FAIL;
  char entry[IO_PATH_SIZE];
  int result = 0;
  for (;;) {
    int r = IO_dirread(gsv, scan, entry);
    // The normal end keeps the result of the last callback; any other negative value replaces it
    // with the failure code.
    if (r == -1) break;
    if (r < 0) {
      result = MSG_FAIL;
      break;
    }
    result = fn(gsv, arg, entry, scan);
    if (result < 0) break;
  }
  // Reached from every way out of the loop, so a callback must not close the scan it is handed.
  IO_dirclose(gsv, scan);
  return result;
}

int IO_dir_vdate(_GsvRec* gsv, IoDirScan* scan, const char* path,
                 uint32_t* date) {
  (void)scan;
  return IO_filevdate(gsv, path, date);
}

int IO_dir_isfile(_GsvRec* gsv, const char* path) {
  if (!path || !*path) return 0;
  std::string dir, name;
  splitName(path, &dir, &name);
  if (name.empty()) return 0;
  // Silences messages during the search. The value returned is handed back below to restore the
  // earlier state.
  unsigned old = MsgClassPushMask(gsv, 2);
  int found = 0;
  DIR* d = IO_sys()->opendir(dir.c_str());
  if (d) {
    while (struct dirent* e = IO_sys()->readdir(d)) {
      // Comparing the listed names themselves is what makes the test case-exact; a stat call would
      // accept other spellings on a file system that ignores case. An entry of any type counts,
      // and an unreadable directory gives 0.
      if (name == e->d_name) {
        found = 1;
        break;
      }
    }
    IO_sys()->closedir(d);
  }
  MsgClassPushMask(gsv, old);
  return found;
}

/* ------------------------------------------------------------------ */
/* File lists                                                          */

int IO_flist_init(_GsvRec* gsv, IoFlist* list, int count,
                  const char* const* names, const char* extension) {
  (void)gsv;
  *list = IoFlist{};
  // The names array and the extension are kept as pointers, not copied, so both must outlive the
  // list. A null array makes an empty list whatever the count.
  list->left = names ? count : 0;
  list->names = names;
  list->extension = extension;
  return 0;
}

// The fields are cleared after release, so a second call does nothing.
void IO_flist_end(_GsvRec* gsv, IoFlist* list) {
  if (list->scan) IO_dirclose(gsv, list->scan);
  list->scan = nullptr;
  if (list->listfile) {
    fclose(list->listfile);
    if (list->listfile_borrowed) borrow(gsv, -1);
  }
  list->listfile = nullptr;
  list->listfile_borrowed = false;
}

namespace {

/* Longest name a list file may hold. */
const size_t kListNameMax = 255;

/* Reads the next name of the open list file into `name`: 1, 0 at the end
** of the file, -1 when the name is longer than kListNameMax (reported: a
** cut name could stand for another file). */
int nextListName(_GsvRec* gsv, IoFlist* list, std::string* name) {
  // Blank lines, comment lines and empty quotes are passed over. Text after the name, once a blank
  // or the closing quote ends it, is ignored.
  std::string line;
  for (;;) {
    line.clear();
    int c;
    /* Only the start of a line can hold a name; past that the rest of an
    ** over-long line is read and dropped (its name is then too long). */
    while ((c = fgetc(list->listfile)) != EOF && c != '\n')
      if (line.size() < 65536) line += char(c);
    // A last line without a newline still counts: the loop handles its text first, and the next
    // read finds the end with an empty line.
    if (c == EOF && line.empty()) return 0;
    const char* p = line.c_str();
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0' || *p == '\r' || *p == '#') continue;
    std::string n;
    if (*p == '"' || *p == '\'') {
      char q = *p++;
      while (*p && *p != q) n += *p++;
    } else {
      while (*p && *p != ' ' && *p != '\t' && *p != '\r') n += *p++;
    }
    if (n.empty()) continue;
    // The list file stays open, so the next call carries on with the following line.
    if (n.size() > kListNameMax) {
      MSG_message(gsv, MC_ERROR, MN_IO_NAME_LONG, (int)n.size(), (int)kListNameMax,
                  n.c_str());
      return -1;
    }
    *name = n;
    return 1;
  }
}

bool lastStepHasWildcards(_GsvRec* gsv, const std::string& name) {
  size_t slash = name.rfind('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  // Only a result of 1 counts. A malformed pattern gives a negative value and is then treated as a
  // plain name.
  return STR_wildcard_test(gsv, last.c_str(), -1) == 1;
}

}  // namespace

// A state machine that finishes the innermost source first: an open scan, then an open list file,
// then the next argument. Opening a source only sets the state and loops, so the following turn
// delivers its first name, and a source that yields nothing falls through to the next argument.
int IO_flist_next(_GsvRec* gsv, IoFlist* list, char* out) {
  out[0] = '\0';
  for (;;) {
    if (list->scan) {
      int r = IO_dirread(gsv, list->scan, out);
      if (r == 0) return applyExtension(gsv, out, list->extension) == 0 ? 0 : -3;
      // The scan is closed before its result is judged, so after a failed listing the next call
      // moves on to the next name instead of hitting the same error.
      IO_dirclose(gsv, list->scan);
      list->scan = nullptr;
      if (r != -1) return -3;
      continue;
    }
    if (list->listfile) {
      std::string name;
      int got = nextListName(gsv, list, &name);
      if (got < 0) return -3;
      if (got > 0) {
        // Names from a list file are returned as they stand after import: wild cards in them are
        // not expanded and a leading "@" opens no further list.
        if (copyOut(out, importName(gsv, name.c_str())) != 0) return -3;
        return applyExtension(gsv, out, list->extension) == 0 ? 0 : -3;
      }
      fclose(list->listfile);
      if (list->listfile_borrowed) borrow(gsv, -1);
      list->listfile = nullptr;
      list->listfile_borrowed = false;
      continue;
    }
    // A null entry in the array ends the list early, even if the count says more are left.
    if (list->left == 0 || !list->names || !*list->names) return MSG_FAIL;
    const char* name = *list->names;
    bool is_list = list->left < 0 || name[0] == '@';
    // The cursor moves before the name is handled, so a name that fails is not tried again at the
    // next call. The count goes from 3 to 2, while -1 goes to 0 because only one list file is
    // named.
    list->names++;
    list->left = list->left < 0 ? 0 : list->left - 1;
    if (is_list) {
      std::string file = importName(gsv, name[0] == '@' ? name + 1 : name);
      list->listfile_borrowed = borrow(gsv, 1);
      list->listfile = IO_sys_fopen(file.c_str(), "r");
      if (!list->listfile) {
        if (list->listfile_borrowed) borrow(gsv, -1);
        list->listfile_borrowed = false;
        MSG_message(gsv, MC_ERROR, MN_IO_LISTFILE, file.c_str());
        return -3;
      }
      continue;
    }
    std::string full = importName(gsv, name);
    if (lastStepHasWildcards(gsv, full)) {
      std::string dir, pattern;
      splitName(full, &dir, &pattern);
      // With no flags set, directories matching the pattern are left out. A failed open leaves the
      // scan null, so the next call starts on the next argument.
      if (IO_diropen(gsv, &list->scan, dir.c_str(), pattern.c_str(), 0) != 0)
        return -3;
      continue;
    }
    if (copyOut(out, full) != 0) return -3;
    return applyExtension(gsv, out, list->extension) == 0 ? 0 : -3;
  }
}

/* ------------------------------------------------------------------ */
/* Removal                                                             */

namespace {

/* The entries of `dir` matching `pattern` ("." and ".." excluded),
** directories included.  False when the directory cannot be read (reported
** unless `quiet`). */
bool listEntries(_GsvRec* gsv, const std::string& dir, const char* pattern,
                 bool quiet, std::vector<std::string>* out) {
  // The mask is changed only for a quiet call and restored under the same condition, so the two
  // tests must stay paired.
  unsigned old = quiet ? MsgClassPushMask(gsv, 2) : 0;
  IoDirScan* scan = nullptr;
  int r = MSG_FAIL;
  if (IO_diropen(gsv, &scan, dir.c_str(), pattern, IO_DIR_WITHDIRS) == 0) {
    // All names are collected and the scan closed before the caller removes anything. Deletion
    // thus cannot disturb the listing, and a deep recursion holds no directory handle per level.
    char entry[IO_PATH_SIZE];
    while ((r = IO_dirread(gsv, scan, entry)) == 0) out->push_back(entry);
    IO_dirclose(gsv, scan);
  }
  if (quiet) MsgClassPushMask(gsv, old);
  // Only -1, the regular end, is success. After a failure the names read so far are still in the
  // vector.
  return r == -1;
}

/* Removes one entry; `quiet` suppresses the reports.  0 / -2. */
int rmEntry(_GsvRec* gsv, const std::string& path, bool quiet, bool recursive,
            bool files_only) {
  struct stat st;
  // lstat describes a link itself, so a link to a directory never reaches the recursive branch
  // below.
  if (IO_sys()->lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0; /* already gone */
    /* Not known what it is (its folder may not be searchable): it stays. */
    if (!quiet) MSG_message(gsv, MC_ERROR, MN_IO_RM_FILE, path.c_str());
    return MSG_FAIL;
  }
  if (S_ISDIR(st.st_mode)) {
    // A directory that is not to be removed is passed over without a message and without counting
    // as a failure.
    if (!recursive || files_only) return 0;
    int rc = 0;
    std::vector<std::string> entries;
    if (!listEntries(gsv, path, "*", quiet, &entries)) rc = MSG_FAIL;
    for (const auto& e : entries)
      if (rmEntry(gsv, e, quiet, true, false) != 0) rc = MSG_FAIL;
    // Tried even when some entries could not be removed. It then fails because the directory is
    // not empty, so one stubborn file is followed by a report for each directory above it within
    // the tree.
    if (IO_sys()->rmdir(path.c_str()) != 0) {
      if (!quiet) MSG_message(gsv, MC_ERROR, MN_IO_RM_DIR, path.c_str());
      rc = MSG_FAIL;
    }
    return rc;
  }
  /* A symbolic link is removed itself, never what it points to. */
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    if (!quiet) MSG_message(gsv, MC_ERROR, MN_IO_RM_NOTFILE, path.c_str());
    return MSG_FAIL;
  }
  if (IO_sys()->unlink(path.c_str()) != 0) {
    if (!quiet) MSG_message(gsv, MC_ERROR, MN_IO_RM_FILE, path.c_str());
    return MSG_FAIL;
  }
  return 0;
}

int rmMatching(_GsvRec* gsv, const std::string& dir, const char* pattern,
               bool quiet, bool recursive, bool files_only) {
  std::vector<std::string> entries;
  if (STR_wildcard_test(gsv, pattern, -1) < 0) {
    /* Not a valid pattern ("a{b", "x]"): the name stands for itself, so
    ** that such a file can be removed rather than silently matching
    ** nothing. */
    std::string path = dir == "/" ? "/" + std::string(pattern)
                                  : dir + "/" + pattern;
    return rmEntry(gsv, path, quiet, recursive, files_only);
  }
  // A listing that broke off makes the result a failure, but the entries found before that are
  // still removed.
  int rc = listEntries(gsv, dir, pattern, quiet, &entries) ? 0 : MSG_FAIL;
  for (const auto& e : entries)
    if (rmEntry(gsv, e, quiet, recursive, files_only) != 0) rc = MSG_FAIL;
  return rc;
}

}  // namespace

int IO_rm(_GsvRec* gsv, int count, const char* const* names, int quiet,
          int recursive) {
  if (UTL_yield(gsv, 2) != 0) return MSG_FAIL;
  int rc = 0;
  // A failure is remembered and the remaining names are still handled. A null entry ends the array
  // early.
  for (int i = 0; i < count && names && names[i]; i++) {
    std::string full = importName(gsv, names[i]);
    std::string dir, pattern;
    splitName(full, &dir, &pattern);
    // A name with no last step selects nothing and is skipped without affecting the result.
    if (pattern.empty()) continue;
    if (rmMatching(gsv, dir, pattern.c_str(), quiet != 0, recursive != 0,
                   false) != 0)
      rc = MSG_FAIL;
  }
  return rc;
}

int IO_rmpattern(_GsvRec* gsv, const char* dir, const char* pattern) {
  if (UTL_yield(gsv, 2) != 0) return MSG_FAIL;
  // Quiet, not recursive and files only, so subdirectories that match are left in place without an
  // error. Unlike in IO_rm, the directory is used as given, without import.
  return rmMatching(gsv, dir && *dir ? dir : ".",
                    pattern && *pattern ? pattern : "*", true, false, true);
}

int IO_rmstar(_GsvRec* gsv, const char* dir) {
  return IO_rmpattern(gsv, dir, "*");
}

/* ------------------------------------------------------------------ */
/* System services                                                     */

int IO_getcwd(_GsvRec* gsv, char** out, char* buf) {
  if (out) *out = nullptr;
  // The buffer must hold 256 bytes; a longer current directory fails here and is not cut.
  if (!getcwd(buf, 256)) {
    MSG_message(gsv, MC_ERROR, MN_IO_GETCWD);
    return MSG_FAIL;
  }
  if (out) *out = buf;
  return 0;
}

int IO_chdir(_GsvRec* gsv, const char* path) {
  if (UTL_yield(gsv, 2) != 0) return MSG_FAIL;
  // The working directory belongs to the whole process, so relative names in other threads change
  // meaning too.
  if (!path || chdir(path) != 0) {
    MSG_message(gsv, MC_ERROR, MN_IO_CHDIR, path ? path : "");
    return MSG_FAIL;
  }
  return 0;
}

int IO_rmdir(_GsvRec* gsv, const char* path) {
  if (UTL_yield(gsv, 2) != 0) return MSG_FAIL;
  if (!path || IO_sys()->rmdir(path) != 0) {
    MSG_message(gsv, MC_ERROR, MN_IO_RMDIR, path ? path : "");
    return MSG_FAIL;
  }
  return 0;
}

int IO_mkdir(_GsvRec* gsv, const char* path) {
  if (UTL_yield(gsv, 2) != 0) return MSG_FAIL;
  // Bits set in the task's mask are taken out: a mask of 022 gives mode 0755.
  mode_t mode = 0777 & ~static_cast<mode_t>(UTL_task_cmask(gsv));
  if (!path || IO_sys()->mkdir(path, mode) != 0) {
    MSG_message(gsv, MC_ERROR, MN_IO_MKDIR, path ? path : "");
    return MSG_FAIL;
  }
  return 0;
}

long IO_getpid() { return static_cast<long>(getpid()); }

int64_t IO_kbytes_of(uint64_t fragments, uint64_t fragsize) {
  // A size of zero is counted as 1024, which also keeps the division below from dividing by zero.
  if (fragsize == 0) fragsize = 1024;
  uint64_t kb;
  // Dividing the units first avoids a large byte count. Ten fragments of 4096 bytes give 10 * 4 =
  // 40; three of 512 give 3 / 2 = 1, rounded down.
  if (fragsize < 1024)
    kb = fragments / (1024 / fragsize);
  else
    kb = fragments * (fragsize / 1024);
  return kb > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)kb;
}

int IO_kbytes_free(_GsvRec* gsv, const char* path, int64_t* kbytes) {
  *kbytes = 0;
  if (UTL_yield(gsv, 2) != 0) return MSG_FAIL;
  struct stat st;
  // Checked ahead of the space query so that a missing path gets its own message.
  if (!path || IO_sys()->stat(path, &st) != 0) {
    MSG_message(gsv, MC_ERROR, MN_IO_KB_NOPATH, path ? path : "");
    return MSG_FAIL;
  }
  struct statvfs vfs;
  if (statvfs(path, &vfs) != 0) return sysFail(gsv, "statvfs", path, errno);
  // f_bavail is counted in units of f_frsize; f_bsize stands in when the file system reports zero
  // there. f_bavail leaves out blocks reserved for privileged users.
  uint64_t frsize = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  *kbytes = IO_kbytes_of(vfs.f_bavail, frsize);
  return 0;
}

int IO_permissions(_GsvRec* gsv, const char* path, int flags) {
  (void)gsv;
  int mode = 0;
  // The flag values differ from the system's own constants, so each one is translated.
  if (flags & IO_PERM_READ) mode |= R_OK;
  if (flags & IO_PERM_WRITE) mode |= W_OK;
  if (flags & IO_PERM_EXEC) mode |= X_OK;
  // No known flag, or a null path, gives -2, which keeps a bad request apart from a refused access
  // at -1.
  if (mode == 0 || !path) return MSG_FAIL;
  return IO_sys()->access(path, mode) == 0 ? 0 : -1;
}
