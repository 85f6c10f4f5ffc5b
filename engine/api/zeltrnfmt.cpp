// The text formats of work files and the transaction file: writing lines,
// reading them back word by word, and the item rule (format and
// invariants in zeltrn.h).
//
// Reading splits a line into words at blanks; a word that opens with a
// double quote runs to the next double quote, which both go (so "" is an
// empty word and a quoted word may hold blanks). Lines may be of any
// length: the reader keeps no fixed buffer and no state from one file to
// the next. Every number must be a whole decimal word; anything else is a
// bad line (-26494), never a guess.
#include <cctype>
#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>

#include "engine/api/zeltrn.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/date.h"

// Turns the transaction file's text into a TrnFile and back, and appends the submits of one work
// file to a TrnFile already in memory. Both readers cut text into lines and words and hand the
// words to a Parser, which fills the shared TrnFile; work files use just its SUBMIT path. The
// writers emit the words that path expects, so a change to a line's layout has to be made on both
// sides. Type words are looked up by position in the two tables below, and those positions are the
// type numbers held in memory.
const char* const Trn_STrans[TRN_S_COUNT] = {
    "ADD",    "DEL",  "CLEAN", "WORDS",      "DELBYID",   "BULKADD",   "ABOUT",
    "BACKUP", "UPDATE", nullptr, "PURGE", "BULKUPDATE", "BULKDELETE"};
// A null entry is a type without a word: Find passes over it, so no line can name it, and DumpUnit
// writes "-" in its place.
const char* const Trn_TTrans[TRN_T_COUNT] = {
    "ADD",     "MRG",    "DEL",    "CLEAN", "OPT",     "LOGCLEAN",   "WORDS",
    "DELBYID", "BULKADD", "ABOUT", "BACKUP", "UPDATE", nullptr,      "PURGE",
    "SQUEEZE", "DEFRAG", "BULKUPDATE", "BULKDELETE"};

namespace {

const char kSubmit[] = "SUBMIT";
const char kEos[] = "EOS";
const char kStart[] = "START";
const char kEnd[] = "END";
const char kLast[] = "LAST";
// The position here is the index into TrnFile::last, for reading and writing alike.
const char* const kClocks[TRN_LAST_COUNT] = {"LOGCHECK", "CLEAN", "OPTIMIZE", "MAINTENANCE"};
const char kNone[] = "-";
const char kDateForm[] = "$Dy $Mon $dd $hh24:$mi:$ss $yyyy";
const size_t kMaxWords = 32;

// The longest value, the lowest int64_t, takes 20 characters, so 24 suffice. to_chars writes no
// NUL, hence the append by range.
void Num(std::string* out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// There is no escape for a quote inside s: Split would end the word there. zelTrnCheckItem refuses
// such items.
void Quoted(std::string* out, const std::string& s) {
  out->push_back('"');
  out->append(s);
  out->push_back('"');
}

int Find(const char* const* table, int n, const std::string& word) {
  for (int i = 0; i < n; i++)
    if (table[i] && word == table[i]) return i;
  return -1;
}

// Splits at blanks; quoted words lose their quotes. False when a quote is
// not closed or there are too many words.
bool Split(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  size_t i = 0, n = line.size();
  while (i < n) {
    if (line[i] == ' ' || line[i] == '\t') {
      i++;
      continue;
    }
    // Tested after blanks are skipped, so trailing blanks behind a 32nd word do no harm; a 33rd
    // word fails the line.
    if (words->size() == kMaxWords) return false;
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string::npos) return false;
      words->emplace_back(line, i + 1, close - i - 1);
      // No blank is required after a closing quote: "a"b gives the two words a and b.
      i = close + 1;
      continue;
    }
    size_t j = i;
    while (j < n && line[j] != ' ' && line[j] != '\t') {
      if (line[j] == '"') return false;  // a quote inside a bare word
      j++;
    }
    words->emplace_back(line, i, j - i);
    i = j;
  }
  return true;
}

// The end test makes "12x" fail, and a value too large for int64_t fails through ec. A minus sign
// is accepted, so callers that need a count test for below zero themselves.
bool Int(const std::string& w, int64_t* v) {
  if (w.empty()) return false;
  const char* b = w.data();
  const char* e = b + w.size();
  auto r = std::from_chars(b, e, *v);
  return r.ec == std::errc() && r.ptr == e;
}

// Takes both forms zelTrnTime writes. A digit in first or second place means seconds, the second
// place being there for "-5"; a date opens with a day name and goes to VDATE_import, whose result
// is moved from the VDATE origin to the Unix one.
bool Time(_GsvRec* gsv, const std::string& w, int64_t* t) {
  bool number = (!w.empty() && isdigit((unsigned char)w[0])) ||
                (w.size() > 1 && isdigit((unsigned char)w[1]));
  if (number) return Int(w, t);
  VDATE v = 0;
  if (!gsv || VDATE_import(gsv, w.c_str(), &v) != 0 || v == 0) return false;
  *t = int64_t(v) - int64_t(VDATE_UNIX_EPOCH);
  return true;
}

struct Parser {
  _GsvRec* gsv;
  TrnFile* f;
  std::vector<std::string> w;
  // Points into a unit owned by f->units. It stays valid when that vector grows, because the
  // vector moves the owning pointers and not the units.
  TrnUnit* open = nullptr;  // unit between START and END
  std::unordered_map<std::string, int32_t> file_index;

  // Submits of the same work file share one entry of f->files. The index starts empty with each
  // Parser, so it knows the entries made through this Parser and not those f held before.
  int32_t FileOf(const std::string& name, int64_t time) {
    std::string key = name + '\n' + std::to_string(time);
    auto it = file_index.find(key);
    if (it != file_index.end()) return it->second;
    f->files.push_back({name, time});
    int32_t i = int32_t(f->files.size() - 1);
    file_index.emplace(key, i);
    return i;
  }

  bool Last() {
    if (w.size() != 3) return false;
    int c = Find(kClocks, TRN_LAST_COUNT, w[1]);
    return c >= 0 && Time(gsv, w[2], &f->last[c]);
  }

  // Words are START, fails, id, type, target, start, end, and for a merge unit an optional eighth
  // number. For example, START 0 12 MRG 0000045 with two times and 300 gives id 12, target 45 and
  // second 300. A "-" target is read as 0, which DumpUnit writes as "-" again.
  bool Start() {
    if (open || (w.size() != 7 && w.size() != 8)) return false;
    auto u = std::make_unique<TrnUnit>();
    int64_t fails, id;
    if (!Int(w[1], &fails) || fails < 0 || fails > INT32_MAX || !Int(w[2], &id) || id < 0)
      return false;
    u->type = w[3] == kNone ? int(TRN_T_NONE) : Find(Trn_TTrans, TRN_T_COUNT, w[3]);
    if (u->type < 0) return false;
    int64_t target = 0;
    if (w[4] != kNone && (!Int(w[4], &target) || target < 0)) return false;
    if (!Time(gsv, w[5], &u->start) || !Time(gsv, w[6], &u->end)) return false;
    int64_t second = 0;
    if (w.size() == 8 && (u->type != TRN_T_MRG || !Int(w[7], &second))) return false;
    u->id = long(id);
    u->fail_count = int32_t(fails);
    u->target = long(target);
    u->second = long(second);
    open = u.get();
    f->units.push_back(std::move(u));
    return true;
  }

  // The three bulk numbers are kept once per unit although each item line carries them, so the
  // last item line read decides them.
  bool Item() {
    int type = Find(Trn_TTrans, TRN_T_COUNT, w[0]);
    bool bulk = TrnIsBulkT(open->type);
    if (type < 0 || w.size() != (bulk ? 6u : 3u)) return false;
    int64_t fails;
    if (!Int(w[1], &fails) || fails < 0 || fails > 0xFFFF) return false;
    if (bulk) {
      int64_t b3;
      if (!Int(w[3], &open->bulk1) || !Int(w[4], &open->bulk2) || !Int(w[5], &b3)) return false;
      open->bulk3 = int32_t(b3);
    }
    open->items.push_back(w[2]);
    open->fails.push_back(uint16_t(fails));
    return true;
  }

  // A unit is counted here and not at START; zelTrnRemoveUnit takes the count back. Raising
  // highest_id keeps ids handed out later above those in the file.
  bool End() {
    if (!open || w.size() != 1) return false;
    f->counts[open->type]++;
    if (open->id > f->highest_id) f->highest_id = open->id;
    open = nullptr;
    return true;
  }

  // A SUBMIT line: 4 or 6 words (plain), 7 or 9 (bulk).
  bool Submit(bool eos_ok, bool* eos) {
    if (w.size() < 4) return false;
    // EOS is not in Trn_STrans, so without eos_ok it falls through to Find and makes a bad line.
    // zelTrnWorkParse has added two words by now and therefore judges the length itself once *eos
    // is set.
    if (eos_ok && w[2] == kEos) {
      *eos = true;
      return w.size() == 4;
    }
    TrnSubmit s{};
    int64_t fails;
    s.type = Find(Trn_STrans, TRN_S_COUNT, w[2]);
    if (s.type < 0 || !Int(w[1], &fails) || fails < 0 || fails > 0xFFFF) return false;
    s.fails = uint16_t(fails);
    s.item = w[3];
    s.file = -1;
    size_t at = 4;
    if (TrnIsBulkS(s.type)) {
      int64_t b3;
      // The size test must come first, since the words up to w[6] are read right after it.
      if (w.size() < 7 || !Int(w[4], &s.bulk1) || !Int(w[5], &s.bulk2) || !Int(w[6], &b3))
        return false;
      s.bulk3 = int32_t(b3);
      at = 7;
    }
    if (w.size() == at + 2) {
      int64_t t;
      // DumpSubmit writes the file name without quotes, so an empty name or one with a blank would
      // come back as a different number of words.
      if (w[at].empty() || w[at].find_first_of(" \t") != std::string::npos ||
          !Time(gsv, w[at + 1], &t))
        return false;
      s.file = FileOf(w[at], t);
    } else if (w.size() != at) {
      return false;
    }
    f->submits.push_back(std::move(s));
    return true;
  }

  bool Line(const std::string& line) {
    if (!Split(line, &w)) return false;
    if (w.empty()) return true;
    // Inside a unit each line that does not open with END is taken as an item, so a LAST, START or
    // SUBMIT there fails as an unknown type word.
    if (open) return w[0] == kEnd ? End() : Item();
    bool eos = false;
    if (w[0] == kLast) return Last();
    if (w[0] == kStart) return Start();
    if (w[0] == kSubmit) return Submit(false, &eos);
    return false;
  }
};

void AppendTime(_GsvRec* gsv, std::string* out, int64_t t, int access) {
  out->append(zelTrnTime(gsv, t, access));
}

void DumpUnit(_GsvRec* gsv, std::string* out, const TrnUnit& u, int access) {
  const char* word = Trn_TTrans[u.type];
  out->append("START ");
  Num(out, u.fail_count);
  out->push_back(' ');
  Num(out, u.id);
  out->push_back(' ');
  out->append(word ? word : kNone);
  out->push_back(' ');
  if (u.target > 0) {
    char buf[32];
    // Zero padding does not change the value read back: 45 is written as 0000045 and Int, which
    // reads decimal, returns 45.
    snprintf(buf, sizeof buf, "%07ld", u.target);
    out->append(buf);
  } else {
    out->append(kNone);
  }
  out->append(" \"");
  AppendTime(gsv, out, u.start, access);
  out->append("\" \"");
  AppendTime(gsv, out, u.end, access);
  out->append("\" ");
  if (u.type == TRN_T_MRG) {
    Num(out, u.second);
    out->push_back(' ');
  }
  out->push_back('\n');
  // Items of these three types are not written, so a unit read back from the file has none.
  bool items = u.type != TRN_T_CLEAN && u.type != TRN_T_OPT && u.type != TRN_T_LOGCLEAN;
  for (size_t i = 0; items && i < u.items.size(); i++) {
    out->append(word ? word : kNone);
    out->push_back(' ');
    Num(out, i < u.fails.size() ? u.fails[i] : 0);
    out->push_back(' ');
    Quoted(out, u.items[i]);
    if (TrnIsBulkT(u.type)) {
      out->push_back(' ');
      Num(out, u.bulk1);
      out->push_back(' ');
      Num(out, u.bulk2);
      out->push_back(' ');
      Num(out, u.bulk3);
    }
    out->push_back('\n');
  }
  out->append("END\n");
}

void DumpSubmit(_GsvRec* gsv, std::string* out, const TrnFile& f, const TrnSubmit& s,
                int access) {
  out->append("SUBMIT ");
  Num(out, s.fails);
  out->push_back(' ');
  out->append(Trn_STrans[s.type]);
  out->push_back(' ');
  Quoted(out, s.item);
  bool with_file = s.file >= 0 && s.type != TRN_S_CLEAN && s.type != TRN_S_WORDS;
  if (TrnIsBulkS(s.type)) {
    out->push_back(' ');
    Num(out, s.bulk1);
    out->push_back(' ');
    Num(out, s.bulk2);
    // The extra blanks in the form without a file do not alter the words, as Split skips runs of
    // blanks.
    out->append(with_file ? " " : "  ");
    Num(out, s.bulk3);
    if (!with_file) out->push_back(' ');
  }
  if (with_file) {
    const TrnWorkFile& wf = f.files[size_t(s.file)];
    out->push_back(' ');
    out->append(wf.name);
    out->append(" \"");
    AppendTime(gsv, out, wf.time, access);
    out->push_back('"');
  }
  out->push_back('\n');
}

}  // namespace

// The two bulk tests decide, for readers and writers both, whether a line carries three more
// numbers. A new bulk type has to be added here or its lines will be refused.
bool TrnIsBulkS(int t) {
  return t == TRN_S_BULKADD || t == TRN_S_BULKUPDATE || t == TRN_S_BULKDELETE;
}
bool TrnIsBulkT(int t) {
  return t == TRN_T_BULKADD || t == TRN_T_BULKUPDATE || t == TRN_T_BULKDELETE;
}

// Drops carriage returns wherever they stand in the line, and returns a last line that lacks its
// newline. The text is bounded by end and needs no closing NUL.
bool TrnLineReader::Next(std::string* line) {
  if (p >= end) return false;
  const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
  const char* stop = nl ? nl : end;
  line->clear();
  for (const char* q = p; q < stop; q++)
    if (*q != '\r') line->push_back(*q);
  p = nl ? nl + 1 : end;
  return true;
}

// Gives the date form for access 5 and decimal seconds otherwise. Zero stays "0", which Time reads
// back as a number.
std::string zelTrnTime(_GsvRec* gsv, int64_t t, int access) {
  // A time no date can hold (a damaged file) is never moved to the date
  // form's start: the sum would pass the largest time.
  if (t != 0 && access == 5 && gsv && t > -int64_t(VDATE_UNIX_EPOCH) &&
      t <= int64_t(UINT32_MAX) - int64_t(VDATE_UNIX_EPOCH)) {
    int64_t v = t + int64_t(VDATE_UNIX_EPOCH);
    char buf[MSG_TEXT_MAX];
    // The date form only where it reads back as this time (a time past
    // the end of the date form cannot): else seconds, which the reader
    // takes as well.
    VDATE back = 0;
    if (v > 0 && v <= int64_t(UINT32_MAX) &&
        VDATE_export(gsv, kDateForm, VDATE(v), buf, sizeof buf) == 0 &&
        VDATE_import(gsv, buf, &back) == 0 && back == VDATE(v))
      return buf;
  }
  return std::to_string(t);
}

// The item is copied as it stands, so it should have passed zelTrnCheckItem: a quote or line end
// in it would break the line. For an ADD of a.txt the result is SUBMIT 0  ADD "a.txt".
void zelTrnWorkLine(std::string* out, int stype, const char* item, int64_t b1, int64_t b2,
                    int32_t b3) {
  out->append(kSubmit);
  out->append(TrnIsBulkS(stype) ? " 0 " : " 0  ");
  out->append(Trn_STrans[stype]);
  out->append(" \"");
  out->append(item);
  out->push_back('"');
  if (TrnIsBulkS(stype)) {
    out->push_back(' ');
    Num(out, b1);
    out->push_back(' ');
    Num(out, b2);
    out->push_back(' ');
    Num(out, b3);
  }
  out->push_back('\n');
}

// zelTrnWorkParse refuses a file that lacks this line, which is how a half-written work file is
// told from a whole one.
void zelTrnWorkEnd(std::string* out) { out->append("SUBMIT 0  EOS \"\"\n"); }

void zelTrnDumpZelTrnFile(_GsvRec* gsv, const TrnFile& f, int access, std::string* out) {
  // For access 5 the loop stops short of the MAINTENANCE clock, so that time is not kept in the
  // text.
  int clocks = access == 5 ? TRN_LAST_MAINTENANCE : TRN_LAST_COUNT;
  for (int c = 0; c < clocks; c++) {
    out->append("LAST ");
    out->append(kClocks[c]);
    out->append(" \"");
    AppendTime(gsv, out, f.last[c], access);
    out->append("\"\n");
  }
  for (const auto& u : f.units)
    if (u->type != TRN_T_NONE) DumpUnit(gsv, out, *u, access);
  // Submits marked taken leave the file here, by not being written. The others keep their order,
  // which the choice of units depends on when it compares earlier and later submits.
  for (const TrnSubmit& s : f.submits)
    if (!s.taken && s.type != TRN_S_NONE) DumpSubmit(gsv, out, f, s, access);
}

// Adds to f without clearing it. After a failure f still holds what the lines before the bad one
// added, so the caller must discard it.
int zelTrnFileParse(_GsvRec* gsv, const char* text, size_t size, TrnFile* f) {
  Parser ps{gsv, f, {}, nullptr, {}};
  TrnLineReader r{text, text + size};
  std::string line;
  while (r.Next(&line)) {
    if (!ps.Line(line)) {
      MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_BAD_LINE, line.c_str());
      return MSG_FAIL;
    }
  }
  if (ps.open) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_BAD_LINE, "START without END");
    return MSG_FAIL;
  }
  return 0;
}

// Takes the whole work file or nothing. New submits and files go to the end of their vectors, so
// cutting both back to their former sizes undoes a failed read and leaves earlier submits and
// their file indexes intact. A blank line fails here, unlike in the transaction file, and text
// after EOS is not read.
int zelTrnWorkParse(_GsvRec* gsv, const char* text, size_t size, const char* name, int64_t time,
                    TrnFile* f, std::vector<std::string>* withdrawn) {
  size_t had = f->submits.size(), had_files = f->files.size();
  Parser ps{gsv, f, {}, nullptr, {}};
  TrnLineReader r{text, text + size};
  std::string line;
  bool eos = false, ok = true;
  while (ok && !eos && r.Next(&line)) {
    ok = Split(line, &ps.w) && !ps.w.empty() && ps.w[0] == kSubmit;
    if (!ok) break;
    // The work file's name and time become the submit's last two words.
    ps.w.push_back(name);
    ps.w.push_back(std::to_string(time));
    bool last = false;
    ok = ps.Submit(true, &last);
    // Replaces the result of Submit for the end line: its four words plus name and time make six.
    // An ordinary line that already names a file would reach 4 + 2 + 2 = 8 words and is refused by
    // Submit.
    if (last) eos = ok = ps.w.size() == 6;
  }
  if (ok && eos) return 0;
  // The item texts must be collected before the resize below destroys them; the caller uses them
  // to report what was lost.
  for (size_t i = had; withdrawn && i < f->submits.size(); i++)
    withdrawn->push_back(std::string(Trn_STrans[f->submits[i].type]) + " " + f->submits[i].item);
  f->submits.resize(had);
  f->files.resize(had_files);
  return MSG_FAIL;
}

// Returns 0 or the message number; report decides just whether the message is also issued. The
// length counts up to the first CR, LF, 0x1A or the end, and is tested first. For a, newline, b
// the length is 1 and item[1] is not NUL, so the item is refused for its characters and shown as
// "a".
int zelTrnCheckItem(_GsvRec* gsv, const char* item, int report) {
  size_t len = strcspn(item, "\r\n\x1a");
  if (len > size_t(TRN_ITEM_MAX)) {
    if (report) {
      std::string whole(item, item + len);  // named whole, never cut
      MSG_message(gsv, MC_ERROR, MN_ZEL_ITEM_LONG, int(TRN_ITEM_MAX), whole.c_str());
    }
    return MN_ZEL_ITEM_LONG;
  }
  if (item[len] || strchr(item, '"')) {
    if (report) {
      std::string shown(item, item + len);
      MSG_message(gsv, MC_ERROR, MN_ZEL_ITEM_CHARS, shown.c_str());
    }
    return MN_ZEL_ITEM_CHARS;
  }
  return 0;
}

// Finds the unit by address, not by id. The erase destroys it, so its type is read before, and a
// caller must be done with *u before calling, as TakeOverDead is after Steal.
void zelTrnRemoveUnit(TrnFile* f, const TrnUnit* u) {
  for (auto it = f->units.begin(); it != f->units.end(); ++it) {
    if (it->get() != u) continue;
    f->counts[u->type]--;
    f->units.erase(it);
    return;
  }
}

// The unit stays owned by f, and the pointer is good until that unit is removed. Null when no unit
// has the id.
TrnUnit* zelTrnFindUnit(TrnFile* f, long id) {
  for (auto& u : f->units)
    if (u->id == id) return u.get();
  return nullptr;
}
