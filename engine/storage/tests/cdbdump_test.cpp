// Configuration trees written back as text, and the allocator object.
#include "engine/storage/cdbdump.h"

#include "engine/base/text/ostr.h"
#include "engine/storage/tests/vdbtest.h"

namespace {

const CdbValueDesc kInt[] = {{CDBT_INT, 0, nullptr}};
const CdbValueDesc kStr2[] = {{CDBT_STR, 0, nullptr}, {CDBT_INT, 0, nullptr}};
const CdbSchemaKeyword kCount = {"count", 1, 1, 1, kInt, nullptr, 0, -1};
const CdbSchemaKeyword kName = {"name", 2, 2, 2, kStr2, nullptr, CDBF_REPEAT, -1};
const CdbSchemaKeyword *const kKids[] = {&kCount, nullptr};
const CdbSchemaKeyword kGroup = {"group", 3, 0, 0, nullptr, kKids, CDBF_REPEAT, -1};
// The dump follows the order of this list, whatever the order in the input. kCount stands both
// here and under kGroup, so one keyword record serves two levels.
const CdbSchemaKeyword *const kSchema[] = {&kCount, &kName, &kGroup, nullptr};

class CdbDump : public VdbTest {
 protected:
  // Parses the text with kSchema and dumps the tree from its root keyword. A parse that gives no
  // tree returns "", so the caller's comparison fails too. The stream is destroyed before the file
  // is read, so the finished output is compared.
  std::string RoundTrip(const std::string &text) {
    Write("in.cfg", text);
    CDB *cdb = nullptr;
    EXPECT_EQ(CDB_readparse(gsv, &cdb, P("in.cfg").c_str(), 0, kSchema, nullptr, nullptr), 0) << Msgs();
    if (!cdb) return "";
    OSTR *out = nullptr;
    EXPECT_EQ(OSTR_FILE_create(gsv, &out, P("out.cfg").c_str(), 0), 0);
    EXPECT_EQ(CDB_dump(gsv, kSchema, CDB_get_rootkw(gsv, cdb), out), 0);
    OSTR_destroy(gsv, out);
    CDB_destroy(gsv, cdb);
    return Read(P("out.cfg"));
  }
};

TEST_F(CdbDump, OneIntegerKeyword) {
  // The input has no closing "$$"; the dump adds it.
  EXPECT_EQ(RoundTrip("$control: 1\ncount: 5\n"), "$control: 1\ncount: 5\n$$\n");
}

TEST_F(CdbDump, SchemaOrderValuesAndChildren) {
  // The two names stand apart in the input and come out together, in their input order, after
  // count. The bare c comes back quoted.
  std::string out = RoundTrip("$control: 1\nname: \"a b\" 1\ngroup:\n{\n  count: 7\n}\ncount: 3\nname: c 2\n");
  EXPECT_EQ(out, "$control: 1\ncount: 3\nname: \"a b\" 1\nname: \"c\" 2\ngroup:\n{\n  count: 7\n}\n$$\n");
  // What is written reads back to the same text.
  EXPECT_EQ(RoundTrip(out), out);
}

TEST(VOSAllocator, FourOperationsAndTheName) {
  VOSAllocator *a = VOSAllocatorNew("comp");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "comp");
  unsigned char *p = static_cast<unsigned char *>(a->ops.alloc(a, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], 0);
  // Values 1 to 64 leave no byte zero, so a byte lost in a later realloc can't pass for the zero
  // fill checked above.
  for (int i = 0; i < 64; i++) p[i] = (unsigned char)(i + 1);
  // Growing keeps the bytes; shrinking keeps those that fit.
  p = static_cast<unsigned char *>(a->ops.realloc(a, p, 128));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], i + 1) << "byte " << i;
  p = static_cast<unsigned char *>(a->ops.realloc(a, p, 16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; i++) ASSERT_EQ(p[i], i + 1) << "byte " << i;
  a->ops.free(a, p);
  a->ops.del(a);
}

}  // namespace
