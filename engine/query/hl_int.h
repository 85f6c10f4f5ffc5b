// hl_int.h - the highlight table's records, shared by the table, the
// engine, the highlight stream and the index reader (see hl.h).
#ifndef ZEL_ENGINE_QUERY_HL_INT_H
#define ZEL_ENGINE_QUERY_HL_INT_H

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/query/hl.h"

struct StrCharset;

struct HLInst {
  uint32_t pos;
  uint32_t len;     // bytes of the word (kept whole, however long)
  uint32_t handle;  // the reader's handle, or the index entry (0: none)
  uint32_t end;     // zone instances: the range's end
  uint32_t entry;   // owning table entry
  bool marked;
};

struct HLEntry {
  std::string text, key;
  long code = 0;  // sound-alike code (kind 20)
  int kind = 0;
  uint16_t op = 0;  // the query word's operator with its modifiers
  uint32_t handle = 0;
  bool exact = false;           // the Case modifier (wildcards)
  std::vector<uint32_t> insts;  // pool indices, document order after reverse
  std::vector<uint32_t> pos;    // scratch: positions handed to the trackers
};

struct HLtab {
  std::vector<std::vector<uint32_t>> buckets;
  std::vector<uint32_t> wild, sound;
  std::vector<HLEntry> entries;
  std::vector<HLInst> pool;
  std::vector<uint32_t> current;  // entries matched by the last word
  uint32_t cursor = 0;            // 0 idle, 1-based, HL_CURSOR_NONE: no marks
  uint32_t pos = 0;
  bool fold = false;
  uint32_t kinds[64] = {};  // entries per kind
  // A quick test before the bucket scan of Word and Case entries: the
  // lengths of their keys (256: longer) and the collating weights of their
  // first bytes under charset `quick_cs`. Only sound when the charset
  // compares byte by byte through its tables (`quick`); rebuilt when an
  // entry is added, the charset changes or a document starts.
  const StrCharset* quick_cs = nullptr;
  bool quick = false, quick_stale = true;
  std::bitset<257> quick_len;
  std::bitset<256> quick_first;
  // The same test per raw first byte, for every kind of entry: screen[b]
  // is 0 when no entry can match a word starting with byte b; with
  // `screen_len` the word's length must be among quick_len too.
  bool screen_len = false;
  uint8_t screen[256] = {};
};

// Rebuilds the quick test for the charset in force.
void HLtab_quick_refresh(_GsvRec* gsv, HLtab* t);

// False when HLtab_doword would surely find no match for `word`; else
// true with the word's length in *len. The quick test is the one built
// when the table last changed or HLtab_quick_refresh last ran.
inline bool HLtab_may_match(_GsvRec* gsv, HLtab* t, const char* word, size_t* len) {
  if (t->quick_stale) HLtab_quick_refresh(gsv, t);
  if (!t->screen[uint8_t(word[0])]) return false;
  *len = std::strlen(word);
  return !t->screen_len || t->quick_len[std::min<size_t>(*len, 256)];
}

// Adds an instance to entry `id`. 0 / -2 (no message).
int HLtab_add_instance(HLtab* t, uint32_t id, uint32_t pos, uint32_t len, uint32_t handle,
                       uint32_t end);

#endif  // ZEL_ENGINE_QUERY_HL_INT_H
