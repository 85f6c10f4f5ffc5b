// The highlight word table and word positions (see hl.h).
//
// Layout: entries live in one vector (their index is their id); the 64
// buckets hold ids by hash of the key, wildcard and sound-alike entries
// sit in lists of their own. Instances live in one pool in creation order;
// each entry lists its instances' pool indices. Nothing is allocated per
// word once the vectors have grown to a paragraph's size.
//
// Positions mirror the word index's inverter exactly, so that highlights
// from the text and from the index agree.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/structs/hash.h"
#include "engine/base/text/str.h"
#include "engine/query/hl.h"
#include "engine/query/hl_int.h"
#include "engine/query/tpop.h"

// ================================================================ positions

void FwPosInit(FwPos* p, int flat) {
  *p = FwPos{};
  p->flat = flat != 0;
}

// Packs the paragraph above bit 16, the sentence in bits 8 to 15 and the word in the low byte:
// paragraph 2, sentence 3, word 5 gives 0x020305. Values keep text order while sentence and word
// stay below 256.
uint32_t FwPosValue(const FwPos* p) {
  return p->flat ? p->count : (p->para << 16 | p->sent << 8 | p->word);
}

namespace {

int end_para(FwPos* p, bool forced);

// In flat mode a sentence end takes up a count of its own, so words on either side of it do not
// get consecutive positions.
int end_sentence(FwPos* p) {
  p->sents++;
  p->words += p->sent_words;
  p->sent_words = 0;
  if (p->flat) {
    p->count++;
    return 0;
  }
  p->word = 0;
  if (++p->sent >= FWPOS_LIMIT) {
    // A full sentence count spills into a new paragraph. The sentence is already closed here, so
    // forced tells end_para not to close it again.
    int rc = end_para(p, true);
    return rc ? rc : FWPOS_PARA_BREAK;
  }
  return 0;
}

// Flat example: two words and then a paragraph token move count from 0 to 2, then to 3 for the
// open sentence and to 4 for the paragraph.
int end_para(FwPos* p, bool forced) {
  int rc = 0;
  if (!forced && p->sent_words) rc = end_sentence(p);
  p->paras++;
  if (p->flat) {
    p->count++;
    return rc;
  }
  p->sent = p->word = 0;
  // Paragraph numbers wrap to 0 at the maximum, so later positions repeat earlier ones. The return
  // code is the caller's notice of it and replaces any code from the sentence.
  if (++p->para >= FWPOS_PARA_MAX) {
    p->para = 0;
    return FWPOS_PARA_LIMIT;
  }
  return rc;
}

}  // namespace

int FwPosBump(FwPos* p, int kind) {
  switch (kind) {
    case DSTR_TOK_WORD:
    case DSTR_TOK_WORDREC:
    case DSTR_TOK_HLWORD:
      p->sent_words++;
      if (p->flat) {
        p->count++;
        return 0;
      }
      // A sentence without an end is cut once its word number reaches FWPOS_LIMIT. A paragraph
      // code from end_sentence outranks the plain sentence break.
      if (++p->word >= FWPOS_LIMIT) {
        int rc = end_sentence(p);
        return rc ? rc : FWPOS_SENT_BREAK;
      }
      return 0;
    case DSTR_TOK_EOS:
      return end_sentence(p);
    case DSTR_TOK_PARA:
      return end_para(p, false);
    case DSTR_EOF:
      // End of text closes an open sentence for the totals and drops its break code. Text with no
      // words or breaks keeps paras at 0.
      if (p->sent_words) end_sentence(p);
      if (p->sents || p->paras) p->paras++;
      return 0;
    default:
      return 0;
  }
}

// ================================================================ table

namespace {

constexpr size_t kBuckets = 64;
constexpr int kKeyMax = 260;

// The hash ignores case, so Word and Case entries share the bucket of every case variant of a
// word.
size_t bucket(_GsvRec* gsv, const char* key) { return UTL_strihash(gsv, key) % kBuckets; }

// The key of `word` for `kind` into buf (kKeyMax bytes); sound-alike codes
// as their number in *code.
const char* key_of(_GsvRec* gsv, int kind, const char* word, char* buf, long* code) {
  *code = 0;
  // The stem is written to buf and returned from there, so buf must outlive the key. The other
  // kinds return word itself.
  if (kind == HL_STEM) {
    STR_stemcpy(gsv, buf, word, kKeyMax);
    return buf;
  }
  if (kind == HL_SOUND) {
    const StrCharset* cs = STR_cs(gsv);
    *code = cs->soundex ? cs->soundex(gsv, word) : 0;
    return word;
  }
  return word;
}

}  // namespace

int HL_memerr(_GsvRec* gsv) { return MSG_message(gsv, MC_ERROR, MN_HL_NOMEM); }

int HLtab_kind(uint16_t op) {
  // The operator decides first. OP_CASE only separates Case from Word for operators not listed
  // here; a wildcard keeps it in its exact field instead.
  switch (op & OP_ROW) {
    case TPOP_NONE:
      return HL_ZONE;
    case TPOP_CASE:
      return HL_CASE;
    case TPOP_STEM:
      return HL_STEM;
    case TPOP_SOUNDEX:
      return HL_SOUND;
    case TPOP_WILDCARD:
      return HL_WILD;
    default:
      return (op & OP_CASE) ? HL_CASE : HL_WORD;
  }
}

int HLtab_create(_GsvRec* gsv, HLtab** out) {
  *out = new (std::nothrow) HLtab;
  if (!*out) return HL_memerr(gsv), MSG_FAIL;
  try {
    (*out)->buckets.resize(kBuckets);
  } catch (const std::bad_alloc&) {
    delete *out;
    *out = nullptr;
    return HL_memerr(gsv), MSG_FAIL;
  }
  return 0;
}

void HLtab_destroy(_GsvRec*, HLtab* t) { delete t; }

uint32_t HLtab_count(const HLtab* t) { return uint32_t(t->pool.size()); }

void HLtab_setpos(HLtab* t, uint32_t pos) { t->pos = pos; }

// An entry's identity is kind, handle and key, so one word may have several entries. Keys compare
// byte for byte even for Word entries; sound-alikes compare by code alone. The pointer is good
// until the next insert, which may move the vector.
HLEntry* HLtab_find(_GsvRec* gsv, HLtab* t, const char* word, int kind, uint32_t handle) {
  char buf[kKeyMax];
  long code;
  const char* key = key_of(gsv, kind, word, buf, &code);
  const std::vector<uint32_t>* list = kind == HL_WILD    ? &t->wild
                                      : kind == HL_SOUND ? &t->sound
                                                         : &t->buckets[bucket(gsv, key)];
  for (uint32_t id : *list) {
    HLEntry& e = t->entries[id];
    if (e.kind != kind || e.handle != handle) continue;
    if (kind == HL_SOUND ? e.code == code : e.key == key) return &e;
  }
  return nullptr;
}

int HLtab_insert(_GsvRec* gsv, HLtab* t, const char* text, uint16_t op, uint32_t handle) {
  int kind = HLtab_kind(op);
  // Inserting an entry that is already there succeeds and changes nothing.
  if (HLtab_find(gsv, t, text, kind, handle)) return 0;
  char buf[kKeyMax];
  long code;
  const char* key = key_of(gsv, kind, text, buf, &code);
  try {
    HLEntry e;
    e.text = text;
    e.key = key;
    e.code = code;
    e.kind = kind;
    e.op = op;
    e.handle = handle;
    e.exact = (op & OP_CASE) != 0;
    uint32_t id = uint32_t(t->entries.size());
    t->entries.push_back(std::move(e));
    if (kind == HL_WILD)
      t->wild.push_back(id);
    else if (kind == HL_SOUND)
      t->sound.push_back(id);
    else
      t->buckets[bucket(gsv, key)].push_back(id);
  } catch (const std::bad_alloc&) {
    return HL_memerr(gsv), MSG_FAIL;
  }
  t->kinds[kind]++;
  // The first-byte and length sets no longer cover all keys. They are rebuilt on the next use, so
  // a run of inserts costs one rebuild.
  t->quick_stale = true;
  return 0;
}

// Unlike record, this reports no message and leaves current alone. The id must be a valid entry
// index.
int HLtab_add_instance(HLtab* t, uint32_t id, uint32_t pos, uint32_t len, uint32_t handle,
                       uint32_t end) {
  try {
    t->pool.push_back({pos, len, handle, end, id, false});
    t->entries[id].insts.push_back(uint32_t(t->pool.size() - 1));
  } catch (const std::bad_alloc&) {
    return MSG_FAIL;
  }
  return 0;
}

namespace {

bool record(_GsvRec* gsv, HLtab* t, uint32_t id, uint32_t len) {
  if (HLtab_add_instance(t, id, t->pos, len, 0, 0) < 0) return HL_memerr(gsv), false;
  try {
    // HLtab_sethandle finds the entries hit by the latest word through this list.
    t->current.push_back(id);
  } catch (const std::bad_alloc&) {
    return HL_memerr(gsv), false;
  }
  return true;
}

}  // namespace

namespace {

uint8_t first_weight(const StrCharset* cs, const char* s) {
  return cs->sort[cs->toupper[uint8_t(s[0])]];
}

// The raw-byte screen of the quick test (see HLtab): what
// HLtab_may_match answers, by first byte.
void screen_rebuild(HLtab* t, const StrCharset* cs) {
  // A stem, sound-alike or wildcard entry can match words that share neither first byte nor length
  // with its key, so one such entry lets every byte through.
  bool any = t->kinds[HL_STEM] || !t->sound.empty() || !t->wild.empty();
  bool equal = t->kinds[HL_CASE] || t->kinds[HL_WORD];
  t->screen_len = !any && equal && t->quick;
  for (int b = 0; b < 256; b++) {
    char c = char(b);
    t->screen[b] = any || (equal && (!t->quick || t->quick_first[first_weight(cs, &c)]));
  }
}

void quick_rebuild(HLtab* t, const StrCharset* cs) {
  t->quick_cs = cs;
  t->quick_stale = false;
  // The screen rests on equal words having equal length and first weight. That is relied on only
  // for the table comparison; with another comparison may_equal lets everything pass.
  t->quick = cs->stricmp == STR_stricmp_tbl;
  t->quick_len.reset();
  t->quick_first.reset();
  for (const HLEntry& e : t->entries) {
    if (e.kind != HL_WORD && e.kind != HL_CASE) continue;
    // Keys of 256 bytes or more share slot 256, and may_equal caps the word's length the same way,
    // so long words still reach the full comparison.
    t->quick_len.set(std::min<size_t>(e.key.size(), 256));
    t->quick_first.set(first_weight(cs, e.key.c_str()));
  }
  screen_rebuild(t, cs);
}

// False when no Word or Case entry can equal `word` (len bytes, or -1:
// up to its NUL): a table comparison equal under case folding (or exact)
// has the same length and the same weight of the first byte.
bool may_equal(_GsvRec* gsv, HLtab* t, const char* word, long len) {
  const StrCharset* cs = STR_cs(gsv);
  // The weights belong to one character set, so a change of set makes the sets stale just as an
  // insert does.
  if (t->quick_stale || t->quick_cs != cs) quick_rebuild(t, cs);
  if (!t->quick) return true;
  if (!t->quick_first.test(first_weight(cs, word))) return false;
  if (len < 0) len = long(std::strlen(word));
  return t->quick_len.test(std::min<size_t>(size_t(len), 256));
}

}  // namespace

// Returns the number of entries hit, each getting an instance at t->pos. The word must end in a
// NUL as well as have length len, because the comparisons read it as a string.
int HLtab_doword(_GsvRec* gsv, HLtab* t, const char* word, uint32_t len) {
  t->current.clear();
  int n = 0;
  if ((t->kinds[HL_CASE] || t->kinds[HL_WORD]) && may_equal(gsv, t, word, long(len))) {
    for (uint32_t id : t->buckets[bucket(gsv, word)]) {
      HLEntry& e = t->entries[id];
      bool hit = (e.kind == HL_WORD && STR_stricmp(gsv, e.key.c_str(), word) == 0) ||
                 (e.kind == HL_CASE && (t->fold ? STR_stricmp(gsv, e.key.c_str(), word)
                                                : std::strcmp(e.key.c_str(), word)) == 0);
      if (hit && record(gsv, t, id, len)) n++;
    }
  }
  // Stems hash by their own text, so this looks in the stem's bucket, which may differ from the
  // word's. Its other kinds are skipped.
  if (t->kinds[HL_STEM]) {
    char stem[kKeyMax];
    STR_stemcpy(gsv, stem, word, kKeyMax);
    for (uint32_t id : t->buckets[bucket(gsv, stem)]) {
      HLEntry& e = t->entries[id];
      if (e.kind == HL_STEM && e.key == stem && record(gsv, t, id, len)) n++;
    }
  }
  if (!t->sound.empty()) {
    const StrCharset* cs = STR_cs(gsv);
    long code = cs->soundex ? cs->soundex(gsv, word) : 0;
    // Code 0 stands for no code, and must not match entries that have none either.
    for (uint32_t id : t->sound)
      if (code && t->entries[id].code == code && record(gsv, t, id, len)) n++;
  }
  for (uint32_t id : t->wild) {
    HLEntry& e = t->entries[id];
    // Case counts only for an exact entry while fold is off; fold overrides it, as it does for
    // Case entries.
    int nocase = !(e.exact && !t->fold);
    if (STR_wildcard_match(gsv, e.key.c_str(), word, int(len), nocase) == 1) {
      // Wildcard hits are not put in current; HLtab_sethandle looks through the wildcard list for
      // them.
      if (HLtab_add_instance(t, id, t->pos, len, 0, 0) < 0) {
        HL_memerr(gsv);
        continue;
      }
      n++;
    }
  }
  return n;
}

// HLtab_doword rebuilds the screen only when Word or Case entries exist, so a reader of the screen
// needs this call after inserts of other kinds.
void HLtab_quick_refresh(_GsvRec* gsv, HLtab* t) { quick_rebuild(t, STR_cs(gsv)); }

void HLtab_sethandle(_GsvRec*, HLtab* t, uint32_t handle) {
  for (uint32_t id : t->current) {
    HLEntry& e = t->entries[id];
    if (!e.insts.empty()) t->pool[e.insts.back()].handle = handle;
  }
  // An instance that already has a handle keeps it, so hits of earlier words are not relabelled.
  for (uint32_t id : t->wild) {
    HLEntry& e = t->entries[id];
    if (!e.insts.empty() && !t->pool[e.insts.back()].handle)
      t->pool[e.insts.back()].handle = handle;
  }
}

// Sorts each entry's instances by rising position, with ties in creation order. Only the index
// lists move; the pool stays put, since the indices refer to it.
void HLtab_reverse(_GsvRec*, HLtab* t) {
  for (HLEntry& e : t->entries)
    std::stable_sort(e.insts.begin(), e.insts.end(),
                     [t](uint32_t a, uint32_t b) { return t->pool[a].pos < t->pool[b].pos; });
}

uint32_t HLtab_iterate(_GsvRec* gsv, HLtab* t, int free) {
  if (t->cursor && t->cursor != HL_CURSOR_NONE) {
    // The cursor is one more than the pool index, because 0 means no walk is under way: cursor 1
    // reads pool[0].
    while (t->cursor - 1 < t->pool.size()) {
      HLInst& i = t->pool[t->cursor++ - 1];
      if (!i.marked) continue;
      i.marked = false;
      // An instance without a handle is returned as position and length: position 3, length 5
      // gives 0x30005. Only the low 16 bits of each survive.
      return i.handle ? i.handle : (i.pos << 16 | (i.len & 0xFFFF));
    }
  }
  HLtab_clear(gsv, t, free, -1);
  return 0;
}

// A negative fold keeps the present setting. The entries stay in either case; free drops their
// instances only. Index lists and pool must be emptied together, or the lists would point past the
// pool.
void HLtab_clear(_GsvRec*, HLtab* t, int free, int fold) {
  t->current.clear();
  t->cursor = 0;
  if (fold >= 0) t->fold = fold != 0;
  if (free) {
    for (HLEntry& e : t->entries) e.insts.clear();
    t->pool.clear();
  }
  t->pos = 0;
}
