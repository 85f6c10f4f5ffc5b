// Value indexes, min/max short cuts, filters against a brute-force model,
// and retained writes.
#include "engine/storage/tests/vdbtest.h"

#include <cstring>
#include <random>

#include "engine/storage/vdbi.h"

namespace {

const char *kIdx = R"($control: 1
descriptor:
{
  data-table: num
  {
    fixwidth: v 4 SIGNED-INTEGER
    {
      indexed: yes
      minmax: yes
    }
  }
  data-table: txt
  {
    varwidth: s sd
    {
      indexed: yes
    }
  }
  data-table: mm
  {
    fixwidth: m 2 UNSIGNED-INTEGER
    {
      minmax: yes
    }
  }
}
$$
)";

class VdbIdx : public VdbTest {
 protected:
  VDB *db = nullptr;
  void Open(uint32_t flags = VDB_OPEN_RW) {
    Write("zel10.idx", kIdx);
    ASSERT_EQ(VDB_open_create(gsv, &db, P("i.ddd").c_str(), 1, flags, "idx"), 0) << Msgs();
  }
  void TearDown() override {
    if (db) VDB_destroy(gsv, db);
    VdbTest::TearDown();
  }
  std::vector<long> Column(const char *name) {
    std::vector<long> out;
    long n = VDBN_num_entries(gsv, db, name);
    for (long i = 0; i < n; i++) {
      long v = -1;
      EXPECT_EQ(VDBN_read_integer(gsv, db, name, i, &v), 0);
      out.push_back(v);
    }
    return out;
  }
  std::vector<int> Filter(const char *field, int op, const char *operand, long n) {
    std::vector<uint8_t> bits((size_t)(n + 7) / 8 + 1, 0);
    uint8_t buf[4096];
    EXPECT_EQ(VDBF_filter(gsv, db, VDBN_id(gsv, db, field), 0, n, op, operand, bits.data(), buf, sizeof buf, 5), 0)
        << Msgs();
    std::vector<int> out;
    for (long i = 0; i < n; i++) out.push_back((bits[(size_t)i >> 3] >> (i & 7)) & 1);
    return out;
  }
};

TEST_F(VdbIdx, IndexAndMinMaxFollowWrites) {
  Open();
  long vals[] = {30, 10, 20};
  for (long r = 0; r < 3; r++) ASSERT_EQ(VDBN_write_integer(gsv, db, "v", r, vals[r]), 0) << Msgs();
  EXPECT_EQ(Column("v_IX"), (std::vector<long>{1, 2, 0}));
  long mi = 0, mx = 0;
  ASSERT_EQ(VDBN_read_integer(gsv, db, "v_MI", 0, &mi), 0);
  ASSERT_EQ(VDBN_read_integer(gsv, db, "v_MX", 0, &mx), 0);
  EXPECT_EQ(mi, 10);
  EXPECT_EQ(mx, 30);
  // A refused write leaves the index and the extremes alone.
  EXPECT_LT(VDBN_write_integer(gsv, db, "v", 7, 1000), 0);
  ASSERT_EQ(VDBN_read_integer(gsv, db, "v_MX", 0, &mx), 0);
  EXPECT_EQ(mx, 30);
  EXPECT_EQ(Column("v_IX"), (std::vector<long>{1, 2, 0}));
  // Rewriting a record moves its index entry.
  ASSERT_EQ(VDBN_write_integer(gsv, db, "v", 0, 5), 0);
  EXPECT_EQ(Column("v_IX"), (std::vector<long>{0, 1, 2}));
  // Entries may carry the group mark 0x800000 (files of other writers):
  // the record number is the entry without it.
  ASSERT_EQ(VDBN_write_integer(gsv, db, "v_IX", 1, 0x800001), 0);
  {
    long pos = -1, rec = -1;
    const uint8_t ten[4] = {10, 0, 0, 0};
    EXPECT_EQ(VDB_find_ez(gsv, db, VDBN_id(gsv, db, "v"), ten, &pos, &rec), 0);
    EXPECT_EQ(rec, 1);
    EXPECT_EQ(Filter("v", 23, "10", 3), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(Filter("v", 26, "10", 3), (std::vector<int>{0, 1, 1}));
  }
  ASSERT_EQ(VDBN_write_integer(gsv, db, "v_IX", 1, 1), 0);
  // Text index, case-blind by default.
  const char *words[] = {"pear", "Apple", "fig"};
  for (long r = 0; r < 3; r++) ASSERT_EQ(VDBN_write_string(gsv, db, "s", r, words[r]), 0);
  EXPECT_EQ(Column("s_IX"), (std::vector<long>{1, 2, 0}));
  long pos, rec;
  EXPECT_EQ(VDB_find_ez(gsv, db, VDBN_id(gsv, db, "s"), "FIG", &pos, &rec), 0);
  EXPECT_EQ(rec, 2);
}

TEST_F(VdbIdx, MinMaxAnswersWithoutReadingTheField) {
  Open();
  const long n = 3000;
  for (long r = 0; r < n; r++) ASSERT_EQ(VDBN_write_integer(gsv, db, "m", r, 10 + r % 21), 0);
  std::vector<int> none((size_t)n, 0), all((size_t)n, 1);
  // Outside [10, 30]: the answer comes from MI and MX alone, a few reads
  // whatever the size of the table.
  uint64_t before = vdb_state(gsv)->reads;
  EXPECT_EQ(Filter("m", 23, "5", n), none);
  EXPECT_EQ(Filter("m", 24, "5", n), all);
  EXPECT_EQ(Filter("m", 23 | 0x100, "40", n), all);
  uint64_t shortcut = vdb_state(gsv)->reads - before;
  EXPECT_LT(shortcut, 40u);
  // Inside the range the field itself is read.
  before = vdb_state(gsv)->reads;
  auto got = Filter("m", 23, "20", n);
  EXPECT_GT(vdb_state(gsv)->reads - before, (uint64_t)n / 128);
  for (long r = 0; r < n; r++) ASSERT_EQ(got[(size_t)r], 10 + r % 21 == 20) << r;
  int answer = 99;
  ASSERT_EQ(VDBF_filter_fast(gsv, db, VDBN_id(gsv, db, "m"), 25, "5", &answer), 0);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(VDBF_filter_fast(gsv, db, VDBN_id(gsv, db, "m"), 23, "20", &answer), 1);
}

// Text index: every relational answer of the index equals the scan's
// answer (the same filter with the index marked stale), for words that
// differ in case, share prefixes, repeat or are empty.
TEST_F(VdbIdx, TextIndexAnswersEqualTheScan) {
  Open();
  std::mt19937 rng(3);
  const char *parts[] = {"", "a", "A", "ab", "Ab", "abc", "b", "B", "ba", "zz", "Z"};
  const long n = 1500;
  std::vector<std::string> words;
  for (long r = 0; r < n; r++) {
    std::string w = std::string(parts[rng() % 11]) + parts[rng() % 11];
    ASSERT_EQ(VDBN_write_string(gsv, db, "s", r, w.c_str()), 0);
    words.push_back(w);
  }
  for (int k = 0; k < 100; k++) {  // rewrites move entries both ways
    long r = (long)(rng() % n);
    std::string w = std::string(parts[rng() % 11]) + parts[rng() % 11];
    ASSERT_EQ(VDBN_write_string(gsv, db, "s", r, w.c_str()), 0);
  }
  int s = VDBN_id(gsv, db, "s");
  ASSERT_EQ(VDBu_ddflag_read(gsv, db, s) & 1, 0);
  for (const char *key : {"", "a", "AB", "abb", "b", "Ba", "zz", "zzz", "0"})
    for (int op = 23; op <= 27; op++)
      for (int neg : {0, 0x100}) {
        auto indexed = Filter("s", op | neg, key, n);
        ASSERT_EQ(VDBu_ddflag_set(gsv, db, s, 1), 0);
        auto scanned = Filter("s", op | neg, key, n);
        ASSERT_EQ(VDBu_ddflag_clear(gsv, db, s, 1), 0);
        ASSERT_EQ(indexed, scanned) << "op " << op << " neg " << neg << " key '" << key << "'";
      }
}

// Moving the entries of an indexed field leaves its index stale, so no
// answer comes from the old order.
TEST_F(VdbIdx, MovedEntriesMakeTheIndexStale) {
  Open();
  long vals[] = {30, 10, 20};
  for (long r = 0; r < 3; r++) ASSERT_EQ(VDBN_write_integer(gsv, db, "v", r, vals[r]), 0);
  ASSERT_EQ(VDBF_move(gsv, db, VDBN_id(gsv, db, "v"), 0, 1, 2), 0);  // 30 30 10
  EXPECT_EQ(Filter("v", 23, "20", 3), (std::vector<int>{0, 0, 0}));
  long pos, rec;
  const uint8_t twenty[4] = {20, 0, 0, 0};
  EXPECT_EQ(VDB_find_ez(gsv, db, VDBN_id(gsv, db, "v"), twenty, &pos, &rec), 1);
  ASSERT_EQ(VDB_index_update(gsv, db), 0);
  EXPECT_EQ(Column("v_IX"), (std::vector<long>{2, 0, 1}));
  EXPECT_EQ(Filter("v", 23, "30", 3), (std::vector<int>{1, 1, 0}));
}

// The index ids are offered only while the index is current: never in a
// class without a dictionary (writes do not maintain its indexes), and not
// while the field is stale.
TEST_F(VdbIdx, IndexIdsOnlyWhileCurrent) {
  Open();
  ASSERT_EQ(VDBN_write_integer(gsv, db, "v", 0, 4), 0);
  int v = VDBN_id(gsv, db, "v"), ix, mi, mx, grouped;
  ASSERT_EQ(VDBu_IDX_getfids(gsv, db, v, &ix, &mi, &mx, &grouped), 0);
  EXPECT_EQ(ix, VDBN_id(gsv, db, "v_IX"));
  EXPECT_EQ(mi, VDBN_id(gsv, db, "v_MI"));
  ASSERT_EQ(VDBu_ddflag_set(gsv, db, v, 1), 0);
  ASSERT_EQ(VDBu_IDX_getfids(gsv, db, v, &ix, &mi, &mx, &grouped), 0);
  EXPECT_EQ(ix, -1);
  EXPECT_EQ(mi, -1);
  Write("zel10.unx", "$control: 1\ndescriptor:\n{\n  packed: no\n  data-table: t\n  {\n    fixwidth: n 2 "
                     "UNSIGNED-INTEGER\n    {\n      indexed: yes\n    }\n  }\n}\n$$\n");
  VDB *u = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &u, P("u.ddd").c_str(), 0, VDB_OPEN_RW, "unx"), 0) << Msgs();
  for (long r = 0; r < 3; r++) ASSERT_EQ(VDBN_write_integer(gsv, u, "n", r, 9 - r), 0);
  ASSERT_EQ(VDBu_IDX_getfids(gsv, u, VDBN_id(gsv, u, "n"), &ix, &mi, &mx, &grouped), 0);
  EXPECT_EQ(ix, -1);
  VDB_destroy(gsv, u);
}

// An operand beyond what the field's width can hold is compared as the
// number it is: the index and min/max columns give the same answers as a
// scan would.
TEST_F(VdbIdx, OperandsOutsideTheFieldsRangeAreNotCut) {
  Open();
  for (long r = 0; r < 3; r++) ASSERT_EQ(VDBN_write_integer(gsv, db, "m", r, 65535), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "v", 0, 5), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "v", 1, 7), 0);
  EXPECT_EQ(Filter("m", 23, "70000", 3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(Filter("m", 26, "70000", 3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(Filter("m", 25, "70000", 3), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(Filter("v", 25, "3000000000", 2), (std::vector<int>{1, 1}));
  EXPECT_EQ(Filter("v", 24, "3000000000", 2), (std::vector<int>{0, 0}));
  EXPECT_EQ(Filter("v", 24, "-3000000000", 2), (std::vector<int>{1, 1}));
}

}  // namespace

// Accessor used by the model check.
class VdbIdxModel : public VdbIdx {
 public:
  std::vector<int> Filter_(int op, long x, long n) { return Filter("v", op, std::to_string(x).c_str(), n); }
};

namespace {

// Random values: every relational filter equals a brute-force model.
void CheckModel2(VdbIdxModel *t, const std::vector<long> &model, std::mt19937 &rng) {
  long n = (long)model.size();
  std::uniform_int_distribution<long> pick(-60, 1060);
  for (int q = 0; q < 8; q++) {
    long x = q == 0 ? model[0] : pick(rng);
    for (int op = 23; op <= 27; op++)
      for (int neg : {0, 0x100}) {
        auto got = t->Filter_(op | neg, x, n);
        size_t bad = 0;
        for (long i = 0; i < n; i++) {
          long a = model[(size_t)i];
          bool r = op == 23 ? a == x : op == 24 ? a > x : op == 25 ? a < x : op == 26 ? a >= x : a <= x;
          if (neg) r = !r;
          if (got[(size_t)i] != (int)r) bad++;
        }
        ASSERT_EQ(bad, 0u) << "op " << op << " neg " << neg << " x " << x;
      }
  }
}

}  // namespace

TEST_F(VdbIdxModel, IncrementalIndexMatchesModel) {
  Open();
  std::mt19937 rng(7);
  std::uniform_int_distribution<long> val(0, 1000);
  std::vector<long> model;
  for (long r = 0; r < 3000; r++) {
    long v = val(rng);
    ASSERT_EQ(VDBN_write_integer(gsv, db, "v", r, v), 0);
    model.push_back(v);
  }
  for (int k = 0; k < 200; k++) {  // rewrites move entries both ways
    long r = (long)(rng() % model.size()), v = val(rng);
    ASSERT_EQ(VDBN_write_integer(gsv, db, "v", r, v), 0);
    model[(size_t)r] = v;
  }
  EXPECT_EQ(VDBu_ddflag_read(gsv, db, VDBN_id(gsv, db, "v")) & 1, 0);
  CheckModel2(this, model, rng);
}

TEST_F(VdbIdxModel, DeferredIndexMatchesModelAfterUpdate) {
  Open(VDB_OPEN_RW | VDB_OPEN_DEFER_INDEX);
  std::mt19937 rng(11);
  std::uniform_int_distribution<long> val(0, 1000);
  const long n = 100000;
  std::vector<long> model((size_t)n);
  std::vector<uint8_t> col((size_t)n * 4);
  for (long r = 0; r < n; r++) {
    model[(size_t)r] = val(rng);
    VDBu_ltod(model[(size_t)r], &col[(size_t)r * 4], 4, VDB_SIGNED);
  }
  int fid = VDBN_id(gsv, db, "v");
  ASSERT_EQ(VDBF_write_column(gsv, db, fid, 0, n, col.data(), (long)col.size()), 0) << Msgs();
  EXPECT_EQ(VDBu_ddflag_read(gsv, db, fid) & 1, 1);  // stale until rebuilt
  ASSERT_EQ(VDB_index_update(gsv, db), 0) << Msgs();
  EXPECT_EQ(VDBu_ddflag_read(gsv, db, fid) & 1, 0);
  CheckModel2(this, model, rng);
  // The index is a sorted permutation.
  std::vector<uint8_t> ix((size_t)n * 3);
  ASSERT_EQ(VDBN_read_column(gsv, db, "v_IX", 0, n, ix.data(), (long)ix.size()), 0);
  for (long i = 1; i < n; i++)
    ASSERT_LE(model[VDBu_dtol(&ix[(size_t)(i - 1) * 3], 3, VDB_UNSIGNED)], model[VDBu_dtol(&ix[(size_t)i * 3], 3, VDB_UNSIGNED)]);
}

// A varwidth entry that moves leaves its field not contiguous (flag 4),
// and a column read then goes entry by entry. The flag is set again after
// it was cleared through the same handle (a handle remembers it set).
TEST_F(VdbIdx, MovedVarwidthEntrySetsTheScatteredFlagEachTime) {
  Open();
  int s = VDBN_id(gsv, db, "s");
  const char* texts[] = {"aa", "bb", "cc"};
  for (long r = 0; r < 3; r++) ASSERT_EQ(VDBN_write_string(gsv, db, "s", r, texts[r]), 0) << Msgs();
  EXPECT_EQ(VDBu_ddflag_read(gsv, db, s) & 4, 0);
  auto column = [&] {
    char col[64] = {};
    EXPECT_EQ(VDBN_read_column(gsv, db, "s", 0, 3, col, sizeof col), 0) << Msgs();
    std::string out;
    const char* p = col;
    for (int i = 0; i < 3; i++, p += std::strlen(p) + 1) out += std::string(p) + "|";
    return out;
  };
  ASSERT_EQ(VDBN_write_string(gsv, db, "s", 0, "longer"), 0);  // moves to the end
  EXPECT_EQ(VDBu_ddflag_read(gsv, db, s) & 4, 4);
  EXPECT_EQ(column(), "longer|bb|cc|");
  ASSERT_EQ(VDBu_ddflag_clear(gsv, db, s, 4), 0);
  ASSERT_EQ(VDBN_write_string(gsv, db, "s", 1, "much longer"), 0);
  EXPECT_EQ(VDBu_ddflag_read(gsv, db, s) & 4, 4);
  EXPECT_EQ(column(), "longer|much longer|cc|");
}

TEST_F(VdbIdx, RetainDiscardsOrCommits) {
  Open();
  ASSERT_EQ(VDBN_write_integer(gsv, db, "m", 0, 1), 0);
  ASSERT_EQ(VDB_commit(gsv, db, 0), 0);
  ASSERT_EQ(VDB_begin_retain(gsv, db), 0) << Msgs();
  EXPECT_LT(VDB_begin_retain(gsv, db), 0);
  EXPECT_TRUE(Saw(MN_VDB_RETAIN_ACTIVE));
  ASSERT_EQ(VDBN_write_integer(gsv, db, "m", 0, 2), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "m", 1, 3), 0);
  ASSERT_EQ(VDB_release_retain(gsv, db, 0), 0) << Msgs();
  EXPECT_EQ(Column("m"), (std::vector<long>{1}));
  // Large writes are retained too (they do not bypass the cache).
  ASSERT_EQ(VDB_begin_retain(gsv, db), 0);
  std::vector<uint8_t> col(100000 * 2, 7);
  ASSERT_EQ(VDBF_write_column(gsv, db, VDBN_id(gsv, db, "m"), 0, 100000, col.data(), (long)col.size()), 0);
  ASSERT_EQ(VDB_release_retain(gsv, db, 0), 0) << Msgs();
  EXPECT_EQ(Column("m"), (std::vector<long>{1}));
  // A batch larger than the block cache cannot be held: the write fails
  // with a message, nothing reaches the file, and a discard undoes it.
  ASSERT_EQ(VDB_begin_retain(gsv, db), 0);
  std::vector<uint8_t> big(700000 * 2, 9);
  msgs.clear();
  EXPECT_LT(VDBF_write_column(gsv, db, VDBN_id(gsv, db, "m"), 0, 700000, big.data(), (long)big.size()), 0);
  EXPECT_FALSE(msgs.empty());
  ASSERT_EQ(VDB_release_retain(gsv, db, 0), 0) << Msgs();
  EXPECT_EQ(Column("m"), (std::vector<long>{1}));
  ASSERT_EQ(VDB_begin_retain(gsv, db), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "m", 1, 4), 0);
  ASSERT_EQ(VDB_release_retain(gsv, db, 1), 0);
  EXPECT_LT(VDB_release_retain(gsv, db, 1), 0);
  EXPECT_TRUE(Saw(MN_VDB_NO_RETAIN));
  VDB_destroy(gsv, db);
  db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, P("i.ddd").c_str(), 0), 0);
  EXPECT_EQ(Column("m"), (std::vector<long>{1, 4}));
}

// Records appended through one column hold zeros in the others. A column
// with min/max or an index beside them answers filters as its values are:
// the appended zeros match, whichever way the record was added.
namespace {

const char *kBeside = R"($control: 1
descriptor:
{
  data-table: pr
  {
    fixwidth: a 4 SIGNED-INTEGER
    fixwidth: m 4 SIGNED-INTEGER
    {
      minmax: yes
    }
  }
  data-table: ik
  {
    indirect: w word
    fixwidth: k 4 SIGNED-INTEGER
    {
      indexed: yes
      minmax: yes
    }
  }
  data-table: ch
  {
    varwidth: word cw
  }
}
$$
)";

}  // namespace

TEST_F(VdbIdx, RecordsAddedThroughAnotherColumnAreFound) {
  struct Case {
    const char *name;
    const char *keyed;  // the column with min/max (and an index)
    void (*grow)(_GsvRec *, VDB *);
  };
  const Case cases[] = {
      {"integer beside", "m", [](_GsvRec *g, VDB *d) { ASSERT_EQ(VDBN_write_integer(g, d, "a", 1, 5), 0); }},
      {"printed past the end", "m",
       [](_GsvRec *g, VDB *d) { ASSERT_EQ(VDBF_write_printed(g, d, VDBN_id(g, d, "a"), 2, "7"), 0); }},
      {"column beside", "m",
       [](_GsvRec *g, VDB *d) {
         uint8_t col[8] = {5, 0, 0, 0, 6, 0, 0, 0};
         ASSERT_EQ(VDBF_write_column(g, d, VDBN_id(g, d, "a"), 1, 3, col, sizeof col), 0);
       }},
      {"padding of the column itself", "m",
       [](_GsvRec *g, VDB *d) { ASSERT_EQ(VDBF_null_to_record(g, d, VDBN_id(g, d, "m"), 3), 0); }},
      {"indirect beside an index", "k",
       [](_GsvRec *g, VDB *d) { ASSERT_EQ(VDBN_write_string(g, d, "w", 1, "two"), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Write("zel10.bes", kBeside);
    std::string path = P(std::string("b") + std::to_string(&c - cases) + ".ddd");
    ASSERT_EQ(VDB_open_create(gsv, &db, path.c_str(), 0, VDB_OPEN_RW, "bes"), 0) << Msgs();
    if (c.keyed[0] == 'k') {
      ASSERT_EQ(VDBN_write_string(gsv, db, "w", 0, "one"), 0);
    }
    ASSERT_EQ(VDBN_write_integer(gsv, db, c.keyed, 0, 10), 0);
    c.grow(gsv, db);
    long n = VDBN_num_entries(gsv, db, c.keyed);
    ASSERT_GT(n, 1);
    std::vector<long> vals = Column(c.keyed);
    struct Ask {
      int op;
      const char *operand;
      bool (*match)(long);
    };
    const Ask asks[] = {{23, "0", [](long v) { return v == 0; }},
                        {25, "5", [](long v) { return v < 5; }},
                        {27, "10", [](long v) { return v <= 10; }},
                        {23 | 0x100, "10", [](long v) { return v != 10; }},
                        {24, "5", [](long v) { return v > 5; }}};
    for (const Ask &a : asks) {
      std::vector<int> want;
      for (long v : vals) want.push_back(a.match(v) ? 1 : 0);
      EXPECT_EQ(Filter(c.keyed, a.op, a.operand, n), want) << "op " << a.op << " " << a.operand;
    }
    // A rebuild brings the short cuts back with the zeros counted.
    ASSERT_EQ(VDB_index_update(gsv, db), 0) << Msgs();
    EXPECT_EQ(VDBu_ddflag_read(gsv, db, VDBN_id(gsv, db, c.keyed)) & 1, 0);
    EXPECT_EQ(Filter(c.keyed, 23, "0", n)[0], 0);
    EXPECT_EQ(Filter(c.keyed, 23, "0", n)[1], 1);
    VDB_destroy(gsv, db);
    db = nullptr;
  }
}
