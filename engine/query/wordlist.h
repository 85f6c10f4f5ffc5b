// Collection word lists: the merged word table of a collection's
// partitions, kept in its "assists" folder as numbered revisions
// "????????.wld" (the newest wins), opened on demand and kept open while
// its file does not change.
//
// State per collection (ZelIdxQWord, owned by the collection record):
//   dir          <collection>/assists
//   pattern      <dir>/????????.wld
//   tempName     <dir>/temp.wld
//   aboutPattern <dir>/????????.abt
//   db, stamp_ns the open revision and its modification time (ns; any
//                time a file may have, before 1970 or past the date form)
//   name         the open revision's file name
//   count        entries of "FWWORD" (never 0 while open)
//   field ids of "FWWORD", "CASEDEX", "STEMDEX", "SOUNDEX" (-1 absent)
//
// A refresh reopens when the open file's time changed or a newer revision
// exists beside it, so a newer list is never hidden behind an unchanged
// old one.  No revision at all is not an error: result 0 with no db.
#ifndef ZEL_ENGINE_QUERY_WORDLIST_H
#define ZEL_ENGINE_QUERY_WORDLIST_H

#include <cstdint>
#include <string>

struct _GsvRec;
struct VDB;

struct ZelIdxQWord {
  std::string dir, pattern, tempName, aboutPattern;
  std::string name;
  VDB* db = nullptr;
  int64_t stamp_ns = -1;
  long count = 0;
  int fwword = -1, casedex = -1, stemdex = -1, soundex = -1;
  int opens = 0;  // databases opened so far
};

// The state of the collection in folder collDir.  0 or -2.
int ZelIdxAssistNew(_GsvRec* gsv, const char* collDir, ZelIdxQWord** out);
void ZelIdxAssistFree(_GsvRec* gsv, ZelIdxQWord* wl);
void ZelIdxQWordReset(_GsvRec* gsv, ZelIdxQWord* wl);
// 0 (with or without a db) or -2 (a malformed revision; state closed).
int ZelIdxQWordRefresh(_GsvRec* gsv, ZelIdxQWord* wl);
// Revision names over "????????.wld" in dir (out: IO_PATH_SIZE bytes).
int ZelIdxQWordLastName(_GsvRec* gsv, const char* dir, char* out);
int ZelIdxQWordNextName(_GsvRec* gsv, const char* dir, char* out);
int ZelIdxQWordNone(_GsvRec* gsv, const char* name);

#endif
