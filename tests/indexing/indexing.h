// Helpers of the indexing tests: a scratch folder holding the shipped
// default style, partitions built in process from (name, text) documents
// the way mkpart builds them, and the word index read back through the
// word-index readers into plain values.
#ifndef ZEL_TESTS_INDEXING_INDEXING_H
#define ZEL_TESTS_INDEXING_INDEXING_H

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/files/vct_contract.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/date.h"
#include "engine/index/dbgen.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/index/fwinv.h"
#include "engine/index/index_pkgs.h"
#include "engine/index/prti.h"
#include "engine/storage/vdb.h"
#include "tests/support/support.h"

namespace idx {

struct Doc {
  std::string name, text;
};

// (document, position) of one instance, or of one span (start, end).
struct Hit {
  uint32_t doc, pos, end;
  bool operator==(const Hit& o) const { return doc == o.doc && pos == o.pos && end == o.end; }
};

// What a word index holds, in plain values.
struct Index {
  std::vector<std::string> words, zones;
  std::map<std::string, std::vector<Hit>> postings, spans;
  std::vector<long> numwords;
  long numdocs = -1;
  uint32_t dddStamp = 0;
  std::vector<long> casedex;
  std::vector<std::string> raw;  // stored posting records
  bool operator==(const Index& o) const {
    return words == o.words && zones == o.zones && postings == o.postings && spans == o.spans &&
           numwords == o.numwords && numdocs == o.numdocs && casedex == o.casedex && raw == o.raw;
  }
};

class IndexingTest : public ::testing::Test {
 protected:
  zeltest::Kernel k{ZelIndexPackages};
  zeltest::ScratchDir dir{"indexing"};
  _GsvRec* gsv = k.gsv;
  std::string style;

  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    for (const char* f : {"style.ddd", "style.did", "html.dft"})
      std::filesystem::copy_file(std::string(ZEL_TEST_FIXTURES) + "/index/style/" + f, dir.P(f));
    style = dir.P("style");
  }

  // Makes the document database of partition `path` holding `docs` (HTML
  // by their name), stamped with a fixed stamp; null when it cannot.
  VDB* WriteDocs(const std::string& path, const std::vector<Doc>& docs) {
    VDB* ddd = nullptr;
    if (DBGEN_mkddd(gsv, style.c_str(), path.c_str(), &ddd) < 0) return nullptr;
    for (size_t i = 0; i < docs.size(); i++) {
      const Doc& d = docs[i];
      bool html = d.name.size() > 5 && d.name.substr(d.name.size() - 5) == ".html";
      VDBN_write_integer(gsv, ddd, "_DOCID", long(i), long(i) + 1);
      VDBN_write_integer(gsv, ddd, "_SECURITY", long(i), 0);
      VDBN_write_string(gsv, ddd, "DOCFORMAT", long(i), html ? "html" : "");
      VDBN_write_entry(gsv, ddd, "DOC", long(i), d.text.data(), long(d.text.size()));
    }
    DDD_write_dddstamp(gsv, ddd, 0x12345678);
    return ddd;
  }

  // Builds partition `part` of the documents; the inverter's result.
  int Build(const std::string& part, const std::vector<Doc>& docs, long capacity = 0,
            long maxPost = 0, long spill = 0) {
    std::string path = dir.P(part);
    VDB* ddd = WriteDocs(path, docs);
    if (!ddd) return -100;
    FwiArgs a{};
    a.ddd = ddd;
    std::string did = path + ".did";
    a.did_path = did.c_str();
    a.capacity = capacity;
    a.max_post = maxPost;
    a.spill_budget = spill;
    int rc = Invert(&a);
    VDB_close(gsv, ddd, VCT_SYNC_COMMIT);
    return rc;
  }

  // Builds `part` into a word index made here, so that its aux widths can
  // be set before the inverter runs.
  int BuildInto(const std::string& part, const std::vector<Doc>& docs, const std::string& desc,
                long capacity, long maxPost, long spill, int qualWidth, int locWidth) {
    std::string path = dir.P(part);
    VDB* ddd = WriteDocs(path, docs);
    if (!ddd) return -100;
    VDB* did = nullptr;
    if (VDB_open_create(gsv, &did, (path + ".did").c_str(), 0, VDB_OPEN_RW, desc.c_str()) < 0) {
      VDB_close(gsv, ddd, 0);
      return -101;
    }
    FwiArgs a{};
    a.ddd = ddd;
    a.did = did;
    if (qualWidth) VDBN_write_integer(gsv, did, "Qualify_Bytes", 0, qualWidth);
    if (locWidth) VDBN_write_integer(gsv, did, "Location_Bytes", 0, locWidth);
    a.capacity = capacity;
    a.max_post = maxPost;
    a.spill_budget = spill;
    a.tmp_desc = desc.c_str();  // temporary indexes of the same encoding
    int rc = Invert(&a);
    if (rc == 0) rc = FW_write_didstamp(gsv, did, 0x01020304, STR_cs(gsv)->name);
    VDB_close(gsv, did, rc == 0 ? unsigned(VCT_SYNC_COMMIT) : 0u);
    VDB_close(gsv, ddd, VCT_SYNC_COMMIT);
    return rc;
  }

  // Runs the inverter as `a` says; its result. Its batch count goes to
  // `batches`.
  int Invert(FwiArgs* a) {
    int rc = FWI_startup(gsv, a);
    if (rc == 0) rc = FWI_driver(gsv, a);
    FWI_shutdown(gsv, a);
    batches = a->batches;
    return rc;
  }
  long batches = 0;

  std::vector<Hit> Read(FwDid* fd, VDB* db, int fid, long e, bool span) {
    FwWrd w;
    FwWrd_reset(&w);
    w.entry = int32_t(e);
    w.span = span;
    std::vector<Hit> out;
    const FwDrv* drv = span ? &FwDrvWct : fd->drv;
    if (drv->read(gsv, fd, &w, 0) < 0) return out;
    while (drv->pop(gsv, fd, &w) == 0) out.push_back({w.doc, w.pos, span ? w.spanEnd : 0});
    FwWrd_clear(gsv, &w);
    (void)db;
    (void)fid;
    return out;
  }

  std::vector<std::string> Texts(VDB* db, const char* field) {
    std::vector<std::string> out;
    int fid = VDBN_id_quiet(gsv, db, field);
    for (long e = 0, n = fid >= 0 ? VDBF_num_entries(gsv, db, fid) : 0; e < n; e++) {
      char buf[300] = "";
      VDBF_read_entry(gsv, db, fid, e, buf, sizeof buf - 1);
      out.push_back(buf);
    }
    return out;
  }

  Index Load(const std::string& part) {
    Index x;
    VDB* db = nullptr;
    if (VDB_open(gsv, &db, dir.P(part + ".did").c_str(), 0) != 0) return x;
    FwDid fd;
    if (FwDid_init(gsv, &fd, db, nullptr, 0) == 0) {
      x.words = Texts(db, "FWWORD");
      x.zones = Texts(db, "FWZONE");
      for (size_t e = 0; e < x.words.size(); e++)
        x.postings[x.words[e]] = Read(&fd, db, fd.postFid, long(e), false);
      for (size_t e = 0; e < x.zones.size(); e++)
        x.spans[x.zones[e]] = Read(&fd, db, fd.zoneFid, long(e), true);
    }
    int nw = VDBN_id_quiet(gsv, db, "NUMWORDS");
    for (long d = 0, n = nw >= 0 ? VDBF_num_entries(gsv, db, nw) : 0; d < n; d++) {
      long v = -1;
      VDBF_read_integer(gsv, db, nw, d, &v);
      x.numwords.push_back(v);
    }
    int cf = VDBN_id_quiet(gsv, db, "CASEDEX");
    for (long d = 0, n = cf >= 0 ? VDBF_num_entries(gsv, db, cf) : 0; d < n; d++) {
      long v = -1;
      VDBF_read_integer(gsv, db, cf, d, &v);
      x.casedex.push_back(v);
    }
    FW_read_numdocs(gsv, db, &x.numdocs);
    FW_read_dddstamp(gsv, db, &x.dddStamp);
    VDB_close(gsv, db, 0);
    return x;
  }

  bool Saw(int number) const { return k.log.Saw(number); }
};

}  // namespace idx

#endif  // ZEL_TESTS_INDEXING_INDEXING_H
