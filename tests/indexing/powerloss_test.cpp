// Indexing against lost power, through the test file system of
// tests/support/faultfs.h (it keeps what was last synced and drops the
// rest, or a random part of it; a real SIGKILL never tests a missing
// fsync). Each table (zeltest::PowerLossTable) runs its operation once to
// count the mutating system calls, then again on a fresh copy of the old
// state for every count k, with the power lost right after the k-th call.
// Afterwards the old state or the new one must open whole;
// after the operation returned success it must be the new one:
//   - an inverter run: no word index, or the whole one;
//   - a partition descriptor made in create mode: no descriptor, or one
//     that lists the partition; a run after the loss then succeeds.
#include <filesystem>
#include <functional>

#include "engine/index/imdrv.h"
#include "tests/indexing/indexing.h"
#include "tests/support/faultfs.h"

namespace {

namespace fs = std::filesystem;
using idx::Doc;

const std::vector<Doc> kDocs = {
    {"a.txt", "The quick brown fox.\nJumps over the lazy dog.\n"},
    {"b.txt", "dog fox dog\n"},
    {"c.html", "<html><head><title>Hello</title></head><body><p>The dog.</p></body></html>"},
};

class PowerLoss : public idx::IndexingTest {
 protected:
  using Step = std::function<void(const std::string& root)>;
  using Op = std::function<int(const std::string& root)>;
  using Check = std::function<std::string(const std::string& root, bool done)>;

  // A fresh folder under the scratch folder for run `n`.
  std::string Root(long n) {
    std::string r = dir.P("run" + std::to_string(n));
    fs::create_directories(r);
    return r;
  }

  // The table of zeltest::PowerLossTable, each round in a fresh folder.
  void Table(const Step& setup, const Op& op, const Check& check) {
    long n = 0;
    std::string root;
    zeltest::PowerLossTable({[&](const zeltest::LossRound&) {
                               if (!root.empty()) fs::remove_all(root);
                               root = Root(n++);
                               setup(root);
                               return root;
                             },
                             [&](const zeltest::LossRound&) { return op(root); },
                             [&](const zeltest::LossRound& r) { return check(root, r.done); }});
  }

  // The inverter over the existing document data of `part` (a path).
  int Invert(const std::string& part) {
    VDB* ddd = nullptr;
    if (VDB_open(gsv, &ddd, (part + ".ddd").c_str(), VDB_OPEN_RW) < 0) return MSG_FAIL;
    FwiArgs a{};
    a.ddd = ddd;
    std::string did = part + ".did";
    a.did_path = did.c_str();
    int rc = IndexingTest::Invert(&a);
    if (VDB_close(gsv, ddd, rc == 0 ? unsigned(VCT_SYNC_COMMIT) : 0u) < 0) rc = MSG_FAIL;
    return rc;
  }

  // Builds partition <root>/p (document data and word index), then drops
  // the word index: the old state of an inverter run.
  void DocumentsOnly(const std::string& root) {
    std::string rel = fs::relative(root, dir.path()).string() + "/p";
    ASSERT_EQ(Build(rel, kDocs), 0) << k.log.Text();
    fs::remove(root + "/p.did");
  }
};

TEST_F(PowerLoss, InverterRunLeavesNoWordIndexOrTheWholeOne) {
  ASSERT_EQ(Build("ref", kDocs), 0) << k.log.Text();
  idx::Index ref = Load("ref");
  ASSERT_FALSE(ref.words.empty());
  Table([&](const std::string& root) { DocumentsOnly(root); },
        [&](const std::string& root) { return Invert(root + "/p"); },
        [&](const std::string& root, bool done) -> std::string {
          std::string rel = fs::relative(root, dir.path()).string() + "/p";
          VDB* ddd = nullptr;
          if (VDB_open(gsv, &ddd, (root + "/p.ddd").c_str(), 0) < 0)
            return "the document data does not open\n" + k.log.Text();
          VDB_close(gsv, ddd, 0);
          if (!fs::exists(root + "/p.did")) {
            if (done) return "the word index of a finished run is gone";
            // The run can be made again.
            if (Invert(root + "/p") != 0) return "a new run failed\n" + k.log.Text();
          }
          if (!(Load(rel) == ref)) return "the word index is not the whole one";
          return "";
        });
}

TEST_F(PowerLoss, DescriptorCreatedLeavesNoneOrTheWholeOne) {
  auto listed = [&](const std::string& root) -> std::string {
    std::string pdd = root + "/parts.pdd";
    if (!fs::exists(pdd)) return "<none>";
    VDB* db = nullptr;
    if (VDB_open(gsv, &db, pdd.c_str(), 0) < 0) return "<broken>";
    std::string s;
    int fid = VDBN_id_quiet(gsv, db, "_PDD_PARTPATH");
    for (long i = 0, n = fid >= 0 ? VDBF_num_entries(gsv, db, fid) : 0; i < n; i++) {
      char buf[300] = "";
      VDBF_read_printed(gsv, db, fid, i, buf, sizeof buf - 1, 0);
      s += fs::path(buf).filename().string() + ";";
    }
    VDB_close(gsv, db, 0);
    return s;
  };
  auto run = [&](const std::string& root) {
    std::string base = root + "/parts", part = root + "/parts/p";
    const char* add[] = {part.c_str(), nullptr};
    PrtiArgs a{};
    a.pdd = base.c_str();
    a.add_list = add;
    a.create = PRTI_CREATE;
    return PRTI_driver(gsv, &a);
  };
  Table(
      [&](const std::string& root) {
        fs::create_directories(root + "/parts");
        std::string rel = fs::relative(root, dir.path()).string() + "/parts/p";
        ASSERT_EQ(Build(rel, kDocs), 0) << k.log.Text();
      },
      run,
      [&](const std::string& root, bool done) -> std::string {
        std::string now = listed(root);
        if (now == "p;") return "";
        if (done || now != "<none>") return "the descriptor lists '" + now + "'";
        if (run(root) != 0) return "a new run failed\n" + k.log.Text();
        now = listed(root);
        return now == "p;" ? "" : "after a new run the descriptor lists '" + now + "'";
      });
}

}  // namespace
