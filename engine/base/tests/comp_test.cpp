// Document composition descriptions: parts, positions, formats, filters,
// zones and character maps.
#include "engine/base/config/comp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "tests/support/support.h"

namespace {

// Checks that COMP_parse turns a written description into a linked list of CompPart, and that a
// bad description is refused with -2. The fixture gives a test its own temporary directory and a
// started kernel; Write puts description and style files into that directory, and the message
// numbers collected in seen let Saw tell which error was reported. The charmap lookup is set
// without a kernel handle, so TearDown clears it before the kernel and the directory go.
class Comp : public ::testing::Test {
 protected:
  _GsvRec *gsv = nullptr;
  std::string dir;
  std::vector<int> seen;
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a string literal.
    char t[] = "/tmp/comptestXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    UtlInitOptions o{};
    o.debug = 8;
    o.skip_prefs = 1;
    o.msg_handler = zeltest::CaptureNumbers;
    o.msg_handler_arg = &seen;
    ASSERT_GE(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  }
  void TearDown() override {
    COMP_set_charmap_lookup(nullptr);
    UTL_destroy(gsv, 1);
    std::filesystem::remove_all(dir);
  }
  std::string Write(const std::string &name, const std::string &text) {
    // The stream is a temporary and closes at the end of this statement, so the text is in the
    // file before the caller parses it.
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  }
  bool Saw(int n) { return zeltest::Seen(seen, n); }
};

TEST_F(Comp, PartsWithPositionsFormatsZonesAndFilters) {
  Write("style.zon", "x");
  std::string path = Write("doc.cmp", R"($control: 1
compound:
{
  left-margin: 4
  align: RIGHT
  zone-begin: body
  field: TITLE
  {
    row: 1
    col: 3
    delta-row: 2
    wrap: NO
    zone: Title
  }
  constant: "by "
  {
    zone: TITLE
  }
  file: notes.txt
  {
    filter: "zone -strip"
    right-margin: 70
  }
  system: "date"
  {
    filter: "text -x"
    zone: other
  }
  zone-end: body
}
$$
)");
  CompPart *list = nullptr;
  ASSERT_EQ(COMP_parse(gsv, path.c_str(), &list), 0);
  std::vector<CompPart *> p;
  for (CompPart *c = list; c; c = c->next) p.push_back(c);
  ASSERT_EQ(p.size(), 6u);
  // zone-begin and zone-end become parts of their own, so the four content parts between them give
  // six entries, in written order.
  int kinds[] = {COMP_ZONE_BEGIN, COMP_FIELD, COMP_CONSTANT, COMP_FILE, COMP_SYSTEM, COMP_ZONE_END};
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(p[i]->kind, kinds[i]) << i;
  EXPECT_STREQ(p[1]->text, "TITLE");
  EXPECT_STREQ(p[2]->text, "by ");
  // Position: stored one less than written.
  EXPECT_EQ(p[1]->pos.row, 0);
  EXPECT_EQ(p[1]->pos.col, 2);
  // delta-row is a distance and not a coordinate: the written 2 stays 2, while col 3 became 2.
  EXPECT_EQ(p[1]->pos.drow, 2);
  EXPECT_EQ(p[1]->pos.set, 1);
  EXPECT_EQ(p[2]->pos.set, 0);
  // Format: the root's defaults overlaid by the part's own keywords.
  EXPECT_EQ(p[1]->fmt.lmargin, 4);
  EXPECT_EQ(p[1]->fmt.align, COMP_ALIGN_RIGHT);
  EXPECT_EQ(p[1]->fmt.nowrap, 1);
  EXPECT_EQ(p[3]->fmt.rmargin, 70);
  EXPECT_EQ(p[3]->fmt.lmargin, 4);
  // "wrap: NO" belongs to the TITLE field alone and must not leak into the constant that follows
  // it.
  EXPECT_EQ(p[2]->fmt.nowrap, 0);
  // Zones: same name as the part before (in any case) continues it.
  EXPECT_STREQ(p[1]->zone, "Title");
  // The constant's TITLE matches the field's Title, so it carries the flag and a null zone instead
  // of a second name.
  EXPECT_EQ(p[2]->zone_continues, 1);
  EXPECT_EQ(p[2]->zone, nullptr);
  EXPECT_STREQ(p[4]->zone, "other");
  // Filters: "zone ..." uses the style file next to the description.
  EXPECT_EQ(std::string(p[3]->filter), "zone -config " + dir + "/style.zon -strip");
  EXPECT_STREQ(p[4]->filter, "text -x");
  COMP_parse_free(gsv, &list);
  EXPECT_EQ(list, nullptr);
}

// Shows three refusals, two of which turn into successes once the condition is met: the dft: root
// parses through DFT_parse, and "charmap: latin" parses after a lookup that knows the name is
// installed.
TEST_F(Comp, ErrorsFailTheParse) {
  CompPart *list = nullptr;
  std::string dft = Write("a.dft", "$control: 1\ndft:\n{\n  field: A\n}\n$$\n");
  EXPECT_EQ(COMP_parse(gsv, dft.c_str(), &list), -2);
  EXPECT_TRUE(Saw(MN_CDB_ROOT));
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(DFT_parse(gsv, dft.c_str(), &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->text, "A");
  COMP_parse_free(gsv, &list);

  std::string row0 = Write("b.cmp", "$control: 1\ncompound:\n{\n  field: A\n  {\n    row: 0\n  }\n}\n$$\n");
  // Rows are written from 1 and stored one less, so a written 0 would come out as -1.
  EXPECT_EQ(COMP_parse(gsv, row0.c_str(), &list), -2);
  EXPECT_TRUE(Saw(MN_COMP_POS_ZERO));
  EXPECT_EQ(list, nullptr);

  std::string cm = Write("c.cmp", "$control: 1\ncompound:\n{\n  field: A\n  {\n    charmap: latin\n  }\n}\n$$\n");
  EXPECT_EQ(COMP_parse(gsv, cm.c_str(), &list), -2);
  // The part keeps the pointer that the lookup returned: the check below compares addresses, not
  // contents, so the table needs static storage.
  static const unsigned char table[256] = {1};
  COMP_set_charmap_lookup([](_GsvRec *, const char *name) -> const unsigned char * {
    return std::string(name) == "latin" ? table : nullptr;
  });
  ASSERT_EQ(COMP_parse(gsv, cm.c_str(), &list), 0);
  EXPECT_EQ(list->charmap, table);
  COMP_parse_free(gsv, &list);
}

}  // namespace
