// Assists: the databases behind the expanding query operators (Thesaurus,
// Typo, Suggest), and the assist objects with which a session browses a
// word list or a knowledge base and finds names.
//
// Assist databases are read only.  Their fields:
//   "WORD"      the headword of each entry
//   "SYNONYMS"  the entry's expansion text
//   "EXPLIST"   optional: 3-byte little-endian entry numbers; the
//               expansion is then the join of those entries' synonyms
//   "EXPLEN"    total length of those texts (with "EXPLIST")
//   "THDSTAMP"  entry 0: the database's stamp
//   "QPARSER"   optional, entry 0: little-endian 32-bit words: magic
//               0x1111, flags; flag 2: the default operator word; flag 1:
//               11 settings words (positions 0 1 3 5 6 7 8 9 13 14 16 of
//               the parser settings), then a text to the end
// Every number read from a database is checked: an entry number outside
// the database gives -30336, never a read out of range.
//
// Package per session (slot "assist"): the partition descriptor, one slot
// per database (none, disabled for good, or open), the thesaurus's
// parser settings and the kinds already warned about.
#ifndef ZEL_ENGINE_QUERY_ASSIST_H
#define ZEL_ENGINE_QUERY_ASSIST_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/query/crd.h"
#include "engine/query/pq.h"

struct VDB;
struct KbObject;
struct ZelIdxQWord;
struct ZelKBGraph;

constexpr uint32_t ASSIST_QP_MAGIC = 0x1111;
constexpr uint32_t ASSIST_QP_SETTINGS = 1;  // flag: settings words follow
constexpr uint32_t ASSIST_QP_DEFOP = 2;     // flag: the default operator
constexpr int ASSIST_QP_MAX = 128;          // bytes of "QPARSER" read
constexpr int ASSIST_SYN_MAX = 4096;        // bytes of one "SYNONYMS" used
constexpr int ASSIST_TEXT_MAX = 8192;       // bytes of an "EXPLIST" text

// Decoded "QPARSER" entry.
struct AssistQParser {
  uint32_t flags = 0;
  OpCode defop = 0;
  PqParserCfg cfg{};
  std::string text;  // the bytes after the settings words
};
// Decodes bytes (n of them; at most ASSIST_QP_MAX are looked at).  0; -2
// for a bad magic or a short entry.  An empty entry is flags 0.
int AssistPqDecode(const uint8_t* bytes, long n, AssistQParser* out);
// One 3-byte little-endian number from *cursor; -2 when fewer than 3
// bytes remain.
int AssistReadExplist(const uint8_t** cursor, long* remaining, long* value);
// Removes every "[...]" part of text.
std::string AssistStripBrackets(const std::string& text);

// ---- engine side ------------------------------------------------------------

int AssistPkgInit(_GsvRec* gsv, const char* descriptorName);
void AssistPkgDestroy(_GsvRec* gsv);
// The database of op (operator 0: the partition descriptor with its
// "_PDD_PARTNAME" id in *nameField).  0 or -2.
int AssistVdb(_GsvRec* gsv, OpCode op, VDB** db, int* nameField);
long AssistStamp(_GsvRec* gsv, OpCode op);
// The expansion text of word; 0 with an empty text when there is none.
// The headwords of db are indexed on first use and kept until the package
// ends or AssistForgetDb.
int AssistExpandStr(_GsvRec* gsv, OpCode op, const char* word, VDB* db, std::string* text);
// Drops what the package keeps of db; a caller that opened db itself
// calls it before closing db (another database may be given its place).
void AssistForgetDb(_GsvRec* gsv, VDB* db);
// word expanded by opWord (with its modifiers) into a carda tree of the
// default store (free with AssistFree).  0 or -2.
int AssistExpand(_GsvRec* gsv, OpCode opWord, const char* word, long weightArg, CrdTopHandle* tree);
int AssistFree(_GsvRec* gsv, CrdTopHandle tree);
// Warns once per kind that op's assist is missing; 1 when it warned.
int AssistExpandWarn(_GsvRec* gsv, OpCode op);
// Registers the package (state slot, shutdown).
void Assist_register();

// ---- assist objects -----------------------------------------------------------

enum : int {
  ASSIST_SRC_WORDS = -1,
  ASSIST_SRC_STEM = -2,
  ASSIST_SRC_CASE = -3,
  ASSIST_SRC_SOUND = -4,
  ASSIST_ERR_ARGS = -14,
  ASSIST_MODE_POSITION = 10,
  ASSIST_MODE_WILDCARD = 11
};

struct ZelAssist {
  std::string word;                 // the caller's word
  std::vector<ZelIdxQWord*> lists;  // word lists of the collections
  std::vector<KbObject*> kbs;
  ZelIdxQWord* wordList = nullptr;  // the first open list
  std::vector<intptr_t> sources;    // KB handles, then pseudo sources
};

// Settings: the collections' word lists and the KBs.
int IZelAssistSetInfo(_GsvRec* gsv, ZelAssist* a, const std::vector<ZelIdxQWord*>& lists,
                      const std::vector<KbObject*>& kbs);

struct AssistBrowse {
  intptr_t source = 0;
  int mode = 0;       // 0 automatic, 10 position, 11 wildcard
  std::string start;  // word or pattern
  int position = 0;   // per mille, when no word is given
  int before = 0;
  int max = 0;  // 0: 128
};
struct AssistBrowseOut {
  long total = 0;  // words in the list
  int mode = 0;
  int position = 0, span = 0;  // per mille
  int exact = -1;              // index of the exact match among words
  std::vector<std::string> words;
};
int IZelAssistBrowse(_GsvRec* gsv, ZelAssist* a, const AssistBrowse& req, AssistBrowseOut* out);

// query "m:text" (m one of N n C c P p); at most max hits.
int IZelAssistFind(_GsvRec* gsv, ZelAssist* a, const char* query, int max,
                   std::vector<std::string>* names, std::vector<intptr_t>* sources);

// Expansion into a graph (free with ZelKBGraphFree): exactly one of key
// and query; a key with a KB source (0: the assist's KBs) is a named
// query, with a pseudo source a word; depth limits the named queries
// followed (0: 1).
struct AssistExpandReq {
  const char* key = nullptr;
  intptr_t source = 0;
  const char* query = nullptr;
  int depth = 0;
};
int IZelAssistExpand(_GsvRec* gsv, ZelAssist* a, const AssistExpandReq& req, ZelKBGraph** out);

#endif
