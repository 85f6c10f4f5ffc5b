// Partitions on disk for the retrieval tests, written with the word
// index's own writers: a document database ("ddd": ids, the key list, the
// stamp) and a word index ("did", the shipped style: psw postings, words
// sorted, "NUMWORDS", stamps) from document texts. In a text "." ends a
// sentence and "|" a paragraph; a word "<name" opens zone `name` and
// ">name" closes it (zone markers take no position).
#ifndef ZEL_ENGINE_QUERY_TESTS_PARTFIX_H
#define ZEL_ENGINE_QUERY_TESTS_PARTFIX_H

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/text/str.h"
#include "engine/index/fwbuf.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/storage/vdb.h"
#include "tests/support/support.h"

namespace partfix {

inline const char* kDdd = R"($control: 1
descriptor:
{
  data-table: doc
  {
    fixwidth: _DOCID 4 UNSIGNED-INTEGER
  }
  data-table: hdr
  {
    varwidth: _DOCIDX dix
    fixwidth: _DDDSTAMP 4 UNSIGNED-INTEGER
  }
}
$$
)";

inline std::string StyleDid() { return std::string(ZEL_TEST_FIXTURES) + "/index/style/style.did"; }

// (document, position) lists by word or zone; zone lists hold start, end.
using Post = std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>>;

inline void Parse(const std::vector<std::string>& docs, Post* words, Post* zones,
                  std::vector<uint32_t>* sizes) {
  for (uint32_t d = 0; d < docs.size(); d++) {
    std::istringstream in(docs[d]);
    std::string w;
    uint32_t para = 0, sent = 0, word = 0, n = 0;
    std::map<std::string, uint32_t> open;
    while (in >> w) {
      uint32_t pos = para << 16 | sent << 8 | word;
      if (w == "|") {
        para++, sent = 0, word = 0;
      } else if (w == ".") {
        sent++, word = 0;
      } else if (w[0] == '<') {
        open[w.substr(1)] = pos;
      } else if (w[0] == '>') {
        (*zones)[w.substr(1)].push_back({d, open[w.substr(1)]});
        (*zones)[w.substr(1)].push_back({d, pos});  // the end cell is exclusive
      } else {
        (*words)[w].push_back({d, pos});
        word++, n++;
      }
    }
    sizes->push_back(n);
  }
}

// Encodes one posting list (span pairs when `span`) as entry `entry`.
inline void Put(_GsvRec* gsv, FwDid* did, long entry, const std::string& text,
                const std::vector<std::pair<uint32_t, uint32_t>>& in, bool span) {
  // The inverter's chains are newest first.
  std::vector<FwInvCell> cells(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    size_t r = in.size() - 1 - i;
    cells[i] = {i + 1 < in.size() ? static_cast<int32_t>(i + 1) : -1,
                static_cast<int32_t>(in[r].second), static_cast<uint16_t>(in[r].first), 0};
  }
  FwWrd w;
  FwWrd_reset(&w);
  w.span = span ? 1 : 0;
  FwLimit lim{0x7FFFFFFF, 0};
  ASSERT_EQ(FwWrd_compress(gsv, did, &w, cells.data(), 0, &lim, text.c_str(), nullptr, nullptr), 0);
  int fid = VDBN_id_quiet(gsv, did->db, span ? "FWZONE" : "FWWORD");
  ASSERT_EQ(FwWrd_write(gsv, did, &w, entry, fid, text.c_str()), 0);
  FwWrd_clear(gsv, &w);
}

// Writes partition `dir`/`name` (.ddd, .did) of `docs` with document ids
// from `first_id`; the document data's descriptor may add fields to kDdd's.
inline void Write(_GsvRec* gsv, zeltest::ScratchDir& dir, const std::string& name,
                  const std::vector<std::string>& docs, uint32_t first_id, uint32_t stamp = 7,
                  const char* desc = kDdd) {
  dir.Write("fix.ddd", desc);
  VDB* ddd = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &ddd, dir.P(name + ".ddd").c_str(), 0, VDB_OPEN_RW,
                            dir.P("fix.ddd").c_str()),
            0);
  for (uint32_t i = 0; i < docs.size(); i++)
    ASSERT_EQ(VDBN_write_integer(gsv, ddd, "_DOCID", i, first_id + i), 0);
  uint8_t keys[12] = {};
  FwPut32(keys, first_id);
  FwPut32(keys + 4, static_cast<uint32_t>(docs.size()));
  ASSERT_EQ(VDBN_write_entry(gsv, ddd, "_DOCIDX", 0, keys, sizeof keys), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, ddd, "_DDDSTAMP", 0, stamp), 0);
  VDB_destroy(gsv, ddd);

  VDB* db = nullptr;
  ASSERT_EQ(
      VDB_open_create(gsv, &db, dir.P(name + ".did").c_str(), 0, VDB_OPEN_RW, StyleDid().c_str()),
      0);
  FwDid did;
  ASSERT_EQ(FwDid_init(gsv, &did, db, nullptr, 0), 0);
  Post words, zones;
  std::vector<uint32_t> sizes;
  Parse(docs, &words, &zones, &sizes);
  // Words in the charset's order, then their case and stem clusters.
  std::vector<const Post::value_type*> order;
  for (auto& w : words) order.push_back(&w);
  std::stable_sort(order.begin(), order.end(), [gsv](auto* a, auto* b) {
    return STR_strcmp(gsv, a->first.c_str(), b->first.c_str()) < 0;
  });
  long e = 0;
  for (auto* w : order) Put(gsv, &did, e++, w->first, w->second, false);
  ASSERT_EQ(FW_cluster(gsv, db, FW_CLUSTER_CASE | FW_CLUSTER_STEM), 0);
  e = 0;
  for (auto& [text, list] : zones) Put(gsv, &did, e++, text, list, true);
  for (uint32_t d = 0; d < sizes.size(); d++)
    ASSERT_EQ(VDBN_write_integer(gsv, db, "NUMWORDS", d, sizes[d]), 0);
  ASSERT_EQ(FW_write_numdocs(gsv, db, static_cast<long>(docs.size())), 0);
  ASSERT_EQ(FW_write_dddstamp(gsv, db, stamp), 0);
  ASSERT_EQ(FW_write_didstamp(gsv, db, stamp, "iso"), 0);
  VDB_destroy(gsv, db);
}

}  // namespace partfix

#endif  // ZEL_ENGINE_QUERY_TESTS_PARTFIX_H
