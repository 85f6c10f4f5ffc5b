// Searching partitions that the mkpart program built from documents: the
// query text through the parser and the binder, prepared retrieval over
// the session's partitions, and the ranked hits with their scores; field
// filters over the partitions' document data and over document fields
// computed from queries.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/files/vct_contract.h"
#include "engine/index/dfld.h"
#include "engine/query/evprog.h"
#include "engine/query/retpart.h"
#include "engine/storage/vdb.h"
#include "tests/support/retrieval.h"

namespace {

using zeltest::Ranked;

std::string filler(int n) { return zeltest::Filler(n, "filler"); }

class Search : public zeltest::RetrievalTest {
 protected:
  Search() : RetrievalTest("search") {}
  void SetUp() override {
    for (const char* f : {"style.ddd", "style.did", "html.dft"})
      std::filesystem::copy_file(std::string(ZEL_TEST_FIXTURES) + "/index/style/" + f, dir.P(f));
    RetrievalTest::SetUp();
  }
  // mkpart over the documents (files taken in name order); `fields` are
  // written into the document data afterwards (field, values by document);
  // then opened.
  using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;
  Partition* Mkpart(const std::string& name, const std::vector<std::string>& docs,
                    const Fields& fields = {}) {
    std::string in = dir.P(name + "_docs");
    std::filesystem::create_directory(in);
    for (size_t i = 0; i < docs.size(); i++)
      dir.Write(name + "_docs/d" + std::to_string(100 + i) + ".txt", docs[i] + "\n");
    std::string cmd = std::string(ZEL_MKPART) + " -q " + dir.P("style") + " " + dir.P(name) + " " +
                      in + " > " + dir.P("out.txt") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << dir.Read("out.txt");
    if (!fields.empty()) {
      VDB* ddd = nullptr;
      EXPECT_EQ(VDB_open(gsv, &ddd, dir.P(name + ".ddd").c_str(), VDB_OPEN_RW), 0) << k.log.Text();
      for (const auto& [field, values] : fields)
        for (size_t i = 0; ddd && i < values.size(); i++)
          EXPECT_EQ(VDBN_write_printed(gsv, ddd, field.c_str(), long(i), values[i].c_str()), 0)
              << field << k.log.Text();
      if (ddd) VDB_close(gsv, ddd, VCT_SYNC_COMMIT);
    }
    return OpenPart(name);
  }
  Ranked Run(const char* q) {
    PretSpec spec;
    spec.carda = spec.score_carda = Carda(q);
    Pret* s = nullptr;
    EXPECT_EQ(PretCreate(gsv, &s, &spec), 0) << k.log.Text();
    if (!s) return {};
    EXPECT_EQ(RetrievalTest::Run(s), 0) << k.log.Text();
    Ranked r = Read(s);
    intptr_t progress = 0;
    PretGetInfo(s, PRET_I_PROGRESS, &progress);
    EXPECT_EQ(progress, 100);
    PretDestroy(gsv, s);
    return r;
  }
  Ranked RunCarda(CrdTopHandle h) {
    PretSpec spec;
    spec.carda = spec.score_carda = h;
    return RetrievalTest::Search(spec);
  }
};

TEST_F(Search, WordsRankByAccrualOverAPartitionFromMkpart) {
  Partition* p = Mkpart("p1", {"cat dog", "cat" + filler(99), "dog" + filler(9), filler(5)});
  ASSERT_NE(p, nullptr);
  uint32_t f = p->first;
  EXPECT_EQ(Run("cat Accrue dog"), (Ranked{{f, 75}, {f + 2, 50}, {f + 1, 50}}));
  EXPECT_EQ(Run("cat And dog"), (Ranked{{f, 100}}));
  // A word alone scores its density: once in 2 words 100, once in 100 words 97.
  EXPECT_EQ(Run("Cat"), (Ranked{{f, 100}, {f + 1, 97}})) << "a word matches in any case";
  EXPECT_TRUE(Run("cow").empty());
}

// -c and -m are mkpart's own and take plain numbers (0: the default); any
// other value is named with the usage, exit 1, and no partition is made.
TEST_F(Search, MkpartRefusesBadCounts) {
  std::filesystem::create_directory(dir.P("in"));
  dir.Write("in/d.txt", "apple\n");
  for (const char* opt : {"-c", "-m"})
    for (const char* bad : {"-5", "ten", "64M", " 8", "0x10", "4294967296", "99999999999999999999", ""}) {
      std::string cmd = std::string(ZEL_MKPART) + " -q " + opt + " '" + bad + "' " + dir.P("style") +
                        " " + dir.P("bad") + " " + dir.P("in") + " > " + dir.P("out.txt") + " 2>&1";
      int rc = std::system(cmd.c_str());
      EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << opt << " " << bad;
      EXPECT_NE(dir.Read("out.txt").find(std::string("mkpart: bad number for ") + opt + ": \"" + bad +
                                         "\"\nusage: mkpart "),
                std::string::npos)
          << dir.Read("out.txt");
      EXPECT_FALSE(std::filesystem::exists(dir.P("bad.ddd"))) << opt << " " << bad;
    }
  for (const char* good : {"-c 0 -m 0", "-c 20000 -m 4294967295", "-c 16384 -m 007"}) {
    std::string cmd = std::string(ZEL_MKPART) + " -q " + good + " " + dir.P("style") + " " +
                      dir.P("good") + " " + dir.P("in") + " > " + dir.P("out.txt") + " 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << good << ": " << dir.Read("out.txt");
    // mkpart's own -c, not the engine's character map
    EXPECT_EQ(dir.Read("out.txt").find("Error"), std::string::npos) << good << ": " << dir.Read("out.txt");
    EXPECT_NE(dir.Read("out.txt").find("docs\t1\n"), std::string::npos) << dir.Read("out.txt");
  }
}

TEST_F(Search, PhrasesPrefixesAndTwoPartitions) {
  Partition* a = Mkpart("a", {"the quick brown fox", "brown quick fox", "quickly done"});
  Partition* b = Mkpart("b", {"a quick brown dog"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Run("quick brown"), (Ranked{{b->first, 100}, {a->first, 100}}))
      << "the later partition first on equal scores";
  Ranked q = Run("quick*");
  EXPECT_EQ(q.size(), 4u);
}

// A filter carda of field, operator and value.
CrdTopHandle FilterCarda(_GsvRec* gsv, const char* field, OpCode op, const char* value) {
  CrdTopHandle h = 0;
  EXPECT_EQ(CRD_filter_create(gsv, nullptr, nullptr, op, field, value, &h), 0);
  return h;
}

class FieldSearch : public Search {
 protected:
  void SetUp() override {
    Search::SetUp();
    p = Mkpart("p1", {"cat dog", "cat" + filler(99), "dog" + filler(9), filler(5)},
               {{"TITLE", {"Cats and dogs", "cat tales", "Dog days", ""}}});
    ASSERT_NE(p, nullptr);
    f = p->first;
  }
  Partition* p = nullptr;
  uint32_t f = 0;
};

TEST_F(FieldSearch, FiltersTestTheDocumentData) {
  EXPECT_EQ(Run("_DOCID > 2"), (Ranked{{f + 3, 100}, {f + 2, 100}})) << "mkpart numbers from 1";
  EXPECT_EQ(Run("cat And _DOCID >= 2"), (Ranked{{f + 1, 100}}));
  EXPECT_EQ(Run("cat Accrue _DOCID = 1"), (Ranked{{f, 75}, {f + 1, 50}}))
      << "the filter counts as evidence of its own under Accrue";
  EXPECT_EQ(Run("TITLE Starts cat"), (Ranked{{f + 1, 100}, {f, 100}})) << "texts ignore case";
  EXPECT_EQ(RunCarda(FilterCarda(gsv, "TITLE", static_cast<OpCode>(TPOP_STARTS | OP_CASE), "cat")),
            (Ranked{{f + 1, 100}}))
      << "unless the filter has Case";
  EXPECT_EQ(RunCarda(FilterCarda(gsv, "_DOCID", static_cast<OpCode>(TPOP_EQ | OP_NOT), "2")),
            (Ranked{{f + 3, 100}, {f + 2, 100}, {f, 100}}));
  k.log.Clear();
  EXPECT_TRUE(Run("NOSUCH = 1").empty());
  EXPECT_EQ(k.log.Text(), "") << "a field the documents lack matches nothing, quietly";
}

// A fixed-width column longer than one read of it, with more distinct
// values than a filter keeps answers for, in long runs and alternating:
// each filter passes exactly the records the database's own filter
// passes over the whole column.
TEST_F(Search, ColumnFiltersPassWhatTheDatabaseFilterPasses) {
  constexpr int kDocs = 2100;
  const char* values[] = {"0",   "-2147483648", "1",   "2",    "3",    "5",    "9",
                          "255", "256",         "512", "768",  "4096", "65280", "16777215",
                          "7",   "1024",        "6",   "2048", "-1",   "8"};
  constexpr int kValues = sizeof values / sizeof values[0];
  std::vector<std::string> docs(kDocs, "cat"), sec(kDocs);
  for (int i = 0; i < kDocs; i++)
    sec[size_t(i)] = values[i < kDocs / 2 ? (i / 40) % kValues : (i * 7 + i / 3) % kValues];
  Partition* p = Mkpart("col", docs, {{"_SECURITY", sec}});
  ASSERT_NE(p, nullptr);
  VDB* ddd = nullptr;
  ASSERT_EQ(VDB_open(gsv, &ddd, dir.P("col.ddd").c_str(), 0), 0) << k.log.Text();
  // The documents the database's filter passes, as hits.
  auto passed = [&](const char* field, OpCode op, const char* value) {
    std::vector<uint8_t> bits(kDocs / 8 + 1), buf(8192);
    EXPECT_EQ(VDBF_filter(gsv, ddd, VDBN_id(gsv, ddd, field), 0, kDocs, int(op), value,
                          bits.data(), buf.data(), long(buf.size()), 5),
              0);
    std::vector<uint32_t> ids;
    for (uint32_t d = 0; d < uint32_t(kDocs); d++)
      if ((bits[d >> 3] >> (d & 7)) & 1) ids.push_back(p->first + d);
    return ids;
  };
  auto found = [&](const char* field, OpCode op, const char* value) {
    std::vector<uint32_t> ids;
    PretSpec spec;
    spec.carda = spec.score_carda = FilterCarda(gsv, field, op, value);
    spec.limit = kDocs;
    for (const auto& [id, score] : RetrievalTest::Search(spec)) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  struct Case {
    const char* field;
    OpCode op;
    const char* value;
  } cases[] = {
      {"_SECURITY", TPOP_SEC, "4294967295"},
      {"_SECURITY", TPOP_SEC, "3"},
      {"_SECURITY", TPOP_SEC, "261"},
      {"_SECURITY", static_cast<OpCode>(TPOP_SEC | OP_NOT), "5"},
      {"_SECURITY", TPOP_GT, "300"},
      {"_DOCID", TPOP_LE, "1500"},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> want = passed(c.field, c.op, c.value);
    EXPECT_FALSE(want.empty()) << c.field << " " << c.value;
    EXPECT_EQ(found(c.field, c.op, c.value), want) << c.field << " " << c.value << k.log.Text();
  }
  VDB_close(gsv, ddd, 0);
}

// A partition of a collection keeps its column filters' bits between
// searches while the collection's descriptor and the databases stay as
// they were: the next search, with its candidates narrowed first or not,
// finds what the first found, where the bits pass every document (then not
// read again) and where they pass some.
TEST_F(Search, KeptFilterBitsAnswerTheNextSearchAsTheFirst) {
  Partition* p = Mkpart("kept", {"cat", "dog", "cat dog", "bird", "cat bird", "dog"},
                        {{"_SECURITY", {"0", "1", "2", "3", "4", "5"}}});
  ASSERT_NE(p, nullptr);
  ZelCollectionRec coll{};
  coll.pdd_stamp_ns = 1;
  p->collection = &coll;
  struct Case {
    const char* q;
    size_t hits;
    bool all;  // the kept bits pass every document
  } cases[] = {
      {"_SECURITY >= 0", 6, true},
      {"cat And _SECURITY >= 0", 3, true},
      {"_SECURITY <= 2", 3, false},
      {"cat And _SECURITY <= 2", 2, false},
      {"(cat Or bird) And _SECURITY > 1", 3, false},
  };
  for (const Case& c : cases) {
    Ranked first = Run(c.q);
    EXPECT_EQ(first.size(), c.hits) << c.q << k.log.Text();
    const EvPart* view = RetPartView(gsv, p);
    ASSERT_NE(view, nullptr);
    ASSERT_FALSE(view->kept.empty()) << c.q;
    EXPECT_EQ(view->kept.back().all, c.all) << c.q;
    EXPECT_EQ(Run(c.q), first) << c.q << ": from the kept bits";
  }
  // The session's security narrows the candidates before the filter does.
  char name[16] = "$SECURITY";
  ASSERT_EQ(DfldInitSecurity(gsv, name, sizeof name, 3, nullptr), 0) << k.log.Text();
  for (auto [filter, hits] : {std::pair{"_SECURITY >= 0", 4u}, {"_SECURITY >= 2", 2u}}) {
    PretSpec spec;
    spec.filter = filter;
    Ranked first = RetrievalTest::Search(spec);
    EXPECT_EQ(first.size(), hits) << filter << ": levels 4 and 5 are not admitted";
    EXPECT_EQ(RetrievalTest::Search(spec), first) << filter << ": from the kept bits";
  }
  EXPECT_EQ(DfldUnbind(gsv, name), 0);
  RetPartForget(gsv);
  p->collection = nullptr;
}

TEST_F(FieldSearch, PartitionNameSelectsWholePartitions) {
  Partition* q = Mkpart("q2", {"cat", "bird"});
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Run("cat And _PARTNAME = q2"), (Ranked{{q->first, 100}}));
  EXPECT_EQ(Run("_PARTNAME = p1").size(), 4u);
  EXPECT_TRUE(Run("_PARTNAME = nowhere").empty());
}

// The collection's partition descriptor decides a filter for a whole
// partition from the partition's own value of a field, or from the least
// and greatest values of its documents. This descriptor disagrees with the
// documents (their _DOCID are 1..4), so its answers show.
class PartitionInfo : public FieldSearch {
 protected:
  void SetUp() override {
    FieldSearch::SetUp();
    dir.Write("parts.desc", R"($control: 1
descriptor:
{
  data-table: pd1
  {
    varwidth: _PDD_PARTNAME	pd2
      /indexed = yes
  }
  data-table: pdf
  {
    varwidth: _PDD_VALID	pdv
    varwidth: REGION	pdv
    fixwidth: _DOCID_MI	4 unsigned-integer
    fixwidth: _DOCID_MX	4 unsigned-integer
  }
}
$$
)");
    pdd = dir.P("parts.pdd");
    coll.pdd_name = pdd.data();
    p->collection = &coll;
  }
  void TearDown() override {
    p->collection = nullptr;
    FieldSearch::TearDown();
  }
  // Entry 0 for p1: REGION "north", _DOCID from 100 to 200, the fields
  // named valid; written by another session (a partition update), or by
  // `in`.
  void WriteEntry(std::initializer_list<const char*> valid, _GsvRec* in = nullptr) {
    zeltest::Kernel writer{ZelQueryPackages};
    _GsvRec* gsv = in ? in : writer.gsv;
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open_create(gsv, &db, pdd.c_str(), 1, VDB_OPEN_RW, dir.P("parts.desc").c_str()),
              0)
        << writer.log.Text();
    unsigned char bits[8] = {};
    for (const char* f : valid) {
      int id = VDBN_id(gsv, db, f);
      bits[id / 8] |= static_cast<unsigned char>(1u << (id % 8));
    }
    EXPECT_EQ(VDBN_write_string(gsv, db, "_PDD_PARTNAME", 0, "p1"), 0);
    EXPECT_EQ(VDBN_write_string(gsv, db, "REGION", 0, "north"), 0);
    EXPECT_EQ(VDBN_write_integer(gsv, db, "_DOCID_MI", 0, 100), 0);
    EXPECT_EQ(VDBN_write_integer(gsv, db, "_DOCID_MX", 0, 200), 0);
    EXPECT_EQ(VDBN_write_entry(gsv, db, "_PDD_VALID", 0, bits, sizeof bits), 0);
    VDB_close(gsv, db, VCT_SYNC_COMMIT);
  }
  std::string pdd;
  ZelCollectionRec coll{};
};

TEST_F(PartitionInfo, DecidesWholePartitionsFromValuesAndRanges) {
  WriteEntry({"REGION", "_DOCID_MI", "_DOCID_MX"});
  struct Case {
    const char* query;
    size_t hits;
  } cases[] = {
      {"REGION = north", 4},                      // the partition's value passes: every document
      {"REGION = south", 0}, {"_DOCID > 50", 4},  // the whole range passes
      {"_DOCID >= 100", 4},  {"_DOCID <= 200", 4},
      {"_DOCID < 50", 0},  // no value of the range can pass
      {"_DOCID > 200", 0},   {"_DOCID = 3", 0},
      {"_DOCID < 150", 4},  // part of the range passes: the documents decide
      {"_DOCID = 150", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.query).size(), c.hits) << c.query;
  EXPECT_TRUE(
      RunCarda(FilterCarda(gsv, "_DOCID", static_cast<OpCode>(TPOP_GT | OP_NOT), "50")).empty())
      << "Not of a test every value passes";
  EXPECT_EQ(
      RunCarda(FilterCarda(gsv, "_DOCID", static_cast<OpCode>(TPOP_LT | OP_NOT), "50")).size(), 4u);
  EXPECT_EQ(Run("cat And REGION = north").size(), 2u);
}

TEST_F(PartitionInfo, OnlyFieldsMarkedValidDecideAndAChangedDescriptorIsReadAgain) {
  WriteEntry({"_DOCID_MI"});
  EXPECT_EQ(Run("REGION = north").size(), 0u) << "not valid: the documents (without REGION) decide";
  EXPECT_EQ(Run("_DOCID > 50").size(), 0u) << "half a range decides nothing";
  WriteEntry({"REGION"});
  auto t = std::filesystem::last_write_time(pdd);
  std::filesystem::last_write_time(pdd, t + std::chrono::seconds(2));
  EXPECT_EQ(Run("REGION = north").size(), 4u);
  WriteEntry({}, gsv);
  EXPECT_EQ(Run("REGION = north").size(), 0u) << "rewritten by this session between searches";
}

// The answers are kept while the descriptor's stamp and the database write
// count stay the same; a write by another session of the process may not
// change the stamp within one tick of the file clock, so it must change
// the count.
TEST_F(PartitionInfo, AWriteByAnotherSessionChangesTheWriteCountTheAnswersAreKeptBy) {
  WriteEntry({"REGION"});
  EXPECT_EQ(Run("REGION = north").size(), 4u);
  uint64_t before = VDB_write_count(gsv);
  WriteEntry({});  // another session: its own kernel record
  EXPECT_NE(VDB_write_count(gsv), before);
}

TEST_F(FieldSearch, DocumentFieldsComputeTheirQueriesOverThePartition) {
  char cats[] = "$CATS", score[] = "$SCORE";
  DfldBinding b{};
  b.kind = DFLD_KIND_EVAL;
  b.query = reinterpret_cast<void*>(static_cast<uintptr_t>(Carda("cat")));
  ASSERT_EQ(DfldBind(gsv, cats, &b), 0) << k.log.Text();
  b.kind = DFLD_KIND_STORED;
  b.width = 8;
  b.query = reinterpret_cast<void*>(static_cast<uintptr_t>(Carda("cat Accrue dog")));
  ASSERT_EQ(DfldBind(gsv, score, &b), 0) << k.log.Text();
  EXPECT_EQ(RunCarda(FilterCarda(gsv, cats, TPOP_EQ, "1")), (Ranked{{f + 1, 100}, {f, 100}}));
  EXPECT_EQ(RunCarda(FilterCarda(gsv, cats, TPOP_EQ, "0")), (Ranked{{f + 3, 100}, {f + 2, 100}}))
      << "the value 0 passes: the field's bits inverted";
  EXPECT_EQ(RunCarda(FilterCarda(gsv, cats, TPOP_LE, "1")).size(), 4u) << "both values pass";
  EXPECT_TRUE(RunCarda(FilterCarda(gsv, cats, TPOP_GT, "1")).empty()) << "neither passes";
  EXPECT_EQ(RunCarda(FilterCarda(gsv, score, TPOP_GT, "60")), (Ranked{{f, 100}}));
  EXPECT_EQ(RunCarda(FilterCarda(gsv, score, TPOP_EQ, "50")), (Ranked{{f + 2, 100}, {f + 1, 100}}))
      << "the stored scores are read again";
  EXPECT_EQ(DfldUnbind(gsv, cats), 0);
  EXPECT_EQ(DfldUnbind(gsv, score), 0);
}

TEST_F(FieldSearch, SortsByTextsAndComputedFields) {
  SortKey key;
  std::snprintf(key.field, sizeof key.field, "%s", "TITLE");
  PretSpec spec;
  spec.carda = spec.score_carda = Carda("cat Or dog");
  spec.keys = &key;
  spec.nkeys = 1;
  EXPECT_EQ(RetrievalTest::Search(spec), (Ranked{{f, 100}, {f + 1, 100}, {f + 2, 100}}))
      << "titles in the session's collating order: Cats, cat, Dog";
  char score[] = "$SCORE";
  DfldBinding b{};
  b.kind = DFLD_KIND_EVAL;
  b.width = 8;
  b.query = reinterpret_cast<void*>(static_cast<uintptr_t>(Carda("cat Accrue dog")));
  ASSERT_EQ(DfldBind(gsv, score, &b), 0) << k.log.Text();
  std::snprintf(key.field, sizeof key.field, "%s", score);
  key.flags = SORT_K_DESC;
  EXPECT_EQ(RetrievalTest::Search(spec), (Ranked{{f, 100}, {f + 2, 100}, {f + 1, 100}}))
      << "75 first, then the two 50s newest first";
  EXPECT_EQ(DfldUnbind(gsv, score), 0);
}

TEST_F(Search, SecurityFieldAdmitsByLevelAndGroup) {
  // 0 admits everyone, the top bit no one, bits 8..23 are groups, else a level.
  Partition* p =
      Mkpart("s", {"cat", "cat", "cat", "cat"}, {{"_SECURITY", {"0", "-2147483648", "5", "256"}}});
  ASSERT_NE(p, nullptr);
  uint32_t f = p->first;
  struct Case {
    uint32_t mask;
    Ranked hits;
  } cases[] = {
      {3, {{f, 100}}},
      {0x105, {{f + 3, 100}, {f + 2, 100}, {f, 100}}},
      {0x200, {{f, 100}}},
  };
  for (const Case& c : cases) {
    char name[16] = "";
    ASSERT_EQ(DfldInitSecurity(gsv, name, sizeof name, c.mask, nullptr), 0) << k.log.Text();
    ASSERT_EQ(name[0], '#');
    EXPECT_EQ(RunCarda(FilterCarda(gsv, name, TPOP_EQ, "1")), c.hits) << c.mask;
    EXPECT_EQ(DfldUnbind(gsv, name), 0);
  }
  char none[16] = "";
  EXPECT_EQ(DfldInitSecurity(gsv, none, sizeof none, 0xFFFFFFFFu, nullptr), 0);
  EXPECT_EQ(none[0], 0) << "a mask of all ones needs no field";
}

TEST_F(Search, SessionSecurityFieldRestrictsEverySearch) {
  Partition* p =
      Mkpart("s", {"cat", "cat", "cat", "cat"}, {{"_SECURITY", {"0", "-2147483648", "5", "256"}}});
  ASSERT_NE(p, nullptr);
  uint32_t f = p->first;
  char name[16] = "$SECURITY";
  ASSERT_EQ(DfldInitSecurity(gsv, name, sizeof name, 0x105, nullptr), 0) << k.log.Text();
  EXPECT_EQ(Run("cat"), (Ranked{{f + 3, 100}, {f + 2, 100}, {f, 100}}));
  PretSpec spec;
  spec.carda = spec.score_carda = Carda("cat");
  spec.no_security = 1;
  EXPECT_EQ(RetrievalTest::Search(spec).size(), 4u) << "the request may switch it off";
  EXPECT_EQ(RetrievalTest::Search(PretSpec{}).size(), 3u) << "a search of every document too";
}

}  // namespace
