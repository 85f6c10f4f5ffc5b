// A program on the public engine interface alone: it includes only the
// public headers zel.h lists (and the standard library and GoogleTest),
// so it fails to compile when a public call needs an internal name. It
// calls every public call: first each with null handles and records, where
// the guards must answer with their named codes and never crash; then a
// session over a collection mkcoll made, searched, its hits read as
// fields, batches, streams and highlights, and freed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "docs_collection.h"
#include "engine/api/zel.h"
#include "engine/api/zelassist.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch.h"
#include "engine/api/zelrec.h"

namespace {

// ---- every call with null arguments --------------------------------------------

struct NullCase {
  // Printed after a mismatch, since all the cases share one EXPECT_EQ and its line number would
  // not tell which call went wrong.
  const char* call;
  // A std::function rather than a plain function pointer, because the ZelFiltersDirectory case
  // captures buf and a capturing lambda does not convert to a pointer.
  std::function<int()> run;
  // The answer run must give. For ZelSessionGetGsv, run turns the result into 1 or 0, so the 0 in
  // that row stands for a null result and not for a status code.
  int expect;
};

// The table holds one lambda for each call, and the loop after it compares the answers. No session
// exists here, so the guards have to answer without any instance. The codes also pin which check
// comes first: given three nulls, ZelSearchNew answers ZEL_ERR_POINTER, ZelQueryMap ZEL_ERR_HANDLE
// and ZelKBOpen ZEL_ERR_FIELD, so reordering the checks inside a call can break its row.
TEST(PublicApi, EveryCallAnswersNullArgumentsWithItsGuardCode) {
  // A real buffer for ZelFiltersDirectory, so that the null handle is the one bad argument in that
  // case. The lambda holds it by reference, so it must outlive the loop.
  char buf[64];
  // Free calls take a null output as nothing to free (ZEL_OK); some calls
  // test a required field before the handle.
  const NullCase cases[] = {
      {"ZelSessionNew", [] { return ZelSessionNew(nullptr, nullptr); }, ZEL_ERR_POINTER},
      {"ZelSessionSpawn", [] { return ZelSessionSpawn(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelSessionGetInfo", [] { return ZelSessionGetInfo(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelSessionGetInfoFree", [] { return ZelSessionGetInfoFree(nullptr); }, ZEL_ERR_RECORD},
      {"ZelSessionSetInfo", [] { return ZelSessionSetInfo(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelSessionFree", [] { return ZelSessionFree(nullptr); }, ZEL_ERR_HANDLE},
      {"ZelService", [] { return ZelService(nullptr); }, ZEL_ERR_HANDLE},
      {"ZelSessionGetGsv", [] { return ZelSessionGetGsv(nullptr) ? 1 : 0; }, 0},
      {"ZelSessionDefineGateway", [] { return ZelSessionDefineGateway(nullptr, nullptr); },
       ZEL_ERR_HANDLE},
      {"ZelCollectionOpen", [] { return ZelCollectionOpen(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelCollectionClose", [] { return ZelCollectionClose(nullptr); }, ZEL_ERR_HANDLE},
      {"ZelCollectionSetInfo", [] { return ZelCollectionSetInfo(nullptr, nullptr); },
       ZEL_ERR_HANDLE},
      {"ZelCollectionSubmit", [] { return ZelCollectionSubmit(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelCollectionTakeOverWork", [] { return ZelCollectionTakeOverWork(nullptr, nullptr); },
       ZEL_ERR_HANDLE},
      {"ZelCollectionGetInfo", [] { return ZelCollectionGetInfo(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelCollectionGetInfoFree", [] { return ZelCollectionGetInfoFree(nullptr); },
       ZEL_ERR_RECORD},
      {"ZelCollectionFromPath", [] { return ZelCollectionFromPath(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelAdminBackup", [] { return ZelAdminBackup(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelCollectionFiles", [] { return ZelCollectionFiles(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelCollectionFilesFree", [] { return ZelCollectionFilesFree(nullptr); }, ZEL_OK},
      {"ZelAdminPurge", [] { return ZelAdminPurge(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelAdminAssist", [] { return ZelAdminAssist(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelQParserNew", [] { return ZelQParserNew(nullptr, nullptr, nullptr); }, ZEL_ERR_POINTER},
      {"ZelQParserFree", [] { return ZelQParserFree(nullptr); }, ZEL_ERR_POINTER},
      {"ZelQueryMap", [] { return ZelQueryMap(nullptr, nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelQueryMapFree", [] { return ZelQueryMapFree(nullptr); }, ZEL_ERR_RECORD},
      {"ZelSearchNew", [] { return ZelSearchNew(nullptr, nullptr, nullptr); }, ZEL_ERR_POINTER},
      {"ZelSearchFree", [] { return ZelSearchFree(nullptr); }, ZEL_ERR_HANDLE},
      {"ZelSearchGetInfo", [] { return ZelSearchGetInfo(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelSearchGetInfoFree", [] { return ZelSearchGetInfoFree(nullptr); }, ZEL_ERR_RECORD},
      {"ZelSearchSetInfo", [] { return ZelSearchSetInfo(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelSearchMerge", [] { return ZelSearchMerge(nullptr); }, ZEL_ERR_HANDLE},
      {"ZelSearchNthToDocId", [] { return ZelSearchNthToDocId(nullptr, 0, nullptr, nullptr); },
       ZEL_ERR_HANDLE},
      {"ZelSearchDocIdToNth", [] { return ZelSearchDocIdToNth(nullptr, 0, nullptr); },
       ZEL_ERR_HANDLE},
      {"ZelDocReadBatch", [] { return ZelDocReadBatch(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelDocReadBatchFree", [] { return ZelDocReadBatchFree(nullptr); }, ZEL_ERR_RECORD},
      {"ZelDocIdToIdx", [] { return ZelDocIdToIdx(nullptr, 0, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelDocDelete", [] { return ZelDocDelete(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelDocMap", [] { return ZelDocMap(nullptr, nullptr, nullptr); }, ZEL_ERR_POINTER},
      {"ZelDocMapFree", [] { return ZelDocMapFree(nullptr); }, ZEL_ERR_RECORD},
      {"ZelDocWrite", [] { return ZelDocWrite(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelDocRead", [] { return ZelDocRead(nullptr, nullptr, nullptr); }, ZEL_ERR_POINTER},
      {"ZelDocReadFree", [] { return ZelDocReadFree(nullptr, nullptr); }, ZEL_ERR_RECORD},
      {"ZelDocStreamNew", [] { return ZelDocStreamNew(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelDocStreamRead", [] { return ZelDocStreamRead(nullptr, nullptr, nullptr); },
       ZEL_ERR_HANDLE},
      {"ZelDocStreamReadFree", [] { return ZelDocStreamReadFree(nullptr); }, ZEL_ERR_RECORD},
      {"ZelDocStreamFree", [] { return ZelDocStreamFree(nullptr); }, ZEL_ERR_HANDLE},
      {"ZelTFieldNew", [] { return ZelTFieldNew(nullptr, nullptr, nullptr); }, ZEL_ERR_FIELD},
      {"ZelTFieldBoundNew", [] { return ZelTFieldBoundNew(nullptr, nullptr, nullptr); },
       ZEL_ERR_FIELD},
      {"ZelTFieldIterate", [] { return ZelTFieldIterate(nullptr, nullptr, nullptr); },
       ZEL_ERR_RECORD},
      {"ZelTFieldWriteRange", [] { return ZelTFieldWriteRange(nullptr, nullptr, nullptr); },
       ZEL_ERR_RECORD},
      {"ZelTFieldFree", [] { return ZelTFieldFree(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelLanguageBind", [] { return ZelLanguageBind(nullptr, "english"); }, ZEL_ERR_HANDLE},
      {"ZelHighlightRead", [] { return ZelHighlightRead(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelHighlightReadFree", [] { return ZelHighlightReadFree(nullptr); }, ZEL_ERR_RECORD},
      {"ZelHighlightNext", [] { return ZelHighlightNext(nullptr, nullptr, nullptr); },
       ZEL_ERR_RECORD},
      {"ZelHighlightMS", [] { return ZelHighlightMS(nullptr, nullptr, nullptr); }, ZEL_ERR_RECORD},
      {"ZelHighlightMSFree", [] { return ZelHighlightMSFree(nullptr); }, ZEL_ERR_RECORD},
      {"ZelFiltersDirectory", [&] { return ZelFiltersDirectory(nullptr, buf, sizeof buf); },
       ZEL_ERR_HANDLE},
      {"ZelKBOpen", [] { return ZelKBOpen(nullptr, nullptr, nullptr); }, ZEL_ERR_FIELD},
      {"ZelKBClose", [] { return ZelKBClose(nullptr); }, ZEL_ERR_HANDLE},
      {"ZelKBFromPath", [] { return ZelKBFromPath(nullptr, nullptr, nullptr); }, ZEL_ERR_FIELD},
      {"ZelKBSetInfo", [] { return ZelKBSetInfo(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelKBGetInfo", [] { return ZelKBGetInfo(nullptr, nullptr, nullptr); }, ZEL_ERR_POINTER},
      {"ZelKBGetInfoFree", [] { return ZelKBGetInfoFree(nullptr); }, ZEL_OK},
      {"ZelKBSaveQuery", [] { return ZelKBSaveQuery(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelKBDelete", [] { return ZelKBDelete(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelKBRead", [] { return ZelKBRead(nullptr, nullptr, nullptr, nullptr, 0, nullptr); },
       ZEL_ERR_HANDLE},
      {"ZelKBTextFree", [] { return ZelKBTextFree(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelKBWrite", [] { return ZelKBWrite(nullptr, nullptr, nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelKBFind", [] { return ZelKBFind(nullptr, nullptr, 0, 0, nullptr, nullptr); },
       ZEL_ERR_HANDLE},
      {"ZelKBFindFree", [] { return ZelKBFindFree(nullptr, nullptr, 0); }, ZEL_ERR_HANDLE},
      {"ZelKBBrowse", [] { return ZelKBBrowse(nullptr, nullptr, nullptr); }, ZEL_ERR_FIELD},
      {"ZelKBBrowseFree", [] { return ZelKBBrowseFree(nullptr); }, ZEL_OK},
      {"ZelKBImportOtl", [] { return ZelKBImportOtl(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelKBExportOtl", [] { return ZelKBExportOtl(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelAssistNew", [] { return ZelAssistNew(nullptr, nullptr, nullptr); }, ZEL_ERR_POINTER},
      {"ZelAssistFree", [] { return ZelAssistFree(nullptr); }, ZEL_ERR_HANDLE},
      {"ZelAssistSetInfo", [] { return ZelAssistSetInfo(nullptr, nullptr); }, ZEL_ERR_HANDLE},
      {"ZelAssistGetInfo", [] { return ZelAssistGetInfo(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelAssistGetInfoFree", [] { return ZelAssistGetInfoFree(nullptr); }, ZEL_OK},
      {"ZelAssistBrowse", [] { return ZelAssistBrowse(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelAssistBrowseFree", [] { return ZelAssistBrowseFree(nullptr); }, ZEL_OK},
      {"ZelAssistFind", [] { return ZelAssistFind(nullptr, nullptr, nullptr); }, ZEL_ERR_POINTER},
      {"ZelAssistFindFree", [] { return ZelAssistFindFree(nullptr); }, ZEL_OK},
      {"ZelAssistExpand", [] { return ZelAssistExpand(nullptr, nullptr, nullptr); },
       ZEL_ERR_POINTER},
      {"ZelAssistExpandFree", [] { return ZelAssistExpandFree(nullptr); }, ZEL_OK},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so that one wrong code does not keep the later cases from
  // running.
  for (const NullCase& c : cases) EXPECT_EQ(c.run(), c.expect) << c.call;
  char text[] = "one 'two three' four";
  char* argv[4];
  // The quotes hold two words together, so the four words of text make 3 arguments, which fit the
  // 4 slots of argv. The null first argument is accepted here and gives no guard code.
  EXPECT_EQ(zelMakeArgv(nullptr, text, argv, 4), 3);
}

// ---- a session over a real collection -------------------------------------------

// A session over the collection of docs_collection.h.
class PublicSession : public ::testing::Test {
 protected:
  // Builds the folder, the collection, the session and the open collection in that order, each
  // step needing the one before. A failed ASSERT leaves SetUp at once; GoogleTest then skips the
  // test body but still runs TearDown.
  void SetUp() override {
    dir_ = pub::NewScratch();
    ASSERT_NE(dir_, "");
    // Must name the same folder that MakeDocs fills, which is "/docs" under the folder it is
    // given.
    coll_ = dir_ + "/docs";
    // Comparing with "" instead of testing a flag makes a failure print the output of mkcoll.
    ASSERT_EQ(pub::MakeDocs(dir_), "");
    _ZelSessionNewArg a{};
    // The fields are set after ZelRecInit, so that preparing the record cannot undo them. The
    // other argument records in this file follow the same order.
    ZelRecInit(&a);
    a.home = ZEL_BUILD_INSTALL_DIR;
    ASSERT_EQ(ZelSessionNew(&s_, &a), ZEL_OK);
    _ZelCollectionOpenArg o{};
    ZelRecInit(&o);
    // The record holds a bare pointer into coll_, so the string must stay alive and unchanged
    // during the call; as a member it outlives the session too.
    o.path = coll_.c_str();
    o.reserved = ZEL_NO;
    o.join = ZEL_YES;
    ASSERT_EQ(ZelCollectionOpen(s_, &c_, &o), ZEL_OK);
  }
  // Runs after a SetUp that stopped halfway as well, so it cannot assume that a session or even a
  // folder was made.
  void TearDown() override {
    if (s_) {
      // The session goes before the folder, since the collection it has open lives in there.
      // EXPECT rather than ASSERT lets the removal go on when the free fails.
      EXPECT_EQ(ZelSessionFree(s_), ZEL_OK);
    }
    // If no folder could be made, dir_ is empty and the command names nothing to remove.
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_, coll_;
  // Stays null until ZelSessionNew succeeds, which is how TearDown knows whether there is a
  // session to free.
  ZelSessionRec* s_ = nullptr;
  ZelCollectionRec* c_ = nullptr;
};

// One hit is followed through the calls: the search gives its id, the id gives its key and its
// highlights, and at the end the key is mapped back to the same id. A wrong id at any step
// therefore shows up later. What the calls hand out is given back with the free call of its own
// kind, the search before the session it was made on.
TEST_F(PublicSession, SearchesAndReadsHitsThroughPublicCallsOnly) {
  // The work is done on a spawned session, not on s_, which checks that a session spawned after
  // the collection was opened on s_ can search it.
  ZelSessionRec* t = nullptr;
  _ZelSessionSpawnArg sp{};
  ZelRecInit(&sp);
  ASSERT_EQ(ZelSessionSpawn(s_, &t, &sp), ZEL_OK);

  _ZelSearchNewArg q{};
  ZelRecInit(&q);
  // No collection is named in the record, so the search covers what the session has open.
  q.query_text = "apple";
  ZelSearchRec* search = nullptr;
  ASSERT_EQ(ZelSearchNew(t, &search, &q), ZEL_OK);
  _ZelSearchGetInfoArg gi{};
  ZelRecInit(&gi);
  _ZelSearchGetInfoOut* info = nullptr;
  ASSERT_EQ(ZelSearchGetInfo(search, &gi, &info), ZEL_OK);
  // Three of the fixture documents contain the word; bananas.txt does not and must not be counted.
  EXPECT_EQ(info->merged, 3u);
  EXPECT_EQ(ZelSearchGetInfoFree(info), ZEL_OK);

  uint32_t id = 0;
  uint8_t score = 0;
  ASSERT_EQ(ZelSearchNthToDocId(search, 0, &id, &score), ZEL_OK);
  // Starts at -1 so that a call which returns ZEL_OK without writing the rank cannot pass for rank
  // 0.
  int32_t nth = -1;
  EXPECT_EQ(ZelSearchDocIdToNth(search, id, &nth), ZEL_OK);
  EXPECT_EQ(nth, 0);
  // Ranks count from 0, so three hits have ranks 0, 1 and 2, and 3 is the first one past the end.
  // The steps below go on using id, so they also depend on this failed call leaving it unchanged.
  EXPECT_EQ(ZelSearchNthToDocId(search, 3, &id, &score), ZEL_FAIL);

  _ZelDocReadArg r{};
  ZelRecInit(&r);
  r.id = id;
  r.field = "ZelVgwKey";
  r.mode = ZEL_FIELD_TEXT;
  _ZelDocReadOut* ro = nullptr;
  ASSERT_EQ(ZelDocRead(t, &r, &ro), ZEL_OK);
  // Copied by length, without counting on a closing zero byte, and before ZelDocReadFree gives the
  // record back. The copy is needed again for ZelDocMap at the end.
  std::string key(static_cast<const char*>(ro->data), size_t(ro->length));
  // One of the two that score highest, alike (in either order).
  std::string name = key.substr(key.rfind('/') + 1);
  // name is what follows the last slash of the key. For a key with no slash, rfind gives npos,
  // adding 1 wraps to 0, and name is the whole key.
  EXPECT_TRUE(name == "pie.txt" || name == "apples.html") << key;
  EXPECT_EQ(ZelDocReadFree(t, ro), ZEL_OK);

  _ZelDocReadBatchOut* bo = nullptr;
  ASSERT_EQ(pub::ReadPage(t, search, 3, &bo), ZEL_OK);
  // The batch asks for 3 documents and the search has exactly 3 hits, so a short page would be an
  // error.
  EXPECT_EQ(bo->ndocs, 3);
  EXPECT_EQ(ZelDocReadBatchFree(bo), ZEL_OK);

  _ZelDocStreamNewArg dn{};
  ZelRecInit(&dn);
  dn.mode = ZEL_DS_TEXT_HITS;
  dn.search = search;
  ZelDocStreamRec* stream = nullptr;
  ASSERT_EQ(ZelDocStreamNew(t, &stream, &dn), ZEL_OK);
  _ZelDocStreamReadArg dr{};
  ZelRecInit(&dr);
  // rc starts as ZEL_RES_MORE only to let the loop make its first read.
  int hits = 0, rc = ZEL_RES_MORE;
  // The read that ends the stream returns another code but may still bring tokens, so its block is
  // counted and freed before the condition is tested again.
  while (rc == ZEL_RES_MORE) {
    _ZelDocStreamReadOut* out = nullptr;
    rc = ZelDocStreamRead(stream, &dr, &out);
    // A negative code is an error, and out may then still be null, so this must stop the test
    // before the loop over the tokens.
    ASSERT_GE(rc, 0);
    // The comparison adds 1 for a hit token and 0 for any other kind.
    for (uint32_t i = 0; i < out->count; i++) hits += out->tokens[i].kind == ZEL_TOK_HIT;
    EXPECT_EQ(ZelDocStreamReadFree(out), ZEL_OK);
  }
  EXPECT_GT(hits, 0);
  EXPECT_EQ(ZelDocStreamFree(stream), ZEL_OK);

  _ZelHighlightReadArg h{};
  ZelRecInit(&h);
  // The highlight call takes the document id and its own query text, not the search, so it works
  // from the query anew.
  h.id = id;
  h.query = "apple";
  h.kind = ZEL_HL_TEXT;
  _ZelHighlightReadOut* ho = nullptr;
  ASSERT_EQ(ZelHighlightRead(t, &h, &ho), ZEL_OK);
  EXPECT_GT(ho->count, 0);
  // The hits walked in position order, each with its word.
  const HLHit* at = nullptr;
  // at is the cursor of the walk: null asks for the first hit, and the call moves it on each time.
  _ZelHighlightHit hit{};
  int walked = 0;
  uint32_t last = 0;
  // last takes the position only after the body has compared it with the new one.
  for (; ZelHighlightNext(ho, &at, &hit) == ZEL_OK; ++walked, last = hit.pos) {
    // The first hit is let through because its position may be 0, which is not greater than the
    // starting value of last. After that the order is strict, so two hits at one position fail.
    EXPECT_TRUE(walked == 0 || hit.pos > last) << hit.pos;
    ASSERT_NE(hit.text, nullptr);
    // Case is ignored because the text is the word as the document has it, which may begin with a
    // capital.
    EXPECT_STRCASEEQ(hit.text, "apple");
    EXPECT_EQ(hit.len, 5u);
  }
  // The loop stops at any code but ZEL_OK, so the count shows that the walk did not break off
  // early.
  EXPECT_EQ(walked, ho->count);
  // A cursor that has reached the end stays there; it does not start over.
  EXPECT_EQ(ZelHighlightNext(ho, &at, &hit), ZEL_HL_END);
  // A null cursor address is an error, unlike a cursor that holds null, which begins the walk.
  EXPECT_EQ(ZelHighlightNext(ho, nullptr, &hit), ZEL_ERR_POINTER);
  EXPECT_EQ(ZelHighlightReadFree(ho), ZEL_OK);

  _ZelDocMapArg m{};
  ZelRecInit(&m);
  // The full key as it was read, not the short name.
  m.key = key.c_str();
  _ZelDocMapOut* mo = nullptr;
  ASSERT_EQ(ZelDocMap(t, &m, &mo), ZEL_OK);
  EXPECT_EQ(mo->id, id);
  EXPECT_EQ(ZelDocMapFree(mo), ZEL_OK);

  // The search belongs to t, so it is freed first; s_ is left to TearDown, after t is gone.
  EXPECT_EQ(ZelSearchFree(search), ZEL_OK);
  EXPECT_EQ(ZelSessionFree(t), ZEL_OK);
}

}  // namespace
