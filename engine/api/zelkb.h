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
// Every call checks its handle (-11) and record (-10) first, as zel.h
// says; texts are in the session's character set.
#ifndef ZEL_ENGINE_API_ZELKB_H
#define ZEL_ENGINE_API_ZELKB_H

#include <cstdint>

#include "engine/api/zel.h"

struct _ZelQueryMapTerm;
struct ZelKBRec;
struct KbObject;

enum : int32_t { ZEL_KB_OPEN = 0, ZEL_KB_READ = 10, ZEL_KB_CREATE = 11 };

struct _ZelKBOpenArg {
  ZelRecHeader h;
  void* user;         // the caller's data
  const char* path;   // a KB folder or file, or a map file
  int32_t mode;       // ZEL_KB_CREATE makes the folder (and "sysind")
  const char* alias;  // null: the default alias of the path
};
// 0 and *out; -13 no path or out pointer; -2 after the message.
int ZelKBOpen(ZelSessionRec* session, ZelKBRec** out, const _ZelKBOpenArg* arg);
int ZelKBClose(ZelKBRec* kb);
// Opens the KB (or map file) of path on a session the caller already
// guards, as session creation does for the one its record names: 0, or -2
// after the message.
int zelKBOpenNamed(ZelSessionRec* session, const char* path);
// The session's (else the root session's) open KB of path: 0 and *out,
// or 0 with *out null when none is open but the path is a KB or map file;
// -2 otherwise.
int ZelKBFromPath(ZelSessionRec* session, const char* path, ZelKBRec** out);

#define ZEL_KB_ALIAS_REFUSED (reinterpret_cast<const char*>(intptr_t(-1)))
#define ZEL_KB_ALIAS_DEFAULT (reinterpret_cast<const char*>(intptr_t(-2)))
struct _ZelKBSetInfoArg {
  ZelRecHeader h;
  void* user;         // null keeps it
  const char* alias;  // null keeps it; ZEL_KB_ALIAS_DEFAULT the default;
                      // else letters, digits, '-' and '_' (-14 otherwise)
};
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
int ZelKBGetInfo(ZelKBRec* kb, const _ZelKBGetInfoArg* arg, _ZelKBGetInfoOut** out);
int ZelKBGetInfoFree(_ZelKBGetInfoOut* out);

struct _ZelKBSaveQueryArg {
  ZelRecHeader h;
  const char* key;     // required (-13)
  const char* query;   // exactly one of query and map terms (-13 none, -14 both)
  uint16_t map_count;  // below 65535
  _ZelQueryMapTerm* const* map_terms;
  void* parser;        // for query; null: the session's default parser
  const char* parent;  // null or "": a top-level key
};
// The query is stored as text of the engine's own syntax. -32 read-only;
// -14 the parent does not exist (after -26551) or the key names another KB.
int ZelKBSaveQuery(ZelKBRec* kb, const _ZelKBSaveQueryArg* arg);

struct _ZelKBDeleteArg {
  ZelRecHeader h;
  const char* key;
  const char* parent;  // null: "$ROOT"
};
// -32 read-only; -14 no such key (after -26552).
int ZelKBDelete(ZelKBRec* kb, const _ZelKBDeleteArg* arg);

// --- Workers used inside the engine ---------------------------------------------

// The query-layer KB of a handle; null when it is not a live KB handle.
KbObject* ZelKBObject(void* handle);
// Registers the KB free worker (the interface layer's list calls it).
void ZelKBRegister();

#endif
