// The plug-in's own operating-system layer ("Vos"): buffered files, heaps,
// paths and strings. The INI files, the name spaces and the templates are
// built on it; it is independent of the engine's heaps and files.
//
// Files. A _VosFile holds a descriptor, a cached position (VOS_POS_UNSET for
// the standard streams and after an unknown move), and one 1024-byte buffer
// that serves either reading (VosFileGets) or writing (VosFilePuts): the
// first of those calls fixes the direction and using the record the other
// way is VOS_BADARG. Every descriptor the system hands out is valid,
// descriptor 0 included (a server whose stdin is closed gets 0 from open);
// records over the standard streams are marked so that closing them leaves
// the stream open. System calls go through the engine's platform table
// (IO_sys), so tests can fail any of them.
//
// Line reading: a line ends at a line feed; the line feed and a carriage
// return just before it are not part of the line. A line longer than the
// caller's n bytes comes in pieces: VOS_MORE with n bytes, then the rest. A
// last line without line feed is still a line.
//
// Heaps. A named heap keeps its blocks on a ring (two links and the size in
// a 32-byte header, so user bytes stay 16-byte aligned); destroying the heap
// frees every block. A null heap is the process heap: plain calloc, realloc
// and free, no bookkeeping (a grown block's new tail is not cleared there).
// Blocks of a named heap are zero-filled, also the tail a realloc adds. A
// block is freed with the heap it came from. Heaps are not locked: each has
// one user at a time.
//
// Paths use "/" only; trailing separators are ignored. Functions that give a
// string write it into the caller's buffer of `size` bytes and return it, or
// return null when the result is empty or does not fit.
//
// Strings: VosStrHash is the case-insensitive 16-bit hash every name lookup
// of the service layer compares before comparing the names.
#ifndef QSEARCH_SERVER_UTILITY_VOS_H
#define QSEARCH_SERVER_UTILITY_VOS_H

#include <strings.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Results of the file functions.
inline constexpr int VOS_OK = 0;
inline constexpr int VOS_NOMEM = -1001;    // no memory
inline constexpr int VOS_BADARG = -1002;   // bad argument or mode
inline constexpr int VOS_OPENFAIL = -1003; // open failed
inline constexpr int VOS_READERR = -1004;  // read error
inline constexpr int VOS_WRITEERR = -1005; // write error
inline constexpr int VOS_MORE = 1001;      // line longer than the buffer
inline constexpr int VOS_EOF = -1;         // VosFileGets at the end

inline constexpr int64_t VOS_POS_UNSET = -2;
inline constexpr size_t VOS_FILE_BUFSIZE = 1024;

// VosFileOpen modes.
enum : int {
  VOS_OPEN_READ = 0,      // read only
  VOS_OPEN_UPDATE = 1,    // read and write, created when missing
  VOS_OPEN_TRUNCATE = 2,  // read and write, created or truncated
};

struct _VosFile {
  int fd;
  int64_t pos;     // cached position, VOS_POS_UNSET when unknown
  char* buf;       // the line buffer (VOS_FILE_BUFSIZE bytes), made on use
  size_t fill;     // reading: bytes valid; writing: bytes pending
  size_t rpos;     // reading: next byte of the buffer
  unsigned mode;   // 0, VOS_MODE_WRITING or VOS_MODE_READING
  bool stdio;      // over a standard stream: closing leaves it open
};
inline constexpr unsigned VOS_MODE_WRITING = 0xFC13;
inline constexpr unsigned VOS_MODE_READING = 0xFC14;

// 1 for a regular file whose status can be read, else 0.
int VosFileExists(const char* path);
// A record over stdin, stdout or stderr (n = 0, 1, 2); other n: VOS_BADARG.
int VosFileStdio(_VosFile** out, int n);
// Opens `path` in `mode` (VOS_OPEN_*); new files get 0666 less the umask.
// 0, VOS_BADARG, VOS_NOMEM or VOS_OPENFAIL (*out is then null).
int VosFileOpen(_VosFile** out, const char* path, int mode);
// Flushes pending output, closes the descriptor (not a standard stream's),
// frees the record. 0, or VOS_WRITEERR when the flush fell short (the
// record is freed all the same); VOS_BADARG for null.
int VosFileClose(_VosFile* file);
// With offset >= 0 and a known position that differs, seeks first (-1 when
// the seek lands elsewhere); then reads up to n bytes. Returns the count as
// the system gives it (0 at the end, negative on error). Unbuffered: do not
// mix with VosFileGets on one record.
ssize_t VosFileRead(_VosFile* file, int64_t offset, size_t n, void* buffer);
ssize_t VosFileWrite(_VosFile* file, int64_t offset, size_t n,
                     const void* buffer);
// The end offset (the position is kept); negative on error.
int64_t VosFileSize(_VosFile* file);
int64_t VosFileTell(_VosFile* file);
int64_t VosFileSeek(_VosFile* file, int64_t offset, int whence);
// Reads one line into buffer (n + 1 bytes: n of text and the NUL); the
// length goes to *length (may be null). 0 for a line, VOS_MORE when n bytes
// came without reaching the line's end (the rest follows), VOS_EOF at the
// end, VOS_BADARG (n < 1, null argument, a record in writing mode),
// VOS_NOMEM, VOS_READERR.
int VosFileGets(_VosFile* file, char* buffer, ptrdiff_t n, size_t* length);
// Writes `text` (n bytes; n < 0: its length; null: an empty line) and a
// line feed. 0, VOS_BADARG (a record in reading mode), VOS_NOMEM,
// VOS_WRITEERR (the pending bytes are dropped).
int VosFilePuts(_VosFile* file, const char* text, ptrdiff_t n);
// Writes pending output of a record in writing mode. 0 / VOS_WRITEERR.
int VosFileFlush(_VosFile* file);
// The include path of a template: `name` taken as it stands when it starts
// with "/" or its second character is "/"; else the folder of `current`
// (up to its last "/", the last character not counted), a "/" and `name`.
// A name starting with a blank, a current path without "/", or a result
// that does not fit `size` bytes: VOS_BADARG. `base` is not used.
int VosFileBuildRelPath(const char* base, const char* current,
                        const char* name, char* out, size_t size);

// ---- Heaps ------------------------------------------------------------
inline constexpr size_t VOS_HEAP_NAME_MAX = 15;

struct _VosBlock;  // header ahead of each block of a named heap
struct _VosHeap {
  char name[VOS_HEAP_NAME_MAX + 1];
  _VosBlock* ring;  // one block of the ring, null when empty
};

// A new empty heap named by the first 15 characters of `name` ("Heap" for
// null or ""). 0 / VOS_NOMEM / VOS_BADARG.
int VosHeapCreate(_VosHeap** out, const char* name);
// Frees every block and the heap.
void VosHeapDestroy(_VosHeap* heap);
// A zero-filled block of `size` bytes; null when out of memory.
void* VosHeapAlloc(_VosHeap* heap, size_t size);
// A null block is allocated; otherwise resized keeping the content. Null
// when out of memory (the old block is kept).
void* VosHeapRealloc(_VosHeap* heap, void* block, size_t size);
// Nothing for a null block.
void VosHeapFree(_VosHeap* heap, void* block);
// A copy of `text` in the heap; null for null text or no memory.
char* VosHeapStrCpy(_VosHeap* heap, const char* text);
// Copies n bytes, also between overlapping areas; nothing when n <= 0.
void VosMemMove(void* to, const void* from, ptrdiff_t n);

// ---- Paths ------------------------------------------------------------
char* VosPathGetName(const char* path, char* out, size_t size);
char* VosPathGetParent(const char* path, char* out, size_t size);
// Appends "/" unless `path` (a buffer of `size` bytes) ends with it, then
// `child` without a leading "/". Returns path, or null when it would not
// fit (path unchanged).
char* VosPathAddChild(char* path, size_t size, const char* child);
char* VosPathGetExtension(const char* path, char* out, size_t size);
int VosPathIsAbsolute(const char* path);
// Equal component by component; letter case counts.
int VosPathIsEqual(const char* a, const char* b);
int VosPathExists(const char* path);
int VosPathIsDir(const char* path);
// The negation of VosPathIsDir: a missing path counts as a file.
int VosPathIsFile(const char* path);
int64_t VosPathGetSize(const char* path);
// Status-change and modification time in seconds; 0 for a missing path.
int64_t VosPathGetCreationDate(const char* path);
int64_t VosPathGetModDate(const char* path);
// Removes the file. 0 (whatever happened); VOS_BADARG for null.
int VosPathDelete(const char* path);
// The MIME type of the path's extension; null when none or unknown.
const char* VosPathGetMimeType(const char* path, char* out, size_t size);
// directory/prefix + five random letters + "." + extension, drawn again
// while such a path exists.
char* VosPathGetUnique(const char* directory, const char* prefix,
                       const char* extension, char* out, size_t size);
// The relative path from one absolute path to another (components compare
// ignoring case); null unless both are absolute.
char* VosPathMakeRelative(const char* from, const char* to, char* out,
                          size_t size);
// A fixed 2048000 for any path, 0 for null.
int64_t VosPathGetFreeSpace(const char* path);

// ---- Strings ----------------------------------------------------------
int VosStrCmp(const char* a, const char* b);
int VosStrCmpN(const char* a, const char* b, size_t n);
int VosStrCaseCmp(const char* a, const char* b);
int VosStrCaseCmpN(const char* a, const char* b, size_t n);
// 0 for null.
size_t VosStrLen(const char* s);
char* VosStrCpy(char* to, const char* from);
char* VosStrCat(char* to, const char* from);
char* VosStrToLower(char* s);
char* VosStrToUpper(char* s);
char* VosStrRev(char* s);
// The standard tokenizer, with the caller's state (thread-safe).
char* VosStrTok(char* s, const char* delim, char** state);
long VosStrToInt(const char* s);
double VosStrToFloat(const char* s);
const char* VosStrGetEnv(const char* name);
const char* VosStrStr(const char* text, const char* what);
// Narrows (*text, *length) past leading and trailing blanks, tabs and
// carriage returns; the text itself is not changed.
void VosStrStripWhite(const char** text, size_t* length);
// Trimming of blanks, tabs, line feeds and carriage returns: TrimR cuts the
// end in place, TrimL returns a pointer past the start, Trim does both.
char* VosStrTrimR(char* s);
char* VosStrTrimL(char* s);
char* VosStrTrim(char* s);
// Escapes `in` for a URL into `out` (3 * strlen(in) + 1 bytes): letters,
// digits and ". _ - @ *" stay; with `path` set also "; / ? : & ="; else a
// blank becomes "+"; every other byte becomes "%XX". Returns out.
char* VosUrlEsc(char* out, const char* in, int path);
// The case-insensitive 16-bit hash; the empty text (and null) hash to 1.
int16_t VosStrHash(const char* text);
// Two names equal ignoring case (ASCII), as strcasecmp: the first bytes
// are compared inline, so a chain of name tests costs a call only for the
// names that begin alike.
inline bool VosNameIs(const char* a, const char* b) {
  return (static_cast<unsigned char>(a[0]) | 0x20) == (static_cast<unsigned char>(b[0]) | 0x20) &&
         strcasecmp(a, b) == 0;
}

#endif  // QSEARCH_SERVER_UTILITY_VOS_H
