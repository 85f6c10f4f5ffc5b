// Document fields: binding and names, one-document access in every mode,
// range reads across bit and byte forms, export by document id, the
// security field and the field service over partitions of the session.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/index/part.h"
#include "engine/index/tests/fwtest.h"
#include "tests/support/steps.h"

using namespace fwtest;

namespace {

// A fake evaluator: a program is a divisor; document i of a partition is
// set (bits) or scores 10 * (i % 10) (bytes) when i is divisible by it.
struct FakeEval {
  // The callbacks are plain functions with no object of their own, so their counts are static;
  // SetUp resets these four for each test.
  static inline int evals = 0, binds = 0, unbinds = 0, queries = 0;
  static inline uint32_t lastMask = 0;
  // The query pointer is never followed: its numeric value is the divisor, and it is handed back
  // unchanged as the program.
  static int Bind(_GsvRec*, void* query, intptr_t, void** program) {
    binds++;
    *program = query;
    return 0;
  }
  static void Unbind(_GsvRec*, void*) { unbinds++; }
  // Writes only the documents that match, so buf must arrive zeroed. In byte form document 5
  // scores 10 * 5 + 1 = 51 and document 0 scores 1; the added 1 keeps a match from looking like a
  // miss.
  static int Eval(_GsvRec*, void* program, Partition* part, DfldEvalState*, int form,
                  unsigned char* buf) {
    evals++;
    uintptr_t d = reinterpret_cast<uintptr_t>(program);
    for (uint32_t i = 0; i < part->count; i++) {
      // The divisor must not be 0 here. Fields bound without one have a null query and must be
      // answered without reaching Eval.
      if (i % d) continue;
      if (form == DFLD_FORM_BITS)
        buf[i >> 3] |= (unsigned char)(1u << (i & 7));
      else
        buf[i] = (unsigned char)(10 * (i % 10) + 1);
    }
    return 0;
  }
  // Only the program with divisor 7 counts as tracked.
  static int Tracked(_GsvRec*, void* program) { return reinterpret_cast<uintptr_t>(program) == 7; }
  // A full mask with no filter gives no query, which means no restriction. Everything else gives
  // divisor 2 and raises queries until FreeQuery lowers it, so a count above 0 at the end shows a
  // leaked query.
  static int Security(_GsvRec*, uint32_t mask, void* filter, void** query) {
    lastMask = mask;
    *query = mask == 0xFFFFFFFFu && !filter ? nullptr : reinterpret_cast<void*>(uintptr_t{2});
    if (*query) queries++;
    return 0;
  }
  static void FreeQuery(_GsvRec*, void*) { queries--; }
};

// The entries are matched by position, so their order must follow the members of DfldEvalOps.
const DfldEvalOps kFake = {FakeEval::Bind,    FakeEval::Unbind,   FakeEval::Eval,
                           FakeEval::Tracked, FakeEval::Security, FakeEval::FreeQuery};

class DfldTest : public FwTest {
 protected:
  void SetUp() override {
    FwTest::SetUp();
    DfldSetEvalOps(&kFake);
    FakeEval::evals = FakeEval::binds = FakeEval::unbinds = FakeEval::queries = 0;
  }
  void TearDown() override {
    // The evaluator is removed last, so that it is still in place while the field package is
    // destroyed with programs possibly bound.
    DfldPkgDestroy(gsv);
    PartPkgDestroy(gsv);
    DfldSetEvalOps(nullptr);
  }
  // A divisor of 0 gives a null query, that is, a field with stored values only. The name is
  // copied to a local buffer because DfldBind takes a writable one, in which it returns anonymous
  // names.
  int Bind(std::string name, int kind, int width, uintptr_t divisor = 0, uint8_t tracked = 0) {
    DfldBinding b{};
    b.kind = kind;
    b.width = (uint8_t)width;
    b.query = reinterpret_cast<void*>(divisor);
    b.tracked = tracked;
    b.defaultByte = 77;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", name.c_str());
    return DfldBind(gsv, buf, &b);
  }
  // Reads through the printed form. A "?" in the result would mean that the call reported success
  // without writing anything.
  std::string Prn(const char* name, uint32_t doc) {
    DlstAccess a{};
    char buf[16] = "?";
    a.buf = buf;
    a.len = sizeof buf;
    return DfldAccess(gsv, name, doc, DLST_A_RDPRN, &a) < 0 ? "<fail>" : buf;
  }
  int WrInt(const char* name, uint32_t doc, intptr_t v) {
    DlstAccess a{};
    a.value = v;
    return DfldAccess(gsv, name, doc, DLST_A_WRINT, &a);
  }
  // Two partitions from session number 1: ids 1..10 (10 documents) and
  // ids 21..40 (20 documents, session numbers 11..30).
  void Partitions() {
    PartPkgArg a{};
    a.descriptor = "-";
    ASSERT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
    // A key list is pairs of first id and run length, closed by 0: {21, 20, 0} stands for ids 21
    // to 40.
    static const uint32_t k1[] = {1, 10, 0}, k2[] = {21, 20, 0};
    const uint32_t* keys[2] = {k1, k2};
    uint16_t counts[2] = {10, 20};
    for (int i = 0; i < 2; i++) {
      PartOpenArg o{};
      std::string path = dir.P("p" + std::to_string(i));
      o.path = path.c_str();
      o.keys = keys[i];
      o.count = counts[i];
      ASSERT_EQ(PartPartOpen(gsv, &parts[i], &o), 0) << k.log.Text();
    }
    // The tests below compute session numbers from these starts, so they are checked once here.
    ASSERT_EQ(parts[0]->first, 1u);
    ASSERT_EQ(parts[1]->first, 11u);
  }
  Partition* parts[2] = {};
};

TEST_F(DfldTest, AnonymousFieldsTakeSlotsFromOneAndStopAt9999) {
  // An empty name asks for the next free slot, and the name chosen is written back into this
  // buffer.
  char name[DFLD_ANON_NAME] = "";
  DfldBinding b{};
  b.kind = DFLD_KIND_EVAL;
  ASSERT_EQ(DfldBind(gsv, name, &b), 0);
  EXPECT_STREQ(name, "#0001");
  for (int i = 2; i <= DFLD_ANON_MAX; i++) {
    // The buffer still holds the name from the round before; left there, it would ask for a field
    // that is already bound.
    name[0] = 0;
    ASSERT_EQ(DfldBind(gsv, name, &b), 0);
  }
  EXPECT_STREQ(name, "#9999");
  name[0] = 0;
  EXPECT_EQ(DfldBind(gsv, name, &b), MSG_FAIL);
  EXPECT_STREQ(name, "") << "a refused anonymous name is cleared";
  EXPECT_TRUE(k.log.Saw(MN_DFLD_NO_SLOT));
  // With every slot taken, this frees exactly one, so the next bind can only get number 12.
  ASSERT_EQ(DfldUnbind(gsv, "#0012"), 0);
  name[0] = 0;
  ASSERT_EQ(DfldBind(gsv, name, &b), 0);
  EXPECT_STREQ(name, "#0012") << "a freed slot is handed out again";
  // "#12" finds "#0012": the slot goes by its number, not by the spelling.
  Dfld* f = DfldByName(gsv, "#12", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->slot, 12);
}

TEST_F(DfldTest, NamedFieldsBindOnceAndLiveUntilTheLastUnbind) {
  ASSERT_EQ(Bind("$A", DFLD_KIND_STORED, 1, 3), 0);
  // A second bind of a name is refused; sharing a field goes through DfldAttach.
  EXPECT_EQ(Bind("$A", DFLD_KIND_STORED, 1), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_DFLD_BOUND));
  EXPECT_EQ(Bind("X", DFLD_KIND_STORED, 1), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_DFLD_NAME));
  EXPECT_EQ(Bind("$B", 4, 1), MSG_FAIL) << "kinds are 1..3";
  // The bind holds one reference and this adds another, so the field and its program last until
  // the second unbind.
  ASSERT_EQ(DfldAttach(gsv, "$A"), 0);
  ASSERT_EQ(DfldUnbind(gsv, "$A"), 0);
  EXPECT_NE(DfldByName(gsv, "$A", 0), nullptr) << "one attach, one unbind: still bound";
  EXPECT_EQ(FakeEval::unbinds, 0);
  ASSERT_EQ(DfldUnbind(gsv, "$A"), 0);
  EXPECT_EQ(DfldByName(gsv, "$A", 0), nullptr);
  EXPECT_EQ(FakeEval::unbinds, 1) << "the program goes with the field";
  // The last argument is 1 here, and the missing name is reported in the log.
  EXPECT_EQ(DfldByName(gsv, "X", 1), nullptr);
  EXPECT_TRUE(k.log.Saw(MN_DFLD_NOT_FOUND));
}

TEST_F(DfldTest, LoopAndInfoSeeEveryField) {
  ASSERT_EQ(Bind("$A", DFLD_KIND_STORED, 8), 0);
  ASSERT_EQ(Bind("$B", DFLD_KIND_EVAL, 1, 5), 0);
  ASSERT_EQ(Bind("$C", DFLD_KIND_STORED, 1), 0);
  // Leaves a gap between $A and $C that the loop must step over.
  ASSERT_EQ(DfldUnbind(gsv, "$B"), 0);
  // The cursor starts at 0, is moved on by each call, and is -1 once the loop has ended.
  long cursor = 0;
  std::string seen;
  while (Dfld* f = DfldLoop(gsv, &cursor, 1)) seen += f->name;
  EXPECT_EQ(seen, "$A$C");
  EXPECT_EQ(cursor, -1);
  intptr_t v = -1;
  EXPECT_EQ(DfldGetInfo(gsv, "$A", DFLD_I_WIDTH, &v), 0);
  EXPECT_EQ(v, 8);
  EXPECT_EQ(DfldGetInfo(gsv, "$A", DFLD_I_STORE, &v), 0);
  EXPECT_NE(v, 0) << "the store is returned as a pointer";
  // Item 2 is not one that can be asked for. The value is set to 0, so the store pointer from the
  // call before does not linger in it.
  EXPECT_EQ(DfldGetInfo(gsv, "$A", 2, &v), MSG_FAIL);
  EXPECT_EQ(v, 0);
}

TEST_F(DfldTest, NameMapAddsAndDropsTheOwner) {
  // The owner becomes four hex digits after "$$": 42 is 0x2a, so "$X" turns into "$$002a$X". Owner
  // 0 strips such a prefix. A name that already has an owner keeps it, and one without a field
  // sign passes unchanged.
  struct Case {
    unsigned owner;
    const char *in, *out;
  } cases[] = {
      {42, "$X", "$$002a$X"},      {0, "$$002a$X", "$X"},  {42, "$$0001$Y", "$$0001$Y"},
      {1, "#0003", "$$0001#0003"}, {42, "plain", "plain"}, {0, "$X", "$X"},
  };
  for (const Case& c : cases) {
    char out[32];
    ASSERT_EQ(DfldNameMap(gsv, c.owner, c.in, out, sizeof out), 0) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  // "$$002a$Xyz" needs 11 bytes with its terminator and the buffer has 8. Input and output are the
  // same array, so a refused call must leave the input intact.
  char small[8] = "$Xyz";
  EXPECT_EQ(DfldNameMap(gsv, 42, small, small, sizeof small), MSG_FAIL)
      << "never written past the buffer";
  EXPECT_STREQ(small, "$Xyz");
  char same[16] = "$Xyz";
  ASSERT_EQ(DfldNameMap(gsv, 42, same, same, sizeof same), 0);
  EXPECT_STREQ(same, "$$002a$Xyz");
}

TEST_F(DfldTest, AccessModesReadAndWriteOneDocument) {
  ASSERT_EQ(Bind("$BIT", DFLD_KIND_STORED, 1), 0);
  ASSERT_EQ(Bind("$BYTE", DFLD_KIND_STORED, 8), 0);
  ASSERT_EQ(Bind("$DEF", DFLD_KIND_DEFAULT, 1), 0);
  // Any non-zero value sets a one-bit field, so 3 reads back as 1.
  ASSERT_EQ(WrInt("$BIT", 5, 3), 0);
  EXPECT_EQ(Prn("$BIT", 5), "1");
  EXPECT_EQ(Prn("$BIT", 6), "0");
  ASSERT_EQ(WrInt("$BYTE", 5, 55), 0);
  EXPECT_EQ(Prn("$BYTE", 5), "055") << "a byte prints as a weight";
  DlstAccess a{};
  // Weights end at 100, so 120 is stored as 100.
  a.text = "120";
  ASSERT_EQ(DfldAccess(gsv, "$BYTE", 9, DLST_A_WRPRN, &a), 0);
  EXPECT_EQ(Prn("$BYTE", 9), "100");
  char raw[2] = {9, 9};
  a = {};
  a.buf = raw;
  a.len = 1;
  ASSERT_EQ(DfldAccess(gsv, "$BYTE", 5, DLST_A_RDRAW, &a), 0);
  EXPECT_EQ(raw[0], 55);
  // 0x03 has its low bit set, so the bit stored is 1.
  a.text = "\x03";
  a.len = 1;
  ASSERT_EQ(DfldAccess(gsv, "$BIT", 8, DLST_A_WRRAW, &a), 0);
  EXPECT_EQ(Prn("$BIT", 8), "1") << "a raw write keeps the low bit";
  a = {};
  // Document 4 was never written, so the answer is the default byte 77 that the Bind helper puts
  // in each binding.
  ASSERT_EQ(DfldAccess(gsv, "$DEF", 4, DLST_A_RDINT, &a), 0);
  EXPECT_EQ(a.value, 77) << "kind 2 reads its default byte where nothing is stored";
  EXPECT_EQ(DfldAccess(gsv, "$BYTE", 5, DLST_A_SIZE, &a), 1);
  a = {};
  ASSERT_EQ(DfldAccess(gsv, "$BYTE", 5, DLST_A_TYPERD, &a), 0);
  EXPECT_EQ(a.ftype, DFLD_FTYPE);
  EXPECT_EQ(a.value, 55);
  // Both calls fail: the stream mode does not apply to document fields, and 42 is not a mode at
  // all.
  EXPECT_EQ(DfldAccess(gsv, "$BYTE", 5, DLST_A_STREAM, &a), MSG_FAIL);
  EXPECT_EQ(DfldAccess(gsv, "$BYTE", 5, 42, &a), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_DFLD_INTERNAL));
}

TEST_F(DfldTest, RangesConvertBetweenBitsAndBytesAtAnyOffset) {
  ASSERT_EQ(Bind("$BIT", DFLD_KIND_STORED, 1), 0);
  ASSERT_EQ(Bind("$BYTE", DFLD_KIND_STORED, 8), 0);
  const unsigned char bits[2] = {0x05, 0x01};  // documents 0, 2 and 8 of the range
  // Starting at 13 puts the range across byte borders in the store. Range bits 0, 2 and 8 land on
  // documents 13, 15 and 21.
  ASSERT_EQ(DfldRngWrInt(gsv, "$BIT", 13, 9, bits, 1), 0);
  unsigned char bytes[9] = {};
  ASSERT_EQ(DfldRngRdInt(gsv, "$BIT", 13, 9, bytes, 8), 0);
  // A set bit reads as the full weight, 100, when a one-bit field is read as bytes.
  const unsigned char want[9] = {100, 0, 100, 0, 0, 0, 0, 0, 100};
  EXPECT_EQ(std::memcmp(bytes, want, 9), 0);
  EXPECT_EQ(Prn("$BIT", 12), "0") << "the bit before the range is untouched";
  EXPECT_EQ(Prn("$BIT", 21), "1");
  const unsigned char scores[4] = {0, 40, 0, 7};
  ASSERT_EQ(DfldRngWrInt(gsv, "$BYTE", 3, 4, scores, 8), 0);
  // Prefilled with ones, so bits that should be clear must really be written. Scores 0, 40, 0 and
  // 7 give bits 1 and 3, 0x02 + 0x08 = 0x0A.
  unsigned char back = 0xFF;
  ASSERT_EQ(DfldRngRdInt(gsv, "$BYTE", 3, 4, &back, 1), 0);
  EXPECT_EQ(back, 0x0A) << "non-zero bytes read as set bits";
  // Document 4 held 40 from the range write above and reads as zero once deleted.
  ASSERT_EQ(DfldDeleteRange(gsv, "$BYTE", 4, 1), 0);
  EXPECT_EQ(Prn("$BYTE", 4), "000");
}

TEST_F(DfldTest, ExportWritesRunsByDocumentId) {
  Partitions();
  ASSERT_EQ(Bind("$E", DFLD_KIND_STORED, 1), 0);
  // PartByPri turns the id into a session number, which is what the field is written by.
  for (uint32_t id : {5u, 6u, 7u, 9u}) ASSERT_EQ(WrInt("$E", PartByPri(gsv, id), 1), 0);
  ASSERT_EQ(WrInt("$E", PartByPri(gsv, 10), 1), 0);
  // Runs join by id, not by session number: 10 and 11 are neighbours in the session, but their ids
  // are 10 and 21, so the file gets two lines.
  ASSERT_EQ(WrInt("$E", PartByPri(gsv, 21), 1), 0);  // session numbers 10, 11: ids 10, 21
  std::string file = dir.P("export.txt");
  ASSERT_EQ(DfldExport(gsv, "$E", nullptr, const_cast<char*>(file.c_str())), 0) << k.log.Text();
  EXPECT_EQ(dir.Read("export.txt"), "5-7\n9-10\n21\n");

  ASSERT_EQ(Bind("$S", DFLD_KIND_STORED, 8), 0);
  for (uint32_t id : {5u, 6u, 7u}) ASSERT_EQ(WrInt("$S", PartByPri(gsv, id), 42), 0);
  ASSERT_EQ(WrInt("$S", PartByPri(gsv, 8), 100), 0);
  std::vector<std::vector<long>> calls;
  // Receives the first id, the last id and the value of each run. A final call with three zeros
  // marks the end.
  auto cb = [](void* arg, long a, long b, int v) {
    static_cast<std::vector<std::vector<long>>*>(arg)->push_back({a, b, v});
    return 0;
  };
  ASSERT_EQ(DfldExport(gsv, "$S", cb, &calls), 0);
  EXPECT_EQ(calls, (std::vector<std::vector<long>>{{5, 7, 42}, {8, 8, 100}, {0, 0, 0}}));
  // Without a callback the last argument is the file's path. A run ends where the value changes,
  // and a value of 100 is left out, so document 8 stands alone on its line.
  ASSERT_EQ(DfldExport(gsv, "$S", nullptr, const_cast<char*>(file.c_str())), 0);
  EXPECT_EQ(dir.Read("export.txt"), "5-7 42\n8\n");
}

TEST_F(DfldTest, ExportKilledBeforeItsRenameLeavesTheOldFile) {
  Partitions();
  ASSERT_EQ(Bind("$E", DFLD_KIND_STORED, 1), 0);
  ASSERT_EQ(WrInt("$E", PartByPri(gsv, 5), 1), 0);
  std::string file = dir.P("export.txt");
  dir.Write("export.txt", "old\n");
  // The kill has to hit another process, or it would end the test run. A return of 3 would mean
  // that the export went past the step without dying.
  int rc = zeltest::RunChild([&] {
    zeltest::DieAtStep(StepSite::DFLD_EXPORT_WRITTEN);
    DfldExport(gsv, "$E", nullptr, const_cast<char*>(file.c_str()));
    return 3;
  });
  // RunChild reports death by a signal as 1000 plus the signal number.
  ASSERT_EQ(rc, 1000 + SIGKILL);
  EXPECT_EQ(dir.Read("export.txt"), "old\n");
  // The same export, now run to its end, replaces the old text; whatever the killed run left
  // behind does not get in the way.
  ASSERT_EQ(DfldExport(gsv, "$E", nullptr, const_cast<char*>(file.c_str())), 0);
  EXPECT_EQ(dir.Read("export.txt"), "5\n");
  std::string bad = dir.P("no/such/dir/x.txt");
  EXPECT_EQ(DfldExport(gsv, "$E", nullptr, const_cast<char*>(bad.c_str())), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_DFLD_EXPORT));
}

TEST_F(DfldTest, ServiceComputesOncePerPartitionThenReadsTheStore) {
  Partitions();
  ASSERT_EQ(Bind("$Q", DFLD_KIND_STORED, 1, 3), 0);
  unsigned char out[8] = {};
  DfldEvalState st{};
  st.todo = 20;
  st.form = DFLD_FORM_BITS;
  st.out = out;
  // A result of 1 means that out was filled. Divisor 3 sets bits 0, 3 and 6 in the first byte: 1 +
  // 8 + 64 = 0x49.
  ASSERT_EQ(DfldSrvAcalc(gsv, parts[1], "$Q", &st), 1) << k.log.Text();
  EXPECT_EQ(FakeEval::evals, 1);
  EXPECT_TRUE(st.stashed);
  EXPECT_EQ(out[0], 0x49);  // documents 0, 3, 6 of the partition
  // Position 18 of the second partition is session number 29; 18 is divisible by 3, and 19 is not.
  EXPECT_EQ(Prn("$Q", 11 + 18), "1") << "kept in the store by session number";
  EXPECT_EQ(Prn("$Q", 11 + 19), "0");

  unsigned char bytes[20] = {};
  // Candidates are positions 0 to 7 and 16 to 19. Position 9 is a match but falls in the gap, so
  // it must read 0, while 18 keeps its 100.
  unsigned char cand[3] = {0xFF, 0x00, 0x0F};
  DfldEvalState st2{};
  st2.form = DFLD_FORM_BYTES;
  st2.out = bytes;
  st2.cand = cand;
  ASSERT_EQ(DfldSrvAcalc(gsv, parts[1], "$Q", &st2), 1);
  EXPECT_EQ(FakeEval::evals, 1) << "the stored values are used";
  EXPECT_FALSE(st2.stashed);
  EXPECT_EQ(bytes[3], 100);
  EXPECT_EQ(bytes[9], 0) << "outside the candidates";
  EXPECT_EQ(bytes[18], 100);

  st2 = {};
  st2.form = DFLD_FORM_BITS;
  st2.out = out;
  // The first partition has not been computed yet, so with computing forbidden the only answer is
  // 0, nothing available.
  st2.noCompute = 1;
  EXPECT_EQ(DfldSrvAcalc(gsv, parts[0], "$Q", &st2), 0)
      << "nothing stored and no computing allowed";
  intptr_t v = -1;
  // Session number 10 is position 9 of the first partition, a multiple of 3. Reading this one
  // document computes its whole partition, hence the second evaluation.
  ASSERT_EQ(DfldSrvForce(gsv, "$Q", nullptr, 1 + 9, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(FakeEval::evals, 2);
  EXPECT_EQ(Prn("$Q", 1 + 4), "0") << "one-document reads use the computed partition";
  EXPECT_EQ(FakeEval::evals, 2);
}

TEST_F(DfldTest, ServiceTrustsAPartialStoreOnlyWhenTracked) {
  Partitions();
  // The fields differ in what may replace an incomplete store: $T is tracked with divisor 7, $U
  // has a program but is not tracked, and $N has no program.
  ASSERT_EQ(Bind("$T", DFLD_KIND_STORED, 8, 7, 1), 0);
  ASSERT_EQ(Bind("$U", DFLD_KIND_STORED, 8, 5), 0);
  ASSERT_EQ(Bind("$N", DFLD_KIND_STORED, 8), 0);
  // Session number 2 is position 1 of the first partition. One document out of ten leaves each
  // store partial.
  for (const char* n : {"$T", "$U", "$N"}) ASSERT_EQ(WrInt(n, 2, 9), 0);
  unsigned char out[10] = {};
  DfldEvalState st{};
  st.form = DFLD_FORM_BYTES;
  st.out = out;
  ASSERT_EQ(DfldSrvAcalc(gsv, parts[0], "$T", &st), 1);
  EXPECT_EQ(FakeEval::evals, 0);
  EXPECT_EQ(out[1], 9);
  ASSERT_EQ(DfldSrvAcalc(gsv, parts[0], "$N", &st), 1) << "no program: what is stored";
  EXPECT_EQ(FakeEval::evals, 0);
  ASSERT_EQ(DfldSrvAcalc(gsv, parts[0], "$U", &st), 1);
  EXPECT_EQ(FakeEval::evals, 1) << "a partial store of an untracked field is computed again";
  // Computed scores of the divisor 5: position 0 gives 1 and position 5 gives 51.
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[5], 51);
  EXPECT_EQ(DfldIsTracked(gsv, "$T"), 1);
  EXPECT_EQ(DfldIsTracked(gsv, "$U"), 0);
}

TEST_F(DfldTest, EvaluationWithoutAnEvaluatorFailsClearly) {
  DfldSetEvalOps(nullptr);
  // A binding with a query needs an evaluator to prepare it, and the failed bind must leave no
  // field behind under the name.
  EXPECT_EQ(Bind("$Q", DFLD_KIND_STORED, 1, 3), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_DFLD_NO_EVAL));
  EXPECT_EQ(DfldByName(gsv, "$Q", 0), nullptr);
  ASSERT_EQ(Bind("$W", DFLD_KIND_STORED, 1), 0) << "written values need no evaluator";
  char name[16] = "$S";
  EXPECT_EQ(DfldInitSecurity(gsv, name, sizeof name, 5, nullptr), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_DFLD_SECURITY));
}

TEST_F(DfldTest, SecurityFieldOfMaskZeroBecomesTheSessionDefault) {
  char name[16] = "$SECURITY";
  ASSERT_EQ(DfldInitSecurity(gsv, name, sizeof name, 0, nullptr), 0) << k.log.Text();
  Dfld* f = DfldByName(gsv, "$SECURITY", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, DFLD_KIND_STORED);
  EXPECT_EQ(f->width, 1);
  // Mask 0 turns its result into stored bits, so the query that the evaluator supplied is not
  // kept.
  EXPECT_EQ(FakeEval::queries, 0) << "the temporary query is freed";
  ASSERT_NE(DfldNoUsrGrpFld(gsv, nullptr), nullptr);
  EXPECT_STREQ(DfldNoUsrGrpFld(gsv, nullptr), "$SECURITY");

  char anon[16] = "";
  ASSERT_EQ(DfldInitSecurity(gsv, anon, sizeof anon, 0, nullptr), 0);
  EXPECT_STREQ(anon, "$SECURITY") << "an empty request takes the default";
  // The second request shares the field instead of making a new one: one reference from each call.
  EXPECT_EQ(f->refs, 2);

  char other[16] = "";
  // Mask 6 cannot share the default field, so it gets an anonymous field that is evaluated.
  ASSERT_EQ(DfldInitSecurity(gsv, other, sizeof other, 6, nullptr), 0);
  EXPECT_STREQ(other, "#0001");
  EXPECT_EQ(DfldByName(gsv, other, 0)->kind, DFLD_KIND_EVAL);
  EXPECT_EQ(FakeEval::lastMask, 6u);
  char all[16] = "";
  // The evaluator answers a full mask with no query, and the name stays empty to tell the caller
  // that nothing needs filtering.
  ASSERT_EQ(DfldInitSecurity(gsv, all, sizeof all, 0xFFFFFFFFu, nullptr), 0);
  EXPECT_STREQ(all, "") << "every document passes: no field";
}

}  // namespace
