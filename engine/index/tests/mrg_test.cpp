// The word-index merge and pack, and the partition merge over them: every
// word's postings and document numbers after merging two or three
// partitions (the later ones raised by the earlier ones' documents), the
// merged clusters, NUMWORDS and zones equal to one index built from all
// documents at once, the streamed append equal to the encoders' own, the
// size limit, packing deleted documents away, and refusals that leave the
// inputs untouched.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/index/mrgpost.h"
#include "engine/index/tests/mrgtest.h"
#include "tests/support/steps.h"

namespace fs = std::filesystem;

namespace {

using mrgtest::Inst;
using mrgtest::Part;
using mrgtest::Pos;
using mrgtest::Span;

// A word index of the wct encoding with qualify values.
const std::string kWctDid = R"($control: 1
descriptor:
{
  data-table: fwi
  {
    varwidth: FWWORD fww
    fixwidth: FWCOUNT_SZ 4 UNSIGNED-INTEGER
    varwidth: FWCOUNT fwc
    fixwidth: Qualify_SZ 4 UNSIGNED-INTEGER
    varwidth: Qualify fwq
  }
  data-table: fwb
  {
    fixwidth: Qualify_Bytes 1 UNSIGNED-INTEGER
  }
  data-table: fwx
  {
    fixwidth: FWIDX 3 UNSIGNED-INTEGER
  }
}
$$
)";

class Mrg : public mrgtest::MergeTest {
 protected:
  int Merge(const std::vector<std::string>& roots, const std::string& out, uint32_t flags = 0,
            uint32_t limit = 0, const char* desc = "style.did") {
    std::vector<std::string> names;
    for (auto& r : roots) names.push_back(P(r));
    std::vector<const char*> ptrs;
    for (auto& n : names) ptrs.push_back(n.c_str());
    VDB* db = nullptr;
    EXPECT_EQ(
        VDB_open_create(gsv, &db, P(out + ".did").c_str(), 0, VDB_OPEN_RW, P(desc).c_str()),
        0);
    MrgArgs a{};
    a.output_db = db;
    a.inputs = ptrs.data();
    a.input_count = (int)ptrs.size();
    a.input_ext = "did";
    a.flags = flags;
    a.limit = limit;
    a.ddd_stamp = 77;
    a.did_stamp = 78;
    a.run_reads = runReads;
    int rc = MRG_startup(gsv, &a);
    if (rc == 0) rc = MRG_driver(gsv, &a);
    if (rc == 0) rc = MRG_shutdown(gsv, &a);
    VDB_close(gsv, db, rc == 0 ? 4 : 0);
    return rc;
  }
  int runReads = 0;  // MrgArgs.run_reads of Merge
  static void Normalise(Part& p) {
    for (auto& [w, v] : p.words) std::sort(v.begin(), v.end());
  }
  void ExpectSame(Part got, Part want) {
    Normalise(got);
    Normalise(want);
    EXPECT_EQ(got.docs, want.docs);
    ASSERT_EQ(got.words.size(), want.words.size());
    for (auto& [w, v] : want.words) EXPECT_EQ(got.words[w], v) << w;
    ASSERT_EQ(got.zones.size(), want.zones.size());
    for (auto& [z, v] : want.zones) EXPECT_EQ(got.zones[z], v) << z;
  }
  std::string Bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST_F(Mrg, MergedPostingsAreRaisedByTheDocumentsBefore) {
  struct Case {
    const char* name;
    std::vector<Part> parts;
  } cases[] = {{"two", {mrgtest::PartA(), mrgtest::PartB()}},
               {"three", {mrgtest::PartA(), mrgtest::PartB(), mrgtest::PartC()}},
               {"empty middle", {mrgtest::PartA(), Part{}, mrgtest::PartC()}}};
  for (int runs : {0, 1})
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (runs ? ", run reads" : ""));
      runReads = runs;
      std::vector<std::string> roots;
      Part all;
      for (size_t i = 0; i < c.parts.size(); i++) {
        roots.push_back("in" + std::to_string(i));
        MakeDid(roots.back(), c.parts[i]);
        all = Mrg::Join(all, c.parts[i]);
      }
      ASSERT_EQ(Merge(roots, "out"), 0) << Msgs();
      Part got = Read(P("out.did"));
      ExpectSame(got, all);

      // Byte for byte what indexing every document at once gives: words,
      // postings, aux values, clusters, zones and NUMWORDS.
      MakeDid("all", all);
      for (const char* f : {"FWWORD", "FWDATA", "Qualify", "CASEDEX", "STEMDEX", "SOUNDEX",
                            "FWZONE", "FWZONEDATA", "NUMWORDS"})
        EXPECT_EQ(Column(P("out.did"), f), Column(P("all.did"), f)) << f;
      VDB* db = nullptr;
      ASSERT_EQ(VDB_open(gsv, &db, P("out.did").c_str(), 0), 0);
      uint32_t ddd = 0, did = 0;
      FW_read_dddstamp(gsv, db, &ddd);
      FW_read_didstamp(gsv, db, &did);
      EXPECT_EQ(ddd, 77u);
      EXPECT_EQ(did, 78u);
      VDB_close(gsv, db, 0);
      for (auto& r : roots) fs::remove(P(r + ".did"));
      for (auto& f : fs::directory_iterator(dir))
        if (f.path().filename().string().rfind("out.", 0) == 0 ||
            f.path().filename().string().rfind("all.", 0) == 0)
          fs::remove(f.path());
    }
}

TEST_F(Mrg, PostingsPastAnInputsDocumentsDoNotTakeTheNextInputsPlace) {
  // A damaged first input: postings and a zone of documents past its 3.
  // Raised by its base they would stand on the second input's documents,
  // which would then be dropped as not ascending.
  Part a = mrgtest::PartA();
  a.words["apple"].push_back({3, Pos(0, 0, 7), 20});
  a.words["runs"] = {{4, Pos(0, 0, 2), 21}};
  a.zones["TITLE"].push_back({4, 1, 1});
  for (int runs : {0, 1}) {
    SCOPED_TRACE(runs ? "run reads" : "entry reads");
    runReads = runs;
    MakeDid("in0", a);
    MakeDid("in1", mrgtest::PartB());
    ASSERT_EQ(Merge({"in0", "in1"}, "out"), 0) << Msgs();
    Part want = Join(mrgtest::PartA(), mrgtest::PartB());
    ExpectSame(Read(P("out.did")), want);
    MakeDid("all", want);
    for (const char* f : {"FWDATA", "Qualify", "FWZONEDATA"})
      EXPECT_EQ(Column(P("out.did"), f), Column(P("all.did"), f)) << f;
    for (const char* r : {"in0", "in1", "out", "all"}) fs::remove(P(std::string(r) + ".did"));
  }
}

TEST_F(Mrg, EachInputGivesOneWordCountADocument) {
  // NUMWORDS of a damaged first input (3 documents) with too many or too
  // few entries: the second input's counts stay with its documents.
  struct Case {
    const char* name;
    std::vector<long> first, want;
  } cases[] = {{"too many", {3, 1, 2, 9, 9}, {3, 1, 2, 2, 3}},
               {"too few", {3, 1}, {3, 1, 0, 2, 3}},
               {"as many", {3, 1, 2}, {3, 1, 2, 2, 3}}};
  for (int runs : {0, 1})
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (runs ? ", run reads" : ""));
      runReads = runs;
      Part a = mrgtest::PartA();
      a.numwords = c.first;
      MakeDid("in0", a);
      MakeDid("in1", mrgtest::PartB());
      ASSERT_EQ(Merge({"in0", "in1"}, "out"), 0) << Msgs();
      EXPECT_EQ(Read(P("out.did")).numwords, c.want);
      for (const char* r : {"in0", "in1", "out"}) fs::remove(P(std::string(r) + ".did"));
    }
}

// Over 4096 words the merged index gets the search accelerator that an
// index of all the words gets (the header entries past the stamps too).
TEST_F(Mrg, MergedIndexGetsTheAccelerator) {
  Part a, b;
  a.docs = b.docs = 1;
  for (uint32_t i = 0; i < 2600; i++) {
    a.words["a" + std::to_string(i * 7)] = {{0, Pos(0, 0, 1), 0}};
    b.words["a" + std::to_string(i * 5)] = {{0, Pos(0, 0, 2), 0}};
  }
  MakeDid("a", a);
  MakeDid("b", b);
  ASSERT_EQ(Merge({"a", "b"}, "out"), 0) << Msgs();
  MakeDid("all", Join(a, b));
  auto got = Column(P("out.did"), "FWIDX"), want = Column(P("all.did"), "FWIDX");
  ASSERT_GT(want.size(), 16u);
  ASSERT_EQ(got.size(), want.size());
  for (size_t e = 0; e < want.size(); e++) {
    if (e >= 3 && e <= 7) continue;  // the stamps and the charset
    EXPECT_EQ(got[e], want[e]) << "FWIDX entry " << e;
  }
}

// The streamed append against the encoders' own (FwWrd_append): random
// records in both encodings, large enough to cross the psw 0xFFFE guard.
TEST_F(Mrg, StreamedAppendEqualsTheEncodersAppend) {
  Write("wct.did", kWctDid);
  for (int runs : {0, 1})
    for (const char* desc : {"style.did", "wct.did"}) {
      SCOPED_TRACE(std::string(desc) + (runs ? ", run reads" : ""));
      std::mt19937 rng(7);
      std::vector<std::string> roots;
      for (int i = 0; i < 3; i++) {
        Part p;
        p.docs = 9000;
        auto& v = p.words["w"];
        for (uint32_t d = 0; d < (uint32_t)p.docs; d += 1 + rng() % 3)
          for (uint32_t k = 0, n = 1 + rng() % 4; k < n; k++)
            v.push_back({d, Pos(rng() % 600, rng() % 256, k * 3 + 1), (uint32_t)(rng() & 0xFF)});
        p.words["x" + std::to_string(i)] = {{0, Pos(0, 0, 1), 1}};
        roots.push_back(std::string("r") + std::to_string(i));
        MakeDid(roots.back(), p, P(desc).c_str());
      }
      VDB* out = nullptr;
      ASSERT_EQ(VDB_open_create(gsv, &out, P("m.did").c_str(), 0, VDB_OPEN_RW, P(desc).c_str()), 0);
      std::vector<std::string> names;
      std::vector<const char*> ptrs;
      for (auto& r : roots) names.push_back(P(r + ".did"));
      for (auto& n : names) ptrs.push_back(n.c_str());
      MrgArgs a{};
      a.output_db = out;
      a.inputs = ptrs.data();
      a.input_count = 3;
      a.run_reads = runs;
      ASSERT_EQ(MRG_driver(gsv, &a), 0) << Msgs();

      // The same word through FwWrd_append.
      std::vector<VDB*> in(3);
      std::vector<FwDid> dids(3);
      std::vector<FwDid*> dp;
      std::vector<long> entries(3, 0);
      std::vector<uint32_t> bases = {0, 9000, 18000};
      for (int i = 0; i < 3; i++) {
        ASSERT_EQ(VDB_open(gsv, &in[i], ptrs[i], 0), 0);
        ASSERT_EQ(FwDid_init(gsv, &dids[i], in[i], nullptr, 1), 0);
        dp.push_back(&dids[i]);
      }
      FwDid target;
      ASSERT_EQ(FwDid_init(gsv, &target, out, nullptr, 1), 0);
      FwWrd w;
      FwWrd_reset(&w);
      ASSERT_EQ(FwWrd_append(gsv, &target, &w, dp.data(), entries.data(), bases.data(), 3, nullptr,
                             0, "w"),
                0);
      std::string want((const char*)w.data, w.len), wantAux((const char*)w.aux1, w.aux1len);
      ASSERT_GT(want.size(), 70000u);
      FwWrd_clear(gsv, &w);
      for (VDB* db : in) VDB_close(gsv, db, 0);
      VDB_close(gsv, out, 4);
      const char* post = std::string(desc) == "wct.did" ? "FWCOUNT" : "FWDATA";
      EXPECT_EQ(FirstDiff(Column(P("m.did"), post).at(0), want), "");
      EXPECT_EQ(FirstDiff(Column(P("m.did"), "Qualify").at(0), wantAux), "");
    }
}

// An input whose word table is out of order (a damaged entry) fails the
// merge with a message naming it, in both read modes: merged, its words
// would land in the wrong entries and take the other inputs' postings of
// those words with them.
TEST_F(Mrg, AnInputWhoseWordsAreOutOfOrderFailsTheMerge) {
  MakeDid("a", mrgtest::PartA());
  MakeDid("b", mrgtest::PartB());
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, P("b.did").c_str(), VDB_OPEN_RW), 0) << Msgs();
  int wf = VDBN_id(gsv, db, "FWWORD");
  ASSERT_EQ(VDBF_write_string(gsv, db, wf, 2, ""), 0);  // "apple" of APPLES, Smyth, apple, runs
  VDB_close(gsv, db, 4);
  for (int runs : {0, 1}) {
    SCOPED_TRACE(runs ? "run reads" : "entry by entry");
    runReads = runs;
    msgs.clear();
    EXPECT_LT(Merge({"a", "b"}, runs ? "runs" : "plain"), 0);
    EXPECT_TRUE(Saw(MN_MRG_INPUT_ORDER)) << Msgs();
  }
}

// Run reads leave the merged index's content as it is, but its blocks
// land where the cache's pages send them: once rewritten, as the
// partition merge's optimise rewrites it, the file is the one that
// reading entry by entry gives. Inputs of several runs of words each,
// sharing words, with zones.
TEST_F(Mrg, RunReadsGiveTheSameIndexOnceRewritten) {
  std::mt19937 rng(5);
  std::vector<std::string> roots;
  for (int i = 0; i < 3; i++) {
    Part p;
    p.docs = 400;
    for (int k = 0; k < 2500; k++) {
      auto& v = p.words["w" + std::to_string(rng() % 6000)];
      uint32_t d = rng() % 400;
      if (v.empty() || v.back().doc < d) v.push_back({d, Pos(rng() % 50, rng() % 20, 1), 0});
    }
    p.zones["TITLE"] = {{0, 1, 3}, {7, 5, 9}};
    roots.push_back("in" + std::to_string(i));
    MakeDid(roots.back(), p);
  }
  for (int runs : {0, 1}) {
    runReads = runs;
    std::string out = runs ? "runs" : "plain";
    ASSERT_EQ(Merge(roots, out), 0) << Msgs();
    ASSERT_EQ(VdbOptimize(gsv, P(out + ".did").c_str(), nullptr), 0) << Msgs();
  }
  ExpectSame(Read(P("runs.did")), Read(P("plain.did")));
  int files = 0;
  for (auto& f : fs::directory_iterator(dir)) {
    std::string name = f.path().filename().string();
    if (name.rfind("plain.", 0) != 0) continue;
    std::string ext = name.substr(6);
    EXPECT_EQ(FirstDiff(Bytes(P("runs." + ext)), Bytes(P(name))), "") << ext;
    files++;
  }
  EXPECT_GE(files, 1);
}

// A psw record is copied whole, its documents raised where they lie, only
// when the block-by-block copy would write the same bytes: every block
// kept, and the 0xFFFE guard before a block's FF where the output's
// offsets want it. The output holds `at` bytes before the record.
TEST_F(Mrg, PswRecordsAreCopiedWholeOnlyWhereEveryBlockStands) {
  // Document 2 (u16, low byte first) with one instance, and the same
  // block with a guard.
  const std::string one = std::string("\x02\x00\x01\x02\x03\xFF", 6);
  const std::string guarded = std::string("\x02\x00\x01\x02\x03\xFE\xFF", 7);
  const std::string end = "\xFF\xFF";
  struct Case {
    const char* name;
    std::string in;
    size_t at;
    uint32_t base;
    bool deleted;  // the record's document is deleted
    bool whole;
    std::string out;  // the bytes after the `at` bytes before
  } cases[] = {
      {"raised in place", one + end, 0, 5, false, true, std::string("\x07\x00\x01\x02\x03\xFF", 6)},
      {"guard wanted, none there", one + end, 0xFFFE - 5, 0, false, false, guarded},
      {"guard there, not wanted", guarded + end, 0, 0, false, false, one},
      {"guard there and wanted", guarded + end, 0xFFFE - 5, 0, false, true, guarded},
      {"deleted document", one + std::string("\x03\x00\x04\x05\x06\xFF", 6) + end, 0, 0, true,
       false, std::string("\x03\x00\x04\x05\x06\xFF", 6)},
      {"not closed", one.substr(0, 5), 0, 0, false, false, one.substr(0, 5) + "\xFF"},
  };
  std::vector<uint8_t> del(1, 0x04);  // document 2
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool direct : {true, false}) {
      MrgPost mp;
      mp.init(gsv, true, false, 0, 0);
      ASSERT_TRUE(FwBufReserve(&mp.rec, c.at + 16));
      std::memset(mp.rec.p, 0x55, c.at);
      mp.rec.n = c.at;
      FwWrd w;
      FwWrd_reset(&w);
      w.data = (uint8_t*)c.in.data();
      w.len = (uint32_t)c.in.size();
      const uint8_t* d = c.deleted ? del.data() : nullptr;
      if (direct) {
        EXPECT_EQ(mp.add_whole(w, c.base, d), c.whole);
      } else {
        mp.add(w, c.base, d);
        EXPECT_EQ(FirstDiff(std::string((const char*)mp.rec.p + c.at, mp.rec.n - c.at), c.out), "");
      }
      mp.free();
    }
  }
}

TEST_F(Mrg, PostingsOverTheLimitBecomeAStopWordThatIsNamed) {
  Part a = mrgtest::PartA(), b = mrgtest::PartB();
  for (uint32_t d = 0; d < 2; d++)
    for (uint32_t k = 1; k < 40; k++) b.words["apple"].push_back({d, Pos(k, 0, 1), 0});
  MakeDid("a", a);
  MakeDid("b", b);
  ASSERT_EQ(Merge({"a", "b"}, "out", 0, 100), 0) << Msgs();
  // The warning's first argument is the word (its text names it).
  EXPECT_TRUE(Saw(MN_FW_APPEND_LIMIT)) << Msgs();
  auto words = Column(P("out.did"), "FWWORD");
  auto posts = Column(P("out.did"), "FWDATA");
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] == std::string("apple", 6))
      EXPECT_EQ(posts[i], std::string("\xFF\xFF", 2));  // the stop word
    else
      EXPECT_GT(posts[i].size(), 2u) << words[i];
  }
}

TEST_F(Mrg, RefusalsLeaveTheInputsUntouched) {
  MakeDid("a", mrgtest::PartA());
  Part big;
  big.docs = 40000;
  big.words["z"] = {{39999, Pos(0, 0, 1), 0}};
  MakeDid("big1", big);
  MakeDid("big2", big);
  std::string before = Bytes(P("a.did"));

  MrgArgs none{};
  none.output = "x";
  EXPECT_EQ(MRG_driver(gsv, &none), -2);
  EXPECT_TRUE(Saw(MN_MRG_NO_INPUTS));
  const char* in[] = {"a"};
  MrgArgs noOut{};
  noOut.inputs = in;
  noOut.input_count = 1;
  EXPECT_EQ(MRG_driver(gsv, &noOut), -2);
  EXPECT_TRUE(Saw(MN_MRG_NO_OUTPUT));
  EXPECT_EQ(Merge({"a", "missing"}, "o1"), -2);
  EXPECT_TRUE(Saw(MN_MRG_INPUT_OPEN));
  EXPECT_EQ(Merge({"big1", "big2"}, "o2"), -2);  // 80000 documents
  EXPECT_TRUE(Saw(MN_MRG_DOC_OVERFLOW));
  EXPECT_EQ(Bytes(P("a.did")), before);
}

// A word cluster marks where each group starts by flipping bit 23 of a
// word's entry, so an index with clusters holds fewer than 2^23 words: a
// merge whose output would hold more is refused, naming the output,
// before a cluster is written (an entry past the bit was read back as
// another word's, and its group marks as wrong). A merge without
// clusters is not bound by them. A test limit stands in for the
// 8,388,607 words.
TEST_F(Mrg, AMergeOfMoreWordsThanItsClustersHoldIsRefused) {
  MakeDid("a", mrgtest::PartA());
  MakeDid("b", mrgtest::PartB());
  ASSERT_EQ(Merge({"a", "b"}, "all"), 0) << Msgs();
  long words = long(Column(P("all.did"), "FWWORD").size());
  ASSERT_GT(words, 2);
  struct Guard {
    ~Guard() { MRG_set_test_word_limit(0); }
  } reset;
  struct Row {
    long limit;
    uint32_t flags;
    int rc;
  } rows[] = {{words - 1, 0, -2},
              {words, 0, 0},
              {words - 1, MRG_DEFAULT & ~MRG_CLUSTERS, 0},
              {words - 1, MRG_WORDLIST, -2}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(n);
    msgs.clear();
    MRG_set_test_word_limit(row.limit);
    std::string out = "o" + std::to_string(n++);
    EXPECT_EQ(Merge({"a", "b"}, out, row.flags), row.rc) << Msgs();
    EXPECT_EQ(Saw(MN_MRG_TOO_MANY_WORDS), row.rc != 0) << Msgs();
    if (row.rc == 0) {
      EXPECT_EQ(long(Column(P(out + ".did"), "FWWORD").size()), words);
    }
  }
}

TEST_F(Mrg, PackDropsDeletedDocumentsAndKeepsWordEntries) {
  Part a = mrgtest::PartA();  // 3 documents
  MakeDid("a", a);
  VDB* out = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &out, P("p.did").c_str(), 0, VDB_OPEN_RW, P("style.did").c_str()),
            0);
  uint8_t deleted[1] = {0x1};  // document 0
  std::string in = P("a");
  PpckArgs k{};
  k.input = in.c_str();
  k.output_db = out;
  k.deleted = deleted;
  k.ddd_stamp = 5;
  k.did_stamp = 6;
  ASSERT_EQ(PPCK_driver(gsv, &k), 0) << Msgs();
  VDB_close(gsv, out, 4);
  Part got = Read(P("p.did"));
  EXPECT_EQ(got.docs, 2);
  // Entries keep their numbers: "Smith" (document 0 only) stays, empty.
  EXPECT_EQ(Column(P("p.did"), "FWWORD"), Column(P("a.did"), "FWWORD"));
  EXPECT_EQ(Column(P("p.did"), "CASEDEX"), Column(P("a.did"), "CASEDEX"));
  EXPECT_TRUE(got.words["Smith"].empty());
  EXPECT_EQ(got.words["apple"], (std::vector<Inst>{{1, Pos(0, 0, 4), 3}}));
  EXPECT_EQ(got.words["Apple"], (std::vector<Inst>{{0, Pos(0, 0, 1), 4}}));
  EXPECT_EQ(got.zones["TITLE"], (std::vector<Span>{{1, 5, 9}}));
  EXPECT_EQ(got.numwords.size(), 2u);

  PpckArgs noList{};
  noList.input = in.c_str();
  noList.output_db = out;
  EXPECT_EQ(PPCK_driver(gsv, &noList), -2);
  EXPECT_TRUE(Saw(MN_PPCK_NO_DELETED));
}

// A word the pack left without documents keeps the pack's record through
// a merge of that index alone (a rewrite) and does not turn into a stop
// word: merged once more with an index where a document holds the word,
// that document is its posting; both encodings, both read modes.
TEST_F(Mrg, AWordPackedAwayIsNoStopWordInLaterMerges) {
  Write("wct.did", kWctDid);
  Part a, b;
  a.docs = 2;
  a.words["Smith"] = {{0, Pos(0, 0, 3), 6}};
  a.words["apple"] = {{1, Pos(0, 0, 4), 3}};
  b.docs = 1;
  b.words["Smith"] = {{0, Pos(0, 0, 2), 1}};
  struct Case {
    const char* desc;
    const char* postings;
    std::string packed;  // the record of a word without documents
  } cases[] = {{"style.did", "FWDATA", std::string("\xFF\xFF\xFF\xFF", 4)},
               {"wct.did", "FWCOUNT", std::string("\xFF\xFF\x03", 3)}};
  for (const Case& k : cases) {
    std::string root = std::string(k.desc).substr(0, 3);
    MakeDid(root + "a", a, P(k.desc).c_str());
    MakeDid(root + "b", b, P(k.desc).c_str());
    VDB* out = nullptr;
    ASSERT_EQ(VDB_open_create(gsv, &out, P(root + "p.did").c_str(), 0, VDB_OPEN_RW,
                              P(k.desc).c_str()),
              0);
    uint8_t deleted[1] = {0x1};  // document 0, Smith's only one
    std::string in = P(root + "a");
    PpckArgs pk{};
    pk.input = in.c_str();
    pk.output_db = out;
    pk.deleted = deleted;
    ASSERT_EQ(PPCK_driver(gsv, &pk), 0) << Msgs();
    VDB_close(gsv, out, 4);
    auto smith = [&](const std::string& did) {
      auto words = Column(P(did), "FWWORD"), posts = Column(P(did), k.postings);
      for (size_t i = 0; i < words.size(); i++)
        if (words[i] == std::string("Smith", 6)) return posts.at(i);
      return std::string("(none)");
    };
    ASSERT_EQ(smith(root + "p.did"), k.packed) << k.desc;
    for (int runs : {0, 1}) {
      SCOPED_TRACE(std::string(k.desc) + (runs ? ", run reads" : ", entry reads"));
      runReads = runs;
      std::string once = root + "once" + std::to_string(runs),
                  twice = root + "twice" + std::to_string(runs);
      ASSERT_EQ(Merge({root + "p"}, once, 0, 0, k.desc), 0) << Msgs();
      EXPECT_EQ(smith(once + ".did"), k.packed);
      ASSERT_EQ(Merge({once, root + "b"}, twice, 0, 0, k.desc), 0) << Msgs();
      EXPECT_FALSE(Saw(MN_FW_APPEND_STOP)) << Msgs();
      EXPECT_EQ(Read(P(twice + ".did")).words["Smith"], (std::vector<Inst>{{1, 2, 1}}));
    }
  }
}

TEST_F(Mrg, PackDropsPostingsOfDocumentsThePartitionDoesNotHold) {
  // A damaged index: words whose postings name documents past its count.
  Part a = mrgtest::PartA();  // 3 documents
  a.words["stray"] = {{3, Pos(0, 0, 2), 7}, {40, Pos(0, 0, 1), 8}};
  a.words["apple"].push_back({60000, Pos(0, 0, 1), 9});
  MakeDid("a", a);
  VDB* out = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &out, P("p.did").c_str(), 0, VDB_OPEN_RW, P("style.did").c_str()),
            0);
  std::vector<uint8_t> deleted(1, 0x1);  // document 0; the vector covers the partition
  std::string in = P("a");
  PpckArgs k{};
  k.input = in.c_str();
  k.output_db = out;
  k.deleted = deleted.data();
  ASSERT_EQ(PPCK_driver(gsv, &k), 0) << Msgs();
  VDB_close(gsv, out, 4);
  Part got = Read(P("p.did"));
  EXPECT_EQ(got.docs, 2);
  EXPECT_TRUE(got.words["stray"].empty());
  EXPECT_EQ(got.words["apple"], (std::vector<Inst>{{1, Pos(0, 0, 4), 3}}));
  EXPECT_EQ(got.words["Apple"], (std::vector<Inst>{{0, Pos(0, 0, 1), 4}}));
}

class Pmrg : public Mrg {
 protected:
  int Run(std::vector<std::string> roots, std::string out, int pack = 0, PrtiArgs* prti = nullptr,
          int optimise = 0) {
    std::vector<std::string> names;
    for (auto& r : roots) names.push_back(P(r));
    std::vector<const char*> ptrs;
    for (auto& n : names) ptrs.push_back(n.c_str());
    outName = P(out);
    std::string style = P("style");
    PmrgArgs a{};
    a.output = outName.data();
    a.style = style.c_str();
    a.inputs = ptrs.data();
    a.input_count = (int)ptrs.size();
    a.pack = pack;
    a.prti = prti;
    a.optimise = optimise;
    int rc = PMRG_startup(gsv, &a);
    if (rc == 0) rc = PMRG_driver(gsv, &a);
    if (rc == 0) rc = PMRG_shutdown(gsv, &a);
    return rc;
  }
  std::string outName;
  std::vector<uint32_t> Keys(const std::string& root) {
    VDB* db = nullptr;
    std::vector<uint32_t> runs;
    if (VDB_open(gsv, &db, P(root + ".ddd").c_str(), 0) < 0) return runs;
    void* buf = nullptr;
    long len = 0;
    if (VDBN_num_entries(gsv, db, "_DOCIDX") > 0 &&
        VDBF_read_alloc(gsv, db, VDBN_id(gsv, db, "_DOCIDX"), 0, &buf, &len) == 0) {
      PRTI_keys_decode(static_cast<const uint8_t*>(buf), len, &runs);
      VDBF_read_free(gsv, &buf);
    }
    VDB_close(gsv, db, 0);
    return runs;
  }
  std::vector<std::string> Titles(const std::string& root) {
    std::vector<std::string> t;
    VDB* db = nullptr;
    if (VDB_open(gsv, &db, P(root + ".ddd").c_str(), 0) < 0) return t;
    for (long i = 0; i < VDBN_num_entries(gsv, db, "TITLE"); i++)
      t.push_back(ReadText(db, "TITLE", i));
    VDB_close(gsv, db, 0);
    return t;
  }
};

TEST_F(Pmrg, MergesTwoPartitionsIntoANewOne) {
  MakePartition("p1", mrgtest::PartA(), 1);
  MakePartition("p2", mrgtest::PartB(), 4);
  ASSERT_EQ(Run({"p1", "p2"}, "m"), 0) << Msgs();
  ExpectSame(Read(P("m.did")), Join(mrgtest::PartA(), mrgtest::PartB()));
  EXPECT_EQ(Keys("m"), (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(Titles("m"), (std::vector<std::string>{"p1-0", "p1-1", "p1-2", "p2-0", "p2-1"}));
  // The databases belong together: the ddd stamp is the did's.
  VDB *ddd = nullptr, *did = nullptr;
  ASSERT_EQ(VDB_open(gsv, &ddd, P("m.ddd").c_str(), 0), 0);
  ASSERT_EQ(VDB_open(gsv, &did, P("m.did").c_str(), 0), 0);
  uint32_t ds = 0;
  FW_read_dddstamp(gsv, did, &ds);
  EXPECT_EQ((uint32_t)ReadInt(ddd, "_DDDSTAMP", 0), ds);
  VDB_close(gsv, ddd, 0);
  VDB_close(gsv, did, 0);
  EXPECT_TRUE(fs::exists(P("p1.did")));
  EXPECT_TRUE(fs::exists(P("p2.ddd")));
}

TEST_F(Pmrg, InPlaceMergeKeepsTheOldDatabasesAside) {
  MakePartition("p1", mrgtest::PartA(), 1);
  MakePartition("p2", mrgtest::PartB(), 4);
  ASSERT_EQ(Run({"p1", "p2"}, "p1"), 0) << Msgs();
  ExpectSame(Read(P("p1.did")), Join(mrgtest::PartA(), mrgtest::PartB()));
  ExpectSame(Read(P("_pmerge_.did")), mrgtest::PartA());
  EXPECT_EQ(Titles("_pmerge_").size(), 3u);
  EXPECT_EQ(Titles("p1").size(), 5u);
}

TEST_F(Pmrg, PackDropsDeletedDocumentsPostings) {
  MakePartition("p1", mrgtest::PartA(), 1);
  Delete("p1", {0});
  ASSERT_EQ(Run({"p1"}, "k", 1), 0) << Msgs();
  Part got = Read(P("k.did"));
  // Documents keep their places beside the document data.
  EXPECT_TRUE(got.words["Smith"].empty());
  EXPECT_EQ(got.words["apple"], (std::vector<Inst>{{2, Pos(0, 0, 4), 3}}));
  EXPECT_EQ(got.words["Apple"], (std::vector<Inst>{{1, Pos(0, 0, 1), 4}}));
  EXPECT_EQ(Titles("k"), (std::vector<std::string>{"", "p1-1", "p1-2"}));

  // Every document deleted: nothing is made, and that is success.
  Delete("p1", {1, 2});
  ASSERT_EQ(Run({"p1"}, "k2", 1), 0) << Msgs();
  EXPECT_EQ(outName.c_str()[0], 0);
  EXPECT_FALSE(fs::exists(P("k2.ddd")));
  EXPECT_FALSE(fs::exists(P("k2.did")));
}

TEST_F(Pmrg, PackKeepsOnlyPostingsOfTheDocumentsTheDataHolds) {
  // The word index says 20 documents where the document data holds 3.
  MakePartition("p1", mrgtest::PartA(), 1);
  Delete("p1", {0});
  Part a = mrgtest::PartA();
  a.docs = 20;
  a.words["stray"] = {{17, Pos(0, 0, 2), 7}};
  fs::remove(P("p1.did"));
  MakeDid("p1", a);
  ASSERT_EQ(Run({"p1"}, "k", 1), 0) << Msgs();
  Part got = Read(P("k.did"));
  EXPECT_TRUE(got.words["stray"].empty());
  EXPECT_EQ(got.words["apple"], (std::vector<Inst>{{2, Pos(0, 0, 4), 3}}));
  EXPECT_EQ(got.words["Apple"], (std::vector<Inst>{{1, Pos(0, 0, 1), 4}}));
  EXPECT_EQ(Titles("k"), (std::vector<std::string>{"", "p1-1", "p1-2"}));
}

TEST_F(Pmrg, AnInputWhoseWordIndexAndDocumentDataDisagreeIsRefused) {
  // The first input's word index counts other documents than its data
  // holds (3): every later input's postings would be raised by one count
  // and its fields by the other, each document's words landing on
  // another document's fields.
  for (long words : {2L, 5L}) {
    SCOPED_TRACE(words);
    MakePartition("p1", mrgtest::PartA(), 1);
    MakePartition("p2", mrgtest::PartB(), 4);
    VDB* did = nullptr;
    ASSERT_EQ(VDB_open(gsv, &did, P("p1.did").c_str(), VDB_OPEN_RW), 0);
    ASSERT_EQ(FW_write_numdocs(gsv, did, words), 0);
    VDB_close(gsv, did, 4);
    std::string before = Bytes(P("p2.did"));
    msgs.clear();
    EXPECT_EQ(Run({"p1", "p2"}, "m"), -2);
    EXPECT_TRUE(Saw(MN_PMRG_DOC_COUNTS)) << Msgs();
    EXPECT_FALSE(fs::exists(P("m.ddd")));
    EXPECT_FALSE(fs::exists(P("m.did")));
    EXPECT_EQ(Bytes(P("p2.did")), before);
    EXPECT_EQ(Titles("p1").size(), 3u);
  }
}

TEST_F(Pmrg, PartitionInfoIsWrittenBeforeTheOptimise) {
  MakePartition("p1", mrgtest::PartA(), 1);
  MakePartition("p2", mrgtest::PartB(), 4);
  std::string base = P("parts");
  std::string p1 = P("p1"), p2 = P("p2");
  const char* both[] = {p1.c_str(), p2.c_str(), nullptr};
  PrtiArgs c{};
  c.pdd = base.c_str();
  c.add_list = both;
  c.create = PRTI_CREATE;
  c.id_mode = PRTI_NO_IDS;
  ASSERT_EQ(PRTI_driver(gsv, &c), 0) << Msgs();
  PrtiArgs u{};
  u.pdd = base.c_str();
  u.id_mode = PRTI_NO_IDS;
  ASSERT_EQ(Run({"p1", "p2"}, "m", 0, &u, 1), 0) << Msgs();
  VDB* pdd = nullptr;
  ASSERT_EQ(VDB_open(gsv, &pdd, P("parts.pdd").c_str(), 0), 0);
  std::vector<std::string> paths;
  for (long i = 0; i < VDBN_num_entries(gsv, pdd, "_PDD_PARTPATH"); i++)
    paths.push_back(ReadText(pdd, "_PDD_PARTPATH", i));
  VDB_close(gsv, pdd, 0);
  EXPECT_EQ(paths, (std::vector<std::string>{"", "", P("m")}));
  ExpectSame(Read(P("m.did")), Join(mrgtest::PartA(), mrgtest::PartB()));
  EXPECT_EQ(Keys("m"), (std::vector<uint32_t>{1, 5}));
}

TEST_F(Pmrg, BadArgumentsAndAFailedStepLeaveNothingNew) {
  MakePartition("p1", mrgtest::PartA(), 1);
  MakePartition("p2", mrgtest::PartB(), 4);
  std::string out = P("m"), style = P("style"), p1 = P("p1");
  const char* in[] = {p1.c_str()};
  struct Case {
    const char* name;
    char* output;
    const char* style;
    const char* const* inputs;
    const char* packed;
    int count;
    int msg;
  } cases[] = {
      {"no inputs", out.data(), style.c_str(), nullptr, nullptr, 1, MN_PMRG_NO_INPUTS},
      {"count 0", out.data(), style.c_str(), in, nullptr, 0, MN_PMRG_NO_INPUTS},
      {"both forms", out.data(), style.c_str(), in, "x\0", 1, MN_PMRG_BOTH_NAMES},
      {"no output", nullptr, style.c_str(), in, nullptr, 1, MN_PMRG_NO_OUTPUT},
      {"no style", out.data(), nullptr, in, nullptr, 1, MN_PMRG_NO_STYLE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    msgs.clear();
    PmrgArgs a{};
    a.output = c.output;
    a.style = c.style;
    a.inputs = c.inputs;
    a.packed_inputs = c.packed;
    a.input_count = c.count;
    EXPECT_EQ(PMRG_driver(gsv, &a), -2);
    EXPECT_TRUE(Saw(c.msg)) << Msgs();
  }
  for (StepSite step :
       {StepSite::PMRG_MERGE_CREATED, StepSite::PMRG_MERGE_WORDS, StepSite::PMRG_MERGE_FIELDS}) {
    SCOPED_TRACE(STEP_name(step));
    {
      zeltest::StepStop stop(step);
      EXPECT_EQ(Run({"p1", "p2"}, "m"), -2);
    }
    EXPECT_FALSE(fs::exists(P("m.ddd")));
    EXPECT_FALSE(fs::exists(P("m.did")));
    ExpectSame(Read(P("p1.did")), mrgtest::PartA());
  }
}

}  // namespace
