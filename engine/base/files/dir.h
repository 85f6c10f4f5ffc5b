/*
** Directories, file lists and removal.
**
** Directory scans list the entries of one directory whose names match a
** wild-card pattern (str.h wild cards; "." and ".." never), as full paths
** "<directory>/<name>".  An open scan holds an operating-system handle
** borrowed from the file-handle pool of the container package.
**
** File lists expand the file arguments of a program: plain names, list
** files named with a leading "@" (one name per line, "#" comments, names
** in single or double quotes may hold blanks, at most 255 characters) and
** names whose last step holds wild cards.
**
** Removal never follows a symbolic link: a link is removed itself, and a
** recursive removal never descends through one, so nothing outside the
** named tree is touched.
**
** Every directory operation first asks the application's yield callback
** (UTL_yield with reason 2), which can cancel it (-2).
*/
#ifndef ZEL_ENGINE_BASE_DIR_H
#define ZEL_ENGINE_BASE_DIR_H

#include <cstdint>
#include <cstdio>

struct _GsvRec;

enum : int {
  IO_DIR_WITHDIRS = 1, /* IO_diropen: directories are returned too */
  IO_DIR_FIELD = 257,  /* size of the path and pattern fields */
};

/* Permission flags of IO_permissions. */
enum : int { IO_PERM_READ = 4, IO_PERM_WRITE = 2, IO_PERM_EXEC = 8 };

struct IoDirScan {
  void* dir;                  /* the system's directory handle */
  char path[IO_DIR_FIELD];    /* directory ("." when none given) */
  char pattern[IO_DIR_FIELD]; /* pattern ("*" when none given) */
  int flags;                  /* IO_DIR_* */
  bool borrowed;              /* a pool handle is held */
};

/* Opens a scan of `path` (null or "": ".") for names matching `pattern`
** (null or "": "*").  When the system is out of handles, the pool shrinks
** once and the open is retried.  0, or -2 (message -32763). */
int IO_diropen(_GsvRec* gsv, IoDirScan** out, const char* path,
               const char* pattern, int flags);
/* The next matching entry as "<path>/<name>" into `out` (IO_PATH_SIZE
** bytes).  Directories only with IO_DIR_WITHDIRS.  0; -1 at the end (out
** empty); -2 when cancelled or when the listing fails (message -32763). */
int IO_dirread(_GsvRec* gsv, IoDirScan* scan, char* out);
/* Gives the handle back and frees the scan.  0, or -2 (message -32764). */
int IO_dirclose(_GsvRec* gsv, IoDirScan* scan);

/* Called for each entry; a negative result stops the scan. */
typedef int (*IoDirScanFn)(_GsvRec* gsv, void* arg, const char* path,
                           IoDirScan* scan);
/* Calls `fn` for each entry until it returns a negative value.  Returns
** that value, else the last callback result (0 when there was no entry);
** -2 when the directory could not be read. */
int IO_dirscan(_GsvRec* gsv, const char* path, const char* pattern, int flags,
               IoDirScanFn fn, void* arg);
/* The entry's modification date (VDATE).  0 / -2. */
int IO_dir_vdate(_GsvRec* gsv, IoDirScan* scan, const char* path,
                 uint32_t* date);
/* 1 when the directory of `path` lists an entry spelled exactly like its
** file name (case matters even where the file system ignores it), else 0.
** No messages. */
int IO_dir_isfile(_GsvRec* gsv, const char* path);

/* A file list. */
struct IoFlist {
  int left;                 /* names left; -1: names[0] is a list file */
  const char* const* names; /* cursor */
  FILE* listfile;           /* open list file */
  bool listfile_borrowed;
  IoDirScan* scan;          /* open wild-card scan */
  const char* extension;    /* default extension (null: none) */
};

/* Starts a list over `count` names (-1: names[0] names a list file), with
** a default extension for names that have none.  0. */
int IO_flist_init(_GsvRec* gsv, IoFlist* list, int count,
                  const char* const* names, const char* extension);
/* The next name into `out` (IO_PATH_SIZE bytes): 0; -2 when the list is
** exhausted; -3 on an error (reported; the list goes on with the next
** name at the next call). */
int IO_flist_next(_GsvRec* gsv, IoFlist* list, char* out);
/* Releases what an unfinished list holds (open list file or scan). */
void IO_flist_end(_GsvRec* gsv, IoFlist* list);

/* Removes every entry matching each name (wild cards in its last step).
** Files and symbolic links are deleted; directories only with `recursive`,
** emptied first.  Errors are reported unless `quiet`: -31923 a file could
** not be deleted, -31924 an entry is no file, -31925 a directory could not
** be removed.  0, or -2 when anything could not be removed. */
int IO_rm(_GsvRec* gsv, int count, const char* const* names, int quiet,
          int recursive);
/* Deletes the files of `dir` matching `pattern`, silently.  0 / -2. */
int IO_rmpattern(_GsvRec* gsv, const char* dir, const char* pattern);
/* Deletes every file of `dir`, silently.  0 / -2. */
int IO_rmstar(_GsvRec* gsv, const char* dir);

/* The current directory into `buf` (256 bytes); *out points at it.  0, or
** -2 (message -31933). */
int IO_getcwd(_GsvRec* gsv, char** out, char* buf);
int IO_chdir(_GsvRec* gsv, const char* path);  /* -31932 */
int IO_rmdir(_GsvRec* gsv, const char* path);  /* -31930 */
/* Mode 0777 under the task's file-creation mask.  -31931 on failure. */
int IO_mkdir(_GsvRec* gsv, const char* path);
long IO_getpid();

/* Free space available to ordinary users on the file system of `path` (an
** existing file or directory, else message -31232), in kilobytes, 64-bit.
** 0, or -2 (message -32763 when the query fails). */
int IO_kbytes_free(_GsvRec* gsv, const char* path, int64_t* kbytes);
/* Kilobytes in `fragments` fragments of `fragsize` bytes. */
int64_t IO_kbytes_of(uint64_t fragments, uint64_t fragsize);
/* Tests IO_PERM_* with the system's access check: 0 allowed, -1 not, -2
** for no flag. */
int IO_permissions(_GsvRec* gsv, const char* path, int flags);

#endif
