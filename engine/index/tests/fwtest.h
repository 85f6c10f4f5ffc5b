// Shared set-up of the word-index tests: a kernel record after the index
// layer's registration list, a scratch folder, word index databases made
// from the shipped style descriptor (psw) or a wct variant, and helpers
// that build posting records from plain (document, position) lists.
#ifndef ZEL_ENGINE_INDEX_TESTS_FWTEST_H
#define ZEL_ENGINE_INDEX_TESTS_FWTEST_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/index/index_pkgs.h"
#include "engine/storage/vdb.h"
#include "tests/support/support.h"

namespace fwtest {

inline std::string StyleDid() { return std::string(ZEL_TEST_FIXTURES) + "/index/style/style.did"; }

// The word-count variant of the style: FWCOUNT in place of FWDATA.
inline std::string WctDescriptor() {
  return R"($control: 1
descriptor:
{
  data-table: fwi
  {
    varwidth: FWWORD fww
    fixwidth: FWCOUNT_SZ 4 UNSIGNED-INTEGER
    varwidth: FWCOUNT fwc
    fixwidth: Qualify_SZ 4 UNSIGNED-INTEGER
    varwidth: Qualify fwq
    fixwidth: CASEDEX 3 UNSIGNED-INTEGER
  }
  data-table: fwb
  {
    fixwidth: Qualify_Bytes 1 UNSIGNED-INTEGER
  }
  data-table: fwz
  {
    varwidth: FWZONE fzn
    fixwidth: FWZONEDATA_SZ 4 UNSIGNED-INTEGER
    varwidth: FWZONEDATA fzd
  }
  data-table: fwx
  {
    fixwidth: FWIDX 3 UNSIGNED-INTEGER
  }
}
$$
)";
}

struct Inst {
  uint32_t doc, pos, aux = 0;
  bool operator==(const Inst &o) const { return doc == o.doc && pos == o.pos && aux == o.aux; }
};

inline std::string Hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    if (i) s += ' ';
    s += b;
  }
  return s;
}

// Inverter cells in position order for a list of instances (sorted).
inline std::vector<FwInvCell> Cells(const std::vector<Inst> &in) {
  std::vector<FwInvCell> c(in.size());
  for (size_t i = 0; i < in.size(); i++)
    c[i] = {i + 1 < in.size() ? (int32_t)(i + 1) : -1, (int32_t)in[i].pos, (uint16_t)in[i].doc, 0};
  return c;
}

inline long Docs(const std::vector<Inst> &in) {
  long n = 0;
  for (size_t i = 0; i < in.size(); i++)
    if (!i || in[i].doc != in[i - 1].doc) n++;
  return n;
}

class FwTest : public ::testing::Test {
 protected:
  zeltest::Kernel k{ZelIndexPackages};
  zeltest::ScratchDir dir{"fwtest"};
  _GsvRec *gsv = k.gsv;

  void SetUp() override { ASSERT_GE(k.rc, 0); }

  VDB *Create(const std::string &name, const std::string &cls) {
    VDB *db = nullptr;
    EXPECT_EQ(VDB_open_create(gsv, &db, dir.P(name).c_str(), 0, VDB_OPEN_RW, cls.c_str()), 0) << k.log.Text();
    return db;
  }
  VDB *CreatePsw(const std::string &name = "p.did") { return Create(name, StyleDid()); }
  VDB *CreateWct(const std::string &name = "w.did") {
    dir.Write("wct.did", WctDescriptor());
    return Create(name, dir.P("wct.did"));
  }

  // Encodes `in` with the encoder of `drv` into a fresh buffer.
  void Encode(const FwDrv *drv, FwWrd *w, const std::vector<Inst> &in) {
    FwWrd_reset(w);
    auto cells = Cells(in);
    FwLimit lim{0xFFFFFFu, 0};
    ASSERT_EQ(drv->compress(gsv, w, cells.data(), in.empty() ? -1 : 0, Docs(in), (long)in.size(), &lim),
              in.empty() ? 1 : 0);
  }
  std::string Bytes(const FwWrd &w) { return Hex(w.data, w.len); }

  // Every accepted instance of a buffer through pop.
  std::vector<Inst> PopAll(const FwDrv *drv, FwDid *did, FwWrd *w, int qw = 0) {
    std::vector<Inst> out;
    while (drv->pop(gsv, did, w) == 0)
      out.push_back({w->doc, w->pos, qw ? FwAuxGet(w->aux1, w->aux1len, qw, w->inst) : 0});
    EXPECT_EQ(w->doc, FW_DOC_END);
    EXPECT_EQ(w->pos, FW_POS_END);
    return out;
  }
};

}  // namespace fwtest

#endif  // ZEL_ENGINE_INDEX_TESTS_FWTEST_H
