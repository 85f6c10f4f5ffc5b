// The public interface of assists (handle type 7): browsing, finding and
// expanding words and named queries over a session's knowledge bases and
// its collections' word lists.
//
// An assist takes its sources from its settings: the knowledge bases given
// (0: the session's, ZEL_NONE: none), then, when one of the collections
// given (0: the session's, ZEL_NONE: none) has an open word list, the
// pseudo sources ZEL_ASSIST_WORDS, _CASE, _STEM and _SOUND (the latter
// three when the list has that cluster). Output records are made by the
// engine and freed by the matching free call; texts are exported to the
// session's character set. A request that names a callback has it called
// (shape 10) with the output and the result before the call returns.
#ifndef ZEL_ENGINE_API_ZELASSIST_H
#define ZEL_ENGINE_API_ZELASSIST_H

#include <cstdint>

#include "engine/api/zel.h"

struct ZelAssistRec;
struct ZelKBGraph;

enum : intptr_t {
  ZEL_ASSIST_WORDS = -1,
  ZEL_ASSIST_STEM = -2,
  ZEL_ASSIST_CASE = -3,
  ZEL_ASSIST_SOUND = -4,
};

struct _ZelAssistSettings {
  ZelRecHeader h;
  void* user;  // the caller's word
  uint16_t coll_count;
  void* const* colls;
  uint16_t kb_count;
  void* const* kbs;
};
// ZEL_OK; ZEL_ERR_RECORD record; ZEL_ERR_HANDLE session or a handle of the arrays;
// ZEL_ERR_TERMINATED terminated.
int ZelAssistNew(ZelSessionRec* session, ZelAssistRec** out, const _ZelAssistSettings* arg);
// ZEL_ERR_NOTOWNED when it is not in its session's chain.
int ZelAssistFree(ZelAssistRec* assist);
// ZEL_ERR_POINTER a count without its array.
int ZelAssistSetInfo(ZelAssistRec* assist, const _ZelAssistSettings* arg);

struct _ZelAssistGetInfoArg {
  ZelRecHeader h;
  ZelAnyFn cb;
  void* cb_arg;
};
struct _ZelAssistGetInfoOut {
  ZelRecHeader h;
  ZelAssistRec* assist;
  void* user;
  int32_t has_words;  // ZEL_YES when a collection's word list is a source
  void* words_coll;   // that collection
  uint16_t nsources;
  const intptr_t* sources;  // KB handles, then pseudo sources
};
// ZEL_OK; ZEL_ERR_POINTER no out pointer and no callback; ZEL_ERR_HANDLE;
// ZEL_ERR_RECORD; ZEL_ERR_NOMEM.
int ZelAssistGetInfo(ZelAssistRec* assist, const _ZelAssistGetInfoArg* arg,
                     _ZelAssistGetInfoOut** out);
// ZEL_OK; ZEL_ERR_RECORD not an output record of this call.
int ZelAssistGetInfoFree(_ZelAssistGetInfoOut* out);

enum : int32_t { ZEL_ASSIST_AUTO = 0, ZEL_ASSIST_POSITION = 10, ZEL_ASSIST_WILDCARD = 11 };
struct _ZelAssistBrowseArg {
  ZelRecHeader h;
  ZelAnyFn cb;
  void* cb_arg;
  intptr_t source;    // required (ZEL_ERR_FIELD)
  int32_t mode;       // ZEL_ASSIST_AUTO, _POSITION or _WILDCARD
  const char* start;  // word or pattern
  int32_t position;   // per mille of the list, when no word is given
  int32_t before;     // words to show before the match
  int32_t max;        // 0: 128
};
struct _ZelAssistBrowseOut {
  ZelRecHeader h;
  ZelAssistRec* assist;
  intptr_t source;
  int32_t total;     // words in the list
  int32_t mode;      // the mode used
  int32_t position;  // per mille
  int32_t span;      // per mille
  int32_t exact;     // index of the exact match among words, -1 none
  uint32_t count;
  const char* const* words;
};
// Words of a source around a word, a pattern or a place. ZEL_OK; ZEL_ERR_POINTER
// no out pointer and no callback; ZEL_ERR_HANDLE; ZEL_ERR_RECORD; ZEL_ERR_FIELD no source;
// ZEL_FAIL a source that cannot be browsed.
int ZelAssistBrowse(ZelAssistRec* assist, const _ZelAssistBrowseArg* arg,
                    _ZelAssistBrowseOut** out);
// ZEL_OK; ZEL_ERR_RECORD not an output record of this call.
int ZelAssistBrowseFree(_ZelAssistBrowseOut* out);

struct _ZelAssistFindArg {
  ZelRecHeader h;
  ZelAnyFn cb;
  void* cb_arg;
  const char* query;      // "N:name" (default), "C:text" or "P:text"
  int32_t max;            // hits at most
  uint16_t source_count;  // 0: the assist's sources
  const intptr_t* sources;
};
struct _ZelAssistFindOut {
  ZelRecHeader h;
  ZelAssistRec* assist;
  uint32_t count;
  const char* const* names;
  const intptr_t* sources;  // the source of each name
};
// Names matching a query over the sources. ZEL_OK; ZEL_ERR_POINTER no out pointer
// and no callback; ZEL_ERR_HANDLE; ZEL_ERR_RECORD; ZEL_ERR_FIELD no query; ZEL_FAIL.
int ZelAssistFind(ZelAssistRec* assist, const _ZelAssistFindArg* arg, _ZelAssistFindOut** out);
// ZEL_OK; ZEL_ERR_RECORD not an output record of this call.
int ZelAssistFindFree(_ZelAssistFindOut* out);

struct _ZelAssistExpandArg {
  ZelRecHeader h;
  ZelAnyFn cb;
  void* cb_arg;
  const char* key;    // a knowledge-base key, a carda name or a word
  intptr_t source;    // for key: a KB handle (0: the assist's KBs) or a pseudo source
  const char* query;  // exactly one of key and query (ZEL_ERR_FIELD none, ZEL_ERR_POINTER both)
  int32_t depth;      // named queries followed (0: 1)
};
struct _ZelAssistExpandOut {
  ZelRecHeader h;
  ZelAssistRec* assist;
  const char* key;    // as given (exported), or null
  const char* query;  // as given (exported), or null
  intptr_t source;
  ZelKBGraph* graph;  // the expansion (engine/query/kbexp.h); each node's
                      // `text` is its label in the session's character set
};
// The expansion graph of a key or a query. ZEL_OK; ZEL_ERR_POINTER no out pointer
// and no callback, or both key and query; ZEL_ERR_FIELD neither; ZEL_ERR_HANDLE;
// ZEL_ERR_RECORD; ZEL_FAIL.
int ZelAssistExpand(ZelAssistRec* assist, const _ZelAssistExpandArg* arg,
                    _ZelAssistExpandOut** out);
// ZEL_OK; ZEL_ERR_RECORD not an output record of this call.
int ZelAssistExpandFree(_ZelAssistExpandOut* out);

#endif
