// Document lists: default methods and the once-only error report, key
// mapping down the type layers, flat-list rules and tree view, generic
// lists over a record database, and the typed comparison.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/structs/btree.h"
#include "engine/index/dlst.h"
#include "engine/index/fwbuf.h"
#include "engine/index/part.h"
#include "engine/index/tests/fwtest.h"

using namespace fwtest;

namespace {

// Stand-ins for the types other layers register: 3 (session numbers) and
// 5 (partition positions).
// The stand-in of type 3 answers ten times the session number in each
// results slot, so that a result on the wrong slot shows.
int deleted = 0;
int ses_Delete(_GsvRec *, Dlst *, const int32_t *keys, int count, int, const char *, int *results) {
  deleted += count;
  for (int i = 0; results && i < count; i++) results[i] = keys[i] * 10;
  return 0;
}
// A key holds the partition number in its upper 16 bits and the position in the lower 16. With b
// starting at 101, (2 << 16) + 3 gives 101 + 3 = 104. An unknown partition or a position past its
// end gives 0, which stands for no document.
int32_t prt_EntGetBase(_GsvRec *gsv, Dlst *, int32_t key) {
  Partition *p = PartByPnum(gsv, (uint16_t)(key >> 16), 0);
  return p && (key & 0xFFFF) < p->count ? (int32_t)(p->first + (key & 0xFFFF)) : 0;
}
// A base of -1 makes this the lowest layer. Only delete is supplied; the null entries are left to
// the default methods.
const DlstFtab kSes = {DLST_T_SESKEY, -1, 0, 1, "SrvSesKey",
                       {nullptr, nullptr, nullptr, nullptr, ses_Delete, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr}};
// Its base is the session list, so a call without a method here, such as delete, has its keys
// mapped by prt_EntGetBase and goes on to ses_Delete.
const DlstFtab kPrt = {DLST_T_PRTKEY, DLST_T_SESKEY, 0, 1, "PartitionKey",
                       {nullptr, nullptr, nullptr, nullptr, nullptr, prt_EntGetBase, nullptr, nullptr, nullptr, nullptr,
                        nullptr}};

class DlstTest : public FwTest {
 protected:
  void SetUp() override {
    FwTest::SetUp();
    DlstRegisterType(&kSes);
    DlstRegisterType(&kPrt);
    ASSERT_EQ(DlstSrvPkgInit(gsv), 0);
    PartPkgArg a{};
    ASSERT_EQ(PartPkgInit(gsv, &a), 0);
  }
  void TearDown() override {
    DlstPkgDestroy(gsv);
    PartPkgDestroy(gsv);
  }
  // A partition of `count` documents given with its key list (nothing is
  // opened).
  Partition *Open(const char *name, uint16_t count, uint32_t first) {
    // One run of ids, each 1000 above its session number, so that a test can tell an id from a
    // session number that was returned by mistake.
    uint32_t keys[3] = {first + 1000, count, 0};
    PartOpenArg o{};
    o.path = name;
    o.count = count;
    o.keys = keys;
    // The key list is a local array and the partition outlives this function, so the partition
    // must hold its own copy.
    o.copyKeys = 1;
    o.first = first;
    o.timeMinor = 0xFFFFFFFFu;
    Partition *p = nullptr;
    EXPECT_EQ(PartPartOpen(gsv, &p, &o), 0) << k.log.Text();
    return p;
  }
};

TEST_F(DlstTest, DefaultMethodReportsItsErrorOnce) {
  Dlst *ses = DlstLookup(gsv, DLST_T_SESKEY);
  ASSERT_NE(ses, nullptr);
  intptr_t v = 0;
  k.log.Clear();
  EXPECT_EQ(DlstGetInfo(gsv, ses, 30, &v), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_DLST_NOT_SUPPORTED));
  EXPECT_TRUE(k.log.Saw(MN_DLST_BAD_KEY));
  // The first failure logs two messages, what is not supported and on which key.
  EXPECT_EQ(k.log.msgs.size(), 2u);
  k.log.Clear();
  // The same failing call again: it still returns MSG_FAIL but logs nothing more.
  EXPECT_EQ(DlstGetInfo(gsv, ses, 30, &v), MSG_FAIL);
  EXPECT_TRUE(k.log.msgs.empty()) << k.log.Text();
  Dlst *flat = DlstLookup(gsv, DLST_T_FLAT);
  EXPECT_EQ(DlstSetInfo(gsv, flat, 30, 0), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_DLST_BAD_POS)) << "flat lists name a position";
  EXPECT_EQ(DlstGetValue(gsv, ses, DLST_I_TYPE), DLST_T_SESKEY);
}

TEST_F(DlstTest, KeysMapDownToSessionNumbers) {
  Open("a", 5, 1);
  Partition *b = Open("b", 10, 101);
  ASSERT_NE(b, nullptr);
  // The keys below are built with partition number 2, so they mean nothing unless b really got it.
  ASSERT_EQ(b->pnum, 2);
  Dlst *prt = DlstLookup(gsv, DLST_T_PRTKEY);
  EXPECT_EQ(DlstGetSesKey(gsv, prt, (2 << 16) + 3), 104u);
  EXPECT_EQ(DlstGetSesKey(gsv, prt, 0), 0u);
  // flat positions in time order: a's 5 documents, then b's
  Dlst *flat = DlstLookup(gsv, DLST_T_FLAT);
  // Positions 0 to 4 belong to a. Position 7 is therefore position 2 of b, session number 101 + 2
  // = 103.
  EXPECT_EQ(DlstGetSesKey(gsv, flat, 7 | DLST_FLAT_BIT), 103u);
  EXPECT_EQ(DlstGetSesKey(gsv, flat, 15 | DLST_FLAT_BIT), 0u) << "past the end";
  EXPECT_EQ(DlstGetValue(gsv, flat, DLST_I_COUNT), 15);
  // ids through the key lists
  Dlst *pri = DlstLookup(gsv, DLST_T_PRIKEY);
  // The ids of b run from 1101, so 1104 is its position 3 and session number 104.
  EXPECT_EQ(DlstGetSesKey(gsv, pri, 1104), 104u);
  EXPECT_EQ(DlstGetPriKey(gsv, pri, 1104), 1104u);
  // tree view of the flat list
  EXPECT_EQ(DlstRoot(gsv, flat), DLST_ROOT);
  EXPECT_EQ(DlstNumChildren(gsv, flat, DLST_ROOT), 15);
  // With 5 + 10 documents the children are 0 to 14; 14 is the last one and 15 fails.
  EXPECT_EQ(DlstNthChild(gsv, flat, DLST_ROOT, 14), 14 | DLST_FLAT_BIT);
  EXPECT_EQ(DlstNthChild(gsv, flat, DLST_ROOT, 15), MSG_FAIL);
  // Walking treats the root as the element before the first document: forward from the root
  // reaches position 0, and back from there reaches the root again. Forward from the last position
  // fails.
  EXPECT_EQ(DlstWalk(gsv, flat, DLST_ROOT, 1), 0 | DLST_FLAT_BIT);
  EXPECT_EQ(DlstWalk(gsv, flat, 0 | DLST_FLAT_BIT, -1), DLST_ROOT);
  EXPECT_EQ(DlstWalk(gsv, flat, 14 | DLST_FLAT_BIT, 1), MSG_FAIL);
  EXPECT_EQ(DlstDepth(gsv, flat, DLST_ROOT), 1);
  EXPECT_EQ(DlstParent(gsv, flat, 3 | DLST_FLAT_BIT), DLST_ROOT);
  EXPECT_EQ(DlstNumChildren(gsv, prt, 0), MSG_FAIL) << "keyed lists without data have no tree";
}

TEST_F(DlstTest, FlatDeleteWithTheRootDeletesNothing) {
  Open("a", 5, 1);
  Dlst *flat = DlstLookup(gsv, DLST_T_FLAT);
  deleted = 0;
  // The root stands between two valid keys, so a delete that checked as it went would already have
  // passed the first one on.
  int32_t keys[3] = {1 | DLST_FLAT_BIT, DLST_ROOT, 2 | DLST_FLAT_BIT};
  EXPECT_EQ(DlstDelete(gsv, flat, keys, 3, 0, nullptr, nullptr), MSG_FAIL);
  EXPECT_EQ(deleted, 0);
  // without the root the keys go down to the session list (2 of them)
  Dlst *prt = DlstLookup(gsv, DLST_T_PRTKEY);
  int32_t pk[20];
  // The 20 keys repeat five valid positions. What matters is that the full count goes down, not
  // how many documents differ.
  for (int i = 0; i < 20; i++) pk[i] = (1 << 16) + (i % 5);
  EXPECT_EQ(DlstDelete(gsv, prt, pk, 20, 0, nullptr, nullptr), 0);
  EXPECT_EQ(deleted, 20);
}

TEST_F(DlstTest, DeleteOfKeysThatDoNotMapFailsThemOnTheirOwnSlots) {
  Open("a", 5, 1);  // ids 1001 .. 1005 are session numbers 1 .. 5
  Dlst *pri = DlstLookup(gsv, DLST_T_PRIKEY);
  // The wanted value is 1 for an id that does not map, and ten times the session number for one
  // that does. In the first case only 1002 and 1003 go down, yet their 20 and 30 must come back in
  // slots 1 and 3, not 0 and 1.
  struct {
    std::vector<int32_t> keys;
    std::vector<int> want;
  } cases[] = {
      {{77, 1002, 1999, 1003}, {1, 20, 1, 30}},
      {{1004, 1005, 5}, {40, 50, 1}},
      {{9, 8}, {1, 1}},
      {{1001, 1002}, {10, 20}},
  };
  for (auto &c : cases) {
    std::vector<int> results(c.keys.size(), -7);
    // With a results array the call itself returns 0, even when no key maps; failures are told by
    // the slots alone.
    EXPECT_EQ(DlstDelete(gsv, pri, c.keys.data(), (int)c.keys.size(), 4, nullptr, results.data()), 0);
    EXPECT_EQ(results, c.want) << c.keys[0];
  }
  // Without a results array an unknown id is a failure, while the known
  // ids are still deleted.
  deleted = 0;
  int32_t keys[3] = {1001, 12345, 1002};
  EXPECT_EQ(DlstDelete(gsv, pri, keys, 3, 4, nullptr, nullptr), MSG_FAIL);
  EXPECT_EQ(deleted, 2);
  int32_t unknown = 4242;
  EXPECT_EQ(DlstDelete(gsv, pri, &unknown, 1, 4, nullptr, nullptr), MSG_FAIL);
  EXPECT_EQ(DlstDelete(gsv, pri, keys, 1, 4, nullptr, nullptr), 0);
}

TEST_F(DlstTest, IterFreesEveryListAnsweringFree) {
  Dlst *l = nullptr;
  // The pointer is overwritten each round on purpose: DlstIter finds the lists by type, so no
  // handle is needed to free them.
  for (int i = 0; i < 3; i++) ASSERT_EQ(DlstAlloc(gsv, &l, DLST_T_SESKEY, 0), 0);
  int seen = 0;
  auto cb = [](_GsvRec *, Dlst *, void *arg) {
    ++*static_cast<int *>(arg);
    return (int)DLST_ITER_FREE;
  };
  EXPECT_EQ(DlstIter(gsv, cb, &seen, DLST_T_SESKEY), 0);
  EXPECT_EQ(seen, 3);
  seen = 0;
  // The second pass finds nothing, which shows that the answer DLST_ITER_FREE really removed all
  // three lists.
  EXPECT_EQ(DlstIter(gsv, cb, &seen, DLST_T_SESKEY), 0);
  EXPECT_EQ(seen, 0);
}

TEST_F(DlstTest, GenericListReadsItsDatabase) {
  dir.Write("g.d",
            "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    fixwidth: N 4 SIGNED-INTEGER\n"
            "    fixwidth: _DOCID 4 SIGNED-INTEGER\n    varwidth: T tv\n  }\n}\n$$\n");
  VDB *db = Create("g.db", dir.P("g.d"));
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(VDBN_write_integer(gsv, db, "_DOCID", i, i), 0);
    // N falls by 7 from 10, giving 10, 3, -4 and -11, so the signed reading and the order of
    // records both get tested.
    ASSERT_EQ(VDBN_write_integer(gsv, db, "N", i, 10 - 7 * i), 0);
    ASSERT_EQ(VDBN_write_string(gsv, db, "T", i, i % 2 ? "pear" : "apple"), 0);
  }
  Dlst *g = DlstCreateGeneric(gsv, db, -1, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(DlstGetValue(gsv, g, DLST_I_COUNT), 4);
  intptr_t v = 0;
  // The flat bit only marks the key as a position; record 2 holds 10 - 14 = -4. The read below
  // uses a bare 1 and works as well.
  EXPECT_EQ(DlstEntRdInt(gsv, g, 2 | DLST_FLAT_BIT, "N", &v), 0);
  EXPECT_EQ(v, -4);
  char buf[32];
  EXPECT_EQ(DlstEntRdPrn(gsv, g, 1, "T", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "pear");
  // The root is a valid key in the tree view but has no record, so its values cannot be read and
  // its type is 254.
  EXPECT_EQ(DlstEntRdInt(gsv, g, DLST_ROOT, "N", &v), MSG_FAIL);
  EXPECT_EQ(DlstEntFtype(gsv, g, DLST_ROOT, "N"), 254);
  void *part = nullptr;
  int32_t idx = 0;
  // Position 3 is the last of four. A generic list is its own single part, so the pointer handed
  // back is the list.
  EXPECT_EQ(DlstEntGetPart(gsv, g, 3, &part, &idx), 0);
  EXPECT_EQ(part, g);
  EXPECT_EQ(DlstEntGetPart(gsv, g, 4, &part, &idx), MSG_FAIL);
  // sorted-list column reads compare typed values
  DlstTypedValue a, b;
  ASSERT_EQ(DlstBtreeOps.typeRead(gsv, g, 0, "N", &a), 0);
  ASSERT_EQ(DlstBtreeOps.typeRead(gsv, g, 1, "N", &b), 0);
  EXPECT_EQ(DlstBtreeOps.typeCmp(gsv, g, &a, &b), 1);  // 10 > 3
  ASSERT_EQ(DlstBtreeOps.typeRead(gsv, g, 0, "T", &a), 0);
  ASSERT_EQ(DlstBtreeOps.typeRead(gsv, g, 1, "T", &b), 0);
  EXPECT_EQ(DlstBtreeOps.typeCmp(gsv, g, &a, &b), -1);  // apple < pear
  // The list goes before the database it reads from.
  DlstFree(gsv, g);
  VDB_destroy(gsv, db);
}

// Count -1 counts the records of the first of "DOCFORMAT", "_DOCID", "DOC"
// the database has; with none of them there is no list.
TEST_F(DlstTest, GenericListCountsTheFirstDocumentFieldItHas) {
  // Each field has a different number of records, so the count alone tells which field was used. A
  // want of -1 means that no list may be made.
  struct Case {
    const char* fields;  // fixwidth fields, records written: DOCFORMAT 2, _DOCID 3, DOC 4, N 5
    long want;
  } cases[] = {
      {"_DOCID DOC N", 3},
      {"DOCFORMAT _DOCID N", 2},
      {"DOC N", 4},
      {"N", -1},
  };
  const std::pair<const char*, int> records[] = {
      {"DOCFORMAT", 2}, {"_DOCID", 3}, {"DOC", 4}, {"N", 5}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // One table per field, so that each has its own record count.
    std::string desc = "$control: 1\ndescriptor:\n{\n";
    // The spaces on both ends let the searches below match whole names: " DOC " is found neither
    // in "DOCFORMAT" nor in "_DOCID".
    std::string fields = std::string(" ") + c.fields + " ";
    int table = 0;
    for (const auto& [name, n] : records)
      if (fields.find(std::string(" ") + name + " ") != std::string::npos)
        desc += "  data-table: t" + std::to_string(table++) + "\n  {\n    fixwidth: " + name +
                " 4 SIGNED-INTEGER\n  }\n";
    desc += "}\n$$\n";
    std::string tag = std::to_string(round++);
    dir.Write("c" + tag + ".d", desc);
    VDB* db = Create("c" + tag + ".db", dir.P("c" + tag + ".d"));
    ASSERT_NE(db, nullptr);
    for (const auto& [name, n] : records) {
      // Fields that are not in this case's descriptor do not exist in the database and cannot be
      // written.
      if (fields.find(std::string(" ") + name + " ") == std::string::npos) continue;
      for (int i = 0; i < n; i++) ASSERT_EQ(VDBN_write_integer(gsv, db, name, i, i + 1), 0);
    }
    Dlst* g = DlstCreateGeneric(gsv, db, -1, nullptr);
    if (c.want < 0) {
      EXPECT_EQ(g, nullptr);
    } else {
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(DlstGetValue(gsv, g, DLST_I_COUNT), c.want);
      DlstFree(gsv, g);
    }
    VDB_destroy(gsv, db);
  }
}

TEST_F(DlstTest, AuditFieldsAndAvailableFields) {
  dir.Write("a.d",
            "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n"
            "    fixwidth: _SECURITY 4 SIGNED-INTEGER\n    varwidth: TITLE t1\n"
            "    varwidth: T_SZ t2\n    varwidth: _READLIST t3\n"
            "    varwidth: _DISSEMINEE t4\n  }\n}\n$$\n");
  VDB* db = Create("a.db", dir.P("a.d"));
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 3; i++) ASSERT_EQ(VDBN_write_integer(gsv, db, "_SECURITY", i, 0), 0);
  ASSERT_EQ(VDBN_write_string(gsv, db, "TITLE", 0, "first"), 0);
  ASSERT_EQ(VDBN_write_string(gsv, db, "_READLIST", 1, "joanne"), 0);
  // No DOCFORMAT, _DOCID or DOC field to count by: the count is given.
  Dlst* g = DlstCreateGeneric(gsv, db, 3, nullptr);
  ASSERT_NE(g, nullptr);
  // Shown fields: TITLE, not the "_" ones nor "T_SZ".
  char** names = nullptr;
  int count = -1;
  ASSERT_EQ(DlstAvailableFields(gsv, g, 0, &names, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(names[0], "TITLE");
  // One free is enough for the names and the array that points to them.
  FwHeapFree(gsv, names);

  // Disseminee records, one after the other.
  EXPECT_EQ(DlstSrvDissemineeRecord("joe", nullptr, "a,b"), "<joe<>a>b>\n");
  EXPECT_EQ(DlstSrvDissemineeRecord(nullptr, "sec", " x  y "), "+sec+>x>y>\n");
  EXPECT_EQ(DlstSrvDissemineeRecord(nullptr, nullptr, ""), "\n");
  ASSERT_EQ(DlstSrvAppDisseminee(gsv, g, 2, "joe", nullptr, "a,b"), 0) << k.log.Text();
  // The second append must keep the first record. The entry then holds both, joined by a space,
  // and one terminator at the end.
  ASSERT_EQ(DlstSrvAppDisseminee(gsv, g, 2, "ann", "x", nullptr), 0);
  int dfid = VDBN_id(gsv, db, "_DISSEMINEE");
  // A negative size, which would mean failure, becomes 0 here, because as size_t it would ask for
  // an enormous string.
  std::string entry(size_t(std::max(0L, VDBF_entry_size(gsv, db, dfid, 2))), '\0');
  ASSERT_EQ(VDBF_read_entry(gsv, db, dfid, 2, entry.data(), long(entry.size())) < 0, false);
  EXPECT_EQ(entry, std::string("<joe<>a>b>\n <ann<+x+\n") + '\0');
  std::string big(16400, 'w');
  // A text this long is refused, and the return value is the message number itself rather than
  // MSG_FAIL.
  EXPECT_EQ(DlstSrvAppDisseminee(gsv, g, 2, "joe", nullptr, big.c_str()), MN_DLST_DISSEMINEE);
  // Read list: whole names only; the same name once.
  ASSERT_EQ(DlstSrvAppReadlist(gsv, g, 1, "ann", nullptr), 0);
  ASSERT_EQ(DlstSrvAppReadlist(gsv, g, 1, "ann", nullptr), 0);
  ASSERT_EQ(DlstSrvAppReadlist(gsv, g, 1, "joanne", nullptr), 0);
  char rl[64] = {};
  VDBN_read_printed(gsv, db, "_READLIST", 1, rl, sizeof rl, 0);
  EXPECT_STREQ(rl, "joanne ann");
  // A database without the named field is no error: the call returns 0.
  EXPECT_EQ(DlstSrvAppReadlist(gsv, g, 1, "ann", "NOFIELD"), 0);
  EXPECT_TRUE(DlstSrvReadlistHas("a ann b", "ann"));
  EXPECT_FALSE(DlstSrvReadlistHas("joanne anna", "ann"));
  // A list of 16384 characters is answered with true although the name is not in it.
  EXPECT_TRUE(DlstSrvReadlistHas(std::string(16384, 'x'), "ann"));
  DlstFree(gsv, g);
  VDB_destroy(gsv, db);
}

TEST_F(DlstTest, TypedComparisonByFamilyRank) {
  // Builds a value from its type byte, number and text. The struct starts zeroed and the copy
  // stops one byte short, so the text is always terminated.
  auto val = [](uint8_t t, int32_t v, const char *s = "") {
    DlstTypedValue x{};
    x.type = t;
    x.value = v;
    std::strncpy(x.text, s, sizeof x.text - 1);
    return x;
  };
  // The result is -1 or 1 for the order and -2 for pairs that cannot be compared. As unsigned, -1
  // is 4294967295 and so beats 2, while a signed -5 against an unsigned 1 still sorts first.
  struct {
    DlstTypedValue a, b;
    int want;
  } cases[] = {
      {val(0x00, 0, "b"), val(0x00, 0, "a"), 1},
      {val(0x04, 0), val(0x00, 0, "a"), -1},      // no value sorts first
      {val(0x04, 0), val(0x04, 0), -2},           // two no-values: not comparable
      {val(0x10, -1), val(0x10, 2), -1},          // signed
      {val(0x20, -1), val(0x20, 2), 1},           // unsigned
      {val(0x10, -5), val(0x20, 1), -1},          // signed with its top bit first
      {val(0x20, -5), val(0x10, 1), 1},
      {val(0x10, 7), val(0x20, 3), 1},
      {val(0x30, 1), val(0x20, 9), 1},            // dates rank after integers
      {val(0x00, 0, "z"), val(0x10, 0), -1},      // text ranks before integers
      {val(0x60, 0), val(0x10, 0), -2},
  };
  for (auto &c : cases) EXPECT_EQ(DlstEntTypeCmp(gsv, &c.a, &c.b), c.want) << (int)c.a.type << " " << (int)c.b.type;
}

// The real "PartitionKey" type over a partition on disk.
class PrtKeyList : public DlstTest {
 protected:
  void SetUp() override {
    DlstTest::SetUp();
    PrtKeyRegister();
    ASSERT_EQ(DlstSrvPkgInit(gsv), 0);
  }
  // Partition "name" of documents with the given "_SECURITY" values, ids
  // from 1, opened with nothing but its path.
  Partition *Make(const std::string &name, std::vector<int32_t> security) {
    dir.Write("sec.d", "$control: 1\ndescriptor:\n{\n  data-table: d\n  {\n"
                       "    fixwidth: _DOCID 4 UNSIGNED-INTEGER\n    fixwidth: _SECURITY 4 SIGNED-INTEGER\n  }\n"
                       "  data-table: h\n  {\n    varwidth: _DOCIDX dix\n  }\n}\n$$\n");
    VDB *db = Create(name + ".ddd", dir.P("sec.d"));
    EXPECT_NE(db, nullptr);
    if (!db) return nullptr;
    for (size_t i = 0; i < security.size(); i++) {
      EXPECT_EQ(VDBN_write_integer(gsv, db, "_DOCID", long(i), long(i + 1)), 0);
      EXPECT_EQ(VDBN_write_integer(gsv, db, "_SECURITY", long(i), security[i]), 0);
    }
    // The key list as stored: first id 1, then the number of documents, then four zero bytes from
    // the initialiser that close the list.
    uint8_t keys[12] = {};
    FwPut32(keys, 1);
    FwPut32(keys + 4, uint32_t(security.size()));
    EXPECT_EQ(VDBN_write_entry(gsv, db, "_DOCIDX", 0, keys, sizeof keys), 0);
    // Closes the database first, so that the partition opens it from disk by path, taking its ids
    // and count from what was written.
    VDB_destroy(gsv, db);
    std::string path = dir.P(name);
    PartOpenArg o{};
    o.path = path.c_str();
    o.timeMinor = 0xFFFFFFFFu;
    o.mode = 2;
    Partition *p = nullptr;
    EXPECT_EQ(PartPartOpen(gsv, &p, &o), 0) << k.log.Text();
    return p;
  }
  // Reads the mark straight from the partition's document database, past the list layer that the
  // test is checking.
  int32_t Security(Partition *p, uint32_t index) {
    long v = 0;
    EXPECT_EQ(VDBN_read_integer(gsv, p->ddd, "_SECURITY", long(index), &v), 0);
    return int32_t(v);
  }
};

TEST_F(PrtKeyList, DeleteFailsOnlyTheKeysItCannotMark) {
  Partition *p = Make("a", {7, 0, -5});
  ASSERT_TRUE(p && p->count == 3);
  Dlst *prt = DlstLookup(gsv, DLST_T_PRTKEY);
  // The partition number in the upper 16 bits; adding a position gives the key of that document.
  int32_t key = int32_t(uint32_t(p->pnum) << 16);
  // A key fails alone, wherever it stands: position 3 is one past the end of three documents, yet
  // positions 0 and 1 after it must still be marked. The last case marks both again and must
  // succeed without changing them.
  struct {
    std::vector<int32_t> keys;
    std::vector<int> want;
  } cases[] = {
      {{key + 3, key + 0, key + 1}, {1, 0, 0}},  // past the end first
      {{key + 2, key + 9}, {0, 1}},
      {{(77 << 16) + 0, key + 0}, {1, 0}},  // no partition 77
      {{key + 0, key + 1}, {0, 0}},  // once more: nothing changes
  };
  for (auto &c : cases) {
    std::vector<int> results(c.keys.size(), -7);
    EXPECT_EQ(DlstDelete(gsv, prt, c.keys.data(), int(c.keys.size()), 4, nullptr, results.data()), 0);
    EXPECT_EQ(results, c.want) << c.keys[0];
  }
  // Deleting sets the top bit and keeps the rest, so 7 becomes 0x80000007 and 0 becomes
  // 0x80000000. In -5 that bit is already set, so its value does not change.
  EXPECT_EQ(uint32_t(Security(p, 0)), 0x80000007u);
  EXPECT_EQ(uint32_t(Security(p, 1)), 0x80000000u);
  EXPECT_EQ(Security(p, 2), -5);
  int32_t past[2] = {key + 3, key + 1};
  // With no results array to tell which key failed, the call as a whole reports the failure.
  EXPECT_EQ(DlstDelete(gsv, prt, past, 2, 4, nullptr, nullptr), MSG_FAIL);
}

}  // namespace
