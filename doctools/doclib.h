/*
** doclib.h: the small library shared by the documentation tools namescan and
** buildtoc.  It links nothing of the search engine.
**
** Contents:
**   - tExArray, a growable array.  The caller holds a pointer to the first
**     element; a header with a signature (0xEAEA) lies just before it.  Every
**     operation checks the signature; a wrong one or a null array stops the
**     program through DT_ASSERT, which names the source file and line.
**   - tHashTable, chained buckets keyed by strings, hashed by byte sum.
**   - tAssocArray, a tExArray of element pointers indexed lazily by a hash
**     table from key to position + 1, with a duplicate function that decides
**     which of two elements of the same key stays.
**   - tNode, a named list of keyword/value pairs, and the node file format:
**       name:
**         keyword = value
**     (blank-led lines hold pairs; "#" lines, empty and blank lines are
**     ignored; lines may be of any length).
**   - string, file, directory and pattern-list helpers, extraction of one
**     HTML element's contents, and Error, which prints a message (looked up
**     in set 5 of the catalogue named by MSG_CATALOG_NAME when there is one).
**   - what both tools share beyond that: their start-up (command line
**     "[-m] id", BASE_PATH), directory creation and the titles array.
**
** Conventions: functions return 0 or a small positive note and -1 on failure
** (after reporting through Error); memory comes from malloc and every string
** a node holds is its own copy.  Files are replaced through a temporary file
** in the same directory and a rename, so a failed write never leaves a
** truncated file behind.
*/
#ifndef DOCTOOLS_DOCLIB_H
#define DOCTOOLS_DOCLIB_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

/* ---------------------------------------------------------------- assertions */

/* Stops the program with the source file and line when cond is false. */
#define DT_ASSERT(cond) \
  ((cond) ? (void)0 : DtAssertFail(#cond, __FILE__, __LINE__))
[[noreturn]] void DtAssertFail(const char *cond, const char *file, int line);

/* ---------------------------------------------------------------- messages */

/* Message codes and built-in texts shared by both tools. */
enum {
  ERR_NOMEM = -100,
  ERR_OPEN = -200,
  ERR_READ = -201,
  ERR_WRITE = -202,
  ERR_NONAME = -300,
  ERR_NOKEYWORD = -301,
  ERR_NOSEPARATOR = -302,
  ERR_PAIRBEFORENAME = -303,
};
#define MSG_NOMEM "Not enough memory to run this program."
#define MSG_OPEN "Cannot open file: %s"
#define MSG_READ "Error reading file %s at line %ld."
#define MSG_WRITE "Error writing file %s at line %ld."
#define MSG_NONAME "Missing node name in file %s at line %ld."
#define MSG_NOKEYWORD "Missing keyword in file %s at line %ld."
#define MSG_NOSEPARATOR "Missing keyword=value separator in file %s at line %ld."
#define MSG_PAIRBEFORENAME \
  "Invalid keyword=value before node name in file %s at line %ld."

/* Printed before each message when set: "ProgName: Language: CurrName: ". */
extern const char *ProgName;
extern const char *Language;
extern const char *CurrName;

/* Prints one message on standard error.  With a catalogue named by
** MSG_CATALOG_NAME (opened under LANG, or under USER_LANG when that is set),
** message -code of set 5 replaces format, provided it takes the same
** conversions; otherwise format is used. */
void Error(int code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* ---------------------------------------------------------------- tExArray */

typedef void (*tFreeFunc)(void *firstWord);

/* Creates an array of elements of elemSize bytes with room for initial
** elements (0: 10); it grows by increment (0: 10) and shrinks by decrement
** (0: 50).  freeFunc, when given, is called with the first pointer-sized
** word of an element that is deleted or emptied.  Returns the pointer to
** the first element, or null (elemSize 0 or no memory). */
void *newExArray(size_t elemSize, int initial, int increment, int decrement,
                 tFreeFunc freeFunc);
/* The functions that may move or free the array take its address (e.g. a
** char ***), the others the element pointer itself. */

/* Empties the array, clears its signature, frees it and nulls *array. */
void delExArray(void *array);
/* Inserts a copy of *elem at pos (past the end: at the end).  *array may
** move.  Returns the position or -1 when memory runs out. */
int insertExArray(void *array, const void *elem, int pos);
int appendExArray(void *array, const void *elem);
/* Deletes the element at pos (freeing it first).  Returns pos, or -1 when
** pos is not below the stored count. */
int deleteExArray(void *array, int pos);
void emptyExArray(void *array);
int lengthExArray(const void *array);

/* ---------------------------------------------------------------- tHashTable */

struct tHashBucket {
  char *Name;
  uintptr_t Value; /* 0 means absent to a search */
  tHashBucket *Next;
};

enum { HASH_NOCASE = 1 };

struct tHashTable {
  tHashBucket **Buckets;
  int NumBuckets;     /* at least 10 */
  tFreeFunc FreeFunc; /* called on each nonzero value when emptied */
  int Flags;          /* HASH_NOCASE: keys compare without regard to case */
};

tHashTable *newHashTable(int size, int flags, tFreeFunc freeFunc);
void delHashTable(tHashTable *table);
/* Adds key -> value at the head of its chain (newest found first). 0 or -1. */
int insertHashTable(tHashTable *table, const char *key, uintptr_t value);
/* Removes the newest entry of key; returns its value or 0. */
uintptr_t deleteHashTable(tHashTable *table, const char *key);
uintptr_t searchHashTable(const tHashTable *table, const char *key);
void emptyHashTable(tHashTable *table);
/* Sum of the key's bytes; with HASH_NOCASE upper case counts as lower. */
unsigned hashValue(const char *key, int flags);

/* ---------------------------------------------------------------- tAssocArray */

typedef const char *(*tIndexFunc)(const void *elem);
/* Called with (existing, new): negative replaces existing by new. */
typedef int (*tDupFunc)(const void *existing, const void *newElem);
/* Called with the addresses of two element pointers. */
typedef int (*tCompareFunc)(const void *a, const void *b);
typedef void (*tElemFreeFunc)(void *elem);

struct tAssocArray {
  void **Array;       /* tExArray of element pointers */
  tHashTable *Hash;   /* key -> position + 1 */
  tIndexFunc IndexFunc; /* null: the element is its key string */
  tElemFreeFunc FreeFunc;
  tDupFunc DupFunc;
  int Mapped; /* the hash table is current */
};

tAssocArray *newAssocArray(int initial, int increment, int decrement,
                           int hashSize, int flags, tIndexFunc indexFunc,
                           tElemFreeFunc freeFunc, tDupFunc dupFunc);
void delAssocArray(tAssocArray *array);
/* Inserts elem (which the array then owns), deciding duplicates through
** DupFunc.  Returns the position that holds the key, or -1. */
int insertAssocArray(tAssocArray *array, void *elem);
int replaceAssocArray(tAssocArray *array, const char *key, void *elem);
int deleteAssocArray(tAssocArray *array, const char *key);
int deleteNumAssocArray(tAssocArray *array, int pos);
void *searchAssocArray(tAssocArray *array, const char *key);
int indexAssocArray(tAssocArray *array, const char *key, int *pos);
int lengthAssocArray(const tAssocArray *array);
void **baseAssocArray(const tAssocArray *array);
/* Sorts the elements (stable) with cmp over element addresses. */
void sortAssocArray(tAssocArray *array, tCompareFunc cmp);
int mapAssocArray(tAssocArray *array);
void emptyAssocArray(tAssocArray *array);

/* ---------------------------------------------------------------- nodes */

struct tKeyVal {
  char *Keyword;
  char *Value;
  tKeyVal *Next;
};

struct tNode {
  char *Name;
  tKeyVal *Pairs; /* in insertion order; keywords may repeat */
};

tNode *newNode(const char *name);
void delNode(tNode *node);
/* Renames the node (own copy).  0 or -1. */
int nameNode(tNode *node, const char *name);
/* Index and free functions for an associative array of nodes. */
const char *NodeIndex(const void *node);
void NodeFree(void *node);

int SetKeyValue(tNode *node, const char *keyword, const char *value);
int GetKeyIndex(const tNode *node, const char *keyword);
int GetNextKeyIndex(const tNode *node, const char *keyword, int after);
const char *GetValueAtIndex(const tNode *node, int pos);
const char *GetValue(const tNode *node, const char *keyword);
const char *ReplaceKeyValue(tNode *node, const char *keyword,
                            const char *value);
int NumKeywords(const tNode *node);

/* Duplicate function: by "Version" (a node without one is the lower). */
int CompareNodes(const void *first, const void *second);
/* Sort function over element addresses: by name. */
int OrderNodes(const void *a, const void *b);
/* 0 equal; -1 names differ or one list is longer; 1 a pair differs. */
int EqualNodes(const tNode *a, const tNode *b);
int CompareVersions(const char *a, const char *b);
int CompareVersionComponents(const char *a, size_t alen, const char *b,
                             size_t blen);

typedef int (*tFixupFunc)(tNode *node, void *user);

/* Reads a node file (null: standard input) into array.  Each node is passed
** to fixup (when given) and then inserted.  0, or -1: a file that cannot be
** opened is not reported (the caller reports it); other failures are. */
int ReadNodeFile(const char *path, tAssocArray *array, tFixupFunc fixup,
                 void *user);
/* Writes the array as a node file (null: standard output), replacing the
** file through a temporary file.  0 or -1 (reported). */
int WriteNodeFile(const char *path, tAssocArray *array);

/* ---------------------------------------------------------------- lists */

/* Sorted names of dir (null: ".") that do not begin with "." and match
** pattern (when given); a tExArray of own strings, or null. */
char **ReadDirectory(const char *dir, const char *pattern);
/* The blank-separated words of text as a tExArray of own strings. */
char **ListFromString(const char *text);
/* 1 and *index when name matches a shell pattern of list, else 0. */
int MatchList(const char *name, char **list, int *index);

/* ---------------------------------------------------------------- strings, files */

int stricmp(const char *a, const char *b);
int strnicmp(const char *a, const char *b, size_t n);
/* Dictionary order: only letters, digits and blanks count, case folded. */
int strdictcmp(const char *a, const char *b);
char *newString(const char *text);
char *appendString(char *string, const char *text);
void StripWhitespace(char *s);
void CondenseWhitespace(char *s);
bool IsBlank(int c);

int FileExists(const char *path);
int DirExists(const char *path);
time_t LastModified(const char *path);
/* mkdir -p with mode 0755; each folder of the path, made or found, is synced
** into its parent.  0 or -1. */
int MakeDirPath(const char *path);
/* Syncs the folder that holds path (the current folder when path has no
** "/"), so that a name made or replaced in it survives a power loss.  0,
** or -1. */
int SyncFolderOf(const char *path);

/* Contents of the first element tag of an HTML file in *text (allocated).
** 0 found; 1 not found; 2 not markup; -1 failure (reported). */
int GetHTMLTag(const char *path, const char *tag, char **text);

/* Opens path for reading.  A named pipe, device or directory is never
** waited on or read: null with *notRegular set (report it as a read error
** at line 1).  Null with *notRegular clear when it cannot be opened. */
FILE *OpenRegularFile(const char *path, bool *notRegular);

/* Reads one line of any length (newline kept).  Returns its length, or -1
** at end of file or on error (then *line is kept for reuse). */
long ReadLine(FILE *f, char **line, size_t *cap);

/* A file written to a temporary name beside its final path and renamed over
** it on success. */
struct tSafeFile {
  FILE *File;
  char *TempPath;
  char *FinalPath;
  mode_t Mode; /* given to the file before it is synced and renamed */
};
/* Removes what a killed run left beside path under the temporary names of
** SafeFileOpen (".name.XXXXXX") and of a contents link (".name.link<pid>"). */
void RemoveLeftTemporaries(const char *path);
/* Opens the temporary file (removing those left by killed runs).  When path is a symbolic link, followLink
** chooses what is replaced: the file it points to (keeping that file's
** mode), or the link itself.  0, or -1 (nothing reported). */
int SafeFileOpen(tSafeFile *sf, const char *path, bool followLink);
/* Gives the temporary file its mode, closes and renames it (ok != 0), or
** removes it (ok == 0).  0, or -1 when setting the mode, closing, renaming
** or syncing the folder failed (the file is then removed, the old one kept). */
int SafeFileClose(tSafeFile *sf, int ok);

/* ---------------------------------------------------------------- both tools */

enum {
  ERR_NOCONFIG = -10,
  ERR_MKDIR = -204,
};
#define MSG_NOCONFIG "Configuration parameters not in environment."
#define MSG_MKDIR "Cannot create directory: %s"

/* Start of both tools: reads the command line "[-m] id" (option letters
** "m") and sets ProgName (base name of the program path), Language (LANG)
** and CurrName (id).  Returns 0 with *manual and *id set, or the exit
** status 1 after printing the usage lines or, without BASE_PATH, -10. */
int ToolStart(int argc, char **argv, bool *manual, const char **id);

/* Creates dir and its parents (mode 0755) unless DirExists passes.  0, or
** -1 after reporting -204. */
int EnsureDir(const char *dir);

struct AssocArrayDeleter {
  void operator()(tAssocArray *a) const { delAssocArray(a); }
};
using AssocArrayPtr = std::unique_ptr<tAssocArray, AssocArrayDeleter>;

/* An array of titles nodes keyed exactly by name (room 100, increment 200,
** decrement 400, hash size 100) with the given duplicate function; null
** when memory runs out. */
AssocArrayPtr NewTitlesArray(tDupFunc dup);

#endif
