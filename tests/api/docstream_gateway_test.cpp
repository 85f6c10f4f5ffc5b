// Document streams over a collection opened through the public calls: a
// document whose display field is a column of the collection's gateway
// (the file-system gateway's "VgwFile") read back as text (stream modes 2
// and 3), the automatic filter fed from the gateway's own stream of the
// document since the field names no file; and reads that want no output.
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch_int.h"
#include "engine_e2e.h"
#include "one_partition.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kDocs = {
    {"a.html", "<html><body><p>An apple and another apple fell.</p></body></html>"},
    {"b.txt", "Plain text."},
};

// The documents' keys are bare file names: the gateway finds them from
// the folder they are in.
struct InFolder {
  std::string old;
  explicit InFolder(const std::string& dir) {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : ".";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InFolder() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

TEST(GatewayDisplayField, TextModesReadTheGatewaysStream) {
  e2e::Scratch dir;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
  e2e::OpenOnePartition(dir, &s, &c, kDocs);
  ASSERT_NE(s, nullptr);
  // HTML documents are displayed from the gateway's column, through the
  // automatic filter.
  dir.Write("c1/style/html.dft",
            "$control: 1\ndft:\n{\n  field: VgwFile\n  {\n    filter: \"auto\"\n  }\n}\n$$\n");
  InFolder in(dir.P("docs"));
  uint32_t id = e2e::IdOf(s, "a.html");
  ASSERT_NE(id, 0u);
  auto* list = static_cast<Dlst*>(s->engine->dlst_srvkey);
  char field[260] = "";
  ASSERT_EQ(zelDocDftStreamGetInfo(s->engine->gsv, list, id, field), 2) << "a filtered field";
  EXPECT_STREQ(field, "VgwFile");
  for (int32_t mode : {ZEL_DS_TEXT, ZEL_DS_TEXT_HITS}) {
    _ZelDocStreamNewArg a{};
    ZelRecInit(&a);
    a.mode = mode;
    a.id = id;
    ZelDocStreamRec* ds = nullptr;
    ASSERT_EQ(ZelDocStreamNew(s, &ds, &a), 0) << "mode " << mode;
    _ZelDocStreamReadArg r{};
    ZelRecInit(&r);
    std::string text;
    int rc = ZEL_RES_MORE;
    for (int reads = 0; rc == ZEL_RES_MORE && reads < 100; reads++) {
      _ZelDocStreamReadOut* o = nullptr;
      rc = ZelDocStreamRead(ds, &r, &o);
      ASSERT_NE(o, nullptr) << rc;
      for (uint32_t i = 0; i < o->count; i++)
        if (o->tokens[i].kind == ZEL_TOK_TEXT)
          text.append(reinterpret_cast<const char*>(o->tokens[i].w[1]), size_t(o->tokens[i].w[0]));
      ZelDocStreamReadFree(o);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_NE(text.find("An apple and another apple fell."), std::string::npos)
        << "mode " << mode << ": " << text;
    EXPECT_EQ(ZelDocStreamFree(ds), 0);
  }
  ZelSessionFree(s);
}

// The text of the tokens of reads of `limit` bytes until the end.
std::string ReadRest(ZelDocStreamRec* ds, int32_t limit) {
  _ZelDocStreamReadArg r{};
  ZelRecInit(&r);
  r.limit = limit;
  std::string text;
  int rc = ZEL_RES_MORE;
  for (int reads = 0; rc == ZEL_RES_MORE && reads < 1000; reads++) {
    _ZelDocStreamReadOut* o = nullptr;
    rc = ZelDocStreamRead(ds, &r, &o);
    if (!o) break;
    for (uint32_t i = 0; i < o->count; i++)
      if (o->tokens[i].kind != ZEL_TOK_END)
        text.append(reinterpret_cast<const char*>(o->tokens[i].w[1]), size_t(o->tokens[i].w[0]));
    ZelDocStreamReadFree(o);
  }
  EXPECT_EQ(rc, 0);
  return text;
}

// A read that wants no output (null out pointer) still moves the stream
// on: what it read is not given again.
TEST(DocStream, AReadWithoutOutputMovesOn) {
  e2e::Scratch dir;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
  e2e::OpenOnePartition(dir, &s, &c, {{"b.txt", "One apple among many words of a longer text."}});
  ASSERT_NE(s, nullptr);
  _ZelDocStreamNewArg a{};
  ZelRecInit(&a);
  a.id = e2e::IdOf(s, "b.txt");
  ASSERT_NE(a.id, 0u);
  ZelDocStreamRec *whole = nullptr, *skipped = nullptr;
  ASSERT_EQ(ZelDocStreamNew(s, &whole, &a), 0);
  ASSERT_EQ(ZelDocStreamNew(s, &skipped, &a), 0);
  std::string all = ReadRest(whole, 0);
  _ZelDocStreamReadArg r{};
  ZelRecInit(&r);
  r.limit = 8;
  EXPECT_EQ(ZelDocStreamRead(skipped, &r, nullptr), ZEL_ERR_POINTER) << "output wanted";
  r.no_output = ZEL_YES;
  EXPECT_EQ(ZelDocStreamRead(skipped, &r, nullptr), ZEL_RES_MORE);
  std::string rest = ReadRest(skipped, 0);
  ASSERT_LT(rest.size(), all.size());
  EXPECT_GT(rest.size(), 0u);
  EXPECT_EQ(all.substr(all.size() - rest.size()), rest);
  ZelDocStreamFree(whole);
  ZelDocStreamFree(skipped);
  ZelSessionFree(s);
}

}  // namespace
