// The raw view's Range header: the items kept, clamped to the file; the
// highlight descriptions of the XML views, byte for byte.
#include "server/views/docview.h"
#include "server/views/hlxml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string Ranges(const char* header, int64_t size) {
  std::vector<ByteRange> out;
  if (!ParseByteRanges(header, size, &out)) return out.empty() ? "invalid" : "invalid, items kept";
  std::string s;
  for (const ByteRange& r : out) s += std::to_string(r.first) + "-" + std::to_string(r.last) + ";";
  return s;
}

TEST(ByteRanges, ItemsAreValidatedAndClamped) {
  struct Row {
    const char* header;
    int64_t size;
    const char* want;
  } rows[] = {
      {"bytes=0-99,200-299", 1000, "0-99;200-299;"},
      {"bytes=500-", 1000, "500-999;"},
      {"bytes=-100", 1000, "900-999;"},
      {"bytes=-5000", 1000, "0-999;"},  // more than the file: all of it
      {"bytes=0-99999999", 1000, "0-999;"},
      {"bytes=1000-", 1000, ""},  // unsatisfiable: the whole file is sent
      {"bytes=-0", 1000, ""},
      {"bytes=0-0", 0, ""},
      {"bytes = 1-2 , 5-5", 10, "1-2;5-5;"},
      {"bytes=900-100", 1000, "invalid"},
      {"bytes=abc", 1000, "invalid"},
      {"bytes=1-2,", 1000, "invalid"},
      {"bytes=0-,0-,-50*990-", 1000, "invalid"},  // good items before a bad one
      {"lines=1-2", 1000, "invalid"},
      {"bytes=-", 1000, "invalid"},
      {"bytes=99999999999999999999-", 1000, "invalid"},
      // Items that overlap or touch are merged (in the file's order); apart,
      // they keep the header's order.
      {"bytes=0-,0-", 1000, "0-999;"},
      {"bytes=50-149,0-99", 1000, "0-149;"},
      {"bytes=200-299,0-99", 1000, "200-299;0-99;"},
      {"bytes=300-399,0-9,5-14,15-20", 1000, "0-20;300-399;"},
      {"bytes=-100,900-949", 1000, "900-999;"},
  };
  for (const Row& r : rows) EXPECT_EQ(Ranges(r.header, r.size), r.want) << r.header;
  EXPECT_EQ(Ranges(nullptr, 10), "invalid");
  // Up to 64 items are served; more get the whole file.
  std::string items = "bytes=0-0";
  for (int i = 1; i < 64; ++i) items += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  std::string kept = Ranges(items.c_str(), 1000);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), ';'), 64) << kept;
  EXPECT_EQ(Ranges((items + ",500-500").c_str(), 1000), "");
}

// PageMap [10, 10, 10]: a word on a page's last place stays on that page;
// words past the map go to the last page; no map is one page.
// The view's own base address as the one base its page's policy allows:
// what could end the source or the directive (blanks, ";", ",", quotes)
// never reaches the header, and an address no source can name gives none.
TEST(PolicySource, BaseAddressesAsSources) {
  const struct {
    const char* url;
    const char* source;
  } cases[] = {
      {"http://docs.example/pub/n.html", "http://docs.example/pub/n.html"},
      {"https://Docs.Example:8443/a/b.htm?x=1#top", "https://Docs.Example:8443/a/b.htm"},
      {"http://docs.example", "http://docs.example"},
      {"http://docs.example/a b;c,d'e\"f%2Fg%zz.html", "http://docs.example/a%20b%3Bc%2Cd%27e%22f%2Fg%25zz.html"},
      {"http://docs.example/caf\xc3\xa9.html", "http://docs.example/caf%C3%A9.html"},
      {"http://docs.example/x; script-src *", "http://docs.example/x%3B%20script-src%20*"},
      {"http://docs.example; script-src *", ""},
      {"http://[::1]/a.html", ""},
      {"http://user@docs.example/", ""},
      {"http://docs..example/", ""},
      {"http://:80/", ""},
      {"/pub/n.html", ""},
      {"docs.example/pub", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PolicySource(c.url), c.source) << c.url;
  // A zero byte is no letter of a scheme, and one in the path is written %00.
  EXPECT_EQ(PolicySource(std::string("ht\0tp://docs.example/", 21)), "");
  EXPECT_EQ(PolicySource(std::string("http://docs.example/a\0b", 23)), "http://docs.example/a%00b");
}

TEST(PdfPages, WalkStopsAtTheLastPage) {
  const std::vector<uint16_t> map = {10, 10, 10};
  struct Row {
    std::vector<uint16_t> map;
    uint32_t word, page;
    uint64_t pos;
  } rows[] = {
      {map, 1, 0, 0},   {map, 10, 0, 9},  {map, 11, 0, 10}, {map, 12, 1, 1},
      {map, 31, 2, 10}, {map, 100, 2, 79}, {{}, 7, 0, 6},    {map, 0, 0, 0},
      {{0, 0, 5}, 1, 0, 0}, {{0, 0, 5}, 2, 2, 1},
  };
  for (const Row& r : rows) {
    uint32_t page = 99;
    uint64_t pos = 99;
    PdfPageOf(r.map, r.word, &page, &pos);
    EXPECT_EQ(page, r.page) << r.word;
    EXPECT_EQ(pos, r.pos) << r.word;
  }
  const unsigned char bytes[] = {10, 0, 0x34, 0x12, 7};  // little-endian; the odd byte is no page
  EXPECT_EQ(DecodePageMap(bytes, sizeof bytes), (std::vector<uint16_t>{10, 0x1234}));
  EXPECT_TRUE(DecodePageMap(nullptr, 4).empty());
}

TEST(HighlightXml, TheViewersTextsByteForByte) {
  std::vector<HLDesc> hits = {{1, "apple"}, {11, "pear"}, {12, "apple"}};
  EXPECT_EQ(ComposePdf({10, 10, 10}, hits),
            "<XML>\n<BODY Units=Words Mode=Active>\n\n  <HIGHLIGHTS>\n"
            "\t<Loc Pg=0 Pos=0>\n\t<Loc Pg=0 Pos=10>\n\t<Loc Pg=1 Pos=1>\n"
            "  </HIGHLIGHTS>\n</BODY>\n\n</XML>\n");
  EXPECT_EQ(ComposeWysiwyg("http://h/q?a=1&ZelVgwKey=k&doctype=raw", "Say \"pear\" & <b>", hits),
            "<XML>\n<HEAD>\n\t<LINK\nHREF=http://h/q?a=1&ZelVgwKey=k&doctype=raw\n"
            "\tTITLE=\"Say &quot;pear&quot; &amp; &lt;b&gt;\">\n"
            "\t<META NAME=Content-type CONTENT=application/wysiwyg>\n</HEAD>\n"
            "<BODY Units=Words Mode=Active>\n\n  <HIGHLIGHTS>\n"
            "\t<LOCATION CONTENT=apple INSTANCE=0>\n\t<LOCATION CONTENT=pear INSTANCE=0>\n"
            "\t<LOCATION CONTENT=apple INSTANCE=1>\n"
            "  </HIGHLIGHTS>\n</BODY>\n\n</XML>\n");
  EXPECT_NE(ComposeWysiwyg("", "", {}).find("TITLE=\"No Title\""), std::string::npos);
}

// 10,000 hits, or a title of 100 KB: hit lines are dropped, never the
// closing lines.
TEST(HighlightXml, StaysWholeWithManyHitsOrAHugeHead) {
  const std::string tail = "  </HIGHLIGHTS>\n</BODY>\n\n</XML>\n";
  auto endsWell = [&](const std::string& x) {
    return x.size() >= tail.size() && x.compare(x.size() - tail.size(), tail.size(), tail) == 0;
  };
  std::vector<HLDesc> many;
  for (uint32_t i = 1; i <= 10000; ++i) many.push_back({i * 3, "w" + std::to_string(i % 7)});
  std::string pdf = ComposePdf({100, 200}, many);
  EXPECT_TRUE(endsWell(pdf));
  EXPECT_LE(pdf.size(), size_t(kXmlLimit));
  EXPECT_GT(pdf.size(), size_t(kXmlLimit) - 30);  // filled up to the last line that fits
  std::string wp = ComposeWysiwyg("u", "t", many);
  EXPECT_TRUE(endsWell(wp));
  EXPECT_LE(wp.size(), size_t(kXmlLimit));
  std::string big = ComposeWysiwyg("u", std::string(100000, 'T'), many);
  EXPECT_TRUE(endsWell(big));
  EXPECT_EQ(big.find("<LOCATION"), std::string::npos);
}

}  // namespace
