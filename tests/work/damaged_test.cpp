// A collection whose files are hurt (a file cut short, a transaction file
// edited by hand), as the recovery and the service step meet it: a
// collection under repair is repaired at a level that allows repairs,
// what is damaged goes to the morgue, and every partition that opens
// stays listed and searched; a collection lock that cannot be taken is
// reported, and the work waits for it.
#include <sys/stat.h>
#include <unistd.h>

#include "engine/api/zel_engine.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/msgnums.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const std::string kMaintStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";
const int kIndexing = 0x22;

// A collection of two partitions, built by the service: three documents
// holding "common" and "first", then three holding "common" and "second".
struct TwoParts {
  colltest::Engine e;
  ZelCollectionRec* c = nullptr;
  std::string path;
  int docno = 0;

  TwoParts() {
    path = e.P("c");
    _ZelCollectionOpenArg a = colltest::OpenArg(path, true, &kMaintStyle);
    EXPECT_EQ(ZelCollectionOpen(e.s, &c, &a), 0);
    if (!c) return;
    EXPECT_EQ(ZelIdxSetSvcLevel(c, kIndexing), 0);
    c->mode->work_interval = 0;
    for (const char* word : {"first", "second"}) {
      EXPECT_EQ(SubmitQueued(c, ZEL_SUBMIT_INSERT, Docs(3, word)), 0);
      EXPECT_GE(Serve(), 0);
    }
  }
  std::vector<std::string> Docs(int n, const std::string& word) {
    std::vector<std::string> keys;
    fs::create_directories(e.P("docs"));
    for (int i = 0; i < n; i++, docno++) {
      std::string k = e.P("docs/d" + std::to_string(docno) + ".txt");
      Spit(k, "common " + word + " doc" + std::to_string(docno) + "\n");
      keys.push_back(k);
    }
    return keys;
  }
  // ZelService until it says idle: the calls it took, -1 when it never did.
  int Serve() {
    for (int i = 0; i < 60; i++) {
      c->svc_stamp = 0;
      if (ZelService(e.s) == 1) return i;
    }
    return -1;
  }
  std::vector<long> Parts() const {
    std::vector<long> v;
    for (ZelPddPart* p = c->parts; p; p = p->next) v.push_back(long(p->number));
    return v;
  }
  std::string PartFile(long n, const char* ext) const {
    char name[32];
    snprintf(name, sizeof name, "/parts/%8.8ld.%s", n, ext);
    return path + name;
  }
  int State() {
    _ZelCollectionGetInfoArg a = colltest::InfoArg();
    _ZelCollectionGetInfoOut* out = nullptr;
    if (ZelCollectionGetInfo(c, &a, &out) != 0 || !out) return -1;
    int s = int(out->state);
    ZelCollectionGetInfoFree(out);
    return s;
  }
  void PutUnderRepair() {
    _ZelCollectionSetInfoArg a{};
    ZelRecInit(&a);
    a.activation = ZEL_ACT_REPAIR;
    ASSERT_EQ(ZelCollectionSetInfo(c, &a), 0);
    ASSERT_EQ(State(), ZEL_COLL_REPAIR);
  }
};

// The recovery of a collection under repair (the state the service step
// leaves it in when a unit fails) checks the partitions the newest
// descriptor lists; a repair keeps those that open in the descriptor it
// installs, whatever else it had to move aside. A partition whose document
// data is gone is dropped by itself: the descriptors that list it are sound.
// Document data cut short still opens and counts its documents (the counts
// are in its first blocks), but the check finds the members it lost.
TEST(DamagedCollection, RepairUnderRepairKeepsThePartitionsThatOpen) {
  enum Damage { kPartCut, kPartGone, kTrans };
  struct Case {
    const char* name;
    Damage damage;
    const char* morgue;  // the file moved there ("*" the second partition's)
    int found;           // "common" after the repair
    long (*keep)(long);  // kPartCut: the bytes of the document data kept
  };
  const Case cases[] = {
      {"a partition cut to nothing", kPartCut, "*.ddd", 3, [](long) { return 0L; }},
      {"a partition cut to half", kPartCut, "*.ddd", 3, [](long n) { return n / 2; }},
      {"a partition cut a byte short of a block boundary", kPartCut, "*.ddd", 3,
       [](long n) { return (n / 1024 - 1) * 1024 - 1; }},
      {"a partition's document data removed", kPartGone, "*.did", 3, nullptr},
      {"a transaction file edited by hand", kTrans, "data.trn", 6, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TwoParts x;
    ASSERT_TRUE(x.c);
    const std::vector<long> parts = x.Parts();
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_EQ(SearchHits(x.e.s, "common"), 6);
    const std::string ddd = x.PartFile(parts[1], "ddd");
    if (k.damage == kPartCut) {
      const long size = long(fs::file_size(ddd));
      ASSERT_GE(size, 2048);
      ASSERT_EQ(truncate(ddd.c_str(), k.keep(size)), 0);
    }
    if (k.damage == kPartGone) {
      ASSERT_TRUE(fs::remove(ddd));
    }
    if (k.damage == kTrans) Spit(x.path + "/trans/data.trn", "LAST LOGCHECK \"0\"\nGARBLED\n");
    x.PutUnderRepair();
    EXPECT_EQ(SearchHits(x.e.s, "common"), 0);

    // Only checked below the repair level: nothing moves, it stays down.
    EXPECT_EQ(ZelRecoverCollection(x.c->session->engine, x.c, 0), MSG_FAIL);
    EXPECT_EQ(x.State(), ZEL_COLL_REPAIR);
    EXPECT_TRUE(fs::is_empty(x.path + "/morgue"));

    x.c->svc_level = kIndexing | ZEL_SVC_REPAIR;
    EXPECT_EQ(ZelRecoverCollection(x.c->session->engine, x.c, 0), 0);
    EXPECT_EQ(x.State(), ZEL_COLL_ONLINE);
    x.c->pdd_stamp_ns = -1;
    ASSERT_EQ(ZelPddRefresh(x.c), 0);
    EXPECT_EQ(SearchHits(x.e.s, "common"), k.found);
    EXPECT_EQ(SearchHits(x.e.s, "first"), 3);
    const bool part = k.damage != kTrans;
    EXPECT_EQ(x.Parts(), part ? std::vector<long>{parts[0]} : parts);
    std::string moved = k.morgue;
    if (moved[0] == '*') moved = fs::path(x.PartFile(parts[1], k.morgue + 2)).filename().string();
    EXPECT_TRUE(fs::exists(x.path + "/morgue/" + moved)) << moved;
    EXPECT_TRUE(Files(x.path + "/morgue", ".pdd").empty());
  }
}

// A partition cut short fails the commit of the next unit (its new
// descriptor lists that partition), and the service step puts the
// collection under repair. At the indexing level it stays there, searched
// by nobody; once the level allows repairs, the next service step repairs
// it: the damaged partition goes to the morgue, the other is searched
// again, and new work is done.
TEST(DamagedCollection, ServiceRepairsACollectionUnderRepairAtRepairLevel) {
  TwoParts x;
  ASSERT_TRUE(x.c);
  const std::vector<long> parts = x.Parts();
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(truncate(x.PartFile(parts[1], "ddd").c_str(), 0), 0);
  ASSERT_EQ(SubmitQueued(x.c, ZEL_SUBMIT_INSERT, x.Docs(1, "third")), 0);
  EXPECT_GE(x.Serve(), 0);
  EXPECT_EQ(x.State(), ZEL_COLL_REPAIR);
  EXPECT_EQ(x.Serve(), 0);
  EXPECT_EQ(x.State(), ZEL_COLL_REPAIR);
  EXPECT_EQ(SearchHits(x.e.s, "first"), 0);

  _ZelCollectionSetInfoArg a{};
  ZelRecInit(&a);
  a.svc_level = kIndexing | ZEL_SVC_REPAIR;
  ASSERT_EQ(ZelCollectionSetInfo(x.c, &a), 0);
  EXPECT_GE(x.Serve(), 0);
  EXPECT_EQ(x.State(), ZEL_COLL_ONLINE);
  EXPECT_EQ(SearchHits(x.e.s, "first"), 3);
  EXPECT_EQ(SearchHits(x.e.s, "second"), 0);
  const std::vector<long> now = x.Parts();
  EXPECT_EQ(std::count(now.begin(), now.end(), parts[0]), 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), parts[1]), 0);
  EXPECT_TRUE(
      fs::exists(x.path + "/morgue/" + fs::path(x.PartFile(parts[1], "ddd")).filename().string()));
  ASSERT_EQ(SubmitQueued(x.c, ZEL_SUBMIT_INSERT, x.Docs(1, "fourth")), 0);
  EXPECT_GE(x.Serve(), 0);
  EXPECT_EQ(SearchHits(x.e.s, "fourth"), 1);
  EXPECT_EQ(x.State(), ZEL_COLL_ONLINE);
}

// A collection lock that cannot be taken (here the lock file is a
// folder) is reported by the service step, and the work waits in its
// work file: once the lock file is sound again, it is done.
TEST(DamagedCollection, ALockFileThatCannotBeLockedIsReportedAndTheWorkWaits) {
  TwoParts x;
  ASSERT_TRUE(x.c);
  const std::string lock = x.path + "/collectn.lck";
  ASSERT_TRUE(fs::remove(lock));
  ASSERT_TRUE(fs::create_directory(lock));
  x.e.sink.shown.clear();
  ASSERT_EQ(SubmitQueued(x.c, ZEL_SUBMIT_INSERT, x.Docs(1, "third")), 0);
  EXPECT_GE(x.Serve(), 0);
  EXPECT_TRUE(x.e.Saw(MN_ZEL_TRN_LOCK));
  EXPECT_EQ(SearchHits(x.e.s, "third"), 0);
  EXPECT_EQ(SearchHits(x.e.s, "common"), 6);

  ASSERT_TRUE(fs::remove(lock));
  EXPECT_GE(x.Serve(), 0);
  EXPECT_EQ(SearchHits(x.e.s, "third"), 1);
  EXPECT_EQ(SearchHits(x.e.s, "common"), 7);
}

// A partition whose document data is gone fails every refresh of the
// descriptor that lists it, so the collection opens with no partition at
// all; the open and each search name that partition instead of finding
// nothing in silence.
TEST(DamagedCollection, APartitionWhoseDocumentDataIsGoneIsNamed) {
  TwoParts x;
  ASSERT_TRUE(x.c);
  const std::vector<long> parts = x.Parts();
  ASSERT_EQ(parts.size(), 2u);
  const std::string base = x.PartFile(parts[1], "ddd");
  ASSERT_TRUE(fs::remove(base));
  const std::string part = base.substr(0, base.size() - 4);
  auto named = [&](const colltest::Engine& en) {
    int n = 0;
    for (const apitest::Shown& m : en.sink.shown)
      if (m.text.find(part) != std::string::npos) n++;
    return n;
  };
  colltest::Engine other;
  _ZelCollectionOpenArg a = colltest::OpenArg(x.path);
  ZelCollectionRec* c = nullptr;
  EXPECT_EQ(ZelCollectionOpen(other.s, &c, &a), ZEL_OPEN_DOWN);
  EXPECT_TRUE(other.Saw(MN_PART_DDD_OPEN));
  EXPECT_GE(named(other), 1);
  other.sink.shown.clear();
  EXPECT_EQ(SearchHits(other.s, "common"), 0);
  EXPECT_GE(named(other), 1);
}

// An about file that does not parse (the collection's shown facts) is
// reported at open, but the collection opens and is searched; reading its
// about records fails clearly, and a repair moves the file to the morgue
// (there is no older revision to fall back on, so nothing else holds what
// it held).
TEST(DamagedCollection, AnAboutFileThatDoesNotParseLeavesTheCollectionSearched) {
  TwoParts x;
  ASSERT_TRUE(x.c);
  std::vector<std::string> abt = Files(x.path + "/assists", ".abt");
  ASSERT_EQ(abt.size(), 1u);
  Spit(abt[0], "$control: 1\nabout:\n{\n  val");
  colltest::Engine other;
  _ZelCollectionOpenArg a = colltest::OpenArg(x.path);
  ZelCollectionRec* c = nullptr;
  ASSERT_EQ(ZelCollectionOpen(other.s, &c, &a), 0);
  bool named = false;
  for (const apitest::Shown& m : other.sink.shown)
    named |= m.text.find(abt[0]) != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_EQ(SearchHits(other.s, "common"), 6);
  _ZelCollectionGetInfoArg ia = colltest::InfoArg(true);
  _ZelCollectionGetInfoOut* out = nullptr;
  EXPECT_EQ(ZelCollectionGetInfo(c, &ia, &out), ZEL_FAIL);
  if (out) ZelCollectionGetInfoFree(out);

  _ZelCollectionSetInfoArg s{};
  ZelRecInit(&s);
  s.svc_level = kIndexing | ZEL_SVC_REPAIR;
  s.activation = ZEL_ACT_REPAIR;
  ASSERT_EQ(ZelCollectionSetInfo(c, &s), 0);
  for (int i = 0; i < 10 && ZelService(other.s) != 1; i++) {
  }
  EXPECT_FALSE(fs::exists(abt[0]));
  EXPECT_EQ(Slurp(x.path + "/morgue/" + fs::path(abt[0]).filename().string()),
            "$control: 1\nabout:\n{\n  val");
  out = nullptr;
  EXPECT_EQ(ZelCollectionGetInfo(c, &ia, &out), 0);
  if (out) ZelCollectionGetInfoFree(out);
  EXPECT_EQ(SearchHits(other.s, "common"), 6);
}

// A folder in the place of the about file: the open finds no about file
// and cannot write the first one under that name. It says so, naming it,
// and the collection opens and is searched, without about records.
TEST(DamagedCollection, AFolderInPlaceOfTheAboutFileLeavesTheCollectionSearched) {
  TwoParts x;
  ASSERT_TRUE(x.c);
  std::vector<std::string> abt = Files(x.path + "/assists", ".abt");
  ASSERT_EQ(abt.size(), 1u);
  ASSERT_TRUE(fs::remove(abt[0]));
  ASSERT_TRUE(fs::create_directory(abt[0]));
  colltest::Engine other;
  _ZelCollectionOpenArg a = colltest::OpenArg(x.path);
  ZelCollectionRec* c = nullptr;
  ASSERT_EQ(ZelCollectionOpen(other.s, &c, &a), 0);
  bool named = false;
  for (const apitest::Shown& m : other.sink.shown)
    named |= m.text.find(abt[0]) != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_EQ(SearchHits(other.s, "common"), 6);
  _ZelCollectionGetInfoArg ia = colltest::InfoArg(true);
  _ZelCollectionGetInfoOut* out = nullptr;
  EXPECT_EQ(ZelCollectionGetInfo(c, &ia, &out), 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->nabout, 0);
  ZelCollectionGetInfoFree(out);
  EXPECT_TRUE(fs::is_directory(abt[0]));
  EXPECT_EQ(Files(x.path + "/assists", ".abt"), abt);
}

}  // namespace
