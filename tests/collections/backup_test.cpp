// Backups and file lists of collections indexed through the public
// interface with each shipped style: the copy that ZelAdminBackup makes
// finds what the original finds, and ZelCollectionFiles lists every file
// of the collection's partitions (the word index's separate data files
// among them).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zeladmin.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelsearch.h"
#include "tests/work/work_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = std::string(ZEL_TEST_FIXTURES) + "/../..";

const char* const kQueries[] = {"penguin", "glacier", "penguin <And> glacier", "krill",
                                "emperor", "nothinglikethis"};

std::vector<int> AllHits(ZelSessionRec* s) {
  std::vector<int> v;
  for (const char* q : kQueries) v.push_back(worktest::SearchHits(s, q));
  return v;
}

class BackupStyles : public ::testing::TestWithParam<const char*> {};

TEST_P(BackupStyles, TheCopyFindsWhatTheOriginalFindsAndTheListHoldsEveryPartitionFile) {
  colltest::Engine e;
  const std::string style = kSource + "/" + GetParam();
  std::string path = e.P("c");
  _ZelCollectionOpenArg a = colltest::OpenArg(path, true, &style);
  ZelCollectionRec* c = nullptr;
  ASSERT_GE(ZelCollectionOpen(e.s, &c, &a), 0);
  ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x22), 0);
  const char* texts[] = {"penguin glacier krill", "penguin emperor", "glacier ice",
                         "emperor penguin glacier"};
  std::vector<std::string> docs;
  for (size_t i = 0; i < std::size(texts); i++) {
    docs.push_back(e.P("d" + std::to_string(i) + ".txt"));
    std::ofstream(docs.back()) << texts[i] << "\n";
  }
  ASSERT_EQ(worktest::SubmitAndServe(e.s, c, docs), 0);
  std::vector<int> want = AllHits(e.s);
  ASSERT_EQ(want[0], 3) << "the original is indexed";

  // The file list against the files of the partitions on disk.
  _ZelCollectionFilesArg fa{};
  fa.h = {uint16_t(sizeof fa), ZEL_REC_MAGIC, ZEL_REC_VERSION};
  fa.collection = c;
  fa.no_repair = ZEL_NO;
  _ZelCollectionFilesOut* list = nullptr;
  ASSERT_EQ(ZelCollectionFiles(c, &fa, &list), 0);
  std::set<std::string> listed(list->fixed, list->fixed + list->nfixed);
  ZelCollectionFilesFree(list);
  std::set<std::string> on_disk;
  for (ZelPddPart* p = c->parts; p; p = p->next) {
    char base[16];
    snprintf(base, sizeof base, "%8.8lu.", (unsigned long)p->number);
    for (const auto& f : fs::directory_iterator(path + "/parts"))
      if (f.path().filename().string().rfind(base, 0) == 0)
        on_disk.insert("parts/" + f.path().filename().string());
  }
  ASSERT_FALSE(on_disk.empty());
  for (const std::string& f : on_disk) EXPECT_TRUE(listed.count(f)) << f << " is not listed";

  // A backup, opened in another engine, finds the same.
  std::string target = e.P("copy");
  _ZelAdminBackupArg b{};
  b.h = {uint16_t(sizeof b), ZEL_REC_MAGIC, ZEL_REC_VERSION};
  b.collection = c;
  b.target = target.c_str();
  b.create = ZEL_YES;
  b.replace = ZEL_NO;
  b.when = ZEL_NO;
  ASSERT_EQ(ZelAdminBackup(e.s, &b), 0);
  colltest::Engine r;
  _ZelCollectionOpenArg ra = colltest::OpenArg(target);
  ZelCollectionRec* copy = nullptr;
  ASSERT_EQ(ZelCollectionOpen(r.s, &copy, &ra), 0);
  EXPECT_EQ(AllHits(r.s), want);
}

INSTANTIATE_TEST_SUITE_P(Shipped, BackupStyles,
                         // (the collections fixture's style indexes no
                         // document files: its tests write partitions)
                         ::testing::Values("tools/docstyle", "bench/style",
                                           "tests/fixtures/maint/style"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '/', '_');
                           return n;
                         });

}  // namespace
