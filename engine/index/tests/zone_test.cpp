// Filters and the zone filter: the filter cache, spec errors, the html and
// mail tables, entities, the style dump, and the composite stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/base/config/comp.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/dstr.h"
#include "engine/index/flt.h"
#include "engine/index/index_pkgs.h"
#include "tests/support/support.h"

int FltZoneDumpText(_GsvRec* gsv, const char* spec, std::string* out);

using zeltest::Kernel;
using zeltest::ScratchDir;

namespace {

// "kind:text" per item; bytes are gathered into one "b:..." item.
std::vector<std::string> Items(_GsvRec* gsv, Dstr* s) {
  std::vector<std::string> out;
  std::string bytes;
  for (int c; (c = DSTR_getc(gsv, s)) != DSTR_EOF;) {
    if (c == DSTR_ERR) {
      if (!bytes.empty()) out.push_back("b:" + bytes), bytes.clear();
      out.push_back("ERR");
      break;
    }
    if (c <= 255) {
      bytes.push_back(char(c));
      continue;
    }
    if (!bytes.empty()) out.push_back("b:" + bytes), bytes.clear();
    long n = 0;
    const char* t = DSTR_token_text(s, c, &n);
    std::string item = std::to_string(c) + ":" + (t ? std::string(t, n) : "");
    if (c == DSTR_TOK_ZONE && (static_cast<DstrZone*>(s->value)->flags & DSTR_ZONE_END))
      item += "/end";
    out.push_back(item);
  }
  if (!bytes.empty()) out.push_back("b:" + bytes);
  return out;
}

std::vector<std::string> Zone(_GsvRec* gsv, const char* spec, const std::string& text) {
  Dstr* f = nullptr;
  EXPECT_EQ(DSTR_FLT_create(gsv, &f, spec), 0) << spec;
  if (!f) return {"no filter"};
  EXPECT_EQ(DSTR_BUF_create(gsv, &f->input, text.data(), long(text.size())), 0);
  std::vector<std::string> out = Items(gsv, f);
  DSTR_destroy(gsv, f);
  return out;
}

using V = std::vector<std::string>;

TEST(ZoneFilter, HtmlSequences) {
  Kernel k(ZelIndexPackages);
  EXPECT_EQ(Zone(k.gsv, "zone -html", "<b>word</b>"), (V{"309:<b>", "258:word", "309:</b>"}));
  EXPECT_EQ(Zone(k.gsv, "zone -html", "<title>two  words</title>"),
            (V{"341:TITLE", "309:<title>", "258:two  words", "341:TITLE/end", "340:two words",
               "309:</title>"}));
  EXPECT_EQ(Zone(k.gsv, "zone -html", "<h1><a>w</h1>"),
            (V{"341:H1", "309:<h1>", "341:A", "309:<a>", "258:w", "341:A/end", "341:H1/end",
               "309:</h1>"}));
  EXPECT_EQ(Zone(k.gsv, "zone -html", "a < b<>c"), (V{"258:a ", "258:< ", "258:b", "258:c"}));
  EXPECT_EQ(
      Zone(k.gsv, "zone -html", "&amp;&eacute;&#65;&bogus;&#8212;&#99999999999;"),
      (V{"304:&amp;", "258:\x82", "258:A", "258:&bogus;", "258:&#8212;", "258:&#99999999999;"}));
  // An unclosed zone is closed at the end; quoted ">" stays inside a tag.
  EXPECT_EQ(Zone(k.gsv, "zone -html", "<a href=\"x>y\">t"),
            (V{"341:A", "309:<a href=\"x>y\">", "258:t", "341:A/end"}));
  // Latin-1 text is converted wherever it stands in a run, tags too; a tag
  // name in any case finds its table entry (SAMP and SPAN share a first
  // letter and a length; only SAMP is a zone).
  EXPECT_EQ(Zone(k.gsv, "zone -html", "abcdefghijklmnopq\xe9r<SPAN x=\"\xe9\"><Samp>s</sAMP>"),
            (V{"258:abcdefghijklmnopq\x82r", "309:<SPAN x=\"\x82\">", "341:SAMP", "309:<Samp>",
               "258:s", "341:SAMP/end", "309:</sAMP>"}));
  // Without tables every element is a zone, however long its name; names
  // seen before are looked up again the same way.
  const std::string lower(70, 'q'), upper(70, 'Q');
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(Zone(k.gsv, "zone", "<" + lower + " a=1>t</" + lower + "><i>u</I>"),
              (V{"341:" + upper, "309:<" + lower + " a=1>", "258:t", "341:" + upper + "/end",
                 "309:</" + lower + ">", "341:I", "309:<i>", "258:u", "341:I/end", "309:</I>"}));
}

TEST(ZoneFilter, BulkAndBytePathsGiveTheSameTokens) {
  Kernel k(ZelIndexPackages);
  std::string doc;
  for (int i = 0; i < 300; ++i)
    doc += "<p>para " + std::to_string(i) + " &amp; caf&eacute;\r\n<title>t" + std::to_string(i) +
           "</title> x < y <> " + std::string(i * 7 % 5000, 'w') + "\n";
  // Stop bytes at every offset of a scan: attribute values with quotes,
  // backslashes and CR, Latin-1 bytes, and tags from every table.
  const char* const kTags[] = {"a", "samp", "span", "code", "h3", "b", "x-y", "TEXTAREA"};
  for (int i = 0; i < 200; ++i) {
    std::string pad(size_t(i % 37), 'v');
    std::string tag = kTags[i % 8];
    doc += "<" + tag + " k=\"" + pad + (i % 3 ? "\\\"" : "\r") + pad + "\xe9\" " + pad + ">" + pad +
           (i % 2 ? "\xfc&lt;" : "\r\n") + pad + "</" + tag + (i % 4 ? ">" : " >") + "\n";
  }
  for (const char* spec : {"zone -html", "zone -email", "zone"}) {
    V on = Zone(k.gsv, spec, doc);
    DSTR_set_bulk_enabled(false);
    V off = Zone(k.gsv, spec, doc);
    DSTR_set_bulk_enabled(true);
    EXPECT_TRUE(on == off) << spec;
  }
}

// A stream handing out a text as 258 chunks of `size` bytes, as a file
// read in blocks does: tags and entities then straddle chunk ends.
struct ChunkStream final : Dstr {
  std::string text;
  size_t size = 1, at = 0;
  DstrChunk chunk{};
};

int ChunkGetc(_GsvRec*, Dstr* s) {
  auto* c = static_cast<ChunkStream*>(s);
  if (c->at >= c->text.size()) return DSTR_EOF;
  size_t n = std::min(c->size, c->text.size() - c->at);
  c->chunk = {intptr_t(n), c->text.data() + c->at};
  c->at += n;
  c->value = &c->chunk;
  return DSTR_TOK_CHUNK;
}

V ZoneChunked(_GsvRec* gsv, const char* spec, const std::string& text, size_t size) {
  Dstr* f = nullptr;
  EXPECT_EQ(DSTR_FLT_create(gsv, &f, spec), 0) << spec;
  if (!f) return {"no filter"};
  auto* in = new ChunkStream;
  in->text = text;
  in->size = size;
  in->getc = ChunkGetc;
  f->input = in;
  V out = Items(gsv, f);
  DSTR_destroy(gsv, f);
  return out;
}

TEST(ZoneFilter, TagsAcrossChunkEndsReadAsInOneRun) {
  Kernel k(ZelIndexPackages);
  const std::string doc =
      "<html><head><title>T &amp; t</title></head><body class=\"a\\\"b\" id='x'>"
      "<p>one <a href=\"u?a=1&amp;b=2\">link</a>&eacute;&#65;<br/></p>"
      "<div data-x=\"y>z\"><code>c</code></div><!-- note --><?pi x?></>"
      "<h1\r\n>head\r</h1><span x=\"1\\\r\">s</span>< notag <>&lt;</body></html>";
  DSTR_set_bulk_enabled(false);
  V bytes = Zone(k.gsv, "zone -html", doc);
  DSTR_set_bulk_enabled(true);
  EXPECT_TRUE(Zone(k.gsv, "zone -html", doc) == bytes);
  for (size_t size : {1, 2, 3, 5, 7, 11, 16, 64})
    EXPECT_TRUE(ZoneChunked(k.gsv, "zone -html", doc, size) == bytes) << size;
}

// Tag shapes at every offset of a 16-byte scan, and with the tag ending
// the document (too few bytes after it for a scan of 16): several quoted
// values in one stretch, ">" and escapes inside quotes, a backslash
// outside them, an escaped CR, names around 16 bytes, end tags with
// attributes, comments and processing instructions.
TEST(ZoneFilter, TagShapesReadAsByTheByteReader) {
  Kernel k(ZelIndexPackages);
  const char* const kNames[] = {
      "a", "code", "h1", "x_y-9", "abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnopq"};
  const char* const kShapes[] = {
      "",
      " a=\"1\" b=\"2\" c=\"3\"",
      " x=\"a>b\" y=\"\\\\\"",
      " x=\"a\\\">\" z",
      " x=a\\\"b>c\" d",
      " x=\"\\\r\"",
      " q=\"\r\" w",
      " k='v>' u=\"\xe9\"",
  };
  std::vector<std::string> docs;
  std::string mixed;
  for (const char* name : kNames)
    for (const char* shape : kShapes) {
      for (const char* end : {"", "/"}) {
        std::string tag = std::string("<") + end + name + shape + ">";
        docs.push_back("t" + tag);
        for (size_t pad = 0; pad < 34; ++pad) mixed += std::string(pad, 'p') + tag + "w";
      }
      std::string special = std::string("<!-- ") + shape + " -->";
      docs.push_back(special);
      mixed += special + "<?" + name + shape + "?>";
    }
  docs.push_back(mixed);
  for (const char* spec : {"zone -html", "zone"})
    for (const std::string& doc : docs) {
      SCOPED_TRACE(std::string(spec) + ": " + doc.substr(0, 60));
      DSTR_set_bulk_enabled(false);
      V bytes = Zone(k.gsv, spec, doc);
      DSTR_set_bulk_enabled(true);
      EXPECT_TRUE(Zone(k.gsv, spec, doc) == bytes);
      for (size_t size : {7, 16}) EXPECT_TRUE(ZoneChunked(k.gsv, spec, doc, size) == bytes) << size;
    }
}

// One item a line, bytes outside printable ASCII (and the backslash) as
// \xHH, so that an expected listing is a plain text file.
std::string Listing(const V& items) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::string& item : items) {
    for (char ch : item) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c < 32 || c > 126 || c == '\\') {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += ch;
      }
    }
    out += '\n';
  }
  return out;
}

std::string ReadFixture(const std::string& name) {
  std::FILE* f = std::fopen((std::string(ZEL_TEST_FIXTURES "/index/zone/") + name).c_str(), "rb");
  if (!f) return "(missing " + name + ")";
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Random documents over the bytes that steer the reader (tag and quote
// marks, escapes, CR, entity marks, name bytes of both cases, Latin-1)
// read in place, byte by byte and in chunks give the same tokens.
TEST(ZoneFilter, RandomMarkupReadsTheSameEveryWay) {
  Kernel k(ZelIndexPackages);
  const std::string kBytes = "<<>>\"\"\\\r\n/!?&#;= -_aAbBpP19\xe9";
  const std::string kNames[] = {"span", "code", "A", "title", "h1", "b"};
  std::mt19937 rng(20261213);
  for (int round = 0; round < 300; ++round) {
    std::string doc;
    size_t len = rng() % 300;
    while (doc.size() < len) {
      if (rng() % 8 == 0)
        doc += (rng() % 2 ? "<" : "</") + kNames[rng() % 6];
      else
        doc += kBytes[rng() % kBytes.size()];
    }
    SCOPED_TRACE(Listing(V{doc}));
    for (const char* spec : {"zone -html", "zone"}) {
      DSTR_set_bulk_enabled(false);
      V bytes = Zone(k.gsv, spec, doc);
      DSTR_set_bulk_enabled(true);
      ASSERT_TRUE(Zone(k.gsv, spec, doc) == bytes) << spec;
      ASSERT_TRUE(ZoneChunked(k.gsv, spec, doc, 1 + rng() % 20) == bytes) << spec;
    }
  }
}

// Varied documents (nested and unclosed zones, attributes with quotes,
// escapes and line ends, entities of every kind, comments, malformed and
// very long tags, Latin-1 text, runs longer than a text token, mail
// headers) give the tokens listed beside them, read in one piece and in
// chunks of many sizes, so that tags and entities straddle every kind of
// boundary.
TEST(ZoneFilter, FixtureDocumentsGiveTheirListedTokens) {
  Kernel k(ZelIndexPackages);
  const std::string fields = "zone -config " ZEL_TEST_FIXTURES "/index/zone/fields.zon";
  struct Case {
    const char* doc;
    std::string spec;
    const char* expected;
  };
  const Case kCases[] = {
      {"mixed.html", "zone -html", "mixed.html.html.tokens"},
      {"mixed.html", "zone", "mixed.html.all.tokens"},
      {"mixed.html", fields, "mixed.html.fields.tokens"},
      {"mail.txt", "zone -email", "mail.txt.email.tokens"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    const std::string doc = ReadFixture(c.doc), expected = ReadFixture(c.expected);
    std::string whole = Listing(Zone(k.gsv, c.spec.c_str(), doc));
    EXPECT_EQ(whole, expected);
    if (whole != expected) {  // what the filter gave, to compare by hand
      std::FILE* f = std::fopen((std::string(ZEL_TEST_BINDIR "/") + c.expected).c_str(), "wb");
      if (f) std::fwrite(whole.data(), 1, whole.size(), f), std::fclose(f);
    }
    for (size_t size : {1, 3, 7, 64, 4097})
      EXPECT_EQ(Listing(ZoneChunked(k.gsv, c.spec.c_str(), doc, size)), expected) << size;
  }
}

TEST(ZoneFilter, FieldTextIsCutAt32000) {
  Kernel k(ZelIndexPackages);
  V v = Zone(k.gsv, "zone -html", "<title>" + std::string(40000, 'x') + "</title>");
  std::string field;
  for (const std::string& s : v)
    if (s.rfind("340:", 0) == 0) field = s.substr(4);
  EXPECT_EQ(field.size(), 32000u);
}

TEST(ZoneFilter, MailHeadersWithContinuation) {
  Kernel k(ZelIndexPackages);
  EXPECT_EQ(Zone(k.gsv, "zone -email", "Subject: one\n  two\nX-Other: no\n\nbody text\n"),
            (V{"258:Subject: ", "341:SUBJECT", "258:one\n  two\n", "341:SUBJECT/end", "340:one two",
               "258:X-Other: no\n", "258:\nbody text\n"}));
  // A value right after the colon keeps its first byte; a header with
  // no value gives an empty field.
  EXPECT_EQ(Zone(k.gsv, "zone -email", "From:ann\nTo:\tbo\nCc:\n\n"),
            (V{"258:From:", "341:FROM", "258:ann\n", "341:FROM/end", "340:ann", "258:To:\t",
               "341:TO", "258:bo\n", "341:TO/end", "340:bo", "258:Cc:\n", "341:CC", "341:CC/end",
               "258:\n"}));
}

TEST(FilterCache, ReuseAcrossDocumentsAndNineFilters) {
  Kernel k(ZelIndexPackages);
  Dstr* a = nullptr;
  ASSERT_EQ(DSTR_FLT_create(k.gsv, &a, "zone -html"), 0);
  DSTR_destroy(k.gsv, a);
  Dstr* b = nullptr;
  ASSERT_EQ(DSTR_FLT_create(k.gsv, &b, "  ZONE   -HTML "), 0);
  EXPECT_EQ(a, b);  // the same filter, from the cache
  DSTR_destroy(k.gsv, b);
  // File names are compared exactly.
  ScratchDir dir;
  dir.Write("s.zon", "$control: 1\nzonespec:\n{\n element: *\n}\n$$\n");
  dir.Write("S.zon", "$control: 1\nzonespec:\n{\n element: p\n}\n$$\n");
  Dstr* c1 = nullptr;
  Dstr* c2 = nullptr;
  ASSERT_EQ(DSTR_FLT_create(k.gsv, &c1, ("zone -config " + dir.P("s.zon")).c_str()), 0);
  DSTR_destroy(k.gsv, c1);
  ASSERT_EQ(DSTR_FLT_create(k.gsv, &c2, ("zone -config " + dir.P("S.zon")).c_str()), 0);
  EXPECT_NE(c1, c2);
  DSTR_destroy(k.gsv, c2);
  // Nine filters at once: the ninth works, uncached.
  std::vector<Dstr*> live;
  for (int i = 0; i < 9; ++i) {
    Dstr* f = nullptr;
    ASSERT_EQ(DSTR_FLT_create(k.gsv, &f, "nop"), 0);
    live.push_back(f);
  }
  ASSERT_EQ(DSTR_BUF_create(k.gsv, &live[8]->input, "ok", DSTR_BUF_NUL), 0);
  EXPECT_EQ(Items(k.gsv, live[8]), (V{"b:ok"}));
  for (Dstr* f : live) DSTR_destroy(k.gsv, f);
  Dstr* again = nullptr;
  ASSERT_EQ(DSTR_FLT_create(k.gsv, &again, "nop"), 0);
  EXPECT_TRUE(again == live[0] || again == live[5] || again == live[7] ||
              std::find(live.begin(), live.begin() + 8, again) != live.begin() + 8);
  DSTR_destroy(k.gsv, again);
}

// A filter driver ("LINK:0:TestFlt") whose INIT answers what the test
// sets and whose GETC hands out its input's bytes and then, in place of
// the input's end, the code the test sets.
struct TestFlt {
  int init_rc = 0;
  int end_code = DSTR_EOF;
  int (*input)(intptr_t) = nullptr;
  intptr_t stream = 0;
};
TestFlt g_tflt;
int TestFltInit(intptr_t, intptr_t input, intptr_t stream) {
  g_tflt.input = reinterpret_cast<int (*)(intptr_t)>(input);
  g_tflt.stream = stream;
  return g_tflt.init_rc;
}
int TestFltGetc(intptr_t, intptr_t value) {
  *reinterpret_cast<void**>(value) = nullptr;
  int c = g_tflt.input ? g_tflt.input(g_tflt.stream) : DSTR_EOF;
  return c == DSTR_EOF ? g_tflt.end_code : c;
}
const DriverAttr kTestFltAttrs[] = {{"IOFILTER", nullptr},
                                    {"INIT", reinterpret_cast<void*>(TestFltInit)},
                                    {"GETC", reinterpret_cast<void*>(TestFltGetc)},
                                    {nullptr, nullptr}};
constexpr char kTestFlt[] = "LINK:0:TestFlt";

void RegisterTestFlt(_GsvRec* gsv) {
  g_tflt = TestFlt{};
  DriverRegistryEntry e{"TestFlt", kTestFltAttrs};
  ASSERT_GE(DriverRegister(gsv, &e), 0);
}

// A driver whose INIT fails makes no filter: not when the filter is made,
// and not when a cached one is taken again. The cache keeps no filter that
// failed, and the next create of the spec works once INIT does.
TEST(DriverFilter, FailedInitFailsTheCreate) {
  Kernel k(ZelIndexPackages);
  RegisterTestFlt(k.gsv);
  Dstr* f = reinterpret_cast<Dstr*>(1);
  g_tflt.init_rc = 5;
  EXPECT_EQ(DSTR_FLT_create(k.gsv, &f, kTestFlt), -2);
  EXPECT_EQ(f, nullptr);
  g_tflt.init_rc = 1;  // success: the filter wants a file name
  ASSERT_EQ(DSTR_FLT_create(k.gsv, &f, kTestFlt), 0);
  EXPECT_EQ(DSTR_FLT_flags(k.gsv, f) & FLT_WANTS_FNAME, FLT_WANTS_FNAME);
  ASSERT_EQ(DSTR_BUF_create(k.gsv, &f->input, "ab", DSTR_BUF_NUL), 0);
  EXPECT_EQ(Items(k.gsv, f), V{"b:ab"});
  Dstr* cached = f;
  DSTR_destroy(k.gsv, f);  // back to the cache
  g_tflt.init_rc = -7;
  f = reinterpret_cast<Dstr*>(1);
  EXPECT_EQ(DSTR_FLT_create(k.gsv, &f, kTestFlt), -2);
  EXPECT_EQ(f, nullptr);
  g_tflt.init_rc = 0;
  ASSERT_EQ(DSTR_FLT_create(k.gsv, &f, kTestFlt), 0);
  EXPECT_EQ(f, cached);  // the cached filter, free again
  DSTR_destroy(k.gsv, f);
}

// A source that gives a code no stream gives (below the error) fails its
// reader, never turning into a byte: a composite part's source (with an
// import map on the part, the code is never looked up in it), and a stream
// read as text.
TEST(DriverFilter, CompositeFailsOnCodesBelowTheError) {
  Kernel k(ZelIndexPackages);
  RegisterTestFlt(k.gsv);
  std::vector<unsigned char> upper(256);
  for (int i = 0; i < 256; i++) upper[size_t(i)] = uint8_t(i >= 'a' && i <= 'z' ? i - 32 : i);
  char text[] = "ab";
  char filter[sizeof kTestFlt];
  std::snprintf(filter, sizeof filter, "%s", kTestFlt);
  for (int code : {-3, -300}) {
    SCOPED_TRACE(code);
    for (const unsigned char* map : {static_cast<const unsigned char*>(nullptr),
                                     static_cast<const unsigned char*>(upper.data())}) {
      CompPart part;
      part.kind = COMP_CONSTANT;
      part.text = text;
      part.filter = filter;
      part.charmap = map;
      g_tflt.end_code = code;
      Dstr* s = nullptr;
      ASSERT_EQ(DstrCompCreate(k.gsv, &s, &part, 0, nullptr), 0);
      EXPECT_EQ(Items(k.gsv, s), (V{map ? "b:AB" : "b:ab", "ERR"}));
      DSTR_destroy(k.gsv, s);
    }
    // Read as text, the stream's bytes come first, then the failure.
    Dstr* f = nullptr;
    ASSERT_EQ(DSTR_FLT_create(k.gsv, &f, kTestFlt), 0);
    ASSERT_EQ(DSTR_BUF_create(k.gsv, &f->input, "ab", DSTR_BUF_NUL), 0);
    char buf[8];
    EXPECT_EQ(DSTR_read(k.gsv, f, buf, sizeof buf), 2);
    EXPECT_EQ(DSTR_read(k.gsv, f, buf, sizeof buf), -2);
    DSTR_destroy(k.gsv, f);
  }
}

TEST(FilterSpecs, UnknownNamesAndBadOptions) {
  Kernel k(ZelIndexPackages);
  Dstr* f = nullptr;
  EXPECT_EQ(DSTR_FLT_create(k.gsv, &f, "frobnicate"), -2);
  EXPECT_TRUE(k.log.Saw(MN_FLT_UNKNOWN));
  EXPECT_EQ(DSTR_FLT_create(k.gsv, &f, "zone -bogus"), -2);
  EXPECT_TRUE(k.log.Saw(MN_FLT_OPTIONS));
  EXPECT_EQ(DSTR_FLT_create(k.gsv, &f, "zone html"), -2);  // a second plain word
  EXPECT_EQ(DSTR_FLT_create(k.gsv, &f, "zone -config /no/such/file.zon"), -2);
  EXPECT_EQ(f, nullptr);
  // "z" chooses the zone filter.
  ASSERT_EQ(DSTR_FLT_create(k.gsv, &f, "z -html"), 0);
  DSTR_destroy(k.gsv, f);
}

TEST(ZoneStyle, DumpReadsBackToTheSameDump) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  for (const char* spec : {"zone -html", "zone -email", "zone -news", "zone -traffic"}) {
    std::string first, second;
    ASSERT_EQ(FltZoneDumpText(k.gsv, spec, &first), 0);
    dir.Write("d.zon", first);
    ASSERT_EQ(FltZoneDumpText(k.gsv, ("zone -config " + dir.P("d.zon")).c_str(), &second), 0)
        << spec << k.log.Text();
    // The conversion note is not part of a style.
    std::string note = "# also, an internal conversion is done from ISO 8859 to code page 850\n";
    if (first.size() >= note.size() &&
        first.compare(first.size() - note.size(), note.size(), note) == 0)
      first.resize(first.size() - note.size());
    EXPECT_EQ(first, second) << spec;
  }
}

TEST(AutoFilter, ConverterPassesTextOrTheDocumentIsEmpty) {
  Kernel k(ZelIndexPackages);
  Dstr* f = nullptr;
  // The test programs do not live beside the install tree's filters/.
  ASSERT_EQ(DSTR_FLT_create(k.gsv, &f, "auto"), 0);
  EXPECT_TRUE(k.log.Saw(MN_FLT_AUTO_DIR));
  ASSERT_EQ(DSTR_BUF_create(k.gsv, &f->input, "text", DSTR_BUF_NUL), 0);
  EXPECT_EQ(Items(k.gsv, f), V{});
  DSTR_destroy(k.gsv, f);
}

// Run from the install tree's bin/, the converter in ../filters is found
// and loaded: text passes, control bytes become blanks.
TEST(AutoFilter, ConverterFoundBesideTheProgramPassesText) {
  Kernel k(ZelIndexPackages);
  ASSERT_EQ(IO_set_progpath(k.gsv, ZEL_BUILD_INSTALL_DIR "/bin", nullptr), 0);
  char dir[IO_PATH_SIZE];
  ASSERT_EQ(FLT_auto_filters_dir(k.gsv, dir, sizeof dir), 0);
  EXPECT_NE(std::string(dir).find("filters"), std::string::npos) << dir;
  for (const char* spec : {"auto", "autoicf"}) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(Zone(k.gsv, spec, "plain\x01text\tend\n"), V{"b:plain text\tend\n"})
        << k.log.Text();
  }
  EXPECT_FALSE(k.log.Saw(MN_FLT_AUTO_DIR)) << k.log.Text();
}

// A composite over an in-memory "document" of two fields.
int FType(_GsvRec*, void*, long, const char* field) {
  return std::string(field) == "TITLE" || std::string(field) == "BODY" ? 1 : 0;
}
int RdPrn(_GsvRec*, void*, long, const char* field, char* buf, int size) {
  std::string v = std::string(field) == "TITLE" ? "A\x01title" : "it's; rm x";
  std::snprintf(buf, size, "%s", v.c_str());
  return int(v.size());
}

TEST(Composite, PartsZonesPositionsAndCommands) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  dir.Write("c.cmp",
            "$control: 1\ncompound:\n{\n"
            " field: TITLE\n {\n  row: 2\n  zone: title\n }\n"
            " constant: \"\"\n"
            " constant: \"more\"\n {\n  zone: title\n }\n"  // continues the zone
            " system: \"echo $BODY\"\n"
            " zone-begin: z\n"
            " constant: \"<b>x</b>\"\n {\n  filter: \"zone -html\"\n }\n"
            "}\n$$\n");
  CompPart* parts = nullptr;
  ASSERT_EQ(COMP_parse(k.gsv, dir.P("c.cmp").c_str(), &parts), 0) << k.log.Text();
  DstrCompAccess acc{};
  acc.ftype = FType;
  acc.rdprn = RdPrn;
  Dstr* s = nullptr;
  ASSERT_EQ(DstrCompCreate(k.gsv, &s, parts, 1, &acc), 0);
  V v = Items(k.gsv, s);
  ASSERT_GE(v.size(), 6u);
  EXPECT_EQ(v[0], "301:");
  EXPECT_EQ(v[1], "341:title");
  EXPECT_EQ(v[2], "320:");
  EXPECT_EQ(v[3], "258:A title");  // control character cleaned
  std::string all;
  for (const std::string& x : v) all += x + "|";
  // The command saw the field's text as one quoted word: nothing ran but echo.
  EXPECT_NE(all.find("257:it's; rm x"), std::string::npos) << all;
  EXPECT_NE(all.find("341:z|"), std::string::npos) << all;
  EXPECT_NE(all.find("309:<b>|258:x|309:</b>"), std::string::npos) << all;
  DSTR_destroy(k.gsv, s);
}

TEST(Composite, EmptyLiteralAndContinuedZone) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  dir.Write("z.cmp",
            "$control: 1\ncompound:\n{\n"
            " constant: \"\"\n"
            " constant: one\n {\n  zone: Z\n }\n"
            " constant: two\n {\n  zone: z\n }\n"
            "}\n$$\n");
  CompPart* parts = nullptr;
  ASSERT_EQ(COMP_parse(k.gsv, dir.P("z.cmp").c_str(), &parts), 0) << k.log.Text();
  Dstr* s = nullptr;
  ASSERT_EQ(DstrCompCreate(k.gsv, &s, parts, 1, nullptr), 0);
  EXPECT_EQ(Items(k.gsv, s), (V{"341:Z", "258:one", "258:two", "341:Z/end"}));
  DSTR_destroy(k.gsv, s);
}

// A zone filter picks up the style.zon beside its description also when
// the directory's name holds a blank or a quote.
TEST(Composite, ZoneStyleBesideTheDescriptionInAnyDirectory) {
  Kernel k(ZelIndexPackages);
  for (const char* prefix : {"zel zone", "zel\"zone\\"}) {
    SCOPED_TRACE(prefix);
    ScratchDir dir(prefix);
    ASSERT_FALSE(dir.dir.empty());
    dir.Write("style.zon", "$control: 1\nzonespec:\n{\n element: t\n  /field = yes\n}\n$$\n");
    dir.Write("c.cmp",
              "$control: 1\ncompound:\n{\n constant: \"<t>a</t>\"\n {\n  filter: zone\n }\n}\n$$\n");
    CompPart* parts = nullptr;
    ASSERT_EQ(COMP_parse(k.gsv, dir.P("c.cmp").c_str(), &parts), 0) << k.log.Text();
    Dstr* s = nullptr;
    ASSERT_EQ(DstrCompCreate(k.gsv, &s, parts, 1, nullptr), 0);
    EXPECT_EQ(Items(k.gsv, s),
              (V{"341:T", "309:<t>", "258:a", "341:T/end", "340:a", "309:</t>"}))
        << k.log.Text();
    DSTR_destroy(k.gsv, s);
  }
}

// Parts with nothing to read still take part in their zone: a zone opened
// before an empty continuing part ends, and text that continues the zone
// of an empty part stands in it.
TEST(Composite, EmptyPartsKeepZonesBalanced) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  auto part = [](const char* text, const char* zone) {
    return std::string(" constant: \"") + text + "\"\n {\n  zone: " + zone + "\n }\n";
  };
  struct Case {
    std::string parts;
    V want;
  } cases[] = {
      {part("one", "Z") + part("", "z") + part("two", "Y"),
       {"341:Z", "258:one", "341:Z/end", "341:Y", "258:two", "341:Y/end"}},
      {part("one", "Z") + part("", "z"), {"341:Z", "258:one", "341:Z/end"}},
      {part("", "Z") + part("two", "z"), {"341:Z", "258:two", "341:Z/end"}},
      {part("", "Z") + part("", "z") + " constant: three\n", {"258:three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts);
    dir.Write("e.cmp", "$control: 1\ncompound:\n{\n" + c.parts + "}\n$$\n");
    CompPart* parts = nullptr;
    ASSERT_EQ(COMP_parse(k.gsv, dir.P("e.cmp").c_str(), &parts), 0) << k.log.Text();
    Dstr* s = nullptr;
    ASSERT_EQ(DstrCompCreate(k.gsv, &s, parts, 1, nullptr), 0);
    EXPECT_EQ(Items(k.gsv, s), c.want);
    DSTR_destroy(k.gsv, s);
  }
}

}  // namespace
