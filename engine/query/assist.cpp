// Assists, engine side: the session's assist package, opening the assist
// databases by their rows, the expansion texts and their parse into carda
// trees (fields and rules in assist.h).
//
// Assistinfo rows: operator, preference naming the file, extension,
// default file (beside the partition descriptor), slot, required field.
// A slot is tried once: a database that is missing, refused or malformed
// disables its assist for the rest of the session, and the expanding
// operator falls back to a single word.
//
// Headwords are looked up through a sorted case-blind index of "WORD",
// made once per open database (and one of their stems for Suggest), so a
// look-up costs a binary search rather than a scan.
#include "engine/query/assist.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "engine/base/config/pref.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/query/pqcarda.h"
#include "engine/storage/vdb.h"

namespace {

enum Slot : int { SLOT_WORDS, SLOT_CHOICES, SLOT_TYPO, SLOT_SUGGEST, SLOT_THES, SLOTS };

// A row with a null deffile has no default beside the partition descriptor and is found by
// extension instead. A non-null required names a field the open database must hold for this
// operator.
struct AssistRow {
  int op;
  const char* pref;
  const char* ext;
  const char* deffile;
  int slot;
  const char* required;
};

// Word, Case, Stem and Soundex share SLOT_WORDS, so whichever is used first opens the file for all
// four; their preference and file columns must stay alike. The row with operator 0 ends the loop
// in rowOf.
const AssistRow kRows[] = {
    {TPOP_WORD, "_assist_words", "wld", "words.wld", SLOT_WORDS, nullptr},
    {TPOP_CASE, "_assist_words", "wld", "words.wld", SLOT_WORDS, "CASEDEX"},
    {TPOP_SUBSTRING, "_assist_choices", "chd", "choices.chd", SLOT_CHOICES, nullptr},
    {TPOP_TYPO, "_assist_typo", "thd", "typo.thd", SLOT_TYPO, nullptr},
    {TPOP_SUGGEST, "_assist_suggest", "thd", "suggest.thd", SLOT_SUGGEST, nullptr},
    {TPOP_THESAURUS, "thesaurus", "syd", nullptr, SLOT_THES, nullptr},
    {TPOP_STEM, "_assist_words", "wld", "words.wld", SLOT_WORDS, "STEMDEX"},
    {TPOP_SOUNDEX, "_assist_words", "wld", "words.wld", SLOT_WORDS, "SOUNDEX"},
    {0, nullptr, nullptr, nullptr, 0, nullptr}};

// State 0, the initial value in DbSlot, means the slot has not been tried yet.
constexpr int kDisabled = -1, kOpen = 1;
constexpr int kWordRoom = 260;
constexpr int kSettingsWords = 11;
// Place of each stored settings word in the full settings array: the fourth stored word (i = 3)
// goes to words[5], which becomes automatch.
const int kSettingsPos[kSettingsWords] = {0, 1, 3, 5, 6, 7, 8, 9, 13, 14, 16};

// Pairs of upper-cased key and entry number, sorted for lookup. byStem stays empty until a Suggest
// look-up asks for it.
struct WordIndex {
  std::vector<std::pair<std::string, long>> byWord, byStem;
  bool made = false, stems = false;
};

struct DbSlot {
  int state = 0;
  VDB* db = nullptr;
};

struct AssistPkg {
  VDB* pdd = nullptr;
  std::string pddName;
  int partname = -1;
  DbSlot slots[SLOTS];
  AssistQParser qp;
  // One bit per operator row already warned about, numbered by row & 31.
  unsigned warned = 0;
  // Keyed by the address of the open database, so an entry has to go when its database is closed,
  // or a later one at the same address would get the wrong headwords.
  std::map<VDB*, WordIndex> index;
};

int g_slot = -1;

void closePkg(_GsvRec* gsv, AssistPkg* p) {
  if (p->pdd) VDB_close(gsv, p->pdd, 0);
  p->pdd = nullptr;
  for (DbSlot& s : p->slots) {
    if (s.db) VDB_close(gsv, s.db, 0);
    s = DbSlot{};
  }
  p->index.clear();
}

void StopAssist(_GsvRec* gsv) { AssistPkgDestroy(gsv); }

// Creates the package on first use. Null means that it could not be allocated or stored, so
// callers must test the result.
AssistPkg* pkg(_GsvRec* gsv) {
  auto* p = static_cast<AssistPkg*>(UTL_state(gsv, g_slot));
  if (p) return p;
  p = new (std::nothrow) AssistPkg;
  if (p && UTL_set_state(gsv, g_slot, p) < 0) {
    delete p;
    p = nullptr;
  }
  return p;
}

const AssistRow* rowOf(OpCode op) {
  for (const AssistRow* r = kRows; r->op; r++)
    if (r->op == (int)(op & OP_ROW)) return r;
  return nullptr;
}

uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

std::string fold(_GsvRec* gsv, const char* w) {
  std::string s = w;
  // The cast to unsigned char keeps bytes above 127 from reaching STR_toupper as negative numbers.
  for (char& c : s) c = (char)STR_toupper(gsv, (unsigned char)c);
  return s;
}

// A word that cannot be stemmed is keyed by its folded self. The index and the look-up both come
// through here, so their keys still agree.
std::string stemOf(_GsvRec* gsv, const char* w) {
  char buf[kWordRoom];
  if (STR_stemcpy(gsv, buf, w, sizeof buf) < 0) return fold(gsv, w);
  return fold(gsv, buf);
}

// A dot counts only after the last slash: "a.b/words" has no extension, "a/words.wld" has one.
bool hasExtension(const std::string& f) {
  size_t dot = f.rfind('.'), slash = f.rfind('/');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

std::string withExtension(const std::string& f, const char* ext) {
  std::string base = f;
  if (hasExtension(base)) base.resize(base.rfind('.'));
  return base + "." + ext;
}

// The file of a row (empty: the assist is disabled).
std::string findFile(_GsvRec* gsv, AssistPkg* p, const AssistRow* r) {
  const char* pref = PREF_get_value_string(gsv, r->pref);
  // A preference that is set decides alone: "-" turns the assist off, and a name that leads to no
  // file does not fall back to the default.
  if (pref && *pref) {
    if (std::strcmp(pref, "-") == 0) return "";
    std::string f = hasExtension(pref) ? pref : std::string(pref) + "." + r->ext;
    if (IO_isfile(gsv, f.c_str()) > 0) return f;
    if (r->slot == SLOT_THES && IO_isfile(gsv, withExtension(f, "thd").c_str()) > 0)
      return withExtension(f, "thd");
    return "";
  }
  if (r->deffile) {
    // Default files are sought in the descriptor's directory, so without an open descriptor there
    // is nowhere to look.
    if (!p->pdd) return "";
    char dir[IO_PATH_SIZE];
    std::string d = IO_fname_getparent(gsv, p->pddName.c_str(), dir) > 0 ? dir : ".";
    std::string f = d + "/" + r->deffile;
    return IO_isfile(gsv, f.c_str()) > 0 ? f : "";
  }
  char out[IO_PATH_SIZE];
  // Only the thesaurus row gets this far, having no default file; "syd" is preferred to "thd".
  for (const char* ext : {"syd", "thd"})
    if (IO_findfile(gsv, nullptr, ext, out, 4) == 0) return out;
  return "";
}

// A missing or empty field is no error and leaves the defaults. A failed read or a malformed entry
// returns MSG_FAIL, on which openSlot disables the thesaurus.
int readQParser(_GsvRec* gsv, VDB* db, AssistQParser* qp) {
  *qp = AssistQParser{};
  int fid = VDBN_id_quiet(gsv, db, "QPARSER");
  if (fid < 0 || VDBF_num_entries(gsv, db, fid) < 1) return 0;
  uint8_t buf[ASSIST_QP_MAX];
  long n = VDBF_entry_size(gsv, db, fid, 0);
  if (n < 0) return MSG_FAIL;
  if (n > ASSIST_QP_MAX) n = ASSIST_QP_MAX;
  if (n > 0 && VDBF_read_entry(gsv, db, fid, 0, buf, n) < 0) return MSG_FAIL;
  return AssistPqDecode(buf, n, qp);
}

int openSlot(_GsvRec* gsv, AssistPkg* p, const AssistRow* r) {
  DbSlot& s = p->slots[r->slot];
  std::string file = findFile(gsv, p, r);
  VDB* db = nullptr;
  if (file.empty() || VDB_open(gsv, &db, file.c_str(), 0) < 0 || !db) {
    s.state = kDisabled;
    return MSG_FAIL;
  }
  // The parser settings are read before the slot takes the database, so on failure it must be
  // closed here; closePkg would not find it.
  if (r->slot == SLOT_THES && readQParser(gsv, db, &p->qp) < 0) {
    VDB_close(gsv, db, 0);
    s.state = kDisabled;
    return MSG_FAIL;
  }
  s.db = db;
  s.state = kOpen;
  return 0;
}

WordIndex* indexOf(_GsvRec* gsv, AssistPkg* p, VDB* db, bool stems) {
  WordIndex& ix = p->index[db];
  int fid = VDBN_id_quiet(gsv, db, "WORD");
  if (fid < 0) return nullptr;
  // An index made without stems is rebuilt whole when stems are first wanted; one made with stems
  // serves both kinds of look-up from then on.
  if (!ix.made || (stems && !ix.stems)) {
    long n = VDBF_num_entries(gsv, db, fid);
    ix.byWord.clear();
    ix.byStem.clear();
    char buf[kWordRoom];
    for (long i = 0; i < n; i++) {
      std::memset(buf, 0, sizeof buf);
      // An unreadable headword is skipped, but the others keep their own entry numbers, which also
      // address SYNONYMS and EXPLIST. Reading one byte less than the zeroed buffer keeps the text
      // terminated.
      if (VDBF_read_entry(gsv, db, fid, i, buf, kWordRoom - 1) < 0) continue;
      ix.byWord.emplace_back(fold(gsv, buf), i);
      if (stems) ix.byStem.emplace_back(stemOf(gsv, buf), i);
    }
    std::stable_sort(ix.byWord.begin(), ix.byWord.end());
    std::stable_sort(ix.byStem.begin(), ix.byStem.end());
    ix.made = true;
    ix.stems = stems;
  }
  return &ix;
}

long lookup(const std::vector<std::pair<std::string, long>>& v, const std::string& key) {
  // Entry numbers start at 0, so (key, -1) sorts before every pair with that key and the search
  // lands on the lowest entry. With ("CAT", 2) and ("CAT", 7), "CAT" gives 2.
  auto it = std::lower_bound(v.begin(), v.end(), std::make_pair(key, -1L));
  return it != v.end() && it->first == key ? it->second : -1;
}

int readText(_GsvRec* gsv, VDB* db, int fid, long rec, long cap, std::string* out) {
  out->clear();
  long n = VDBF_entry_size(gsv, db, fid, rec);
  if (n < 0) return MSG_FAIL;
  if (n > cap) n = cap;
  out->resize((size_t)n);
  if (n > 0 && VDBF_read_entry(gsv, db, fid, rec, out->data(), n) < 0) return MSG_FAIL;
  // Cuts the text at its first zero byte, so padding after it does not count as text.
  out->resize(std::strlen(out->c_str()));
  return 0;
}

// Joins the synonyms of the listed entries as "(cat) <Or> (dog)". The separator closes one bracket
// and opens the next, so only the outer pair is added separately.
int explistText(_GsvRec* gsv, VDB* db, int listFid, long entry, std::string* text) {
  int synFid = VDBN_id_quiet(gsv, db, "SYNONYMS");
  long entries = synFid >= 0 ? VDBF_num_entries(gsv, db, synFid) : 0;
  long size = VDBF_entry_size(gsv, db, listFid, entry);
  // A negative size becomes an empty list, and a long one is cut to 8192 bytes, which is 2730
  // whole numbers; the two bytes left over end the reading loop.
  std::vector<uint8_t> bytes((size_t)std::max(0L, std::min(size, (long)ASSIST_TEXT_MAX)));
  if (!bytes.empty() &&
      VDBF_read_entry(gsv, db, listFid, entry, bytes.data(), (long)bytes.size()) < 0)
    return MSG_FAIL;
  long explen = 0;
  VDBN_read_integer(gsv, db, "EXPLEN", entry, &explen);
  long count = (long)bytes.size() / 3;
  // the printed Or ("<Or>"): an operator whatever the parser settings
  std::string sep = std::string(") ") + TpOp_name_withoparg(gsv, TPOP_OR, 0) + " (";
  // Texts, separators and the outer brackets: for "cat" and "dog" with an EXPLEN of 6, that is 6 +
  // 8 + 2 = 16, the exact length of the joined text.
  long room = explen + (count > 0 ? count - 1 : 0) * (long)sep.size() + 2;
  if (room > ASSIST_TEXT_MAX || room < 0) room = ASSIST_TEXT_MAX;
  const uint8_t* cur = bytes.data();
  long rest = (long)bytes.size(), value = 0;
  std::string out = "(";
  for (long i = 0; AssistReadExplist(&cur, &rest, &value) == 0; i++) {
    // Without a SYNONYMS field entries is 0, so the first number already fails here, before synFid
    // is used.
    if (value >= entries) return MSG_message(gsv, MC_ERROR, MN_ASSIST_BAD_LIST), MSG_FAIL;
    std::string syn;
    if (readText(gsv, db, synFid, value, ASSIST_SYN_MAX, &syn) < 0) return MSG_FAIL;
    std::string part = (i ? sep : "") + syn;
    // Stops before an entry that would not fit whole, counting the closing bracket, so the
    // brackets stay balanced.
    if ((long)(out.size() + part.size() + 1) > room) break;
    out += part;
  }
  *text = out + ")";
  return 0;
}

}  // namespace

// ---- decoding ---------------------------------------------------------------------

int AssistPqDecode(const uint8_t* b, long n, AssistQParser* out) {
  *out = AssistQParser{};
  if (n <= 0) return 0;
  if (n > ASSIST_QP_MAX) n = ASSIST_QP_MAX;
  if (n < 8 || le32(b) != ASSIST_QP_MAGIC) return MSG_FAIL;
  out->flags = le32(b + 4);
  long at = 8;
  // The optional parts follow one another, so the order of these blocks is the layout. With both
  // flags the operator is at byte 8, the settings at 12 to 55 and the text from 56; without the
  // operator the settings start at 8.
  if (out->flags & ASSIST_QP_DEFOP) {
    if (at + 4 > n) return MSG_FAIL;
    out->defop = le32(b + at);
    at += 4;
  }
  if (out->flags & ASSIST_QP_SETTINGS) {
    if (at + 4 * kSettingsWords > n) return MSG_FAIL;
    // Positions that are not stored stay 0.
    int32_t words[21] = {};
    for (int i = 0; i < kSettingsWords; i++) words[kSettingsPos[i]] = (int32_t)le32(b + at + 4 * i);
    at += 4 * kSettingsWords;
    PqParserCfg& c = out->cfg;
    c.defleaf = (OpCode)words[0];
    c.defphrs = (OpCode)words[1];
    c.defcomb = (OpCode)words[3];
    c.automatch = words[5];
    c.autocreate = words[6];
    c.autowild = words[7];
    c.autohyphen = words[8];
    c.autoop = words[9];
    c.force_case = words[13];
    c.force_many = words[14];
    c.force_oparg = words[16];
    out->text.assign(reinterpret_cast<const char*>(b + at), (size_t)(n - at));
    out->text.resize(std::strlen(out->text.c_str()));
  }
  return 0;
}

int AssistReadExplist(const uint8_t** cursor, long* remaining, long* value) {
  // Running out of bytes is also how explistText learns that the list has ended; the cursor and
  // the value are then left unchanged.
  if (*remaining < 3) return MSG_FAIL;
  const uint8_t* p = *cursor;
  *value = (long)p[0] | (long)p[1] << 8 | (long)p[2] << 16;
  *cursor += 3;
  *remaining -= 3;
  return 0;
}

// "car, auto [US], [x" gives "car, auto": an unclosed bracket drops the rest, and trailing blanks
// and commas go last. Brackets do not nest, as the first "]" closes the part.
std::string AssistStripBrackets(const std::string& text) {
  std::string s;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '[') {
      size_t close = text.find(']', i);
      if (close == std::string::npos) break;
      i = close;
      continue;
    }
    s += text[i];
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == ',' || s.back() == '\t')) s.pop_back();
  return s;
}

// ---- package ---------------------------------------------------------------------

void Assist_register() {
  // Must run before a session uses the package, since the state calls here go through g_slot.
  g_slot = UTL_state_slot("assist");
  UTL_register_package(UTL_PKG_UPPER, "assist", nullptr, StopAssist);
}

// A null name only closes the descriptor, and the pointer value -1 reopens the one named last.
// Assist slots already tried keep their state.
int AssistPkgInit(_GsvRec* gsv, const char* name) {
  AssistPkg* p = pkg(gsv);
  if (!p) return MSG_FAIL;
  std::string again = p->pddName;
  if (p->pdd) VDB_close(gsv, p->pdd, 0);
  p->pdd = nullptr;
  p->partname = -1;
  if (!name) return 0;
  std::string file = name == reinterpret_cast<const char*>(-1) ? again : std::string(name);
  if (!hasExtension(file)) file += ".pdd";
  // Stored before the open, so a descriptor that fails to open can be tried again with -1.
  p->pddName = file;
  if (VDB_open(gsv, &p->pdd, file.c_str(), 0) < 0 || !p->pdd) {
    p->pdd = nullptr;
    return MSG_message(gsv, MC_ERROR, MN_ASSIST_NO_PDD, file.c_str()), MSG_FAIL;
  }
  p->partname = VDBN_id_quiet(gsv, p->pdd, "_PDD_PARTNAME");
  return 0;
}

void AssistPkgDestroy(_GsvRec* gsv) {
  // Reads the state directly, as pkg would create a package merely to destroy it.
  auto* p = static_cast<AssistPkg*>(UTL_state(gsv, g_slot));
  if (!p) return;
  closePkg(gsv, p);
  delete p;
  UTL_set_state(gsv, g_slot, nullptr);
}

int AssistVdb(_GsvRec* gsv, OpCode op, VDB** db, int* nameField) {
  *db = nullptr;
  AssistPkg* p = pkg(gsv);
  if (!p) return MSG_FAIL;
  if ((op & OP_ROW) == 0) {
    *db = p->pdd;
    if (nameField) *nameField = p->partname;
    return p->pdd ? 0 : MSG_FAIL;
  }
  const AssistRow* r = rowOf(op);
  if (!r) return MSG_FAIL;
  DbSlot& s = p->slots[r->slot];
  if (s.state == kDisabled) return MSG_FAIL;
  if (s.state != kOpen && openSlot(gsv, p, r) < 0) return MSG_FAIL;
  // A missing field fails this operator alone and leaves the slot open: a word list without
  // SOUNDEX still serves Word.
  if (r->required && VDBN_id_quiet(gsv, s.db, r->required) < 0) return MSG_FAIL;
  *db = s.db;
  return 0;
}

long AssistStamp(_GsvRec* gsv, OpCode op) {
  VDB* db = nullptr;
  long v = 0;
  if (AssistVdb(gsv, op, &db, nullptr) < 0 || VDBN_read_integer(gsv, db, "THDSTAMP", 0, &v) < 0)
    return -1;
  return v;
}

int AssistExpandWarn(_GsvRec* gsv, OpCode op) {
  AssistPkg* p = pkg(gsv);
  int row = (int)(op & OP_ROW);
  // Word and Substring are not in this list, so they give no warning.
  bool kind = row == TPOP_CASE || row == TPOP_STEM || row == TPOP_SOUNDEX ||
              row == TPOP_THESAURUS || row == TPOP_SUGGEST || row == TPOP_TYPO;
  if (!p || !kind || (p->warned & (1u << (row & 31)))) return 0;
  p->warned |= 1u << (row & 31);
  MSG_message(gsv, MC_WARNING, MN_ASSIST_UNAVAILABLE, TpOp_display_name(gsv, (uint32_t)row));
  return 1;
}

// Suggest matches by stem, the other operators by the whole word, both blind to case.
int AssistExpandStr(_GsvRec* gsv, OpCode op, const char* word, VDB* db, std::string* text) {
  text->clear();
  AssistPkg* p = pkg(gsv);
  if (!p || !db || !word) return MSG_FAIL;
  bool suggest = (op & OP_ROW) == TPOP_SUGGEST;
  WordIndex* ix = indexOf(gsv, p, db, suggest);
  if (!ix) return MSG_FAIL;
  long entry =
      suggest ? lookup(ix->byStem, stemOf(gsv, word)) : lookup(ix->byWord, fold(gsv, word));
  if (entry < 0) return 0;
  int listFid = VDBN_id_quiet(gsv, db, "EXPLIST");
  // A non-empty EXPLIST takes precedence; an empty one falls back to the entry's own SYNONYMS.
  if (listFid >= 0 && VDBF_entry_size(gsv, db, listFid, entry) > 0)
    return explistText(gsv, db, listFid, entry, text);
  int synFid = VDBN_id_quiet(gsv, db, "SYNONYMS");
  std::string syn;
  // A headword found without usable synonyms is a failure, unlike an unknown word, which returns 0
  // with an empty text.
  if (synFid < 0 || readText(gsv, db, synFid, entry, ASSIST_SYN_MAX, &syn) < 0 || syn.empty())
    return MSG_FAIL;
  *text = AssistStripBrackets(std::string(word) + ", " + syn);
  return 0;
}

void AssistForgetDb(_GsvRec* gsv, VDB* db) {
  auto* p = static_cast<AssistPkg*>(UTL_state(gsv, g_slot));
  if (p) p->index.erase(db);
}

// Parses the expansion text into a tree. With no database, no text or a failed parse, it builds a
// tree of the single word instead.
int AssistExpand(_GsvRec* gsv, OpCode opWord, const char* word, long, CrdTopHandle* tree) {
  *tree = 0;
  AssistPkg* p = pkg(gsv);
  if (!p || !word) return MSG_FAIL;
  OpCode row = opWord & OP_ROW;
  VDB* db = nullptr;
  std::string text;
  if (AssistVdb(gsv, row, &db, nullptr) < 0)
    AssistExpandWarn(gsv, row);
  else if (AssistExpandStr(gsv, row, word, db, &text) < 0)
    text.clear();
  if (!text.empty()) {
    PqParserCfg cfg{};
    if (row == TPOP_THESAURUS && (p->qp.flags & ASSIST_QP_SETTINGS)) {
      cfg = p->qp.cfg;
    } else {
      cfg.defleaf = TPOP_STEM;
      cfg.defphrs = TPOP_PHRASE;
      cfg.defcomb = TPOP_ANY;
    }
    // Set after the settings are chosen, so a Case modifier on the operator overrides those of the
    // thesaurus.
    if (opWord & OP_CASE) cfg.force_case = 1;
    if (PqStrToCarda(gsv, text.c_str(), &cfg, nullptr, tree, nullptr) == 0 && *tree) return 0;
  }
  OpCode op = TPOP_STEM;
  // A stored default operator of 0 is ignored and Stem stays.
  if (row == TPOP_THESAURUS && (p->qp.flags & ASSIST_QP_DEFOP) && p->qp.defop) op = p->qp.defop;
  return CRDtop_create(gsv, nullptr, word, op | (opWord & OP_CASE), tree) < 0 ? MSG_FAIL : 0;
}

int AssistFree(_GsvRec* gsv, CrdTopHandle tree) { return tree ? CRDtop_delete(gsv, tree, 1) : 0; }
