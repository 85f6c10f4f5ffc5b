// The public interface of knowledge bases: stores of named queries a
// session opens beside its collections (handle type 10).
//
// A knowledge-base handle wraps one knowledge base of the query layer
// (engine/query/kb.h: bindings shared by path, keys "alias:key", map
// files). Opening one puts it in the session's KB array and the
// instance's, so that searches and parses of the session expand the
// carda names it holds; closing it, or freeing its session, takes it out
// again. A map file (".kbm", or a path starting with "@") opens every KB
// it lists: each gets its own handle and the call returns the last.
//
// Every call checks its handle (ZEL_ERR_HANDLE) and record (ZEL_ERR_RECORD) first, as zel.h
// says; texts are in the session's character set.
#ifndef ZEL_ENGINE_API_ZELKB_H
#define ZEL_ENGINE_API_ZELKB_H

#include <cstdint>

#include "engine/api/zel.h"

struct _ZelQueryMapTerm;
struct ZelKBRec;

enum : int32_t { ZEL_KB_OPEN = 0, ZEL_KB_READ = 10, ZEL_KB_CREATE = 11 };

struct _ZelKBOpenArg {
  ZelRecHeader h;
  void* user;         // the caller's data
  const char* path;   // a KB folder or file, or a map file
  int32_t mode;       // ZEL_KB_CREATE makes the folder (and "sysind")
  const char* alias;  // null: the default alias of the path
};
// 0 and *out; ZEL_ERR_FIELD no path or out pointer; ZEL_FAIL after the message.
int ZelKBOpen(ZelSessionRec* session, ZelKBRec** out, const _ZelKBOpenArg* arg);
// Closes the knowledge base. ZEL_OK; ZEL_ERR_HANDLE; ZEL_ERR_TERMINATED.
int ZelKBClose(ZelKBRec* kb);
// The session's (else the root session's) open KB of path: 0 and *out,
// or 0 with *out null when none is open but the path is a KB or map file;
// ZEL_FAIL otherwise.
int ZelKBFromPath(ZelSessionRec* session, const char* path, ZelKBRec** out);

#define ZEL_KB_ALIAS_REFUSED (reinterpret_cast<const char*>(intptr_t(-1)))
#define ZEL_KB_ALIAS_DEFAULT (reinterpret_cast<const char*>(intptr_t(-2)))
struct _ZelKBSetInfoArg {
  ZelRecHeader h;
  void* user;         // null keeps it
  const char* alias;  // null keeps it; ZEL_KB_ALIAS_DEFAULT the default;
                      // else letters, digits, '-' and '_' (ZEL_ERR_POINTER otherwise)
};
// ZEL_OK; ZEL_ERR_HANDLE; ZEL_ERR_RECORD; ZEL_ERR_POINTER a bad alias.
int ZelKBSetInfo(ZelKBRec* kb, const _ZelKBSetInfoArg* arg);

struct _ZelKBGetInfoArg {
  ZelRecHeader h;
  ZelAnyFn cb;  // given: called (shape 10) with the output and the result
  void* cb_arg;
};
struct _ZelKBGetInfoOut {
  ZelRecHeader h;
  ZelKBRec* kb;
  ZelSessionRec* session;
  void* user;
  int32_t mode;      // ZEL_KB_CREATE when read-only, else ZEL_KB_READ
  const char* path;  // exported to the session's character set
  const char* alias;
};
// ZEL_OK; ZEL_ERR_HANDLE; ZEL_ERR_RECORD; ZEL_ERR_POINTER no out pointer and no
// callback; ZEL_ERR_NOMEM.
int ZelKBGetInfo(ZelKBRec* kb, const _ZelKBGetInfoArg* arg, _ZelKBGetInfoOut** out);
// ZEL_OK; ZEL_ERR_RECORD not an output record of ZelKBGetInfo.
int ZelKBGetInfoFree(_ZelKBGetInfoOut* out);

struct _ZelKBSaveQueryArg {
  ZelRecHeader h;
  const char* key;     // required (ZEL_ERR_FIELD)
  const char* query;   // exactly one of query and map terms (ZEL_ERR_FIELD none, ZEL_ERR_POINTER
                       // both)
  uint16_t map_count;  // below 65535
  _ZelQueryMapTerm* const* map_terms;
  void* parser;        // for query; null: the session's default parser
  const char* parent;  // null or "": a top-level key
};
// The query is stored as text of the engine's own syntax. ZEL_ERR_ACCESS read-only;
// ZEL_ERR_POINTER the parent does not exist (after -26551) or the key names another KB.
int ZelKBSaveQuery(ZelKBRec* kb, const _ZelKBSaveQueryArg* arg);

struct _ZelKBDeleteArg {
  ZelRecHeader h;
  const char* key;
  const char* parent;  // null: "$ROOT"
};
// ZEL_ERR_ACCESS read-only; ZEL_ERR_POINTER no such key (after -26552).
int ZelKBDelete(ZelKBRec* kb, const _ZelKBDeleteArg* arg);

// --- Rows, find, browse, outlines -------------------------------------------------

// The value of a row's column (column null: "EXPANSION"), at most max - 1
// characters (max <= 0: all of it), in a new text (ZelKBTextFree) of
// *length characters. ZEL_OK; 1 and a null text when there is no such row; ZEL_ERR_FIELD
// no key or out pointer.
int ZelKBRead(ZelKBRec* kb, const char* key, const char* column, char** text, int32_t max,
              int32_t* length);
// Frees a text of ZelKBRead. ZEL_OK; ZEL_ERR_HANDLE.
int ZelKBTextFree(ZelKBRec* kb, char* text);
// Updates (or adds) the row. ZEL_ERR_FIELD no key; ZEL_ERR_ACCESS a read-only knowledge base.
int ZelKBWrite(ZelKBRec* kb, const char* key, const char* column, const char* text);

// Names that match text: mode 2 (names) or 3 (expansions; the gateway's
// two kinds of find), at most count of them, in a new array freed with
// ZelKBFindFree. ZEL_ERR_FIELD no text or out pointer; ZEL_ERR_UNSUPPORTED another mode, or a
// gateway that finds nothing.
int ZelKBFind(ZelKBRec* kb, const char* text, int32_t mode, int32_t count, char*** names,
              int32_t* found);
// Frees the names of ZelKBFind. ZEL_OK; ZEL_ERR_HANDLE.
int ZelKBFindFree(ZelKBRec* kb, char** names, int32_t found);

struct _ZelKBBrowseArg {
  ZelRecHeader h;
  const char* key;  // where to start (null: the first name)
  int32_t before;   // names to show before it
  int32_t max;      // names to show
};
struct _ZelKBBrowseOut {
  ZelRecHeader h;
  ZelKBRec* kb;
  int32_t index;  // the key's place among names, -1 when absent
  int32_t count;
  char** names;  // exported to the session's character set
};
// ZEL_ERR_UNSUPPORTED a gateway that cannot browse.
int ZelKBBrowse(ZelKBRec* kb, const _ZelKBBrowseArg* arg, _ZelKBBrowseOut** out);
// ZEL_OK; ZEL_ERR_RECORD not an output record of ZelKBBrowse.
int ZelKBBrowseFree(_ZelKBBrowseOut* out);

struct _ZelKBImportOtlArg {
  ZelRecHeader h;
  int32_t mode;      // ZEL_KB_CREATE replaces the set's cardas
  const char* file;  // the outline file (required)
};
// Loads an outline file into a carda-set knowledge base: ZEL_ERR_UNSUPPORTED for another
// gateway; ZEL_ERR_FIELD no file.
int ZelKBImportOtl(ZelKBRec* kb, const _ZelKBImportOtlArg* arg);

struct _ZelKBExportOtlArg {
  ZelRecHeader h;
  int32_t mode;      // 0 or 1 (2 is refused with ZEL_ERR_UNSUPPORTED, others with ZEL_ERR_POINTER)
  const char* file;  // the outline file to write (required, ZEL_ERR_FIELD)
  const char* key;   // null: the whole set; else that carda's tree
};
// Writes the set (or one carda's tree) as an outline file. ZEL_OK; ZEL_ERR_HANDLE;
// ZEL_ERR_RECORD; ZEL_ERR_FIELD no file; ZEL_ERR_UNSUPPORTED; ZEL_ERR_POINTER; ZEL_FAIL.
int ZelKBExportOtl(ZelKBRec* kb, const _ZelKBExportOtlArg* arg);

#endif
