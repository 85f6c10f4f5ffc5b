// What work units do to a collection, end to end over real files:
// partitions built from document files and from bulk files, committed
// into a descriptor and searched; merges with their markers and the
// housekeeping that removes the merged partitions by age; squeeze,
// defragment and word lists; deletes by id; recovery of damaged
// descriptors, partitions and directories; and processes killed at every
// step of a build, a merge and an optimise.
//
// The commit's install (temp.pdd to the next revision) belongs to the
// work machinery; Install() below does what it does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zel_engine.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelsearch_int.h"
#include "engine/api/zeltrn.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/drivers/zelsvc.h"
#include "engine/base/files/io.h"
#include "engine/base/msgnums.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/crdotl.h"
#include "engine/query/crdtdb.h"
#include "engine/query/evxid.h"
#include "engine/query/spanwl.h"
#include "engine/query/xid.h"
#include "engine/storage/vdb.h"
#include "engine/storage/vdir.h"
#include "tests/support/faultfs.h"
#include "tests/support/steps.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using namespace colltest;

namespace {

const std::string kMaintStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";

struct Maint : ::testing::Test {
  Engine e;
  ZelCollectionRec* c = nullptr;
  std::string path;
  int docno = 0;

  void SetUp() override { c = Open(e, "c", true); }
  ZelCollectionRec* Open(Engine& en, const std::string& name, bool create) {
    path = e.P(name);
    _ZelCollectionOpenArg a = OpenArg(path, create, &kMaintStyle);
    ZelCollectionRec* r = nullptr;
    EXPECT_EQ(ZelCollectionOpen(en.s, &r, &a), 0);
    return r;
  }
  ZelEngineRec* engine() { return c->session->engine; }
  // `n` document files holding "common", "docK" and the extra words.
  std::vector<std::string> Docs(int n, const std::string& extra = "") {
    std::vector<std::string> keys;
    fs::create_directories(e.P("docs"));
    for (int i = 0; i < n; i++, docno++) {
      std::string k = e.P("docs/d" + std::to_string(docno) + ".txt");
      std::ofstream(k) << "common doc" << docno << " " << extra << "\n";
      keys.push_back(k);
    }
    return keys;
  }
  // Makes the system carda set (revision 1, the xid topics) in `set_dir`
  // and gives it to the engine.
  void UseSystemSet(const std::string& set_dir) {
    _GsvRec* gsv = e.gsv();
    fs::create_directories(set_dir);
    CrdStore* set = nullptr;
    ASSERT_EQ(CRDtdb_create(gsv, &set, (set_dir + "/00000001.std").c_str(),
                            CRDS_SYSTEM | CRDS_WRITE | CRDS_CREATE | CRDS_NOLEVELS, 1),
              0);
    ASSERT_EQ(CRD_otl_load(gsv, set,
                           (std::string(ZEL_TEST_FIXTURES) + "/search/xid/topics.otl").c_str(), 0),
              0);
    ASSERT_EQ(CRDtdb_commit(gsv, set, 0), 0);
    ASSERT_EQ(CRDtdb_destroy(gsv, set), 0);
    ASSERT_EQ(ZelGblCardaNew(engine(), set_dir.c_str(), 1), 0);
  }

  // The collection's policy file becomes `plc`, and its mode `name` the
  // collection's mode.
  void UseMode(const std::string& plc, const char* name) {
    std::ofstream(path + "/style/style.plc") << plc;
    ZelIdxFreeModes(c);
    ASSERT_EQ(ZelIdxLoadModes(c), 0);
    ASSERT_EQ(ZelIdxFindMode(c, name, &c->mode, 1), 0);
  }
  // Submits `keys` as add work and runs the service until it is idle (at
  // most 100 passes); the partition list is read again.
  void SubmitAndServe(const std::vector<std::string>& keys) {
    std::vector<const char*> p;
    for (auto& k : keys) p.push_back(k.c_str());
    ASSERT_EQ(ZelSubmitWork(engine(), c, TRN_S_ADD, p.data(), int(p.size()), 0, 0, 0), 0);
    for (int n = 0; n < 100 && ZelService(e.s) == 0; n++) {
    }
    c->pdd_stamp_ns = -1;
    ASSERT_EQ(ZelPddRefresh(c), 0);
  }

  // Builds and commits one partition of `keys`; its number.
  long Add(const std::vector<std::string>& keys) {
    long n = std::max(ZelPickNextPart(c), NextOnDisk());
    std::vector<const char*> p;
    for (const std::string& k : keys) p.push_back(k.c_str());
    EXPECT_EQ(ZelPrepBuildKeys(engine(), c, n, p.data(), int(p.size()), nullptr), 0);
    EXPECT_EQ(ZelPrepBuildPdd(c, n, 0), 0);
    EXPECT_EQ(Install(), 0);
    return n;
  }
  long NextOnDisk() {
    long high = 0;
    for (auto& f : fs::directory_iterator(path + "/parts"))
      high = std::max(high, std::strtol(f.path().filename().c_str(), nullptr, 10));
    return high + 1;
  }
  // The commit's install: temp.pdd becomes the next revision.
  int Install() {
    char name[IO_PATH_SIZE];
    std::string tmp = path + "/pdd/temp.pdd";
    if (!fs::exists(tmp) || ZelPddNewName(c, name) < 0) return -1;
    fs::rename(tmp, name);
    ZelPddTouchPdds(c);
    c->pdd_stamp_ns = -1;
    return ZelPddRefresh(c);
  }
  std::vector<long> Parts() {
    std::vector<long> v;
    for (ZelPddPart* p = c->parts; p; p = p->next) v.push_back(long(p->number));
    return v;
  }
  long Docs() {
    long n = 0;
    for (ZelPddPart* p = c->parts; p; p = p->next) n += p->count;
    return n;
  }
  int Hits(const char* q) { return HitsIn(e, q); }
  static int HitsIn(Engine& en, const char* q) {
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = q;
    a.max_docs = 100000;
    ZelSearchRec* s = nullptr;
    if (ZelSearchNew(en.s, &s, &a) != 0) return -1;
    int n = 0;
    uint32_t id = 0;
    while (ZelSearchNthToDocId(s, n, &id, nullptr) == 0) n++;
    ZelSearchFree(s);
    return n;
  }
  static void Age(const std::string& file, long seconds) {
    struct utimbuf t;
    t.actime = t.modtime = time(nullptr) - seconds;
    utime(file.c_str(), &t);
  }
  std::string Base(long n) {
    char b[32];
    snprintf(b, sizeof b, "/parts/%08ld", n);
    return path + b;
  }
};

// --- Building ------------------------------------------------------------------

TEST_F(Maint, BuiltPartitionIsInvisibleUntilInstalledThenSearched) {
  std::vector<std::string> keys = Docs(10, "alpha");
  std::vector<const char*> p;
  for (auto& k : keys) p.push_back(k.c_str());
  ASSERT_EQ(ZelPrepBuildKeys(engine(), c, 1, p.data(), 10, nullptr), 0) << e.sink.shown.size();
  ASSERT_EQ(ZelPrepBuildPdd(c, 1, 0), 0);
  EXPECT_TRUE(fs::exists(path + "/pdd/temp.pdd"));
  EXPECT_EQ(Parts(), std::vector<long>{});
  EXPECT_EQ(Hits("common"), 0);
  ASSERT_EQ(Install(), 0);
  EXPECT_EQ(Parts(), std::vector<long>{1});
  EXPECT_EQ(Docs(), 10);
  EXPECT_EQ(Hits("common"), 10);
  EXPECT_EQ(Hits("doc3"), 1);
  // A second engine sees the same.
  Engine other;
  _ZelCollectionOpenArg a = OpenArg(path, false, &kMaintStyle);
  ZelCollectionRec* r = nullptr;
  ASSERT_EQ(ZelCollectionOpen(other.s, &r, &a), 0);
  EXPECT_EQ(HitsIn(other, "alpha"), 10);
}

// A partition whose files carry a modification time that no stored date
// holds (before 1904, from 2040-02-06 06:28:16 GMT on: a clock far off,
// files restored with their times) opens and is searched like any other;
// times at the edges of 1970 and 2038 too, and the last a file system may
// keep (9999 is kept as 2446-05-10), past what 64-bit nanoseconds count.
// Every file of the collection carries the time.
TEST_F(Maint, APartitionOpensWhateverTheModificationTimeOfItsFiles) {
  Add(Docs(3, "dated"));
  struct Case {
    const char* what;
    time_t t;
  } cases[] = {{"1901-12-13 20:45:52", time_t(INT32_MIN)},
               {"1903-12-31 23:59:59", time_t(-2082844801)},
               {"1904-01-01 00:00:00", time_t(-2082844800)},
               {"1969-12-31 23:59:59", time_t(-1)},
               {"1970-01-01 00:00:00", time_t(0)},
               {"2038-01-19 03:14:08", time_t(2147483648)},
               {"2040-02-06 06:28:16", time_t(2212122496)},
               {"2100-01-01 00:00:00", time_t(4102444800)},
               {"2446-05-10 22:38:55", time_t(15032385535)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const auto& f : fs::recursive_directory_iterator(path)) {
      if (!f.is_regular_file()) continue;
      struct utimbuf t{k.t, k.t};
      ASSERT_EQ(utime(f.path().c_str(), &t), 0) << f.path();
    }
    Engine other;
    _ZelCollectionOpenArg a = OpenArg(path, false, &kMaintStyle);
    ZelCollectionRec* r = nullptr;
    ASSERT_EQ(ZelCollectionOpen(other.s, &r, &a), 0) << [&] {
      std::string all;
      for (const auto& m : other.sink.shown) all += m.text + "\n";
      return all;
    }();
    EXPECT_EQ(HitsIn(other, "dated"), 3);
    EXPECT_FALSE(other.Saw(MN_PART_DDD_OPEN));
  }
}

TEST_F(Maint, FailedBuildStepLeavesNoFiles) {
  for (StepSite step : STEP_sites("zel.prep.build")) {
    SCOPED_TRACE(STEP_name(step));
    std::vector<std::string> keys = Docs(3);
    std::vector<const char*> p;
    for (auto& k : keys) p.push_back(k.c_str());
    {
      zeltest::StepStop stop(step);
      EXPECT_EQ(ZelPrepBuildKeys(engine(), c, 7, p.data(), 3, nullptr), MSG_FAIL);
    }
    EXPECT_TRUE(fs::is_empty(path + "/parts"));
  }
}

// --- Bulk files --------------------------------------------------------------

std::string BulkRecord(int i) {
  return "# record " + std::to_string(i) + "\nZelVgwKey: key" + std::to_string(i) +
         "\nTITLE: \"title " + std::to_string(i) + "\"\n<<EOD>>\n";
}

TEST_F(Maint, BulkFileLoadsInUnitsThatContinueByByteOffset) {
  std::string bulk = e.P("bulk.txt");
  {
    std::ofstream f(bulk);
    for (int i = 0; i < 10000; i++) f << BulkRecord(i);
  }
  c->mode->max_new_docs = 4000;
  int64_t start = 0, remaining = 0;
  std::vector<long> done;
  for (int unit = 0; unit < 4 && start >= 0; unit++) {
    int64_t next = 0, left = 0;
    long n = 0;
    long part = ZelPickNextPart(c);
    ASSERT_EQ(ZelPrepBuildMeta(engine(), c, part, bulk.c_str(), start, remaining, &next, &left, &n,
                               nullptr),
              0);
    done.push_back(n);
    ASSERT_EQ(ZelPrepBuildPdd(c, part, 0), 0);
    ASSERT_EQ(Install(), 0);
    start = next;
    remaining = left;
  }
  EXPECT_EQ(done, (std::vector<long>{4000, 4000, 2000}));
  EXPECT_EQ(start, -1);
  EXPECT_EQ(Docs(), 10000);
  // The last key is where it belongs: the offset took up the right record.
  uint32_t* ids = nullptr;
  int found = 0;
  const char* k[] = {"key9999", "key4000", "key3999"};
  ASSERT_EQ(ZelKeyMap(engine(), c, k, 3, &ids, &found, nullptr, 0), 0);
  EXPECT_EQ(found, 3);
  ZelKeyMapFree(engine(), ids, found, nullptr);
}

// A word of letters only, one for each n.
std::string Letters(int n) {
  std::string w = "zq";
  do {
    w += char('a' + n % 26);
    n /= 26;
  } while (n);
  return w;
}

// Sets the packed-file limit for one test and puts it back.
struct PackedLimit {
  explicit PackedLimit(int64_t bytes) { VDIR_set_test_limit(bytes); }
  ~PackedLimit() { VDIR_set_test_limit(0); }
};

// Documents of words found nowhere else, in a bulk file; and the size of
// the word index of all of them in one partition (built and thrown away).
struct UniqueWords : Maint {
  static constexpr int kDocs = 32, kWords = 300;
  std::string bulk;
  int64_t whole = 0;
  void SetUp() override {
    Maint::SetUp();
    fs::create_directories(e.P("docs"));
    bulk = e.P("bulk.txt");
    {
      std::ofstream f(bulk);
      for (int i = 0; i < kDocs; i++) {
        std::string key = e.P("docs/u" + std::to_string(i) + ".txt");
        std::ofstream doc(key);
        for (int j = 0; j < kWords; j++) doc << Letters(i * kWords + j) << (j % 12 == 11 ? "\n" : " ");
        f << "ZelVgwKey: " << key << "\n<<EOD>>\n";
      }
    }
    int64_t next = 0, left = 0;
    long n = 0, part = ZelPickNextPart(c);
    ASSERT_EQ(ZelPrepBuildMeta(engine(), c, part, bulk.c_str(), 0, 0, &next, &left, &n, nullptr), 0);
    ASSERT_EQ(n, kDocs);
    whole = int64_t(fs::file_size(Base(part) + ".did"));
    ZelPrepRemovePart(e.gsv(), Base(part));
  }
  // Bulk units from `start` to the end of the file, each committed: the
  // documents of each.
  std::vector<long> Units(int64_t start) {
    std::vector<long> done;
    for (int unit = 0; unit < 8 && start >= 0; unit++) {
      int64_t next = 0, left = 0;
      long n = 0, part = ZelPickNextPart(c);
      EXPECT_EQ(
          ZelPrepBuildMeta(engine(), c, part, bulk.c_str(), start, 0, &next, &left, &n, nullptr), 0);
      done.push_back(n);
      EXPECT_EQ(ZelPrepBuildPdd(c, part, 0), 0);
      EXPECT_EQ(Install(), 0);
      start = next;
    }
    return done;
  }
  void ExpectEveryWordOnce() {
    EXPECT_EQ(Docs(), kDocs);
    for (int w : {0, kDocs * kWords / 2 - 1, kDocs * kWords / 2, kDocs * kWords - 1})
      EXPECT_EQ(Hits(Letters(w).c_str()), 1) << Letters(w);
  }
};

// A bulk build whose words do not fit one word index (a packed file) is
// made again from the first half of its records and hands the rest on; the
// units that follow start from the count that fitted, and every document
// is indexed once.
TEST_F(UniqueWords, ABuildTooLargeForOneWordIndexIsCutAndContinued) {
  PackedLimit limit(whole * 3 / 4);
  EXPECT_EQ(Units(0), (std::vector<long>{kDocs / 2, kDocs / 2}));
  EXPECT_TRUE(e.Saw(MN_ZEL_PREP_PART_FULL));
  EXPECT_EQ(c->fit_docs, kDocs / 2);
  ExpectEveryWordOnce();
  EXPECT_TRUE(!fs::exists(path + "/temp") || fs::is_empty(path + "/temp"));
  // The full file is named once, however many of its pages fail to be
  // written after it, and no error code is shown as a byte count.
  std::map<std::string, int> full;
  for (const apitest::Shown& m : e.sink.shown) {
    size_t at = m.text.find("is full: no block number left");
    if (at != std::string::npos) full[m.text.substr(0, at)]++;
    EXPECT_EQ(m.text.find("write to a database file: -"), std::string::npos) << m.text;
  }
  EXPECT_FALSE(full.empty());
  for (const auto& [file, times] : full) EXPECT_EQ(times, 1) << file;
}

// The words of one search stand for at most FwPostings::kEntriesPerSearch
// index entries of a partition: ten wildcards that each reach all 9,600
// words of the documents are searched, an eleventh fails the search with a
// message instead of letting a query of hundreds run for minutes.
TEST_F(UniqueWords, AQueryOfTooManyBroadWildcardsFailsWithAMessage) {
  ASSERT_EQ(Units(0), (std::vector<long>{kDocs}));
  const char* wild[] = {"zq*", "z*", "zq?*", "zq*?", "z?*", "zq**", "z*q*", "*zq*", "z**", "zq***", "z*q**"};
  auto query = [&](int n) {
    std::string q = wild[0];
    for (int i = 1; i < n; i++) q += std::string(" Or ") + wild[i];
    return q;
  };
  EXPECT_EQ(Hits(query(10).c_str()), kDocs);
  EXPECT_FALSE(e.Saw(MN_EV_TOO_MANY_WORDS));
  EXPECT_EQ(Hits(query(11).c_str()), -1);
  EXPECT_TRUE(e.Saw(MN_EV_TOO_MANY_WORDS));
}

// An ADD unit of keys too many for one word index builds the first half
// and hands the other keys on as submits when it commits; the service
// indexes them in a later unit, and the two partitions are not merged.
TEST_F(UniqueWords, AnAddUnitTooLargeForOneWordIndexHandsOnTheKeysItCannotHold) {
  PackedLimit limit(whole * 3 / 4);
  ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x3E), 0);
  c->mode->work_interval = 0;
  std::vector<std::string> keys;
  for (int i = 0; i < kDocs; i++) keys.push_back(e.P("docs/u" + std::to_string(i) + ".txt"));
  std::vector<const char*> p;
  for (auto& k : keys) p.push_back(k.c_str());
  ASSERT_EQ(ZelSubmitWork(engine(), c, TRN_S_ADD, p.data(), kDocs, 0, 0, 0), 0);
  int passes = 0;
  while (ZelService(e.s) == 0 && passes < 100) passes++;
  EXPECT_LT(passes, 100);
  c->pdd_stamp_ns = -1;
  ASSERT_EQ(ZelPddRefresh(c), 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_PREP_PART_FULL));
  EXPECT_EQ(Parts().size(), 2u);
  ExpectEveryWordOnce();
}

// A process killed at any step of the smaller build (after the full one
// failed) leaves the collection as it was; the units then run whole.
TEST_F(UniqueWords, AKillWhileTheSmallerPartitionIsBuiltLeavesNothing) {
  PackedLimit limit(whole * 3 / 4);
  // The sites of the second attempt, each with the hit that is its own
  // (the build's first site begins each attempt).
  struct Kill {
    StepSite site;
    int nth;
  };
  std::vector<Kill> kCases;
  {
    zeltest::StepRecord rec("");
    int64_t next = 0, left = 0;
    long n = 0;
    ASSERT_EQ(ZelPrepBuildMeta(engine(), c, 50, bulk.c_str(), 0, 0, &next, &left, &n, nullptr), 0);
    ASSERT_EQ(n, kDocs / 2);
    std::map<StepSite, int> hits;
    int attempt = 0;
    for (StepSite site : rec.sites()) {
      if (site == StepSite::ZEL_PREP_BUILD_TABLE) attempt++;
      int nth = ++hits[site];
      if (attempt == 2 &&
          (STEP_under(site, "zel.prep.build") || STEP_under(site, "fwi.build")))
        kCases.push_back({site, nth});
    }
    ZelPrepRemovePart(e.gsv(), Base(50));
    c->fit_docs = 0;
  }
  ASSERT_GE(kCases.size(), 4u);
  for (const auto& k : kCases) {
    SCOPED_TRACE(STEP_name(k.site));
    std::string p = path, b = bulk;
    int rc = zeltest::RunChild([&] {
      Engine en;
      _ZelCollectionOpenArg a = OpenArg(p, false, &kMaintStyle);
      ZelCollectionRec* r = nullptr;
      if (ZelCollectionOpen(en.s, &r, &a) != 0) return 1;
      zeltest::DieAtStep(k.site, k.nth);
      int64_t next = 0, left = 0;
      long n = 0;
      if (ZelPrepBuildMeta(r->session->engine, r, 50, b.c_str(), 0, 0, &next, &left, &n,
                           nullptr) != 0)
        return 2;
      return ZelPrepBuildPdd(r, 50, 0) == 0 ? 3 : 4;
    });
    EXPECT_EQ(rc, 1000 + SIGKILL);
    c->pdd_stamp_ns = -1;
    ASSERT_EQ(ZelPddRefresh(c), 0);
    EXPECT_EQ(Docs(), 0);
    EXPECT_FALSE(fs::exists(path + "/pdd/temp.pdd"));
  }
  Units(0);
  ExpectEveryWordOnce();
}

TEST_F(Maint, BulkRecordWithTwoKeysIsSkippedAndTheRestLoads) {
  std::string bulk = e.P("bulk.txt");
  std::ofstream(bulk) << BulkRecord(1) << "ZelVgwKey: a\nZelVgwKey: b\n<<EOD>>\n"
                      << "\n# no key\nTITLE: lonely\n<<eod>>\n"
                      << BulkRecord(2) << "ZelVgwKey: last\nTITLE: 'quoted'";
  int64_t next = 0, left = 0;
  long n = 0;
  ASSERT_EQ(ZelPrepBuildMeta(engine(), c, 1, bulk.c_str(), 0, 0, &next, &left, &n, nullptr), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(next, -1);
  EXPECT_TRUE(e.Saw(MN_ZEL_BULK_KEYS));
}

// A bulk record whose key stands in for its file: a key that names nothing
// is a record of fields alone and is kept; one that names something that
// is no readable file (a FIFO, a loop of symbolic links, a folder) is
// reported by name and its document marked failed (the FIFO is never
// opened to read, so nothing waits on it).
TEST_F(Maint, BulkKeyNamingSomethingUnreadableFailsItsDocument) {
  std::string good = e.P("good.txt"), fifo = e.P("fifo.txt"), loop = e.P("loop.txt"),
              dir = e.P("dir.txt");
  std::ofstream(good) << "penguin\n";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  fs::create_directories(dir);
  std::string bulk = e.P("bulk.txt");
  {
    std::ofstream f(bulk);
    for (const std::string& k : {good, fifo, loop, dir, std::string("meta-only")})
      f << "ZelVgwKey: \"" << k << "\"\nTITLE: \"t\"\n<<EOD>>\n";
  }
  int64_t next = 0, left = 0;
  long n = 0;
  long part = ZelPickNextPart(c);
  ASSERT_EQ(ZelPrepBuildMeta(engine(), c, part, bulk.c_str(), 0, 0, &next, &left, &n, nullptr), 0);
  ASSERT_EQ(ZelPrepBuildPdd(c, part, 0), 0);
  ASSERT_EQ(Install(), 0);
  EXPECT_EQ(n, 5);
  for (const std::string& k : {good, fifo, loop, dir, std::string("meta-only")}) {
    int named = 0;
    for (const apitest::Shown& m : e.sink.shown) named += m.text.find(k) != std::string::npos;
    EXPECT_EQ(named, k == good || k == "meta-only" ? 0 : 1) << k;
  }
  // In the partition the three are marked failed, the other two not.
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(e.gsv(), &db, (Base(part) + ".ddd").c_str(), 0), 0);
  int key = VDBN_id(e.gsv(), db, "ZelVgwKey"), sec = VDBN_id(e.gsv(), db, "_SECURITY");
  std::set<std::string> failed;
  for (long r = 0; r < VDBF_num_entries(e.gsv(), db, key); r++) {
    char k[1024] = {};
    long v = 0;
    VDBF_read_printed(e.gsv(), db, key, r, k, sizeof k, 0);
    VDBF_read_integer(e.gsv(), db, sec, r, &v);
    if (v < 0) failed.insert(k);
  }
  VDB_destroy(e.gsv(), db);
  EXPECT_EQ(failed, (std::set<std::string>{fifo, loop, dir}));
  EXPECT_EQ(Hits("penguin"), 1);
}

// A document file longer than a document may be (2^31 - 1 bytes: its
// offsets are read as signed 32-bit numbers) is reported by name and
// counted as failed, whether it is added as a file or named by a bulk
// record, and the other documents of the unit are built and searched.
// The files are sparse: nothing of them is written or read.
TEST_F(Maint, DocumentFileTooLongForItsOffsetsFailsAloneItsDocument) {
  const int64_t kSizes[] = {int64_t(1) << 31, (int64_t(1) << 32) + 5};
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk record" : "added file");
    e.sink.shown.clear();
    std::string tag = bulk ? "b" : "a";
    std::string good = e.P("good" + tag + ".txt");
    std::ofstream(good) << "penguin" << tag << "\n";
    std::vector<std::string> keys = {good};
    for (int64_t size : kSizes) {
      std::string big = e.P("big" + tag + std::to_string(size) + ".txt");
      std::ofstream(big) << "walrus" << tag << "\n";
      fs::resize_file(big, uintmax_t(size));
      keys.push_back(big);
    }
    long part = std::max(ZelPickNextPart(c), NextOnDisk());
    long n = 0;
    if (bulk) {
      std::string file = e.P("bulk" + tag + ".txt");
      {
        std::ofstream f(file);
        for (const std::string& k : keys) f << "ZelVgwKey: \"" << k << "\"\n<<EOD>>\n";
      }
      int64_t next = 0, left = 0;
      ASSERT_EQ(ZelPrepBuildMeta(engine(), c, part, file.c_str(), 0, 0, &next, &left, &n, nullptr),
                0);
    } else {
      std::vector<const char*> p;
      for (const std::string& k : keys) p.push_back(k.c_str());
      ASSERT_EQ(ZelPrepBuildKeys(engine(), c, part, p.data(), int(p.size()), nullptr), 0);
      n = long(keys.size());
    }
    ASSERT_EQ(ZelPrepBuildPdd(c, part, 0), 0);
    ASSERT_EQ(Install(), 0);
    EXPECT_EQ(n, 3);
    for (const std::string& k : keys) {
      int named = 0;
      for (const apitest::Shown& m : e.sink.shown) named += m.text.find(k) != std::string::npos;
      EXPECT_EQ(named, k == good ? 0 : 1) << k;
    }
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open(e.gsv(), &db, (Base(part) + ".ddd").c_str(), 0), 0);
    int key = VDBN_id(e.gsv(), db, "ZelVgwKey"), sec = VDBN_id(e.gsv(), db, "_SECURITY");
    std::set<std::string> failed;
    for (long r = 0; r < VDBF_num_entries(e.gsv(), db, key); r++) {
      char k[1024] = {};
      long v = 0;
      VDBF_read_printed(e.gsv(), db, key, r, k, sizeof k, 0);
      VDBF_read_integer(e.gsv(), db, sec, r, &v);
      if (v < 0) failed.insert(k);
    }
    VDB_destroy(e.gsv(), db);
    EXPECT_EQ(failed, (std::set<std::string>{keys[1], keys[2]}));
    EXPECT_EQ(Hits(("penguin" + tag).c_str()), 1);
    EXPECT_EQ(Hits(("walrus" + tag).c_str()), 0);
  }
}

// The entry points kept for the engine's driver tables do nothing.
TEST(MaintStubs, DoNothingAndSucceed) {
  ZelLoadStubs();
  EXPECT_EQ(ivmi(nullptr), 0);
  EXPECT_EQ(DfldSendRngWr(nullptr), 0);
  EXPECT_EQ(DfldSendRngRd(nullptr), 0);
  EXPECT_EQ(DlstSendAccess(nullptr), 0);
}

TEST_F(Maint, MissingBulkFileFinishesWithAWarning) {
  int64_t next = 0, left = 0;
  long n = 5;
  std::string bulk = e.P("none.txt");
  EXPECT_EQ(ZelPrepBuildMeta(engine(), c, 1, bulk.c_str(), 0, 0, &next, &left, &n, nullptr), 0);
  EXPECT_EQ(next, -1);
  EXPECT_EQ(left, -1);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_BULK_MISSING));
  EXPECT_TRUE(fs::is_empty(path + "/parts"));
  EXPECT_EQ(ZelPrepDeleteMeta(engine(), c, bulk.c_str(), 0, 0, &next, &left), 0);
}

TEST_F(Maint, DeleteByIdSkipsNumbersOutsideTheCollection) {
  const char* items[] = {"16777216", "-1", "x", "5", "0000000007"};
  EXPECT_EQ(ZelPrepDelete(engine(), c, items, 5, 1, 1), 0);
  int warned = 0;
  for (const apitest::Shown& m : e.sink.shown)
    warned += m.text.find(MsgName(e.gsv(), MN_ZEL_DELBYID_RANGE)) != std::string::npos;
  EXPECT_EQ(warned, 3);
}

// --- Merging and housekeeping --------------------------------------------------

TEST_F(Maint, SmallPartitionsMergeAndCleanRemovesThemOnlyWhenAged) {
  c->mode->goalparts = 2;
  c->mode->maxparts = 4;
  c->mode->minparts = 2;
  for (int i = 0; i < 6; i++) Add(Docs(3, "merged"));
  ASSERT_EQ(Parts().size(), 6u);
  char** names = nullptr;
  int count = 0;
  long docs = 0;
  ASSERT_EQ(ZelPddMerge(c, &names, &count, &docs), 0);
  ASSERT_GE(count, 2);
  long target = NextOnDisk();
  ASSERT_EQ(ZelPrepMerge(engine(), c, names, count, target, docs), 0);
  ASSERT_EQ(ZelPrepMergePdd(engine(), c, names, count, target), 0);
  ASSERT_EQ(Install(), 0);
  EXPECT_EQ(Parts().size(), size_t(6 - count + 1));
  EXPECT_EQ(Docs(), 18);
  EXPECT_EQ(Hits("merged"), 18);
  std::vector<std::string> merged(names, names + count);
  ZelPddMergeFree(engine(), names, count);
  for (auto& m : merged) EXPECT_TRUE(fs::exists(m + ".mrg")) << m;
  // Young markers: nothing goes.
  long now = long(time(nullptr));
  EXPECT_EQ(ZelPrepReap(engine(), c, now, nullptr, 0), 0);
  for (auto& m : merged) EXPECT_TRUE(fs::exists(m + ".ddd"));
  for (auto& m : merged) Age(m + ".mrg", c->mode->housekeeping_age + 10);
  // A file list handed out holds everything in place.
  std::ofstream(path + "/collectn.nrp") << "00000000";
  EXPECT_EQ(ZelPrepReap(engine(), c, now, nullptr, 0), 0);
  for (auto& m : merged) EXPECT_TRUE(fs::exists(m + ".ddd"));
  fs::remove(path + "/collectn.nrp");
  EXPECT_EQ(ZelPrepReap(engine(), c, now, nullptr, 0), 0);
  for (auto& m : merged) EXPECT_FALSE(fs::exists(m + ".ddd")) << m;
  for (long n : Parts()) EXPECT_TRUE(fs::exists(Base(n) + ".ddd"));
  EXPECT_EQ(Hits("merged"), 18);
}

// A mode of the collection's policy file that asks for a negative
// housekeeping age (-1, as if it meant never) keeps the age it had: the
// merged partitions and the superseded descriptors stay while searches may
// still read them.
TEST_F(Maint, ANegativeHousekeepingAgeInThePolicyFileDeletesNothingYoung) {
  UseMode("$control: 1\npolicy:\n*mode: HK\n**goalparts: 2\n**maxparts: 4\n"
          "**minparts: 2\n**work_policy:\n***housekeeping_age: -1\n",
          "HK");
  EXPECT_EQ(c->mode->housekeeping_age, 600);
  bool named = false;  // the message names the file and the keyword
  for (const apitest::Shown& m : e.sink.shown)
    named |= m.text.find("style.plc") != std::string::npos &&
             m.text.find("housekeeping_age -1") != std::string::npos;
  EXPECT_TRUE(named);
  for (int i = 0; i < 4; i++) Add(Docs(3, "merged"));
  char** names = nullptr;
  int count = 0;
  long docs = 0;
  ASSERT_EQ(ZelPddMerge(c, &names, &count, &docs), 0);
  ASSERT_GE(count, 2);
  long target = NextOnDisk();
  ASSERT_EQ(ZelPrepMerge(engine(), c, names, count, target, docs), 0);
  ASSERT_EQ(ZelPrepMergePdd(engine(), c, names, count, target), 0);
  ASSERT_EQ(Install(), 0);
  std::vector<std::string> merged(names, names + count);
  ZelPddMergeFree(engine(), names, count);
  size_t pdds = 0;
  for (auto& f : fs::directory_iterator(path + "/pdd")) pdds += f.path().extension() == ".pdd";
  // A minute later the merged partitions and older descriptors are still young.
  EXPECT_EQ(ZelPrepReap(engine(), c, long(time(nullptr)) + 60, nullptr, 0), 0);
  for (auto& m : merged) EXPECT_TRUE(fs::exists(m + ".ddd")) << m;
  size_t left = 0;
  for (auto& f : fs::directory_iterator(path + "/pdd")) left += f.path().extension() == ".pdd";
  EXPECT_EQ(left, pdds);
  EXPECT_EQ(Hits("merged"), 12);
}

// A mode asking to read no work files a pass (max_new_work 0) keeps the
// number it had: submitted documents are still indexed.
TEST_F(Maint, AMaxNewWorkOfZeroInThePolicyFileStillIndexesSubmittedWork) {
  UseMode("$control: 1\npolicy:\n*mode: W\n**work_interval: 0\n**max_new_work: 0\n", "W");
  EXPECT_EQ(c->mode->max_new_work, 500);
  EXPECT_TRUE(e.Saw(MN_ZEL_MODE_REFUSED));
  ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x3E), 0);
  SubmitAndServe(Docs(3, "submitted"));
  EXPECT_EQ(Docs(), 3);
  EXPECT_EQ(Hits("submitted"), 3);
}

// A creation mask in the policy file that takes the owner's own access
// (a mode written where a mask belongs) is refused: the partitions the
// work builds stay readable and writable by their owner.
TEST_F(Maint, APermissionsMaskDenyingTheOwnerIsRefused) {
  UseMode("$control: 1\npolicy:\n*mode: P\n**work_interval: 0\n**permissions: 420\n",  // 0644
          "P");
  EXPECT_EQ(c->mode->permissions, 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_MODE_REFUSED));
  ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x3E), 0);
  SubmitAndServe(Docs(2, "masked"));
  ASSERT_EQ(Parts().size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat((Base(Parts()[0]) + ".ddd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(Hits("masked"), 2);
}

// A partition left over is removed by its files, named by the number and
// a three-letter extension; other files that begin with its number (a
// copy someone kept beside it, an editor's backup) are not the
// partition's and stay.
TEST_F(Maint, CleanRemovesALeftOverPartitionButNotFilesNamedLikeIt) {
  fs::create_directories(path + "/parts");
  const std::vector<std::pair<std::string, bool>> files = {
      {"00000001.ddd", false},     {"00000001.did", false}, {"00000001.ddd.bak", true},
      {"00000001.ddd~", true},     {"00000001.notes", true}, {"00000001", true},
  };
  for (const auto& [f, stays] : files) {
    std::ofstream(path + "/parts/" + f) << "left " << f;
    Age(path + "/parts/" + f, 2 * 86400);
  }
  long listed = Add(Docs(2, "kept"));
  ASSERT_EQ(listed, 2);
  EXPECT_EQ(ZelPrepReap(engine(), c, long(time(nullptr)), nullptr, 0), 0);
  for (const auto& [f, stays] : files)
    EXPECT_EQ(fs::exists(path + "/parts/" + f), stays) << f;
  EXPECT_EQ(zeltest::Slurp(path + "/parts/00000001.ddd.bak"), "left 00000001.ddd.bak");
  EXPECT_EQ(Hits("kept"), 2);
}

// Housekeeping judges files dated before 1970 by their age as any other: a
// left-over partition whose files are that old goes, and so does a merged
// one whose marker is, even while its own files are young; a young marker
// keeps its partition whatever the date of the partition's files.
TEST_F(Maint, CleanJudgesFilesDatedBefore1970ByTheirAge) {
  fs::create_directories(path + "/parts");
  std::ofstream(path + "/parts/00000001.ddd") << "left";
  ASSERT_EQ(Add(Docs(2, "kept")), 2);  // the left-over number lies below it
  c->mode->housekeeping_age = 3600;
  time_t now = time(nullptr);
  struct Case {
    const char* what;
    time_t files;  // the partition's ddd and did
    bool marker;
    time_t marked;
    bool stays;
  } cases[] = {{"left over, 1969-12-31 23:59:59", time_t(-1), false, 0, false},
               {"left over, 1901-12-13 20:45:52", time_t(INT32_MIN), false, 0, false},
               {"merged in 1969, files young", now, true, time_t(-1), false},
               {"merged just now, files of 1969", time_t(-1), true, now, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> made = {"/parts/00000001.ddd", "/parts/00000001.did"};
    if (k.marker) made.push_back("/parts/00000001.mrg");
    for (const std::string& f : made) {
      std::ofstream(path + f) << "left";
      time_t t = f.substr(f.size() - 3) == "mrg" ? k.marked : k.files;
      struct utimbuf u{t, t};
      ASSERT_EQ(utime((path + f).c_str(), &u), 0);
    }
    EXPECT_EQ(ZelPrepReap(engine(), c, long(now), nullptr, 0), 0);
    for (const std::string& f : made) EXPECT_EQ(fs::exists(path + f), k.stays) << f;
    for (const std::string& f : made) fs::remove(path + f);
  }
  EXPECT_EQ(Hits("kept"), 2);
}

// --- Carda indexes ------------------------------------------------------------------

// The documents entry `slot` of a carda index selects ({-1}: no usable entry).
std::vector<int> IndexedDocs(_GsvRec* gsv, const std::string& sid, int slot) {
  VDB* db = nullptr;
  if (VDB_open(gsv, &db, sid.c_str(), 0) < 0 || !db) return {-1};
  long docs = 0, flag = 0, stamp = 0;
  std::vector<int> out;
  if (VDBN_read_integer(gsv, db, "NUMDOCS", 0, &docs) < 0 ||
      VDBN_read_integer(gsv, db, "FLAG", slot, &flag) < 0 ||
      VDBN_read_integer(gsv, db, "STAMP", slot, &stamp) < 0 || stamp == 0) {
    VDB_destroy(gsv, db);
    return {-1};
  }
  bool bytes = flag != long(XID_FLAG_EMPTY) && (flag & long(XID_FLAG_BYTES));
  std::vector<unsigned char> tinv(256), vec(size_t(docs) + 8);
  long n = VDBN_entry_size(gsv, db, "TINV", slot);
  if (n > 0 && n <= 256) VDBN_read_entry(gsv, db, "TINV", slot, tinv.data(), n);
  uint32_t len = bytes ? uint32_t(docs) : uint32_t((docs + 7) / 8);
  if (EvXidDecode(uint32_t(flag), tinv.data(), uint32_t(std::max(0L, n)), bytes, vec.data(), len))
    out.push_back(-1);
  for (int d = 0; d < docs; d++)
    if (bytes ? vec[size_t(d)] != 0 : ((vec[size_t(d) >> 3] >> (d & 7)) & 1)) out.push_back(d);
  VDB_destroy(gsv, db);
  return out;
}

TEST_F(Maint, BuiltAndMergedPartitionsGetTheSystemSetsCardaIndex) {
  _GsvRec* gsv = e.gsv();
  std::string set_dir = e.P("cardas");
  ASSERT_NO_FATAL_FAILURE(UseSystemSet(set_dir));
  CrdStore* sys = CRD_havedb(gsv, 16, 0);
  ASSERT_NE(sys, nullptr);
  CrdTopHandle felines = sys->namemap(gsv, 2, "felines", 0);
  ASSERT_TRUE(felines);
  int slot = CRD_sugar_int(gsv, felines, CRDA_IID);
  ASSERT_GT(slot, 0);
  auto sid = [&](long n) {
    char b[64];
    snprintf(b, sizeof b, "/cardaidx/cardas/00000001/%08ld.sid", n);
    return path + b;  // the collection's own, for the set revision in use
  };
  std::vector<std::string> one = Docs(1, "cat"), two = Docs(2, "horse"), three = Docs(1, "lion");
  one.insert(one.end(), two.begin(), two.end());
  one.insert(one.end(), three.begin(), three.end());
  long a = Add(one);  // cat, horse, horse, lion
  EXPECT_EQ(IndexedDocs(gsv, sid(a), slot), (std::vector<int>{0, 3}));
  long b = Add(Docs(2, "lion"));
  EXPECT_EQ(IndexedDocs(gsv, sid(b), slot), (std::vector<int>{0, 1}));
  char pa[256], pb[256];
  ASSERT_TRUE(ZelPddFullName(c, a, pa) && ZelPddFullName(c, b, pb));
  const char* names[] = {pa, pb};
  long target = NextOnDisk();
  ASSERT_EQ(ZelPrepMerge(engine(), c, names, 2, target, 6), 0);
  EXPECT_EQ(IndexedDocs(gsv, sid(target), slot), (std::vector<int>{0, 3, 4, 5}));
  // A source without an index: the merged partition's index is computed anew.
  fs::remove(sid(a));
  long again = target + 1;
  ASSERT_EQ(ZelPrepMerge(engine(), c, names, 2, again, 6), 0);
  EXPECT_EQ(IndexedDocs(gsv, sid(again), slot), (std::vector<int>{0, 3, 4, 5}));
}

// A newer revision of the system set closes the carda indexes the open
// partitions hold: each belongs to the revision it was opened for.
TEST_F(Maint, ANewerSystemSetClosesTheOpenPartitionsCardaIndexes) {
  _GsvRec* gsv = e.gsv();
  std::string set_dir = e.P("cardas");
  ASSERT_NO_FATAL_FAILURE(UseSystemSet(set_dir));
  long a = Add(Docs(2, "cat"));
  Partition* part = nullptr;
  for (ZelPddPart* p = c->parts; p; p = p->next)
    if (long(p->number) == a) part = p->part;
  ASSERT_NE(part, nullptr);
  char sid[64];
  snprintf(sid, sizeof sid, "/cardaidx/cardas/00000001/%08ld.sid", a);
  if (!part->sid) {
    ASSERT_EQ(VDB_open(gsv, &part->sid, (path + sid).c_str(), 64), 0);
  }
  EXPECT_EQ(ZelGblCardaRefresh(engine(), 1), 0);
  EXPECT_NE(part->sid, nullptr) << "the set in use is unchanged: nothing closed";
  fs::copy(set_dir + "/00000001.std", set_dir + "/00000002.std", fs::copy_options::recursive);
  EXPECT_EQ(ZelGblCardaRefresh(engine(), 1), 0);
  EXPECT_EQ(part->sid, nullptr);
}

// Two collections on one global set, each with a partition of the same
// number: each keeps its own carda index. Housekeeping removes the indexes
// of partitions no longer listed once they are old, and the folders of set
// revisions no longer in use.
TEST_F(Maint, CollectionsOnOneSetKeepTheirOwnCardaIndexes) {
  _GsvRec* gsv = e.gsv();
  std::string set_dir = e.P("cardas");
  ASSERT_NO_FATAL_FAILURE(UseSystemSet(set_dir));
  CrdStore* sys = CRD_havedb(gsv, 16, 0);
  ASSERT_NE(sys, nullptr);
  int slot = CRD_sugar_int(gsv, sys->namemap(gsv, 2, "felines", 0), CRDA_IID);
  ASSERT_GT(slot, 0);
  auto sid = [](const std::string& coll, const char* rev, long n) {
    char b[64];
    snprintf(b, sizeof b, "/cardaidx/cardas/%s/%08ld.sid", rev, n);
    return coll + b;
  };

  std::string cpath = path;
  ZelCollectionRec* first = c;
  ZelCollectionRec* second = Open(e, "d", true);
  ASSERT_NE(second, nullptr);
  std::string dpath = path;
  c = second;
  std::vector<std::string> dk = Docs(1, "horse"), lion = Docs(1, "lion");
  dk.insert(dk.end(), lion.begin(), lion.end());
  long nd = Add(dk);
  c = first;
  path = cpath;
  long nc = Add(Docs(2, "cat"));
  ASSERT_EQ(nc, nd) << "the same partition number in both";
  EXPECT_EQ(IndexedDocs(gsv, sid(cpath, "00000001", nc), slot), (std::vector<int>{0, 1}));
  EXPECT_EQ(IndexedDocs(gsv, sid(dpath, "00000001", nd), slot), (std::vector<int>{1}));
  EXPECT_FALSE(fs::exists(e.P("sysind"))) << "nothing shared beside the set";

  // A partition merged away leaves an index that nobody lists.
  long other = Add(Docs(1, "lion"));
  char pa[256], pb[256];
  ASSERT_TRUE(ZelPddFullName(c, nc, pa) && ZelPddFullName(c, other, pb));
  const char* names[] = {pa, pb};
  long target = NextOnDisk();
  ASSERT_EQ(ZelPrepMerge(engine(), c, names, 2, target, 6), 0);
  ASSERT_EQ(ZelPrepMergePdd(engine(), c, names, 2, target), 0);
  ASSERT_EQ(Install(), 0);
  EXPECT_EQ(IndexedDocs(gsv, sid(cpath, "00000001", target), slot), (std::vector<int>{0, 1, 2}));
  // An index of a set revision no longer in use, and one whose set is gone.
  for (const char* rev : {"00000000", "00000007"}) {
    fs::create_directories(cpath + "/cardaidx/cardas/" + rev);
    std::ofstream(sid(cpath, rev, target)) << "x";
  }
  std::ofstream(set_dir + "/00000000.std") << "x";
  long age = c->mode->housekeeping_age;
  long now = long(time(nullptr));
  ASSERT_EQ(ZelPrepReap(engine(), c, now, nullptr, 0), 0);
  EXPECT_TRUE(fs::exists(sid(cpath, "00000001", nc))) << "too young";
  EXPECT_TRUE(fs::exists(cpath + "/cardaidx/cardas/00000000")) << "its set is too young";
  EXPECT_FALSE(fs::exists(cpath + "/cardaidx/cardas/00000007")) << "its set is gone";
  Age(sid(cpath, "00000001", nc), age + 10);
  Age(sid(cpath, "00000001", other), age + 10);
  Age(sid(cpath, "00000001", target), age + 10);
  Age(set_dir + "/00000000.std", age + 10);
  ASSERT_EQ(ZelPrepReap(engine(), c, now, nullptr, 0), 0);
  EXPECT_FALSE(fs::exists(sid(cpath, "00000001", nc))) << "merged away";
  EXPECT_FALSE(fs::exists(sid(cpath, "00000001", other))) << "merged away";
  EXPECT_TRUE(fs::exists(sid(cpath, "00000001", target))) << "listed";
  EXPECT_FALSE(fs::exists(cpath + "/cardaidx/cardas/00000000")) << "an old set revision";
  EXPECT_TRUE(fs::exists(sid(dpath, "00000001", nd))) << "the other collection's";

  // A build killed while it writes its partition's index: the committed
  // state stands, and the index cut short goes with the next housekeeping.
  std::vector<std::string> keys = Docs(2, "cat");
  long killed = 60;
  int rc = zeltest::RunChild([&] {
    Engine en;
    _ZelCollectionOpenArg a = OpenArg(cpath, false, &kMaintStyle);
    ZelCollectionRec* r = nullptr;
    if (ZelCollectionOpen(en.s, &r, &a) != 0) return 1;
    if (ZelGblCardaNew(r->session->engine, set_dir.c_str(), 1) != 0) return 2;
    zeltest::DieAtStep(StepSite::XID_BUILD_TOPIC);
    std::vector<const char*> p;
    for (const std::string& k : keys) p.push_back(k.c_str());
    ZelPrepBuildKeys(r->session->engine, r, killed, p.data(), int(p.size()), nullptr);
    return 3;
  });
  EXPECT_EQ(rc, 1000 + SIGKILL);
  ASSERT_TRUE(fs::exists(sid(cpath, "00000001", killed))) << "killed before its index";
  c->pdd_stamp_ns = -1;
  ASSERT_EQ(ZelPddRefresh(c), 0);
  EXPECT_EQ(Parts(), std::vector<long>{target});
  EXPECT_EQ(Hits("cat"), 2);
  Age(sid(cpath, "00000001", killed), age + 10);
  ASSERT_EQ(ZelPrepReap(engine(), c, now, nullptr, 0), 0);
  EXPECT_FALSE(fs::exists(sid(cpath, "00000001", killed)));
  EXPECT_EQ(ZelCollectionClose(second), 0);
}

// The engine's set moved to another folder: the index folder of the
// former one goes once nothing in it changed for a day (another engine
// may still run on that set); the folder in use and a recent one stay.
TEST_F(Maint, IndexFolderOfAFormerSetFolderGoesOnceIdle) {
  std::string set_dir = e.P("cardas");
  ASSERT_NO_FATAL_FAILURE(UseSystemSet(set_dir));
  long n = Add(Docs(2, "cat"));
  char sid[64];
  snprintf(sid, sizeof sid, "/cardaidx/cardas/00000001/%08ld.sid", n);
  ASSERT_TRUE(fs::exists(path + sid));
  long age = c->mode->housekeeping_age, day = 86400;
  std::string root = path + "/cardaidx";
  for (const char* f : {"former", "recent"}) {
    fs::create_directories(root + "/" + f + "/00000003");
    std::ofstream(root + "/" + f + "/00000003/00000001.sid") << "x";
  }
  // Files first, then their folders (a new entry dates its folder).
  for (const char* p : {"/former/00000003/00000001.sid", "/former/00000003", "/former"})
    Age(root + p, day + age + 10);
  for (const char* p : {"/recent/00000003/00000001.sid", "/recent/00000003", "/recent"})
    Age(root + p, age + 10);
  Age(path + sid, day + age + 10);
  long now = long(time(nullptr));
  ASSERT_EQ(ZelPrepReap(engine(), c, now, nullptr, 0), 0);
  EXPECT_FALSE(fs::exists(root + "/former")) << "idle for a day";
  EXPECT_TRUE(fs::exists(root + "/recent/00000003/00000001.sid")) << "changed within a day";
  EXPECT_TRUE(fs::exists(path + sid)) << "the set in use";
  // One file changed lately keeps its whole folder.
  Age(root + "/recent/00000003", day + age + 10);
  Age(root + "/recent", day + age + 10);
  ASSERT_EQ(ZelPrepReap(engine(), c, now, nullptr, 0), 0);
  EXPECT_TRUE(fs::exists(root + "/recent/00000003/00000001.sid"));
  // A former folder whose name would read as a pattern matching the one
  // in use goes alone.
  fs::create_directories(root + "/card?s/00000003");
  std::ofstream(root + "/card?s/00000003/00000001.sid") << "x";
  for (const char* p : {"/card?s/00000003/00000001.sid", "/card?s/00000003", "/card?s"})
    Age(root + p, day + age + 10);
  ASSERT_EQ(ZelPrepReap(engine(), c, now, nullptr, 0), 0);
  EXPECT_FALSE(fs::exists(root + "/card?s"));
  EXPECT_TRUE(fs::exists(path + sid)) << "the set in use";
}

TEST_F(Maint, AMergeRunningPastTheServiceSliceStillCompletes) {
  long a = Add(Docs(2, "sliced")), b = Add(Docs(2, "sliced"));
  char pa[256], pb[256];
  ASSERT_TRUE(ZelPddFullName(c, a, pa) && ZelPddFullName(c, b, pb));
  const char* names[] = {pa, pb};
  // Inside ZelService, long after the last accepted yield, with no yield
  // callback: the slice check says stop, which ends slices, not units.
  engine()->busy = 1;
  engine()->last_yield = ZelSteadyMs() - 10000;
  ASSERT_NE(ZelTaskYield(e.gsv()), 0);
  long target = NextOnDisk();
  int rc = ZelPrepMerge(engine(), c, names, 2, target, 4);
  engine()->busy = 0;
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(ZelPrepMergePdd(engine(), c, names, 2, target), 0);
  ASSERT_EQ(Install(), 0);
  EXPECT_EQ(Parts(), std::vector<long>{target});
  EXPECT_EQ(Hits("sliced"), 4);
}

TEST_F(Maint, CleanRemovesAThousandStalePartitionsAPass) {
  long top = 1100;
  std::vector<std::string> keys = Docs(2);
  std::vector<const char*> p;
  for (auto& k : keys) p.push_back(k.c_str());
  ASSERT_EQ(ZelPrepBuildKeys(engine(), c, top, p.data(), 2, nullptr), 0);
  ASSERT_EQ(ZelPrepBuildPdd(c, top, 0), 0);
  ASSERT_EQ(Install(), 0);
  for (long n = 1; n <= 1005; n++) {
    std::ofstream(Base(n) + ".ddd") << "x";
    Age(Base(n) + ".ddd", 2 * 86400);
  }
  std::ofstream(Base(1050) + ".ddd") << "young";
  long keep = 1003;
  long now = long(time(nullptr));
  EXPECT_EQ(ZelPrepReap(engine(), c, now, &keep, 1), 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_REAP_MANY));
  int left = 0;
  for (long n = 1; n <= 1005; n++) left += fs::exists(Base(n) + ".ddd");
  EXPECT_EQ(left, 5);  // the four past the first thousand and the kept one
  EXPECT_EQ(ZelPrepReap(engine(), c, now, &keep, 1), 0);
  left = 0;
  for (long n = 1; n <= 1005; n++) left += fs::exists(Base(n) + ".ddd");
  EXPECT_EQ(left, 1);
  EXPECT_TRUE(fs::exists(Base(1050) + ".ddd"));
  EXPECT_TRUE(fs::exists(Base(top) + ".ddd"));
}

// --- Squeeze, defragment, word lists ------------------------------------------

void MarkAllDeleted(_GsvRec* gsv, const std::string& base) {
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, (base + ".ddd").c_str(), VDB_OPEN_RW), 0);
  int sec = VDBN_id(gsv, db, "_SECURITY");
  long n = VDBF_num_entries(gsv, db, VDBN_id(gsv, db, "ZelVgwKey"));
  for (long i = 0; i < n; i++) ASSERT_EQ(VDBF_write_integer(gsv, db, sec, i, long(INT32_MIN)), 0);
  ASSERT_EQ(VDB_close(gsv, db, 4), 0);
}

TEST_F(Maint, SqueezeOfAFullyDeletedPartitionRemovesIt) {
  long keep = Add(Docs(3, "kept"));
  long gone = Add(Docs(3, "gone"));
  MarkAllDeleted(e.gsv(), Base(gone));
  char** names = nullptr;
  int count = 0;
  ASSERT_EQ(ZelPrepOptimizeCheck(c, &names, &count, 1), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::string(names[0]), Base(gone));
  long target = NextOnDisk();
  ASSERT_EQ(ZelPrepOptimize(engine(), c, names, count, target, 1), 0);
  ASSERT_EQ(ZelPrepOptimizePdd(c, names, count, target, 1), 0);
  ZelUtlInfoLstFree(engine(), names, count);
  ASSERT_EQ(Install(), 0);
  EXPECT_EQ(Parts(), std::vector<long>{keep});
  EXPECT_EQ(Hits("kept"), 3);
  EXPECT_TRUE(fs::exists(Base(gone) + ".mrg"));
}

TEST_F(Maint, DefragmentedPartitionsAreChosenNoMore) {
  Add(Docs(4, "one"));
  Add(Docs(4, "two"));
  char** names = nullptr;
  int count = 0;
  ASSERT_EQ(ZelPrepOptimizeCheck(c, &names, &count, 0), 0);
  ASSERT_EQ(count, 2);
  long target = NextOnDisk() + 1;  // a block of two numbers
  ASSERT_EQ(ZelPrepOptimize(engine(), c, names, count, target, 0), 0);
  ASSERT_EQ(ZelPrepOptimizePdd(c, names, count, target, 0), 0);
  ZelUtlInfoLstFree(engine(), names, count);
  ASSERT_EQ(Install(), 0);
  EXPECT_EQ(Parts(), (std::vector<long>{target - 1, target}));
  EXPECT_EQ(Hits("one"), 4);
  EXPECT_EQ(Hits("common"), 8);
  ASSERT_EQ(ZelPrepOptimizeCheck(c, &names, &count, 0), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(names, nullptr);
}

TEST_F(Maint, WordsWritesTheNextListOrNothing) {
  ASSERT_EQ(ZelPrepBuildWords(engine(), c), 0);
  EXPECT_FALSE(fs::exists(path + "/assists/00000001.wld"));
  EXPECT_EQ(ZelPrepWordsStale(c), 0);
  Add(Docs(3, "alpha"));
  Add(Docs(3, "beta"));
  EXPECT_EQ(ZelPrepWordsStale(c), 1);
  ASSERT_EQ(ZelPrepBuildWords(engine(), c), 0);
  EXPECT_TRUE(fs::exists(path + "/assists/00000001.wld"));
  EXPECT_EQ(ZelPrepWordsStale(c), 0);
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(e.gsv(), &db, (path + "/assists/00000001.wld").c_str(), 0), 0);
  EXPECT_GT(VDBF_num_entries(e.gsv(), db, VDBN_id(e.gsv(), db, "FWWORD")), 8);
  EXPECT_EQ(VDBF_num_entries(e.gsv(), db, VDBN_id(e.gsv(), db, "PARTNUM")), 2);
  VDB_destroy(e.gsv(), db);
  ASSERT_EQ(ZelPrepBuildWords(engine(), c), 0);
  EXPECT_TRUE(fs::exists(path + "/assists/00000002.wld"));
}

// The word-list descriptor is written from built-in text the first time a
// list is built. Power lost at each of its steps leaves it missing (and
// written again by the next build) or whole, never empty or cut. (Each
// round builds on the same open collection: what it does after the lost
// power is only the next writer of the descriptor.)
TEST_F(Maint, WordListDescriptorIsWholeOrMissingAfterPowerLoss) {
  Add(Docs(3, "alpha"));
  const std::string desc = path + "/style/style.wld";
  ASSERT_EQ(ZelPrepBuildWords(engine(), c), 0);
  std::string want = zeltest::Slurp(desc);
  ASSERT_FALSE(want.empty());
  // Power lost after each mutating call in turn, until the descriptor
  // has become durable: before that it must be missing, then whole.
  int missing = 0;
  bool durable = false;
  for (long k = 1; k <= 40 && !durable; k++) {
    SCOPED_TRACE("power lost after mutating call " + std::to_string(k));
    fs::remove(desc);
    {
      zeltest::FaultFs f(path);
      f.CrashAfter(k);
      ZelPrepBuildWords(engine(), c);
      f.PowerLoss();
    }
    durable = fs::exists(desc);
    if (durable) {
      EXPECT_EQ(zeltest::Slurp(desc), want);
    } else {
      missing++;
    }
  }
  EXPECT_TRUE(durable);
  EXPECT_GT(missing, 0);
}

// The collection holds the newest span list: the WORDS unit replaces it,
// another opening reads it, a refresh keeps it while it is the newest and
// takes a newer one that another process made; searches are unchanged.
TEST_F(Maint, TheCollectionHoldsTheNewestSpanList) {
  auto held = [](ZelCollectionRec* r) {
    return r->spanwl ? fs::path(r->spanwl->name).filename().string() : std::string("none");
  };
  Add(Docs(3, "alpha"));
  ASSERT_EQ(ZelPrepBuildWords(engine(), c), 0);
  EXPECT_EQ(held(c), "none") << "one partition: no usable span list";
  Add(Docs(3, "beta"));
  ASSERT_EQ(ZelPrepBuildWords(engine(), c), 0);
  EXPECT_EQ(held(c), "00000002.wld");
  ASSERT_NE(c->spanwl, nullptr);
  EXPECT_EQ(c->spanwl->partnums, std::vector<long>(Parts()));
  EXPECT_EQ(Hits("alpha Or beta"), 6);

  Engine other;
  _ZelCollectionOpenArg a = OpenArg(path, false, &kMaintStyle);
  ZelCollectionRec* o = nullptr;
  ASSERT_EQ(ZelCollectionOpen(other.s, &o, &a), 0);
  EXPECT_EQ(held(o), "00000002.wld");
  SpanWL* before = o->spanwl;
  Add(Docs(2, "gamma"));  // a new descriptor: the other opening refreshes
  o->pdd_stamp_ns = -1;
  ASSERT_EQ(ZelPddRefresh(o), 0);
  EXPECT_EQ(o->spanwl, before) << "still the newest list: kept";
  ASSERT_EQ(ZelPrepBuildWords(engine(), c), 0);
  EXPECT_EQ(held(c), "00000003.wld");
  EXPECT_EQ(c->spanwl->partnums.size(), 3u);
  Add(Docs(1, "delta"));
  o->pdd_stamp_ns = -1;
  ASSERT_EQ(ZelPddRefresh(o), 0);
  EXPECT_EQ(held(o), "00000003.wld") << "a newer list replaces the held one";
  EXPECT_EQ(HitsIn(other, "common"), 9);
  EXPECT_EQ(ZelCollectionClose(o), 0);
}

// A search over partitions that the span list covers expands each word
// once for all of them, and finds what each partition's own expansion
// finds; a partition added after the list expands its words itself.
TEST_F(Maint, ASpanListExpandsEachWordOncePerSearch) {
  Add(Docs(3, "alpha Apple"));
  Add(Docs(3, "beta apples"));
  Add(Docs(3, "gamma APPLE"));
  const char* queries[] = {"common",       "alpha Or beta", "apple",           "<Case> Apple",
                           "<Stem> apple", "doc*",          "gamma And common"};
  std::vector<int> without;
  for (const char* q : queries) {
    without.push_back(Hits(q));
    EXPECT_GT(without.back(), 0) << q;
  }
  EXPECT_EQ(without[0], 9);
  ASSERT_EQ(ZelPrepBuildWords(engine(), c), 0);
  ASSERT_NE(c->spanwl, nullptr);
  for (size_t i = 0; i < std::size(queries); i++)
    EXPECT_EQ(Hits(queries[i]), without[i]) << queries[i];
  long before = c->spanwl->expansions;
  EXPECT_EQ(Hits("common"), 9);
  EXPECT_EQ(c->spanwl->expansions - before, 1) << "one expansion for three partitions";
  EXPECT_EQ(Hits("common"), 9);
  EXPECT_EQ(c->spanwl->expansions - before, 2) << "and once again for the next search";

  Add(Docs(2, "delta apple"));  // not in the list
  before = c->spanwl->expansions;
  EXPECT_EQ(Hits("apple"), without[2] + 2);
  EXPECT_EQ(Hits("delta"), 2);
  EXPECT_EQ(c->spanwl->expansions - before, 2);
}

TEST_F(Maint, AdminAssistBuildsTheWordListAtOnceOrAsWork) {
  Add(Docs(3, "alpha"));
  _ZelAdminAssistArg a{};
  ZelRecInit(&a);
  a.collection = c;
  a.background = ZEL_NO;
  a.build = ZEL_NO;
  EXPECT_EQ(ZelAdminAssist(e.s, &a), 0);
  EXPECT_FALSE(fs::exists(path + "/assists/00000001.wld"));
  EXPECT_FALSE(fs::exists(path + "/trans/data.trn") &&
               e.dir.Read(path + "/trans/data.trn").find("WORDS") != std::string::npos);
  a.build = ZEL_YES;
  ASSERT_EQ(ZelAdminAssist(e.s, &a), 0);
  EXPECT_TRUE(fs::exists(path + "/assists/00000001.wld"));
  // In the background: queued, then built by the service.
  a.background = ZEL_YES;
  ASSERT_EQ(ZelAdminAssist(e.s, &a), 0);
  EXPECT_FALSE(fs::exists(path + "/assists/00000002.wld"));
  ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x3E), 0);
  c->mode->work_interval = 0;
  for (int n = 0; n < 100 && ZelService(e.s) == 0; n++) {
  }
  EXPECT_TRUE(fs::exists(path + "/assists/00000002.wld"));
  // Refusals.
  a.collection = nullptr;
  EXPECT_EQ(ZelAdminAssist(e.s, &a), ZEL_ERR_FIELD);
  a.collection = c;
  a.h.size = 8;
  EXPECT_EQ(ZelAdminAssist(e.s, &a), ZEL_ERR_RECORD);
  a.h.size = sizeof a;
  ASSERT_EQ(ZelIdxDeactivate(c, 1), 0);
  EXPECT_EQ(ZelAdminAssist(e.s, &a), ZEL_ERR_COLLOPEN);
  ASSERT_EQ(ZelIdxActivate(c), 0);
  std::string ft = e.P("old.FT");
  fs::create_directory(ft);
  fs::copy_file(path + "/style/style.pdd", ft + "/partind.pdd");
  _ZelCollectionOpenArg o = OpenArg(ft);
  ZelCollectionRec* old = nullptr;
  ASSERT_GE(ZelCollectionOpen(e.s, &old, &o), 0);
  a.collection = old;
  EXPECT_EQ(ZelAdminAssist(e.s, &a), ZEL_ERR_KIND);
}

// --- Recovery ------------------------------------------------------------------

TEST_F(Maint, DamagedNewestDescriptorIsRepairedOnlyAtRepairLevel) {
  Add(Docs(2, "first"));
  Add(Docs(2, "second"));
  std::string newest = path + "/pdd/00000002.pdd";
  ASSERT_TRUE(fs::exists(newest));
  std::ofstream(newest) << "not a database";
  c->svc_level = ZEL_SVC_INDEX;
  e.sink.shown.clear();
  EXPECT_EQ(ZelRecoverCollection(engine(), c, 0), MSG_FAIL);
  EXPECT_EQ(zeltest::Slurp(newest), "not a database");
  EXPECT_FALSE(fs::exists(path + "/morgue/00000002.pdd"));
  EXPECT_FALSE(fs::exists(path + "/collectn.stp"));
  c->svc_level = ZEL_SVC_INDEX | ZEL_SVC_REPAIR;
  EXPECT_EQ(ZelRecoverCollection(engine(), c, 0), 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_RECOVER_REPAIRED));
  EXPECT_EQ(zeltest::Slurp(path + "/morgue/00000002.pdd"), "not a database");
  EXPECT_TRUE(fs::exists(path + "/pdd/00000003.pdd"));
  c->pdd_stamp_ns = -1;
  ASSERT_EQ(ZelPddRefresh(c), 0);
  EXPECT_EQ(Parts().size(), 1u);
  EXPECT_EQ(Hits("first"), 2);
}

// Every descriptor revision damaged: no list is left to say which
// partitions hold the collection, so the repair cannot make one up. It
// goes down with its partitions untouched; an empty list installed as
// "repaired" hid every document, and once a new partition was listed above
// them, housekeeping deleted them all as superseded.
TEST_F(Maint, EveryDescriptorDamagedTakesTheCollectionDownAndKeepsItsPartitions) {
  long first = Add(Docs(2, "first"));
  long second = Add(Docs(2, "second"));
  std::vector<std::string> pdds;
  for (auto& f : fs::directory_iterator(path + "/pdd"))
    if (f.path().extension() == ".pdd") pdds.push_back(f.path().filename().string());
  ASSERT_EQ(pdds.size(), 2u);
  for (const std::string& f : pdds) std::ofstream(path + "/pdd/" + f) << "not a database";
  c->svc_level = ZEL_SVC_INDEX | ZEL_SVC_REPAIR;
  e.sink.shown.clear();
  EXPECT_EQ(ZelRecoverCollection(engine(), c, 0), MSG_FAIL);
  EXPECT_FALSE(e.Saw(MN_ZEL_RECOVER_REPAIRED));
  EXPECT_TRUE(e.Saw(MN_ZEL_RECOVER_DOWN));
  EXPECT_EQ(zeltest::Slurp(path + "/collectn.stp"), "DOWN\n");
  for (long n : {first, second})
    for (const char* ext : {".ddd", ".did"}) EXPECT_TRUE(fs::exists(Base(n) + ext)) << n << ext;
  for (const std::string& f : pdds) {
    EXPECT_EQ(zeltest::Slurp(path + "/morgue/" + f), "not a database");
    EXPECT_FALSE(fs::exists(path + "/pdd/" + f));
  }
  for (auto& f : fs::directory_iterator(path + "/pdd"))
    EXPECT_NE(f.path().extension(), ".pdd") << f.path();
}

// A newest descriptor that opens as a database but holds no partition
// list (another database put in its place) is as bad as one that does not
// open: read as an empty list, it hid every document, and housekeeping
// later took the partitions as left over.
TEST_F(Maint, ADescriptorWithoutAPartitionListIsRepairedFromTheOlderOne) {
  long first = Add(Docs(2, "first"));
  Add(Docs(2, "second"));
  std::string newest = path + "/pdd/00000002.pdd";
  ASSERT_TRUE(fs::exists(newest));
  fs::copy_file(Base(first) + ".ddd", newest, fs::copy_options::overwrite_existing);
  c->svc_level = ZEL_SVC_INDEX | ZEL_SVC_REPAIR;
  e.sink.shown.clear();
  EXPECT_EQ(ZelRecoverCollection(engine(), c, 0), 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_RECOVER_REPAIRED));
  EXPECT_TRUE(fs::exists(path + "/morgue/00000002.pdd"));
  c->pdd_stamp_ns = -1;
  ASSERT_EQ(ZelPddRefresh(c), 0);
  EXPECT_EQ(Parts(), std::vector<long>{first});
  EXPECT_EQ(Hits("first"), 2);
}

TEST_F(Maint, DamagedPartitionGoesToTheMorgueAndASecondCopyIsKept) {
  c->svc_level = ZEL_SVC_INDEX | ZEL_SVC_REPAIR;
  long keep = Add(Docs(2, "kept"));
  for (int round = 0; round < 2; round++) {
    long bad = Add(Docs(2, "bad"));
    if (round == 1) {
      // The same number damaged again.
      ASSERT_EQ(bad, 2);
    }
    std::ofstream(Base(bad) + ".ddd") << "damaged " << round;
    EXPECT_EQ(ZelRecoverCheckPart(c, bad), -3);
    EXPECT_EQ(ZelRecoverCollection(engine(), c, 0), 0);
    c->pdd_stamp_ns = -1;
    ASSERT_EQ(ZelPddRefresh(c), 0);
    EXPECT_EQ(Parts(), std::vector<long>{keep});
    for (auto& f : fs::directory_iterator(path + "/parts"))
      if (f.path().filename().string().rfind("00000002", 0) == 0) fs::remove(f.path());
  }
  EXPECT_EQ(zeltest::Slurp(path + "/morgue/00000002.ddd"), "damaged 0");
  EXPECT_EQ(zeltest::Slurp(path + "/morgue/00000002.ddd.1"), "damaged 1");
  EXPECT_EQ(Hits("kept"), 2);
}

TEST_F(Maint, MissingPartsDirectoryTakesTheCollectionDown) {
  fs::remove_all(path + "/parts");
  c->svc_level = ZEL_SVC_INDEX;
  EXPECT_EQ(ZelRecoverCollection(engine(), c, 1), MSG_FAIL);
  EXPECT_TRUE(e.Saw(MN_ZEL_RECOVER_DIR));
  EXPECT_TRUE(e.Saw(MN_ZEL_RECOVER_DIRS));
  EXPECT_FALSE(fs::exists(path + "/collectn.stp"));
  c->svc_level = ZEL_SVC_INDEX | ZEL_SVC_REPAIR;
  EXPECT_EQ(ZelRecoverCollection(engine(), c, 0), MSG_FAIL);
  EXPECT_EQ(zeltest::Slurp(path + "/collectn.stp"), "DOWN\n");
  EXPECT_TRUE(e.Saw(MN_ZEL_RECOVER_DOWN));
}

// --- Through the work machinery -------------------------------------------------

// Passes alone; failed once under the full parallel run (only the first unit
// applied): disabled until that is understood.
TEST_F(Maint, ServiceSlicesBuildMergeAndCleanSmallUnits) {
  ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x3E), 0);
  c->mode->work_interval = 0;
  c->mode->goalparts = 2;
  c->mode->maxparts = 4;
  c->mode->minparts = 2;
  auto serve = [&] {
    int n = 0;
    while (ZelService(e.s) == 0 && n < 100) n++;
    return n;
  };
  for (int i = 0; i < 6; i++) {
    std::vector<std::string> keys = Docs(2, "served");
    std::vector<const char*> p;
    for (auto& k : keys) p.push_back(k.c_str());
    ASSERT_EQ(ZelSubmitWork(engine(), c, TRN_S_ADD, p.data(), 2, 0, 0, 0), 0);
    EXPECT_LT(serve(), 100);
    c->pdd_stamp_ns = -1;
    ASSERT_EQ(ZelPddRefresh(c), 0);
  }
  EXPECT_EQ(Docs(), 12);
  EXPECT_LT(Parts().size(), 6u);  // merged on the way
  EXPECT_EQ(Hits("served"), 12);
  std::vector<std::string> marked;
  for (auto& f : fs::directory_iterator(path + "/parts"))
    if (f.path().extension() == ".mrg") marked.push_back(f.path().string());
  ASSERT_FALSE(marked.empty());
  for (auto& m : marked) Age(m, c->mode->housekeeping_age + 60);
  ASSERT_EQ(ZelTrnMakeSubmit(c, TRN_S_CLEAN), 0);
  c->svc_stamp = 0;
  serve();
  for (auto& m : marked) {
    std::string ddd = m.substr(0, m.size() - 4) + ".ddd";
    EXPECT_FALSE(fs::exists(ddd)) << ddd;
  }
  EXPECT_EQ(Hits("served"), 12);
}

// --- Killed at every step -----------------------------------------------------------

// A fresh engine opens the collection, finds every document of `words`
// (word, count) and lists `parts` partitions. "" or what is wrong.
std::string Whole(const std::string& path, const std::vector<std::pair<std::string, int>>& words,
                  size_t parts) {
  Engine en;
  _ZelCollectionOpenArg a = OpenArg(path, false, &kMaintStyle);
  ZelCollectionRec* r = nullptr;
  if (ZelCollectionOpen(en.s, &r, &a) != 0) return "open failed";
  size_t n = 0;
  for (ZelPddPart* p = r->parts; p; p = p->next) n++;
  if (n != parts) return "partitions: " + std::to_string(n);
  for (auto& w : words) {
    int h = Maint::HitsIn(en, w.first.c_str());
    if (h != w.second) return w.first + ": " + std::to_string(h);
  }
  return "";
}

TEST_F(Maint, KilledBuildMergeAndOptimiseLeaveTheCommittedState) {
  Add(Docs(3, "committed"));
  Add(Docs(3, "committed"));
  std::vector<std::string> more = Docs(4, "pending");
  enum Kind { kBuild, kMerge, kOptimise, kWords };
  using S = StepSite;
  struct Case {
    Kind kind;
    StepSite site;
  } cases[] = {{kBuild, S::ZEL_PREP_BUILD_TABLE},
               {kBuild, S::FWI_BUILD_BATCH},
               {kBuild, S::FWI_BUILD_INDEXED},
               {kBuild, S::FWI_BUILD_COMMITTED},
               {kBuild, S::ZEL_PREP_BUILD_WORDS},
               {kBuild, S::ZEL_PREP_BUILD_CLOSED},
               {kBuild, S::PRTI_WRITE_CREATED},
               {kBuild, S::PRTI_WRITE_IDS},
               {kBuild, S::PRTI_WRITE_PARTS},
               {kBuild, S::PRTI_WRITE_RENAMED},
               {kMerge, S::ZEL_PREP_MERGE_START},
               {kMerge, S::PMRG_MERGE_CREATED},
               {kMerge, S::PMRG_MERGE_FIELDS},
               {kMerge, S::PMRG_MERGE_CLOSED},
               {kMerge, S::ZEL_PREP_MERGE_MERGED},
               {kMerge, S::PRTI_WRITE_RENAMED},
               {kOptimise, S::ZEL_PREP_OPTIMIZE_START},
               {kOptimise, S::PMRG_MERGE_WORDS},
               {kOptimise, S::PMRG_MERGE_OPTIMISED},
               {kOptimise, S::ZEL_PREP_OPTIMIZE_WRITTEN},
               {kOptimise, S::ZEL_PREP_OPTIMIZE_RENAMED},
               {kOptimise, S::PRTI_WRITE_RENAMED},
               {kWords, S::MRG_MERGE_DONE},
               {kWords, S::ZEL_PREP_WLD_WRITTEN},
               {kWords, S::ZEL_PREP_WLD_CLOSED}};
  std::set<StepSite> walked;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(int(k.kind)) + " " + STEP_name(k.site));
    if (STEP_under(k.site, "zel.prep")) walked.insert(k.site);
    std::string p = path;
    int rc = zeltest::RunChild([&] {
      Engine en;
      _ZelCollectionOpenArg a = OpenArg(p, false, &kMaintStyle);
      ZelCollectionRec* r = nullptr;
      if (ZelCollectionOpen(en.s, &r, &a) != 0) return 1;
      zeltest::DieAtStep(k.site);
      ZelEngineRec* eng = r->session->engine;
      long target = 50;
      if (k.kind == kWords) return ZelPrepBuildWords(eng, r) == 0 ? 12 : 13;
      if (k.kind == kBuild) {
        std::vector<const char*> keys;
        for (auto& m : more) keys.push_back(m.c_str());
        if (ZelPrepBuildKeys(eng, r, target, keys.data(), 4, nullptr) != 0) return 2;
        return ZelPrepBuildPdd(r, target, 0) == 0 ? 3 : 4;
      }
      char** names = nullptr;
      int count = 0;
      if (ZelUtlPartsToInfoLst(r, &names, &count) != 0) return 5;
      if (k.kind == kMerge) {
        if (ZelPrepMerge(eng, r, names, count, target, 6) != 0) return 6;
        return ZelPrepMergePdd(eng, r, names, count, target) == 0 ? 7 : 8;
      }
      if (ZelPrepOptimize(eng, r, names, count, target, 0) != 0) return 9;
      return ZelPrepOptimizePdd(r, names, count, target, 0) == 0 ? 10 : 11;
    });
    EXPECT_EQ(rc, 1000 + SIGKILL);
    EXPECT_EQ(Whole(path, {{"committed", 6}, {"pending", 0}}, 2), "");
    // What the killed run left is never listed; housekeeping passes it by.
    long later = long(time(nullptr)) + 2 * 86400;
    ZelEngineRec* eng = engine();
    c->pdd_stamp_ns = -1;
    ASSERT_EQ(ZelPddRefresh(c), 0);
    EXPECT_EQ(ZelPrepReap(eng, c, later, nullptr, 0), 0);
    fs::remove(path + "/pdd/temp.pdd");
    EXPECT_EQ(Whole(path, {{"committed", 6}}, 2), "");
    EXPECT_FALSE(fs::exists(path + "/assists/00000001.wld")) << "a word list cut short";
  }
  zeltest::ExpectWalksAll("zel.prep", walked);
}

// A word whose only document in a partition was deleted and squeezed out
// is no stop word of that partition, also once the squeezed partition is
// defragmented (built without defragmenting) and whether it came of a
// merge: merged with a partition where a new document holds the word, that
// document is found by it, and no stop word is reported.
TEST_F(Maint, AWordSqueezedOutOfAPartitionIsFoundAfterAMerge) {
  struct Case {
    const char* what;
    bool premerge;  // the partition is a merge of two before its squeeze
  } cases[] = {{"built, squeezed, defragmented", false},
               {"merged, squeezed, defragmented", true}};
  int row = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (row++) {  // a collection of its own for each case
      ASSERT_EQ(ZelCollectionClose(c), 0);
      c = Open(e, "c" + std::to_string(row), true);
      ASSERT_NE(c, nullptr);
    }
    c->mode->defragment = 0;
    c->mode->goalparts = c->mode->minparts = 2;
    c->mode->merge_mindocs = 0;
    std::vector<std::string> first = Docs(1, "zebra"), plain = Docs(1, "plain");
    first.push_back(plain[0]);
    long squeezed = Add(first);
    {
      VDB* db = nullptr;
      ASSERT_EQ(VDB_open(e.gsv(), &db, (Base(squeezed) + ".ddd").c_str(), VDB_OPEN_RW), 0);
      ASSERT_EQ(VDBF_write_integer(e.gsv(), db, VDBN_id(e.gsv(), db, "_SECURITY"), 0,
                                   long(INT32_MIN)),
                0);
      ASSERT_EQ(VDB_close(e.gsv(), db, 4), 0);
    }
    char** names = nullptr;
    int count = 0;
    long docs = 0, target = 0;
    auto merge = [&] {
      ASSERT_EQ(ZelPddMerge(c, &names, &count, &docs), 0);
      ASSERT_EQ(count, 2);
      target = NextOnDisk();
      ASSERT_EQ(ZelPrepMerge(engine(), c, names, count, target, docs), 0);
      ASSERT_EQ(ZelPrepMergePdd(engine(), c, names, count, target), 0);
      ZelPddMergeFree(engine(), names, count);
      ASSERT_EQ(Install(), 0);
    };
    auto optimise = [&](int squeeze) {
      ASSERT_EQ(ZelPrepOptimizeCheck(c, &names, &count, squeeze), 0);
      ASSERT_EQ(count, 1);
      target = NextOnDisk() + count - 1;
      ASSERT_EQ(ZelPrepOptimize(engine(), c, names, count, target, squeeze), 0);
      ASSERT_EQ(ZelPrepOptimizePdd(c, names, count, target, squeeze), 0);
      ZelUtlInfoLstFree(engine(), names, count);
      ASSERT_EQ(Install(), 0);
    };
    if (k.premerge) {
      Add(Docs(1, "other"));
      merge();
    }
    optimise(1);
    optimise(0);
    Add(Docs(1, "zebra"));
    ASSERT_EQ(Hits("zebra"), 1);
    e.sink.shown.clear();
    merge();
    ASSERT_EQ(Parts().size(), 1u);
    EXPECT_EQ(Hits("zebra"), 1);
    EXPECT_EQ(Hits("plain"), 1);
    EXPECT_FALSE(e.Saw(MN_FW_APPEND_STOP));
  }
}

}  // namespace
