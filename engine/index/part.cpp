// part.cpp - the partition package: partition records, the five maps and
// the name table that find them, and the opening of their databases. The
// rules and invariants are in part.h.
//
// Maps of the package (engine/base/structs/map.h):
//   numbers    Omap slot -> Partition (the slot is the pnum)
//   timeMajor  Nmap of width-1 ranges: time major key -> Partition
//   timeMinor  the same by time minor key (the walking order)
//   sessions   Nmap first .. first + count - 1 -> Partition
//   keys       Nmap document-id run -> session number of the run's first
//              document
#include "engine/index/part.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/base/structs/hash.h"
#include "engine/base/structs/map.h"
#include "engine/index/fwbuf.h"
#include "engine/index/fwi.h"
#include "engine/storage/vdb.h"

namespace {

// Stays -1 until PART_register fills it; PartPkgGet reads the package state through this slot, so
// registration has to come first.
int g_slot = -1;
// Services of the query layer, copied in by PartSetXidOps. A member may be null, so open_xids and
// PartDbsXidSync test each one before calling it.
PartXidOps g_xid = {};

constexpr uint32_t kDddOpen = 0x200, kShareOpen = 0x2000, kDidOpen = 0;

void PkgStop(_GsvRec *gsv) { PartPkgDestroy(gsv); }

template <class T>
T *alloc(_GsvRec *gsv, size_t n = 1) {
  // The block is zeroed, and callers rely on that: a new Partition starts with null databases and
  // no pending bits, and key lists and strings get their end zero from it.
  void *p = FwHeapAlloc(gsv, sizeof(T) * n);
  if (p) std::memset(p, 0, sizeof(T) * n);
  return static_cast<T *>(p);
}

// The path with its extension replaced by `ext`.
std::string with_ext(const char *path, const char *ext) {
  std::string s(path);
  size_t slash = s.rfind('/'), dot = s.rfind('.');
  // A dot counts only after the last slash, so "a.b/part" becomes "a.b/part.ddd" and the directory
  // name stays whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.resize(dot);
  return s + "." + ext;
}

// Documents of a document database: entries of the first present of the
// key fields.
long count_docs(_GsvRec *gsv, VDB *db) {
  // The lookup is quiet because a missing field just leads to the next candidate. With none
  // present the result is -1, which PartDbsOpenStamp treats like an empty database.
  for (const char *f : {"ZelVgwKey", "_DOCID", "DOCFORMAT", "DOC"}) {
    int fid = VDBN_id_quiet(gsv, db, f);
    if (fid >= 0) return VDBF_num_entries(gsv, db, fid);
  }
  return -1;
}

// Marks the partition failed and hands the message number back, so that an open step can report
// and return in one statement. Databases already attached are left for PartDbsClose.
int fail(_GsvRec *gsv, Partition *p, int number, bool report = true) {
  p->state = PART_STATE_FAILED;
  if (report) MSG_message(gsv, MC_ERROR, number, p->path);
  return number;
}

// Reads the "_DOCIDX" key list of the ddd and adds the collection bits.
int read_keys(_GsvRec *gsv, Partition *p) {
  int fid = VDBN_id_quiet(gsv, p->ddd, "_DOCIDX");
  if (fid < 0) return MSG_FAIL;
  long n = VDBF_entry_size(gsv, p->ddd, fid, 0);
  if (n < 0) return MSG_FAIL;
  size_t words = (size_t)n / 4;
  auto *raw = alloc<uint8_t>(gsv, (size_t)n + 8);
  // Two spare words leave room for the end zero even when the stored list has none.
  auto *keys = alloc<uint32_t>(gsv, words + 2);
  if (!raw || !keys || (n > 0 && VDBF_read_entry(gsv, p->ddd, fid, 0, raw, n) < 0)) {
    FwHeapFree(gsv, raw);
    FwHeapFree(gsv, keys);
    return MSG_FAIL;
  }
  // Collection 1 adds nothing; collection 3 adds (3 - 1) << 24 = 0x02000000 to every document id
  // of the list.
  uint32_t bits = p->collNum ? (uint32_t)(p->collNum - 1) << 24 : 0;
  size_t i = 0;
  // The list is pairs of first id and run length. Five stored words give the pairs at 0 and 2, the
  // odd fifth word is ignored and the end zero goes to keys[4]. The zero test comes before the
  // bits are added, since afterwards an end mark would no longer be zero.
  for (; i + 1 < words; i += 2) {
    keys[i] = FwGet32(raw + 4 * i);
    if (!keys[i]) break;
    keys[i] += bits;
    keys[i + 1] = FwGet32(raw + 4 * i + 4);
  }
  keys[i] = 0;  // a list cut short still ends
  FwHeapFree(gsv, raw);
  // The old list goes only after the new one is complete, and only if the partition owns it; a
  // list lent by the caller is just replaced.
  if (p->ownsKeys) FwHeapFree(gsv, p->keys);
  p->keys = keys;
  p->ownsKeys = 1;
  return 0;
}

VDB *open_db(_GsvRec *gsv, const std::string &path, uint32_t flags) {
  VDB *db = nullptr;
  return VDB_open(gsv, &db, path.c_str(), flags) == 0 ? db : nullptr;
}

// A borrowed database is detached but not destroyed, since it belongs to the caller. The bit is
// cleared too, so that a database the partition later opens itself in this place does get
// destroyed.
void close_db(_GsvRec *gsv, Partition *p, VDB **db, int bit) {
  if (*db && !(p->borrowed & bit)) VDB_destroy(gsv, *db);
  *db = nullptr;
  p->borrowed &= (uint8_t)~bit;
}

// Removes the id runs that lead to the partition's session numbers: the
// way out when its key list was freed with its databases, while the runs
// stayed in the key map.
void drop_runs_of(_GsvRec *gsv, PartPkg *pkg, const Partition *p) {
  if (!p->count) return;
  // Kept in 64 bits so that a range ending at the top of the 32-bit numbers does not wrap.
  uint64_t end = (uint64_t)p->first + p->count;
  uint32_t pos = 0;
  for (;;) {
    // Each round asks for the rest of the id space from pos on and then continues behind the run
    // it was given.
    uint32_t first = pos, count = 0xFFFFFFFFu - pos;
    uint64_t v = 0;
    if (!count || NmapReadInv(gsv, pkg->keys, &first, &count, &v) != 0) return;
    // A run's value is the session number of its first document, so it belongs to this partition
    // when that number lies in first .. end - 1.
    if (v >= p->first && v < end) NmapDelete(gsv, pkg->keys, first, count);
    // Tested in 64 bits before pos moves on, because the 32-bit sum could wrap and start the walk
    // again.
    if ((uint64_t)first + count >= 0xFFFFFFFFu) return;
    pos = first + count;
  }
}

// Enters or removes the partition's id runs. With first 11 and the list 100,3,500,2,0 the map gets
// 100..102 -> 11 and 500..501 -> 14. An insert stops at the first error, while a removal carries
// on so that one missing run does not keep the others in the map.
int enter_keys(_GsvRec *gsv, PartPkg *pkg, Partition *p, bool remove) {
  if (!p->keys) {
    if (remove) drop_runs_of(gsv, pkg, p);
    return 0;
  }
  uint32_t ses = p->first;
  for (const uint32_t *k = p->keys; k[0]; k += 2) {
    // An empty run is skipped; only a zero id ends the list.
    if (!k[1]) continue;
    int rc = remove ? NmapDelete(gsv, pkg->keys, k[0], k[1]) : NmapInsert(gsv, pkg->keys, k[0], k[1], ses);
    if (rc < 0 && !remove) return rc;
    ses += k[1];
  }
  return 0;
}

}  // namespace

void PART_register() {
  g_slot = UTL_state_slot("partitions");
  UTL_register_package(UTL_PKG_UPPER, "partitions", nullptr, PkgStop);
}

PartPkg *PartPkgGet(_GsvRec *gsv) { return static_cast<PartPkg *>(UTL_state(gsv, g_slot)); }

// Null removes the services; without a name service open_xids opens neither sid nor uid.
void PartSetXidOps(const PartXidOps *ops) { g_xid = ops ? *ops : PartXidOps{}; }

// Length in words including the end zero: 100,3,500,2,0 gives 5. Only even positions are tested,
// so a run length of 0 does not end the list.
uint32_t PartKeysLen(const uint32_t *keys) {
  uint32_t n = 0;
  while (keys[n]) n += 2;
  return n + 1;
}

// ------------------------------------------------------------ package

void PartPkgDestroy(_GsvRec *gsv) {
  PartPkg *pkg = PartPkgGet(gsv);
  if (!pkg) return;
  // Every member is tested because PartPkgInit also calls this for a package whose maps were only
  // partly created. Partitions are closed before the maps go, since closing takes their entries
  // out of those maps.
  if (pkg->numbers) {
    uint32_t cursor = 0;
    while (auto *p = static_cast<Partition *>(OmapLoop(gsv, pkg->numbers, &cursor)))
      PartPartClose(gsv, p, PART_CLOSE_QUIET);
    OmapDestroy(gsv, pkg->numbers);
  }
  for (Nmap *m : {pkg->timeMajor, pkg->timeMinor, pkg->sessions, pkg->keys})
    if (m) NmapDestroy(gsv, m);
  if (pkg->names) OldVHashDestroy(gsv, pkg->names);
  FwHeapFree(gsv, pkg);
  // Cleared last: PartPartClose finds the package through this slot while the partitions are being
  // closed.
  UTL_set_state(gsv, g_slot, nullptr);
}

// Opens one partition with time keys from the clock, as timeMajor stays 0. With count 0 or no
// keys, PartPartOpen opens the ddd to count the documents and read the list itself.
static int open_listed(_GsvRec *gsv, const char *path, uint16_t count, const uint32_t *keys) {
  PartOpenArg a{};
  a.path = path;
  a.count = count;
  a.keys = keys;
  // The callers free or lose their list after the call, so the partition needs its own copy.
  a.copyKeys = 1;
  a.timeMinor = 0xFFFFFFFFu;
  Partition *p = nullptr;
  return PartPartOpen(gsv, &p, &a);
}

// Opens every partition a ".pdd" descriptor lists.
static int open_pdd(_GsvRec *gsv, const char *name) {
  std::string path(name);
  size_t slash = path.rfind('/'), dot = path.rfind('.');
  // The extension is added only when the last path component has none.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) path += ".pdd";
  VDB *db = nullptr;
  if (VDB_open(gsv, &db, path.c_str(), 0) != 0) return MSG_FAIL;
  // Three parallel fields: entry i of each describes partition i.
  int fp = VDBN_id(gsv, db, "_PDD_PARTPATH"), fn = VDBN_id(gsv, db, "_PDD_NUMDOCS"), fk = VDBN_id(gsv, db, "_PDD_DOCIDX");
  int rc = fp < 0 || fn < 0 || fk < 0 ? MSG_FAIL : 0;
  long parts = rc ? 0 : VDBF_num_entries(gsv, db, fp);
  for (long i = 0; i < parts && rc == 0; i++) {
    // One byte longer than the read below, so the path stays terminated at full length.
    char ppath[257] = {};
    long count = 0;
    void *raw = nullptr;
    long len = 0;
    if (VDBF_read_entry(gsv, db, fp, i, ppath, 256) < 0 || VDBF_read_integer(gsv, db, fn, i, &count) < 0 ||
        VDBF_read_alloc(gsv, db, fk, i, &raw, &len) < 0) {
      rc = MSG_FAIL;
      break;
    }
    auto *keys = alloc<uint32_t>(gsv, (size_t)len / 4 + 2);
    if (!keys) rc = MSG_FAIL;
    for (long w = 0; keys && w + 1 < len / 4; w += 2) {
      keys[w] = FwGet32(static_cast<uint8_t *>(raw) + 4 * w);
      if (!keys[w]) break;
      keys[w + 1] = FwGet32(static_cast<uint8_t *>(raw) + 4 * w + 4);
    }
    VDBF_read_free(gsv, &raw);
    // An empty list is passed as null, which makes the open read the keys from the ddd. keys is
    // not null here, because a failed allocation has already set rc.
    if (rc == 0) rc = open_listed(gsv, ppath, (uint16_t)count, keys[0] ? keys : nullptr);
    FwHeapFree(gsv, keys);
  }
  VDB_destroy(gsv, db);
  return rc;
}

int PartPkgInit(_GsvRec *gsv, const PartPkgArg *args) {
  // An earlier package is dropped first, with all its partitions closed.
  PartPkgDestroy(gsv);
  auto *pkg = alloc<PartPkg>(gsv);
  if (!pkg) return MSG_message(gsv, MC_ERROR, MN_PART_NOMEM, "");
  // Set before the maps are created, because both PartPkgDestroy on the error path and
  // PartPartOpen find the package through the slot.
  UTL_set_state(gsv, g_slot, pkg);
  pkg->indexFlags = args ? args->indexFlags : 0;
  if (OmapCreate(gsv, &pkg->numbers) < 0 ||
      OldVHashCreate(gsv, &pkg->names, "Partition", offsetof(Partition, path), offsetof(Partition, hash),
                     offsetof(Partition, hashNext)) < 0 ||
      NmapCreate(gsv, &pkg->timeMajor, 0, 8) < 0 || NmapCreate(gsv, &pkg->timeMinor, 0, 8) < 0 ||
      NmapCreate(gsv, &pkg->sessions, 0, 8) < 0 || NmapCreate(gsv, &pkg->keys, 0, 4) < 0) {
    PartPkgDestroy(gsv);
    return MSG_FAIL;
  }
  // Session numbers never start at 0, which is PartByPri's answer for an unknown id.
  pkg->nextFirst = args && args->first ? args->first : 1;
  // Starts at 1 because a timeMajor of 0 means "not given" and a walk from cursor 0 looks for keys
  // from 1 up.
  pkg->clock = 1;
  pkg->limit = args && args->limit ? args->limit : PART_LIMIT_DEFAULT;
  int rc = 0;
  // The sources are tried in order and just one is used: the list, then the specification, then
  // the descriptor.
  if (args && args->list && args->list[0]) {
    // The list is a row of zero-terminated names closed by an empty one.
    for (const char *n = args->list; *n && rc == 0; n += std::strlen(n) + 1) rc = open_listed(gsv, n, 0, nullptr);
  } else if (args && args->listSpec && args->listSpec[0]) {
    // One name per blank-separated word of the specification.
    std::string spec(args->listSpec), word;
    // Runs one step past the end so that the last word is opened too. "a b,c" opens a, b and c,
    // and doubled separators yield no empty names.
    for (size_t i = 0; i <= spec.size() && rc == 0; i++) {
      if (i == spec.size() || spec[i] == ' ' || spec[i] == ',') {
        if (!word.empty()) rc = open_listed(gsv, word.c_str(), 0, nullptr);
        word.clear();
      } else {
        word += spec[i];
      }
    }
  } else if (args && args->descriptor && std::strcmp(args->descriptor, "-") != 0 && args->descriptor[0]) {
    // An empty descriptor or "-" stands for none and leaves the package without partitions.
    rc = open_pdd(gsv, args->descriptor);
  }
  if (rc < 0) {
    PartPkgDestroy(gsv);
    return MSG_FAIL;
  }
  return 0;
}

// Keeps the partitions, their numbers and their ddd and did. Only sid and uid are closed, so that
// a later full open chooses them again by the new flags.
int PartPkgReinit(_GsvRec *gsv, const PartPkgArg *args) {
  PartPkg *pkg = PartPkgGet(gsv);
  if (!pkg) return MSG_FAIL;
  uint32_t cursor = 0;
  while (auto *p = static_cast<Partition *>(OmapLoop(gsv, pkg->numbers, &cursor))) {
    close_db(gsv, p, &p->sid, PART_BORROW_SID);
    close_db(gsv, p, &p->uid, PART_BORROW_UID);
  }
  pkg->indexFlags = args ? args->indexFlags : 0;
  return 0;
}

// The outputs are set even when there is no package. With the clock at 8, start is 8 and end 7;
// the loop then adds up the documents and partitions.
int PartPkgBegin(_GsvRec *gsv, uint32_t *start, uint32_t *end, uint32_t *total, uint16_t *parts) {
  PartPkg *pkg = PartPkgGet(gsv);
  *start = pkg ? pkg->clock : 0;
  *end = *start ? *start - 1 : 0;
  *total = 0;
  *parts = 0;
  if (!pkg) return MSG_FAIL;
  uint32_t cursor = 0;
  while (auto *p = static_cast<Partition *>(OmapLoop(gsv, pkg->numbers, &cursor))) {
    *total += p->count;
    (*parts)++;
  }
  return 0;
}

// ------------------------------------------------------------ partitions

int PartPartAssignName(_GsvRec *gsv, Partition *p, const char *path) {
  const char *base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  const char *dot = std::strrchr(base, '.');
  size_t rootLen = dot ? (size_t)(dot - base) : std::strlen(base);
  size_t pathLen = std::strlen(path);
  // One block holds both strings: "/x/ab.c.ddd" is stored as "ab.c", a zero, then the whole path.
  // So p->name is what gets freed and p->path must never be freed by itself.
  auto *block = alloc<char>(gsv, rootLen + 1 + pathLen + 1);
  if (!block) return MSG_message(gsv, MC_ERROR, MN_PART_NOMEM, path);
  std::memcpy(block, base, rootLen);
  std::memcpy(block + rootLen + 1, path, pathLen);
  // Freed after the copying, so `path` may point into the old block; when the allocation fails the
  // old name stays in place.
  FwHeapFree(gsv, p->name);
  p->name = block;
  p->path = block + rootLen + 1;
  return 0;
}

int PartPartOpen(_GsvRec *gsv, Partition **out, const PartOpenArg *a) {
  *out = nullptr;
  PartPkg *pkg = PartPkgGet(gsv);
  if (!pkg) return MSG_FAIL;
  auto *p = alloc<Partition>(gsv);
  if (!p) return MSG_message(gsv, MC_ERROR, MN_PART_NOMEM, a->path ? a->path : "");
  p->collection = a->collection;
  p->collNum = a->collNum;
  p->flags = a->flags;
  // Slot 0 means the insert failed. From the next step on, an error only sets rc, the remaining
  // steps are skipped, and PartPartClose at the end undoes what was done.
  p->pnum = (uint16_t)OmapInsert(gsv, pkg->numbers, p);
  if (!p->pnum) {
    FwHeapFree(gsv, p);
    return MSG_FAIL;
  }
  int rc = PartPartAssignName(gsv, p, a->path ? a->path : "");
  if (rc >= 0) rc = OldVHashInsert(gsv, pkg->names, p);
  p->count = a->count;
  if (rc >= 0 && a->keys) {
    if (a->copyKeys) {
      uint32_t n = PartKeysLen(a->keys);
      p->keys = alloc<uint32_t>(gsv, n);
      if (!p->keys) rc = MSG_message(gsv, MC_ERROR, MN_PART_NOMEM, p->path);
      else std::memcpy(p->keys, a->keys, n * sizeof(uint32_t));
      p->ownsKeys = 1;
    } else {
      // A list that is not copied stays the caller's and has to outlive the partition's use of it.
      p->keys = const_cast<uint32_t *>(a->keys);
    }
  }
  VDB *given[4] = {a->ddd, a->did, a->sid, a->uid};
  // The order matters: position i sets bit 1 << i, which close_db later tests as the PART_BORROW_
  // bit of the same database.
  VDB **mine[4] = {&p->ddd, &p->did, &p->sid, &p->uid};
  for (int i = 0; i < 4; i++)
    if (given[i]) {
      *mine[i] = given[i];
      p->borrowed |= (uint8_t)(1 << i);
    }
  if (a->timeMajor) {
    p->timeMajor = a->timeMajor;
    // With the clock at 5, a missing minor key becomes 5 and the clock 6, while a given key of 9
    // moves the clock to 10.
    p->timeMinor = a->timeMinor == 0xFFFFFFFFu ? pkg->clock++ : a->timeMinor;
    // The clock stays above every key, so that a key below it names a
    // partition opened before (a search's walk covers those).
    if (p->timeMinor >= pkg->clock && p->timeMinor != 0xFFFFFFFFu) pkg->clock = p->timeMinor + 1;
  } else {
    p->timeMajor = p->timeMinor = pkg->clock++;
  }
  // The maps hold the partition's address as a 64-bit value, which PartByTime casts back.
  if (rc >= 0) rc = NmapInsert(gsv, pkg->timeMajor, p->timeMajor, 1, (uint64_t)(uintptr_t)p);
  if (rc >= 0) rc = NmapInsert(gsv, pkg->timeMinor, p->timeMinor, 1, (uint64_t)(uintptr_t)p);
  // The result is ignored on purpose of the branch below: a partition that could not be counted is
  // still registered, with its numbers pending. While this call runs pending is 0, so the open
  // does not enter numbers or keys itself; that happens once, below.
  if (rc >= 0 && (a->mode || !(p->count && p->keys))) PartDbsOpen(gsv, p, a->mode ? a->mode : 4);
  if (rc >= 0) {
    // With nextFirst 1 and 300 documents the partition gets 1..300 and the next one starts at 301.
    // A first number given by the caller leaves nextFirst alone.
    p->first = a->first ? a->first : pkg->nextFirst;
    if (!a->first) pkg->nextFirst += p->count;
    if (p->count)
      rc = NmapInsert(gsv, pkg->sessions, p->first, p->count, (uint64_t)(uintptr_t)p);
    else  // the open failed: numbers wait for the open that counts it
      p->pending = (uint8_t)(PART_PEND_SES | (a->first ? 0u : PART_PEND_FIRST) | (a->noKeys ? 0u : PART_PEND_KEYS));
  }
  if (rc >= 0 && !a->noKeys && !p->pending) rc = enter_keys(gsv, pkg, p, false);
  if (rc < 0) {
    PartPartClose(gsv, p, PART_CLOSE_QUIET);
    return MSG_FAIL;
  }
  *out = p;
  return 0;
}

int PartPartClose(_GsvRec *gsv, Partition *p, int flags) {
  PartPkg *pkg = PartPkgGet(gsv);
  if (!pkg || !p) return MSG_FAIL;
  // Must come before PartDbsClose, which frees the key list needed to find the runs. Keys still
  // pending were never entered, so there is nothing to remove.
  if (!(flags & PART_CLOSE_KEEPKEYS) && !(p->pending & PART_PEND_KEYS)) enter_keys(gsv, pkg, p, true);
  PartDbsClose(gsv, p);
  if (p->count) NmapDelete(gsv, pkg->sessions, p->first, p->count);
  uint64_t v = 0;
  // An entry is deleted only if it leads to this partition. After a failed insert the same key may
  // belong to another one, whose entry has to stay.
  bool major = NmapFind(gsv, pkg->timeMajor, p->timeMajor, nullptr, nullptr, &v) == 0 && v == (uintptr_t)p;
  bool minor = NmapFind(gsv, pkg->timeMinor, p->timeMinor, nullptr, nullptr, &v) == 0 && v == (uintptr_t)p;
  if (major) NmapDelete(gsv, pkg->timeMajor, p->timeMajor, 1);
  if (minor) NmapDelete(gsv, pkg->timeMinor, p->timeMinor, 1);
  if ((!major || !minor) && !(flags & PART_CLOSE_QUIET))
    MSG_message(gsv, MC_ERROR, MN_PART_TIME_MISSING, p->name ? p->name : "", (long)p->timeMajor, (long)p->timeMinor);
  // The same test for the name: another partition with an equal path keeps its entry.
  if (p->path && OldVHashFind(gsv, pkg->names, p->path, 0) == p) OldVHashDelete(gsv, pkg->names, p);
  if (p->pnum) OmapDelete(gsv, pkg->numbers, p->pnum);
  FwHeapFree(gsv, p->name);
  FwHeapFree(gsv, p);
  return 0;
}

// Leaves count, first and the runs in the key map untouched, so session numbers stay valid and a
// later open reads the key list again. A close after this has to use drop_runs_of.
int PartDbsClose(_GsvRec *gsv, Partition *p) {
  close_db(gsv, p, &p->ddd, PART_BORROW_DDD);
  close_db(gsv, p, &p->did, PART_BORROW_DID);
  close_db(gsv, p, &p->sid, PART_BORROW_SID);
  close_db(gsv, p, &p->uid, PART_BORROW_UID);
  if (p->ownsKeys) FwHeapFree(gsv, p->keys);
  p->keys = nullptr;
  p->ownsKeys = 0;
  return 0;
}

// Gives a partition counted only now its session numbers. 0 / -2.
static int settle_numbers(_GsvRec *gsv, PartPkg *pkg, Partition *p) {
  // The flag is set only when the caller gave no first number; a given one is kept.
  if (p->pending & PART_PEND_FIRST) {
    p->first = pkg->nextFirst;
    pkg->nextFirst += p->count;
  }
  if (NmapInsert(gsv, pkg->sessions, p->first, p->count, (uint64_t)(uintptr_t)p) < 0) return MSG_FAIL;
  // PART_PEND_KEYS stays set, as the id runs can be entered only after the key list has been read.
  p->pending &= (uint8_t)~(PART_PEND_SES | PART_PEND_FIRST);
  return 0;
}

// The "sid" and "uid" carda indexes, through the query layer's services.
static int open_xids(_GsvRec *gsv, Partition *p, uint32_t f, int mode) {
  int result = 0;
  char name[257] = {};
  if (!p->sid && (f & 0x70) && g_xid.name && g_xid.name(gsv, p, 16, name) == 0 && name[0]) {
    VDB *db = nullptr;
    // Opening or checking an existing sid takes precedence; the create flag counts only when
    // neither is set.
    if (f & (PART_XID_SID_OPEN | PART_XID_SID_CHECK)) {
      if (VDB_open(gsv, &db, name, 64) == 0) {
        int c = g_xid.check ? g_xid.check(gsv, db, 16, p) : 0;
        // Check result 0 accepts the database as it is. Result 3 is accepted only with the check
        // flag, and after PartDbsXidSync has rewritten its count, name and stamps.
        if (c == 0 || (c == 3 && (f & PART_XID_SID_CHECK) && PartDbsXidSync(gsv, db, 16, p->count, p->name, p) == 0)) {
          p->sid = db;
        } else {
          VDB_destroy(gsv, db);
          if (f & PART_XID_SID_OPEN) result = -1;
        }
      }
    } else if (f & PART_XID_SID_CREATE) {
      // A new sid is kept only once its count, name and stamps are written; otherwise it is closed
      // again and the partition marked failed.
      if (VDB_open_create(gsv, &db, name, 0, 96, "sid") == 0 && PartDbsXidSync(gsv, db, 16, p->count, p->name, p) == 0)
        p->sid = db;
      else {
        if (db) VDB_destroy(gsv, db);
        result = fail(gsv, p, MN_PART_SID);
      }
    }
    // Mode 1 does one step per call: the ddd with count and keys, then the did, then the sid, then
    // the uid.
    if (mode == 1 && p->sid) return result;
  }
  // Cleared so that the sid's name cannot be taken for the uid's.
  name[0] = 0;
  // Partitions whose name begins with "_" get no uid.
  if (!p->uid && (f & 0x03) && p->name && p->name[0] != '_' && g_xid.name && g_xid.name(gsv, p, 32, name) == 0 &&
      name[0]) {
    VDB *db = nullptr;
    // A uid that does not open is an ordinary case here, so the message mask is changed for this
    // one attempt and put back right after it.
    unsigned old = MsgClassPushMask(gsv, 2);
    int o = VDB_open(gsv, &db, name, 16);
    MsgClassPushMask(gsv, old);
    if (o == 0 && (!g_xid.check || g_xid.check(gsv, db, 32, p) == 0)) {
      p->uid = db;
    } else {
      if (db) VDB_destroy(gsv, db);
      // Reset so that the last branch sees a database only if the create below made one.
      db = nullptr;
      if ((f & PART_XID_UID_CREATE) && VDB_open_create(gsv, &db, name, 0, VDB_OPEN_RW, "uid") == 0 &&
          PartDbsXidSync(gsv, db, 32, p->count, p->name, p) == 0) {
        p->uid = db;
      } else if (db) {
        VDB_destroy(gsv, db);
        MSG_message(gsv, MC_ERROR, MN_PART_UID_CREATE, name);
      }
    }
  }
  return result;
}

int PartDbsOpen(_GsvRec *gsv, Partition *p, int mode) {
  uint32_t stamp = 0;
  return PartDbsOpenStamp(gsv, p, mode, &stamp);
}

int PartDbsOpenStamp(_GsvRec *gsv, Partition *p, int mode, uint32_t *stampOut) {
  *stampOut = 0;
  PartPkg *pkg = PartPkgGet(gsv);
  if (!pkg || !p) return MSG_FAIL;
  // Returns 1 when the mode's needs are already met: 2 wants the ddd and keys, 3 the count, 4 the
  // count and keys. Modes 2 to 4 never go on to the did.
  if ((mode == 2 && p->ddd && p->keys) || (mode == 3 && p->count) || (mode == 4 && p->count && p->keys)) return 1;
  bool opened = false;
  uint32_t share = (p->flags & PART_FLAG_SHARED) ? kShareOpen : 0;
  if (!p->ddd) {
    p->ddd = open_db(gsv, with_ext(p->path, "ddd"), kDddOpen | share);
    if (!p->ddd) return fail(gsv, p, MN_PART_DDD_OPEN);
    opened = true;
  }
  if (!p->count) {
    long n = count_docs(gsv, p->ddd);
    // The count is kept in 16 bits, so 65535 documents is the most a partition can have.
    if (n <= 0 || n > 65535) return fail(gsv, p, MN_PART_NO_DOCS);
    p->count = (uint16_t)n;
    opened = true;
  }
  // The order is fixed: the count gives the session range, the range gives first, and the id runs
  // entered below carry numbers derived from first.
  if ((p->pending & PART_PEND_SES) && settle_numbers(gsv, pkg, p) < 0) return fail(gsv, p, MN_PART_NOMEM);
  if (!p->keys) {
    if (read_keys(gsv, p) < 0) return fail(gsv, p, MN_PART_DOCIDX, false);
    opened = true;
  }
  if ((p->pending & PART_PEND_KEYS) && p->keys) {
    if (enter_keys(gsv, pkg, p, false) < 0) return fail(gsv, p, MN_PART_NOMEM);
    p->pending = 0;
  }
  if (mode >= 2 && mode <= 4) return opened ? 0 : 1;
  if (mode == 1 && opened) return 0;
  if (!p->did) {
    p->did = open_db(gsv, with_ext(p->path, "did"), kDidOpen | share);
    if (!p->did) return fail(gsv, p, MN_PART_DID_OPEN);
    long dddStamp = 0;
    uint32_t didStamp = 0;
    if (VDBN_read_integer(gsv, p->ddd, "_DDDSTAMP", 0, &dddStamp) < 0) return fail(gsv, p, MN_PART_DDD_STAMP);
    if (FW_read_dddstamp(gsv, p->did, &didStamp) < 0) return fail(gsv, p, MN_PART_DID_STAMP);
    // The did has to carry the same stamp as the ddd; a pair that differs fails the open.
    if ((uint32_t)dddStamp != didStamp) return fail(gsv, p, MN_PART_STAMP_DIFF);
    if (mode == 1) return 0;
  }
  // The one place that fills the caller's stamp; on the earlier returns it stays 0.
  if (FW_read_didstamp(gsv, p->did, stampOut) < 0) return fail(gsv, p, MN_PART_DID_STAMP);
  int rc = open_xids(gsv, p, pkg->indexFlags, mode);
  p->state = PART_STATE_OK;
  // Of the results of open_xids only a failed sid creation reaches the caller; a uid that could
  // not be created has been reported there.
  return rc == MN_PART_SID ? MN_PART_SID : 0;
}

// Records which state of the partition the index belongs to. The error is MN_PART_SID for either
// kind, so callers compare with 0 only.
int PartDbsXidSync(_GsvRec *gsv, VDB *db, int kind, long count, const char *name, Partition *part) {
  uint32_t stamp = 0;
  if (VDBN_write_integer(gsv, db, "NUMDOCS", 0, count) < 0 || VDBN_write_string(gsv, db, "PARTNAME", 0, name) < 0 ||
      (g_xid.stamps && g_xid.stamps(gsv, db, kind, part, &stamp) < 0))
    return MN_PART_SID;
  return 0;
}

// ------------------------------------------------------------ lookups

Partition *PartByName(_GsvRec *gsv, const char *path) {
  PartPkg *pkg = PartPkgGet(gsv);
  return pkg ? static_cast<Partition *>(OldVHashFind(gsv, pkg->names, path, 0)) : nullptr;
}

Partition *PartByPnum(_GsvRec *gsv, uint16_t pnum, int mode) {
  PartPkg *pkg = PartPkgGet(gsv);
  auto *p = pkg ? static_cast<Partition *>(OmapFind(gsv, pkg->numbers, pnum)) : nullptr;
  // The result of the open is not passed on: the partition is returned even when its databases
  // failed, and its state tells.
  if (p && mode) PartDbsOpen(gsv, p, mode);
  return p;
}

int PartBySes(_GsvRec *gsv, uint32_t sesno, Partition **part, uint32_t *index) {
  PartPkg *pkg = PartPkgGet(gsv);
  uint32_t off = 0;
  uint64_t v = 0;
  if (!pkg || NmapFind(gsv, pkg->sessions, sesno, nullptr, &off, &v) < 0) return MSG_FAIL;
  auto *p = reinterpret_cast<Partition *>((uintptr_t)v);
  if (part) *part = p;
  // Counted from 0: with first 301, session number 305 has index 4.
  if (index) *index = sesno - p->first;
  return 0;
}

uint32_t PartByPri(_GsvRec *gsv, uint32_t id) {
  PartPkg *pkg = PartPkgGet(gsv);
  uint32_t off = 0;
  uint64_t v = 0;
  if (!pkg || NmapFind(gsv, pkg->keys, id, nullptr, &off, &v) < 0) return 0;
  // The run's value plus the offset in the run: with 100..102 -> 11, id 102 gives 13.
  return (uint32_t)v + off;
}

Partition *PartByTime(_GsvRec *gsv, Partition *, uint32_t cursor) {
  PartPkg *pkg = PartPkgGet(gsv);
  // The highest key is refused because cursor + 1 would wrap to 0 and begin the walk again.
  if (!pkg || cursor == 0xFFFFFFFFu) return nullptr;
  uint32_t c = cursor + 1, pos = 0, len = 0;
  uint64_t v = 0;
  if (NmapNext(gsv, pkg->timeMinor, &c, &pos, &len, &v) != 0) return nullptr;
  return reinterpret_cast<Partition *>((uintptr_t)v);
}

Partition *PartLstLoop(_GsvRec *gsv, uint32_t *cursor) {
  Partition *p = PartByTime(gsv, nullptr, *cursor);
  // The cursor is the minor time key of the partition returned, not a position, so the walk goes
  // on correctly even if that partition is closed in between. At the end it is left unchanged.
  if (p) *cursor = p->timeMinor;
  return p;
}

int PartSesDeleteRange(_GsvRec *gsv, uint32_t start, uint32_t count) {
  PartPkg *pkg = PartPkgGet(gsv);
  if (!pkg) return 0;
  // Summed in 64 bits so that a large count does not wrap. A partition is picked by its first
  // session number alone and closed whole.
  uint64_t end = (uint64_t)start + count;
  uint32_t cursor = 0;
  while (auto *p = static_cast<Partition *>(OmapLoop(gsv, pkg->numbers, &cursor)))
    if (p->first >= start && p->first <= end) PartPartClose(gsv, p, 0);
  return 0;
}

int PartDbsScavenge(_GsvRec *) { return MSG_FAIL; }
int PartLst2File(_GsvRec *, const char *) { return MSG_FAIL; }

void PartDumpOne(const Partition *p, char *buf, int size) {
  std::snprintf(buf, (size_t)size, "(%d %s-%d <%ld>)", p->pnum, p->name ? p->name : "", p->count, (long)p->first);
}
