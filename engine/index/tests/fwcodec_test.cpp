// Posting encodings: golden bytes of both encodings, the edge bytes, a
// round trip of random posting sets through a real word index database,
// multiplex / append / pack, and records cut short or garbled.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <tuple>

#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"
#include "engine/index/fwbuf.h"
#include "engine/index/tests/fwtest.h"

using namespace fwtest;

namespace {

// Runs the Psw and Wct encodings through the same driver table, so most tests loop over both and
// differ only in the bytes they expect. An FwWrd carries a record together with the read position
// in it: Encode fills one, pop, collect, skip and tally move the position forward, and a seed or
// read puts it back to the start before the next pass. Tests of stored records go through an
// FwDid, which picks the driver from the fields of the database. Each FwWrd is reset or encoded
// before use and cleared afterwards, because it may own its bytes.
class FwCodec : public FwTest {};

// Packs three numbers into one position that sorts by p, then s, then w. s and w must stay below
// 256 or they spill into the next part; p may be larger, as in Psw(300, 0, 0).
uint32_t Psw(uint32_t p, uint32_t s, uint32_t w) { return p << 16 | s << 8 | w; }

using DocCounts = std::vector<std::pair<uint32_t, uint32_t>>;

// The documents of a record with their instance counts, by the tally.
DocCounts Tally(const FwDrv* drv, FwWrd* w) {
  DocCounts out;
  // The lambda captures nothing, so it can be passed as a plain function pointer; the result
  // vector travels through arg instead.
  auto add = [](void* arg, uint32_t doc, uint32_t n) {
    static_cast<DocCounts*>(arg)->push_back({doc, n});
  };
  long docs = drv->tally(nullptr, nullptr, w, add, &out);
  // The returned total must equal the number of callbacks, one for each document.
  EXPECT_EQ(docs, (long)out.size());
  return out;
}

TEST_F(FwCodec, GoldenRecordsOfBothEncodings) {
  FwWrd w;
  Encode(&FwDrvPsw, &w, {{5, Psw(0, 1, 2)}, {5, Psw(300, 0, 0)}});
  // Document 5 is 05 00, low byte first, and 00 01 02 is its first instance. 300 is too big for
  // the plain first byte, so it becomes FE and 2E, as 254 + 46 = 300, followed by 00 00. One FF
  // closes the document and FF FF the record.
  EXPECT_EQ(Bytes(w), "05 00 00 01 02 FE 2E 00 00 FF FF FF");
  FwWrd_clear(gsv, &w);

  Encode(&FwDrvWct, &w, {{3, 5}, {3, 200}, {10, 7}});
  // Numbers are stored as gaps: document 3, position 5, then 200 - 5 = 195 as C3 01, and 00 closes
  // the document. The next document is 10 - 3 = 7, with position 7 counted afresh.
  EXPECT_EQ(Bytes(w), "03 05 C3 01 00 07 07 00");
  // These bytes lie past w.len; they are the variable-length form of 65535.
  EXPECT_EQ(Hex(w.data + w.len, 3), "FF FF 03");  // the end sentinel behind the record
  FwWrd_clear(gsv, &w);
}

TEST_F(FwCodec, EdgeBytes) {
  FwWrd w;
  // 254 is the first value that needs the escape and is written as FE 00; 253 below is the last
  // that fits in the plain byte.
  Encode(&FwDrvPsw, &w, {{0, Psw(254, 7, 8)}});
  EXPECT_EQ(Bytes(w), "00 00 FE 00 07 08 FF FF FF");
  FwWrd_clear(gsv, &w);
  Encode(&FwDrvPsw, &w, {{0, Psw(253, 7, 8)}});
  EXPECT_EQ(Bytes(w), "00 00 FD 07 08 FF FF FF");
  FwWrd_clear(gsv, &w);

  // Seven bits go into each of the first three bytes, low bits first, with the top bit meaning
  // that more follows. The fourth byte has no such flag and holds eight bits, so 29 bits is the
  // most that fits and 0x1FFFFFFF is the largest value.
  struct {
    uint32_t v;
    const char *hex;
  } nums[] = {{0, "00"}, {127, "7F"}, {128, "80 01"}, {16383, "FF 7F"}, {16384, "80 80 01"},
              {0x1FFFFF, "FF FF 7F"}, {0x200000, "80 80 80 01"}, {65535, "FF FF 03"}, {0x1FFFFFFF, "FF FF FF FF"}};
  for (auto &c : nums) {
    uint8_t b[4];
    int n = FwVarPut(b, c.v);
    EXPECT_EQ(Hex(b, (size_t)n), c.hex) << c.v;
    uint32_t back = 0;
    EXPECT_EQ(FwVarGet(b, b + n, &back), n);
    EXPECT_EQ(back, c.v);
    // A one-byte number is left out because cutting it would leave no bytes at all.
    if (n > 1) {
      EXPECT_EQ(FwVarGet(b, b + n - 1, &back), 0) << "a cut number is not read";
    }
  }
}

TEST_F(FwCodec, BlockEndAtOffsetFFFEGetsAnEscapeFirst) {
  // 2 + 3 x 21844 = 0xFFFE: the closing FF would fall at offset 0xFFFE.
  std::vector<Inst> in;
  // Splitting i over the last two parts keeps the positions distinct and ascending while the first
  // part stays 0, so each instance takes exactly three bytes with no escape among them.
  for (uint32_t i = 0; i < 21844; i++) in.push_back({9, Psw(0, i >> 8, i & 0xFF)});
  FwWrd w;
  Encode(&FwDrvPsw, &w, in);
  // Four bytes follow offset 0xFFFE instead of the usual three: the extra FE, the FF that closes
  // the document and FF FF for the record.
  ASSERT_EQ(w.len, 0xFFFEu + 4);
  EXPECT_EQ(Hex(w.data + 0xFFFE, 4), "FE FF FF FF");
  FwDrvSeed(&FwDrvPsw, &w);
  EXPECT_EQ(PopAll(&FwDrvPsw, nullptr, &w), in);
  // PopAll has run to the end of the record, so the tally needs a fresh start.
  FwDrvSeed(&FwDrvPsw, &w);
  EXPECT_EQ(Tally(&FwDrvPsw, &w), (DocCounts{{9, 21844}}));
  FwWrd_clear(gsv, &w);
}

TEST_F(FwCodec, PackingAwayEveryDocumentLeavesTheEmptyPackRecord) {
  // Eight set bits delete documents 0 to 7, which covers both documents of the record.
  uint8_t all[1] = {0xFF};
  for (const FwDrv *drv : {&FwDrvPsw, &FwDrvWct}) {
    FwWrd w;
    Encode(drv, &w, {{0, 1}, {3, 2}});
    // pack returns the number of documents kept. None is kept here, so no renumbering table is
    // needed.
    EXPECT_EQ(drv->pack(gsv, nullptr, &w, all, nullptr), 0);
    EXPECT_EQ(Bytes(w), drv == &FwDrvPsw ? "FF FF FF FF" : "FF FF 03");
    EXPECT_EQ(drv->pop(gsv, nullptr, &w), -1);
    FwWrd_clear(gsv, &w);
  }
}

TEST_F(FwCodec, PackRenumbersKeptDocuments) {
  // One bit per document, lowest first: documents 1 and 3 are to go.
  uint8_t del[1] = {(1 << 1) | (1 << 3)};
  uint16_t *delta = FwDelta_init(gsv, del, 5);
  ASSERT_NE(delta, nullptr);
  // The table maps an old number to its new one, and 65535 marks a deleted document.
  EXPECT_EQ(std::vector<uint16_t>(delta, delta + 5), (std::vector<uint16_t>{0, 65535, 1, 65535, 2}));
  for (const FwDrv *drv : {&FwDrvPsw, &FwDrvWct}) {
    FwWrd w;
    Encode(drv, &w, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}});
    EXPECT_EQ(drv->pack(gsv, nullptr, &w, del, delta), 3);
    // Old documents 2 and 4 become 1 and 2, with their positions unchanged.
    EXPECT_EQ(PopAll(drv, nullptr, &w), (std::vector<Inst>{{0, 1}, {1, 3}, {2, 5}}));
    FwWrd_clear(gsv, &w);
  }
  FwDelta_destroy(gsv, delta);
}

TEST_F(FwCodec, AppendRaisesBasesAndDropsDeletedDocuments) {
  for (const FwDrv *drv : {&FwDrvPsw, &FwDrvWct}) {
    FwWrd a, b, out;
    Encode(drv, &a, {{0, 1}, {2, 2}});
    Encode(drv, &b, {{0, 3}, {1, 4}});
    FwWrd_reset(&out);
    FwWrd *in[2] = {&a, &b};
    uint32_t bases[2] = {0, 10};
    // The bitmap is indexed by the raised number: document 1 of the second record becomes 1 + 10 =
    // 11, which is bit 3 of byte 1.
    uint8_t del[2] = {0, 1 << (11 - 8)};  // document 11
    EXPECT_EQ(drv->append(gsv, nullptr, &out, in, bases, 2, del, 0), 0);
    // Inputs are joined in the order of their bases, which keeps the documents ascending: 0 and 2
    // from the first, then 10 from the second.
    EXPECT_EQ(PopAll(drv, nullptr, &out), (std::vector<Inst>{{0, 1}, {2, 2}, {10, 3}}));
    for (FwWrd *w : {&a, &b, &out}) FwWrd_clear(gsv, w);
  }
}

// An append left without documents, whether its inputs are records a pack
// emptied or every document of theirs is deleted, gives the pack's record
// without documents: the bare end record would be the stop word.
TEST_F(FwCodec, AppendWithoutDocumentsLeftIsTheEmptyPackRecordNotAStopWord) {
  uint8_t all[1] = {0xFF};
  for (const FwDrv *drv : {&FwDrvPsw, &FwDrvWct}) {
    std::string empty = drv == &FwDrvPsw ? "FF FF FF FF" : "FF FF 03";
    for (bool packed : {true, false}) {
      SCOPED_TRACE(std::string(drv == &FwDrvPsw ? "psw" : "wct") +
                   (packed ? ", packed inputs" : ", every document deleted"));
      FwWrd a, b, out;
      Encode(drv, &a, {{0, 1}, {3, 2}});
      Encode(drv, &b, {{1, 3}});
      if (packed) {
        ASSERT_EQ(drv->pack(gsv, nullptr, &a, all, nullptr), 0);
        ASSERT_EQ(drv->pack(gsv, nullptr, &b, all, nullptr), 0);
      }
      FwWrd_reset(&out);
      FwWrd *in[2] = {&a, &b};
      // With base 4 the second record's document 1 becomes 5, still within the eight documents
      // that all deletes.
      uint32_t bases[2] = {0, 4};
      // Records already emptied by pack get no bitmap, so the empty result has to come from the
      // inputs alone.
      EXPECT_EQ(drv->append(gsv, nullptr, &out, in, bases, 2, packed ? nullptr : all, 0), 0);
      EXPECT_EQ(Bytes(out), empty);
      EXPECT_EQ(drv->pop(gsv, nullptr, &out), -1);
      for (FwWrd *w : {&a, &b, &out}) FwWrd_clear(gsv, w);
    }
  }
}

TEST_F(FwCodec, AppendOverTheLimitIsAStopWord) {
  FwWrd a, out;
  Encode(&FwDrvPsw, &a, {{0, 1}, {2, 2}});
  FwWrd_reset(&out);
  FwWrd *in[1] = {&a};
  // The positive result reports a stop word, as distinct from 0 for a stored record. The two
  // inputs documents would need 14 bytes, well over the limit of 4; the other appends pass 0 and
  // are not limited.
  EXPECT_GT(FwDrvPsw.append(gsv, nullptr, &out, in, nullptr, 1, nullptr, 4), 0);
  EXPECT_EQ(Bytes(out), "FF FF");
  FwWrd_clear(gsv, &a);
  FwWrd_clear(gsv, &out);
}

TEST_F(FwCodec, MultiplexWritesEqualInstancesOnce) {
  VDB *db = CreateWct();
  ASSERT_NE(db, nullptr);
  FwDid did;
  ASSERT_EQ(FwDid_init(gsv, &did, db, nullptr, 0), 0);
  std::vector<std::vector<Inst>> words = {{{1, 5}, {1, 9}, {4, 2}}, {{1, 5}, {2, 7}, {4, 2}, {4, 3}}};
  for (size_t i = 0; i < words.size(); i++) {
    FwWrd w;
    Encode(did.drv, &w, words[i]);
    ASSERT_EQ(FwWrd_write(gsv, &did, &w, (long)i, VDBN_id(gsv, db, "FWWORD"), i ? "b" : "a"), 0) << k.log.Text();
    FwWrd_clear(gsv, &w);
  }
  // The list starts with its length, followed by the entry numbers 0 and 1.
  int32_t list[3] = {2, 0, 1};
  FwWrd first;
  FwWrd_reset(&first);
  ASSERT_EQ(FwWrd_multiplex(gsv, &did, &first, list, 0, 0), 0) << k.log.Text();
  // The words read for the list are merged into first, and no chain is left behind it.
  EXPECT_EQ(first.next, nullptr);
  // {1, 5} and {4, 2} occur in both words and come out once, so seven stored instances give five.
  EXPECT_EQ(PopAll(did.drv, &did, &first), (std::vector<Inst>{{1, 5}, {1, 9}, {2, 7}, {4, 2}, {4, 3}}));
  FwWrd_clear(gsv, &first);
  VDB_destroy(gsv, db);
}

TEST_F(FwCodec, SpansMergeIntoTheWidestAndKeepTheirMarkers) {
  FwWrd a, b;
  FwWrd_reset(&a);
  FwWrd_reset(&b);
  // The span mark goes in after the reset, which would clear it, and before compress, which reads
  // the cells as start and end pairs because of it.
  a.span = b.span = 1;
  // spans as (start cell, end cell); the end cell's flag 2 gives marker 1
  std::vector<FwInvCell> ca = {{1, 10, 0, 0}, {2, 20, 0, 2}, {3, 30, 0, 0}, {-1, 31, 0, 0}};
  std::vector<FwInvCell> cb = {{1, 12, 0, 0}, {-1, 15, 0, 0}};
  FwLimit lim{100000, 0};
  // Four cells make two spans in one document, so the counts passed are 1 and 2.
  ASSERT_EQ(FwDrvWct.compress(gsv, &a, ca.data(), 0, 1, 2, &lim), 0);
  EXPECT_EQ(Bytes(a), "00 01 0E 0A 18 01 00");  // doc 0, {1} 10+4 L 10, 30-10+4 L 1, end
  ASSERT_EQ(FwDrvWct.compress(gsv, &b, cb.data(), 0, 1, 1, &lim), 0);
  a.next = &b;
  ASSERT_EQ(FwDrvWct.multiplex(gsv, nullptr, &a), 0);
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  while (FwDrvWct.pop(gsv, nullptr, &a) == 0) spans.push_back({a.pos, a.spanEnd});
  // The span from 12 to 15 lies inside the one from 10 to 20 and disappears into it. The end cell
  // is the first position outside, so 20 reads back as 19 and 31 as 30.
  EXPECT_EQ(spans, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 19}, {30, 30}}));
  FwWrd_clear(gsv, &a);
  FwWrd_clear(gsv, &b);
}

// Random posting sets: compress, store, read back; pop, skip, track and
// count agree with the input, aux values included.
TEST_F(FwCodec, RandomPostingsRoundTripThroughTheDatabase) {
  std::mt19937 rng(42);
  for (int enc = 0; enc < 2; enc++) {
    VDB *db = enc ? CreateWct() : CreatePsw();
    ASSERT_NE(db, nullptr);
    // The width is written before FwDid_init because that call reads it into qualWidth.
    ASSERT_EQ(VDBN_write_integer(gsv, db, "Qualify_Bytes", 0, 3), 0);
    FwDid did;
    ASSERT_EQ(FwDid_init(gsv, &did, db, nullptr, 0), 0);
    EXPECT_EQ(did.drv, enc ? &FwDrvWct : &FwDrvPsw);
    EXPECT_EQ(did.qualWidth, 3);
    did.cbMode = 0;  // no filter: every instance
    std::vector<std::vector<Inst>> words;
    // The first five words get up to 3000 instances and the others up to 60, so long and short
    // records are both stored.
    for (int wi = 0; wi < 40; wi++) {
      // The set drops repeated draws and sorts by document and then position, which is the order
      // the instances must be read back in.
      std::set<std::pair<uint32_t, uint32_t>> s;
      int n = 1 + (int)(rng() % (wi < 5 ? 3000 : 60));
      while ((int)s.size() < n) {
        uint32_t doc = rng() % 2000;
        // Wct positions start at 1, since a 00 byte closes a document there. The first part of a
        // Psw position goes up to 1199, far enough to need escapes.
        uint32_t pos = enc ? 1 + rng() % 300000 : Psw(rng() % 1200, rng() % 256, rng() % 256);
        s.insert({doc, pos});
      }
      std::vector<Inst> in;
      // The mask keeps the aux value within the three bytes set as Qualify_Bytes; a wider one
      // could not come back equal.
      for (auto &p : s) in.push_back({p.first, p.second, (uint32_t)(rng() & 0xFFFFFF)});
      std::vector<uint32_t> q;
      for (auto &i : in) q.push_back(i.aux);
      auto cells = Cells(in);
      std::reverse(cells.begin(), cells.end());  // the inverter's chains are newest first
      // next holds indexes, so the links have to be made again after the reversal; -1 ends the
      // chain.
      for (size_t i = 0; i < cells.size(); i++) cells[i].next = i + 1 < cells.size() ? (int32_t)(i + 1) : -1;
      // Aux values are matched to cells by index, so they are turned round together with them.
      std::reverse(q.begin(), q.end());
      FwWrd w;
      FwWrd_reset(&w);
      FwLimit lim{0x7FFFFFFF, 0};
      ASSERT_EQ(FwWrd_compress(gsv, &did, &w, cells.data(), 0, &lim, "w", q.data(), nullptr), 0);
      ASSERT_EQ(FwWrd_write(gsv, &did, &w, wi, -1, nullptr), 0) << k.log.Text();
      FwWrd_clear(gsv, &w);
      words.push_back(in);
    }
    for (int wi = 0; wi < (int)words.size(); wi++) {
      const auto &in = words[wi];
      FwWrd w;
      FwWrd_reset(&w);
      w.entry = wi;
      ASSERT_EQ(did.drv->read(gsv, &did, &w, 1), 0);
      EXPECT_EQ(PopAll(did.drv, &did, &w, 3), in) << "word " << wi;
      // asked in place where the file is not mapped (open for writing):
      // a block of its own with the spare bytes behind the record
      ASSERT_EQ(did.drv->read(gsv, &did, &w, FW_READ_QUAL | FW_READ_IN_PLACE), 0);
      EXPECT_FALSE(w.borrowed);
      EXPECT_EQ(Hex(w.data + w.len, 4), enc ? "FF FF 03 00" : "FF FF FF FF");
      EXPECT_EQ(PopAll(did.drv, &did, &w, 3), in) << "word " << wi;
      FwCount c;
      // The count covers the whole record although PopAll has just read it to the end.
      did.drv->count(gsv, &w, 0, &c);
      EXPECT_EQ(c.insts, (long)in.size());
      EXPECT_EQ(c.docs, Docs(in));
      // skip to a document in the middle, then track a range inside it
      const Inst &mid = in[in.size() / 2];
      did.drv->read(gsv, &did, &w, 1);
      EXPECT_EQ(did.drv->skip(gsv, &did, &w, mid.doc), 0);
      uint32_t first = 0, last = 0, next = 0;
      long expect = 0;
      for (auto &i : in)
        if (i.doc == mid.doc && i.pos >= mid.pos && i.pos <= mid.pos + 1000) expect++;
      EXPECT_EQ(did.drv->track(gsv, &did, &w, mid.doc, mid.pos, mid.pos + 1000, 0, &first, &last, &next), expect);
      EXPECT_EQ(first, mid.pos);
      // Documents are drawn below 2000, so no record reaches 2001 and the skip runs off the end.
      EXPECT_EQ(did.drv->skip(gsv, &did, &w, 2001), -2);
      FwWrd_clear(gsv, &w);
    }
    // The heap is checked before the database goes, while blocks it still holds can be examined.
    EXPECT_EQ(HEAP_check(gsv, gsv->heap0, 1), 0) << "no block written past its end";
    VDB_destroy(gsv, db);
  }
}

// Every prefix and many garbled copies of real records read to an end
// without leaving their bytes, held with no spare bytes behind them as a
// search reads them in place (ASan watches the reads); the tally counts
// what the instance walk finds, a document's positions collected are the
// walk's, a skip lands where the walk found the document, and a mark
// finds what the collected positions hold.
TEST_F(FwCodec, CutOrGarbledRecordsEndWithoutOverrun) {
  std::mt19937 rng(7);
  for (const FwDrv *drv : {&FwDrvPsw, &FwDrvWct}) {
    FwWrd src;
    std::vector<Inst> in;
    for (uint32_t d = 0; d < 30; d += 3) {
      if (drv == &FwDrvPsw)  // a long run without escapes first
        for (uint32_t x = 0; x < 40; x++) in.push_back({d, Psw(0, x, 7)});
      // Psw puts p in the first part of the position, so values from 254 up need escapes, while
      // Wct takes p as it is. In both encodings the positions of a document ascend.
      for (uint32_t p = 1; p < 900; p += 37) in.push_back({d, drv == &FwDrvPsw ? Psw(p, 1, 2) : p});
    }
    Encode(drv, &src, in);
    std::vector<uint8_t> rec(src.data, src.data + src.len);
    FwWrd_clear(gsv, &src);
    for (int round = 0; round < 600; round++) {
      std::vector<uint8_t> b = rec;
      // The first 300 rounds cut the record, from no bytes at all to just under its full length;
      // the later ones keep the length and overwrite four random bytes.
      if (round < 300) {
        b.resize(rec.size() * (size_t)round / 300);
      } else {
        for (int j = 0; j < 4; j++) b[rng() % b.size()] = (uint8_t)rng();
      }
      // exactly the record's bytes, not owned by the buffer
      std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(b.size(), 1)]);
      if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
      FwWrd w;
      FwWrd_reset(&w);
      w.data = exact.get();
      w.len = (uint32_t)b.size();
      // Marks the bytes as not owned by w, so that clearing it leaves them to exact.
      w.borrowed = 1;
      // With data already in place, read just sets the position to the start of the record; each
      // pass below begins with it.
      auto seed = [&] { ASSERT_EQ(drv->read(gsv, nullptr, &w, 0), 0); };
      seed();
      DocCounts walked;
      std::vector<Inst> popped;
      // The bound turns a walk that would not end into a test failure at the check after the loop.
      while (drv->pop(gsv, nullptr, &w) == 0 && popped.size() < 1000000) {
        // A garbled record may repeat a document number, and neighbouring runs of one number are
        // counted as one document here.
        if (walked.empty() || walked.back().first != w.doc) walked.push_back({w.doc, 0});
        walked.back().second++;
        popped.push_back({w.doc, w.pos});
      }
      ASSERT_LT(popped.size(), 1000000u);
      int32_t inst = w.inst;
      seed();
      EXPECT_EQ(Tally(drv, &w), walked) << "round " << round;
      EXPECT_EQ(w.doc, FW_DOC_END);
      EXPECT_EQ(w.inst, inst) << "round " << round;  // every instance stepped over
      // the same written out, in room of the bound's size (ASan watches it)
      seed();
      // FwTallyRoom gives an upper bound for the documents; the vector is then cut to the number
      // really written.
      std::vector<uint32_t> into(FwTallyRoom(&w));
      into.resize((size_t)drv->tally_into(gsv, nullptr, &w, into.data()));
      std::vector<uint32_t> want;
      // The document is in the high half and its count in the low half, held at 0xFFFF if larger.
      // Document 3 of the unharmed Psw record has 40 + 25 = 65 instances and gives 0x00030041.
      for (auto [doc, n] : walked) want.push_back(doc << 16 | std::min<uint32_t>(n, 0xFFFF));
      EXPECT_EQ(into, want) << "round " << round;
      // by document, as a search's cursor collects positions
      // (stopped inside a document by its room, the buffer stands where
      // popping as many instances leaves it)
      seed();
      // The copy is popped once for each position collected, so the two can be compared wherever
      // collect stops.
      FwWrd one = w;
      std::vector<Inst> collected;
      uint32_t run[5];
      for (int guard = 0; w.doc != FW_DOC_END && guard < 1000000; guard++) {
        uint32_t d = w.doc, n;
        do {
          // A full five means that the room ran out and the document may go on; fewer means that
          // it has ended and w has moved on.
          n = drv->collect(&w, run, 5);
          for (uint32_t i = 0; i < n; i++) {
            collected.push_back({d, run[i]});
            drv->pop(gsv, nullptr, &one);
          }
          if (n == 5 && w.doc == d) {
            EXPECT_EQ(std::make_tuple(w.cur, w.inst, w.pos, w.pbase),
                      std::make_tuple(one.cur, one.inst, one.pos, one.pbase))
                << "round " << round << " document " << d;
          }
        } while (n == 5 || (w.doc == d && w.doc != FW_DOC_END));
      }
      EXPECT_EQ(collected, popped) << "round " << round;
      // a skip stands where stepping through every instance stands
      for (uint32_t target : {0u, 5u, 20u, 29u, 40u}) {
        seed();
        for (int guard = 0; w.doc < target && guard < 1000000; guard++)
          while (drv->collect(&w, run, 5) == 5) {
          }
        FwWrd stepped = w;
        seed();
        drv->skip(gsv, nullptr, &w, target);
        EXPECT_EQ(std::make_tuple(w.doc, w.cur, w.inst, w.docOpen),
                  std::make_tuple(stepped.doc, stepped.cur, stepped.inst, stepped.docOpen))
            << "round " << round << " target " << target;
      }
      // a mark finds what the document's collected positions hold (those
      // that ascend), and a skip from where it stopped stands where one
      // from the document's start does
      seed();
      for (int guard = 0; w.doc != FW_DOC_END && guard < 1000; guard++) {
        // Keeps the position at the start of the document, because collecting its instances moves
        // w to the next one.
        const FwWrd at = w;
        std::vector<uint32_t> pos;
        uint32_t d = w.doc, n;
        do {
          n = drv->collect(&w, run, 5);
          pos.insert(pos.end(), run, run + n);
        } while (n == 5 || (w.doc == d && w.doc != FW_DOC_END));
        // Garbling can put positions out of order, where a search for them has no defined answer.
        // Such documents skip the check of what was found but still go through the skip check.
        bool ascend =
            std::adjacent_find(pos.begin(), pos.end(), std::greater_equal<uint32_t>()) == pos.end();
        for (size_t stride : {1, 9})  // many wanted (walked) or a few (bisected)
          for (size_t upto : {size_t(0), (pos.size() / stride) / 3, pos.size() / stride}) {
            std::vector<uint32_t> want;
            // Every second wanted value is raised by one so that some are absent: positions 1, 38,
            // 75 are asked for as 1, 39, 75.
            for (size_t i = 0; i < pos.size(); i += stride)
              want.push_back(pos[i] + (i / stride % 2));
            std::sort(want.begin(), want.end());
            want.erase(std::unique(want.begin(), want.end()), want.end());
            // Removing duplicates can leave fewer wanted values than positions, so upto is held to
            // what remains.
            upto = std::min(upto, want.size());
            std::vector<uint8_t> found(upto, 0);
            FwWrd after;
            // mark leaves its starting point unchanged and puts the place where it stopped into
            // after, so at can be used again for the other strides and sizes.
            drv->mark(&at, want.data(), uint32_t(upto), found.data(), &after);
            for (size_t k = 0; ascend && k < upto; k++)
              EXPECT_EQ(found[k] != 0, std::binary_search(pos.begin(), pos.end(), want[k]))
                  << "round " << round << " document " << d << " position " << want[k];
            FwWrd from = at;
            drv->skip(gsv, nullptr, &from, d + 1);
            drv->skip(gsv, nullptr, &after, d + 1);
            EXPECT_EQ(std::make_tuple(after.doc, after.cur, after.inst, after.docOpen),
                      std::make_tuple(from.doc, from.cur, from.inst, from.docOpen))
                << "round " << round << " document " << d << " marked " << upto;
          }
      }
      seed();
      drv->skip(gsv, nullptr, &w, 20);
      FwCount c;
      // The figures are not compared, since garbled bytes have no right answer; the call has to
      // come to an end within the record.
      drv->count(gsv, &w, 0, &c);
      FwWrd_clear(gsv, &w);
      // Clearing lets go of borrowed bytes without freeing them, which remains the task of exact.
      EXPECT_EQ(w.data, nullptr);
    }
  }
}

TEST_F(FwCodec, ReaderPicksItsEncodingAndChecksAuxWidths) {
  VDB *w = CreateWct("both.did");
  ASSERT_NE(w, nullptr);
  FwDid did;
  ASSERT_EQ(FwDid_init(gsv, &did, w, nullptr, 0), 0);
  EXPECT_EQ(did.drv, &FwDrvWct);
  EXPECT_EQ(did.qualFid, -1) << "width 0: no qualify array";
  ASSERT_EQ(VDBN_write_integer(gsv, w, "Qualify_Bytes", 0, 5), 0);
  // The log is emptied so that the message looked for below must come from the next call.
  k.log.Clear();
  EXPECT_LT(FwDid_init(gsv, &did, w, nullptr, 0), 0);
  EXPECT_TRUE(k.log.Saw(MN_FW_AUX_WIDTH)) << k.log.Text();
  VDB_destroy(gsv, w);

  // This class has a word field but no field for postings, so no driver can be chosen.
  dir.Write("none.did", "$control: 1\ndescriptor:\n{\n  data-table: fwi\n  {\n    varwidth: FWWORD fww\n  }\n}\n$$\n");
  VDB *none = Create("none.x", dir.P("none.did"));
  ASSERT_NE(none, nullptr);
  k.log.Clear();
  EXPECT_EQ(FwDid_init(gsv, &did, none, nullptr, 0), MN_FW_NO_POSTINGS);
  VDB_destroy(gsv, none);
}

TEST_F(FwCodec, WordListsAreLimited) {
  FwWrd first;
  FwWrd_reset(&first);
  // One element for the length plus 10001 entries; the entries may all be 0, as only the length
  // matters here.
  std::vector<int32_t> list(10002);
  list[0] = 10001;
  EXPECT_EQ(FwWrd_init(gsv, nullptr, &first, list.data(), 0, 0), MN_FW_TOO_MANY_WORDS);
  int32_t empty[1] = {0};
  EXPECT_EQ(FwWrd_init(gsv, nullptr, &first, empty, 0, 0), MN_FW_EMPTY_LIST);
  // 10000 is the largest length accepted, one below the list refused above.
  list[0] = 10000;
  ASSERT_EQ(FwWrd_init(gsv, nullptr, &first, list.data(), 0, 0), 0);
  int n = 0;
  // first is itself the head of the chain, so it counts as one of the 10000.
  for (FwWrd *w = &first; w; w = w->next) n++;
  EXPECT_EQ(n, 10000);
  FwWrd_flush(gsv, &first);
}

TEST_F(FwCodec, InstanceFilters) {
  FwDid did{};
  // The reader is filled in by hand because the filter works on the record alone and needs no
  // database.
  did.drv = &FwDrvWct;
  did.base = 100;
  uint8_t rec[FW_CALLBACK_RECSIZE];
  FwWrd w;
  FwWrd_reset(&w);
  w.filter = 6;
  w.doc = 2;
  w.pos = 77;
  FwDid_record(&did, &w, 4, rec);
  // The record carries the filter 6, the aux value 4, the document as 100 + 2 = 102 or 66 hex, and
  // the position 77 or 4D hex.
  EXPECT_EQ(Hex(rec, 36),
            "24 00 56 01 00 00 00 00 00 00 00 00 06 00 00 00 04 00 00 00 66 00 00 00 4D 00 00 00 00 00 00 00 00 00 "
            "00 00");
  struct {
    int mode;
    uint32_t aux;
    int want;
  } cases[] = {{FW_FILTER_BITS, 4, 100}, {FW_FILTER_BITS, 1, 0}, {FW_FILTER_EQUAL, 6, 100}, {FW_FILTER_EQUAL, 4, 0}};
  for (auto &c : cases) {
    did.cbMode = c.mode;
    FwDid_record(&did, &w, c.aux, rec);
    EXPECT_EQ(FwDid_make_callback(gsv, &did, rec), c.want) << c.mode << " " << c.aux;
  }
}

TEST_F(FwCodec, NotesTableIsCheckedAgainstItsLength) {
  // count 2, kind 1 (paragraphs), shift 0, pairs (0, 1) (10, 3)
  uint8_t t[] = {2, 0, 1, 0, 0, 0, 0, 0, 1, 0, 10, 0, 3, 0};
  int field = 0;
  uint32_t off = 0;
  int run = 0;
  // Position 12 belongs to the last pair that starts at or before it, (10, 3), so the field is 3
  // and the offset 12 - 10 = 2.
  EXPECT_EQ(FwDid_notes_lookup(t, sizeof t, 12, &field, &off, &run), 0);
  EXPECT_EQ(field, 3);
  EXPECT_EQ(off, 2u);
  EXPECT_EQ(FwDid_notes_lookup(t, sizeof t, 9, &field, &off, &run), 0);
  EXPECT_EQ(field, 1);
  t[0] = 3;  // claims a third pair that is not there
  EXPECT_EQ(FwDid_notes_lookup(t, sizeof t, 12, &field, &off, &run), -2);
  // Five bytes do not even hold the six-byte header, so the table is refused before a pair is
  // looked at.
  EXPECT_EQ(FwDid_notes_lookup(t, 5, 0, &field, &off, &run), -2);
}

TEST_F(FwCodec, HeaderEntriesAndStamps) {
  VDB *db = CreatePsw();
  ASSERT_NE(db, nullptr);
  // Starts at 1 so that the 0 expected below shows that the call wrote it.
  uint32_t st = 1;
  EXPECT_EQ(FW_read_didstamp(gsv, db, &st), 0);
  EXPECT_EQ(st, 0u) << "no entries: stamp 0";
  ASSERT_EQ(FW_write_numdocs(gsv, db, 513), 0);
  ASSERT_EQ(FW_write_dddstamp(gsv, db, 0x12345678), 0);
  EXPECT_EQ(FW_read_didstamp(gsv, db, &st), 0);
  EXPECT_EQ(st, 0u) << "five entries: did stamp 0";
  ASSERT_EQ(FW_write_didstamp(gsv, db, 0xCAFEBABE, "8859"), 0);
  long n = 0;
  EXPECT_EQ(FW_read_numdocs(gsv, db, &n), 0);
  EXPECT_EQ(n, 513);
  EXPECT_EQ(FW_read_dddstamp(gsv, db, &st), 0);
  EXPECT_EQ(st, 0x12345678u);
  EXPECT_EQ(FW_read_didstamp(gsv, db, &st), 0);
  EXPECT_EQ(st, 0xCAFEBABEu);
  uint8_t e[8 * 3];
  ASSERT_EQ(VDBN_read_column(gsv, db, "FWIDX", 0, 8, e, sizeof e), 0);
  // Each entry has three bytes. 513 is 00 01 02, low byte first after a leading 00. A stamp takes
  // two entries, high half first: 0x12345678 gives 00 34 12 and 00 78 56. The last entry holds the
  // first three characters of 8859.
  EXPECT_EQ(Hex(e, sizeof e), "00 01 02 00 00 00 00 00 00 00 34 12 00 78 56 00 FE CA 00 BE BA 38 38 35");
  VDB_destroy(gsv, db);
}


// Every instance of one document over all the words of the index, sorted
// by position, each with its word's text; a document no word holds has
// none.
TEST_F(FwCodec, AllInstancesOfADocumentOverEveryWord) {
  VDB* db = CreatePsw();
  ASSERT_NE(db, nullptr);
  FwDid did;
  ASSERT_EQ(FwDid_init(gsv, &did, db, nullptr, 0), 0);
  const std::vector<std::vector<Inst>> words = {
      {{1, 0x000001}, {1, 0x000102}, {3, 0x020000}},
      {{1, 0x000005}, {2, 0x000001}},
      {{2, 0x000003}},
  };
  const char* names[] = {"apple", "pear", "plum"};
  for (size_t i = 0; i < words.size(); i++) {
    FwWrd w;
    Encode(did.drv, &w, words[i]);
    ASSERT_EQ(FwWrd_write(gsv, &did, &w, (long)i, VDBN_id(gsv, db, "FWWORD"), names[i]), 0)
        << k.log.Text();
    FwWrd_clear(gsv, &w);
  }
  // Writes the instances as position and word, so that one string checks order, positions and
  // texts together, and frees the chain.
  auto list = [&](uint32_t doc) {
    FwHlInst* out = nullptr;
    EXPECT_EQ(FwDid_allinst(gsv, &did, doc, &out), 0) << k.log.Text();
    std::string s;
    for (FwHlInst* h = out; h; h = h->next)
      s += std::to_string(h->pos) + ":" + (h->text ? h->text : "(none)") + " ";
    FwHlInst_free(gsv, out);
    return s;
  };
  // The instances of different words are interleaved by position: pear at 5 comes between apple at
  // 1 and apple at 0x102, which is 258.
  EXPECT_EQ(list(1), "1:apple 5:pear 258:apple ");
  EXPECT_EQ(list(2), "1:pear 3:plum ");
  EXPECT_EQ(list(3), "131072:apple ");
  // A document that no word holds is not an error; list still expects a return of 0, with an empty
  // chain.
  EXPECT_EQ(list(4), "");
  ASSERT_EQ(VDB_close(gsv, db, 4), 0);
}

}  // namespace
