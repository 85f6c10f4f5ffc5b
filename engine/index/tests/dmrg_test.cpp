// The field merge: partitions' document data appended in order, key
// lists joined, deleted documents' variable fields emptied, the marker
// files, and refusals that leave no output behind.
#include <filesystem>

#include "engine/index/imdrv.h"
#include "engine/index/prti.h"
#include "engine/index/tests/index_test.h"

namespace fs = std::filesystem;

namespace {

// The tests share one path: make the inputs, give them keys and deletion marks with Prepare, have
// an output file in place, then call Merge and open the result anew. The helpers close each
// database they open, so the merge works on what is in the files.
class Dmrg : public ztest::IndexTest {
 protected:
  // Stores a key list in the partition's "_DOCIDX" and marks documents
  // deleted (their "_SECURITY" gets bit 31).
  void Prepare(const std::string& name, std::vector<uint32_t> keys, std::vector<int> deleted = {}) {
    // The partition must exist already, since this opens and does not create. A failing ASSERT
    // here leaves only Prepare; the calling test goes on.
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open(gsv, &db, P(name + ".ddd").c_str(), VDB_OPEN_RW), 0);
    std::vector<uint8_t> bytes = PRTI_keys_encode(keys);
    // An empty list writes no "_DOCIDX" entry at all, rather than an empty one.
    if (!keys.empty()) {
      ASSERT_EQ(VDBN_write_entry(gsv, db, "_DOCIDX", 0, bytes.data(), (long)bytes.size()), 0);
    }
    for (int d : deleted)
      ASSERT_EQ(VDBN_write_integer(gsv, db, "_SECURITY", d, long(int32_t(0x80000007))), 0);
    VDB_close(gsv, db, 4);
  }
  std::string Out() { return P("out.ddd"); }
  void MakeOut() {
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open_create(gsv, &db, Out().c_str(), 0, VDB_OPEN_RW, P("zel10.tdd").c_str()), 0);
    VDB_close(gsv, db, 4);
  }
  int Merge(std::vector<std::string> inputs, int deleted = 0, int marker = 0,
            const char* output = "out.ddd") {
    std::string spec;
    // The blank goes in only once spec holds something: two inputs give "<a.ddd> <b.ddd>", one has
    // no leading blank, and none gives an empty string.
    for (auto& i : inputs) spec += (spec.empty() ? "" : " ") + P(i + ".ddd");
    std::string out = output ? P(output) : "";
    DmrgArgs a{};
    // The arguments hold bare pointers into out and spec, so both strings must live until shutdown
    // is done. A null output stays null here and does not become an empty name.
    a.output = output ? out.c_str() : nullptr;
    a.input_spec = spec.c_str();
    a.input_count = int(inputs.size());
    a.ddd_stamp = 4242;
    a.deleted = deleted;
    a.marker = marker;
    // Merge returns a value, so gtest allows only EXPECT here, not ASSERT. Shutdown therefore runs
    // after a refused merge too, and must give 0 even then; the caller gets the driver's code
    // alone.
    EXPECT_EQ(DMRG_startup(gsv, &a), 0);
    int rc = DMRG_driver(gsv, &a);
    EXPECT_EQ(DMRG_shutdown(gsv, &a), 0);
    return rc;
  }
};

TEST_F(Dmrg, AppendsDocumentsAndJoinsKeyLists) {
  MakeDdd("a", 10);
  MakeDdd("b", 5);
  // Each pair is a first key and a count. The keys of a are 1 to 10 and those of b 11 to 15, so
  // the lists touch and can join into one run.
  Prepare("a", {1, 10});
  Prepare("b", {11, 5}, {2});
  MakeOut();
  ASSERT_EQ(Merge({"a", "b"}, 1, -1), 0) << Msgs();
  EXPECT_TRUE(fs::exists(P("a.mrg")) && fs::exists(P("b.mrg")));
  EXPECT_EQ(fs::file_size(P("a.mrg")), 0u);

  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, Out().c_str(), 0), 0);
  // 10 + 5 documents. Entry i of b lands at 10 + i, so its deleted document 2 is entry 12 of the
  // output.
  EXPECT_EQ(VDBN_num_entries(gsv, db, "TITLE"), 15);
  EXPECT_EQ(ReadText(db, "TITLE", 9), "t9");
  EXPECT_EQ(ReadText(db, "TITLE", 10), "t0");
  EXPECT_EQ(ReadText(db, "TITLE", 12), "");  // deleted in b
  EXPECT_EQ(ReadText(db, "TITLE", 13), "t3");
  // The deletion mark itself is carried over; only the text of the document is gone.
  EXPECT_EQ(uint32_t(ReadInt(db, "_SECURITY", 12)), 0x80000007u);
  EXPECT_EQ(ReadInt(db, "_DDDSTAMP", 0), 4242);
  EXPECT_NE(ReadText(db, "_PARTDESC", 0).find("Version 1.5.6"), std::string::npos);
  void* buf = nullptr;
  long len = 0;
  ASSERT_EQ(VDBF_read_alloc(gsv, db, VDBN_id(gsv, db, "_DOCIDX"), 0, &buf, &len), 0);
  std::vector<uint32_t> runs;
  PRTI_keys_decode(static_cast<uint8_t*>(buf), len, &runs);
  VDBF_read_free(gsv, &buf);
  // {1, 10} and {11, 5} have become a single run, as 1 + 10 is 11.
  EXPECT_EQ(runs, (std::vector<uint32_t>{1, 15}));
  VDB_close(gsv, db, 0);

  // Without the deletion flag the deleted document's values are copied.
  MakeOut();
  ASSERT_EQ(Merge({"a", "b"}), 0) << Msgs();
  ASSERT_EQ(VDB_open(gsv, &db, Out().c_str(), 0), 0);
  EXPECT_EQ(ReadText(db, "TITLE", 12), "t2");
  VDB_close(gsv, db, 0);
}

TEST_F(Dmrg, RefusalsLeaveNoOutputAndTheInputsUntouched) {
  MakeDdd("a", 3);
  // This one never goes through Prepare, so it has no "_DOCIDX".
  MakeDdd("nokeys", 2);
  Prepare("a", {1, 3});
  MakeDdd("big", 1);
  // With the 3 documents of a this makes 65522, which the merge must refuse.
  Prepare("big", {100, 65519});
  {
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open(gsv, &db, P("big.ddd").c_str(), VDB_OPEN_RW), 0);
    // Four bytes for each of 65519 entries, so that the document count agrees with the key list;
    // MakeDdd stored just one document.
    std::vector<uint8_t> ids(65519 * 4, 1);
    int fid = VDBN_id(gsv, db, "_DOCID");
    ASSERT_EQ(VDBF_write_column(gsv, db, fid, 0, 65519, ids.data(), (long)ids.size()), 0) << Msgs();
    VDB_close(gsv, db, 4);
  }
  std::string a_before = Read(P("a.ddd"));
  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    const char* output;
    int message;
  } cases[] = {
      {"no output", {"a"}, nullptr, MN_DMRG_NO_OUTPUT},
      {"no inputs", {}, "out.ddd", MN_DMRG_NO_INPUTS},
      {"no key list", {"a", "nokeys"}, "out.ddd", MN_DMRG_NO_KEYLIST},
      {"missing input", {"a", "gone"}, "out.ddd", MN_DMRG_INPUT_OPEN},
      {"too many documents", {"a", "big"}, "out.ddd", MN_DMRG_TOO_MANY},
  };
  for (const Case& c : cases) {
    // Messages of an earlier case would satisfy Saw, and a refusal may have removed the output, so
    // each round starts with both afresh.
    msgs.clear();
    MakeOut();
    EXPECT_EQ(Merge(c.inputs, 0, 0, c.output), -2) << c.what;
    EXPECT_TRUE(Saw(c.message)) << c.what << "\n" << Msgs();
    // MakeOut has just created the file, so its absence shows that the merge removed it. Without
    // an output name there is nothing for the merge to remove, and for an empty input list the
    // test leaves the question open.
    if (c.output && c.message != MN_DMRG_NO_INPUTS) {
      EXPECT_FALSE(fs::exists(Out())) << c.what;
    }
    EXPECT_TRUE(Read(P("a.ddd")) == a_before) << c.what;
  }
}

TEST_F(Dmrg, DispatchReferencesSurviveAMergeThatRespectsDeletions) {
  // Document data whose "DOC" points into outside files.
  std::string desc = ztest::kDddDesc;
  // A replaced length of 0 makes this a pure insertion. Should kDddDesc lose the line searched
  // for, find gives npos and replace throws.
  desc.replace(desc.find("    varwidth: _READLIST"), 0, "    dispatch: DOC\n");
  Write("dsp.tdd", desc);
  for (const char* name : {"a", "b"}) {
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open_create(gsv, &db, P(std::string(name) + ".ddd").c_str(), 0, VDB_OPEN_RW,
                              P("dsp.tdd").c_str()),
              0)
        << Msgs();
    for (int i = 0; i < 2; i++) {
      ASSERT_EQ(VDBN_write_integer(gsv, db, "_DOCID", i, 0), 0);
      ASSERT_EQ(VDBN_write_integer(gsv, db, "_SECURITY", i, 0), 0);
      ASSERT_EQ(VDBN_write_string(gsv, db, "TITLE", i, "t"), 0);
      // Entry 1 gets 107 here and 51 in "DOC_SZ". Both inputs hold the same numbers, so only
      // "DOC_FN" tells which one an output entry came from.
      ASSERT_EQ(VDBN_write_integer(gsv, db, "DOC_OF", i, 100 * i + 7), 0) << Msgs();
      ASSERT_EQ(VDBN_write_integer(gsv, db, "DOC_SZ", i, 50 + i), 0);
      ASSERT_EQ(VDBN_write_string(gsv, db, "DOC_FN", i, name), 0);
    }
    ASSERT_EQ(VDB_close(gsv, db, 4), 0);
  }
  Prepare("a", {1, 2});
  Prepare("b", {3, 2}, {0});
  VDB* out = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &out, Out().c_str(), 0, VDB_OPEN_RW, P("dsp.tdd").c_str()), 0);
  VDB_close(gsv, out, 4);
  for (int deleted : {0, 1}) {
    SCOPED_TRACE(deleted);
    ASSERT_EQ(VDB_open(gsv, &out, Out().c_str(), VDB_OPEN_RW), 0);
    // Both rounds use the same output file, so the documents of the first must go before the
    // second merge appends its own.
    ASSERT_EQ(VDB_truncate(gsv, out), 0) << Msgs();
    VDB_close(gsv, out, 4);
    ASSERT_EQ(Merge({"a", "b"}, deleted), 0) << Msgs();
    ASSERT_EQ(VDB_open(gsv, &out, Out().c_str(), 0), 0);
    // Entry 1 is document 1 of a, and entry 3 is document 1 of b (2 + 1). Both are kept documents,
    // so their references must be the same with and without the deletion flag; entry 2 is the
    // deleted one.
    EXPECT_EQ(ReadInt(out, "DOC_OF", 1), 107);
    EXPECT_EQ(ReadInt(out, "DOC_SZ", 3), 51);
    EXPECT_EQ(ReadText(out, "DOC_FN", 0), "a");
    EXPECT_EQ(ReadText(out, "DOC_FN", 3), "b");
    EXPECT_EQ(ReadText(out, "TITLE", 2), deleted ? "" : "t");
    VDB_close(gsv, out, 0);
  }
}

TEST_F(Dmrg, AFieldWithMoreEntriesThanDocumentsMergesWithDeletions) {
  // "NOTE" lives in a table of its own, which holds more records than the
  // partition has documents.
  std::string desc = ztest::kDddDesc;
  // The new table goes in front of dd5, again as an insertion of length 0.
  desc.replace(desc.find("  data-table: dd5"), 0, "  data-table: dd8\n  {\n    varwidth: NOTE dd9\n  }\n");
  Write("note.tdd", desc);
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("a.ddd").c_str(), 0, VDB_OPEN_RW, P("note.tdd").c_str()), 0)
      << Msgs();
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(VDBN_write_integer(gsv, db, "_DOCID", i, 0), 0);
    ASSERT_EQ(VDBN_write_integer(gsv, db, "_SECURITY", i, 0), 0);
    ASSERT_EQ(VDBN_write_string(gsv, db, "TITLE", i, "t"), 0);
  }
  // 40 entries against 2 documents: entries 2 to 39 belong to no document.
  for (int i = 0; i < 40; i++) ASSERT_EQ(VDBN_write_string(gsv, db, "NOTE", i, "n"), 0);
  ASSERT_EQ(VDB_close(gsv, db, 4), 0);
  Prepare("a", {1, 2}, {1});
  ASSERT_EQ(VDB_open_create(gsv, &db, Out().c_str(), 0, VDB_OPEN_RW, P("note.tdd").c_str()), 0);
  VDB_close(gsv, db, 4);
  ASSERT_EQ(Merge({"a"}, 1), 0) << Msgs();
  ASSERT_EQ(VDB_open(gsv, &db, Out().c_str(), 0), 0);
  // Entry 0 belongs to a kept document, entry 1 to the deleted one. Entry 39 lies past the two
  // "_SECURITY" values, so no deletion mark can apply to it.
  EXPECT_EQ(ReadText(db, "NOTE", 0), "n");
  EXPECT_EQ(ReadText(db, "NOTE", 1), "") << "deleted";
  EXPECT_EQ(ReadText(db, "NOTE", 39), "n") << "past the documents: copied";
  VDB_close(gsv, db, 0);
}

}  // namespace
