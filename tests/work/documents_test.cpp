// Documents added, updated and deleted through the work machinery, and
// their fields as searches then read them: a collection of a title, a
// number and a date beside the key, filled from bulk files, served to
// idle through ZelService, searched and read back in the same session.
#include "engine/api/zelsearch.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const std::string kFieldStyle = std::string(ZEL_TEST_FIXTURES) + "/fields/style";
const int kIndexing = 0x22;
const int kOptimising = 0x4;

struct Fielded {
  colltest::Engine e;
  ZelCollectionRec* c = nullptr;
  std::string path;
  Fielded() {
    path = e.P("c");
    _ZelCollectionOpenArg a = colltest::OpenArg(path, true, &kFieldStyle);
    EXPECT_GE(ZelCollectionOpen(e.s, &c, &a), 0);
    if (c) {
      EXPECT_EQ(ZelIdxSetSvcLevel(c, kIndexing), 0);
    }
  }
  // A document file holding "common" and `words`; its key.
  std::string Doc(const std::string& name, const std::string& words) {
    fs::create_directories(e.P("docs"));
    std::string k = e.P("docs/" + name);
    Spit(k, "common " + words + "\n");
    return k;
  }
  // Bulk work of records (key, field lines), written to a new file.
  int Bulk(uint32_t type, const std::vector<std::pair<std::string, std::string>>& recs) {
    std::string file = e.P("bulk" + std::to_string(bulks++)), text;
    for (const auto& [key, fields] : recs)
      text += "ZelVgwKey: \"" + key + "\"\n" + fields + "<<EOD>>\n";
    Spit(file, text);
    return SubmitQueued(c, type, {file});
  }
  int Submit(uint32_t type, const std::vector<std::string>& items) {
    return SubmitQueued(c, type, items);
  }
  // ZelService until it says idle: the calls made, -1 when it never does.
  int Serve() {
    for (int i = 0; i < 60; i++) {
      c->svc_stamp = 0;
      if (ZelService(e.s) == 1) return i;
    }
    return -1;
  }
  std::vector<long> Parts() {
    std::vector<long> v;
    for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next) v.push_back(long(p->number));
    return v;
  }
  // The documents `query` finds, sorted by `sort`: their `fields`
  // joined by '|', one string a document ("<failed>" when a call fails).
  std::vector<std::string> Rows(const std::string& query, const char* sort = nullptr,
                                std::vector<const char*> fields = {"TITLE", "PRICE"}) {
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = query.c_str();
    a.sort = sort;
    a.max_docs = 1000;
    ZelSearchRec* s = nullptr;
    if (ZelSearchNew(e.s, &s, &a) != 0) return {"<failed>"};
    int n = 0;
    uint32_t id = 0;
    while (ZelSearchNthToDocId(s, n, &id, nullptr) == 0) n++;
    std::vector<std::string> out;
    if (n) {
      _ZelDocReadBatchArg b{};
      ZelRecInit(&b);
      b.search = s;
      b.count = n;
      b.nfields = uint16_t(fields.size());
      b.fields = fields.data();
      _ZelDocReadBatchOut* o = nullptr;
      if (ZelDocReadBatch(e.s, &b, &o) != 0 || !o) {
        out.push_back("<failed>");
      } else {
        for (int i = 0; i < o->ndocs; i++) {
          std::string row;
          for (int j = 0; j < o->nfields; j++)
            row += (j ? "|" : "") + std::string(o->values[i * o->nfields + j]);
          out.push_back(row);
        }
      }
      if (o) ZelDocReadBatchFree(o);
    }
    ZelSearchFree(s);
    return out;
  }
  int Hits(const std::string& query) { return SearchHits(e.s, query); }
  int bulks = 0;
};

using Rows = std::vector<std::string>;

// A merge, a squeeze or a defragmentation replaces partitions under the
// open handle: the session that ran it still reads every document's
// fields, and its later deletes and updates by key reach the documents
// in the partition that took the old ones' place.
TEST(Documents, APartitionReplacedByMaintenanceKeepsItsDocumentsReachable) {
  enum Kind { kMerge, kSqueeze, kDefrag };
  for (Kind kind : {kMerge, kSqueeze, kDefrag}) {
    SCOPED_TRACE(kind == kMerge ? "merge" : kind == kSqueeze ? "squeeze" : "defragment");
    Fielded x;
    ASSERT_TRUE(x.c);
    std::string k1 = x.Doc("k1", "alpha"), k2 = x.Doc("k2", "beta"), k3 = x.Doc("k3", "gamma");
    ASSERT_EQ(x.Bulk(ZEL_SUBMIT_BULK_INSERT, {{k1, "TITLE: one\nPRICE: 1\n"},
                                              {k2, "TITLE: two\nPRICE: 2\n"}}),
              0);
    ASSERT_GE(x.Serve(), 0);
    std::string gone = x.Doc("gone", "delta");
    ASSERT_EQ(x.Bulk(ZEL_SUBMIT_BULK_INSERT, {{gone, "TITLE: gone\n"},
                                              {k3, "TITLE: three\nPRICE: 3\n"}}),
              0);
    ASSERT_GE(x.Serve(), 0);
    ASSERT_EQ(x.Submit(ZEL_SUBMIT_DELETE, {gone}), 0);
    ASSERT_GE(x.Serve(), 0);
    std::vector<long> before = x.Parts();
    ASSERT_EQ(before.size(), 2u);

    x.c->mode->merge_parts = kind == kMerge;
    x.c->mode->merge_fully = 1;
    x.c->mode->merge_mindocs = 0;
    x.c->mode->minparts = x.c->mode->goalparts = 2;
    x.c->mode->compress_deleted = kind == kSqueeze;
    x.c->mode->defragment = kind == kDefrag;
    x.c->mode->maintenance_interval = 0;
    ASSERT_EQ(ZelIdxSetSvcLevel(x.c, kIndexing | kOptimising), 0);
    ASSERT_GE(x.Serve(), 0);
    ASSERT_NE(x.Parts(), before);
    ASSERT_EQ(ZelIdxSetSvcLevel(x.c, kIndexing), 0);

    EXPECT_EQ(x.Rows("common", "PRICE asc"), (Rows{"one|1", "two|2", "three|3"}));
    ASSERT_EQ(x.Bulk(ZEL_SUBMIT_BULK_UPDATE, {{k2, "TITLE: deux\nPRICE: 22\n"}}), 0);
    ASSERT_GE(x.Serve(), 0);
    ASSERT_EQ(x.Submit(ZEL_SUBMIT_DELETE, {k1}), 0);
    ASSERT_GE(x.Serve(), 0);
    EXPECT_EQ(x.Rows("common", "PRICE asc"), (Rows{"three|3", "deux|22"}));
    EXPECT_EQ(x.Hits("alpha"), 0);
  }
}

// Keys are names of files, and a file system tells "A.txt" from "a.txt",
// and two long names by what follows their first 255 bytes: updating or
// deleting one document (by its id) leaves the other alone, in one
// partition or in two.
TEST(Documents, KeysThatDifferOnlyInCaseOrPastTheirPrefixAreTwoDocuments) {
  const std::string kLong(300, 'n');
  struct Case {
    const char* what;
    std::string one, other;
    bool one_partition;
  };
  for (const Case& t : {Case{"case, one partition", "A.txt", "a.txt", true},
                        Case{"case, two partitions", "B.txt", "b.txt", false},
                        Case{"past the prefix", kLong + "-one", kLong + "-two", true}}) {
    SCOPED_TRACE(t.what);
    Fielded x;
    ASSERT_TRUE(x.c);
    auto rec = [&](const std::string& key, const std::string& file) {
      return std::make_pair(key, "DOC_FN: " + file + "\n");
    };
    std::string first = x.Doc("1", "first"), second = x.Doc("2", "second"),
                renewed = x.Doc("3", "renewed");
    if (t.one_partition) {
      ASSERT_EQ(x.Bulk(ZEL_SUBMIT_BULK_INSERT, {rec(t.one, first), rec(t.other, second)}), 0);
    } else {
      ASSERT_EQ(x.Bulk(ZEL_SUBMIT_BULK_INSERT, {rec(t.one, first)}), 0);
      ASSERT_GE(x.Serve(), 0);
      ASSERT_EQ(x.Bulk(ZEL_SUBMIT_BULK_INSERT, {rec(t.other, second)}), 0);
    }
    ASSERT_GE(x.Serve(), 0);
    ASSERT_EQ(x.Hits("common"), 2);
    ASSERT_EQ(x.Bulk(ZEL_SUBMIT_BULK_UPDATE, {rec(t.other, renewed)}), 0);
    ASSERT_GE(x.Serve(), 0);
    EXPECT_EQ(x.Hits("first"), 1);
    EXPECT_EQ(x.Hits("second"), 0);
    EXPECT_EQ(x.Hits("renewed"), 1);
    _ZelDocMapArg m{};
    ZelRecInit(&m);
    m.key = t.one.c_str();
    _ZelDocMapOut* o = nullptr;
    ASSERT_EQ(ZelDocMap(x.e.s, &m, &o), 0);
    _ZelDocDeleteArg d{};
    ZelRecInit(&d);
    d.count = 1;
    d.ids = &o->id;
    EXPECT_EQ(ZelDocDelete(x.e.s, &d), 0);
    ZelDocMapFree(o);
    ASSERT_GE(x.Serve(), 0);
    EXPECT_EQ(x.Hits("first"), 0);
    EXPECT_EQ(x.Hits("renewed"), 1);
    EXPECT_EQ(x.Hits("common"), 1);
  }
}

}  // namespace
