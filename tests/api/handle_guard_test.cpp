// Every public call that takes a handle, run with a handle of another kind
// and with a handle freed inside a callback (queued, not yet gone): each
// must answer ZEL_ERR_HANDLE and touch nothing. The records and out
// pointers are valid, so the handle is the only thing wrong. Calls that
// take a handle inside their record (a collection, a search) have rows of
// their own with a good session.
#include <functional>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelassist.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch.h"
#include "one_partition.h"

namespace {

// Checks how the API's calls answer bad handles, driven by one table of calls. Calls() builds rows
// that each make one API call from a Handles set, and Refused() runs them in order and gathers the
// name and answer of each row that did not refuse. One test feeds it live handles swapped between
// kinds; another feeds it handles already freed inside a session callback. Both start from Make(),
// whose success has to be checked before its handles are used. The last test leaves the table
// aside and frees thousands of handles of three kinds instead. All of them work on the session and
// collection of the one-partition fixture.
const e2e::Docs kDocs = {{"a.txt", "apple pie"}, {"b.txt", "apple tart"}};

// One handle of each kind, and the good session the record rows use.
struct Handles {
  // Spawned from the fixture's session, not the fixture's session itself, so a test may free it
  // and still have a session to work with.
  ZelSessionRec* s;
  // The fixture's own collection, borrowed by Make(): closing it closes the one the fixture
  // opened.
  ZelCollectionRec* c;
  // Also the search that the document stream is opened on, and the one that rows put in their
  // records.
  ZelSearchRec* q;
  ZelDocStreamRec* ds;
  ZelKBRec* kb;
  ZelAssistRec* as;
  // Untyped because the parser calls take a void pointer, so a handle of another kind can be put
  // here without a cast.
  void* qp;
  // Must stay live and unswapped in both table tests. A row that uses it has its bad handle in the
  // record, so a refusal there can only be about the collection or the search.
  ZelSessionRec* good;
};

// Zeroes the record before ZelRecInit prepares it, so the fields a row does not set hold zero or
// null. Each row takes a new one, so no row sees what an earlier call left in a record.
template <class R>
R Rec() {
  R r{};
  ZelRecInit(&r);
  return r;
}

// One row of the table: the name is what a failure prints, and run makes the call and gives back
// its answer code.
struct Call {
  const char* name;
  std::function<int(const Handles&)> run;
};

// The calls, each with valid records and out pointers.
std::vector<Call> Calls() {
  // Static because the lambdas outlive this function: they use the array without capturing it, and
  // the batch records keep a pointer to it while the call runs.
  static const char* const kFields[] = {"ZelVgwKey"};
  // A row gives the API's answer unchanged, except ZelSessionGetGsv, which returns a pointer:
  // there null counts as ZEL_ERR_HANDLE and anything else as ZEL_OK. The rows run in this order on
  // one set of handles, and the free and close calls are among them, so a free that wrongly went
  // through would also spoil the rows after it.
  return {
      {"ZelSessionSpawn", [](const Handles& h) {
         // Rows never free what their out pointer may receive, since a refused call is expected to
         // make nothing.
         ZelSessionRec* o = nullptr;
         auto a = Rec<_ZelSessionSpawnArg>();
         return ZelSessionSpawn(h.s, &o, &a);
       }},
      {"ZelSessionGetInfo", [](const Handles& h) {
         _ZelSessionGetInfoOut* o = nullptr;
         auto a = Rec<_ZelSessionGetInfoArg>();
         return ZelSessionGetInfo(h.s, &a, &o);
       }},
      {"ZelSessionSetInfo", [](const Handles& h) {
         auto a = Rec<_ZelSessionSetInfoArg>();
         return ZelSessionSetInfo(h.s, &a);
       }},
      {"ZelSessionFree", [](const Handles& h) { return ZelSessionFree(h.s); }},
      {"ZelService", [](const Handles& h) { return ZelService(h.s); }},
      {"ZelSessionGetGsv",
       [](const Handles& h) { return ZelSessionGetGsv(h.s) ? ZEL_OK : ZEL_ERR_HANDLE; }},
      {"ZelSessionDefineGateway", [](const Handles& h) {
         auto a = Rec<_ZelSessionDefineGatewayArg>();
         a.name = "x";
         return ZelSessionDefineGateway(h.s, &a);
       }},
      {"ZelCollectionOpen", [](const Handles& h) {
         ZelCollectionRec* o = nullptr;
         auto a = Rec<_ZelCollectionOpenArg>();
         a.path = "x";
         return ZelCollectionOpen(h.s, &o, &a);
       }},
      {"ZelCollectionFromPath", [](const Handles& h) {
         ZelCollectionRec* o = nullptr;
         return ZelCollectionFromPath(h.s, "x", &o);
       }},
      {"ZelAdminBackup", [](const Handles& h) {
         auto a = Rec<_ZelAdminBackupArg>();
         // Here both the session and the collection are bad, so this row does not tell which of
         // them was refused. The row marked "(collection)" further down repeats the call with the
         // good session to test the collection alone.
         a.collection = h.c;
         a.target = "x";
         return ZelAdminBackup(h.s, &a);
       }},
      {"ZelAdminPurge", [](const Handles& h) {
         auto a = Rec<_ZelAdminPurgeArg>();
         a.collection = h.c;
         return ZelAdminPurge(h.s, &a);
       }},
      {"ZelAdminAssist", [](const Handles& h) {
         auto a = Rec<_ZelAdminAssistArg>();
         a.collection = h.c;
         return ZelAdminAssist(h.s, &a);
       }},
      {"ZelQParserNew", [](const Handles& h) {
         void* o = nullptr;
         auto a = Rec<_ZelQParserNewArg>();
         return ZelQParserNew(h.s, &o, &a);
       }},
      {"ZelQueryMap", [](const Handles& h) {
         _ZelQueryMapOut* o = nullptr;
         auto a = Rec<_ZelQueryMapArg>();
         return ZelQueryMap(h.s, &a, &o);
       }},
      {"ZelSearchNew", [](const Handles& h) {
         ZelSearchRec* o = nullptr;
         auto a = Rec<_ZelSearchNewArg>();
         a.query_text = "apple";
         return ZelSearchNew(h.s, &o, &a);
       }},
      {"ZelDocReadBatch", [](const Handles& h) {
         _ZelDocReadBatchOut* o = nullptr;
         auto a = Rec<_ZelDocReadBatchArg>();
         // The search is bad here as well as the session; the "(search)" row tests it alone.
         a.search = h.q;
         a.count = 1;
         a.nfields = 1;
         a.fields = kFields;
         return ZelDocReadBatch(h.s, &a, &o);
       }},
      {"ZelDocIdToIdx", [](const Handles& h) {
         ZelCollectionRec* o = nullptr;
         return ZelDocIdToIdx(h.s, 1, &o);
       }},
      {"ZelDocDelete", [](const Handles& h) {
         auto a = Rec<_ZelDocDeleteArg>();
         return ZelDocDelete(h.s, &a);
       }},
      {"ZelDocMap", [](const Handles& h) {
         _ZelDocMapOut* o = nullptr;
         auto a = Rec<_ZelDocMapArg>();
         a.key = "a.txt";
         return ZelDocMap(h.s, &a, &o);
       }},
      {"ZelDocWrite", [](const Handles& h) {
         auto a = Rec<_ZelDocWriteArg>();
         return ZelDocWrite(h.s, &a);
       }},
      {"ZelDocRead", [](const Handles& h) {
         _ZelDocReadOut* o = nullptr;
         auto a = Rec<_ZelDocReadArg>();
         return ZelDocRead(h.s, &a, &o);
       }},
      {"ZelDocStreamNew", [](const Handles& h) {
         ZelDocStreamRec* o = nullptr;
         auto a = Rec<_ZelDocStreamNewArg>();
         a.mode = 3;
         a.search = h.q;
         return ZelDocStreamNew(h.s, &o, &a);
       }},
      {"ZelTFieldNew", [](const Handles& h) {
         const char* o = nullptr;
         auto a = Rec<_ZelTFieldNewArg>();
         return ZelTFieldNew(h.s, &o, &a);
       }},
      {"ZelTFieldBoundNew", [](const Handles& h) {
         const char* o = nullptr;
         auto a = Rec<_ZelTFieldBoundNewArg>();
         return ZelTFieldBoundNew(h.s, &o, &a);
       }},
      {"ZelTFieldIterate", [](const Handles& h) {
         auto a = Rec<_ZelTFieldIterateArg>();
         return ZelTFieldIterate(h.s, "x", &a);
       }},
      {"ZelTFieldWriteRange", [](const Handles& h) {
         auto a = Rec<_ZelTFieldWriteRangeArg>();
         return ZelTFieldWriteRange(h.s, "x", &a);
       }},
      {"ZelTFieldFree", [](const Handles& h) { return ZelTFieldFree(h.s, "x"); }},
      {"ZelLanguageBind", [](const Handles& h) { return ZelLanguageBind(h.s, "english"); }},
      {"ZelHighlightRead", [](const Handles& h) {
         _ZelHighlightReadOut* o = nullptr;
         auto a = Rec<_ZelHighlightReadArg>();
         return ZelHighlightRead(h.s, &a, &o);
       }},
      {"ZelFiltersDirectory", [](const Handles& h) {
         char buf[256];
         return ZelFiltersDirectory(h.s, buf, sizeof buf);
       }},
      {"ZelKBOpen", [](const Handles& h) {
         ZelKBRec* o = nullptr;
         auto a = Rec<_ZelKBOpenArg>();
         a.path = "x";
         return ZelKBOpen(h.s, &o, &a);
       }},
      {"ZelKBFromPath", [](const Handles& h) {
         ZelKBRec* o = nullptr;
         return ZelKBFromPath(h.s, "x", &o);
       }},
      {"ZelAssistNew", [](const Handles& h) {
         ZelAssistRec* o = nullptr;
         auto a = Rec<_ZelAssistSettings>();
         return ZelAssistNew(h.s, &o, &a);
       }},

      // Collections.
      {"ZelCollectionClose", [](const Handles& h) { return ZelCollectionClose(h.c); }},
      {"ZelCollectionSetInfo", [](const Handles& h) {
         auto a = Rec<_ZelCollectionSetInfoArg>();
         return ZelCollectionSetInfo(h.c, &a);
       }},
      {"ZelCollectionSubmit", [](const Handles& h) {
         auto a = Rec<_ZelCollectionSubmitArg>();
         return ZelCollectionSubmit(h.c, &a);
       }},
      {"ZelCollectionTakeOverWork", [](const Handles& h) {
         int32_t taken = 0;
         return ZelCollectionTakeOverWork(h.c, &taken);
       }},
      {"ZelCollectionGetInfo", [](const Handles& h) {
         _ZelCollectionGetInfoOut* o = nullptr;
         auto a = Rec<_ZelCollectionGetInfoArg>();
         return ZelCollectionGetInfo(h.c, &a, &o);
       }},
      {"ZelCollectionFiles", [](const Handles& h) {
         _ZelCollectionFilesOut* o = nullptr;
         auto a = Rec<_ZelCollectionFilesArg>();
         return ZelCollectionFiles(h.c, &a, &o);
       }},
      {"ZelAdminBackup (collection)", [](const Handles& h) {
         auto a = Rec<_ZelAdminBackupArg>();
         a.collection = h.c;
         a.target = "x";
         // With the good session passed, ZEL_ERR_HANDLE can only come from the collection in the
         // record.
         return ZelAdminBackup(h.good, &a);
       }},
      {"ZelAdminPurge (collection)", [](const Handles& h) {
         auto a = Rec<_ZelAdminPurgeArg>();
         a.collection = h.c;
         return ZelAdminPurge(h.good, &a);
       }},
      {"ZelAdminAssist (collection)", [](const Handles& h) {
         auto a = Rec<_ZelAdminAssistArg>();
         a.collection = h.c;
         a.build = ZEL_YES;
         return ZelAdminAssist(h.good, &a);
       }},
      {"ZelDocMap (collection)", [](const Handles& h) {
         _ZelDocMapOut* o = nullptr;
         auto a = Rec<_ZelDocMapArg>();
         a.key = "a.txt";
         // The plain ZelDocMap row leaves coll null, so only this one tests the collection handle.
         a.coll = h.c;
         return ZelDocMap(h.good, &a, &o);
       }},

      // Searches.
      {"ZelSearchFree", [](const Handles& h) { return ZelSearchFree(h.q); }},
      {"ZelSearchGetInfo", [](const Handles& h) {
         _ZelSearchGetInfoOut* o = nullptr;
         auto a = Rec<_ZelSearchGetInfoArg>();
         return ZelSearchGetInfo(h.q, &a, &o);
       }},
      {"ZelSearchSetInfo", [](const Handles& h) {
         auto a = Rec<_ZelSearchSetInfoArg>();
         return ZelSearchSetInfo(h.q, &a);
       }},
      {"ZelSearchMerge", [](const Handles& h) { return ZelSearchMerge(h.q); }},
      {"ZelSearchNthToDocId", [](const Handles& h) {
         uint32_t id = 0;
         uint8_t score = 0;
         return ZelSearchNthToDocId(h.q, 0, &id, &score);
       }},
      {"ZelSearchDocIdToNth", [](const Handles& h) {
         int32_t n = 0;
         return ZelSearchDocIdToNth(h.q, 1, &n);
       }},
      {"ZelDocReadBatch (search)", [](const Handles& h) {
         _ZelDocReadBatchOut* o = nullptr;
         auto a = Rec<_ZelDocReadBatchArg>();
         a.search = h.q;
         a.count = 1;
         a.nfields = 1;
         a.fields = kFields;
         // The good session leaves the search in the record as the only bad handle.
         return ZelDocReadBatch(h.good, &a, &o);
       }},
      {"ZelDocStreamNew (search)", [](const Handles& h) {
         ZelDocStreamRec* o = nullptr;
         auto a = Rec<_ZelDocStreamNewArg>();
         a.mode = 3;
         a.search = h.q;
         return ZelDocStreamNew(h.good, &o, &a);
       }},

      // Document streams.
      {"ZelDocStreamRead", [](const Handles& h) {
         _ZelDocStreamReadOut* o = nullptr;
         auto a = Rec<_ZelDocStreamReadArg>();
         return ZelDocStreamRead(h.ds, &a, &o);
       }},
      {"ZelDocStreamFree", [](const Handles& h) { return ZelDocStreamFree(h.ds); }},

      // Knowledge bases.
      {"ZelKBClose", [](const Handles& h) { return ZelKBClose(h.kb); }},
      {"ZelKBSetInfo", [](const Handles& h) {
         auto a = Rec<_ZelKBSetInfoArg>();
         return ZelKBSetInfo(h.kb, &a);
       }},
      {"ZelKBGetInfo", [](const Handles& h) {
         _ZelKBGetInfoOut* o = nullptr;
         auto a = Rec<_ZelKBGetInfoArg>();
         return ZelKBGetInfo(h.kb, &a, &o);
       }},
      {"ZelKBSaveQuery", [](const Handles& h) {
         auto a = Rec<_ZelKBSaveQueryArg>();
         a.key = "k";
         a.query = "apple";
         return ZelKBSaveQuery(h.kb, &a);
       }},
      {"ZelKBDelete", [](const Handles& h) {
         auto a = Rec<_ZelKBDeleteArg>();
         a.key = "k";
         return ZelKBDelete(h.kb, &a);
       }},
      {"ZelKBRead", [](const Handles& h) {
         char* text = nullptr;
         int32_t len = 0;
         return ZelKBRead(h.kb, "k", nullptr, &text, 0, &len);
       }},
      {"ZelKBTextFree", [](const Handles& h) { return ZelKBTextFree(h.kb, nullptr); }},
      {"ZelKBWrite", [](const Handles& h) { return ZelKBWrite(h.kb, "k", nullptr, "v"); }},
      {"ZelKBFind", [](const Handles& h) {
         char** names = nullptr;
         int32_t found = 0;
         return ZelKBFind(h.kb, "k", 0, 1, &names, &found);
       }},
      {"ZelKBFindFree", [](const Handles& h) { return ZelKBFindFree(h.kb, nullptr, 0); }},
      {"ZelKBBrowse", [](const Handles& h) {
         _ZelKBBrowseOut* o = nullptr;
         auto a = Rec<_ZelKBBrowseArg>();
         return ZelKBBrowse(h.kb, &a, &o);
       }},
      {"ZelKBImportOtl", [](const Handles& h) {
         auto a = Rec<_ZelKBImportOtlArg>();
         return ZelKBImportOtl(h.kb, &a);
       }},
      {"ZelKBExportOtl", [](const Handles& h) {
         auto a = Rec<_ZelKBExportOtlArg>();
         return ZelKBExportOtl(h.kb, &a);
       }},

      // Assists.
      {"ZelAssistFree", [](const Handles& h) { return ZelAssistFree(h.as); }},
      {"ZelAssistSetInfo", [](const Handles& h) {
         auto a = Rec<_ZelAssistSettings>();
         return ZelAssistSetInfo(h.as, &a);
       }},
      {"ZelAssistGetInfo", [](const Handles& h) {
         _ZelAssistGetInfoOut* o = nullptr;
         auto a = Rec<_ZelAssistGetInfoArg>();
         return ZelAssistGetInfo(h.as, &a, &o);
       }},
      {"ZelAssistBrowse", [](const Handles& h) {
         _ZelAssistBrowseOut* o = nullptr;
         auto a = Rec<_ZelAssistBrowseArg>();
         return ZelAssistBrowse(h.as, &a, &o);
       }},
      {"ZelAssistFind", [](const Handles& h) {
         _ZelAssistFindOut* o = nullptr;
         auto a = Rec<_ZelAssistFindArg>();
         a.query = "apple";
         return ZelAssistFind(h.as, &a, &o);
       }},
      {"ZelAssistExpand", [](const Handles& h) {
         _ZelAssistExpandOut* o = nullptr;
         auto a = Rec<_ZelAssistExpandArg>();
         a.key = "apple";
         return ZelAssistExpand(h.as, &a, &o);
       }},

      // Query parsers.
      {"ZelQParserFree", [](const Handles& h) { return ZelQParserFree(h.qp); }},
  };
}

// Fixture of the tests below. Refused() is static and public so that FreeAndCall, a plain function
// with no fixture object, can run the table too.
struct HandleGuards : e2e::OnePartitionTest {
  HandleGuards() : OnePartitionTest(kDocs) {}

  // A live handle of every kind, made on a session spawned from s (the
  // session itself is the session kind's handle).
  Handles Make() {
    // The checks in here are EXPECT, not ASSERT, because a fatal assertion cannot be used in a
    // function that returns a value. Make() therefore carries on after a failure and returns
    // handles that may be null; callers must test HasFailure() before using them.
    Handles h{};
    h.good = s;
    auto sp = Rec<_ZelSessionSpawnArg>();
    EXPECT_EQ(ZelSessionSpawn(s, &h.s, &sp), ZEL_OK);
    h.c = c;
    auto qa = Rec<_ZelSearchNewArg>();
    qa.query_text = "apple";
    EXPECT_EQ(ZelSearchNew(s, &h.q, &qa), ZEL_OK);
    auto da = Rec<_ZelDocStreamNewArg>();
    da.mode = 3;
    // The stream is opened on the search made just above, so the search has to come first.
    da.search = h.q;
    EXPECT_EQ(ZelDocStreamNew(s, &h.ds, &da), ZEL_OK);
    // Kept in the fixture rather than in a local, so the characters the record points to last as
    // long as the test.
    kb_path = dir.P("kb");
    auto ka = Rec<_ZelKBOpenArg>();
    ka.path = kb_path.c_str();
    ka.mode = ZEL_KB_CREATE;
    EXPECT_EQ(ZelKBOpen(s, &h.kb, &ka), ZEL_OK);
    auto aa = Rec<_ZelAssistSettings>();
    EXPECT_EQ(ZelAssistNew(s, &h.as, &aa), ZEL_OK);
    auto pa = Rec<_ZelQParserNewArg>();
    EXPECT_EQ(ZelQParserNew(s, &h.qp, &pa), ZEL_OK);
    return h;
  }

  // Runs every call with `h` and names those that did not answer -11.
  static std::string Refused(const Handles& h) {
    // Stays empty when each call was refused, so the tests compare it with "". A ZelService that
    // answered 0 would add "ZelService 0; ". Gathering the names instead of stopping at the first
    // shows all wrong calls in one run.
    std::string wrong;
    for (const Call& call : Calls())
      if (int rc = call.run(h); rc != ZEL_ERR_HANDLE)
        wrong += std::string(call.name) + " " + std::to_string(rc) + "; ";
    return wrong;
  }

  std::string kb_path;
};

TEST_F(HandleGuards, EveryCallRefusesAHandleOfAnotherKind) {
  Handles live = Make();
  // A handle that was not made would be null, which is a different case from a handle of the wrong
  // kind.
  ASSERT_FALSE(HasFailure());
  // Each handle swapped for one of another kind (all begin with the same
  // handle header, so the test reads only what a guard reads).
  Handles h = live;
  // Two rings of three: session, collection and search trade places, and so do stream, knowledge
  // base and assist. The parser slot takes the search as well. No slot keeps its own kind, while
  // good is left as copied.
  h.s = reinterpret_cast<ZelSessionRec*>(live.c);
  h.c = reinterpret_cast<ZelCollectionRec*>(live.q);
  h.q = reinterpret_cast<ZelSearchRec*>(live.s);
  h.ds = reinterpret_cast<ZelDocStreamRec*>(live.kb);
  h.kb = reinterpret_cast<ZelKBRec*>(live.as);
  h.as = reinterpret_cast<ZelAssistRec*>(live.ds);
  h.qp = live.q;
  EXPECT_EQ(Refused(h), "");
  // The live handles still work afterwards.
  uint32_t id = 0;
  // Both documents contain "apple", so the live search has a result at index 0. Reading it shows
  // that the refused calls, frees among them, did not harm the search.
  uint8_t score = 0;
  EXPECT_EQ(ZelSearchNthToDocId(live.q, 0, &id, &score), ZEL_OK);
  _ZelKBGetInfoOut* info = nullptr;
  auto ia = Rec<_ZelKBGetInfoArg>();
  EXPECT_EQ(ZelKBGetInfo(live.kb, &ia, &info), ZEL_OK);
  // The info record belongs to the caller and goes back through its own free call.
  EXPECT_EQ(ZelKBGetInfoFree(info), ZEL_OK);
  // This handle was passed to ZelSearchFree in the search slot; ZEL_OK here shows it was left
  // alive by that.
  EXPECT_EQ(ZelSessionFree(live.s), ZEL_OK);
}

// Frees every handle inside a callback, where the frees are queued, then
// runs every call with the queued handles.
struct InCallback {
  // Passed to the callback by address. The callback only records what it saw, and the test checks
  // wrong and frees after the outer call has returned.
  Handles h;
  std::string wrong;
  int frees = 0;
};

// Callback of the ZelSessionGetInfo call below. Its first argument is the cb_arg of that call as
// an integer; the other two are not used.
int FreeAndCall(intptr_t arg, intptr_t, int) {
  auto* t = reinterpret_cast<InCallback*>(arg);
  const Handles& h = t->h;
  // A braced list is evaluated left to right and in full before the loop body runs, so all seven
  // frees are done in the order written: the stream before the search it was opened on, and the
  // session last. The good session is not among them, as its own call is still running.
  for (int rc : {ZelDocStreamFree(h.ds), ZelSearchFree(h.q), ZelAssistFree(h.as), ZelKBClose(h.kb),
                 ZelQParserFree(h.qp), ZelCollectionClose(h.c), ZelSessionFree(h.s)})
    t->frees += rc == ZEL_OK;
  // The table holds the same free calls again, so this also checks that a second free of a queued
  // handle is refused.
  t->wrong = HandleGuards::Refused(h);
  return 0;
}

TEST_F(HandleGuards, EveryCallRefusesAHandleFreedInACallback) {
  InCallback t{Make(), "", 0};
  ASSERT_FALSE(HasFailure());
  auto a = Rec<_ZelSessionGetInfoArg>();
  // The cast drops the function's type, so the compiler no longer checks that FreeAndCall's
  // parameters fit the way the callback is called.
  a.cb = reinterpret_cast<ZelAnyFn>(FreeAndCall);
  a.cb_arg = &t;
  // No output record is wanted, only the callback, so the out pointer is null. The call is made on
  // the fixture's session, not on the spawned one that the callback frees.
  ASSERT_EQ(ZelSessionGetInfo(s, &a, nullptr), ZEL_OK);
  // One for each of stream, search, assist, knowledge base, parser, collection and spawned
  // session. It also proves that the callback ran: had it not, wrong would still be empty and the
  // next check would pass for nothing.
  EXPECT_EQ(t.frees, 7);
  EXPECT_EQ(t.wrong, "");
  // Outside the callback the queued frees run; the session goes on.
  EXPECT_GE(ZelService(s), ZEL_OK);
  // The fixture's session was good throughout, so it must still give its kernel record after the
  // queued frees.
  EXPECT_NE(ZelSessionGetGsv(s), nullptr);
}

// A free call is done with its handle once it is freed: many handles of
// a kind made and freed in turn empty whole heap segments, which go back
// to the system, so a read of the handle after it was freed is caught.
TEST_F(HandleGuards, EveryFreeCallLeavesTheFreedHandleAlone) {
  // Handles pass as void pointers so that one loop serves three types. Each free casts back to the
  // type its make produced, so the two must be kept in step.
  struct Kind {
    const char* name;
    std::function<void*()> make;
    std::function<int(void*)> free;
  };
  // The make lambdas reach the fixture's session through their capture and return null when the
  // call fails; the free lambdas capture nothing.
  const std::vector<Kind> kinds = {
      {"assist",
       [&]() -> void* {
         ZelAssistRec* o = nullptr;
         auto a = Rec<_ZelAssistSettings>();
         return ZelAssistNew(s, &o, &a) == ZEL_OK ? o : nullptr;
       },
       [](void* h) { return ZelAssistFree(static_cast<ZelAssistRec*>(h)); }},
      {"query parser",
       [&]() -> void* {
         void* o = nullptr;
         auto a = Rec<_ZelQParserNewArg>();
         return ZelQParserNew(s, &o, &a) == ZEL_OK ? o : nullptr;
       },
       [](void* h) { return ZelQParserFree(h); }},
      {"search",
       [&]() -> void* {
         ZelSearchRec* o = nullptr;
         auto a = Rec<_ZelSearchNewArg>();
         a.query_text = "apple";
         return ZelSearchNew(s, &o, &a) == ZEL_OK ? o : nullptr;
       },
       [](void* h) { return ZelSearchFree(static_cast<ZelSearchRec*>(h)); }},
  };
  for (const Kind& k : kinds) {
    // The assertions below are shared by the three kinds, so the trace is what names the kind in a
    // failure.
    SCOPED_TRACE(k.name);
    // Holds all 2000 handles of a kind alive together before the first free. Freeing each one
    // straight after making it could hand the same memory out again and again, and no large
    // stretch of heap would ever become empty.
    std::vector<void*> made;
    for (int i = 0; i < 2000; i++) {
      void* h = k.make();
      ASSERT_NE(h, nullptr);
      made.push_back(h);
    }
    // Freed in the order they were made. Each free must answer ZEL_OK, and the first that does not
    // ends the test.
    for (void* h : made) ASSERT_EQ(k.free(h), ZEL_OK);
  }
}

}  // namespace
