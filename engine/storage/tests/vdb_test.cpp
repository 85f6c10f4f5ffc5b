// Databases end to end: descriptors with every storage kind, create, write,
// close, reopen and read back; the stored bytes; descriptor errors; limits.
#include "engine/storage/tests/vdbtest.h"

#include <cctype>
#include <cstring>
#include <map>
#include <vector>

#include "engine/base/config/cdb.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/files/io.h"

namespace {

// Table tab has records of 75 bytes. The integer and date columns take 28 (1+1+2+2+3+3 and four
// times 4), fl 8 and ft 6, which makes 42. The hidden columns follow: txt_OF and txt_SZ take 4+2,
// ds_OF, ds_SZ and ds_FN take 4+4+16, and ir_RN takes 3. Constants, autoval fields, the worm field
// and the compound field add no column here. Changing a field means changing the expected bytes
// below.
const char *kAllKinds = R"($control: 1
descriptor:
{
  data-table: tab
  {
    fixwidth: u1 1 UNSIGNED-INTEGER
    fixwidth: s1 1 SIGNED-INTEGER
    fixwidth: u2 2 UNSIGNED-INTEGER
    fixwidth: s2 2 SIGNED-INTEGER
    fixwidth: u3 3 UNSIGNED-INTEGER
    fixwidth: s3 3 SIGNED-INTEGER
    fixwidth: u4 4 UNSIGNED-INTEGER
    fixwidth: s4 4 SIGNED-INTEGER
    fixwidth: dt 4 DATE
    fixwidth: xd 4 XDATE
    fixwidth: fl 8 FLOAT
    fixwidth: ft 6 TEXT
    varwidth: txt tx1
    constant: cn TEXT "hello"
    constant: ci SIGNED-INTEGER -7
    autoval: an DBNAME
    autoval: sn SIRENAME
    worm: wm UNSIGNED-INTEGER
    dispatch: ds
    _compound: cm
    {
      field: txt
    }
    indirect: ir word
  }
  data-table: wrd
  {
    varwidth: word wdv
    {
      indexed: yes
      minmax: yes
    }
  }
}
$$
)";

class VdbAll : public VdbTest {
 protected:
  // Writes the class text as zel10.<cls> in the scratch folder and creates x.ddd from it. A
  // failure is recorded without stopping the test, so callers must check the result for null. The
  // database name is the same on each call; a test that creates twice has to remove x.ddd in
  // between.
  VDB *Create(const char *cls_text, const char *cls = "tst", uint32_t flags = VDB_OPEN_RW) {
    Write(std::string("zel10.") + cls, cls_text);
    VDB *db = nullptr;
    int rc = VDB_open_create(gsv, &db, P("x.ddd").c_str(), 0, flags, cls);
    EXPECT_EQ(rc, 0) << Msgs();
    return db;
  }
  // An unknown name is recorded as a failure, but its negative number is still returned.
  int Id(VDB *db, const char *name) {
    int id = VDBN_id(gsv, db, name);
    EXPECT_GE(id, 0) << name;
    return id;
  }
};

TEST_F(VdbAll, EveryStorageKindRoundTripsAndHasItsLayout) {
  Write("d.txt", "0123456789");
  VDB *db = Create(kAllKinds);
  ASSERT_NE(db, nullptr);
  // The dictionary comes first.
  EXPECT_STREQ(VDBF_name(gsv, db, 0), "_DDFLAG");
  EXPECT_STREQ(VDBF_name(gsv, db, 1), "_DDVALUE");
  // The unsigned values lie above the signed range of their width (200 in one byte, 4000000000 in
  // four), so a column read back with the wrong sign shows. The negative ones check sign
  // extension, for 3-byte columns too. The largest values need a long wider than 32 bits.
  struct IntVal {
    const char *name;
    long v;
  } ints[] = {{"u1", 200},        {"s1", -5}, {"u2", 0xBEEF},    {"s2", -2},
              {"u3", 0x123456},   {"s3", -3}, {"u4", 4000000000L}, {"s4", -4},
              {"dt", 3000000000L}, {"xd", 1000000}};
  for (auto &iv : ints) ASSERT_EQ(VDBN_write_integer(gsv, db, iv.name, 0, iv.v), 0) << iv.name << Msgs();
  ASSERT_EQ(VDBN_write_printed(gsv, db, "fl", 0, "1.5"), 0) << Msgs();
  ASSERT_EQ(VDBN_write_entry(gsv, db, "ft", 0, "ab", 2), 0);
  ASSERT_EQ(VDBN_write_string(gsv, db, "txt", 0, "hello world"), 0);
  // A dispatch field is filled through its hidden columns: the file name, the offset in that file
  // and the size. The text itself stays in d.txt.
  ASSERT_EQ(VDBN_write_string(gsv, db, "ds_FN", 0, "d.txt"), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "ds_OF", 0, 2), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "ds_SZ", 0, 3), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "wm", 0, 77), 0);
  // Two different words in three records: the third write must find "apple" again instead of
  // storing it twice. Writing records 1 and 2 also makes tab three records long.
  ASSERT_EQ(VDBN_write_string(gsv, db, "ir", 0, "apple"), 0) << Msgs();
  ASSERT_EQ(VDBN_write_string(gsv, db, "ir", 1, "pear"), 0) << Msgs();
  ASSERT_EQ(VDBN_write_string(gsv, db, "ir", 2, "apple"), 0) << Msgs();
  ASSERT_EQ(VDB_destroy(gsv, db), 0) << Msgs();

  // The database was closed and is opened again, so the reads below are answered from the file and
  // not from state left by the writes.
  ASSERT_EQ(VDB_open(gsv, &db, P("x.ddd").c_str(), 0), 0) << Msgs();
  for (auto &iv : ints) {
    long v = 0;
    ASSERT_EQ(VDBN_read_integer(gsv, db, iv.name, 0, &v), 0) << iv.name;
    EXPECT_EQ(v, iv.v) << iv.name;
  }
  char buf[300];
  struct Printed {
    const char *name;
    // cn is read at record 5 although tab only has records 0 to 2: a constant needs no stored
    // record.
    long rec;
    const char *text;
  } printed[] = {{"fl", 0, "1.5"},   {"ft", 0, "ab"},     {"txt", 0, "hello world"}, {"cn", 5, "hello"},
                 {"ci", 0, "-7"},    {"an", 0, "x.ddd"},  {"sn", 0, "zel10.tst"},    {"wm", 0, "77"},
                 {"ds", 0, "d.txt"}, {"ir", 0, "apple"},  {"ir", 1, "pear"},         {"ir", 2, "apple"},
                 {"u2", 0, "48879"}, {"s1", 0, "-5"},     {"u4", 0, "4000000000"}};
  for (auto &p : printed) {
    ASSERT_EQ(VDBN_read_printed(gsv, db, p.name, p.rec, buf, sizeof buf, 0), 0) << p.name << Msgs();
    EXPECT_STREQ(buf, p.text) << p.name;
  }
  // A number is printed whole or not at all.
  char small[5];
  EXPECT_EQ(VDBN_read_printed(gsv, db, "fl", 0, small, sizeof small, 0), 0);
  EXPECT_STREQ(small, "1.5");
  // "1.5" needs 4 bytes with its NUL. Size 5 is enough; size 3 gives -2 and an empty text rather
  // than "1.".
  EXPECT_EQ(VDBN_read_printed(gsv, db, "fl", 0, small, 3, 0), -2);
  EXPECT_STREQ(small, "");
  // Fixed-width text: zero padded on disk, NUL after the width on reading.
  std::memset(buf, 'x', 10);
  // The buffer was filled with 'x', so the zero in the seventh byte, just past the 6-byte width,
  // must have been written by the read.
  ASSERT_EQ(VDBN_read_entry(gsv, db, "ft", 0, buf, 10), 0);
  EXPECT_EQ(std::string(buf, 7), std::string("ab\0\0\0\0\0", 7));
  // Dispatch: bytes 2..4 of the named file.
  std::memset(buf, 0, sizeof buf);
  ASSERT_EQ(VDBN_read_entry(gsv, db, "ds", 0, buf, sizeof buf), 0) << Msgs();
  EXPECT_STREQ(buf, "234");
  // A damaged offset column gives an error, not a read somewhere else.
  ASSERT_EQ(VDBN_write_integer(gsv, db, "ds_OF", 0, 0xFFFFFFF0L), 0);
  msgs.clear();
  EXPECT_LT(VDBN_read_entry(gsv, db, "ds", 0, buf, sizeof buf), 0);
  EXPECT_TRUE(Saw(MN_VDB_SHORT_READ)) << Msgs();
  // The good offset goes back because the byte comparison below expects ds_OF to be 2.
  ASSERT_EQ(VDBN_write_integer(gsv, db, "ds_OF", 0, 2), 0);
  // The indirect value is stored once; entry 0 of the referred field is empty.
  EXPECT_EQ(VDBN_num_entries(gsv, db, "word"), 3);
  ASSERT_EQ(VDBN_read_entry(gsv, db, "word", 0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  long rn = -1;
  ASSERT_EQ(VDBN_read_integer(gsv, db, "ir_RN", 2, &rn), 0);
  // Record 2 refers to entry 1, the same "apple" that record 0 uses.
  EXPECT_EQ(rn, 1);
  // The ids are taken while the database is open; after it is closed they serve as record numbers
  // into the dictionary bytes.
  const int id_wm = Id(db, "wm"), id_mi = Id(db, "word_MI"), id_mx = Id(db, "word_MX");
  // Compound fields have no plain read.
  EXPECT_LT(VDBN_read_entry(gsv, db, "cm", 0, buf, sizeof buf), 0);
  EXPECT_TRUE(Saw(MN_VDBF_UNSUPPORTED));
  ASSERT_EQ(VDB_destroy(gsv, db), 0);

  // The stored bytes.
  std::string hdr = Member(P("x.ddd"), "$$$");
  // The version line takes 5 bytes and "./zel10.tst" 11, together 16; zeros fill the other 240.
  ASSERT_EQ(hdr.size(), 256u);
  EXPECT_EQ(hdr.substr(0, 16), "3.00\n./zel10.tst");
  EXPECT_EQ(hdr.substr(16), std::string(240, '\0'));
  std::string tab = Member(P("x.ddd"), "tab");
  ASSERT_EQ(tab.size(), 3u * 75u);
  // Integers are stored low byte first and negative ones in two's complement at the column's
  // width: 0xBEEF gives efbe, and -3 in three bytes gives fdffff. Only fl is high byte first.
  // txt_SZ is 12, the 11 letters of "hello world" and the NUL.
  std::string want = std::string("c8")  // u1
                     + "fb"                 // s1
                     + "efbe"               // u2
                     + "feff"               // s2
                     + "563412"             // u3
                     + "fdffff"             // s3
                     + "00286bee"           // u4
                     + "fcffffff"           // s4
                     + "005ed0b2"           // dt
                     + "40420f00"           // xd
                     + "3ff8000000000000"   // fl: big-endian portable number
                     + "616200000000"       // ft
                     + "20000000"           // txt_OF: after the 32 reserved bytes
                     + "0c00"               // txt_SZ
                     + "02000000"           // ds_OF
                     + "03000000"           // ds_SZ
                     + "642e747874" + std::string(22, '0')  // ds_FN, 16 bytes
                     + "010000";            // ir_RN, 3 bytes
  EXPECT_EQ(Hex(tab, 0, 75), want);
  // The referred table: the hidden columns in the order the class adds
  // them, the 3-byte index column first, then OF and SZ.
  EXPECT_EQ(Hex(Member(P("x.ddd"), "wrd")), std::string("000000" "20000000" "0100")  // entry 0: one zero byte
                                                + "010000" "21000000" "0600"        // "apple"
                                                + "020000" "27000000" "0500");      // "pear"
  // The dictionary: "$$f" records of _DDFLAG (1 byte) and the OF (4) and
  // SZ (2) columns of _DDVALUE, one record per field id; write-once values
  // and the min/max columns are _DDVALUE entries at their field's id, in
  // "$$v" after its 32 reserved bytes.
  std::string ddf = Member(P("x.ddd"), "$$f"), ddv = Member(P("x.ddd"), "$$v");
  // A dictionary record is 7 bytes (1+4+2) and its number is the field id, so the file must reach
  // at least the highest id that is looked up here.
  ASSERT_GE(ddf.size(), 7u * (size_t)(std::max(id_wm, id_mx) + 1));
  EXPECT_EQ(Hex(ddf, 7 * (size_t)id_wm, 7), "00" "20000000" "0400");   // wm: 4 bytes at 32
  EXPECT_EQ(Hex(ddf, 7 * (size_t)id_mi, 7), "00" "24000000" "0100");   // word_MI: "" at 36
  EXPECT_EQ(Hex(ddf, 7 * (size_t)id_mx, 7), "00" "25000000" "0500");   // word_MX: "pear" at 37
  EXPECT_EQ(Hex(ddv, 0, 32), std::string(64, '0'));
  // From byte 32: 77 as four bytes, the empty minimum, then "pear" with its NUL at 37 to 41. The
  // last zero, at 42, is what remains of the six bytes "apple" took there.
  EXPECT_EQ(Hex(ddv, 32), "4d000000" "00" "7065617200" "00");  // the old MX "apple" was longer
  std::string tx1 = Member(P("x.ddd"), "tx1");
  // 32 reserved bytes and the 12 of "hello world" with its NUL.
  ASSERT_EQ(tx1.size(), 44u);
  EXPECT_EQ(tx1.substr(0, 32), std::string(32, '\0'));
  EXPECT_EQ(tx1.substr(32), std::string("hello world\0", 12));
}

// Lookup by name answers what a scan of every name with the character
// set's case-blind comparison answers (the highest id that matches), in
// every spelling, under another character set's tables and under a
// comparison of the set's own.
TEST_F(VdbAll, FieldsFoundByNameAsTheCaseBlindComparisonSays) {
  VDB* db = Create(kAllKinds);
  ASSERT_NE(db, nullptr);
  // The slow reference answer. It runs from the last id down, so the first hit is the highest
  // matching id.
  auto scan = [&](const char* name) {
    for (int i = VDB_num_fields(gsv, db) - 1; i >= 0; i--)
      if (STR_stricmp(gsv, VDBF_name(gsv, db, i), name) == 0) return i;
    return int(MN_VDB_NO_FIELD);
  };
  // Names that should miss or nearly match: the empty name, beginnings of real names, a name
  // longer than the fields here, and one with a byte above 127.
  std::vector<std::string> names = {"",       "t", "tx", "txt_", "no_such_field_with_a_long_name",
                                    "TXT\xe9"};
  for (int i = 0; i < VDB_num_fields(gsv, db); i++) {
    std::string n = VDBF_name(gsv, db, i), up = n, mixed = n;
    for (size_t k = 0; k < n.size(); k++) {
      up[k] = char(std::toupper(uint8_t(n[k])));
      // Every second letter goes to upper case, so "txt" is also looked up as "tXt".
      if (k % 2) mixed[k] = up[k];
    }
    names.insert(names.end(), {n, up, mixed});
  }
  auto check = [&](const char* what) {
    for (const std::string& n : names)
      EXPECT_EQ(VDBN_id_quiet(gsv, db, n.c_str()), scan(n.c_str())) << what << " " << n;
  };
  check("english");
  EXPECT_EQ(VDBN_id_quiet(gsv, db, "TXT"), VDBN_id_quiet(gsv, db, "txt"));
  ASSERT_EQ(STR_set_charset(gsv, "deutsch"), 0);
  check("deutsch");
  StrCharset exact{};
  // Replaces the case-blind comparison by strcmp. Lookup must follow it at once on the database
  // that is already open: "TXT" no longer finds txt, while the exact spelling still does.
  exact.stricmp = [](_GsvRec*, const char* a, const char* b) { return std::strcmp(a, b); };
  ASSERT_EQ(STR_set_charset(gsv, "english", &exact), 0);
  check("case-exact comparison");
  EXPECT_LT(VDBN_id_quiet(gsv, db, "TXT"), 0);
  EXPECT_GE(VDBN_id_quiet(gsv, db, "txt"), 0);
  // The English set goes back before the database is closed and before `exact` goes out of scope.
  ASSERT_EQ(STR_set_charset_english(gsv), 0);
  ASSERT_EQ(VDB_destroy(gsv, db), 0) << Msgs();
}

TEST_F(VdbAll, EncryptedClassesSwapNibbles) {
  Write("zel10.enc", "$control: 1\ndescriptor:\n{\n  _encrypt: yes\n  data-table: t\n  {\n    fixwidth: v 2 UNSIGNED-INTEGER\n"
                     "    varwidth: s sd\n  }\n}\n$$\n");
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("e.ddd").c_str(), 0, VDB_OPEN_RW, "enc"), 0) << Msgs();
  ASSERT_EQ(VDBN_write_integer(gsv, db, "v", 0, 0x1234), 0);
  ASSERT_EQ(VDBN_write_string(gsv, db, "s", 0, "A"), 0);
  ASSERT_EQ(VDB_destroy(gsv, db), 0);
  // The nibbles of each stored byte change places, in the hidden columns as well. 0x1234 is 34 12
  // low byte first and becomes 43 21; the offset 32 (0x20) becomes 02, and the size 2 becomes 20.
  EXPECT_EQ(Hex(Member(P("e.ddd"), "t")), "4321" "02000000" "2000");  // v, s_OF = 32, s_SZ = 2
  // 'A' is 0x41 and is stored as 14; the NUL looks the same either way. The comparison starts
  // after the first 32 bytes of the file.
  EXPECT_EQ(Hex(Member(P("e.ddd"), "sd"), 32), "1400");                 // "A\0" swapped
  ASSERT_EQ(VDB_open(gsv, &db, P("e.ddd").c_str(), 0), 0);
  long v = 0;
  ASSERT_EQ(VDBN_read_integer(gsv, db, "v", 0, &v), 0);
  EXPECT_EQ(v, 0x1234);
  char b[8];
  ASSERT_EQ(VDBN_read_entry(gsv, db, "s", 0, b, sizeof b), 0);
  EXPECT_STREQ(b, "A");
  VDB_destroy(gsv, db);
}

TEST_F(VdbAll, DescriptorErrorsCreateNothing) {
  // Each case breaks one rule. "A" repeats "a" because field names are compared without case. In
  // "column clash" the varwidth field v already brings a hidden v_OF. "nothing stored" has just a
  // constant, which takes no column, so the record would have no width. 65536 is one more than the
  // widest field allowed.
  struct Case {
    const char *what;
    // Only the inside of the descriptor block; the loop adds the control line and the braces
    // around it.
    const char *body;
    int msg;
  } cases[] = {
      {"width 5", "  data-table: t\n  {\n    fixwidth: a 5 SIGNED-INTEGER\n  }\n", MN_VDB_BAD_WIDTH},
      {"date width", "  data-table: t\n  {\n    fixwidth: a 2 DATE\n  }\n", MN_VDB_BAD_WIDTH},
      {"duplicate field", "  data-table: t\n  {\n    fixwidth: a 1 TEXT\n    fixwidth: A 1 TEXT\n  }\n", MN_VDB_DUP_FIELD},
      {"long name", "  data-table: tabl\n  {\n    fixwidth: a 1 TEXT\n  }\n", MN_VDB_NAME_LONG},
      {"index out of place",
       "  data-table: t\n  {\n    fixwidth: a 1 TEXT\n    {\n      indexed: yes\n    }\n    fixwidth: b 1 TEXT\n  }\n",
       MN_VDB_INDEX_PLACE},
      {"minmax unpacked",
       "  packed: no\n  data-table: t\n  {\n    fixwidth: a 1 TEXT\n    {\n      minmax: yes\n    }\n  }\n", MN_VDB_MINMAX_UNPACKED},
      {"worm unpacked", "  packed: no\n  data-table: t\n  {\n    worm: w SIGNED-INTEGER\n    fixwidth: a 1 TEXT\n  }\n",
       MN_VDB_WORM_UNPACKED},
      {"bad constant date", "  data-table: t\n  {\n    constant: c DATE notadate\n    fixwidth: a 1 TEXT\n  }\n", MN_VDB_BAD_CONST_DATE},
      {"missing reference", "  data-table: t\n  {\n    indirect: i nothere\n  }\n", MN_VDB_NO_REFERENCE},
      {"instance with tables", "  instance-of: zel10.tst\n  data-table: t\n  {\n    fixwidth: a 1 TEXT\n  }\n", MN_VDB_INSTANCE_CLASS},
      {"empty table", "  data-table: t\n  {\n  }\n", MN_VDB_EMPTY_TABLE},
      {"nothing stored", "  data-table: t\n  {\n    constant: c TEXT x\n  }\n", MN_VDB_ZERO_WIDTH},
      {"column clash", "  data-table: t\n  {\n    varwidth: v vd\n    fixwidth: v_OF 4 DATE\n  }\n", MN_VDB_COLUMN_CLASH},
      {"duplicate table file",
       "  data-table: t\n  {\n    fixwidth: a 1 TEXT\n  }\n  data-table: t\n  {\n    fixwidth: b 1 TEXT\n  }\n", MN_VDB_DUP_TABLE},
      {"error after a compound field",
       "  data-table: t\n  {\n    fixwidth: a 1 TEXT\n    _compound: c\n    {\n      field: a\n    }\n"
       "    fixwidth: a 1 TEXT\n  }\n",
       MN_VDB_DUP_FIELD},
      {"width 0", "  data-table: t\n  {\n    fixwidth: a 0 TEXT\n  }\n", MN_VDB_BAD_WIDTH},
      {"wider than 16 bits", "  data-table: t\n  {\n    fixwidth: a 65536 TEXT\n  }\n", MN_VDB_BAD_WIDTH},
      {"record too wide",
       "  data-table: t\n  {\n    fixwidth: a 2000000000 TEXT\n    fixwidth: b 2000000000 TEXT\n  }\n", MN_VDB_BAD_WIDTH},
  };
  for (const Case &c : cases) {
    msgs.clear();
    Write("zel10.bad", std::string("$control: 1\ndescriptor:\n{\n") + c.body + "}\n$$\n");
    VDB *db = nullptr;
    // Four things must hold together: a negative result, a null handle, the expected message and
    // no b.ddd left behind. Because no case leaves the file, the next one can use the same name.
    EXPECT_LT(VDB_open_create(gsv, &db, P("b.ddd").c_str(), 0, VDB_OPEN_RW, "bad"), 0) << c.what;
    EXPECT_EQ(db, nullptr);
    EXPECT_TRUE(Saw(c.msg)) << c.what << "\n" << Msgs();
    EXPECT_FALSE(std::filesystem::exists(P("b.ddd"))) << c.what;
  }
  msgs.clear();
  VDB *db = nullptr;
  // No zel10.zzz was written, so this fails for want of a class template, before a descriptor is
  // read.
  EXPECT_LT(VDB_open_create(gsv, &db, P("c.ddd").c_str(), 0, VDB_OPEN_RW, "zzz"), 0);
  EXPECT_TRUE(Saw(MN_VDB_NO_TEMPLATE)) << Msgs();
  EXPECT_FALSE(std::filesystem::exists(P("c.ddd")));
  EXPECT_LT(VDB_open(gsv, &db, P("nothere.ddd").c_str(), 0), 0);
  EXPECT_TRUE(Saw(MN_VDB_NOT_FOUND));
}

// A constant text's field record keeps its width (the text and its NUL)
// in 16 bits: the longest value a descriptor can hold reads back whole,
// and a longer one is refused where it is read, creating nothing.
TEST_F(VdbAll, ConstantTextIsWholeUpToTheLongestValueAndRefusedBeyond) {
  // Gives a class text whose constant is n letters long. The 1-byte field beside it is needed
  // because a table with nothing but constants is refused.
  auto desc = [](size_t n) {
    return "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    constant: cn TEXT \"" +
           std::string(n, 'q') + "\"\n    fixwidth: a 1 TEXT\n  }\n}\n$$\n";
  };
  std::string longest = desc(CDB_MAX_VALUE - 1);
  VDB* db = Create(longest.c_str());
  ASSERT_NE(db, nullptr);
  // 16 bytes more than needed, so a value that came back too long would show in strlen instead of
  // being hidden by the buffer size.
  std::vector<char> b(CDB_MAX_VALUE + 16);
  ASSERT_EQ(VDBN_read_entry(gsv, db, "cn", 0, b.data(), long(b.size())), 0);
  EXPECT_EQ(strlen(b.data()), size_t(CDB_MAX_VALUE - 1));
  // The entry size counts the NUL: CDB_MAX_VALUE - 1 letters give exactly CDB_MAX_VALUE.
  EXPECT_EQ(VDBF_entry_size(gsv, db, Id(db, "cn"), 0), long(CDB_MAX_VALUE));
  VDB_destroy(gsv, db);
  msgs.clear();
  // 70000 letters are stopped by the configuration reader, hence a CDB message here and not a VDB
  // one.
  Write("zel10.big", desc(70000));
  db = nullptr;
  EXPECT_LT(VDB_open_create(gsv, &db, P("b.ddd").c_str(), 0, VDB_OPEN_RW, "big"), 0);
  EXPECT_EQ(db, nullptr);
  EXPECT_TRUE(Saw(MN_CDB_VALUE_LONG)) << Msgs();
  EXPECT_FALSE(std::filesystem::exists(P("b.ddd")));
}

TEST_F(VdbAll, HiddenColumnsAndWidths) {
  Write("zel10.hid", "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    varwidth: text tv\n    fixwidth: n 2 "
                     "UNSIGNED-INTEGER\n    fixwidth: w 65535 TEXT\n  }\n}\n$$\n");
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("h.ddd").c_str(), 0, VDB_OPEN_RW, "hid"), 0) << Msgs();
  EXPECT_EQ(VDBF_physical_width(gsv, db, VDBN_id(gsv, db, "w")), 65535);  // the widest a field can be
  int of = VDBN_id(gsv, db, "text_OF"), sz = VDBN_id(gsv, db, "text_SZ");
  ASSERT_GE(of, 0);
  ASSERT_GE(sz, 0);
  EXPECT_EQ(VDBF_physical_width(gsv, db, of), 4);
  EXPECT_EQ(VDBF_physical_width(gsv, db, sz), 2);
  EXPECT_EQ(VDBF_type(gsv, db, of), VDB_UNSIGNED | VDB_FIX);
  // The mask has one byte for each field, hidden ones included, so its size must come from
  // VDB_num_fields.
  std::vector<uint8_t> mask(VDB_num_fields(gsv, db), 0);
  ASSERT_EQ(VDB_nomerge_mask(gsv, db, mask.data()), 0);
  // Ids 0 and 1 are the dictionary fields _DDFLAG and _DDVALUE. They are marked, as are the hidden
  // columns of text, while the fields the descriptor declares itself, text and n, stay 0.
  EXPECT_EQ(mask[0] + mask[1], 2);
  EXPECT_EQ(mask[of] + mask[sz], 2);
  EXPECT_EQ(mask[VDBN_id(gsv, db, "text")], 0);
  EXPECT_EQ(mask[VDBN_id(gsv, db, "n")], 0);
  VDB_destroy(gsv, db);
}

// The file name of a dispatch field keeps its 16-byte fixed column: a
// name that does not fit is refused, never cut (a cut name would send
// every read to another file); a style that declares the column varwidth
// takes names of any length.
TEST_F(VdbAll, DispatchFileNamesLongerThanTheirColumnAreRefused) {
  Write("zel10.dsf",
        "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    dispatch: d\n  }\n}\n$$\n");
  Write("zel10.dsv",
        "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    varwidth: d_FN dv\n    dispatch: "
        "d\n  "
        "}\n}\n$$\n");
  // `exact` fills the 16-byte column to its last byte; `longer` has 22 letters.
  std::string exact(16, 'x'), longer = "a-rather-long-name.txt";
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("f.ddd").c_str(), 0, VDB_OPEN_RW, "dsf"), 0) << Msgs();
  EXPECT_EQ(VDBF_physical_width(gsv, db, VDBN_id(gsv, db, "d_FN")), 16);
  ASSERT_EQ(VDBN_write_string(gsv, db, "d_FN", 0, "short.txt"), 0) << Msgs();
  EXPECT_LT(VDBN_write_string(gsv, db, "d_FN", 0, longer.c_str()), 0);
  EXPECT_TRUE(Saw(MN_DSP_FNAME_LONG));
  char name[64] = "";
  ASSERT_EQ(VDBF_dispatch_fname(gsv, db, VDBN_id(gsv, db, "d"), 0, name, sizeof name), 0);
  EXPECT_STREQ(name, "short.txt") << "the refused write changed nothing";
  ASSERT_EQ(VDBN_write_string(gsv, db, "d_FN", 1, exact.c_str()), 0)
      << "16 bytes fit without their NUL";
  // The column holds no NUL for this name, so the end of the text has to come from the column
  // width.
  ASSERT_EQ(VDBF_dispatch_fname(gsv, db, VDBN_id(gsv, db, "d"), 1, name, sizeof name), 0);
  EXPECT_EQ(name, exact);
  VDB_destroy(gsv, db);
  ASSERT_EQ(VDB_open_create(gsv, &db, P("v.ddd").c_str(), 0, VDB_OPEN_RW, "dsv"), 0) << Msgs();
  ASSERT_EQ(VDBN_write_string(gsv, db, "d_FN", 0, longer.c_str()), 0) << Msgs();
  ASSERT_EQ(VDBF_dispatch_fname(gsv, db, VDBN_id(gsv, db, "d"), 0, name, sizeof name), 0);
  EXPECT_EQ(name, longer);
  // A name longer than the buffer it is read into is refused, never cut.
  std::string deep;
  while (deep.size() < 284) deep += "/a-folder-of-the-tree";
  // The loop stops at 14 folders of 21 letters, 294 in all, and the ending makes it 298: too long
  // for the 260-byte buffer below, but well within 1024.
  deep += ".txt";
  ASSERT_EQ(VDBN_write_string(gsv, db, "d_FN", 1, deep.c_str()), 0) << Msgs();
  char path[1024] = "";
  ASSERT_EQ(VDBF_dispatch_fname(gsv, db, VDBN_id(gsv, db, "d"), 1, path, sizeof path), 0);
  EXPECT_EQ(path, deep);
  // Filled beforehand to show that a refused read empties the buffer; a caller is not left with an
  // older name in it.
  char small[260] = "unchanged";
  EXPECT_LT(VDBF_dispatch_fname(gsv, db, VDBN_id(gsv, db, "d"), 1, small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  EXPECT_TRUE(Saw(MN_IO_NAME_LONG));
  VDB_destroy(gsv, db);
}

TEST_F(VdbAll, WritesPastTheEndAreRefusedAndChangeNothing) {
  Write("zel10.lim", "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    max-records: 4\n    fixwidth: n 2 "
                     "UNSIGNED-INTEGER\n  }\n}\n$$\n");
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("l.ddd").c_str(), 0, VDB_OPEN_RW, "lim"), 0) << Msgs();
  for (long r = 0; r < 3; r++) ASSERT_EQ(VDBN_write_integer(gsv, db, "n", r, r + 1), 0);
  // Three records exist, so 3 is the only new record number that can be written. Record 5 would
  // leave a gap and is refused, and record 4 is refused later because max-records is 4.
  EXPECT_LT(VDBN_write_integer(gsv, db, "n", 5, 9), 0);
  EXPECT_TRUE(Saw(MN_VDBF_PAST_END));
  EXPECT_EQ(VDBN_write_integer(gsv, db, "n", 3, 4), 0);  // appends
  EXPECT_LT(VDBN_write_integer(gsv, db, "n", 4, 9), 0);
  EXPECT_TRUE(Saw(MN_VDBF_MAX_RECORDS));
  long v;
  EXPECT_LT(VDBN_read_integer(gsv, db, "n", 4, &v), 0);
  EXPECT_TRUE(Saw(MN_VDBF_NO_RECORD));
  // Two unsigned bytes end at 65535. The value is refused, not cut down, and record 0 still reads
  // as 1 below.
  EXPECT_LT(VDBN_write_integer(gsv, db, "n", 0, 70000), 0);  // does not fit 2 bytes
  EXPECT_TRUE(Saw(MN_VDBF_INT_RANGE));
  EXPECT_EQ(VDBN_num_entries(gsv, db, "n"), 4);
  ASSERT_EQ(VDBN_read_integer(gsv, db, "n", 0, &v), 0);
  EXPECT_EQ(v, 1);
  VDB_destroy(gsv, db);
}

TEST_F(VdbAll, OffsetsBeyondTheContainerLimitAreRefused) {
  Write("zel10.far", "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    offset: 2147483000\n"
                     "    fixwidth: a 1000 TEXT\n  }\n}\n$$\n");
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("far.ddd").c_str(), 0, VDB_OPEN_RW, "far"), 0) << Msgs();
  // The record would end at 2147483000 + 1000 = 2147484000, past the container limit of
  // 2147483647.
  EXPECT_LT(VDBN_write_string(gsv, db, "a", 0, "x"), 0);
  EXPECT_TRUE(Saw(MN_VDBF_EXTEND)) << Msgs();
  EXPECT_EQ(VDBN_num_entries(gsv, db, "a"), 0);
  VDB_destroy(gsv, db);
  // A refused write must not have stretched the file towards the far offset first.
  EXPECT_LT(std::filesystem::file_size(P("far.ddd")), 100000u);
  // A varwidth data file whose offset lies beyond the limit.
  Write("zel10.fv", "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    varwidth: s sd\n    {\n      offset: "
                    "2147483640\n    }\n  }\n}\n$$\n");
  ASSERT_EQ(VDB_open_create(gsv, &db, P("fv.ddd").c_str(), 0, VDB_OPEN_RW, "fv"), 0) << Msgs();
  msgs.clear();
  EXPECT_LT(VDBN_write_string(gsv, db, "s", 0, "x"), 0);
  EXPECT_TRUE(Saw(MN_VDBF_WRITE)) << Msgs();
  // The data could not be stored, so table t must not have gained a record that points at it.
  EXPECT_EQ(VDBN_num_entries(gsv, db, "s"), 0);
  VDB_destroy(gsv, db);
  EXPECT_LT(std::filesystem::file_size(P("fv.ddd")), 100000u);
}

TEST_F(VdbAll, VarwidthCutAndFileLimitWarnings) {
  Write("zel10.vw", "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    varwidth: s sd\n    {\n      max-file-size: "
                    "100\n    }\n  }\n}\n$$\n");
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("v.ddd").c_str(), 0, VDB_OPEN_RW, "vw"), 0) << Msgs();
  std::string big(70000, 'q');
  // The hidden size column has 2 bytes, so an entry holds at most 65535 bytes. The other 4465 are
  // dropped: the write returns 0 and the loss is told only by the message.
  ASSERT_EQ(VDBN_write_entry(gsv, db, "s", 0, big.data(), (long)big.size()), 0);
  EXPECT_TRUE(Saw(MN_VDBF_CUT));
  EXPECT_EQ(VDBN_entry_size(gsv, db, "s", 0), 65535);
  // The data file is past its 100-byte limit: the next write stays and warns.
  msgs.clear();
  // The limit does not stop the write that crosses it: the first one went far past 100 bytes and
  // returned 0. Later writes return the message number although their value is stored, so a
  // nonzero result here does not mean that the data is missing.
  EXPECT_EQ(VDBN_write_string(gsv, db, "s", 1, "more"), MN_VDBF_FILE_FULL);
  EXPECT_TRUE(Saw(MN_VDBF_FILE_FULL));
  char b[8];
  ASSERT_EQ(VDBN_read_entry(gsv, db, "s", 1, b, sizeof b), 0);
  EXPECT_STREQ(b, "more");
  VDB_destroy(gsv, db);
  // An indirect field passes the warning of the field it refers to on.
  Write("zel10.vwi", "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    indirect: i w\n  }\n"
                     "  data-table: r\n  {\n    varwidth: w wd\n    {\n      max-file-size: 40\n    }\n  }\n}\n$$\n");
  ASSERT_EQ(VDB_open_create(gsv, &db, P("vi.ddd").c_str(), 0, VDB_OPEN_RW, "vwi"), 0) << Msgs();
  ASSERT_EQ(VDBN_write_string(gsv, db, "i", 0, "first value"), 0) << Msgs();
  // The 32 reserved bytes and the 12 of "first value" already pass the limit of 40, so the second
  // new word brings the warning.
  EXPECT_EQ(VDBN_write_string(gsv, db, "i", 1, "second"), MN_VDBF_FILE_FULL);
  ASSERT_EQ(VDBN_read_entry(gsv, db, "i", 1, b, sizeof b), 0);
  EXPECT_STREQ(b, "second");
  VDB_destroy(gsv, db);
}

TEST_F(VdbAll, FindComparesLongTextsBounded) {
  Write("zel10.fnd", "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    varwidth: s sd\n  }\n}\n$$\n");
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("f.ddd").c_str(), 0, VDB_OPEN_RW, "fnd"), 0) << Msgs();
  // The three texts are in ascending order by record. The first two agree on their first 255 bytes
  // and differ only from the 256th on.
  std::string a(300, 'a'), b = std::string(255, 'a') + std::string(100, 'b'), c(300, 'c');
  for (long r = 0; r < 3; r++) ASSERT_EQ(VDBN_write_string(gsv, db, "s", r, (r == 0 ? a : r == 1 ? b : c).c_str()), 0);
  int fid = VDBN_id(gsv, db, "s");
  long pos, rec;
  std::string key = std::string(255, 'a');
  EXPECT_EQ(VDB_find(gsv, db, -1, fid, 0, -1, nullptr, nullptr, key.c_str(), 1, &pos, &rec), 0);
  EXPECT_EQ(rec, 0);  // the first of the entries equal on 255 bytes
  EXPECT_EQ(VDB_find(gsv, db, -1, fid, 0, -1, nullptr, nullptr, c.c_str(), 0, &pos, &rec), 0);
  EXPECT_EQ(rec, 2);
  // "b" is not there: the result is 1 and pos is 2, the place before the entry of c's where it
  // would belong.
  EXPECT_EQ(VDB_find(gsv, db, -1, fid, 0, -1, nullptr, nullptr, "b", 1, &pos, &rec), 1);
  EXPECT_EQ(pos, 2);
  VDB_destroy(gsv, db);
}

// Opening and creating turn the file-existence cache on for their lookups
// and leave it as they found it.
TEST_F(VdbAll, OpenRestoresTheExistenceCache) {
  const char *desc = "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    fixwidth: n 2 UNSIGNED-INTEGER\n  }\n}\n$$\n";
  for (int before : {0, 1}) {
    IO_isfile_cache(gsv, before);
    VDB *db = Create(desc, "ech");
    ASSERT_NE(db, nullptr);
    // IO_isfile_cache sets the state and returns the one before it. Passing `before` again
    // therefore checks the state without changing it.
    EXPECT_EQ(IO_isfile_cache(gsv, before), before) << "create";
    VDB_destroy(gsv, db);
    ASSERT_EQ(VDB_open(gsv, &db, P("x.ddd").c_str(), 0), 0) << Msgs();
    EXPECT_EQ(IO_isfile_cache(gsv, before), before) << "open";
    VDB_destroy(gsv, db);
    msgs.clear();
    // The probe is on just for the open that fails, and cache_states is emptied afterwards, so
    // each round compares one fresh entry.
    probe_cache = true;
    EXPECT_LT(VDB_open(gsv, &db, P("none.ddd").c_str(), 0), 0);
    probe_cache = false;
    EXPECT_EQ(cache_states, std::vector<int>{1}) << "on while the open runs";
    cache_states.clear();
    // Passing 0 also leaves the cache off after each round, whatever `before` was.
    EXPECT_EQ(IO_isfile_cache(gsv, 0), before) << "failed open";
    // The next round has to create x.ddd anew, not meet the one made here.
    std::filesystem::remove(P("x.ddd"));
  }
}

TEST_F(VdbAll, RegistrySharesOneRecord) {
  VDB *db = Create("$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    fixwidth: n 2 UNSIGNED-INTEGER\n  }\n}\n$$\n",
                   "reg");
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "n", 0, 5), 0);
  VDB_destroy(gsv, db);
  VDB *a = nullptr, *b = nullptr;
  ASSERT_EQ(VDB_open(gsv, &a, P("x.ddd").c_str(), VDB_OPEN_BYNAME), 0);
  // The second open by the same name gives back the first record, so each of the two opens needs
  // its own VDB_destroy.
  ASSERT_EQ(VDB_open(gsv, &b, P("x.ddd").c_str(), VDB_OPEN_BYNAME), 0);
  EXPECT_EQ(a, b);
  // The name is still held by the open record, so registering it again is refused, even for that
  // same record.
  EXPECT_LT(VDBu_record_byname(gsv, P("x.ddd").c_str(), a), 0);
  EXPECT_TRUE(Saw(MN_VDB_NAME_TAKEN));
  // Gives back one of the two uses; the read through a must still work. Only the second destroy
  // takes the name out of the registry.
  VDB_destroy(gsv, b);
  long v = 0;
  ASSERT_EQ(VDBN_read_integer(gsv, a, "n", 0, &v), 0);
  EXPECT_EQ(v, 5);
  VDB_destroy(gsv, a);
  EXPECT_EQ(VDBu_reference_byname(gsv, P("x.ddd").c_str()), nullptr);
}

TEST_F(VdbAll, OldInstancesAndUnusedTemplates) {
  // The old form: the header lives in the "$" file, the tables beside it.
  Write("zel10.old", "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    fixwidth: n 2 UNSIGNED-INTEGER\n  }\n}\n$$\n");
  Write("o.dd$", "# old instance\n  instance-of: zel10.old\n");
  VDB *db = nullptr;
  // The path names o.ddd, but only o.dd$ exists; this call reads the class from that file. The
  // table then lands in o.t, named after the database and the table.
  ASSERT_EQ(VDBu_open_2x(gsv, &db, P("o.ddd").c_str(), nullptr), 0) << Msgs();
  ASSERT_EQ(VDBN_write_integer(gsv, db, "n", 0, 3), 0);
  EXPECT_STREQ(VDB_sire(gsv, db), P("zel10.old").c_str());
  VDB_destroy(gsv, db);
  EXPECT_TRUE(std::filesystem::exists(P("o.t")));
  // Templates opened by name stay registered until collected.
  VDB *cls = nullptr;
  ASSERT_EQ(VDB_open_class(gsv, &cls, P("zel10.old").c_str()), 0);
  ASSERT_EQ(VDBu_record_byname(gsv, "old", cls), 0);
  EXPECT_EQ(VDBu_reference_byname(gsv, "old"), cls);
  // The four are _DDFLAG, _DDVALUE and the hidden offset and size columns of _DDVALUE.
  EXPECT_EQ(VDB_num_fields(gsv, cls), 5);  // the dictionary (4) and n
  // No database uses the template now, so collecting removes it and its name is no longer found.
  // cls must not be used after this.
  ASSERT_EQ(VDB_gc_byname(gsv), 0);
  EXPECT_EQ(VDBu_reference_byname(gsv, "old"), nullptr);
}

TEST_F(VdbAll, BadHeaderIsRefused) {
  VDB *db = Create("$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    fixwidth: n 2 UNSIGNED-INTEGER\n  }\n}\n$$\n",
                   "hdr");
  ASSERT_NE(db, nullptr);
  // Closed first, so that the header is changed in a file nobody has open.
  VDB_destroy(gsv, db);
  // Overwrite the header member with another version text.
  ASSERT_TRUE(PutMember(P("x.ddd"), "$$$", "4.00\n"));
  msgs.clear();
  EXPECT_LT(VDB_open(gsv, &db, P("x.ddd").c_str(), 0), 0);
  EXPECT_TRUE(Saw(MN_VDB_BAD_HEADER)) << Msgs();
}

TEST_F(VdbAll, UnpackedInstancesAreDescriptorTexts) {
  Write("zel10.unp", "$control: 1\ndescriptor:\n{\n  packed: no\n  data-table: t\n  {\n    fixwidth: n 2 "
                     "UNSIGNED-INTEGER\n    varwidth: s sd\n  }\n}\n$$\n");
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("u.ddd").c_str(), 0, VDB_OPEN_RW, "unp"), 0) << Msgs();
  ASSERT_EQ(VDBN_write_integer(gsv, db, "n", 0, 9), 0);
  ASSERT_EQ(VDBN_write_string(gsv, db, "s", 0, "x"), 0);
  ASSERT_EQ(VDB_destroy(gsv, db), 0);
  std::string text = Read(P("u.ddd"));
  // Only the fixed start of the comment line is compared; what follows "created by" may vary.
  EXPECT_EQ(text.substr(0, 21), "# u.ddd - created by ");
  EXPECT_NE(text.find("$control: 1\ndescriptor:\n{\n  instance-of: " + P("zel10.unp") + "\n}\n$$\n"), std::string::npos) << text;
  // n is 9 in two bytes, then s_OF is 32 and s_SZ is 2. With packed off, the table and the text
  // data are files of their own beside u.ddd, with the same layout as packed members.
  EXPECT_EQ(Hex(Read(P("u.t"))), "0900" "20000000" "0200");
  EXPECT_EQ(Read(P("u.sd")).substr(32), std::string("x\0", 2));
  ASSERT_EQ(VDB_open(gsv, &db, P("u.ddd").c_str(), 0), 0) << Msgs();
  long v = 0;
  ASSERT_EQ(VDBN_read_integer(gsv, db, "n", 0, &v), 0);
  EXPECT_EQ(v, 9);
  VDB_destroy(gsv, db);
}

TEST_F(VdbAll, CollectionDispatchFilesLieTwoLevelsUp) {
  std::filesystem::create_directories(P("col/part/db"));
  Write("col/doc.txt", "abcdef");
  Write("zel10.col", "$control: 1\ndescriptor:\n{\n  collection: yes\n  data-table: t\n  {\n    dispatch: d\n  }\n}\n$$\n");
  // The class template is looked for by its short name "col", so it is put beside the new
  // database, three folders down.
  std::filesystem::copy_file(P("zel10.col"), P("col/part/db/zel10.col"));
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("col/part/db/p.ddd").c_str(), 0, VDB_OPEN_RW, "col"), 0) << Msgs();
  // The name has no folder, yet the file is col/doc.txt while the database lies in col/part/db.
  // Bytes 1 to 4 of "abcdef" are "bcde".
  ASSERT_EQ(VDBN_write_string(gsv, db, "d_FN", 0, "doc.txt"), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "d_OF", 0, 1), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "d_SZ", 0, 4), 0);
  char b[16] = {0};
  ASSERT_EQ(VDBN_read_entry(gsv, db, "d", 0, b, sizeof b), 0) << Msgs();
  EXPECT_STREQ(b, "bcde");
  VDB_destroy(gsv, db);
}

std::map<std::string, std::string> g_ext;  // the test driver's store, by argument text

// The size counts the NUL. Arguments not seen before make an empty entry in the map, so their size
// is 1 and not an error.
int ExtSize(void *, const char *args, long *size) {
  *size = (long)g_ext[args].size() + 1;
  return 0;
}
// snprintf always ends the text and cuts it at size - 1 letters.
int ExtRead(void *, const char *args, char *buf, long size) {
  std::snprintf(buf, (size_t)size, "%s", g_ext[args].c_str());
  return 0;
}
// Going through c_str() ends the value at its first NUL, so a text given with its NUL is stored
// without it.
int ExtWrite(void *, const char *args, const char *text, long len) {
  g_ext[args] = std::string(text, (size_t)len).c_str();
  return 0;
}

TEST_F(VdbAll, ExternalFieldsGoThroughTheirDriver) {
  // The functions are handed over as plain pointers under their attribute names. The compiler
  // can't check their parameters, so they must match what the engine calls. The null pair ends the
  // list.
  static const DriverAttr attrs[] = {{"VDBFIELD", nullptr},
                                     {"SIZE", (void *)ExtSize},
                                     {"READ", (void *)ExtRead},
                                     {"WRITE", (void *)ExtWrite},
                                     {nullptr, nullptr}};
  DriverRegistryEntry e = {"testdrv", attrs};
  ASSERT_GE(DriverRegister(gsv, &e), 0);
  // The arguments are expanded for each access, from the field name, the record number and, for
  // ex, the value of k in that record. They are the key into g_ext: "ex/0/a" for record 0.
  VDB *db = Create(R"($control: 1
descriptor:
{
  data-table: t
  {
    driver-spec: "LINK:0:testdrv"
    fixwidth: k 1 TEXT
    external: ex SIGNED-INTEGER
    {
      driver-args: "$FIELDNAME/$RECNO/$k"
    }
    external: et TEXT
    {
      driver-args: "$FIELDNAME/$RECNO"
    }
  }
}
$$
)", "ext");
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(VDBN_write_entry(gsv, db, "k", 0, "a", 1), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "ex", 0, -42), 0) << Msgs();
  // Only record 0 exists in table t, yet record 7 can be written: the value goes to the driver,
  // not into the table.
  ASSERT_EQ(VDBN_write_string(gsv, db, "et", 7, "seven"), 0) << Msgs();
  EXPECT_EQ(g_ext["ex/0/a"], "-42");
  // A value shorter than the field's width is read no further than given.
  const uint8_t one = 5;
  ASSERT_EQ(VDBN_write_entry(gsv, db, "ex", 1, &one, 1), 0) << Msgs();
  // k has no record 1, so the last part of the key is empty.
  EXPECT_EQ(g_ext["ex/1/"], "5");
  EXPECT_EQ(g_ext["et/7"], "seven");
  long v = 0;
  ASSERT_EQ(VDBN_read_integer(gsv, db, "ex", 0, &v), 0);
  EXPECT_EQ(v, -42);
  char b[32];
  ASSERT_EQ(VDBN_read_printed(gsv, db, "et", 7, b, sizeof b, 0), 0);
  EXPECT_STREQ(b, "seven");
  VDB_destroy(gsv, db);
  // Without a driver setting the descriptor is refused.
  msgs.clear();
  Write("zel10.nod", "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    fixwidth: k 1 TEXT\n"
                     "    external: ex SIGNED-INTEGER\n  }\n}\n$$\n");
  // The same kind of external field, but with no driver-spec in the table; this must fail while
  // the descriptor is read, not at the first access.
  EXPECT_LT(VDB_open_create(gsv, &db, P("n.ddd").c_str(), 0, VDB_OPEN_RW, "nod"), 0);
  EXPECT_TRUE(Saw(MN_VDB_NO_DRIVER)) << Msgs();
}

}  // namespace
