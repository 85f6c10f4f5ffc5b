// Reading new work and choosing the next unit of a collection.
//
// New work: every "????????.wrk" of P/work, oldest first by (time, name),
// at most max_new_work files a pass. A work file still named by a pending
// submit of data.trn was merged before (a crash came between the install
// and its deletion) and is deleted unread; an empty one is a submit in
// progress and waits. A work file that cannot be read whole gets a
// "<name>.bad" marker ("test" and a NUL) and is read again next pass; a
// second failure moves it to P/morgue with its items reported.
//
// Choosing a unit follows a fixed order (purge; nothing else for a
// collection that is not active; takeover of dead units; backup; about;
// the maintenance group and the ordinary group, the maintenance group
// first every eleventh pass). One unit at most is made per pass.
//
// For one document key the later submission wins: a pending ADD or UPDATE
// of a key that a later DEL deletes is dropped, and a DEL waits while a
// present ADD or UPDATE unit holds its key (deletes are chosen before
// adds, which would otherwise bring the document back). The keys of a
// bulk file are not known to a pass, so a delete by key is not taken
// before a BULKADD or BULKUPDATE submitted earlier (nor a BULKDELETE
// before any add or update submitted earlier): the adds run first. For
// the same reason, while another process runs a BULKADD or BULKUPDATE
// unit no DEL or UPDATE unit is made, and while it runs any add or update
// unit no BULKDELETE or BULKUPDATE unit: their deletes would miss the
// documents that unit is about to commit. Submits given back by a dead
// unit go before every pending submit: they are the oldest.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/date.h"

namespace {

const char kBadMark[] = "test";  // with its NUL: five bytes
const int kMaintEvery = 10;
const int kCleanRunMax = 3;

_GsvRec* Gsv(ZelCollectionRec* c) { return c->session->engine->gsv; }

struct Listed {
  std::string root;  // eight characters
  int64_t time;
  int64_t size;
};

bool WorkName(const char* n) {
  if (strlen(n) != 12 || strcmp(n + 8, ".wrk") != 0) return false;
  for (int i = 0; i < 8; i++)
    if (n[i] == '/' || n[i] == '.') return false;
  return true;
}

// The work files of `dir` (none when it is missing).
std::vector<Listed> ListWork(const std::string& dir) {
  std::vector<Listed> out;
  const IoSysOps* sys = IO_sys();
  DIR* d = sys->opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = sys->readdir(d)) {
    if (!WorkName(e->d_name)) continue;
    struct stat st;
    std::string p = dir + "/" + e->d_name;
    if (sys->stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({std::string(e->d_name, 8), int64_t(st.st_mtime), int64_t(st.st_size)});
  }
  sys->closedir(d);
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
    return a.time != b.time ? a.time < b.time : a.root < b.root;
  });
  return out;
}

int ReadFile(const std::string& path, std::string* text) {
  const IoSysOps* sys = IO_sys();
  int fd = sys->open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return MSG_FAIL;
  char buf[65536];
  ssize_t n;
  while ((n = sys->read(fd, buf, sizeof buf)) > 0) text->append(buf, size_t(n));
  sys->close(fd);
  return n < 0 ? MSG_FAIL : 0;
}

bool Exists(const std::string& p) {
  struct stat st;
  return IO_sys()->stat(p.c_str(), &st) == 0;
}

// The marker the first time, the morgue the second.
void RecoverBadWork(ZelCollectionRec* c, const std::string& dir, const Listed& w,
                    const std::vector<std::string>& items) {
  _GsvRec* gsv = Gsv(c);
  std::string work = dir + "/" + w.root + ".wrk", mark = dir + "/" + w.root + ".bad";
  if (!Exists(mark)) {
    uint32_t h = IO_open(gsv, mark.c_str(), IO_MODE_CREATE | IO_MODE_QUIET);
    if (h) {
      IO_write(gsv, h, kBadMark, sizeof kBadMark);
      IO_close(gsv, h);
    }
    return;
  }
  IO_delete(gsv, mark.c_str(), 0);
  std::string morgue = ZelIdxName(c, ("morgue/" + w.root + ".wrk").c_str());
  if (IO_rename(gsv, work.c_str(), morgue.c_str()) < 0) return;
  MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_BAD_WORK, work.c_str());
  for (const std::string& i : items) MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_WORK_ITEM, i.c_str());
  MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_BAD_WORK_END);
}

// Work files named by pending submits: "<root>\n<time>".
std::unordered_set<std::string> Named(const TrnFile& f) {
  std::vector<uint8_t> used(f.files.size());
  for (const TrnSubmit& s : f.submits)
    if (!s.taken && s.file >= 0) used[size_t(s.file)] = 1;
  std::unordered_set<std::string> out;
  for (size_t i = 0; i < f.files.size(); i++)
    if (used[i]) out.insert(f.files[i].name + '\n' + std::to_string(f.files[i].time));
  return out;
}

}  // namespace

int zelTrnGetNewWork(ZelCollectionRec* c, TrnFile* f) {
  _GsvRec* gsv = Gsv(c);
  std::string dir = ZelIdxName(c, "work");
  std::vector<Listed> list = ListWork(dir);
  std::unordered_set<std::string> named = Named(*f);
  long max = c->mode ? c->mode->max_new_work : 500;
  long read = 0;
  for (const Listed& w : list) {
    std::string path = dir + "/" + w.root + ".wrk";
    if (named.count(w.root + '\n' + std::to_string(w.time))) {
      IO_delete(gsv, path.c_str(), 0);
      continue;
    }
    if (w.size == 0 || read >= max) continue;
    if (read > 0 && ZelTaskYield(gsv) != 0) break;
    read++;
    std::string text;
    std::vector<std::string> withdrawn;
    if (ReadFile(path, &text) < 0 ||
        zelTrnWorkParse(gsv, text.data(), text.size(), w.root.c_str(), w.time, f, &withdrawn) < 0) {
      RecoverBadWork(c, dir, w, withdrawn);
      continue;
    }
    IO_delete(gsv, (dir + "/" + w.root + ".bad").c_str(), 0);
    f->merged.push_back(path);
    f->changed = true;
  }
  long pending = 0;
  for (const TrnSubmit& s : f->submits) pending += s.taken ? 0 : 1;
  long docs = c->mode ? c->mode->max_new_docs : 4000;
  if (long(list.size()) >= 3 * max || pending >= 3 * docs)
    MSG_message(gsv, MC_WARNING, MN_ZEL_TRN_BACKLOG, c->path);
  return 0;
}

// --- Choosing a unit -------------------------------------------------------------------

namespace {

enum : uint16_t {
  SVC_ADD = 0x2,
  SVC_OPT = 0x4,
  SVC_WORDS = 0x8,
  SVC_CLEAN = 0x10,
  SVC_DEL = 0x20,
  SVC_BACKUP = 0x100,
  SVC_PURGE = ZEL_SVC_PURGE,
};

// Submit type a unit's items go back as (-1: none).
int BackType(int t) {
  switch (t) {
    case TRN_T_ADD: return TRN_S_ADD;
    case TRN_T_DEL: return TRN_S_DEL;
    case TRN_T_DELBYID: return TRN_S_DELBYID;
    case TRN_T_BULKADD: return TRN_S_BULKADD;
    case TRN_T_BACKUP: return TRN_S_BACKUP;
    case TRN_T_UPDATE: return TRN_S_UPDATE;
    case TRN_T_PURGE: return TRN_S_PURGE;
    case TRN_T_BULKUPDATE: return TRN_S_BULKUPDATE;
    case TRN_T_BULKDELETE: return TRN_S_BULKDELETE;
    default: return -1;
  }
}

struct Finder {
  ZelCollectionRec* c;
  TrnFile* f;
  int* busy;
  _GsvRec* gsv;
  const PolicyMode* m;
  uint16_t level;
  TrnUnit* made = nullptr;

  bool Allowed(uint16_t bits) const { return (level & bits) != 0; }
  int Count(int t) const { return f->counts[t]; }
  bool Pending(int stype) const {
    for (const TrnSubmit& s : f->submits)
      if (!s.taken && s.type == stype) return true;
    return false;
  }
  int64_t Now() const { return f->now; }

  TrnUnit* NewUnit(int type, long target) {
    auto u = std::make_unique<TrnUnit>();
    u->type = type;
    u->id = ++f->highest_id;
    u->start = Now();
    u->end = Now() + (m ? m->est_work_length : 300);
    u->target = target;
    f->counts[type]++;
    f->units.push_back(std::move(u));
    f->changed = true;
    made = f->units.back().get();
    return made;
  }

  void Busy() {
    if (busy) *busy = 1;
  }

  // The keys of present ADD and UPDATE units.
  std::unordered_set<std::string> HeldKeys() const {
    std::unordered_set<std::string> keys;
    for (const auto& u : f->units)
      if (u->type == TRN_T_ADD || u->type == TRN_T_UPDATE) keys.insert(u->items.begin(), u->items.end());
    return keys;
  }

  // Where, in file order, the first pending submit stands that adds or
  // replaces documents of keys a pass cannot see (those of a bulk file),
  // and with `keyed` also one of listed keys; the end when none does.
  size_t FirstPendingAdd(bool keyed) const {
    for (size_t i = 0; i < f->submits.size(); i++) {
      const TrnSubmit& s = f->submits[i];
      if (s.taken) continue;
      if (s.type == TRN_S_BULKADD || s.type == TRN_S_BULKUPDATE ||
          (keyed && (s.type == TRN_S_ADD || s.type == TRN_S_UPDATE)))
        return i;
    }
    return f->submits.size();
  }

  // A present unit adds or replaces documents of keys a pass cannot see
  // (those of a bulk file), and with `keyed` also of listed keys.
  bool AddsRunning(bool keyed) const {
    return Count(TRN_T_BULKADD) || Count(TRN_T_BULKUPDATE) ||
           (keyed && (Count(TRN_T_ADD) || Count(TRN_T_UPDATE)));
  }

  // Takes pending submits of `stype` into a new unit of `ttype`; only
  // those that stand before `before` in file order.
  TrnUnit* Take(int stype, int ttype, bool many, long target, size_t before = SIZE_MAX) {
    bool bulk = TrnIsBulkS(stype);
    bool keyed = stype == TRN_S_UPDATE || stype == TRN_S_DEL;
    std::unordered_set<std::string> held;
    if (keyed) held = HeldKeys();
    size_t max = many && m ? m->max_new_docs : 1;
    if (max == 0) max = 1;
    TrnUnit* u = nullptr;
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < f->submits.size() && i < before; i++) {
      TrnSubmit& s = f->submits[i];
      if (s.taken || s.type != stype) continue;
      if (keyed && held.count(s.item)) continue;
      if (!u) u = NewUnit(ttype, target);
      s.taken = 1;
      if (stype == TRN_S_UPDATE && !seen.insert(s.item).second) continue;
      u->items.push_back(s.item);
      u->fails.push_back(s.fails);
      if (bulk || !many) {
        u->bulk1 = s.bulk1;
        u->bulk2 = s.bulk2;
        u->bulk3 = s.bulk3;
        u->fail_count = s.fails;
      }
      if (u->items.size() >= max) break;
    }
    if (u && stype == TRN_S_UPDATE) SortUpdate(u);
    return u;
  }

  static void SortUpdate(TrnUnit* u) {
    std::vector<size_t> idx(u->items.size());
    for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return u->items[a] < u->items[b]; });
    std::vector<std::string> items;
    std::vector<uint16_t> fails;
    for (size_t i : idx) {
      items.push_back(u->items[i]);
      fails.push_back(u->fails[i]);
    }
    u->items.swap(items);
    u->fails.swap(fails);
  }

  // A submit dated now (CLEAN, WORDS) given back by a dead unit.
  TrnSubmit Dated(int stype, uint16_t fails) const {
    TrnSubmit s{};
    s.type = stype;
    s.file = -1;
    s.fails = fails;
    s.item = zelTrnTime(gsv, Now(), ZEL_ACCESS_ZEL10);
    return s;
  }

  void Dropped(const char* word, const std::string& item) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_DROPPED);
    std::string text = std::string(word) + " " + item;
    MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_WORK_ITEM, text.c_str());
    MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_DROPPED_END);
  }

  // Gives a dead unit's work back (at the front: it is the oldest work).
  void Steal(const TrnUnit& u) {
    std::vector<TrnSubmit> back;
    int bt = BackType(u.type);
    uint16_t retry = m ? m->general_retry_count : 3;
    if (u.type == TRN_T_MRG || u.type == TRN_T_SQUEEZE || u.type == TRN_T_LOGCLEAN) {
    } else if (bt >= 0) {
      for (size_t i = 0; i < u.items.size(); i++) {
        uint16_t fails = i < u.fails.size() ? u.fails[i] : 0;
        if (fails > retry) {
          Dropped(Trn_STrans[bt], u.items[i]);
          continue;
        }
        TrnSubmit s{};
        s.type = bt;
        s.item = u.items[i];
        s.file = -1;
        s.fails = uint16_t(fails + 1);
        s.bulk1 = u.bulk1;
        s.bulk2 = u.bulk2;
        s.bulk3 = u.bulk3;
        back.push_back(std::move(s));
      }
    } else {
      int st = u.type == TRN_T_WORDS ? TRN_S_WORDS : TRN_S_CLEAN;
      back.push_back(Dated(st, uint16_t(std::min(u.fail_count + 1, 0xFFFF))));
    }
    f->submits.insert(f->submits.begin(), std::make_move_iterator(back.begin()),
                      std::make_move_iterator(back.end()));
  }

  // A clock of the file (LAST) that `every` seconds have passed since, or
  // that lies ahead of now: the clock was set back since it was noted, and
  // waiting for it to catch up would hold the work back for as long.
  bool Due(int clock, int64_t every) const {
    int64_t last = f->last[clock];
    return last > Now() || Now() > last + every;
  }

  // A unit started ahead of now (the clock was set back since) counts from
  // now, with the time it was given: its estimated end would otherwise lie
  // as far ahead, and a unit whose worker died would wait that long.
  void RebaseAhead() {
    for (auto& u : f->units) {
      if (u->start <= Now()) continue;
      // start > now >= 0: an end above the start is less than INT64_MAX
      // past it, and now plus that length stays below INT64_MAX.
      int64_t length = u->end > u->start ? u->end - u->start : 0;
      u->start = Now();
      u->end = Now() + length;
      f->changed = true;
    }
  }

  // Units past their estimated end whose lock nobody holds (`any_time`:
  // whatever their end). The number taken over.
  int TakeOverDead(bool any_time = false) {
    RebaseAhead();
    std::vector<const TrnUnit*> dead;
    for (const auto& u : f->units)
      if ((any_time || u->end < Now()) && ZelTrnUnitTest(c, u->id) < 0) dead.push_back(u.get());
    for (const TrnUnit* u : dead) {
      Steal(*u);
      zelTrnRemoveUnit(f, u);
      f->changed = true;
    }
    return int(dead.size());
  }

  // A pending ADD or UPDATE of a key that a later pending DEL deletes.
  void LaterDeleteWins() {
    std::unordered_map<std::string, size_t> last_del;
    for (size_t i = 0; i < f->submits.size(); i++) {
      const TrnSubmit& s = f->submits[i];
      if (!s.taken && s.type == TRN_S_DEL) last_del[s.item] = i;
    }
    if (last_del.empty()) return;
    for (size_t i = 0; i < f->submits.size(); i++) {
      TrnSubmit& s = f->submits[i];
      if (s.taken || (s.type != TRN_S_ADD && s.type != TRN_S_UPDATE)) continue;
      auto it = last_del.find(s.item);
      if (it != last_del.end() && it->second > i) {
        s.taken = 1;
        f->changed = true;
      }
    }
  }

  bool Ordinary() {
    LaterDeleteWins();
    bool dels = Pending(TRN_S_DEL) || Pending(TRN_S_DELBYID) || Pending(TRN_S_BULKDELETE);
    if (dels && Allowed(SVC_DEL)) {
      if (Count(TRN_T_MRG) || Count(TRN_T_DEFRAG) || Count(TRN_T_SQUEEZE) || Count(TRN_T_DEL) ||
          Count(TRN_T_DELBYID) || Count(TRN_T_BULKDELETE)) {
        Busy();
      } else if (Take(TRN_S_DELBYID, TRN_T_DELBYID, true, 0) ||
                 Take(TRN_S_DEL, TRN_T_DEL, true, 0,
                      AddsRunning(false) ? 0 : FirstPendingAdd(false)) ||
                 Take(TRN_S_BULKDELETE, TRN_T_BULKDELETE, false, 0,
                      AddsRunning(true) ? 0 : FirstPendingAdd(true))) {
        return true;
      } else {
        Busy();  // deletes by key wait for the adds submitted before them or running
      }
    }
    if (!Allowed(SVC_ADD)) return false;
    if (Pending(TRN_S_ADD) && Take(TRN_S_ADD, TRN_T_ADD, true, zelTrnNextPart(c, f))) return true;
    if (Pending(TRN_S_BULKADD) && Take(TRN_S_BULKADD, TRN_T_BULKADD, false, zelTrnNextPart(c, f)))
      return true;
    bool upd = Pending(TRN_S_UPDATE) || Pending(TRN_S_BULKUPDATE);
    if (!upd) return false;
    if (Count(TRN_T_MRG) || Count(TRN_T_DEFRAG) || Count(TRN_T_SQUEEZE)) {
      Busy();
      return false;
    }
    if (Pending(TRN_S_UPDATE) && !AddsRunning(false) &&
        Take(TRN_S_UPDATE, TRN_T_UPDATE, true, zelTrnNextPart(c, f)))
      return true;
    if (!AddsRunning(true) && Take(TRN_S_BULKUPDATE, TRN_T_BULKUPDATE, false, zelTrnNextPart(c, f)))
      return true;
    Busy();  // updates wait behind units holding their keys
    return false;
  }

  bool Clean() {
    if (!Allowed(SVC_CLEAN)) return false;
    if (Count(TRN_T_BACKUP) == 0 && Take(TRN_S_CLEAN, TRN_T_CLEAN, false, 0)) {
      c->clean_run++;
      return true;
    }
    if (Count(TRN_T_BACKUP)) return false;
    int64_t every = m ? m->housekeeping_interval : 300;
    if (every < 0 || c->clean_run > kCleanRunMax) return false;
    if (!Due(TRN_LAST_CLEAN, every)) return false;
    f->last[TRN_LAST_CLEAN] = Now();
    NewUnit(TRN_T_CLEAN, 0);
    c->clean_run++;
    return true;
  }

  // Partitions of a SQUEEZE or DEFRAG unit, one new number each.
  bool Optimise(int ttype, int squeeze) {
    char** names = nullptr;
    int n = 0;
    if (ZelPrepOptimizeCheck(c, &names, &n, squeeze) < 0 || n <= 0) {
      ZelUtlInfoLstFree(c->session->engine, names, n);
      return false;
    }
    long first = zelTrnNextPart(c, f);
    TrnUnit* u = NewUnit(ttype, first + n - 1);
    for (int i = 0; i < n; i++) {
      u->items.push_back(names[i]);
      u->fails.push_back(0);
    }
    ZelUtlInfoLstFree(c->session->engine, names, n);
    f->last[TRN_LAST_MAINTENANCE] = Now();
    return true;
  }

  bool Merge() {
    if (!m || !m->merge_parts || Count(TRN_T_MRG)) return false;
    char** names = nullptr;
    int n = 0;
    long docs = 0;
    if (ZelPddMerge(c, &names, &n, &docs) < 0 || n <= 0) {
      ZelPddMergeFree(c->session->engine, names, n);
      return false;
    }
    TrnUnit* u = NewUnit(TRN_T_MRG, zelTrnNextPart(c, f));
    for (int i = 0; i < n; i++) {
      u->items.push_back(names[i]);
      u->fails.push_back(0);
    }
    u->second = docs;
    ZelPddMergeFree(c->session->engine, names, n);
    return true;
  }

  bool WordsStale() const;

  bool Optimising() {
    if (!Allowed(SVC_OPT)) return false;
    if (Count(TRN_T_UPDATE) || Count(TRN_T_BULKUPDATE) || Count(TRN_T_DEL) ||
        Count(TRN_T_DELBYID) || Count(TRN_T_SQUEEZE) || Count(TRN_T_DEFRAG) ||
        Pending(TRN_S_DEL) || Pending(TRN_S_DELBYID))
      return false;
    int64_t every = m ? m->maintenance_interval : -1;
    bool due = every >= 0 && Due(TRN_LAST_MAINTENANCE, every);
    if (!due) return Merge();
    if (m->compress_deleted && !Count(TRN_T_MRG) && Optimise(TRN_T_SQUEEZE, 1)) return true;
    if (Merge()) return true;
    if (m->defragment && !Count(TRN_T_MRG) && Optimise(TRN_T_DEFRAG, 0)) return true;
    if (m->spanning && Allowed(SVC_WORDS) && !Count(TRN_T_MRG) && !Count(TRN_T_WORDS) &&
        WordsStale()) {
      NewUnit(TRN_T_WORDS, 0);
      f->last[TRN_LAST_MAINTENANCE] = Now();
      return true;
    }
    return false;
  }

  bool Words() {
    if (!Allowed(SVC_WORDS) || !Pending(TRN_S_WORDS)) return false;
    if (Count(TRN_T_WORDS) || Count(TRN_T_SQUEEZE) || Count(TRN_T_DEFRAG)) {
      Busy();
      return false;
    }
    for (TrnSubmit& s : f->submits) {
      if (s.taken || s.type != TRN_S_WORDS) continue;
      s.taken = 1;
      f->changed = true;
      if (!WordsStale()) return false;
      TrnUnit* u = NewUnit(TRN_T_WORDS, 0);
      u->fail_count = s.fails;
      for (ZelPddPart* p = c->parts; p; p = p->next) {
        char* name = ZelPddFullName(c, long(p->number), nullptr);
        if (!name) continue;
        u->items.push_back(name);
        u->fails.push_back(0);
        ZelStrFree(gsv, name);
      }
      return true;
    }
    return false;
  }

  bool LogClean() {
    if (!Allowed(SVC_CLEAN) || Count(TRN_T_LOGCLEAN)) return false;
    int64_t every = m ? m->housekeeping_interval : 300;
    if (every < 0 || !Due(TRN_LAST_LOGCHECK, every)) return false;
    f->last[TRN_LAST_LOGCHECK] = Now();
    NewUnit(TRN_T_LOGCLEAN, 0);
    return true;
  }

  bool Maintenance() {
    c->maint_passes = 0;
    return Clean() || Optimising() || Words() || LogClean();
  }

  bool Singles() {
    if (Pending(TRN_S_BACKUP) && Allowed(SVC_BACKUP)) {
      if (Count(TRN_T_BACKUP) || Count(TRN_T_CLEAN))
        Busy();
      else if (Take(TRN_S_BACKUP, TRN_T_BACKUP, false, 0))
        return true;
    }
    if (Pending(TRN_S_ABOUT) && Allowed(SVC_ADD | SVC_DEL)) {
      if (Count(TRN_T_ABOUT))
        Busy();
      else if (Take(TRN_S_ABOUT, TRN_T_ABOUT, false, 0))
        return true;
    }
    return false;
  }

  void Run() {
    if (Pending(TRN_S_PURGE) && Allowed(SVC_PURGE)) {
      if (Count(TRN_T_PURGE))
        Busy();
      else if (Take(TRN_S_PURGE, TRN_T_PURGE, false, 0))
        return;
    }
    if (c->state != ZEL_STATE_ACTIVE) return;
    TakeOverDead();
    if (Singles()) return;
    bool maint = Allowed(SVC_CLEAN | SVC_OPT);
    if (maint && ++c->maint_passes > kMaintEvery) {
      if (Maintenance() || Ordinary()) return;
      return;
    }
    if (Ordinary()) return;
    if (maint) Maintenance();
  }
};

bool Finder::WordsStale() const { return ZelPrepWordsStale(c) == 1; }

long HighestInParts(ZelCollectionRec* c) {
  long high = -1;
  std::string dir = ZelIdxName(c, "parts");
  const IoSysOps* sys = IO_sys();
  DIR* d = sys->opendir(dir.c_str());
  if (!d) return high;
  while (struct dirent* e = sys->readdir(d)) {
    const char* n = e->d_name;
    int i = 0;
    while (i < 8 && n[i] >= '0' && n[i] <= '9') i++;
    if (i == 8 && (n[8] == 0 || n[8] == '.')) high = std::max(high, strtol(std::string(n, 8).c_str(), nullptr, 10));
  }
  sys->closedir(d);
  return high;
}

}  // namespace

long zelTrnNextPart(ZelCollectionRec* c, const TrnFile* f) {
  long high = ZelPickNextPart(c) - 1;
  for (const auto& u : f->units) high = std::max(high, u->target);
  high = std::max(high, HighestInParts(c));
  return high >= ZEL_REV_MAX ? 1 : high + 1;
}

int ZelTrnFindWork(ZelCollectionRec* c, TrnFile* f, TrnUnit** unit, int* busy) {
  Finder fd{c, f, busy, Gsv(c), c->mode, c->svc_level};
  *unit = nullptr;
  fd.Run();
  *unit = fd.made;
  return 0;
}

void ZelDumpBadZelTrn(ZelCollectionRec* c, const TrnUnit* u) {
  _GsvRec* gsv = Gsv(c);
  MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_DROPPED);
  const char* word = Trn_TTrans[u->type] ? Trn_TTrans[u->type] : "-";
  std::string head = std::string(word) + " " + std::to_string(u->id) + " \"" +
                     zelTrnTime(gsv, u->start, ZEL_ACCESS_ZEL10) + "\"";
  MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_WORK_ITEM, head.c_str());
  for (const std::string& i : u->items) {
    std::string text = std::string(word) + " " + i;
    MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_WORK_ITEM, text.c_str());
  }
  MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_DROPPED_END);
}

int ZelTrnTakeOverNow(ZelCollectionRec* c, int* taken) {
  *taken = 0;
  // Without real locks a live holder cannot be told from a dead one.
  if ((c->mode && c->mode->disable_locking) ||
      reinterpret_cast<ZelCbFn8>(c->lock_fn) == ZelLockNoop)
    return 0;
  _GsvRec* gsv = Gsv(c);
  if (ZelIdxLock(gsv, c) < 0) return MSG_FAIL;
  TrnFile f;
  int rc = ZelTrnRead(c, &f) < 0 || ZelTrnNow(c, &f.now) < 0 ? MSG_FAIL : 0;
  if (rc == 0) {
    Finder fd{c, &f, nullptr, gsv, c->mode, c->svc_level};
    int n = fd.TakeOverDead(true);
    if (n > 0 && (ZelTrnWriteTemp(c, &f) < 0 || ZelTrnInstall(c) < 0))
      rc = MSG_FAIL;
    else
      *taken = n;
  }
  ZelIdxUnlock(gsv, c);
  return rc;
}

// --- One pass: read, merge, install, choose, install ---------------------------------

int ZelTrnGetWork(ZelCollectionRec* c, std::unique_ptr<TrnUnit>* out, int* busy) {
  TrnFile f;
  out->reset();
  if (ZelTrnRead(c, &f) < 0) return MSG_FAIL;
  if (zelTrnGetNewWork(c, &f) < 0) return MSG_FAIL;
  if (f.changed) {
    // The merge is installed on its own, before any of its submits can be
    // taken: a crash after this install leaves work files that the next
    // reader finds named in data.trn.
    if (ZelTrnWriteTemp(c, &f) < 0 || ZelTrnCleanInstall(c, &f) < 0) return MSG_FAIL;
    f.changed = false;
    f.now = 0;
  }
  if (ZelTrnNow(c, &f.now) < 0) return MSG_FAIL;
  TrnUnit* u = nullptr;
  if (ZelTrnFindWork(c, &f, &u, busy) < 0) return MSG_FAIL;
  if (!f.changed) return 0;
  if (u && ZelTrnUnitLock(c, u->id) < 0) return MSG_FAIL;
  if (ZelTrnWriteTemp(c, &f) < 0 || ZelTrnInstall(c) < 0) {
    if (u) ZelTrnUnitUnlock(c, u->id);
    return MSG_FAIL;
  }
  if (u) *out = std::make_unique<TrnUnit>(*u);
  return 0;
}
