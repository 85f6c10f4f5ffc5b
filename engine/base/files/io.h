// File access: portable names, directory lists, the install-tree search,
// plain files over containers, record locks and temporary names.
//
// Names. The engine writes every file name in one portable form: "/"
// separators, runs of separators collapsed, no "." steps and no
// "dir/.." pairs where they can be removed. Local and portable forms are
// the same on this platform, so export copies.
//
// Buffers. Every out-parameter that receives a path is a caller buffer of
// IO_PATH_SIZE bytes. A result that would not fit is an error (message
// -31922 with the name), never a cut name.
//
// Plain files. A file opened by IO_open (or GUIO_open) is a container of
// class 2 ("UIO"): its handle is 2 << 24 | slot, where the slot (1..65535)
// indexes a process-wide table of platform file descriptors, so a
// descriptor above 65535 never aliases another file. Handles of every
// other kind (mode flag 128: pooled and cached files) are served by the
// container package through the kernel record's hooks.
//
// Locks. IO_lock_set takes an exclusive lock on a lock file (whole file)
// or on the first two bytes of a caller's plain-file handle. Locks are
// open-file-description locks: two kernel records of one process exclude
// each other exactly as two processes do, and closing an unrelated
// descriptor of the same file keeps the lock. A process-wide registry
// tells a kernel record that it already holds a lock itself.
//
// Temporary names are "t<tag><major>.<minor>": a hexadecimal tag chosen per
// process and two three-letter base-26 trailers from a process-wide
// counter, so two kernel records or threads never receive the same name.
#ifndef ZEL_ENGINE_BASE_IO_H
#define ZEL_ENGINE_BASE_IO_H

#include <cstddef>
#include <cstdint>

struct _GsvRec;
struct VctFtab;
struct VctAttr;

enum { IO_PATH_SIZE = 1024 };  // size of every path out-buffer

// Open-mode bits of IO_open / GUIO_open / unxgio_open.
enum : unsigned {
  IO_MODE_READ = 0,      // read-only
  IO_MODE_RDWR = 1,      // read-write, creating the file
  IO_MODE_CREATE = 2,    // read-write, creating and truncating
  IO_MODE_READ3 = 3,     // read-only
  IO_MODE_UNPROT = 8,    // permissions 0666 after opening
  IO_MODE_EXCL = 64,     // exclusive creation (fails when the file exists)
  IO_MODE_POOLED = 128,  // IO_open: pooled file with block cache (class 65)
  IO_MODE_QUIET = 0x8000,  // no message when the open fails
};

// A directory list: each node's text ends in "/".
struct PathList {
  PathList* next;
  char* dir;
};

// --- Names -----------------------------------------------------------------

// 1 when the name starts with "/" or "\\".
int IO_is_abs(const char* path);
// 1 when the path names a directory (a trailing "/" is allowed).
int IO_isdir(_GsvRec* gsv, const char* path);
// Index of the last "/" or "\\", or -1; the directory part's length is that
// index.
int IO_leadpath(_GsvRec* gsv, const char* path);
// The part after the last separator.
const char* IO_getfname(_GsvRec* gsv, const char* path);
// The file name without directory and extension, kept in the file-access
// record until the next call.
const char* IO_getroot(_GsvRec* gsv, const char* path);
// Pointer to the "." that begins the extension of the last component, or to
// the terminating NUL.
const char* IO_get_extension(_GsvRec* gsv, const char* path);
char* IO_get_extension(_GsvRec* gsv, char* path);
// Adds "." + extension to `path` (a buffer of IO_PATH_SIZE) when it has
// none; with `force` the old extension is replaced. 0, or -2 when too long.
int IO_add_extension(_GsvRec* gsv, char* path, const char* extension,
                     int force);
// Portable form of `name` into `out`: "\\" becomes "/", runs of separators
// collapse (except at the start), then IO_fname_fixup. 1 on success, 0 when
// the result does not fit (message -31922).
int IO_fname_import(_GsvRec* gsv, const char* name, char* out);
// The local form of a portable name (a copy). 1 on success, 0 when too long.
int IO_fname_export(_GsvRec* gsv, const char* name, char* out);
// Removes "./" steps, runs of "/" (not at the start) and "dir/.." pairs in
// place; drops a trailing "/." from paths of four or more characters.
void IO_fname_fixup(_GsvRec* gsv, char* path);
// The parent directory of `path` into `out`. Returns the result's length
// (0 only for an empty result).
int IO_fname_getparent(_GsvRec* gsv, const char* path, char* out);
// `name` joined to the directory part of `base`, fixed up (an absolute name
// is taken as it is). 0, or -2 when the result does not fit.
int IO_rootcat(_GsvRec* gsv, const char* base, const char* name, char* out);

// --- Directory lists -------------------------------------------------------

// Takes the next directory from a text list (elements separated by white
// space or ":", optionally quoted with " or '), imports it and adds "/".
// 0, or -1 at the end of the text, -2 when an element is too long.
int IO_path_walk_ascii(_GsvRec* gsv, const char** cursor, char* out);
// Builds a list from text; relative elements are taken relative to the
// directory of `base` (a file name, or a directory written with a trailing
// "/"; null or empty: the current directory). With `check`, an element that is no directory is
// message -31926, is left out, and makes the result 1. Else 0 (-2 no
// memory or a name too long).
int IO_path_from_ascii(_GsvRec* gsv, const char* text, const char* base,
                       PathList** out, int check);
// Appends a directory ("/" added when missing) unless the same text is
// already present; prepending does not check. 0 / -2.
int IO_path_append(_GsvRec* gsv, PathList** list, const char* dir);
int IO_path_prepend(_GsvRec* gsv, PathList** list, const char* dir);
void IO_path_free(_GsvRec* gsv, PathList** list);
// The next directory of the list joined with `name`, advancing *cursor.
// 0, or -1 at the end.
int IO_path_walk(_GsvRec* gsv, const PathList** cursor, const char* name,
                 char* out);
// The first existing file `name` along the list. 0 found, -2 not found.
int IO_path_find(_GsvRec* gsv, const PathList* list, const char* name,
                 char* out);
// Blank-separated text of the list (elements with blanks quoted), a copy
// that the caller frees with IO_free_text. Null for an empty list.
char* IO_path_make_ascii(_GsvRec* gsv, const PathList* list);
void IO_free_text(_GsvRec* gsv, char* text);

// --- Search ----------------------------------------------------------------

// Finds `name`; `out` (IO_PATH_SIZE) is always filled. Modes:
//   0 absolute name as is, else relative to base's directory (no test)
//   1 relative to base; must exist
//   2 database: the directory form d/x/x.e, then d/x.e, relative to base,
//     then the same along the data path
//   3 relative to base, else along the data path
//   4 along the system data path; names shorter than 4 characters get
//     "zel10." in front
//   5 along the program path, with the same rule
// An absolute name in modes 1-5 only has to exist. 0 found, -2 not found.
int IO_findfile(_GsvRec* gsv, const char* base, const char* name, char* out,
                int mode);
// The same with `list` as the data path.
int IO_findfile_new_path(_GsvRec* gsv, const char* base, const char* name,
                         const PathList* list, char* out, int mode);

// Accessors of the file-access record.
int IO_set_progname(_GsvRec* gsv, const char* argv0);
const char* IO_get_progname(_GsvRec* gsv);
// Replaces the data path (relative to the directory of base); 1 when an
// element is no directory, -2 on failure, else 0.
int IO_set_datapath(_GsvRec* gsv, const char* text, const char* base);
const PathList* IO_get_datapath(_GsvRec* gsv);
int IO_set_progpath(_GsvRec* gsv, const char* text, const char* base);
const PathList* IO_get_progpath(_GsvRec* gsv);
const PathList* IO_get_sysdatapath(_GsvRec* gsv);
int IO_set_install_dir(_GsvRec* gsv, const char* dir);
const char* IO_get_install_dir(_GsvRec* gsv);
// The temporary directory must be a directory (else message -31927, -2).
int IO_set_tmpdir(_GsvRec* gsv, const char* dir);
// The temporary directory with a trailing "/", or null when none is set.
const char* IO_get_tmpdir(_GsvRec* gsv);

// 1 when the file opens read-only as a plain-file container (no message).
// While the existence cache is on, the last file found is kept open.
int IO_isfile(_GsvRec* gsv, const char* name);
// Turns the existence cache on or off (off closes the file it holds);
// returns the previous state.
int IO_isfile_cache(_GsvRec* gsv, int on);
// Hands over the read-only plain-file handle the existence cache holds for
// `name` (0 when it holds none, or another name: that one is closed).
uint32_t IO_isfile_cache_take(_GsvRec* gsv, const char* name);
// 1 when the name exists (plain access test), else 0.
int IO_fileexists(_GsvRec* gsv, const char* name);

// Install-tree search at start-up (see io_find.cpp). 0 when an install
// directory was found, 1 when not, -2 when cancelled.
int IO_init_find(_GsvRec* gsv, const char* hint, const char* program,
                 const char* common);

// --- Files over containers -------------------------------------------------

// Opens `name` as a plain-file container (class 2); with mode flag 128 as a
// pooled, cached file (class 65) through the container package. The
// handle, or 0 on failure (reported unless IO_MODE_QUIET).
uint32_t IO_open(_GsvRec* gsv, const char* name, unsigned mode);
int IO_close(_GsvRec* gsv, uint32_t handle);
// At the current position: bytes moved or a negative error.
long IO_read(_GsvRec* gsv, uint32_t handle, void* buf, long length);
long IO_write(_GsvRec* gsv, uint32_t handle, const void* buf, long length);
// New position (origin 0 start, 1 current, 2 end) or a negative error.
long IO_lseek(_GsvRec* gsv, uint32_t handle, long offset, int origin);
// Commits the data to the file. 0 / negative.
int IO_flush(_GsvRec* gsv, uint32_t handle);
long IO_filelength(_GsvRec* gsv, uint32_t handle);

// Each first asks UTL_yield(gsv, 3), which can cancel with -2.
// Unlinks; a failure issues `message` with the name unless it is 0. A
// missing file with message 0 gives 0.
int IO_delete(_GsvRec* gsv, const char* name, int message);
// Replaces `to` by `from` atomically (a copy only across file systems).
// Failure: message -31934 with both names, -2.
int IO_rename(_GsvRec* gsv, const char* from, const char* to);
// Permissions 0666.
int IO_unprotect(_GsvRec* gsv, const char* name);
// Modification time as a VDATE (seconds since 1904). 0, or -2 (date 0).
int IO_filevdate(_GsvRec* gsv, const char* name, uint32_t* date);

// --- Locks -----------------------------------------------------------------

// Exclusive lock: with handle > 0 on its first two bytes, else on the whole
// file `path` (opened for writing, which must exist). A refusal is retried
// after IoBackoff's waits for up to `retries` x 250 ms in all; a lock this
// kernel record already holds fails at once. 0, or -2 (message -32000 with
// (1, path) unless quiet).
int IO_lock_set(_GsvRec* gsv, const char* path, long handle, int retries,
                int quiet);
// Releases a lock of this kernel record (unlock retried 100 ms apart) and
// closes what IO_lock_set opened. 0, or -2 (message -31999 unless quiet).
int IO_lock_reset(_GsvRec* gsv, const char* path, long handle, int retries,
                  int quiet);
// 0 when someone (this process or another) holds the lock, -2 when the file
// is missing or nobody holds it.
int IO_lock_test(_GsvRec* gsv, const char* path, long handle);
// Releases every lock of this kernel record (engine shutdown).
void IO_lock_release_all(_GsvRec* gsv);
// Sleeps; a yield callback may cut the sleep short (0 is returned then).
int IO_sleep(_GsvRec* gsv, long microseconds);

// The waits between the tries of something held by another (a lock, a
// journal being committed): the first IO_BACKOFF_FIRST_US, each next twice
// the one before, at most IO_BACKOFF_MAX_US, and never more than
// `budget_us` in all (the last wait is cut to what is left). A holder that
// lets go soon is seen within a few milliseconds, one that holds on is
// asked about as seldom as a fixed 250 ms step would ask, and the whole
// wait is the budget. Counted by the waits asked for, not by the clock.
enum : long { IO_BACKOFF_FIRST_US = 1000, IO_BACKOFF_MAX_US = 250000 };
class IoBackoff {
 public:
  explicit IoBackoff(long budget_us) : left_(budget_us > 0 ? budget_us : 0) {}
  // The next wait in microseconds (0: the budget is spent), taken from the
  // budget.
  long next();
  // Sleeps the next wait (IO_sleep); false, without sleeping, once the
  // budget is spent.
  bool wait(_GsvRec* gsv);

 private:
  long left_;
  long step_ = IO_BACKOFF_FIRST_US;
};

// --- Temporary names -------------------------------------------------------

// A name that does not exist yet, in the temporary directory (IO_gentmp),
// next to `path`, or in `dir` (empty or null: the temporary directory). The
// text is kept in the file-access record until the next call; null when no
// name can be made. Names have no extension and never repeat in a process,
// so the files "<name>.<ext>" of a database made under one are its own.
const char* IO_gentmp(_GsvRec* gsv);
const char* IO_gentmp_nextto(_GsvRec* gsv, const char* path);
const char* IO_gentmp_in(_GsvRec* gsv, const char* dir);
// Creates a new, empty file under a temporary name, exclusively, so that no
// other engine, thread or process can be handed the same file: next to
// `nextto`, or in the temporary directory when it is null. The read-write
// plain-file handle (0 when no file could be created, quietly); *name (if
// given) points to the name, kept as IO_gentmp keeps it.
uint32_t IO_gentmp_create(_GsvRec* gsv, const char* nextto, const char** name);
// For tests: the number of the next temporary name (process-wide).
void IO_gentmp_counter_set(uint32_t n);
// Three base-26 letters for 0..17575 into `out` (4 bytes). 0 / -2.
int IO_trailer(_GsvRec* gsv, int n, char* out);
// The number of a trailer (leading "." skipped, case-insensitive); -1 when
// it is not one.
int IO_untrailer(_GsvRec* gsv, const char* text);
// Cyclic compare of two trailer numbers: 0 equal, 1 when a is the newer,
// -1 when b is.
int IO_trailercmp(int a, int b);

// --- Generic and Unix drivers ----------------------------------------------

// The "UIO" driver table for the container package (open, close, read,
// write, get size, seek, sync; other slots are left to the defaults).
extern const VctFtab GUIO_ftab;

// Opens a plain file through `driver` (GUIO_ftab when null) and returns
// class byte << 24 | slot. 0, or a negative error (message -32496 unless
// mode has 0x8000). Lack of handles shrinks the pool and retries (5 tries).
int GUIO_open(_GsvRec* gsv, const VctFtab* driver, unsigned class_byte,
              uint32_t* out, const char* path, unsigned mode, unsigned flags,
              const VctAttr* attrs);
int GUIO_close(_GsvRec* gsv, const VctFtab* driver, uint32_t handle);
long GUIO_read(_GsvRec* gsv, const VctFtab* driver, uint32_t handle,
               long offset, void* buf, long length);
long GUIO_write(_GsvRec* gsv, const VctFtab* driver, uint32_t handle,
                long offset, const void* buf, long length);
long GUIO_seek(_GsvRec* gsv, const VctFtab* driver, uint32_t handle,
               long offset, int origin);
long GUIO_getsize(_GsvRec* gsv, const VctFtab* driver, uint32_t handle);
int GUIO_sync(_GsvRec* gsv, const VctFtab* driver, uint32_t handle,
              unsigned flags);

// Raises the open-file soft limit to `pages` (or to the hard limit when
// pages is 0 or above it), never lowering it. The limit, or -2 (message 22).
int UNXGIO_initialize(_GsvRec* gsv, long pages);
// Driver operations on slots. Offset -1 transfers at the current position
// (and moves it); another offset leaves the current position unchanged. Open returns 0 or -32490 (no handles)
// or -2; sync commits only with flag 4.
int unxgio_open(_GsvRec* gsv, uint16_t* slot, const char* path,
                unsigned mode, unsigned flags);
int unxgio_close(_GsvRec* gsv, uint16_t slot);
long unxgio_read(_GsvRec* gsv, uint16_t slot, long offset, void* buf,
                 long length);
long unxgio_write(_GsvRec* gsv, uint16_t slot, long offset, const void* buf,
                  long length);
long unxgio_seek(_GsvRec* gsv, uint16_t slot, long offset, int origin);
long unxgio_getsize(_GsvRec* gsv, uint16_t slot);
int unxgio_sync(_GsvRec* gsv, uint16_t slot, unsigned flags);
int unxgio_truncate(_GsvRec* gsv, uint16_t slot, long size);
// The platform descriptor of a plain-file handle, or -1.
int IO_handle_fd(uint32_t handle);

// --- Package start and stop ------------------------------------------------

// Creates the file-access record (no-op when it exists). 0 / -2.
int IO_initialize(_GsvRec* gsv);
// Closes the existence cache and lock files and frees the record.
void IO_destroy(_GsvRec* gsv);
// Registers file access with the kernel's start-up (files, install-tree
// search, existence cache) and fills the utility callbacks 0-10.
void IO_register_package();

#endif  // ZEL_ENGINE_BASE_IO_H
