// Records built piece by piece (one piece per batch) are the bytes that
// encoding each batch on its own and appending the batches gives: psw
// escapes before a block end at record offset 0xFFFE (which fall elsewhere
// in a batch's own record), wct document differences across batches and a
// repeated position dropped, spans with markers; the own-record sizes and
// the limit test agree with compress.
#include <random>

#include "engine/index/fwbuf.h"
#include "engine/index/tests/fwtest.h"

using namespace fwtest;

namespace {

class FwPiece_ : public FwTest {};

// One batch: its cells in position order and the document it starts at.
struct Batch {
  std::vector<FwInvCell> cells;
  uint32_t base;
};

// The reference: compress each batch, append them with their bases.
std::string Appended(_GsvRec* gsv, const FwDrv* drv, bool span, std::vector<Batch>& batches,
                     std::vector<uint32_t>* alone) {
  std::vector<FwWrd> in(batches.size());
  std::vector<FwWrd*> ptr;
  std::vector<uint32_t> bases;
  FwLimit lim{0x7FFFFFFF, 1};
  for (size_t i = 0; i < batches.size(); i++) {
    FwWrd_reset(&in[i]);
    in[i].span = span;
    std::vector<FwInvCell>& c = batches[i].cells;
    long docs = 0, insts = 0;
    uint32_t last = FW_DOC_END;
    for (size_t k = 0; k < c.size(); k += span ? 2 : 1, insts++)
      if (c[k].doc != last) docs++, last = c[k].doc;
    EXPECT_EQ(drv->compress(gsv, &in[i], c.data(), 0, docs, insts, &lim), 0);
    alone->push_back(in[i].len);
    ptr.push_back(&in[i]);
    bases.push_back(batches[i].base);
  }
  FwWrd out;
  FwWrd_reset(&out);
  out.span = span;
  EXPECT_EQ(drv->append(gsv, nullptr, &out, ptr.data(), bases.data(), int(ptr.size()), nullptr, 0),
            0);
  std::string r(reinterpret_cast<char*>(out.data), out.len);
  FwWrd_clear(gsv, &out);
  for (FwWrd& w : in) FwWrd_clear(gsv, &w);
  return r;
}

// The instances of `cells`, as the inverter gathers them for encoding.
std::vector<FwInst> Insts(const std::vector<FwInvCell>& cells) {
  std::vector<FwInst> r;
  for (const FwInvCell& c : cells) r.push_back({c.pos, c.doc, c.flags});
  return r;
}

std::string Pieces(_GsvRec* gsv, const FwDrv* drv, bool span, const std::vector<Batch>& batches,
                   std::vector<uint32_t>* alone) {
  FwBuf b;
  b.gsv = gsv;
  b.scratch = true;
  FwRecTail tail{};
  for (const Batch& x : batches) {
    FwPiece pc;
    std::vector<FwInst> in = Insts(x.cells);
    FwEncodePiece(drv, span, &b, &tail, in.data(), uint32_t(in.size()), x.base, 0x7FFFFFFF, &pc);
    EXPECT_FALSE(pc.over);
    alone->push_back(uint32_t(pc.alone));
  }
  uint8_t end[2];
  FwBufPutN(&b, end, size_t(FwRecClose(drv, end)));
  EXPECT_EQ(tail.bytes + (drv->kind == 0 && !span ? 2u : 0u), b.n);
  std::string r(reinterpret_cast<char*>(b.p), b.n);
  FwBufFree(&b);
  return r;
}

// The record, after checking the pieces against the reference.
std::string Check(_GsvRec* gsv, const FwDrv* drv, bool span, std::vector<Batch> batches) {
  for (Batch& x : batches)  // chained in position order, as compress reads them
    for (size_t k = 0; k < x.cells.size(); k++)
      x.cells[k].next = k + 1 < x.cells.size() ? int32_t(k + 1) : -1;
  std::vector<uint32_t> aloneRef, alone;
  std::string want = Appended(gsv, drv, span, batches, &aloneRef);
  std::string got = Pieces(gsv, drv, span, batches, &alone);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(alone, aloneRef);
  return got;
}

// Documents `from`..`to` - 1 of a batch at `base`, `per` instances each,
// positions ascending.
Batch Docs(uint32_t base, uint32_t from, uint32_t to, uint32_t per) {
  Batch b{{}, base};
  for (uint32_t d = from; d < to; d++)
    for (uint32_t i = 0; i < per; i++)
      b.cells.push_back({0, int32_t(i << 8 | 1), uint16_t(d - base), 0});
  return b;
}

TEST_F(FwPiece_, PswEscapeAtOffsetFFFEFollowsTheWholeRecord) {
  // One instance a block is 6 bytes, the first block 9: the block end of
  // document 10921 falls at 0xFFFE of the whole record, and at other
  // offsets of the batches' own records.
  std::vector<Batch> batches = {Docs(0, 0, 4000, 1), Docs(4000, 4000, 9000, 1),
                                Docs(9000, 9000, 12000, 1)};
  batches[0].cells.insert(batches[0].cells.begin(), {0, 0, 0, 0});
  std::string r = Check(gsv, &FwDrvPsw, false, batches);
  ASSERT_GT(r.size(), 0x10000u);
  EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(r.data()) + 0xFFFE, 2), "FE FF");
  // The same within one batch's own record.
  Batch one = Docs(0, 0, 12000, 1);
  one.cells.insert(one.cells.begin(), {0, 0, 0, 0});
  Check(gsv, &FwDrvPsw, false, {one});
}

TEST_F(FwPiece_, RandomBatchesOfBothEncodings) {
  std::mt19937 rng(42);
  for (int round = 0; round < 60; round++) {
    bool wct = round % 3 != 0, span = round % 3 == 2;
    std::vector<Batch> batches;
    uint32_t base = rng() % 3;
    int nb = 1 + int(rng() % 5);
    for (int i = 0; i < nb; i++) {
      Batch b{{}, base};
      uint32_t docs = 1 + rng() % 400, doc = 0;
      for (uint32_t d = 0; d < docs && doc < 9000; d++, doc += 1 + rng() % (rng() % 8 ? 3 : 300)) {
        uint32_t pos = 1, n = 1 + rng() % 6;
        for (uint32_t k = 0; k < n; k++) {
          if (span) {
            uint32_t start = pos + rng() % 50;
            b.cells.push_back({0, int32_t(start), uint16_t(doc), 0});
            b.cells.push_back({0, int32_t(start + 1 + rng() % 9), uint16_t(doc),
                               uint16_t(rng() % 4 == 0 ? 2 : 0)});
            pos = start;
          } else if (wct) {
            pos += rng() % 5 ? 1 + rng() % 200 : 0;  // now and then a repeated position
            b.cells.push_back({0, int32_t(pos), uint16_t(doc), 0});
          } else {
            pos += rng() % 3 ? rng() % 300 : (rng() % 600) << 16;
            b.cells.push_back({0, int32_t(pos), uint16_t(doc), 0});
          }
        }
      }
      base += doc + rng() % 50;
      if (base > 50000) break;
      batches.push_back(b);
    }
    SCOPED_TRACE(round);
    Check(gsv, wct || span ? &FwDrvWct : &FwDrvPsw, span, batches);
  }
}

TEST_F(FwPiece_, AnOverLongPieceIsReportedAsCompressWouldStopIt) {
  Batch b = Docs(0, 0, 50, 3);
  FwBuf buf;
  buf.gsv = gsv;
  buf.scratch = true;
  const struct {
    const FwDrv* drv;
    uint32_t limit;
    bool over;
  } kCases[] = {{&FwDrvPsw, 10000, false},
                {&FwDrvPsw, 300, true},
                {&FwDrvPsw, 30, true},
                {&FwDrvWct, 10000, false},
                {&FwDrvWct, 150, true}};
  for (const auto& c : kCases) {
    FwRecTail tail{};
    FwPiece pc;
    buf.n = 0;
    std::vector<FwInst> in = Insts(b.cells);
    FwEncodePiece(c.drv, false, &buf, &tail, in.data(), uint32_t(in.size()), 0, c.limit, &pc);
    FwWrd w;
    FwWrd_reset(&w);
    FwLimit lim{c.limit, 1};
    for (size_t k = 0; k < b.cells.size(); k++)
      b.cells[k].next = k + 1 < b.cells.size() ? int32_t(k + 1) : -1;
    int rc = c.drv->compress(gsv, &w, b.cells.data(), 0, long(pc.docs), long(pc.insts), &lim);
    EXPECT_EQ(pc.over, rc == 2) << c.limit;
    EXPECT_EQ(pc.over, c.over) << c.limit;
    FwWrd_clear(gsv, &w);
  }
  FwBufFree(&buf);
}

}  // namespace
