// Document streams over gateway entries: the gateway stream read through
// the document streams, and the file-name stream that copies it into a
// temporary file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/tests/coll_fixture.h"
#include "engine/api/zelvgw.h"
#include "engine/base/structs/arr.h"
#include "engine/index/dstr.h"

using colltest::FakeColl;

namespace {

// A gateway session and table over the fake collection.
struct Gw {
  FakeColl& f;
  VgwSession* s = nullptr;
  VgwTable* t = nullptr;
  int rc = -99;
  explicit Gw(FakeColl& fc, const char* style = nullptr) : f(fc) {
    rc = VgwSessionNew(&f.session, &s, style, nullptr, &f.coll, 1);
    if (rc >= 0 && VgwTableNew(f.gsv(), s, &t, "DOCUMENTS") < 0) rc = -100;
  }
  ~Gw() {
    VgwTableFree(f.gsv(), t);
    VgwSessionFree(f.gsv(), s);
  }
  Dstr* Open(const char* key) {
    _VgwStreamNewArg a{};
    a.owner = &f.coll;
    a.field = "DOC";
    a.key = key;
    Dstr* d = nullptr;
    EXPECT_EQ(DstrVgwCreate(f.gsv(), &d, t, &a), 0) << f.k.log.Text();
    return d;
  }
};

// Reads a stream's bytes to the end (at most `limit` items).
std::string ReadAll(_GsvRec* gsv, Dstr* d, int limit = 100000) {
  std::string out;
  for (int i = 0; i < limit; i++) {
    int c = DSTR_getc(gsv, d);
    if (c < 0) break;
    if (c < 256) out += char(c);
  }
  return out;
}

TEST(GatewayStream, FallbackGivesOneEndTokenThenStops) {
  FakeColl f;
  f.dir.Write("style.vgw", "$control: 1\ngateway:\n*dda: NoSuchGateway\n");
  Gw gw(f, f.dir.P("style.vgw").c_str());
  ASSERT_EQ(gw.rc, VGW_FALLBACK);
  Dstr* d = gw.Open("doc-1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(DSTR_getc(f.gsv(), d), DSTR_EOF);
  EXPECT_TRUE(f.k.log.Saw(MC_WARNING, -26238));
  EXPECT_EQ(DSTR_destroy(f.gsv(), d), 0);
}

TEST(FileNameStream, CopiesTheDocumentAndDeletesTheCopy) {
  FakeColl f;
  std::string body;
  for (int i = 0; i < 1000; i++) body += char('a' + i % 26);
  f.dir.Write("doc.txt", body);
  Gw gw(f);
  ASSERT_EQ(gw.rc, 0);
  Dstr* name_stream = nullptr;
  ASSERT_EQ(
      dstrFNameFromStream(f.gsv(), &name_stream, gw.Open(f.dir.P("doc.txt").c_str()), nullptr), 0);
  EXPECT_EQ(name_stream->kind, DSTR_FNAMEVGW);
  std::string name = ReadAll(f.gsv(), name_stream);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(zeltest::Slurp(name), body);
  EXPECT_EQ(DSTR_init(f.gsv(), name_stream, nullptr), -2);  // cannot restart
  EXPECT_EQ(DSTR_destroy(f.gsv(), name_stream), 0);
  EXPECT_FALSE(std::filesystem::exists(name));
}

// The file-system gateway reads a document in chunks of 512 bytes with no
// regard to characters. Through a map whose gateway side is UTF-8 (the
// test library's), a document whose characters straddle every chunk end,
// at each offset within a character, copies whole: each character imports
// once, as it would uncut.
TEST(FileNameStream, CharactersCutByChunkEndsImportWhole) {
  struct Char {
    std::string utf8, engine;
  };
  const Char chars[] = {{"\xc3\xa9", "\x82"},                // e-acute
                        {"\xe2\x82\xac", "&#x20AC;"},        // euro sign
                        {"\xf0\x9f\x98\x80", "&#x1F600;"}};  // grinning face
  const int kChunk = 512;
  FakeColl f;
  std::string map = "DLL:" ZEL_TEST_BINDIR "/testdll/gwtest.so:CMapTestEntry";
  f.dir.Write("style.vgw", "$control: 1\ngateway:\n*charmap: \"" + map + "\"\n");
  Gw gw(f, f.dir.P("style.vgw").c_str());
  ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
  for (const Char& c : chars) {
    const int len = int(c.utf8.size());
    for (int cut = 1; cut < len; cut++) {  // bytes of the character before the chunk end
      std::string doc(size_t(kChunk - cut), 'a'), want = doc;
      for (int i = 0; i < 3; i++) {
        std::string pad(size_t(kChunk - len), char('b' + i));
        doc += c.utf8 + pad;
        want += c.engine + pad;
      }
      f.dir.Write("doc.txt", doc);
      Dstr* d = nullptr;
      ASSERT_EQ(dstrFNameFromStream(f.gsv(), &d, gw.Open(f.dir.P("doc.txt").c_str()), nullptr), 0);
      std::string name = ReadAll(f.gsv(), d);
      EXPECT_EQ(zeltest::Slurp(name), want) << len << "-byte character cut after " << cut;
      EXPECT_EQ(DSTR_destroy(f.gsv(), d), 0);
    }
  }
}

// An application gateway whose stream hands out text, an embedded
// object and text again.
const char kObj[] = "xyz";
_ZelToken g_tokens[3] = {
    {DSTR_TOK_CHUNK, {2, intptr_t("ab"), 0, 0}},
    {DSTR_TOK_FIELD, {intptr_t("obj"), 7, 3, intptr_t(kObj)}},
    {DSTR_TOK_CHUNK, {0, intptr_t("cd"), 0, 0}},
};
_VgwStreamReadOut g_batch = {
    {sizeof(_VgwStreamReadOut), ZEL_REC_MAGIC, ZEL_REC_VERSION}, 0, 3, g_tokens};
_VgwStreamReadOut g_end = {
    {sizeof(_VgwStreamReadOut), ZEL_REC_MAGIC, ZEL_REC_VERSION}, 0, 0, nullptr};
int ObjStreamNew(intptr_t, intptr_t, intptr_t st, intptr_t) {
  reinterpret_cast<VgwStream*>(st)->handle = new int(0);
  return 0;
}
int ObjStreamRead(intptr_t, intptr_t h, intptr_t out) {
  int* reads = reinterpret_cast<int*>(h);
  *reinterpret_cast<_VgwStreamReadOut**>(out) = (*reads)++ ? &g_end : &g_batch;
  return 0;
}
int ObjStreamFree(intptr_t, intptr_t h) {
  delete reinterpret_cast<int*>(h);
  return 0;
}

TEST(FileNameStream, EmbeddedObjectsGoToTheQueue) {
  FakeColl f;
  _ZelSessionDefineGatewayArg a{};
  ZelRecInit(&a);
  a.name = "ObjGw";
  a.stream_new = reinterpret_cast<ZelAnyFn>(ObjStreamNew);
  a.stream_read = reinterpret_cast<ZelAnyFn>(ObjStreamRead);
  a.stream_free = reinterpret_cast<ZelAnyFn>(ObjStreamFree);
  a.make_default = ZEL_YES;
  ASSERT_EQ(IZelSessionDefineGateway(f.gsv(), &f.session, &a), 0);
  Gw gw(f);
  ASSERT_EQ(gw.rc, 0);
  TokQueue* q = nullptr;
  ASSERT_EQ(TokQueueCreate(f.gsv(), &q, f.gsv()->heap0), 0);
  Dstr* d = nullptr;
  ASSERT_EQ(dstrFNameFromStream(f.gsv(), &d, gw.Open("k"), q), 0);
  std::string name = ReadAll(f.gsv(), d);
  EXPECT_EQ(zeltest::Slurp(name), "abcd");
  int kind = 0;
  void* value = nullptr;
  ASSERT_EQ(TokQueueGet(q, &kind, &value), 0);
  EXPECT_EQ(kind, DSTR_TOK_FIELD);
  auto* field = static_cast<DstrField*>(value);
  EXPECT_STREQ(field->name, "obj");
  EXPECT_NE(field->name, reinterpret_cast<const char*>("obj"));  // a copy
  EXPECT_EQ(field->len, 3);
  EXPECT_EQ(std::string(field->text, 3), "xyz");
  EXPECT_EQ(TokQueueGet(q, &kind, &value), 1);
  TokQueueDestroy(q);
  EXPECT_EQ(DSTR_destroy(f.gsv(), d), 0);
}

// Tokens an application gateway may hand out with no text behind them: a
// text token without bytes, an embedded object without data, and one
// whose negative length says it carries a single value word, not bytes.
// The text tokens that have bytes still make the file; the objects are
// queued as they came, and nothing is read through the missing texts or
// the value word.
_ZelToken g_bare[5] = {
    {DSTR_TOK_CHUNK, {0, 0, 0, 0}},
    {DSTR_TOK_CHUNK, {2, intptr_t("ab"), 0, 0}},
    {DSTR_TOK_FIELD, {intptr_t("none"), 0, 0, 0}},
    {DSTR_TOK_FIELD, {intptr_t("word"), 0, -1, 0x1234}},
    {DSTR_TOK_CHUNK, {0, intptr_t("cd"), 0, 0}},
};
_VgwStreamReadOut g_bare_batch = {
    {sizeof(_VgwStreamReadOut), ZEL_REC_MAGIC, ZEL_REC_VERSION}, 0, 5, g_bare};
int BareStreamRead(intptr_t, intptr_t h, intptr_t out) {
  int* reads = reinterpret_cast<int*>(h);
  *reinterpret_cast<_VgwStreamReadOut**>(out) = (*reads)++ ? &g_end : &g_bare_batch;
  return 0;
}

// Read as they come and through a session character map (which converts
// every text but the value word).
class FileNameStreamBare : public ::testing::TestWithParam<bool> {};

TEST_P(FileNameStreamBare, TokensWithoutTextOrWithAValueWord) {
  FakeColl f;
  _ZelSessionDefineGatewayArg a{};
  ZelRecInit(&a);
  a.name = "BareGw";
  a.stream_new = reinterpret_cast<ZelAnyFn>(ObjStreamNew);
  a.stream_read = reinterpret_cast<ZelAnyFn>(BareStreamRead);
  a.stream_free = reinterpret_cast<ZelAnyFn>(ObjStreamFree);
  a.make_default = ZEL_YES;
  ASSERT_EQ(IZelSessionDefineGateway(f.gsv(), &f.session, &a), 0);
  std::string map = "DLL:" ZEL_TEST_BINDIR "/testdll/gwtest.so:CMapTestEntry";
  f.dir.Write("style.vgw", "$control: 1\ngateway:\n*charmap: \"" + map + "\"\n");
  Gw gw(f, GetParam() ? f.dir.P("style.vgw").c_str() : nullptr);
  ASSERT_EQ(gw.rc, 0) << f.k.log.Text();
  TokQueue* q = nullptr;
  ASSERT_EQ(TokQueueCreate(f.gsv(), &q, f.gsv()->heap0), 0);
  Dstr* d = nullptr;
  ASSERT_EQ(dstrFNameFromStream(f.gsv(), &d, gw.Open("k"), q), 0) << f.k.log.Text();
  std::string name = ReadAll(f.gsv(), d);
  EXPECT_EQ(zeltest::Slurp(name), "abcd");
  int kind = 0;
  void* value = nullptr;
  ASSERT_EQ(TokQueueGet(q, &kind, &value), 0);
  auto* field = static_cast<DstrField*>(value);
  EXPECT_STREQ(field->name, "none");
  EXPECT_EQ(field->len, 0);
  EXPECT_EQ(field->text, nullptr);
  ASSERT_EQ(TokQueueGet(q, &kind, &value), 0);
  field = static_cast<DstrField*>(value);
  EXPECT_STREQ(field->name, "word");
  EXPECT_EQ(field->len, -1);
  EXPECT_EQ(intptr_t(field->text), 0x1234);
  EXPECT_EQ(TokQueueGet(q, &kind, &value), 1);
  TokQueueDestroy(q);
  EXPECT_EQ(DSTR_destroy(f.gsv(), d), 0);
}
INSTANTIATE_TEST_SUITE_P(Map, FileNameStreamBare, ::testing::Bool());

TEST(FileNameStream, WithoutAListFailsCleanly) {
  FakeColl f;
  Dstr* d = reinterpret_cast<Dstr*>(&f);
  EXPECT_EQ(DstrFNameVgwCreate(f.gsv(), &d, nullptr, 0, "DOC"), -2);
  EXPECT_EQ(d, nullptr);
}

}  // namespace
