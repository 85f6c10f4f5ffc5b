// The engine session pool over a real collection (the client fixture
// documents made into a collection by mkcoll): configuration errors,
// child sessions per request, waiting for a slot with a bound, many
// request threads through one slot and through a few lazily made slots, a
// pool that can make no session failing at once instead of hanging, a
// slot's collections kept open across requests yet showing what another
// process indexed meanwhile, and a request's security query restricting
// what its session sees.
#include "server/wso/sessmgr.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/zelsearch.h"
#include "server/namesp/namespace.h"
#include "server/namesp/propstore.h"
#include "tests/support/support.h"

namespace {

// A stack whose one name space holds the given text properties.
struct Config {
  VNSSection* ns = new VNSSection;  // freed by its record
  _NameSpace* rec = nullptr;
  VNameSpaceStack stack;
  Config(std::initializer_list<std::pair<const char*, std::string>> props) {
    for (auto& [name, value] : props) {
      _SetNsPropArg a{NS_INDEX_NONE, 1, 1, 1};
      ns->SetProp(name, value.c_str(), &a);
    }
    ns->CreateNSStruct(&rec);
    stack.Push(rec, "Config");
  }
  ~Config() {
    stack.Destroy();
    rec->_free(rec);
    if (coll) coll->_free(coll);
  }
  // "Collections": one enabled collection at PATH.
  void Collection(const std::string& path) {
    auto* c = new VNSSection;
    _SetNsPropArg a{NS_INDEX_NONE, 1, 1, 1};
    c->SetProp("Path", path.c_str(), &a);
    c->SetProp("State", "Enabled", &a);
    c->SetProp("Alias", "docs", &a);
    c->CreateNSStruct(&coll);
    _SetNsPropArg n{NS_INDEX_NONE, 1, 1, 0};
    ns->SetProp("Collections", coll, &n);
  }
  _NameSpace* coll = nullptr;
  _NsRepos* repos() { return stack.GetNsRepos(); }
};

struct Messages {
  std::mutex m;
  std::vector<std::string> texts;
  static int CB(void* self, const _ZelMessageCBArg* msg) {
    auto* me = static_cast<Messages*>(self);
    std::lock_guard<std::mutex> g(me->m);
    me->texts.push_back(msg->text ? msg->text : "");
    return 0;
  }
  bool Has(const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    for (auto& t : texts)
      if (t.find(what) != std::string::npos) return true;
    return false;
  }
};

// The documents a session finds for QUERY: file name to id.
std::map<std::string, uint32_t> Found(ZelSessionRec* s, const char* query) {
  _ZelSearchNewArg a{};
  ZelRecInit(&a);
  a.query_text = query;
  ZelSearchRec* q = nullptr;
  std::map<std::string, uint32_t> out;
  if (ZelSearchNew(s, &q, &a) != 0) return out;
  const char* fields[] = {"ZelVgwKey"};
  _ZelDocReadBatchArg r{};
  ZelRecInit(&r);
  r.search = q;
  r.count = 50;
  r.nfields = 1;
  r.fields = fields;
  _ZelDocReadBatchOut* o = nullptr;
  if (ZelDocReadBatch(s, &r, &o) == 0) {
    for (int i = 0; i < o->ndocs; ++i) {
      uint32_t id = 0;
      ZelSearchNthToDocId(q, i, &id, nullptr);
      std::string key = o->values[i];
      out[key.substr(key.rfind('/') + 1)] = id;
    }
    ZelDocReadBatchFree(o);
  }
  ZelSearchFree(q);
  return out;
}

// Indexes the documents of a bulk file into the collection at PATH from
// another process, with its own engine instance, as an indexer beside the
// server does. True when it indexed them.
bool IndexElsewhere(const std::string& path, const std::string& bulk) {
  pid_t pid = fork();
  if (pid == 0) {
    _ZelSessionNewArg sa{};
    ZelRecInit(&sa);
    sa.home = ZEL_BUILD_INSTALL_DIR;
    ZelSessionRec* s = nullptr;
    if (ZelSessionNew(&s, &sa) != 0) _exit(1);
    _ZelCollectionOpenArg oa{};
    ZelRecInit(&oa);
    oa.path = path.c_str();
    oa.create = ZEL_NO;
    oa.reserved = ZEL_NO;
    oa.svc_level = ZEL_SVC_SEARCH | ZEL_SVC_INDEX | ZEL_SVC_INDEX2;
    oa.join = ZEL_YES;
    ZelCollectionRec* c = nullptr;
    if (ZelCollectionOpen(s, &c, &oa) < 0) _exit(2);
    const char* items[] = {bulk.c_str()};
    _ZelCollectionSubmitArg sub{};
    ZelRecInit(&sub);
    sub.type = ZEL_SUBMIT_BULK_INSERT;
    sub.count = 1;
    sub.items = items;
    sub.queue_only = ZEL_YES;
    if (ZelCollectionSubmit(c, &sub) < 0) _exit(3);
    int rc;
    while ((rc = ZelService(s)) == 0) {
    }
    ZelSessionFree(s);
    _exit(rc == 1 ? 0 : 4);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Pool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    docs_ = new zeltest::ScratchDir("qspool");
    std::string cmd = std::string(QS_MKCOLL) + " -q " + docs_->P("docs") + " " + QS_DOCSTYLE +
                      " " + ZEL_TEST_FIXTURES + "/client/docs > " + docs_->P("mkcoll.out") + " 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str())) << docs_->Read("mkcoll.out");
  }
  static void TearDownTestSuite() { delete docs_; }
  static std::string Coll() { return docs_->P("docs"); }
  zeltest::Kernel k;
  static zeltest::ScratchDir* docs_;
};
zeltest::ScratchDir* Pool::docs_ = nullptr;

TEST_F(Pool, SessionCountMustBePositive) {
  for (const char* count : {"0", "-3", "-70000"}) {
    Config cfg({{"Sessions", count}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}});
    ZelSessionMgr pool(k.gsv);
    EXPECT_EQ(-2, pool.Init(cfg.repos(), 4, 1));
    EXPECT_STREQ("Failure in initializing sessions, no session count specified",
                 pool.GetLastErrorMsg());
  }
  // A count beyond the pool's is refused as it is written, not wrapped
  // into another count (70000 would make 4464 slots, 65536 none).
  for (const char* count : {"32768", "65536", "70000", "99999999999999999999"}) {
    Config cfg({{"Sessions", count}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}});
    ZelSessionMgr pool(k.gsv);
    EXPECT_EQ(-2, pool.Init(cfg.repos(), 4, 1)) << count;
    EXPECT_STREQ("Failure in initializing sessions, at most 32767 sessions can be specified",
                 pool.GetLastErrorMsg()) << count;
    EXPECT_EQ(0, pool.SlotCount()) << count;
  }
}

// The wait for a free slot is always bounded: a negative wait, or one an
// int cannot hold (which would wrap), takes the default.
TEST_F(Pool, SlotWaitIsAlwaysBounded) {
  const std::pair<const char*, int> rows[] = {
      {"250", 250}, {"0", 0}, {"-1", kSessionWaitDefault}, {"4294967396", kSessionWaitDefault},
      {"soon", kSessionWaitDefault}};
  for (const auto& [text, ms] : rows) {
    Config cfg({{"Sessions", "1"}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}, {"SessionWaitTime", text}});
    ZelSessionMgr pool(k.gsv);
    ASSERT_EQ(0, pool.Init(cfg.repos(), 1, 1)) << pool.GetLastErrorMsg();
    EXPECT_EQ(ms, pool.WaitMs()) << text;
  }
}

TEST_F(Pool, RequestsGetChildSessionsOverTheConfiguredCollections) {
  Config cfg({{"Sessions", "2"}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}});
  // The collection list: one enabled collection.
  ZelSessionMgr pool(k.gsv);
  ASSERT_EQ(0, pool.Init(cfg.repos(), 1, 1)) << pool.GetLastErrorMsg();
  EXPECT_EQ(2, pool.SlotCount());
  ASSERT_NE(nullptr, pool.GetVersion());
  EXPECT_EQ(0, std::string(pool.GetVersion()).rfind("Zel Session Manager: ZEL Version ", 0));
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(0, pool.SessionTake(&s, nullptr, nullptr));
  EXPECT_NE(nullptr, s);
  EXPECT_EQ(0, pool.SessionGive(s));
  EXPECT_EQ(-2, pool.SessionGive(s)) << "given back twice";

  // A request's own session, spawned over the configured collection.
  cfg.Collection(Coll());
  Messages msgs;
  ZelSessionRec* child = nullptr;
  ASSERT_EQ(0, pool.CreateSession(&child, cfg.repos(), &Messages::CB, &msgs, 1));
  EXPECT_NE(nullptr, child);
  EXPECT_EQ(0, pool.DestroySession(child));
  // A collection that cannot be opened, with stop set: none is searched.
  Config bad({{"Sessions", "1"}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}});
  bad.Collection(Coll() + "/no/such/collection");
  ZelSessionMgr pool2(k.gsv);
  ASSERT_EQ(0, pool2.Init(bad.repos(), 1, 1));
  EXPECT_EQ(-2, pool2.CreateSession(&child, bad.repos(), &Messages::CB, &msgs, 1));
  EXPECT_TRUE(msgs.Has("ZelCollectionOpen failed for " + Coll() + "/no/such/collection"));
  EXPECT_TRUE(msgs.Has("No collections specified"));
  // The slot was given back: the next request gets it.
  ZelSessionRec* again = nullptr;
  EXPECT_EQ(0, pool2.SessionTake(&again, nullptr, nullptr));
  pool2.SessionGive(again);
}

// A slot keeps the collections its requests opened, so a later request
// does not open them again; what it searches is still current: a document
// that another process indexed after the first request is found by the
// next one on the same slot. A request naming another collection gets
// that one, and the first is still kept.
TEST_F(Pool, SlotKeepsItsCollectionsAndSeesWhatOthersIndexed) {
  zeltest::ScratchDir dir("qskeep");
  std::filesystem::create_directories(dir.P("tree"));
  dir.Write("tree/a.txt", "apple orchard\n");
  std::string cmd = std::string(QS_MKCOLL) + " -q " + dir.P("c") + " " + QS_DOCSTYLE + " " + dir.P("tree") +
                    " > " + dir.P("mkcoll.out") + " 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str())) << dir.Read("mkcoll.out");
  Config cfg({{"Sessions", "1"}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}});
  cfg.Collection(dir.P("c"));
  ZelSessionMgr pool(k.gsv);
  ASSERT_EQ(0, pool.Init(cfg.repos(), 1, 1)) << pool.GetLastErrorMsg();
  Messages msgs;
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(0, pool.CreateSession(&s, cfg.repos(), &Messages::CB, &msgs, 1));
  EXPECT_EQ(1u, Found(s, "apple").size());
  EXPECT_TRUE(Found(s, "zucchini").empty());
  ASSERT_EQ(0, pool.DestroySession(s));

  // Another process adds a document.
  dir.Write("tree/z.txt", "zucchini apple\n");
  dir.Write("z.bulk", "ZelVgwKey: \"" + dir.P("tree/z.txt") + "\"\nTITLE: \"z\"\n<<EOD>>\n");
  ASSERT_TRUE(IndexElsewhere(dir.P("c"), dir.P("z.bulk")));

  ASSERT_EQ(0, pool.CreateSession(&s, cfg.repos(), &Messages::CB, &msgs, 1));
  EXPECT_EQ(1u, Found(s, "zucchini").count("z.txt")) << "the new document, on the slot that had the collection open";
  EXPECT_EQ(2u, Found(s, "apple").size());
  ASSERT_EQ(0, pool.DestroySession(s));

  Config other({});
  other.Collection(Coll());
  ASSERT_EQ(0, pool.CreateSession(&s, other.repos(), &Messages::CB, &msgs, 1));
  EXPECT_EQ(3u, Found(s, "apple").size()) << "the client fixtures, not the first collection";
  ASSERT_EQ(0, pool.DestroySession(s));
  ASSERT_EQ(0, pool.CreateSession(&s, cfg.repos(), &Messages::CB, &msgs, 1));
  EXPECT_EQ(2u, Found(s, "apple").size());
  ASSERT_EQ(0, pool.DestroySession(s));
  EXPECT_FALSE(msgs.Has("failed")) << msgs.texts.size();
}

TEST_F(Pool, BusyPoolMakesRequestsWaitWithABound) {
  Config cfg({{"Sessions", "2"}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}, {"SessionWaitTime", "5000"}});
  ZelSessionMgr pool(k.gsv);
  ASSERT_EQ(0, pool.Init(cfg.repos(), 1, 1)) << pool.GetLastErrorMsg();
  // Five requests, two slots, each held 200 ms: all are served.
  std::atomic<int> served{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&] {
      ZelSessionRec* s = nullptr;
      if (pool.SessionTake(&s, nullptr, nullptr) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      served++;
      pool.SessionGive(s);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(5, served.load());

  // With a short bound, a request behind two long holders gives up.
  Config shortWait({{"Sessions", "2"}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}, {"SessionWaitTime", "100"}});
  ZelSessionMgr small(k.gsv);
  ASSERT_EQ(0, small.Init(shortWait.repos(), 1, 1));
  ZelSessionRec *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(0, small.SessionTake(&a, nullptr, nullptr));
  ASSERT_EQ(0, small.SessionTake(&b, nullptr, nullptr));
  Messages msgs;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-2, small.SessionTake(&c, &Messages::CB, &msgs));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(msgs.Has("No engine session became free within 100 ms"));
  small.SessionGive(a);
  EXPECT_EQ(0, small.SessionTake(&c, nullptr, nullptr)) << "a slot given back is taken";
  small.SessionGive(b);
  small.SessionGive(c);
}

// A pool that, having given a slot back, waits (up to 20 ms) until another
// request has taken a slot: whatever the giving request still does on the
// slot's instance then runs beside the next request's work, with nothing
// ordering the two, so ThreadSanitizer reports it whatever the scheduling.
class EagerPool : public ZelSessionMgr {
 public:
  using ZelSessionMgr::ZelSessionMgr;
  int VSessionTake(_VSession** out, ZelSessionMgrCB cb, void* userData) override {
    int rc = ZelSessionMgr::VSessionTake(out, cb, userData);
    if (rc == 0) takes_++;
    return rc;
  }
  int VSessionGive(_VSession* slot) override {
    int before = takes_.load();
    int rc = ZelSessionMgr::VSessionGive(slot);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (takes_.load() == before && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    return rc;
  }

 private:
  std::atomic<int> takes_{0};
};

// Requests on many threads share one slot: each takes it, searches in its
// own session and gives it back. The slot's instance serves one request at
// a time, so the end of a request (its session freed) must come before the
// next request starts on the instance.
TEST_F(Pool, ManyRequestThreadsThroughOneSlot) {
  Config cfg({{"Sessions", "1"}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}});
  cfg.Collection(Coll());
  EagerPool pool(k.gsv);
  ASSERT_EQ(0, pool.Init(cfg.repos(), 1, 1)) << pool.GetLastErrorMsg();
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> served{0}, wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Messages msgs;
        ZelSessionRec* child = nullptr;
        if (pool.CreateSession(&child, cfg.repos(), &Messages::CB, &msgs, 1) != 0) {
          wrong++;
          continue;
        }
        // "apple" finds 3 documents.
        _ZelSearchNewArg arg{};
        ZelRecInit(&arg);
        arg.query_text = "apple";
        arg.queue = ZEL_NO;
        arg.merged = ZEL_YES;
        ZelSearchRec* search = nullptr;
        uint32_t id = 0;
        uint8_t score = 0;
        if (ZelSearchNew(child, &search, &arg) == 0 && ZelSearchNthToDocId(search, 2, &id, &score) == 0 &&
            id != 0 && ZelSearchNthToDocId(search, 3, &id, &score) != 0)
          served++;
        else
          wrong++;
        if (search) ZelSearchFree(search);
        pool.DestroySession(child);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(kThreads * kRounds, served.load());
  EXPECT_EQ(0, wrong.load());
}

// Many request threads on a few slots, made lazily as the first requests
// arrive: every request gets a child session over the collection, never
// more than the slot count at once, and searches through them agree.
// With a short bound some requests give up, cleanly, and every slot is
// given back. (Run under ThreadSanitizer as well: scripts/tsan.sh.)
TEST_F(Pool, ManyThreadsShareFewLazySlots) {
  Config cfg({{"Sessions", "3"}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}, {"SessionWaitTime", "20000"}});
  cfg.Collection(Coll());
  ZelSessionMgr pool(k.gsv);
  ASSERT_EQ(0, pool.Init(cfg.repos(), 1, 1)) << pool.GetLastErrorMsg();
  std::atomic<int> holders{0}, most{0}, served{0}, wrong{0};
  auto request = [&](Messages* msgs, int holdMs) {
    ZelSessionRec* s = nullptr;
    if (pool.CreateSession(&s, cfg.repos(), &Messages::CB, msgs, 1) != 0) return false;
    int now = ++holders;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    if (Found(s, "apple").size() != 3) wrong++;
    const char* version = pool.GetVersion();  // read beside other requests
    if (!version || std::string(version).rfind("Zel Session Manager: ZEL Version ", 0) != 0)
      wrong++;
    if (holdMs) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    holders--;
    pool.DestroySession(s);
    return true;
  };
  std::vector<std::thread> ts;
  Messages msgs;
  for (int i = 0; i < 12; ++i)
    ts.emplace_back([&, i] {
      for (int r = 0; r < 5; ++r)
        if (request(&msgs, (i + r) % 3 * 5)) served++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(60, served.load());
  EXPECT_EQ(0, wrong.load());
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2) << "requests ran side by side";

  // A short bound: three long holders, the rest give up within it.
  Config quick({{"Sessions", "3"}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}, {"SessionWaitTime", "50"}});
  quick.Collection(Coll());
  ZelSessionMgr small(k.gsv);
  ASSERT_EQ(0, small.Init(quick.repos(), 1, 1));
  std::atomic<int> gotIt{0}, gaveUp{0};
  ts.clear();
  Messages late;
  for (int i = 0; i < 9; ++i)
    ts.emplace_back([&] {
      ZelSessionRec* s = nullptr;
      if (small.CreateSession(&s, quick.repos(), &Messages::CB, &late, 1) != 0) {
        gaveUp++;
        return;
      }
      gotIt++;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      small.DestroySession(s);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(9, gotIt + gaveUp);
  EXPECT_GE(gotIt.load(), 3);
  EXPECT_GE(gaveUp.load(), 1);
  EXPECT_TRUE(late.Has("No engine session became free within 50 ms"));
  // Every slot came back: three requests at once are served.
  ZelSessionRec* held[3] = {};
  for (auto& h : held) EXPECT_EQ(0, small.CreateSession(&h, quick.repos(), nullptr, nullptr, 1));
  for (auto* h : held)
    if (h) small.DestroySession(h);
}

TEST_F(Pool, PoolThatCannotMakeASessionFailsAtOnce) {
  Config cfg({{"Sessions", "2"}, {"ZelHome", "/nonexistent/zel/home"}});
  ZelSessionMgr pool(k.gsv);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(0, pool.Init(cfg.repos(), 1, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ZelSessionRec* s = nullptr;
  EXPECT_EQ(-2, pool.SessionTake(&s, nullptr, nullptr)) << "an uninitialised pool hands out nothing";
}

// "AccessQueryText" restricts what a request's session sees, whatever the
// parser ("AccessQueryMode", compared ignoring case): its searches find
// only the documents the query passes, and a document it fails is refused
// when named by id or key (field reads, key maps, document streams,
// highlights), as if it were not there. A request without one, on the
// same slot, sees everything again.
TEST_F(Pool, SecurityQueryRestrictsWhatTheRequestSees) {
  Config open({{"Sessions", "1"}, {"ZelHome", ZEL_BUILD_INSTALL_DIR}});
  open.Collection(Coll());
  ZelSessionMgr pool(k.gsv);
  ASSERT_EQ(0, pool.Init(open.repos(), 1, 1)) << pool.GetLastErrorMsg();
  Messages msgs;
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(0, pool.CreateSession(&s, open.repos(), &Messages::CB, &msgs, 1));
  std::map<std::string, uint32_t> all = Found(s, "apple");
  EXPECT_EQ(3u, all.size());
  ASSERT_TRUE(all.count("pie.txt") && all.count("orchard.txt"));
  ASSERT_EQ(0, pool.DestroySession(s));

  for (const char* mode : {"", "Simple", "simple"}) {
    SCOPED_TRACE(std::string("AccessQueryMode ") + mode);
    Config secured({{"AccessQueryText", "pears"}, {"AccessQueryMode", mode}});
    secured.Collection(Coll());
    ASSERT_EQ(0, pool.CreateSession(&s, secured.repos(), &Messages::CB, &msgs, 1));
    std::map<std::string, uint32_t> seen = Found(s, "apple");
    EXPECT_EQ(1u, seen.size());
    EXPECT_TRUE(seen.count("orchard.txt")) << "the one apple document with pears";
    EXPECT_TRUE(Found(s, "pie").empty());
    // A search's own restriction field meets the security field: both hold.
    _ZelTFieldBoundNewArg bound{};
    ZelRecInit(&bound);
    bound.query = "apple";
    const char* apples = nullptr;
    ASSERT_EQ(0, ZelTFieldBoundNew(s, &apples, &bound));
    _ZelSearchNewArg restricted{};
    ZelRecInit(&restricted);
    restricted.restrict_field = apples;
    ZelSearchRec* q = nullptr;
    ASSERT_EQ(0, ZelSearchNew(s, &q, &restricted));
    uint32_t only = 0;
    EXPECT_EQ(0, ZelSearchNthToDocId(q, 0, &only, nullptr));
    EXPECT_NE(0, ZelSearchNthToDocId(q, 1, &only, nullptr)) << "one document has apples and pears";
    ZelSearchFree(q);

    uint32_t allowed = all["orchard.txt"], forbidden = all["pie.txt"];
    EXPECT_EQ(allowed, only);
    _ZelDocReadArg rd{};
    ZelRecInit(&rd);
    rd.field = "ZelVgwKey";
    rd.mode = ZEL_FIELD_TEXT;
    _ZelDocReadOut* ro = nullptr;
    rd.id = allowed;
    EXPECT_EQ(0, ZelDocRead(s, &rd, &ro));
    ZelDocReadFree(s, ro);
    ro = nullptr;
    rd.id = forbidden;
    EXPECT_EQ(ZEL_ERR_NOTFOUND, ZelDocRead(s, &rd, &ro));
    EXPECT_EQ(nullptr, ro);

    const char* fields[] = {"ZelVgwKey"};
    _ZelDocReadBatchArg b{};
    ZelRecInit(&b);
    uint32_t ids[] = {allowed, forbidden};
    b.ids = ids;
    b.nids = 2;
    b.nfields = 1;
    b.fields = fields;
    _ZelDocReadBatchOut* bo = nullptr;
    EXPECT_EQ(ZEL_ERR_NOTFOUND, ZelDocReadBatch(s, &b, &bo));
    EXPECT_EQ(nullptr, bo);

    _ZelDocMapArg m{};
    ZelRecInit(&m);
    _ZelDocMapOut* mo = nullptr;
    m.id = forbidden;
    EXPECT_EQ(ZEL_ERR_NOTFOUND, ZelDocMap(s, &m, &mo));
    m.id = allowed;
    ASSERT_EQ(0, ZelDocMap(s, &m, &mo));
    std::string allowedKey = mo->key;
    ZelDocMapFree(mo);
    mo = nullptr;
    std::string forbiddenKey = allowedKey.substr(0, allowedKey.rfind('/') + 1) + "pie.txt";
    m.id = 0;
    m.key = forbiddenKey.c_str();
    EXPECT_EQ(ZEL_ERR_NOTFOUND, ZelDocMap(s, &m, &mo)) << forbiddenKey;
    m.key = allowedKey.c_str();
    ASSERT_EQ(0, ZelDocMap(s, &m, &mo));
    EXPECT_EQ(allowed, mo->id);
    ZelDocMapFree(mo);

    _ZelDocStreamNewArg ds{};
    ZelRecInit(&ds);
    ds.mode = ZEL_DS_TEXT;
    ds.id = forbidden;
    ZelDocStreamRec* stream = nullptr;
    EXPECT_EQ(ZEL_ERR_NOTFOUND, ZelDocStreamNew(s, &stream, &ds));
    EXPECT_EQ(nullptr, stream);
    ds.id = allowed;
    ASSERT_EQ(0, ZelDocStreamNew(s, &stream, &ds));
    ZelDocStreamFree(stream);

    _ZelHighlightReadArg h{};
    ZelRecInit(&h);
    h.id = forbidden;
    h.query = "apple";
    _ZelHighlightReadOut* ho = nullptr;
    EXPECT_EQ(ZEL_ERR_NOTFOUND, ZelHighlightRead(s, &h, &ho));
    ASSERT_EQ(0, pool.DestroySession(s));
  }

  ASSERT_EQ(0, pool.CreateSession(&s, open.repos(), &Messages::CB, &msgs, 1));
  EXPECT_EQ(3u, Found(s, "apple").size()) << "the next request on the slot is not restricted";
  ASSERT_EQ(0, pool.DestroySession(s));
}

}  // namespace
