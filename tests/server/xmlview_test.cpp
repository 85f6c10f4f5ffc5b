// The highlight descriptions of word-processor and PDF documents
// ("doctype=xml") through the real host: a collection whose word index
// counts plain word numbers, a PDF-like document with a "PageMap" field
// written through the engine, and a word-processor document. Its style
// stores no "MIME-TYPE": the documents' types come from their names, as in
// a collection made by another program. A PDF whose file moved is found
// through its "FileName" field (GetAdobePath).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelsearch.h"
#include "engine/base/files/io.h"
#include "server/wso/filemap.h"
#include "tests/server/demo.h"

namespace {

using qstest::Has;
using qstest::HttpGet;
using qstest::HttpResponse;
using qstest::Replace;

// Words "w1 w2 ..." with "apple" at the given places (from 1).
std::string Words(int count, const std::vector<int>& apples) {
  std::string s;
  for (int i = 1; i <= count; ++i) {
    bool apple = std::find(apples.begin(), apples.end(), i) != apples.end();
    s += (i > 1 ? " " : "") + (apple ? std::string("apple") : "w" + std::to_string(i));
  }
  return s + "\n";
}

class XmlView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zeltest::ScratchDir("qsxml");
    zeltest::ScratchDir& d = *dir_;
    // The mkcoll style with plain word numbers and a PageMap field.
    std::filesystem::create_directories(d.P("tree"));
    d.Write("tree/p.pdf", Words(120, {1, 11, 12, 100}));
    d.Write("tree/q.pdf", Replace(Words(30, {}), "w3 ", "plum "));  // no PageMap value
    d.Write("tree/w.doc", "Pear tree, pear pie, pear tart.\n");
    std::string figs;
    for (int i = 0; i < 10000; ++i) figs += i % 20 == 19 ? "fig\n" : "fig ";
    d.Write("tree/many.pdf", figs);
    d.Write("tree/moved.pdf", kMoved);
    MakeCollection("docs", true);
    WriteField(d.P("tree/p.pdf"), "PageMap", ZEL_FIELD_RAW,
               std::string("\x0a\x00\x0a\x00\x0a\x00", 6));
    MakeCollection("psw", false);
    // The file moves beside the collection, where its "FileName" names it.
    WriteField(d.P("tree/moved.pdf"), "FileName", ZEL_FIELD_TEXT, "elsewhere(moved.pdf)");
    std::filesystem::create_directories(d.P("elsewhere"));
    std::filesystem::rename(d.P("tree/moved.pdf"), d.P("elsewhere/moved.pdf"));
  }
  // A collection of tree/ with a PageMap field, whose word index counts
  // plain word numbers (`words`) or paragraphs and sentences, and its INI.
  static void MakeCollection(const std::string& name, bool words) {
    zeltest::ScratchDir& d = *dir_;
    std::string style = name + "_style/docstyle";
    std::filesystem::create_directories(d.P(style));
    for (const char* f : {"docstyle.ddd", "docstyle.did", "docstyle.pdd", "docstyle.dft"}) {
      std::string text = zeltest::Slurp(std::string(QS_DOCSTYLE) + "/" + f);
      if (words && std::string(f) == "docstyle.did") text = Replace(text, "FWDATA", "FWCOUNT");
      if (std::string(f) == "docstyle.ddd") {
        text = Replace(text, "    dispatch: DOC\n", "    dispatch: DOC\n    varwidth: PageMap dd9\n    varwidth: FileName dda\n");
        text = Replace(text, "    varwidth: MIME-TYPE ddt\n", "");
      }
      d.Write(style + "/" + f, text);
    }
    std::string cmd = std::string(QS_MKCOLL) + " -q " + d.P(name) + " " + d.P(style) + " " + d.P("tree") + " > " +
                      d.P("mkcoll.out") + " 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str())) << d.Read("mkcoll.out");
    d.Write(name + ".ini", qstest::DemoIni(d.P(name)));
  }
  static void TearDownTestSuite() { delete dir_; }

  // Stores a field of the document `key` (mode 2 bytes, 3 text) as an
  // application does.
  static void WriteField(const std::string& key, const char* field, int mode, const std::string& bytes) {
    _ZelSessionNewArg a{};
    ZelRecInit(&a);
    a.home = ZEL_BUILD_INSTALL_DIR;
    ZelSessionRec* s = nullptr;
    ASSERT_EQ(ZelSessionNew(&s, &a), ZEL_OK);
    std::string path = dir_->P("docs");
    _ZelCollectionOpenArg o{};
    ZelRecInit(&o);
    o.path = path.c_str();
    o.join = ZEL_YES;
    ZelCollectionRec* c = nullptr;
    ASSERT_GE(ZelCollectionOpen(s, &c, &o), 0);
    _ZelDocMapArg m{};
    ZelRecInit(&m);
    m.key = key.c_str();
    _ZelDocMapOut* mo = nullptr;
    ASSERT_EQ(ZelDocMap(s, &m, &mo), ZEL_OK);
    _ZelDocWriteArg w{};
    ZelRecInit(&w);
    w.id = mo->id;
    w.field = field;
    w.mode = mode;
    w.length = int32_t(bytes.size());
    w.data = bytes.data();
    EXPECT_EQ(ZelDocWrite(s, &w), ZEL_OK);
    ZelDocMapFree(mo);
    EXPECT_EQ(ZelSessionFree(s), ZEL_OK);
  }

  void SetUp() override { Serve("docs"); }
  void Serve(const std::string& name) {
    if (host) {
      EXPECT_EQ(host->Stop(), 0) << dir_->Read("host.err");
    }
    host = std::make_unique<qstest::HostProcess>(
        QS_HOST, std::vector<std::string>{"--listen", "127.0.0.1:0", "--plugin", QS_PLUGIN, "--param",
                                          "configPath=" + dir_->P(name + ".ini")},
        dir_->P("host.err"));
    ASSERT_GT(host->port(), 0) << dir_->Read("host.err");
  }
  void TearDown() override { EXPECT_EQ(host->Stop(), 0) << dir_->Read("host.err"); }
  HttpResponse Get(const std::string& query) { return HttpGet(host->port(), "/qsearch?action=view&" + query); }
  static std::string Key(const std::string& name) { return "ZelVgwKey=" + dir_->P("tree/" + name); }

  static zeltest::ScratchDir* dir_;
  static const char kMoved[];
  std::unique_ptr<qstest::HostProcess> host;
};
zeltest::ScratchDir* XmlView::dir_ = nullptr;

const char XmlView::kMoved[] = "quince quince\n";

const char kPdfBody[] =
    "<XML>\n<BODY Units=Words Mode=Active>\n\n  <HIGHLIGHTS>\n"
    "\t<Loc Pg=0 Pos=0>\n\t<Loc Pg=0 Pos=10>\n\t<Loc Pg=1 Pos=1>\n\t<Loc Pg=2 Pos=79>\n"
    "  </HIGHLIGHTS>\n</BODY>\n\n</XML>\n";

// Words 1, 11, 12 and 100 over pages of 10 words: the last one, past the
// map, on the last page. By key, and by the search's result.
TEST_F(XmlView, PdfHitsAsPagesAndWords) {
  for (const std::string& q : {"doctype=xml&QueryZip=apple&" + Key("p.pdf"),
                               std::string("doctype=XML&QueryZip=apple&DocOffset=1&ViewTemplate=view.htm")}) {
    HttpResponse r = Get(q);
    ASSERT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body, kPdfBody) << q;
    EXPECT_EQ(r.headers["content-type"], "text/plain") << q;
    EXPECT_EQ(r.headers["content-size"], std::to_string(sizeof kPdfBody - 1)) << q;
  }
  // Without a query: the frame alone. Without a page map: every hit on page 0.
  EXPECT_EQ(Get("doctype=xml&" + Key("p.pdf")).body,
            "<XML>\n<BODY Units=Words Mode=Active>\n\n  <HIGHLIGHTS>\n  </HIGHLIGHTS>\n</BODY>\n\n</XML>\n");
  EXPECT_TRUE(Has(Get("doctype=xml&QueryZip=plum&" + Key("q.pdf")).body, "  <HIGHLIGHTS>\n\t<Loc Pg=0 Pos=2>\n  </HIGHLIGHTS>"));
}

// 10,000 hits: as many lines as fit, and the closing lines.
TEST_F(XmlView, ManyHitsKeepTheDescriptionWhole) {
  HttpResponse r = Get("doctype=xml&QueryZip=fig&" + Key("many.pdf"));
  ASSERT_EQ(r.status, 200);
  const std::string tail = "\t<Loc Pg=0 Pos=9999>\n  </HIGHLIGHTS>\n</BODY>\n\n</XML>\n";
  EXPECT_LE(r.body.size(), 40960u);
  EXPECT_GT(r.body.size(), 40000u);
  ASSERT_GT(r.body.size(), tail.size());
  EXPECT_EQ(r.body.substr(r.body.size() - 32), tail.substr(tail.size() - 32));
  EXPECT_FALSE(Has(r.body, tail));  // the last hits are dropped
  EXPECT_TRUE(Has(r.body, "\t<Loc Pg=0 Pos=0>\n\t<Loc Pg=0 Pos=1>\n")) << r.body.substr(0, 200);
}

// The head names the raw view of the document; INSTANCE counts each word's
// hits (the index keeps "Pear" and "pear" apart).
TEST_F(XmlView, WordProcessorHitsWithTheirInstances) {
  HttpResponse r = Get("doctype=xml&QueryZip=pear&" + Key("w.doc"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/x-xml");
  std::string key = Replace(Replace(dir_->P("tree/w.doc"), "/", "%2F"), ".", "%2E");
  EXPECT_EQ(r.body, "<XML>\n<HEAD>\n\t<LINK\nHREF=http://127.0.0.1:" + std::to_string(host->port()) +
                        "/qsearch?action=view&QueryZip=pear&ZelVgwKey=" + key +
                        "&doctype=raw\n\tTITLE=\"Pear tree, pear pie, pear tart.\">\n"
                        "\t<META NAME=Content-type CONTENT=application/wysiwyg>\n</HEAD>\n"
                        "<BODY Units=Words Mode=Active>\n\n  <HIGHLIGHTS>\n"
                        "\t<LOCATION CONTENT=Pear INSTANCE=0>\n\t<LOCATION CONTENT=pear INSTANCE=0>\n"
                        "\t<LOCATION CONTENT=pear INSTANCE=1>\n  </HIGHLIGHTS>\n</BODY>\n\n</XML>\n");
  // The raw view it names serves the document's bytes, under this
  // server's address: nothing in them may run (a browser may take them for
  // a page), as in the HTML view.
  r = Get("doctype=raw&QueryZip=pear&" + Key("w.doc"));
  EXPECT_EQ(r.body, "Pear tree, pear pie, pear tart.\n");
  for (const char* directive : {"script-src 'none';", "object-src 'none';", "sandbox allow-same-origin"})
    EXPECT_TRUE(Has(r.headers["content-security-policy"], directive)) << r.headers["content-security-policy"];
}

// The head's link repeats the address the request came to; what a client
// put in that path never adds elements to the description.
TEST_F(XmlView, RequestPathStaysInsideTheLink) {
  const std::string query = "?action=view&doctype=xml&QueryZip=pear&" + Key("w.doc");
  struct Row {
    std::string path, href;
  } rows[] = {
      {"/qsearch/a>\t<LOCATION\tCONTENT=forged\tINSTANCE=9>", "/qsearch/a%3E%09%3CLOCATION%09CONTENT=forged%09"},
      {"/qsearch/x\"y", "/qsearch/x%22y?action=view"},
      // An address a client spells plainly stays as it is.
      {"/qsearch/sub/x%20y", "/qsearch/sub/x%20y?action=view"},
  };
  for (const Row& r : rows) {
    HttpResponse a = HttpGet(host->port(), r.path + query);
    ASSERT_EQ(a.status, 200) << r.path;
    EXPECT_TRUE(Has(a.body, "\t<LINK\nHREF=http://127.0.0.1:" + std::to_string(host->port()) + r.href)) << a.body;
    EXPECT_FALSE(Has(a.body, "forged INSTANCE") || Has(a.body, "CONTENT=forged\t")) << a.body;
    EXPECT_TRUE(Has(a.body, "\t<LOCATION CONTENT=pear INSTANCE=1>\n  </HIGHLIGHTS>")) << a.body;
    size_t elements = 0;
    for (size_t at = a.body.find('<'); at != std::string::npos; at = a.body.find('<', at + 1)) ++elements;
    EXPECT_EQ(elements, 13u) << a.body;  // the description's own, as for any address
  }
}

// Pages count words: a PDF whose hits are numbered by paragraph and
// sentence is refused with an error block; without hits there is nothing
// to place.
TEST_F(XmlView, PdfOfAnIndexWithoutWordNumbersRefused) {
  Serve("psw");
  HttpResponse r = Get("doctype=xml&QueryZip=apple&" + Key("p.pdf"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(Has(r.body, "<h3>View</h3>\n<b>The document&#39;s hits are not counted in words")) << r.body;
  EXPECT_FALSE(Has(r.body, "<XML>")) << r.body;
  EXPECT_TRUE(Has(Get("doctype=xml&" + Key("p.pdf")).body, "  <HIGHLIGHTS>\n  </HIGHLIGHTS>\n"));
}

}  // namespace

namespace {

// The raw view of a PDF whose key names no file any more: the file is
// found through its "FileName" field, beside the collection.
TEST_F(XmlView, RawPdfFoundThroughItsFileName) {
  HttpResponse r = Get("doctype=raw&QueryZip=quince&" + Key("moved.pdf"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kMoved);
  EXPECT_EQ(r.headers["content-type"], "application/pdf");
  EXPECT_EQ(r.headers.count("content-security-policy"), 0u);  // a browser shows no sandboxed PDF

  // GetAdobePath itself: the collection's folder + "/.." + the name's parts.
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  a.home = ZEL_BUILD_INSTALL_DIR;
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &a), ZEL_OK);
  std::string path = dir_->P("docs");
  _ZelCollectionOpenArg o{};
  ZelRecInit(&o);
  o.path = path.c_str();
  o.join = ZEL_YES;
  ZelCollectionRec* c = nullptr;
  ASSERT_GE(ZelCollectionOpen(s, &c, &o), 0);
  std::string key = dir_->P("tree/moved.pdf");
  _ZelDocMapArg m{};
  ZelRecInit(&m);
  m.key = key.c_str();
  _ZelDocMapOut* mo = nullptr;
  ASSERT_EQ(ZelDocMap(s, &m, &mo), ZEL_OK);
  char out[IO_PATH_SIZE] = {0};
  EXPECT_EQ(GetAdobePath(s, mo->id, "elsewhere(moved.pdf)", out), 1);
  EXPECT_EQ(std::string(out), dir_->P("elsewhere/moved.pdf"));
  EXPECT_EQ(GetAdobePath(s, mo->id, "(elsewhere)(moved.pdf)", out), 1);
  EXPECT_EQ(GetAdobePath(s, mo->id, "elsewhere(gone.pdf)", out), 0);
  EXPECT_EQ(GetAdobePath(s, mo->id, nullptr, out), 0);
  ZelDocMapFree(mo);
  EXPECT_EQ(ZelSessionFree(s), ZEL_OK);
}

}  // namespace
