// Operations on a collection run through the public interface while the
// disk fails one call at a time: each write, short write, fsync, rename,
// ftruncate, close, mkdir and creating open of the operation fails in turn
// (ENOSPC, EDQUOT or EIO). The operation reports the failure, the
// collection is left in its old or its new state, whole, and once the
// disk is well again the operation runs to its end.
#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zeladmin.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelassist.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelsearch_int.h"
#include "engine/api/zeltrn.h"
#include "engine/api/zelwork_do.h"
#include "engine/query/kb.h"
#include "tests/support/faultfs.h"
#include "tests/work/work_support.h"

namespace fs = std::filesystem;
using namespace colltest;
using zeltest::FaultFs;

namespace {

const std::string kMaintStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";

// Every kind that fails a call that changes the disk.
const FaultFs::Kind kKinds[] = {FaultFs::kCreate,   FaultFs::kWrite,  FaultFs::kShort,
                                FaultFs::kFsync,    FaultFs::kRename, FaultFs::kTruncate,
                                FaultFs::kMkdir,    FaultFs::kClose};

// A scratch folder holding the collection "c" (made by the row's setup)
// and the documents it indexes, beside it in "docs".
struct Place {
  apitest::Scratch s;
  std::string coll = s.P("c");
  std::string Doc(int i) const { return s.P("docs/d" + std::to_string(i) + ".txt"); }
  std::vector<std::string> Docs(int from, int to) const {
    std::vector<std::string> v;
    for (int i = from; i < to; i++) v.push_back(Doc(i));
    return v;
  }
};

// One open of the collection in an engine of its own.
struct Opening {
  Engine e;
  ZelCollectionRec* c = nullptr;
  int rc = -99;
  // `up`: a collection a failure took out of service (down or in repair)
  // is brought back into it, as its administrator would.
  Opening(const std::string& path, bool create = false, int level = 0, bool up = false) {
    _ZelCollectionOpenArg a = OpenArg(path, create, &kMaintStyle);
    if (up) a.activation = ZEL_ACT_UP;
    rc = ZelCollectionOpen(e.s, &c, &a);
    // The open tells the state it found; the activation came after it.
    if (up && rc == ZEL_OPEN_DOWN && ZelPddRefresh(c) == ZEL_PDD_OK) rc = 0;
    if (rc == 0 && level) rc = ZelIdxSetSvcLevel(c, level);
  }
  int Hits(const char* q) { return worktest::SearchHits(e.s, q); }
  int Submit(uint32_t type, const std::vector<std::string>& items) {
    return worktest::SubmitItems(c, type, items, false);
  }
  // Takes back the work a failed run left and runs everything queued.
  int Finish() {
    if (ZelIdxSetSvcLevel(c, worktest::kAllWork) != 0) return -1;
    if (ZelCollectionTakeOverWork(c, nullptr) != 0) return -1;
    for (int i = 0; i < 40; i++) {
      c->svc_stamp = 0;
      if (ZelService(e.s) == 1) break;
    }
    return 0;
  }
};

// Writes the documents d<from> .. d<to - 1>, each holding "common" and its
// own word "doc<i>".
void WriteDocs(const Place& p, int from, int to) {
  fs::create_directories(p.s.P("docs"));
  for (int i = from; i < to; i++) std::ofstream(p.Doc(i)) << "common doc" << i << "\n";
}

// A collection of the documents d0 .. d<n - 1>, indexed.
std::string MakeIndexed(const Place& p, int n) {
  WriteDocs(p, 0, n);
  Opening o(p.coll, true, 0x22);
  if (o.rc != 0) return "the collection cannot be made";
  if (n && o.Submit(ZEL_SUBMIT_INSERT, p.Docs(0, n)) != 0) return "the documents cannot be indexed";
  if (o.Hits("common") != n) return "the documents are not found";
  return "";
}

// "" when the collection opens whole and finds `a` or `b` documents. After
// a failure (`failed`) the collection may be out of service: it is brought
// back.
std::string OneOf(const Place& p, int a, int b, bool failed = false) {
  Opening o(p.coll, false, 0, failed);
  if (o.rc != 0) return "the collection opens with " + std::to_string(o.rc);
  int n = o.Hits("common");
  if (n != a && n != b)
    return "the collection finds " + std::to_string(n) + " documents, not " + std::to_string(a) +
           " or " + std::to_string(b);
  return "";
}

struct Row {
  const char* name;
  // Makes the old state; "" or what failed.
  std::function<std::string(const Place&)> setup;
  // Runs the operation: its result (0 success).
  std::function<int(const Place&)> op;
  // With the disk well again: "" when the state left is whole (the new
  // state after a success, the old or the new one after a failure) and
  // the operation, run or finished again, gets to the new state; else
  // what is wrong.
  std::function<std::string(const Place&, int rc)> check;
  // The kinds of call failed (empty: every kind).
  std::vector<FaultFs::Kind> kinds = {};
};

// Runs `row` once to count its calls, then once for every call of every
// kind with that call failing (errno `err` where given). A failing call
// may be retried or passed over by the operation, but an operation that
// reports success has done all its work.
void FailEachCall(const Row& row, int err) {
  long calls[FaultFs::kKinds] = {};
  {
    Place p;
    ASSERT_EQ(row.setup(p), "");
    FaultFs f(p.s.dir);
    ASSERT_EQ(row.op(p), 0);
    for (int k = 0; k < FaultFs::kKinds; k++) calls[k] = f.Calls(FaultFs::Kind(k));
  }
  std::vector<FaultFs::Kind> kinds = row.kinds;
  if (kinds.empty()) kinds.assign(std::begin(kKinds), std::end(kKinds));
  for (FaultFs::Kind kind : kinds) {
    for (long n = 1; n <= calls[kind]; n++) {
      SCOPED_TRACE(std::string(row.name) + ": " + FaultFs::KindName(kind) + " " + std::to_string(n) +
                   " of " + std::to_string(calls[kind]) + " fails" +
                   (err ? std::string(" with ") + strerror(err) : std::string()));
      Place p;
      ASSERT_EQ(row.setup(p), "");
      int rc = 0;
      {
        FaultFs f(p.s.dir);
        f.FailNth(kind, n);
        if (err) f.FailErrno(err);
        rc = row.op(p);
      }
      std::string what = row.check(p, rc);
      EXPECT_EQ(what, "") << "the operation returned " << rc;
      if (!what.empty()) return;
    }
  }
}

std::string Purge(const Place& p) {
  Opening o(p.coll);
  if (o.rc) return "the collection opens with " + std::to_string(o.rc);
  _ZelAdminPurgeArg a{};
  ZelRecInit(&a);
  a.collection = o.c;
  a.wait_ms = 1;
  a.when = ZEL_NO;
  int rc = ZelAdminPurge(o.e.s, &a);
  return rc ? "the purge returns " + std::to_string(rc) : "";
}

// Submits `items` of `type` (2 .. 5 documents in the collection before,
// `after` after) and checks the outcome as a row does.
std::string SubmitOutcome(const Place& p, int rc, int before, int after, uint32_t type,
                          const std::vector<std::string>& items) {
  if (rc == 0) return OneOf(p, after, after);
  if (std::string e = OneOf(p, before, after, true); !e.empty()) return e;
  Opening o(p.coll);
  if (o.Finish() != 0) return "the work cannot be taken back";
  // Work that was never queued is submitted again.
  if (o.Hits("common") == before && o.Submit(type, items) != 0) return "the work cannot be submitted again";
  int n = o.Hits("common");
  return n == after ? "" : "the finished work leaves " + std::to_string(n) + " documents";
}

// An immediate backup of the collection to "copy", replacing it (and
// making it when `create`).
std::string Backup(const Place& p, bool create = true) {
  Opening o(p.coll);
  if (o.rc) return "the collection opens with " + std::to_string(o.rc);
  std::string target = p.s.P("copy");
  _ZelAdminBackupArg a{};
  ZelRecInit(&a);
  a.collection = o.c;
  a.target = target.c_str();
  a.create = create ? ZEL_YES : ZEL_NO;
  a.replace = ZEL_YES;
  a.when = ZEL_NO;
  int rc = ZelAdminBackup(o.e.s, &a);
  return rc ? "the backup returns " + std::to_string(rc) : "";
}

// "" when the copy opens active, whole, and finds `n` documents.
std::string CopyFinds(const Place& p, int n) {
  Opening o(p.s.P("copy"));
  if (o.rc != 0) return "the copy opens with " + std::to_string(o.rc);
  int got = o.Hits("common");
  return got == n ? "" : "the copy finds " + std::to_string(got) + " documents, not " + std::to_string(n);
}

int Parts(ZelCollectionRec* c) {
  int n = 0;
  for (ZelPddPart* q = ZelCollectionParts(c); q; q = q->next) n++;
  return n;
}

// The documents d0 .. d2 indexed one partition each.
std::string MakeParts(const Place& p) {
  WriteDocs(p, 0, 3);
  Opening o(p.coll, true, 0x22);
  if (o.rc != 0) return "the collection cannot be made";
  for (int i = 0; i < 3; i++)
    if (o.Submit(ZEL_SUBMIT_INSERT, p.Docs(i, i + 1)) != 0) return "the documents cannot be indexed";
  if (o.Hits("common") != 3 || Parts(o.c) != 3) return "the documents are not in 3 partitions";
  return "";
}

// Merges the partitions as the service does when the policy asks for it:
// 0 when it ran and left the collection in service.
int Merge(const Place& p) {
  Opening o(p.coll, false, worktest::kAllWork);
  if (o.rc) return o.rc;
  o.c->mode->merge_parts = 1;
  o.c->mode->merge_fully = 1;
  o.c->mode->merge_mindocs = 0;
  o.c->mode->minparts = o.c->mode->goalparts = 1;
  o.c->mode->maxparts = 2;
  for (int i = 0; i < 60; i++) {
    o.c->svc_stamp = 0;
    int rc = ZelService(o.e.s);
    if (rc < 0) return rc;
    if (rc == 1) break;
  }
  if (o.c->state != ZEL_STATE_ACTIVE || !(o.c->svc_level & 0x4)) return -1;
  ZelPddRefresh(o.c);
  return Parts(o.c) < 3 ? 0 : -1;
}

// Runs the collection's work as the service does, with the policy's mode
// changed by `mode` and what `submit` queues first: 0 when it ran, left the
// collection in service and `done` holds.
int Maintain(const Place& p, const std::function<void(PolicyMode*)>& mode,
             const std::function<int(ZelCollectionRec*)>& submit,
             const std::function<bool(ZelCollectionRec*)>& done) {
  Opening o(p.coll, false, worktest::kAllWork);
  if (o.rc) return o.rc;
  PolicyMode* m = o.c->mode;
  m->merge_parts = m->compress_deleted = m->defragment = m->spanning = 0;
  m->housekeeping_interval = -1;
  mode(m);
  if (submit)
    if (int rc = submit(o.c)) return rc;
  // Maintenance comes every few passes, also when there is nothing else.
  for (int i = 0; i < 60; i++) {
    o.c->svc_stamp = 0;
    int rc = ZelService(o.e.s);
    if (rc < 0) return rc;
    if (rc != 1) continue;
    ZelPddRefresh(o.c);
    if (done(o.c)) break;
  }
  if (o.c->state != ZEL_STATE_ACTIVE || !(o.c->svc_level & 0x4)) return -1;
  ZelPddRefresh(o.c);
  return done(o.c) ? 0 : -1;
}

// The partitions SQUEEZE (`squeeze`) or DEFRAG would take.
int ToOptimise(ZelCollectionRec* c, int squeeze) {
  char** names = nullptr;
  int count = 0;
  if (ZelPrepOptimizeCheck(c, &names, &count, squeeze) != 0) return -1;
  ZelUtlInfoLstFree(c->session->engine, names, count);
  return count;
}

// Squeezes the deleted documents out of the partition 1 (maintenance): it
// is replaced by the result. (The result keeps the documents' places, and
// their marks, so it is chosen again at the next maintenance.)
int Squeeze(const Place& p) {
  return Maintain(
      p, [](PolicyMode* m) { m->compress_deleted = 1, m->maintenance_interval = 0; }, nullptr,
      [](ZelCollectionRec* c) { return c->parts && c->parts->number != 1 && !c->parts->next; });
}

// Defragments the partitions (maintenance).
int Defragment(const Place& p) {
  return Maintain(
      p, [](PolicyMode* m) { m->defragment = 1, m->maintenance_interval = 0; }, nullptr,
      [](ZelCollectionRec* c) { return ToOptimise(c, 0) == 0; });
}

// Builds the collection's word list (WORDS work).
int BuildWords(const Place& p) {
  return Maintain(
      p, [](PolicyMode*) {}, [](ZelCollectionRec* c) { return ZelTrnMakeSubmit(c, TRN_S_WORDS); },
      [](ZelCollectionRec* c) { return ZelPrepWordsStale(c) == 0; });
}

// The partitions a merge replaced (those with a merge marker).
std::vector<std::string> Replaced(const Place& p) {
  std::vector<std::string> v;
  for (auto& f : fs::directory_iterator(p.coll + "/parts"))
    if (f.path().extension() == ".mrg") v.push_back(f.path().stem().string());
  return v;
}

// Removes the partitions a merge replaced and the superseded descriptors
// (CLEAN work, with every file old enough).
int Housekeeping(const Place& p) {
  return Maintain(
      p, [](PolicyMode* m) { m->housekeeping_age = 0; },
      [](ZelCollectionRec* c) { return ZelTrnMakeSubmit(c, TRN_S_CLEAN); },
      [&p](ZelCollectionRec*) {
        for (const std::string& r : Replaced(p))
          if (fs::exists(p.coll + "/parts/" + r + ".ddd")) return false;
        return true;
      });
}

// After maintenance that returned `rc` (`again` runs it): the collection
// finds its `n` documents, and maintenance that failed finishes when run
// again with the disk well. Maintenance chosen by the clock (`clocked`) is
// made due again first, as if its interval had passed.
std::string MaintainedOutcome(const Place& p, int rc, int n, const std::function<int(const Place&)>& again,
                              bool clocked = false) {
  if (std::string e = OneOf(p, n, n, rc != 0); !e.empty()) return e;
  if (rc != 0) {
    {
      Opening o(p.coll, false, 0, true);
      if (o.Finish() != 0) return "the work cannot be taken back";
    }
    // Maintenance chosen by the clock is due again at once.
    if (clocked) {
      std::string trn = p.coll + "/trans/data.trn", text;
      {
        std::ifstream in(trn);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
      }
      size_t at = text.find("LAST MAINTENANCE \"");
      if (at == std::string::npos) return "the transaction file has no maintenance time";
      at += 18;
      text.replace(at, text.find('"', at) - at, "0");
      std::ofstream(trn, std::ios::trunc) << text;
    }
    if (int r = again(p)) return "it fails again with " + std::to_string(r) + " once the disk is well";
  }
  return OneOf(p, n, n);
}

// The value of the collection's about record "Owner" ("<none>" without
// one).
std::string Owner(const Place& p, bool failed = false) {
  Opening o(p.coll, false, 0, failed);
  if (o.rc != 0) return "<opens with " + std::to_string(o.rc) + ">";
  _ZelCollectionGetInfoArg a{};
  ZelRecInit(&a);
  a.want_about = ZEL_YES;
  _ZelCollectionGetInfoOut* out = nullptr;
  if (ZelCollectionGetInfo(o.c, &a, &out) != 0) return "<failed>";
  std::string v = "<none>";
  for (int i = 0; i < out->nabout; i++)
    if (std::string(out->about[i]->name) == "Owner") v = out->about[i]->value;
  ZelCollectionGetInfoFree(out);
  return v;
}

// Sets the about record "Owner" of a collection opened, not made (ABOUT
// work, run by the service): 0 when the record is there after.
int SetOwner(const Place& p) {
  {
    Opening o(p.coll, false, 0x22);
    if (o.rc) return o.rc;
    ZelAboutRec add{0, "Owner", "Owner", "library"};
    ZelAboutRec* recs[] = {&add};
    _ZelCollectionSetInfoArg a{};
    ZelRecInit(&a);
    a.nabout = 1;
    a.about = recs;
    if (int rc = ZelCollectionSetInfo(o.c, &a)) return rc;
    for (int i = 0; i < 20; i++) {
      o.c->svc_stamp = 0;
      if (ZelService(o.e.s) != 0) break;
    }
  }
  return Owner(p) == "library" ? 0 : -1;
}

// Takes the collection down as its administrator does: the result.
int TakeDown(const Place& p) {
  Opening o(p.coll);
  if (o.rc != 0 && o.rc != ZEL_OPEN_DOWN) return o.rc;
  _ZelCollectionSetInfoArg a{};
  ZelRecInit(&a);
  a.activation = ZEL_ACT_DOWN;
  return ZelCollectionSetInfo(o.c, &a);
}

// What an open of the collection returns (0 active, ZEL_OPEN_DOWN down).
int OpensWith(const Place& p) { return Opening(p.coll).rc; }

const char kTopics[] = "$control: 1\n\nfelines Or\n* \"cat\"\n* \"lion\"\n";
const char kBirds[] = "$control: 1\n\nbirds Or\n* \"owl\"\nfelines Or\n* \"tiger\"\n";

// Imports an outline into the carda-set knowledge base "kb": its result.
int ImportOtl(const Place& p, const char* text, int mode) {
  std::string otl = p.s.P(mode == KB_MODE_CREATE ? "t.otl" : "b.otl");
  std::ofstream(otl) << text;
  Engine e;
  KbObject* kb = nullptr;
  int rc = IZelKBOpen(e.gsv(), &kb, nullptr, p.s.P("kb").c_str(), mode, nullptr);
  if (rc != 0) return rc;
  rc = IZelKBImportOtl(e.gsv(), kb, mode, otl.c_str());
  IZelKBClose(e.gsv(), kb);
  return rc;
}

// "" when the knowledge base reads whole, with the import or (`may_lack`)
// without it.
std::string KbReads(const Place& p, bool may_lack) {
  Engine e;
  KbObject* kb = nullptr;
  if (IZelKBOpen(e.gsv(), &kb, nullptr, p.s.P("kb").c_str(), KB_MODE_OPEN, nullptr) != 0)
    return "the knowledge base does not open";
  std::string felines, birds;
  IZelKBRead(e.gsv(), kb, "felines", nullptr, &felines);
  IZelKBRead(e.gsv(), kb, "birds", nullptr, &birds);
  IZelKBClose(e.gsv(), kb);
  bool imported = felines.find("tiger") != std::string::npos;
  if (!imported && felines.find("lion") == std::string::npos) return "felines reads " + felines;
  if (birds.empty() == imported) return "birds reads " + birds + ", felines " + felines;
  if (!imported && !may_lack) return "the import is not there";
  return "";
}

// After a backup of 3 documents that returned `rc`: the collection is as
// it was, a copy left by a failure opens down (or whole), and the same
// backup run again makes the whole copy.
std::string BackupOutcome(const Place& p, int rc, bool create) {
  if (std::string e = OneOf(p, 3, 3); !e.empty()) return e;
  if (rc != 0) {
    if (std::string e = CopyFinds(p, 3); e.find("finds") != std::string::npos) return e;
    if (std::string e = Backup(p, create); !e.empty()) return e + " when run again";
  }
  return CopyFinds(p, 3);
}

const Row kRows[] = {
    {"create",
     [](const Place&) { return std::string(); },
     [](const Place& p) { return Opening(p.coll, true).rc; },
     [](const Place& p, int rc) -> std::string {
       // Made again where the create failed, it is whole.
       if (rc != 0 && Opening(p.coll, true, 0, true).rc != 0) return "the collection cannot be made again";
       return OneOf(p, 0, 0);
     }},
    {"index",
     [](const Place& p) {
       std::string e = MakeIndexed(p, 2);
       WriteDocs(p, 2, 5);
       return e;
     },
     [](const Place& p) {
       Opening o(p.coll, false, 0x22);
       return o.rc ? o.rc : o.Submit(ZEL_SUBMIT_INSERT, p.Docs(2, 5));
     },
     [](const Place& p, int rc) { return SubmitOutcome(p, rc, 2, 5, ZEL_SUBMIT_INSERT, p.Docs(2, 5)); }},
    {"delete",
     [](const Place& p) { return MakeIndexed(p, 4); },
     [](const Place& p) {
       Opening o(p.coll, false, 0x22);
       return o.rc ? o.rc : o.Submit(ZEL_SUBMIT_DELETE, p.Docs(0, 1));
     },
     [](const Place& p, int rc) { return SubmitOutcome(p, rc, 4, 3, ZEL_SUBMIT_DELETE, p.Docs(0, 1)); }},
    {"purge",
     [](const Place& p) { return MakeIndexed(p, 3); },
     [](const Place& p) { return Purge(p).empty() ? 0 : -1; },
     [](const Place& p, int rc) -> std::string {
       if (rc == 0) return OneOf(p, 0, 0);
       if (std::string e = OneOf(p, 3, 0, true); !e.empty()) return e;
       if (std::string e = Purge(p); !e.empty()) return e + " when run again";
       return OneOf(p, 0, 0);
     }},
    {"merge",
     MakeParts,
     Merge,
     [](const Place& p, int rc) -> std::string {
       // Merged or not, each document is found once.
       if (std::string e = OneOf(p, 3, 3, rc != 0); !e.empty()) return e;
       if (rc != 0) {
         Opening o(p.coll);
         if (o.Finish() != 0) return "the work cannot be taken back";
         if (Merge(p) != 0) return "the merge fails when run again";
       }
       return OneOf(p, 3, 3);
     }},
    {"about",
     [](const Place& p) { return MakeIndexed(p, 1); },
     SetOwner,
     [](const Place& p, int rc) -> std::string {
       std::string v = Owner(p, rc != 0);
       if (v != "library" && (rc == 0 || v != "<none>")) return "the record reads " + v;
       if (rc != 0) {
         Opening o(p.coll, false, 0, true);
         if (o.Finish() != 0) return "the work cannot be taken back";
       }
       if (rc != 0 && Owner(p) != "library" && SetOwner(p) != 0) return "the record cannot be set again";
       return Owner(p) == "library" ? "" : "the record reads " + Owner(p);
     }},
    {"take_down",
     [](const Place& p) { return MakeIndexed(p, 1); },
     TakeDown,
     [](const Place& p, int rc) -> std::string {
       int was = OpensWith(p);
       if (rc == 0 && was != ZEL_OPEN_DOWN) return "the collection opens with " + std::to_string(was);
       if (was != 0 && was != ZEL_OPEN_DOWN) return "the collection opens with " + std::to_string(was);
       if (rc != 0 && TakeDown(p) != 0) return "it cannot be taken down again";
       return OpensWith(p) == ZEL_OPEN_DOWN ? "" : "the collection is not down";
     }},
    {"outline_import",
     [](const Place& p) {
       return ImportOtl(p, kTopics, KB_MODE_CREATE) ? "the knowledge base cannot be made" : "";
     },
     [](const Place& p) { return ImportOtl(p, kBirds, KB_MODE_OPEN); },
     [](const Place& p, int rc) -> std::string {
       if (std::string e = KbReads(p, rc != 0); !e.empty()) return e;
       if (rc != 0 && ImportOtl(p, kBirds, KB_MODE_OPEN) != 0) return "the import fails when run again";
       return KbReads(p, false);
     }},
    {"backup",
     [](const Place& p) { return MakeIndexed(p, 3); },
     [](const Place& p) { return Backup(p).empty() ? 0 : -1; },
     [](const Place& p, int rc) { return BackupOutcome(p, rc, true); }},
    {"squeeze",
     [](const Place& p) {
       if (std::string e = MakeIndexed(p, 3); !e.empty()) return e;
       Opening o(p.coll, false, 0x22);
       return std::string(o.Submit(ZEL_SUBMIT_DELETE, p.Docs(0, 1)) ? "the document cannot be deleted" : "");
     },
     Squeeze,
     [](const Place& p, int rc) { return MaintainedOutcome(p, rc, 2, Squeeze, true); }},
    {"defragment",
     [](const Place& p) { return MakeIndexed(p, 3); },
     Defragment,
     [](const Place& p, int rc) { return MaintainedOutcome(p, rc, 3, Defragment, true); }},
    {"word_list",
     MakeParts,
     BuildWords,
     [](const Place& p, int rc) { return MaintainedOutcome(p, rc, 3, BuildWords); }},
    {"housekeeping",
     [](const Place& p) {
       if (std::string e = MakeParts(p); !e.empty()) return e;
       if (Merge(p) != 0 || Replaced(p).empty()) return std::string("the partitions are not merged");
       // Every file is an hour old.
       for (auto& f : fs::recursive_directory_iterator(p.coll))
         fs::last_write_time(f.path(), fs::last_write_time(f.path()) - std::chrono::hours(1));
       return std::string();
     },
     Housekeeping,
     [](const Place& p, int rc) { return MaintainedOutcome(p, rc, 3, Housekeeping); }},
    {"backup_over_a_folder",
     [](const Place& p) {
       fs::create_directories(p.s.P("copy"));
       std::ofstream(p.s.P("copy/old.txt")) << "old\n";
       return MakeIndexed(p, 3);
     },
     [](const Place& p) { return Backup(p, false).empty() ? 0 : -1; },
     [](const Place& p, int rc) { return BackupOutcome(p, rc, false); }},
};

// A row names itself in the test's name and in its traces.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class DiskFails : public ::testing::TestWithParam<Row> {};

TEST_P(DiskFails, TheOperationReportsTheFailureAndLeavesTheOldOrTheNewState) {
  for (int err : {0, EDQUOT}) FailEachCall(GetParam(), err);
}

// The words of the collection's word list around "common": "" when the
// list browses and holds it, "<none>" without a list, else what failed.
std::string BrowseCommon(const Place& p) {
  Opening o(p.coll);
  if (o.rc != 0) return "the collection opens with " + std::to_string(o.rc);
  if (ZelPrepWordsStale(o.c) && !fs::exists(p.coll + "/assists/00000001.wld")) return "<none>";
  _ZelAssistSettings a{};
  ZelRecInit(&a);
  ZelAssistRec* as = nullptr;
  if (ZelAssistNew(o.e.s, &as, &a) != 0) return "no assist";
  _ZelAssistBrowseArg b{};
  ZelRecInit(&b);
  b.source = ZEL_ASSIST_WORDS;
  b.start = "common";
  _ZelAssistBrowseOut* out = nullptr;
  int rc = ZelAssistBrowse(as, &b, &out);
  std::string what = rc ? "the browse returns " + std::to_string(rc) : "the list lacks \"common\"";
  for (uint32_t i = 0; rc == 0 && out && i < out->count; i++)
    if (std::string(out->words[i]) == "common") what = "";
  if (out) ZelAssistBrowseFree(out);
  ZelAssistFree(as);
  return what;
}

// The word list built at once (the assist administration call) with the
// power lost after each of its writes: the collection browses the list
// it had (none) or the whole new one, and a build that reported success
// is there after the loss.
TEST(WordListPowerLoss, TheListBrowsesWholeOrIsNotThere) {
  Place p;
  zeltest::PowerLossTable(
      {[&](const zeltest::LossRound&) {
         fs::remove_all(p.coll);
         EXPECT_EQ(MakeParts(p), "");
         std::ofstream(p.coll + "/collectn.lck") << "\n\n";
         return p.s.dir;
       },
       [&](const zeltest::LossRound&) {
         Opening o(p.coll);
         if (o.rc) return o.rc;
         _ZelAdminAssistArg a{};
         ZelRecInit(&a);
         a.collection = o.c;
         a.build = ZEL_YES;
         a.background = ZEL_NO;
         return ZelAdminAssist(o.e.s, &a);
       },
       [&](const zeltest::LossRound& r) -> std::string {
         std::string got = BrowseCommon(p);
         if (got == "<none>") return r.done ? "the list built is lost" : "";
         return got;
       }});
}

INSTANTIATE_TEST_SUITE_P(Operations, DiskFails, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
