// The gateway layer over a collection record standing alone: the default
// file-system gateway, the read-only fallback, application gateways and
// the gateway style file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "engine/api/tests/api_fixture.h"
#include "engine/api/tests/coll_fixture.h"
#include "engine/api/zelvgw.h"
#include "engine/index/dbgen.h"
#include "engine/storage/vdb.h"
#include "tests/support/faultfs.h"

using colltest::FakeColl;

namespace {

// A gateway session and its "DOCUMENTS" table over the fake collection.
struct Gw {
  FakeColl& f;
  VgwSession* s = nullptr;
  VgwTable* t = nullptr;
  int rc = -99;
  explicit Gw(FakeColl& fc, const char* style = nullptr, const char* name = nullptr) : f(fc) {
    rc = VgwSessionNew(&f.session, &s, style, name, &f.coll, 1);
    if (rc >= 0 && VgwTableNew(f.gsv(), s, &t, "DOCUMENTS") < 0) rc = -100;
  }
  ~Gw() {
    VgwTableFree(f.gsv(), t);
    VgwSessionFree(f.gsv(), s);
  }
};

std::vector<std::string> Read(FakeColl& f, VgwTable* t, std::vector<const char*> keys,
                              std::vector<const char*> cols) {
  _VgwReadArg a{};
  a.nkeys = uint16_t(keys.size());
  a.keys = keys.data();
  a.ncols = uint16_t(cols.size());
  a.cols = cols.data();
  VgwReadResult* r = nullptr;
  std::vector<std::string> out;
  if (VgwTableRead(f.gsv(), t, &a, &r) != 0) return {"<failed>"};
  for (int i = 0; i < r->nrows * r->ncols; i++)
    out.push_back(r->values[i] ? r->values[i] : "<null>");
  EXPECT_EQ(VgwTableReadFree(f.gsv(), t, r), 0);
  return out;
}

int Update(FakeColl& f, VgwTable* t, const char* key, const char* col, const char* value) {
  _VgwUpdateArg a{};
  a.nrows = 1;
  a.keys = &key;
  a.ncols = 1;
  a.cols = &col;
  a.values = &value;
  return VgwTableUpdate(f.gsv(), t, &a);
}

// Opens a stream on `key` and reads it to the end (at most `batches`):
// the kinds of the tokens and, for text, the chunk lengths.
struct Streamed {
  int rc = 0;
  std::vector<int> kinds;
  std::vector<long> lengths;
  std::string text;
};
Streamed Stream(FakeColl& f, VgwTable* t, const char* key, int batches = 10) {
  Streamed got;
  _VgwStreamNewArg a{};
  a.owner = &f.coll;
  a.field = "DOC";
  a.key = key;
  VgwStream* st = nullptr;
  if ((got.rc = VgwStreamNew(f.gsv(), t, &st, &a)) != 0) return got;
  for (int batch = 0; batch < batches; batch++) {
    _VgwStreamReadOut* out = nullptr;
    if ((got.rc = VgwStreamRead(f.gsv(), st, &out)) != 0 || out->count == 0) break;
    bool end = false;
    for (uint32_t i = 0; i < out->count; i++) {
      int kind = VgwTokenKind(out, i);
      got.kinds.push_back(kind);
      if (kind == VGW_TOKEN_TEXT) {
        const _ZelToken* tok = VgwToken(out, i);
        got.lengths.push_back(long(tok->w[0]));
        got.text.append(reinterpret_cast<const char*>(tok->w[1]), tok->w[0]);
      }
      end |= kind == -1;
    }
    if (end) break;
  }
  EXPECT_EQ(VgwStreamFree(f.gsv(), st), 0);
  return got;
}

TEST(FileSystemGateway, IsTheDefaultWithThreeColumns) {
  FakeColl f;
  Gw gw(f);
  ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
  ASSERT_EQ(gw.t->ncols, 3);
  EXPECT_STREQ(gw.t->cols[0].name, "VgwPath");
  EXPECT_EQ(gw.t->cols[0].maxlen, 257);
  EXPECT_STREQ(gw.t->cols[1].name, "VgwDate");
  EXPECT_EQ(gw.t->cols[1].maxlen, 48);
  EXPECT_STREQ(gw.t->cols[2].name, "VgwFile");
  EXPECT_EQ(gw.t->cols[2].maxlen, 512);
  ASSERT_NE(VgwUtlColInfo(f.gsv(), gw.t, "vgwfile"), nullptr);
  EXPECT_EQ(VgwUtlColInfo(f.gsv(), gw.t, "DOC"), nullptr);
  EXPECT_EQ(gw.t->batch, 1);
}

TEST(FileSystemGateway, StreamsInChunksOf512) {
  FakeColl f;
  std::string body;
  for (int i = 0; i < 1000; i++) body += char('a' + i % 26);
  f.dir.Write("doc.txt", body);
  f.dir.Write("empty.txt", "");
  Gw gw(f);
  ASSERT_EQ(gw.rc, 0);
  Streamed s = Stream(f, gw.t, f.dir.P("doc.txt").c_str());
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.lengths, (std::vector<long>{512, 488}));
  EXPECT_EQ(s.text, body);
  Streamed e = Stream(f, gw.t, f.dir.P("empty.txt").c_str());
  EXPECT_EQ(e.rc, 0);
  EXPECT_TRUE(e.kinds.empty());
  EXPECT_EQ(Stream(f, gw.t, f.dir.P("missing").c_str()).rc, -2);
}

TEST(FileSystemGateway, ReadsPathDateAndHead) {
  FakeColl f;
  std::string big(700, 'x');
  f.dir.Write("big.txt", big);
  Gw gw(f);
  ASSERT_EQ(gw.rc, 0);
  std::string there = f.dir.P("big.txt"), gone = f.dir.P("gone.txt");
  auto v = Read(f, gw.t, {there.c_str(), gone.c_str()}, {"VgwPath", "VGWDATE", "VgwFile"});
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], there);
  EXPECT_EQ(v[1].size(), 19u) << v[1];  // "yyyy mm dd hh mi ss"
  EXPECT_EQ(v[2], std::string(512, 'x'));
  EXPECT_EQ(v[3], gone);
  EXPECT_EQ(v[4], "");
  EXPECT_EQ(v[5], "");
  EXPECT_EQ(Read(f, gw.t, {there.c_str()}, {"NoSuchColumn"}), std::vector<std::string>{"<failed>"});
  EXPECT_EQ(Read(f, gw.t, {}, {"VgwPath"}), std::vector<std::string>{"<failed>"});
}

TEST(FileSystemGateway, UpdatesTruncateAndRefuseThePath) {
  FakeColl f;
  f.dir.Write("a.txt", "a long original value");
  Gw gw(f);
  ASSERT_EQ(gw.rc, 0);
  std::string a = f.dir.P("a.txt");
  EXPECT_EQ(Update(f, gw.t, a.c_str(), "VgwPath", "/elsewhere"), -2);
  EXPECT_EQ(Update(f, gw.t, a.c_str(), "VgwDate", "1999 01 01 00 00 00"), 0);
  EXPECT_EQ(f.dir.Read("a.txt"), "a long original value");
  ASSERT_EQ(chmod(a.c_str(), 0640), 0);
  EXPECT_EQ(Update(f, gw.t, a.c_str(), "VgwFile", "short"), 0);
  EXPECT_EQ(f.dir.Read("a.txt"), "short");
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";
  // through a symbolic link the file it names is written; the link stays
  std::string link = f.dir.P("link.txt");
  ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
  EXPECT_EQ(Update(f, gw.t, link.c_str(), "VgwFile", "linked"), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(f.dir.Read("a.txt"), "linked");
}

// A document rewritten through the gateway is the user's own file: the
// power lost at any point of the rewrite leaves the old text or the new
// one whole, never an empty or torn file.
TEST(FileSystemGateway, UpdateWithThePowerLostLeavesTheOldOrTheNewText) {
  zeltest::ScratchDir docs("zelgwdoc");
  const std::string file = docs.P("a.txt");
  const std::string old_text(3000, 'o'), new_text = std::string(1500, 'n') + "end";
  zeltest::PowerLossTable({[&](const zeltest::LossRound&) {
                             docs.Write("a.txt", old_text);
                             return docs.path();
                           },
                           [&](const zeltest::LossRound&) {
                             FakeColl f;
                             Gw gw(f);
                             return gw.rc == 0 ? Update(f, gw.t, file.c_str(), "VgwFile", new_text.c_str()) : -1;
                           },
                           [&](const zeltest::LossRound& r) -> std::string {
                             std::string got = docs.Read("a.txt");
                             if (got != new_text && (r.done || got != old_text))
                               return "the document holds " + std::to_string(got.size()) + " bytes: " +
                                      got.substr(0, 40);
                             std::vector<std::string> names;
                             for (const auto& e : std::filesystem::directory_iterator(docs.path()))
                               names.push_back(e.path().filename().string());
                             if (r.done && names.size() != 1) return "a temporary is left beside it";
                             return "";
                           }});
}

TEST(FileSystemGateway, ExistAndDelete) {
  FakeColl f;
  f.dir.Write("a.txt", "x");
  Gw gw(f);
  ASSERT_EQ(gw.rc, 0);
  std::string a = f.dir.P("a.txt"), b = f.dir.P("b.txt");
  const char* keys[] = {a.c_str(), b.c_str()};
  uint8_t flags[2] = {9, 9};
  _VgwExistArg ea{};
  ea.nkeys = 2;
  ea.keys = keys;
  ea.flags = flags;
  EXPECT_EQ(VgwTableExist(f.gsv(), gw.t, &ea), 0);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 0);
  _VgwDeleteArg da{};
  da.nkeys = 2;
  da.keys = keys;
  EXPECT_EQ(VgwTableDelete(f.gsv(), gw.t, &da), -2);  // b does not exist
  EXPECT_FALSE(std::filesystem::exists(a));           // a went all the same
}

// Only regular files are documents: a FIFO must not block the reader
// until a writer comes, a device must not stream (or take writes) forever.
TEST(FileSystemGateway, NonRegularFilesAreNoDocuments) {
  FakeColl f;
  ASSERT_EQ(mkfifo(f.dir.P("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(f.dir.P("sub")));
  Gw gw(f);
  ASSERT_EQ(gw.rc, 0);
  for (const std::string& key : {f.dir.P("fifo"), f.dir.P("sub"), std::string("/dev/zero")}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Read(f, gw.t, {key.c_str()}, {"VgwPath", "VgwFile"}),
              (std::vector<std::string>{key, ""}));
    EXPECT_EQ(Stream(f, gw.t, key.c_str()).rc, -2);
    const char* k = key.c_str();
    uint8_t flag = 9;
    _VgwExistArg ea{};
    ea.nkeys = 1;
    ea.keys = &k;
    ea.flags = &flag;
    EXPECT_EQ(VgwTableExist(f.gsv(), gw.t, &ea), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(Update(f, gw.t, k, "VgwFile", "x"), -2);
  }
  // Deletes are tried on the scratch folder's own entries only: a fault
  // here must not remove a device of the machine.
  std::string fifo = f.dir.P("fifo");
  const char* k = fifo.c_str();
  _VgwDeleteArg da{};
  da.nkeys = 1;
  da.keys = &k;
  EXPECT_EQ(VgwTableDelete(f.gsv(), gw.t, &da), -2);
  EXPECT_TRUE(std::filesystem::exists(fifo));
}

TEST(FallbackGateway, UnknownGatewayReadsOneEndToken) {
  FakeColl f;
  f.dir.Write("style.vgw", "$control: 1\ngateway:\n*dda: NoSuchGateway\n");
  Gw gw(f, f.dir.P("style.vgw").c_str());
  ASSERT_EQ(gw.rc, VGW_FALLBACK) << f.k.log.Text();
  EXPECT_TRUE(f.k.log.Saw(MC_WARNING, -26239));
  // The description falls back to the "DOC" stream column.
  ASSERT_EQ(gw.t->ncols, 1);
  EXPECT_STREQ(gw.t->cols[0].name, "DOC");
  EXPECT_EQ(gw.t->cols[0].type, VGW_COL_STREAM);
  Streamed s = Stream(f, gw.t, "doc-1");
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.kinds, std::vector<int>{-1});
  EXPECT_TRUE(f.k.log.Saw(MC_WARNING, -26238));
  // No table method: every row operation fails cleanly.
  EXPECT_EQ(Read(f, gw.t, {"k"}, {"DOC"}), std::vector<std::string>{"<failed>"});
  EXPECT_EQ(Update(f, gw.t, "k", "DOC", "v"), -2);
  const char* key = "k";
  uint8_t flag = 0;
  _VgwExistArg ea{{}, 1, &key, &flag};
  EXPECT_EQ(VgwTableExist(f.gsv(), gw.t, &ea), -2);
  _VgwDeleteArg da{{}, 1, &key};
  EXPECT_EQ(VgwTableDelete(f.gsv(), gw.t, &da), -2);
  _VgwFindOut* fo = nullptr;
  _VgwFindArg fa{};
  EXPECT_EQ(VgwTableFind(f.gsv(), gw.t, &fa, &fo), -2);
  _VgwBrowseOut* bo = nullptr;
  _VgwBrowseArg ba{};
  EXPECT_EQ(VgwTableBrowse(f.gsv(), gw.t, &ba, &bo), -2);
  EXPECT_EQ(VgwTableFindFree(f.gsv(), gw.t, nullptr), 0);
}

// --- Application gateways ---------------------------------------------------

struct App {
  _GsvRec* gsv = nullptr;
  int sessions = 0;
  int tables = 0;
  int info_size = sizeof(_VgwTableInfo);  // of the description handed out
  uint16_t largest = 0;
};

int AppSessionNew(intptr_t app, intptr_t s, intptr_t) {
  reinterpret_cast<App*>(app)->sessions++;
  reinterpret_cast<VgwSession*>(s)->handle = reinterpret_cast<void*>(app);
  return 0;
}
int AppTableNew(intptr_t app, intptr_t, intptr_t t, intptr_t) {
  reinterpret_cast<App*>(app)->tables++;
  reinterpret_cast<VgwTable*>(t)->handle = reinterpret_cast<void*>(app);
  return 0;
}
VgwColumn g_col = {"Title", 80, 0, VGW_COL_TEXT};
VgwColumn* g_cols[] = {&g_col};
int AppGetInfo(intptr_t app, intptr_t, intptr_t, intptr_t out) {
  auto* a = reinterpret_cast<App*>(app);
  auto* info = static_cast<_VgwTableInfo*>(ZelOutAllocX(a->gsv, sizeof(_VgwTableInfo)));
  info->h.size = uint16_t(a->info_size);
  info->ncols = 1;
  info->cols = g_cols;
  info->largest_batch = a->largest;
  *reinterpret_cast<_VgwTableInfo**>(out) = info;
  return 0;
}
int AppGetInfoFree(intptr_t app, intptr_t, intptr_t info) {
  ZelOutFreeX(reinterpret_cast<App*>(app)->gsv, reinterpret_cast<void*>(info));
  return 0;
}

_ZelSessionDefineGatewayArg DefineArg(App* app, const char* name) {
  _ZelSessionDefineGatewayArg a{};
  ZelRecInit(&a);
  a.appdata = app;
  a.name = name;
  a.session_new = reinterpret_cast<ZelAnyFn>(AppSessionNew);
  a.table_new = reinterpret_cast<ZelAnyFn>(AppTableNew);
  a.table_get_info = reinterpret_cast<ZelAnyFn>(AppGetInfo);
  a.table_get_info_free = reinterpret_cast<ZelAnyFn>(AppGetInfoFree);
  a.make_default = ZEL_NO;
  return a;
}

TEST(ApplicationGateway, NullNameRegistersNothing) {
  FakeColl f;
  App app{f.gsv()};
  _ZelSessionDefineGatewayArg a = DefineArg(&app, nullptr);
  a.make_default = ZEL_YES;
  EXPECT_EQ(IZelSessionDefineGateway(f.gsv(), &f.session, &a), -13);
  Gw gw(f);  // still the file-system gateway
  ASSERT_EQ(gw.rc, 0);
  EXPECT_EQ(app.sessions, 0);
  EXPECT_EQ(gw.t->ncols, 3);
}

TEST(ApplicationGateway, MadeDefaultServesSessionsWithoutAName) {
  FakeColl f;
  App app{f.gsv()};
  _ZelSessionDefineGatewayArg a = DefineArg(&app, "AppGw");
  a.make_default = ZEL_YES;
  ASSERT_EQ(IZelSessionDefineGateway(f.gsv(), &f.session, &a), 0);
  {
    Gw gw(f);
    ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
    EXPECT_EQ(app.sessions, 1);
    EXPECT_EQ(app.tables, 1);
    ASSERT_EQ(gw.t->ncols, 1);
    EXPECT_STREQ(gw.t->cols[0].name, "Title");
    // Methods the gateway does not offer fail with -2.
    EXPECT_EQ(Read(f, gw.t, {"k"}, {"Title"}), std::vector<std::string>{"<failed>"});
    EXPECT_EQ(Stream(f, gw.t, "k").rc, -2);
  }
  {
    Gw named(f, nullptr, "AppGw");
    EXPECT_EQ(named.rc, 0);
    EXPECT_EQ(app.sessions, 2);
  }
}

TEST(GatewayStyle, BatchLimitsAndCopyList) {
  struct Case {
    const char* what;
    const char* style_table;  // lines under "table"
    int info_size;
    uint16_t largest;
    int batch;
  };
  const int no_batch = offsetof(_VgwTableInfo, largest_batch);
  const Case cases[] = {
      {"batchLimit 0 becomes 1", "**batchLimit: 0\n", sizeof(_VgwTableInfo), 0, 1},
      {"largest batch 0 keeps the style's limit", "**batchLimit: 5\n", sizeof(_VgwTableInfo), 0, 5},
      {"a smaller largest batch lowers it", "**batchLimit: 5\n", sizeof(_VgwTableInfo), 3, 3},
      {"a description without the batch field forces 1", "**batchLimit: 5\n", no_batch, 7, 1},
  };
  for (const Case& c : cases) {
    FakeColl f;
    App app{f.gsv()};
    app.info_size = c.info_size;
    app.largest = c.largest;
    _ZelSessionDefineGatewayArg a = DefineArg(&app, "AppGw");
    ASSERT_EQ(IZelSessionDefineGateway(f.gsv(), &f.session, &a), 0);
    f.dir.Write("style.vgw", std::string("$control: 1\ngateway:\n*dda: AppGw\n"
                                         "*table: DOCUMENTS\n") +
                                 c.style_table);
    Gw gw(f, f.dir.P("style.vgw").c_str());
    ASSERT_EQ(gw.rc, 0) << c.what << f.k.log.Text();
    EXPECT_EQ(gw.t->batch, c.batch) << c.what;
  }
}

TEST(GatewayStyle, ReadsSettingsAndReversesCopyLines) {
  FakeColl f;
  f.dir.Write("style.vgw",
              "$control: 1\ngateway:\n*repository: repo\n*user: me\n"
              "*config: a 1\n*config: b 2\n*filePointers: 7\n"
              "*table: DOCUMENTS\n**copy: f1 t1\n**copy: f2 t2\n"
              "**stream: s\n***key: k\n");
  VgwSession* s = nullptr;
  ASSERT_EQ(VgwSessionNew(&f.session, &s, f.dir.P("style.vgw").c_str(), nullptr, &f.coll, 1), 0)
      << f.k.log.Text();
  EXPECT_STREQ(s->repository, "repo");
  EXPECT_STREQ(s->user, "me");
  EXPECT_EQ(s->nconfig, 2);
  EXPECT_STREQ(static_cast<char*>(s->config_values.items[1]), "2");
  EXPECT_EQ(s->file_pointers, 7);
  EXPECT_STREQ(s->gwkey, "DOC");
  EXPECT_STREQ(s->gwtable, "DOCUMENTS");
  ASSERT_NE(s->copies, nullptr);
  EXPECT_STREQ(s->copies->from, "f2");
  ASSERT_NE(s->copies->next, nullptr);
  EXPECT_STREQ(s->copies->next->to, "t1");
  EXPECT_EQ(s->copies->next->next, nullptr);
  EXPECT_EQ(VgwSessionFree(f.gsv(), s), 0);
}

// A gateway whose style names the "8859" character map keeps its names and
// text in ISO 8859-1 while the engine works in code page 850 (e-acute: 0xE9
// there, 0x82 here; a-grave 0xE0 / 0x85): keys go out converted, values
// and stream text come back converted. An unknown map fails the session.
TEST(GatewayStyle, CharacterMapConvertsKeysValuesAndStreams) {
  FakeColl f;
  f.dir.Write("style.vgw", "$control: 1\ngateway:\n*charmap: 8859\n");
  f.dir.Write("caf\xe9.txt", "d\xe9j\xe0 vu");
  Gw gw(f, f.dir.P("style.vgw").c_str());
  ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
  ASSERT_NE(gw.s->charmap, nullptr);
  std::string key = f.dir.P("caf\x82.txt");  // the engine's name of the file
  EXPECT_EQ(Read(f, gw.t, {key.c_str()}, {"VgwPath", "VgwFile"}),
            (std::vector<std::string>{key, "d\x82j\x85 vu"}));
  Streamed st = Stream(f, gw.t, key.c_str());
  EXPECT_EQ(st.rc, 0);
  EXPECT_EQ(st.text, "d\x82j\x85 vu");
  EXPECT_EQ(Update(f, gw.t, key.c_str(), "VgwFile", "\x85 la"), 0);
  EXPECT_EQ(f.dir.Read("caf\xe9.txt"), "\xe0 la");
  const char* keys[] = {key.c_str()};
  uint8_t flags[1] = {9};
  _VgwExistArg ea{};
  ea.nkeys = 1;
  ea.keys = keys;
  ea.flags = flags;
  EXPECT_EQ(VgwTableExist(f.gsv(), gw.t, &ea), 0);
  EXPECT_EQ(flags[0], 1);

  f.dir.Write("bad.vgw", "$control: 1\ngateway:\n*charmap: nosuchmap\n");
  VgwSession* s = nullptr;
  EXPECT_EQ(VgwSessionNew(&f.session, &s, f.dir.P("bad.vgw").c_str(), nullptr, &f.coll, 1), -2);
  EXPECT_EQ(s, nullptr);
}

// A map with more than one byte per character, loaded from the test
// library by the style file: the gateway's names and text are UTF-8, the
// engine's code page 850 (e-acute 0x82, a-grave 0x85); a character the
// engine lacks imports as "&#xHEX;", nine bytes for four.
const std::string kUtf8Map = "DLL:" ZEL_TEST_BINDIR "/testdll/gwtest.so:CMapTestEntry";
const char kGrin[] = "\xf0\x9f\x98\x80";  // U+1F600, four bytes in UTF-8
const char kGrinRef[] = "&#x1F600;";

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

TEST(GatewayStyle, MultiByteMapConvertsKeysValuesAndUpdates) {
  FakeColl f;
  f.dir.Write("style.vgw", "$control: 1\ngateway:\n*charmap: \"" + kUtf8Map + "\"\n");
  f.dir.Write("caf\xc3\xa9.txt", std::string("d\xc3\xa9j\xc3\xa0 vu ") + kGrin);
  Gw gw(f, f.dir.P("style.vgw").c_str());
  ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
  ASSERT_NE(gw.s->charmap, nullptr);
  std::string key = f.dir.P("caf\x82.txt");  // the engine's name of the file
  EXPECT_EQ(Read(f, gw.t, {key.c_str()}, {"VgwPath", "VgwFile"}),
            (std::vector<std::string>{key, std::string("d\x82j\x85 vu ") + kGrinRef}));
  EXPECT_EQ(Update(f, gw.t, key.c_str(), "VgwFile", "\x85 la \x82t\x82"), 0);
  EXPECT_EQ(f.dir.Read("caf\xc3\xa9.txt"), "\xc3\xa0 la \xc3\xa9t\xc3\xa9");
  const char* keys[] = {key.c_str()};
  uint8_t flags[1] = {9};
  _VgwExistArg ea{};
  ea.nkeys = 1;
  ea.keys = keys;
  ea.flags = flags;
  EXPECT_EQ(VgwTableExist(f.gsv(), gw.t, &ea), 0);
  EXPECT_EQ(flags[0], 1);
}

// A 512-byte chunk of four-byte characters imports into 1152 bytes, more
// than the stream's first buffer: the buffer is grown once, to what the
// map asks for, and the chunks after it fit.
TEST(GatewayStyle, MultiByteMapGrowsTheStreamBufferOnce) {
  FakeColl f;
  f.dir.Write("style.vgw", "$control: 1\ngateway:\n*charmap: \"" + kUtf8Map + "\"\n");
  f.dir.Write("wide.txt", Repeat(kGrin, 256) + "end");  // chunks 512, 512 and 3
  Gw gw(f, f.dir.P("style.vgw").c_str());
  ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
  std::string key = f.dir.P("wide.txt");
  _VgwStreamNewArg a{};
  a.owner = &f.coll;
  a.field = "DOC";
  a.key = key.c_str();
  VgwStream* st = nullptr;
  ASSERT_EQ(VgwStreamNew(f.gsv(), gw.t, &st, &a), 0);
  std::string text;
  std::vector<long> sizes;
  for (int reads = 0; reads < 10; reads++) {
    _VgwStreamReadOut* out = nullptr;
    ASSERT_EQ(VgwStreamRead(f.gsv(), st, &out), 0);
    if (out->count == 0) break;
    ASSERT_EQ(VgwTokenKind(out, 0), VGW_TOKEN_TEXT);
    const _ZelToken* tok = VgwToken(out, 0);
    text.append(reinterpret_cast<const char*>(tok->w[1]), size_t(tok->w[0]));
    sizes.push_back(st->bufsize);
  }
  EXPECT_EQ(VgwStreamFree(f.gsv(), st), 0);
  EXPECT_EQ(text, Repeat(kGrinRef, 256) + "end");
  long need = 128 * long(sizeof kGrinRef - 1) + 1;
  EXPECT_EQ(sizes, (std::vector<long>{need, need, need}));
}

// A NUL in a document is a byte like any other: through the file-system
// gateway's 512-byte chunks it stays a NUL and the text after it still
// converts, with a map that converts by table and with one that converts
// by call (e-acute, one byte in ISO 8859-1 and two in UTF-8, becomes 0x82),
// wherever the NUL falls: first or last byte of the file, last byte of a
// chunk, first byte of the next.
TEST(GatewayStyle, NulBytesStayAndTheTextAfterThemConverts) {
  const std::vector<size_t> nuls = {0, 100, 511, 512, 1023, 1024, 1499};
  const struct {
    std::string map, e_acute;
  } maps[] = {{"8859", "\xe9"}, {"\"" + kUtf8Map + "\"", "\xc3\xa9"}};
  for (const auto& m : maps) {
    SCOPED_TRACE(m.map);
    std::string raw, want;
    while (raw.size() < 1500) {
      size_t at = raw.size();
      auto nul_in = [&](size_t n) {
        return std::any_of(nuls.begin(), nuls.end(),
                           [&](size_t o) { return o >= at && o < at + n; });
      };
      if (nul_in(1)) {
        raw += '\0', want += '\0';
      } else if (at % 5 == 1 && at + m.e_acute.size() <= 1500 && !nul_in(m.e_acute.size())) {
        raw += m.e_acute, want += '\x82';
      } else {
        raw += char('a' + at % 26), want += char('a' + at % 26);
      }
    }
    FakeColl f;
    f.dir.Write("style.vgw", "$control: 1\ngateway:\n*charmap: " + m.map + "\n");
    f.dir.Write("nul.txt", raw);
    Gw gw(f, f.dir.P("style.vgw").c_str());
    ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
    Streamed st = Stream(f, gw.t, f.dir.P("nul.txt").c_str());
    EXPECT_EQ(st.rc, 0);
    EXPECT_EQ(st.text, want);
    for (size_t o : nuls) EXPECT_EQ(raw[o], '\0') << o;  // the file holds what the test means
  }
}

// An application gateway that hands out its whole document as one chunk.
struct OneChunk {
  std::string text;
  _ZelToken tok{VGW_TOKEN_TEXT, {0, 0, 0, 0}};
  _VgwStreamReadOut out{
      {sizeof(_VgwStreamReadOut), ZEL_REC_MAGIC, ZEL_REC_VERSION}, sizeof(_ZelToken), 1, &tok};
  _VgwStreamReadOut end{
      {sizeof(_VgwStreamReadOut), ZEL_REC_MAGIC, ZEL_REC_VERSION}, sizeof(_ZelToken), 0, nullptr};
  bool read = false;
};
int ChunkNew(intptr_t app, intptr_t, intptr_t stream, intptr_t) {
  reinterpret_cast<VgwStream*>(stream)->handle = reinterpret_cast<void*>(app);
  return 0;
}
int ChunkRead(intptr_t, intptr_t handle, intptr_t out) {
  auto* c = reinterpret_cast<OneChunk*>(handle);
  c->tok.w[0] = intptr_t(c->text.size());
  c->tok.w[1] = reinterpret_cast<intptr_t>(c->text.data());
  *reinterpret_cast<_VgwStreamReadOut**>(out) = c->read ? &c->end : &c->out;
  c->read = true;
  return 0;
}
int ChunkFree(intptr_t, intptr_t) { return 0; }

// A chunk whose converted text needs more than 32767 bytes converts whole
// (the map's result is not cut to 16 bits on its way back).
TEST(GatewayStyle, MultiByteMapConvertsAChunkOfMoreThan32K) {
  FakeColl f;
  OneChunk chunk;
  chunk.text = "start " + Repeat(kGrin, 5000) + " end";  // 20010 bytes, 45010 imported
  _ZelSessionDefineGatewayArg a{};
  ZelRecInit(&a);
  a.appdata = &chunk;
  a.name = "OneChunkGw";
  a.stream_new = reinterpret_cast<ZelAnyFn>(ChunkNew);
  a.stream_read = reinterpret_cast<ZelAnyFn>(ChunkRead);
  a.stream_free = reinterpret_cast<ZelAnyFn>(ChunkFree);
  ASSERT_EQ(IZelSessionDefineGateway(f.gsv(), &f.session, &a), 0);
  f.dir.Write("style.vgw",
              "$control: 1\ngateway:\n*dda: OneChunkGw\n*charmap: \"" + kUtf8Map + "\"\n");
  Gw gw(f, f.dir.P("style.vgw").c_str());
  ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
  Streamed st = Stream(f, gw.t, "doc");
  EXPECT_EQ(st.rc, 0);
  ASSERT_EQ(st.lengths.size(), 1u);
  EXPECT_EQ(st.text, "start " + Repeat(kGrinRef, 5000) + " end");
}

// A read-out whose token records are narrower than a token (the 20 bytes
// of a 32-bit layout) is refused, with a map and without: the tokens would
// be read past the driver's records.
TEST(ApplicationGateway, NarrowTokenRecordsAreRefused) {
  for (const char* style : {"", "*charmap: 8859\n"}) {
    SCOPED_TRACE(style);
    FakeColl f;
    OneChunk chunk;
    alignas(_ZelToken) char narrow[40] = {};
    chunk.out.stride = 20;
    chunk.out.count = 2;
    chunk.out.tokens = reinterpret_cast<_ZelToken*>(narrow);
    _ZelSessionDefineGatewayArg a{};
    ZelRecInit(&a);
    a.appdata = &chunk;
    a.name = "NarrowGw";
    a.stream_new = reinterpret_cast<ZelAnyFn>(ChunkNew);
    a.stream_read = reinterpret_cast<ZelAnyFn>(ChunkRead);
    a.stream_free = reinterpret_cast<ZelAnyFn>(ChunkFree);
    ASSERT_EQ(IZelSessionDefineGateway(f.gsv(), &f.session, &a), 0);
    f.dir.Write("style.vgw", std::string("$control: 1\ngateway:\n*dda: NarrowGw\n") + style);
    Gw gw(f, f.dir.P("style.vgw").c_str());
    ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
    EXPECT_EQ(Stream(f, gw.t, "doc").rc, -2);
  }
}

// An application gateway that hands out the tokens it is given, two to a
// read-out.
struct Tokens {
  std::deque<std::string> texts;  // the tokens point into these
  std::vector<_ZelToken> toks;
  size_t next = 0;
  _VgwStreamReadOut out{
      {sizeof(_VgwStreamReadOut), ZEL_REC_MAGIC, ZEL_REC_VERSION}, sizeof(_ZelToken), 0, nullptr};
  // Text cut into chunks of `n` bytes (258), or one token of `kind`
  // whose first word is the text.
  void Add(const std::string& text, size_t n = 0, int kind = VGW_TOKEN_TEXT) {
    for (size_t at = 0; at < text.size(); at += n ? n : text.size()) {
      texts.push_back(text.substr(at, n ? n : std::string::npos));
      const char* p = texts.back().c_str();
      toks.push_back(kind == VGW_TOKEN_TEXT
                         ? _ZelToken{uint16_t(kind), {intptr_t(texts.back().size()), intptr_t(p)}}
                         : _ZelToken{uint16_t(kind), {intptr_t(p)}});
    }
  }
};
int TokensNew(intptr_t app, intptr_t, intptr_t stream, intptr_t) {
  reinterpret_cast<VgwStream*>(stream)->handle = reinterpret_cast<void*>(app);
  return 0;
}
int TokensRead(intptr_t, intptr_t handle, intptr_t out) {
  auto* t = reinterpret_cast<Tokens*>(handle);
  t->out.count = uint32_t(std::min<size_t>(2, t->toks.size() - t->next));
  t->out.tokens = t->toks.data() + t->next;
  t->next += t->out.count;
  *reinterpret_cast<_VgwStreamReadOut**>(out) = &t->out;
  return 0;
}

// Characters cut by the ends of the gateway's chunks, at every size of
// chunk down to one byte: a map that reports the bytes a chunk leaves
// incomplete gets them at the front of the next chunk (no empty token
// for a chunk that is all held back); before another token or the end
// the held bytes go out alone, imported as a broken character ('?' per
// byte). A map without the method converts each chunk as it comes.
TEST(GatewayStyle, MultiByteMapJoinsCharactersCutByChunkEnds) {
  const std::string word = std::string("a\xc3\xa9x\xe2\x82\xac") + kGrin + "z";
  const std::string word_in = std::string("a\x82x&#x20AC;") + kGrinRef + "z";
  struct Case {
    const char* map;
    std::vector<std::pair<std::string, int>> parts;  // (text, chunk size); -1: a 301 token
    std::string want;  // "|" between the tokens handed out; empty: word_in, however cut
  };
  const Case cases[] = {
      {"CMapTestEntry", {{word, 1}}, ""},
      {"CMapTestEntry", {{word, 2}}, ""},
      {"CMapTestEntry", {{word, 3}}, ""},
      {"CMapTestEntry", {{word, 5}}, ""},
      {"CMapTestEntry", {{"ab\xf0\x9f", 2}}, "ab|??"},                           // cut at the end
      {"CMapTestEntry", {{"a\xc3", 2}, {"x", -1}, {"\xa9z", 2}}, "a|?|301|?z"},  // before a token
      {"CMapNoTailEntry", {{"a\xc3\xa9", 2}}, "a?|?"},
      {"CMapNoTailEntry", {{word, 0}}, word_in},
  };
  for (const Case& c : cases) {
    Tokens toks;
    for (const auto& [text, n] : c.parts)
      n < 0 ? toks.Add(text, 0, 301) : toks.Add(text, size_t(n));
    std::string want = c.want.empty() ? word_in : c.want;
    SCOPED_TRACE(std::string(c.map) + " " + want);
    FakeColl f;
    _ZelSessionDefineGatewayArg a{};
    ZelRecInit(&a);
    a.appdata = &toks;
    a.name = "TokensGw";
    a.stream_new = reinterpret_cast<ZelAnyFn>(TokensNew);
    a.stream_read = reinterpret_cast<ZelAnyFn>(TokensRead);
    a.stream_free = reinterpret_cast<ZelAnyFn>(ChunkFree);
    ASSERT_EQ(IZelSessionDefineGateway(f.gsv(), &f.session, &a), 0);
    std::string map = "DLL:" ZEL_TEST_BINDIR "/testdll/gwtest.so:" + std::string(c.map);
    f.dir.Write("style.vgw", "$control: 1\ngateway:\n*dda: TokensGw\n*charmap: \"" + map + "\"\n");
    Gw gw(f, f.dir.P("style.vgw").c_str());
    ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
    Streamed st = Stream(f, gw.t, "doc", 100);
    EXPECT_EQ(st.rc, 0);
    std::string got;
    size_t at = 0, text = 0;
    for (int kind : st.kinds) {
      if (kind == -1) break;
      if (!got.empty()) got += "|";
      if (kind != VGW_TOKEN_TEXT) {
        got += std::to_string(kind);
        continue;
      }
      long n = st.lengths[text++];
      EXPECT_GT(n, 0);
      got += st.text.substr(at, size_t(n));
      at += size_t(n);
    }
    if (c.want.empty()) got.erase(std::remove(got.begin(), got.end(), '|'), got.end());
    EXPECT_EQ(got, want);
  }
}

TEST(GatewayStyle, CopyLinesFillDocumentFieldsFromTheKeyRow) {
  FakeColl f;
  f.dir.Write("a.txt", "hello gateway");
  f.dir.Write("style.vgw",
              "$control: 1\ngateway:\n*table: DOCUMENTS\n"
              "**copy: VgwFile TITLE\n**copy: VgwPath NoSuchField\n");
  Gw gw(f, f.dir.P("style.vgw").c_str());
  ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
  f.coll.vgw_session = gw.s;
  f.coll.vgw_table = gw.t;
  std::string style = std::string(ZEL_TEST_FIXTURES) + "/collections/style/style";
  std::string part = f.dir.P("parts/00000001");
  VDB* db = nullptr;
  ASSERT_EQ(DBGEN_mkddd(f.gsv(), style.c_str(), part.c_str(), &db), 0) << f.k.log.Text();
  int key = VDBN_id(f.gsv(), db, "ZelVgwKey"), title = VDBN_id(f.gsv(), db, "TITLE");
  std::string there = f.dir.P("a.txt"), gone = f.dir.P("gone.txt");
  ASSERT_EQ(VDBF_write_string(f.gsv(), db, key, 0, there.c_str()), 0);
  ASSERT_EQ(VDBF_write_string(f.gsv(), db, key, 1, gone.c_str()), 0);
  ASSERT_EQ(VDBF_write_string(f.gsv(), db, title, 1, "stale title"), 0);
  ASSERT_EQ(VDBF_write_string(f.gsv(), db, key, 2, ""), 0);
  ASSERT_EQ(VDBF_write_string(f.gsv(), db, title, 2, "kept"), 0);
  auto title_of = [&](long doc) {
    char buf[600] = {};
    VDBF_read_printed(f.gsv(), db, title, doc, buf, sizeof buf - 1, 0);
    return std::string(buf);
  };
  for (long doc = 0; doc < 3; doc++) EXPECT_EQ(VgwCopyFields(f.gsv(), &f.coll, db, doc), 0);
  EXPECT_EQ(title_of(0), "hello gateway");
  EXPECT_EQ(title_of(1), "");      // no row: blanked
  EXPECT_EQ(title_of(2), "kept");  // no key: untouched
  f.coll.vgw_session = nullptr;
  f.coll.vgw_table = nullptr;
  VDB_destroy(f.gsv(), db);
}

TEST(GatewayStyle, BadStyleFailsTheSession) {
  const char* texts[] = {
      "gateway:\n*no_such_keyword: 1\n",
      "gateway:\n*table: OTHER\n",
      "gateway:\n*config: onlyone\n",
  };
  for (const char* text : texts) {
    FakeColl f;
    f.dir.Write("style.vgw", std::string("$control: 1\n") + text);
    VgwSession* s = reinterpret_cast<VgwSession*>(&f);
    EXPECT_EQ(VgwSessionNew(&f.session, &s, f.dir.P("style.vgw").c_str(), nullptr, &f.coll, 1), -2)
        << text;
    EXPECT_EQ(s, nullptr);
  }
}

TEST(LibraryGateway, BindsBySpecString) {
  FakeColl f;
  std::string spec = "DLL:" ZEL_TEST_BINDIR "/testdll/gwtest.so:GwTestEntry";
  f.dir.Write("style.vgw", "$control: 1\ngateway:\n*dda: \"" + spec + "\"\n");
  Gw gw(f, f.dir.P("style.vgw").c_str());
  ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
  Streamed s = Stream(f, gw.t, "any");
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.text, "from the library");
  // The same library by a name the registry does not know falls back.
  Gw other(f, nullptr, "DLL:" ZEL_TEST_BINDIR "/testdll/gwtest.so:NoEntry");
  EXPECT_EQ(other.rc, VGW_FALLBACK);
}

// The public call's guard, on a real instance.
TEST(DefineGateway, GuardChecksSessionAndRecord) {
  apitest::Sink sink;
  _ZelSessionNewArg na = apitest::NewArg(&sink);
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &na), 0);
  App app{ZelSessionGetGsv(s)};
  _ZelSessionDefineGatewayArg a = DefineArg(&app, nullptr);
  EXPECT_EQ(ZelSessionDefineGateway(nullptr, &a), -11);
  EXPECT_EQ(ZelSessionDefineGateway(s, &a), -13);
  a.name = "AppGw";
  a.h.size = 8;
  EXPECT_EQ(ZelSessionDefineGateway(s, &a), -10);
  a.h.size = sizeof a;
  EXPECT_EQ(ZelSessionDefineGateway(s, &a), 0);
  EXPECT_EQ(ZelSessionFree(s), 0);
}

}  // namespace
