// Field access over gateway columns and the document-list type
// "SrvSesKey", over the file-system gateway of a fake collection.
#include <gtest/gtest.h>

#include <string>

#include "engine/api/tests/coll_fixture.h"
#include "engine/api/zelvgw.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/index/dstr.h"

using colltest::FakeColl;

namespace {

// The fake collection with its "DOCUMENTS" table over the file-system
// gateway, listed in the engine so session document ids find it.
struct GwColl {
  FakeColl f;
  VgwSession* s = nullptr;
  void* items[1] = {&f.coll};
  Dlst* ses = nullptr;
  GwColl() {
    EXPECT_EQ(VgwSessionNew(&f.session, &s, nullptr, nullptr, &f.coll, 1), 0) << f.k.log.Text();
    EXPECT_EQ(VgwTableNew(f.gsv(), s, &f.coll.vgw_table, "DOCUMENTS"), 0);
    f.engine.coll_array = {1, 1, items};
    EXPECT_EQ(DlstSrvPkgInit(f.gsv()), 0);
    ses = DlstLookup(f.gsv(), DLST_T_SESKEY);
    if (ses) ses->user = reinterpret_cast<intptr_t>(&f.engine);
  }
  ~GwColl() {
    f.engine.coll_array = {};
    VgwTableFree(f.gsv(), f.coll.vgw_table);
    VgwSessionFree(f.gsv(), s);
  }
  _GsvRec* gsv() { return f.gsv(); }
  // Gateway access by the caller's key; the printed result in `text`.
  int Access(const char* key, const char* field, int mode, std::string* text = nullptr,
             const char* value = nullptr, int len = 600) {
    char buf[600] = "unset";
    DlstAccess a{};
    a.buf = buf;
    a.len = len;
    a.text = value;
    int rc = VgwUtlAccess(gsv(), ses, 1, &f.coll, key, field, mode, &a);
    if (text) *text = buf;
    last = a;
    return rc;
  }
  DlstAccess last{};
};

TEST(GatewayFieldAccess, ReadsWritesAndStreamsByKey) {
  GwColl g;
  ASSERT_NE(g.ses, nullptr);
  g.f.dir.Write("doc.txt", "first body of the document");
  std::string doc = g.f.dir.P("doc.txt"), got;

  EXPECT_EQ(g.Access(doc.c_str(), "vgwpath", DLST_A_RDPRN, &got), 0);
  EXPECT_EQ(got, doc);
  EXPECT_EQ(g.Access(doc.c_str(), "VgwFile", DLST_A_TYPERD, &got), 0);
  EXPECT_EQ(got, "first body of the document");
  EXPECT_EQ(g.last.ftype, 2);
  EXPECT_EQ(g.Access(doc.c_str(), "VgwFile", DLST_A_RDPRN, &got, nullptr, 6), 0);
  EXPECT_EQ(got, "first");  // truncated to the buffer, NUL-ended

  EXPECT_EQ(g.Access(doc.c_str(), "VgwFile", DLST_A_WRPRN, nullptr, "short"), 0);
  EXPECT_EQ(zeltest::Slurp(doc), "short");
  EXPECT_EQ(g.Access(doc.c_str(), "VgwPath", DLST_A_WRPRN, nullptr, "/elsewhere"), -2);

  ASSERT_EQ(g.Access(doc.c_str(), "VgwFile", DLST_A_STREAM), 0);
  Dstr* d = nullptr;
  ASSERT_EQ(dstrFNameFromStream(g.gsv(), &d, static_cast<Dstr*>(g.last.stream), nullptr), 0);
  std::string name;
  for (int c; (c = DSTR_getc(g.gsv(), d)) >= 0 && name.size() < 4096;) name += char(c);
  EXPECT_EQ(zeltest::Slurp(name), "short");
  EXPECT_EQ(DSTR_destroy(g.gsv(), d), 0);
}

TEST(GatewayFieldAccess, ModesWithoutKeyAndRefusals) {
  GwColl g;
  std::string got;
  EXPECT_EQ(g.Access(nullptr, "VgwPath", DLST_A_FTYPE), 0);
  EXPECT_EQ(g.last.ftype, 2);
  EXPECT_EQ(g.Access(nullptr, "VgwPath", DLST_A_SIZE), 257);
  EXPECT_EQ(g.Access(nullptr, "VgwFile", DLST_A_DSPFNAME, &got, nullptr, 10), 0);
  EXPECT_EQ(got, "<<KorvelF");
  // Raw and integer access, an unknown column, a mode past the last, no
  // gateway table: -2, nothing written.
  for (int mode :
       {int(DLST_A_RDINT), int(DLST_A_WRINT), int(DLST_A_RDRAW), int(DLST_A_WRRAW), 11, -1}) {
    EXPECT_EQ(g.Access("/tmp/x", "VgwPath", mode, &got), -2) << mode;
    EXPECT_EQ(got, "unset") << mode;
  }
  EXPECT_EQ(g.Access("/tmp/x", "NoSuchColumn", DLST_A_RDPRN, &got), -2);
  EXPECT_EQ(got, "unset");
  VgwTable* t = g.f.coll.vgw_table;
  g.f.coll.vgw_table = nullptr;
  EXPECT_EQ(g.Access("/tmp/x", "VgwPath", DLST_A_FTYPE), -2);
  g.f.coll.vgw_table = t;
}

TEST(SrvSesKeyList, GatewayColumnsGoToTheGatewayOthersToStorage) {
  GwColl g;
  ASSERT_NE(g.ses, nullptr);
  EXPECT_EQ(DlstGetType(g.gsv(), g.ses), DLST_T_SESKEY);
  const int32_t doc = 5;  // collection 1, session document 5
  EXPECT_EQ(DlstEntFtype(g.gsv(), g.ses, doc, "VGWFILE"), 2);
  EXPECT_EQ(DlstEntSize(g.gsv(), g.ses, doc, "VgwPath"), 257);
  char buf[40] = "";
  EXPECT_EQ(DlstEntDspFname(g.gsv(), g.ses, doc, "VgwFile", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, kZelFNameVgwStream);
  char raw[8];
  EXPECT_EQ(DlstEntRdRaw(g.gsv(), g.ses, doc, "VgwPath", raw, sizeof raw), -2);
  // No partition holds the document: fields of storage, the key of a
  // printed read and list fields all fail cleanly.
  EXPECT_EQ(DlstEntRdPrn(g.gsv(), g.ses, doc, "VgwPath", buf, sizeof buf, 0), -2);
  EXPECT_EQ(DlstEntRdPrn(g.gsv(), g.ses, doc, "TITLE", buf, sizeof buf, 0), -2);
  EXPECT_EQ(DlstEntRdPrn(g.gsv(), g.ses, doc, "$score", buf, sizeof buf, 0), -2);
  // A document id of a collection that is not open.
  EXPECT_EQ(DlstEntFtype(g.gsv(), g.ses, (7 << 24) | 5, "VgwFile"), 0);  // 0: failed
  int32_t base = -1;
  EXPECT_EQ(DlstFind(g.gsv(), g.ses, 0, &base), -2);
  EXPECT_EQ(DlstFind(g.gsv(), g.ses, 9, &base), 0);
  EXPECT_EQ(base, 9);
  Dstr* d = nullptr;
  EXPECT_EQ(DstrFNameVgwCreate(g.gsv(), &d, g.ses, doc, "TITLE"), -2);
  EXPECT_EQ(d, nullptr);
}

TEST(SrvSesKeyList, ListFieldsGoToTheDocumentFields) {
  GwColl g;
  ASSERT_NE(g.ses, nullptr);
  char name[16] = "$score";
  DfldBinding b{};
  b.kind = DFLD_KIND_STORED;
  b.width = 8;
  ASSERT_EQ(DfldBind(g.gsv(), name, &b), 0) << g.f.k.log.Text();
  EXPECT_EQ(DlstEntWrInt(g.gsv(), g.ses, 5, "$score", 42), 0);
  char buf[16] = "";
  EXPECT_EQ(DlstEntRdPrn(g.gsv(), g.ses, 5, "$score", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "042");
  const unsigned char scores[4] = {0, 7, 0, 100};
  EXPECT_EQ(DlstRngWrInt(g.gsv(), g.ses, 6, 4, "$score", scores, 8), 0);
  unsigned char bits = 0;
  EXPECT_EQ(DlstRngRdInt(g.gsv(), g.ses, 5, 5, "$score", &bits, 1), 0);
  EXPECT_EQ(bits, 0x15) << "documents 5, 7 and 9 hold values";
  EXPECT_EQ(DlstEntRdPrn(g.gsv(), g.ses, 5, "#0001", buf, sizeof buf, 0), -2) << "no such field";
  DfldPkgDestroy(g.gsv());
}

TEST(GatewayDocRead, RefusesAStaleOrForeignReference) {
  GwColl g;
  VgwDocRef ref{VGW_DOCREF_MAGIC, g.gsv(), g.ses, 5, &g.f.coll};
  char buf[16] = "x";
  EXPECT_EQ(ZelVgwDocRead(nullptr, "TITLE", buf, sizeof buf), -11);
  int foreign[8] = {};
  EXPECT_EQ(ZelVgwDocRead(foreign, "TITLE", buf, sizeof buf), -11);
  g.f.engine.terminated = 1;
  EXPECT_EQ(ZelVgwDocRead(&ref, "TITLE", buf, sizeof buf), -21);
  g.f.engine.terminated = 0;
  // A live reference reaches the list: the entry has no stored fields.
  EXPECT_EQ(ZelVgwDocRead(&ref, reinterpret_cast<const char*>(~uintptr_t(0)), buf, sizeof buf), -2);
  EXPECT_STREQ(buf, "");
}

}  // namespace
