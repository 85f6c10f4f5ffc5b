// The notes test of the word-index reader over a collection filled as an
// application fills one: the interface layer installs the read of a
// document's "_notes_fieldpara" when it starts, so a reader in the notes
// mode accepts a word's instances by the field the document's own table
// names for them.
#include <cstring>
#include <set>

#include "engine/api/zelsearch.h"
#include "engine/index/fwdrv.h"
#include "engine/storage/vdb.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

// The maintenance style with a "_notes_fieldpara" column.
std::string NotesStyle(const colltest::Engine& e) {
  std::string to = e.P("style");
  fs::copy(std::string(ZEL_TEST_FIXTURES) + "/maint/style", to);
  std::string ddd = Slurp(to + "/style.ddd");
  size_t at = ddd.find("    dispatch: DOC\n");
  ddd.insert(at, "    varwidth: _notes_fieldpara dd8\n");
  fs::remove(to + "/style.ddd");
  Spit(to + "/style.ddd", ddd);
  return to;
}

uint32_t IdOf(ZelSessionRec* s, const std::string& key) {
  _ZelDocMapArg a{};
  ZelRecInit(&a);
  a.key = key.c_str();
  _ZelDocMapOut* o = nullptr;
  if (ZelDocMap(s, &a, &o) != 0 || !o) return 0;
  uint32_t id = o->id;
  ZelDocMapFree(o);
  return id;
}

// Writes a notes table of one pair: every paragraph belongs to `field`.
int WriteNotes(ZelSessionRec* s, uint32_t id, uint16_t field) {
  const uint8_t table[] = {1, 0, 1, 0, 0, 0, 0, 0, uint8_t(field), uint8_t(field >> 8)};
  _ZelDocWriteArg w{};
  ZelRecInit(&w);
  w.id = id;
  w.field = "_notes_fieldpara";
  w.mode = ZEL_FIELD_RAW;
  w.length = int32_t(sizeof table);
  w.data = table;
  return ZelDocWrite(s, &w);
}

TEST(NotesFilter, AcceptsTheInstancesOfTheFieldTheDocumentNames) {
  colltest::Engine e;
  std::string style = NotesStyle(e), path = e.P("c");
  _ZelCollectionOpenArg a = colltest::OpenArg(path, true, &style);
  ZelCollectionRec* c = nullptr;
  ASSERT_GE(ZelCollectionOpen(e.s, &c, &a), 0);
  ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x22), 0);
  std::string d1 = e.P("one.txt"), d2 = e.P("two.txt");
  Spit(d1, "penguin one\n");
  Spit(d2, "penguin two\n");
  ASSERT_EQ(SubmitAndServe(e.s, c, {d1, d2}), 0);
  ASSERT_EQ(SearchHits(e.s, "penguin"), 2);
  uint32_t id1 = IdOf(e.s, d1), id2 = IdOf(e.s, d2);
  ASSERT_TRUE(id1 && id2);
  ASSERT_EQ(WriteNotes(e.s, id1, 4), 0);
  ASSERT_EQ(WriteNotes(e.s, id2, 6), 0);

  char did_name[64];
  snprintf(did_name, sizeof did_name, "/parts/%8.8lu.did", (unsigned long)c->parts->number);
  _GsvRec* gsv = e.gsv();
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, (path + did_name).c_str(), 0), 0);
  FwDidAccess access{};
  access.base = c->parts->first;
  access.cbMode = FW_FILTER_NOTES;
  FwDid did;
  ASSERT_EQ(FwDid_init(gsv, &did, db, &access, 0), 0);
  long entry = -1;
  int wf = VDBN_id_quiet(gsv, db, "FWWORD");
  for (long n = 0; wf >= 0 && n < VDBF_num_entries(gsv, db, wf) && entry < 0; n++) {
    char word[300] = "";
    VDBF_read_entry(gsv, db, wf, n, word, sizeof word - 1);
    if (!strcmp(word, "penguin")) entry = n;
  }
  ASSERT_GE(entry, 0);
  // The filter value is the field number plus one.
  struct Case {
    int32_t filter;
    std::set<uint32_t> docs;
  } cases[] = {{5, {id1}}, {7, {id2}}, {6, {}}, {0, {id1, id2}}};
  for (const Case& k : cases) {
    FwWrd w;
    FwWrd_reset(&w);
    w.entry = int32_t(entry);
    w.filter = k.filter;
    ASSERT_EQ(did.drv->read(gsv, &did, &w, 1), 0);
    std::set<uint32_t> docs;
    while (did.drv->pop(gsv, &did, &w) == 0) docs.insert(w.doc + access.base);
    FwWrd_clear(gsv, &w);
    EXPECT_EQ(docs, k.docs) << k.filter;
  }
  for (const apitest::Shown& m : e.sink.shown)
    EXPECT_EQ(m.text.find("not available"), std::string::npos) << m.text;
  VDB_close(gsv, db, 0);
  ZelCollectionClose(c);
}

}  // namespace
