// Partitions built by the inverter from real documents, then merged: the
// merged word index of two partitions holds exactly what one partition of
// all their documents holds (words, postings, zones, NUMWORDS, clusters and
// accelerator), byte for byte.
#include <string>
#include <vector>

#include "engine/index/imdrv.h"
#include "tests/indexing/indexing.h"

namespace {

using idx::Doc;

// Words such as "fox" and the title zone occur in both sets, so the merge has to join their
// records and not just append new words.
const std::vector<Doc> kFirst = {
    {"a.txt", "The quick brown fox.\nJumps over the lazy dog.\nRunning runs run.\n"},
    {"b.txt", "dog fox dog Dog DOGS\n"},
    {"c.html",
     "<html><head><title>Merge me</title></head><body><p>The fox sleeps.</p></body></html>"},
};
// Smith and Smyth share a Soundex code, and "runner" adds a form beside the first set's run, runs
// and running.
const std::vector<Doc> kSecond = {
    {"d.txt", "Nothing here but zebra and a fox.\nSmith met Smyth.\n"},
    {"e.html",
     "<html><head><title>Second "
     "title</title></head><body><h1>Dogs</h1><p>runner</p></body></html>"},
};

class MergeIndexes : public idx::IndexingTest {
 protected:
  // Returns the stored bytes of each entry undecoded, or an empty list when the index does not
  // open or lacks the field.
  std::vector<std::string> Column(const std::string& part, const char* field) {
    std::vector<std::string> out;
    VDB* db = nullptr;
    if (VDB_open(gsv, &db, dir.P(part + ".did").c_str(), 0) != 0) return out;
    int f = VDBN_id_quiet(gsv, db, field);
    for (long i = 0, n = f >= 0 ? VDBF_num_entries(gsv, db, f) : 0; i < n; i++) {
      long sz = VDBF_entry_size(gsv, db, f, i);
      // An entry without bytes still adds an empty string, so list positions stay equal to entry
      // numbers.
      std::string b(size_t(sz > 0 ? sz : 0), '\0');
      if (sz > 0) VDBF_read_entry(gsv, db, f, i, b.data(), sz);
      out.push_back(b);
    }
    VDB_close(gsv, db, 0);
    return out;
  }
};

TEST_F(MergeIndexes, TwoPartitionsMergeIntoWhatOnePartitionOfAllHolds) {
  std::vector<Doc> all = kFirst;
  // The order must match the merge inputs, because a document's number follows from its place: 3 +
  // 2 gives 5.
  all.insert(all.end(), kSecond.begin(), kSecond.end());
  ASSERT_EQ(Build("pa", kFirst), 0) << k.log.Text();
  ASSERT_EQ(Build("pb", kSecond), 0) << k.log.Text();
  ASSERT_EQ(Build("all", all), 0) << k.log.Text();

  VDB* out = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &out, dir.P("m.did").c_str(), 0, VDB_OPEN_RW,
                            dir.P("style.did").c_str()),
            0);
  // These strings own the characters that the input array points to, so they must outlive the
  // merge call.
  std::string a = dir.P("pa"), b = dir.P("pb");
  const char* in[] = {a.c_str(), b.c_str()};
  MrgArgs m{};
  m.output_db = out;
  m.inputs = in;
  m.input_count = 2;
  m.input_ext = "did";
  // The same stamp that WriteDocs puts on the document databases.
  m.ddd_stamp = 0x12345678;
  ASSERT_EQ(MRG_driver(gsv, &m), 0) << k.log.Text();
  // Load and Column reopen the merged index by path, so it is committed and closed first.
  ASSERT_EQ(VDB_close(gsv, out, VCT_SYNC_COMMIT), 0);

  idx::Index merged = Load("m"), one = Load("all");
  EXPECT_EQ(merged.numdocs, 5);
  // Compares all that Index equality covers, which leaves out dddStamp; the checks after it show
  // which part differs.
  EXPECT_TRUE(merged == one);
  EXPECT_EQ(merged.words, one.words);
  EXPECT_EQ(merged.spans, one.spans);
  for (const char* f :
       {"FWDATA", "Qualify", "Location", "CASEDEX", "STEMDEX", "SOUNDEX", "FWZONEDATA", "NUMWORDS"})
    EXPECT_EQ(Column("m", f), Column("all", f)) << f;
}

}  // namespace
