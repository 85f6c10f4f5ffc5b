// Shared set-up of the merge tests: a style (the shipped word-index
// descriptor and a small document-data descriptor) in a scratch folder,
// and a builder of small partitions written straight with the word-index
// writers: words with (document, position, qualify) instances, zones with
// spans, NUMWORDS, the header and the clusters, plus the partition's
// document data. A reader turns a word index back into plain lists.
#ifndef ZEL_ENGINE_INDEX_TESTS_MRGTEST_H
#define ZEL_ENGINE_INDEX_TESTS_MRGTEST_H

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/base/text/str.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/index/imdrv.h"
#include "engine/index/prti.h"
#include "engine/index/tests/index_test.h"

namespace mrgtest {

// Equality includes aux, but the order looks at doc and pos alone. Two instances at the same place
// with different aux therefore count as equivalent in a sort, and std::sort may leave them in
// either order.
struct Inst {
  uint32_t doc, pos, aux;
  bool operator==(const Inst& o) const { return doc == o.doc && pos == o.pos && aux == o.aux; }
  bool operator<(const Inst& o) const { return std::tie(doc, pos) < std::tie(o.doc, o.pos); }
};
// A zone span of a document: first and last position.
struct Span {
  uint32_t doc, start, end;
  bool operator==(const Span& o) const { return doc == o.doc && start == o.start && end == o.end; }
};

// A partition as plain data.
struct Part {
  // Set by hand, not derived from the words. MakeDid counts words only for documents below this
  // number, and Join uses it as the offset for the second part's documents.
  long docs = 0;
  std::map<std::string, std::vector<Inst>> words;
  std::map<std::string, std::vector<Span>> zones;
  std::vector<long> numwords;  // empty: counted from the words
};

// Psw position: paragraph, sentence, word.
inline uint32_t Pos(uint32_t p, uint32_t s, uint32_t w) { return p << 16 | s << 8 | w; }

// MakePartition writes the document data and then calls MakeDid, which passes the words through
// Sorted and WriteRecord. Read goes the other way and gives a Part whose lists can be compared
// with those that Join predicts.
class MergeTest : public ztest::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // This overload of copy_file throws when the source is missing or the target already exists,
    // so it relies on a fresh folder from IndexTest::SetUp.
    std::filesystem::copy_file(std::string(ZEL_TEST_FIXTURES) + "/index/style/style.did",
                               P("style.did"));
    Write("style.ddd", ztest::kDddDesc);
  }

  // Words of `part` in the charset's exact order.
  std::vector<std::string> Sorted(const std::map<std::string, std::vector<Inst>>& m) {
    std::vector<std::string> w;
    for (auto& [k, v] : m) w.push_back(k);
    // The map hands over its keys in byte order. The stable sort keeps that order between words
    // the charset compares as equal, so entry numbers, which MakeDid gives out in this order, are
    // repeatable.
    std::stable_sort(w.begin(), w.end(), [&](const std::string& a, const std::string& b) {
      return STR_strcmp(gsv, a.c_str(), b.c_str()) < 0;
    });
    return w;
  }

  // Packs a chain of cells into `w`, stores it as row `entry` under `name`, then clears `w` for
  // the caller. The return type has to stay void because the ASSERT macros return from the
  // function.
  void WriteRecord(FwDid* did, FwWrd* w, std::vector<FwInvCell>& cells, long docs, long insts,
                   long entry, int nameFid, const std::string& name) {
    FwLimit lim{0xFFFFFFFFu, 0};
    // Zones are packed by the span driver whatever the index uses for its words, so `w->span` must
    // be set before the call. Read makes the same choice.
    const FwDrv* drv = w->span ? &FwDrvWct : did->drv;
    // The fourth argument is the index of the chain's first cell: 0, or -1 when there are no cells
    // at all.
    ASSERT_EQ(drv->compress(gsv, w, cells.data(), cells.empty() ? -1 : 0, docs, insts, &lim), 0);
    ASSERT_EQ(FwWrd_write(gsv, did, w, entry, nameFid, name.c_str()), 0) << Msgs();
    FwWrd_clear(gsv, w);
  }

  // Writes the word index "<root>.did" of `p` (stamps 0x1000 / 0x1001).
  void MakeDid(const std::string& root, const Part& p, const char* desc = nullptr) {
    VDB* db = nullptr;
    std::string cls = desc ? desc : P("style.did");
    ASSERT_EQ(VDB_open_create(gsv, &db, P(root + ".did").c_str(), 0, VDB_OPEN_RW, cls.c_str()), 0)
        << Msgs();
    // A descriptor without this field is left as it is. The width of 1 matches the single aux byte
    // per instance collected below, and it is written before FwDid_init sets up `did`, whose
    // qualWidth is tested later.
    if (VDBN_id_quiet(gsv, db, "Qualify_Bytes") >= 0) {
      ASSERT_EQ(VDBN_write_integer(gsv, db, "Qualify_Bytes", 0, 1), 0);
    }
    FwDid did;
    ASSERT_EQ(FwDid_init(gsv, &did, db, nullptr, 1), 0) << Msgs();
    int wf = VDBN_id(gsv, db, "FWWORD");
    long entry = 0;
    std::vector<long> nw((size_t)p.docs, 0);
    for (const std::string& word : Sorted(p.words)) {
      std::vector<Inst> in = p.words.at(word);
      // Both the chain and the document count below need instances in document and position order;
      // equal documents must be neighbours or they would be counted twice.
      std::sort(in.begin(), in.end());
      std::vector<FwInvCell> cells(in.size());
      std::vector<uint8_t> aux;
      long docs = 0;
      for (size_t i = 0; i < in.size(); i++) {
        // Each cell names the index of the next one and the last holds -1, so three instances get
        // the links 1, 2, -1. The document number is narrowed to 16 bits, which limits test parts
        // to documents 0 to 65535.
        cells[i] = {i + 1 < in.size() ? (int32_t)(i + 1) : -1, (int32_t)in[i].pos,
                    (uint16_t)in[i].doc, 0};
        // Bytes are pushed in sorted order, so the n-th byte belongs to the n-th instance, which
        // is how Read picks it by `w.inst`. Values must fit in 0 to 255.
        aux.push_back((uint8_t)in[i].aux);
        // Counts a document when it differs from the previous one: "apple" in PartA has documents
        // 0, 0, 2, giving 2 documents for 3 instances.
        if (!i || in[i].doc != in[i - 1].doc) docs++;
        if (in[i].doc < nw.size()) nw[in[i].doc]++;
      }
      FwWrd w;
      FwWrd_reset(&w);
      WriteRecord(&did, &w, cells, docs, (long)in.size(), entry, wf, word);
      // The row number is the word's own entry number, so `entry` may only advance after both
      // writes.
      if (did.qualWidth) {
        ASSERT_EQ(VDBN_write_entry(gsv, db, "Qualify", entry, aux.data(), (long)aux.size()), 0);
      }
      entry++;
    }
    int zf = VDBN_id_quiet(gsv, db, "FWZONE");
    long zentry = 0;
    // Unlike words, zones keep the map's byte order, and their spans are taken as listed. A part
    // must therefore give its spans in document and position order.
    for (auto& [name, spans] : p.zones) {
      std::vector<FwInvCell> cells;
      long docs = 0;
      for (size_t i = 0; i < spans.size(); i++) {
        // A span becomes two linked cells, its start and the position after its end. The TITLE
        // spans {0,1,3} and {2,5,9} of PartA give positions 1, 4, 5, 10 with links 1, 2, 3, -1,
        // while the instance count passed on stays 2.
        int32_t at = (int32_t)cells.size();
        cells.push_back({at + 1, (int32_t)spans[i].start, (uint16_t)spans[i].doc, 0});
        cells.push_back({i + 1 < spans.size() ? at + 2 : -1, (int32_t)spans[i].end + 1,
                         (uint16_t)spans[i].doc, 0});
        if (!i || spans[i].doc != spans[i - 1].doc) docs++;
      }
      FwWrd w;
      FwWrd_reset(&w);
      w.span = 1;
      WriteRecord(&did, &w, cells, docs, (long)spans.size(), zentry++, zf, name);
    }
    const std::vector<long>& counts = p.numwords.empty() ? nw : p.numwords;
    // The field test sits in the loop condition, so a descriptor without NUMWORDS writes nothing.
    // Counts made from the words leave zones out.
    for (size_t d = 0; VDBN_id_quiet(gsv, db, "NUMWORDS") >= 0 && d < counts.size(); d++)
      ASSERT_EQ(VDBN_write_integer(gsv, db, "NUMWORDS", (long)d, counts[d]), 0);
    ASSERT_EQ(FW_write_numdocs(gsv, db, p.docs), 0);
    ASSERT_EQ(FW_write_dddstamp(gsv, db, 0x1000), 0);
    ASSERT_EQ(FW_write_didstamp(gsv, db, 0x1001, STR_cs(gsv)->name), 0);
    ASSERT_EQ(FW_cluster(gsv, db, FW_CLUSTER_CASE | FW_CLUSTER_STEM | FW_CLUSTER_SOUND), 0)
        << Msgs();
    ASSERT_EQ(FwAccl_create(gsv, db, FW_CLUSTER_STEM), 0) << Msgs();
    ASSERT_EQ(VDB_close(gsv, db, 4), 0);
  }

  // A partition "<root>.ddd" + "<root>.did": documents with ids from
  // `first` (key list (first, docs)), titles "<root>-<i>".
  void MakePartition(const std::string& root, const Part& p, uint32_t first) {
    VDB* db = nullptr;
    ASSERT_EQ(
        VDB_open_create(gsv, &db, P(root + ".ddd").c_str(), 0, VDB_OPEN_RW, P("style.ddd").c_str()),
        0)
        << Msgs();
    for (long i = 0; i < p.docs; i++) {
      ASSERT_EQ(VDBN_write_integer(gsv, db, "_DOCID", i, first + i), 0);
      ASSERT_EQ(VDBN_write_integer(gsv, db, "_SECURITY", i, 0), 0);
      ASSERT_EQ(VDBN_write_string(gsv, db, "TITLE", i, (root + "-" + std::to_string(i)).c_str()),
                0);
    }
    // One run of ids: first 10 with 3 documents stands for 10, 11 and 12, the same ids the loop
    // wrote to _DOCID.
    std::vector<uint8_t> keys = PRTI_keys_encode({first, (uint32_t)p.docs});
    ASSERT_EQ(VDBN_write_entry(gsv, db, "_DOCIDX", 0, keys.data(), (long)keys.size()), 0);
    // Must equal the value MakeDid gives to FW_write_dddstamp, since the two files of a partition
    // are matched by it.
    ASSERT_EQ(VDBN_write_integer(gsv, db, "_DDDSTAMP", 0, 0x1000), 0);
    ASSERT_EQ(VDB_close(gsv, db, 4), 0);
    MakeDid(root, p);
  }

  // Marks documents of a partition deleted (bit 31 of "_SECURITY").
  void Delete(const std::string& root, std::vector<int> docs) {
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open(gsv, &db, P(root + ".ddd").c_str(), VDB_OPEN_RW), 0);
    // Document numbers here count from 0 within the partition; they are not ids. Going through
    // int32_t gives the negative value -2147483648 rather than a large positive long.
    for (int d : docs)
      ASSERT_EQ(VDBN_write_integer(gsv, db, "_SECURITY", d, long(int32_t(0x80000000))), 0);
    VDB_close(gsv, db, 4);
  }

  // Reads a word index back: words, zones, NUMWORDS and document count.
  Part Read(const std::string& path) {
    Part p;
    VDB* db = nullptr;
    EXPECT_EQ(VDB_open(gsv, &db, path.c_str(), 0), 0) << Msgs();
    // The function returns a value, so it can't use ASSERT. A failed open is reported by the
    // EXPECT above and the caller gets an empty Part.
    if (!db) return p;
    FwDid did;
    EXPECT_EQ(FwDid_init(gsv, &did, db, nullptr, 1), 0) << Msgs();
    FW_read_numdocs(gsv, db, &p.docs);
    auto names = [&](const char* field) {
      std::vector<std::string> out;
      int f = VDBN_id_quiet(gsv, db, field);
      for (long i = 0; f >= 0 && i < VDBF_num_entries(gsv, db, f); i++) {
        // The buffer is zeroed and longer than the 257 bytes asked for, so the name stays
        // terminated.
        char buf[300] = {};
        VDBF_read_entry(gsv, db, f, i, buf, 257);
        out.push_back(buf);
      }
      return out;
    };
    std::vector<std::string> words = names("FWWORD"), zones = names("FWZONE");
    for (size_t e = 0; e < words.size(); e++) {
      FwWrd w;
      FwWrd_reset(&w);
      w.entry = (int32_t)e;
      // Taking the reference creates the map element, so a word whose record yields no instances
      // still appears with an empty list.
      std::vector<Inst>& out = p.words[words[e]];
      if (did.drv->read(gsv, &did, &w, 3) == 0)
        while (did.drv->pop(gsv, nullptr, &w) == 0)
          out.push_back({w.doc, w.pos,
                         did.qualWidth ? FwAuxGet(w.aux1, w.aux1len, did.qualWidth, w.inst) : 0});
      FwWrd_clear(gsv, &w);
    }
    for (size_t e = 0; e < zones.size(); e++) {
      FwWrd w;
      FwWrd_reset(&w);
      w.entry = (int32_t)e;
      w.span = 1;
      std::vector<Span>& out = p.zones[zones[e]];
      if (FwDrvWct.read(gsv, &did, &w, 0) == 0)
        while (FwDrvWct.pop(gsv, nullptr, &w) == 0) out.push_back({w.doc, w.pos, w.spanEnd});
      FwWrd_clear(gsv, &w);
    }
    int nf = VDBN_id_quiet(gsv, db, "NUMWORDS");
    for (long i = 0; nf >= 0 && i < VDBF_num_entries(gsv, db, nf); i++) {
      long v = 0;
      VDBF_read_integer(gsv, db, nf, i, &v);
      p.numwords.push_back(v);
    }
    VDB_close(gsv, db, 0);
    return p;
  }

  // The stored bytes of every entry of `field`, one string per entry.
  std::vector<std::string> Column(const std::string& path, const char* field) {
    std::vector<std::string> out;
    VDB* db = nullptr;
    // A failed open raises no test failure here, unlike in Read; the caller sees an empty list.
    if (VDB_open(gsv, &db, path.c_str(), 0) < 0) return out;
    int f = VDBN_id_quiet(gsv, db, field);
    for (long i = 0; f >= 0 && i < VDBF_num_entries(gsv, db, f); i++) {
      long n = VDBF_entry_size(gsv, db, f, i);
      // Empty entries and negative sizes both become an empty string, so positions in the result
      // still equal row numbers.
      std::string b((size_t)(n > 0 ? n : 0), '\0');
      if (n > 0) VDBF_read_entry(gsv, db, f, i, b.data(), n);
      out.push_back(b);
    }
    VDB_close(gsv, db, 0);
    return out;
  }

  // Where two byte strings first differ ("" when equal), for messages that
  // stay short on long records.
  inline std::string FirstDiff(const std::string& a, const std::string& b) {
    if (a == b) return "";
    // When one string is a prefix of the other, the index stops at the shorter length: "ab" and
    // "abc" give sizes 2/3, first difference at 2.
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    return "sizes " + std::to_string(a.size()) + "/" + std::to_string(b.size()) +
           ", first difference at " + std::to_string(i);
  }

  // `b`'s documents raised by `base` and joined to `a`.
  static Part Join(const Part& a, const Part& b) {
    // The offset is a's document count: joining PartA (3 documents) and PartB turns B's documents
    // 0 and 1 into 3 and 4. Appending keeps each list in document order. `numwords` stays as it
    // was in `a`.
    Part r = a;
    for (auto& [w, v] : b.words)
      for (Inst i : v) r.words[w].push_back({i.doc + (uint32_t)a.docs, i.pos, i.aux});
    for (auto& [z, v] : b.zones)
      for (Span s : v) r.zones[z].push_back({s.doc + (uint32_t)a.docs, s.start, s.end});
    r.docs = a.docs + b.docs;
    return r;
  }
};

// Three small partitions that share words in several case and stem forms
// and a zone.
inline Part PartA() {
  // The aux values run from 1 to 15 across the three parts without repeating, so an instance can
  // be traced to its origin after a merge.
  Part p;
  p.docs = 3;
  p.words["apple"] = {{0, Pos(0, 0, 1), 1}, {0, Pos(1, 2, 3), 2}, {2, Pos(0, 0, 4), 3}};
  p.words["Apple"] = {{1, Pos(0, 0, 1), 4}};
  p.words["running"] = {{2, Pos(0, 1, 1), 5}};
  p.words["Smith"] = {{0, Pos(3, 0, 0), 6}};
  p.zones["TITLE"] = {{0, 1, 3}, {2, 5, 9}};
  return p;
}
inline Part PartB() {
  Part p;
  p.docs = 2;
  p.words["APPLES"] = {{1, Pos(0, 0, 2), 7}};
  // Paragraph 300 doesn't fit in 8 bits: Pos(300, 0, 1) is 300 * 65536 + 1 = 19660801, a much
  // wider gap than the other positions give.
  p.words["apple"] = {{0, Pos(0, 0, 9), 8}, {1, Pos(300, 0, 1), 9}};
  p.words["runs"] = {{0, Pos(0, 0, 3), 10}};
  p.words["Smyth"] = {{1, Pos(0, 0, 7), 11}};
  // A span of a single position, where start equals end; MakeDid writes it as the cells 2 and 3.
  p.zones["TITLE"] = {{1, 2, 2}};
  p.zones["BODY"] = {{0, 1, 40}};
  return p;
}
inline Part PartC() {
  // This part has no zones, and its document 1 has no words, so the counted NUMWORDS are 1, 0, 1,
  // 2.
  Part p;
  p.docs = 4;
  p.words["banana"] = {{3, Pos(0, 0, 1), 12}};
  p.words["run"] = {{0, Pos(0, 0, 1), 13}, {3, Pos(0, 0, 2), 14}};
  p.words["apple"] = {{2, Pos(0, 0, 1), 15}};
  return p;
}

}  // namespace mrgtest

#endif  // ZEL_ENGINE_INDEX_TESTS_MRGTEST_H
