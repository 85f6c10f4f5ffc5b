// The work machinery end to end through the public interface: document
// files submitted to a collection, ZelService called until it says idle,
// and a search that finds them; for one key the later submission wins;
// and a worker killed (SIGKILL) at each step of submitting, starting,
// running and committing, after which another worker finishes the work
// and every document is found exactly once; and the same for one of
// several workers running a bulk file's runs of records at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "engine/api/zelsearch.h"
#include "tests/support/steps.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const std::string kMaintStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";
const int kIndexing = 0x22;

struct Indexed {
  colltest::Engine e;
  ZelCollectionRec* c = nullptr;
  std::string path;
  explicit Indexed(const std::string& at = "") {
    path = at.empty() ? e.P("c") : at;
    _ZelCollectionOpenArg a = colltest::OpenArg(path, true, &kMaintStyle);
    EXPECT_GE(ZelCollectionOpen(e.s, &c, &a), 0);
    if (c) {
      EXPECT_EQ(ZelIdxSetSvcLevel(c, kIndexing), 0);
    }
  }
  int Submit(int type, const std::vector<std::string>& keys) {
    std::vector<const char*> v;
    for (const std::string& k : keys) v.push_back(k.c_str());
    _ZelCollectionSubmitArg a{};
    ZelRecInit(&a);
    a.type = uint32_t(type);
    a.count = uint32_t(v.size());
    a.items = v.data();
    a.queue_only = ZEL_YES;
    return ZelCollectionSubmit(c, &a);
  }
  // ZelService until it says idle; with `expire`, also until no unit is
  // left, dead units' ends put in the past before every call (the first
  // call may bring a dead worker's unit back from its leftovers).
  int Serve(bool expire = false) {
    for (int i = 0; i < 60; i++) {
      if (expire) Expire();
      c->svc_stamp = 0;
      if (ZelService(e.s) == 1 && !(expire && Expire())) return i;
    }
    return -1;
  }
  bool Expire() {
    std::string t = Slurp(path + "/trans/data.trn");
    TrnFile f;
    if (zelTrnFileParse(e.gsv(), t.data(), t.size(), &f) != 0 || f.units.empty()) return false;
    for (auto& u : f.units) u->end = 1;
    std::string out;
    zelTrnDumpZelTrnFile(e.gsv(), f, c->access, &out);
    Spit(path + "/trans/data.trn", out);
    return true;
  }
  int Hits(const char* q) {
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = q;
    a.max_docs = 100000;
    ZelSearchRec* s = nullptr;
    if (ZelSearchNew(e.s, &s, &a) != 0) return -1;
    int n = 0;
    uint32_t id = 0;
    while (ZelSearchNthToDocId(s, n, &id, nullptr) == 0) n++;
    ZelSearchFree(s);
    return n;
  }
};

// `n` document files holding "common" and "docK".
std::vector<std::string> Docs(const std::string& dir, int n, int first = 0) {
  fs::create_directories(dir);
  std::vector<std::string> keys;
  for (int i = first; i < first + n; i++) {
    std::string k = dir + "/d" + std::to_string(i) + ".txt";
    Spit(k, "common doc" + std::to_string(i) + "\n");
    keys.push_back(k);
  }
  return keys;
}

TEST(WorkEndToEnd, SubmittedDocumentsAreFoundAfterServiceRunsToIdle) {
  Indexed x;
  ASSERT_TRUE(x.c);
  ASSERT_EQ(x.Submit(ZEL_SUBMIT_INSERT, Docs(x.e.P("docs"), 10)), 0);
  ASSERT_GE(x.Serve(), 1);
  EXPECT_EQ(x.Hits("common"), 10);
  EXPECT_EQ(x.Hits("doc3"), 1);
  int parts = 0;
  for (ZelPddPart* p = x.c->parts; p; p = p->next) parts++;
  EXPECT_EQ(parts, 1);
  TrnFile f;
  std::string t = Slurp(x.path + "/trans/data.trn");
  ASSERT_EQ(zelTrnFileParse(x.e.gsv(), t.data(), t.size(), &f), 0);
  EXPECT_TRUE(f.units.empty());
  EXPECT_TRUE(f.submits.empty());
}

TEST(WorkEndToEnd, ADeleteByKeyOfAnIndexedDocumentHidesItFromSearches) {
  Indexed x;
  ASSERT_TRUE(x.c);
  std::vector<std::string> keys = Docs(x.e.P("docs"), 10);
  ASSERT_EQ(x.Submit(ZEL_SUBMIT_INSERT, keys), 0);
  ASSERT_GE(x.Serve(), 1);
  ASSERT_EQ(x.Hits("common"), 10);
  ASSERT_EQ(x.Submit(ZEL_SUBMIT_DELETE, {keys[3]}), 0);
  ASSERT_GE(x.Serve(), 0);
  EXPECT_EQ(x.Hits("doc3"), 0);
  EXPECT_EQ(x.Hits("common"), 9);
  // Another engine opening the collection afterwards sees the same.
  Indexed y(x.path);
  ASSERT_TRUE(y.c);
  EXPECT_EQ(y.Hits("doc3"), 0);
  EXPECT_EQ(y.Hits("common"), 9);
}

std::string About(ZelCollectionRec* c, const char* name) {
  _ZelCollectionGetInfoArg a{};
  ZelRecInit(&a);
  a.want_about = ZEL_YES;
  _ZelCollectionGetInfoOut* o = nullptr;
  if (ZelCollectionGetInfo(c, &a, &o) != 0) return "<failed>";
  std::string v = "<none>";
  for (int i = 0; i < o->nabout; i++)
    if (std::string(o->about[i]->name) == name) v = o->about[i]->value;
  ZelCollectionGetInfoFree(o);
  return v;
}

TEST(WorkEndToEnd, AnAboutChangeIsQueuedAsWorkAndInstalledByTheService) {
  Indexed made;  // made here: its about changes are installed at once
  ASSERT_TRUE(made.c);
  std::string path = made.path;
  Indexed x(path);
  ASSERT_TRUE(x.c);
  ZelAboutRec owner{0, "Owner", "Owner", "library"};
  ZelAboutRec* recs[] = {&owner};
  _ZelCollectionSetInfoArg si{};
  ZelRecInit(&si);
  si.nabout = 1;
  si.about = recs;
  ASSERT_EQ(ZelCollectionSetInfo(x.c, &si), 0);
  EXPECT_EQ(About(x.c, "Owner"), "<none>");  // queued, not yet installed
  ASSERT_GE(x.Serve(), 1);
  EXPECT_EQ(About(x.c, "Owner"), "library");
  EXPECT_TRUE(Files(path + "/temp", ".abt").empty());
}

TEST(WorkEndToEnd, ForOneKeyTheLaterSubmissionWins) {
  Indexed x;
  ASSERT_TRUE(x.c);
  std::vector<std::string> a = Docs(x.e.P("docs"), 2);
  ASSERT_EQ(x.Submit(ZEL_SUBMIT_INSERT, a), 0);       // add d0, d1
  ASSERT_EQ(x.Submit(ZEL_SUBMIT_DELETE, {a[0]}), 0);  // then delete d0
  std::vector<std::string> b = Docs(x.e.P("docs"), 1, 5);
  ASSERT_EQ(x.Submit(ZEL_SUBMIT_DELETE, b), 0);  // delete d5 first
  ASSERT_EQ(x.Submit(ZEL_SUBMIT_INSERT, b), 0);  // then add it
  ASSERT_GE(x.Serve(), 1);
  EXPECT_EQ(x.Hits("doc0"), 0);
  EXPECT_EQ(x.Hits("doc1"), 1);
  EXPECT_EQ(x.Hits("doc5"), 1);
}

// As an application fills a collection it has just made: a bulk file of
// documents, several partitions from one unit, merging off, ZelService
// called until idle, then searches on the same handle. A collection that
// did not join the session's searched collections is searched only when
// a search names it: a search that names none searches none.
TEST(WorkEndToEnd, AHandleFilledByTheServiceSearchesTheNewPartitions) {
  for (int32_t join : {ZEL_YES, ZEL_NO}) {
    SCOPED_TRACE(join == ZEL_YES ? "joined" : "not joined");
    colltest::Engine e;
    std::string path = e.P("c");
    _ZelCollectionOpenArg oa = colltest::OpenArg(path, true, &kMaintStyle);
    oa.svc_level = kIndexing;
    oa.join = join;
    ZelCollectionRec* c = nullptr;
    ASSERT_EQ(ZelCollectionOpen(e.s, &c, &oa), 0);
    std::vector<std::string> keys = Docs(e.P("docs"), 12);
    std::string bulk = e.P("bulk"), rec;
    for (const std::string& k : keys)
      rec += "ZelVgwKey:\"" + k + "\"\nDOC_FN:\"" + k + "\"\n<<EOD>>\n";
    Spit(bulk, rec);
    c->mode->max_new_docs = 3;
    c->mode->merge_parts = 0;
    c->mode->maxparts = c->mode->goalparts = 4;
    c->mode->work_interval = 0;
    ASSERT_EQ(SubmitQueued(c, ZEL_SUBMIT_BULK_INSERT, {bulk}), 0);
    int rc = 0;
    for (int i = 0; i < 100 && (rc = ZelService(e.s)) == 0; i++) {
    }
    ASSERT_EQ(rc, 1);
    int parts = 0;
    for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next) parts++;
    EXPECT_GE(parts, 2);
    auto hits = [&](const char* text, bool name_it) {
      _ZelSearchNewArg a{};
      ZelRecInit(&a);
      a.query_text = text;
      void* colls[] = {c};
      if (name_it) a.coll_count = 1, a.colls = colls;
      ZelSearchRec* q = nullptr;
      if (ZelSearchNew(e.s, &q, &a) != 0) return -1;
      int n = 0;
      uint32_t id = 0;
      while (ZelSearchNthToDocId(q, n, &id, nullptr) == 0) n++;
      ZelSearchFree(q);
      return n;
    };
    EXPECT_EQ(hits("common", true), 12);
    EXPECT_EQ(hits("doc11", true), 1);
    EXPECT_EQ(hits("common", false), join == ZEL_YES ? 12 : 0);
  }
}

TEST(WorkEndToEnd, AWorkerKilledAtAnyStepLosesNothingAndDoublesNothing) {
  // Crash points of one service run: the submit's publish (1); the merge
  // written, named, installed (2-4); the unit written, named, installed
  // (5-7); the unit run (8); the commit written, named, descriptor
  // installed, installed (9-12). A run undisturbed reaches them all, and
  // every site of the transaction file among them.
  const int kCalls = 12;
  {
    apitest::Scratch dir;
    std::string path = dir.P("c");
    std::vector<std::string> keys = Docs(dir.P("docs"), 10);
    Indexed w(path);
    ASSERT_TRUE(w.c);
    zeltest::StepRecord record("zel.trn");
    ASSERT_EQ(w.Submit(ZEL_SUBMIT_INSERT, keys), 0);
    w.Serve();
    std::vector<StepSite> reached = record.sites();
    EXPECT_EQ(reached.size(), size_t(kCalls));
    zeltest::ExpectWalksAll("zel.trn", std::set<StepSite>(reached.begin(), reached.end()));
  }
  for (int step = 1; step <= kCalls; step++) {
    SCOPED_TRACE("crash point " + std::to_string(step));
    apitest::Scratch dir;
    std::string path = dir.P("c");
    std::vector<std::string> keys = Docs(dir.P("docs"), 10);
    {
      Indexed made(path);
      ASSERT_TRUE(made.c);
    }
    int rc = zeltest::RunChild([&] {
      Indexed w(path);
      if (!w.c) return 1;
      zeltest::DieAtStepCall("zel.trn", step);
      if (w.Submit(ZEL_SUBMIT_INSERT, keys) != 0) return 2;
      w.Serve();
      return 3;
    });
    ASSERT_EQ(rc, 1000 + SIGKILL);
    Indexed after(path);
    ASSERT_TRUE(after.c);
    if (step == 1) {
      EXPECT_EQ(after.Hits("common"), 0);  // the submit never returned
      continue;
    }
    ASSERT_GE(after.Serve(true), 0);
    EXPECT_EQ(after.Hits("common"), 10);
    EXPECT_EQ(after.Hits("doc7"), 1);
    EXPECT_FALSE(fs::exists(path + "/trans/temp.trn"));
    EXPECT_FALSE(fs::exists(path + "/pdd/temp.pdd"));
  }
}

}  // namespace

namespace {

// A bulk file listing `keys`, and the offset of each record in it.
std::vector<uint32_t> WriteBulk(const std::string& bulk, const std::vector<std::string>& keys) {
  std::string text;
  std::vector<uint32_t> starts;
  for (const std::string& k : keys) {
    starts.push_back(uint32_t(text.size()));
    text += "ZelVgwKey: \"" + k + "\"\n<<EOD>>\n";
  }
  Spit(bulk, text);
  return starts;
}

// The bulk file as `parts` bulk-add works of consecutive records, as a
// build on several processes submits it.
int SubmitSpans(Indexed* x, const std::string& bulk, const std::vector<uint32_t>& starts,
                int parts) {
  const char* items[] = {bulk.c_str()};
  uint32_t per = uint32_t(starts.size()) / uint32_t(parts);
  for (int p = 0; p < parts; p++) {
    _ZelCollectionSubmitArg a{};
    ZelRecInit(&a);
    a.type = ZEL_SUBMIT_BULK_INSERT;
    a.count = 1;
    a.items = items;
    a.queue_only = ZEL_YES;
    a.extra1 = starts[size_t(p) * per];
    a.extra2 = p + 1 == parts ? uint32_t(starts.size()) - uint32_t(p) * per : per;
    if (int rc = ZelCollectionSubmit(x->c, &a); rc != 0) return rc;
  }
  return 0;
}

// Works run by several processes at once, one of them killed at any step
// of its units (the transaction file's and the partition build's sites):
// the others go on, and after a rerun every document is found once.
TEST(WorkEndToEnd, OneOfSeveralWorkersKilledAtAnyStepLosesNothingAndDoublesNothing) {
  const int kDocs = 8, kParts = 2, kWorkers = 3;
  const std::vector<std::string> kPrefixes = {"zel.trn", "zel.prep.build"};
  // The sites one worker reaches when it runs every unit alone.
  std::vector<StepSite> sites;
  {
    apitest::Scratch dir;
    std::string path = dir.P("c"), bulk = dir.P("docs.bulk");
    Indexed w(path);
    ASSERT_TRUE(w.c);
    ASSERT_EQ(SubmitSpans(&w, bulk, WriteBulk(bulk, Docs(dir.P("docs"), kDocs)), kParts), 0);
    zeltest::StepRecord record("zel");
    ASSERT_GE(w.Serve(), 1);
    sites = record.sites();
    EXPECT_EQ(w.Hits("common"), kDocs);
  }
  for (const std::string& p : kPrefixes) {
    std::set<StepSite> walked;
    for (StepSite s : sites)
      if (STEP_under(s, p)) walked.insert(s);
    zeltest::ExpectWalksAll(p, walked);
  }
  for (size_t step = 1; step <= sites.size(); step++) {
    SCOPED_TRACE("crash at site call " + std::to_string(step) + ", " + STEP_name(sites[step - 1]));
    apitest::Scratch dir;
    std::string path = dir.P("c"), bulk = dir.P("docs.bulk");
    std::vector<uint32_t> starts = WriteBulk(bulk, Docs(dir.P("docs"), kDocs));
    {
      Indexed made(path);
      ASSERT_TRUE(made.c);
      ASSERT_EQ(SubmitSpans(&made, bulk, starts, kParts), 0);
    }
    // The one killed, then the others at once: they run what it left
    // queued, and none takes over its unit before its end time.
    int victim = zeltest::RunChild([&] {
      Indexed w(path);
      if (!w.c) return 1;
      zeltest::DieAtStepCall("zel", int(step));
      w.Serve();
      return 3;
    });
    ASSERT_EQ(victim, 1000 + SIGKILL);
    std::vector<pid_t> others;
    for (int k = 1; k < kWorkers; k++) {
      pid_t pid = fork();
      if (pid == 0) {
        Indexed w(path);
        _exit(w.c && w.Serve() >= 0 ? 0 : 1);
      }
      others.push_back(pid);
    }
    for (pid_t pid : others) {
      int ws = 0;
      waitpid(pid, &ws, 0);
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    }
    // The rerun: the dead worker's unit is taken over once its end time
    // has passed.
    Indexed after(path);
    ASSERT_TRUE(after.c);
    ASSERT_GE(after.Serve(true), 0);
    EXPECT_EQ(after.Hits("common"), kDocs);
    for (int i = 0; i < kDocs; i++) EXPECT_EQ(after.Hits(("doc" + std::to_string(i)).c_str()), 1) << i;
    EXPECT_FALSE(fs::exists(path + "/trans/temp.trn"));
    EXPECT_FALSE(fs::exists(path + "/pdd/temp.pdd"));
    TrnFile f;
    std::string t = Slurp(path + "/trans/data.trn");
    ASSERT_EQ(zelTrnFileParse(after.e.gsv(), t.data(), t.size(), &f), 0);
    EXPECT_TRUE(f.units.empty());
    EXPECT_TRUE(f.submits.empty());
  }
}

// A unit whose worker was killed goes back to the queue at once through
// the interface, before its estimated end; a unit whose lock a live worker
// holds (here this process, through a lock of its own on the unit's lock
// file) stays where it is until that worker lets go. Every document is
// then found once.
TEST(WorkEndToEnd, TakingOverWorkTakesOnlyUnitsNoLiveWorkerHolds) {
  const int kDocs = 8;
  apitest::Scratch dir;
  std::string path = dir.P("c"), bulk = dir.P("docs.bulk");
  {
    Indexed made(path);
    ASSERT_TRUE(made.c);
    ASSERT_EQ(SubmitSpans(&made, bulk, WriteBulk(bulk, Docs(dir.P("docs"), kDocs)), 2), 0);
  }
  // Two workers, each killed while it builds the partition of its unit.
  for (int k = 0; k < 2; k++) {
    int rc = zeltest::RunChild([&] {
      Indexed w(path);
      if (!w.c) return 1;
      zeltest::DieAtStepCall("zel.prep.build", 1);
      w.Serve();
      return 3;
    });
    ASSERT_EQ(rc, 1000 + SIGKILL);
  }
  Indexed after(path);
  ASSERT_TRUE(after.c);
  auto units = [&] {
    TrnFile f;
    std::string t = Slurp(path + "/trans/data.trn");
    EXPECT_EQ(zelTrnFileParse(after.e.gsv(), t.data(), t.size(), &f), 0);
    std::vector<long> ids;
    for (const auto& u : f.units) ids.push_back(u->id);
    return ids;
  };
  std::vector<long> held = units();
  ASSERT_EQ(held.size(), 2u);
  char name[32];
  snprintf(name, sizeof name, "/trans/%08ld.lck", held[1]);
  int fd = open((path + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  // Nothing runs before the take-over: both units are held till their end.
  ASSERT_GE(after.Serve(), 0);
  EXPECT_EQ(after.Hits("common"), 0);
  int32_t taken = -1;
  ASSERT_EQ(ZelCollectionTakeOverWork(after.c, &taken), 0);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(units(), std::vector<long>{held[1]});
  ASSERT_GE(after.Serve(), 0);
  EXPECT_EQ(after.Hits("common"), kDocs / 2);
  close(fd);  // its worker lets go
  ASSERT_EQ(ZelCollectionTakeOverWork(after.c, &taken), 0);
  EXPECT_EQ(taken, 1);
  ASSERT_GE(after.Serve(), 0);
  EXPECT_EQ(after.Hits("common"), kDocs);
  for (int i = 0; i < kDocs; i++)
    EXPECT_EQ(after.Hits(("doc" + std::to_string(i)).c_str()), 1) << i;
  EXPECT_TRUE(units().empty());
  ASSERT_EQ(ZelCollectionTakeOverWork(after.c, &taken), 0);
  EXPECT_EQ(taken, 0);
}

}  // namespace
