// Deep and widely shared carda trees: refused with a message where they
// go deeper than their walks, and walked once per carda where they share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/query/crd.h"
#include "engine/query/crd_int.h"
#include "engine/query/crdotl.h"
#include "engine/query/query_pkgs.h"
#include "tests/support/support.h"

namespace {

void InstallTree(UtlInitOptions& o) { o.common = ZEL_BUILD_INSTALL_DIR; }

// An outline of named cardas c0 .. c<levels> of the operator op, each
// holding the next, the last the word "cat"; each child is named before
// its parent.
std::string NamedChain(int levels, const std::string& op = "Or") {
  std::string text = "$control: 1\n";
  for (int i = levels; i >= 0; i--) {
    text += "c" + std::to_string(i) + " " + op + "\n";
    text += i == levels ? std::string("* \"cat\"\n") : "* c" + std::to_string(i + 1) + "\n";
  }
  return text;
}

int Append(_GsvRec*, void* arg, const char* line) {
  *static_cast<std::string*>(arg) += std::string(line) + "\n";
  return 0;
}

struct Kernel {
  Kernel() { EXPECT_EQ(CRD_generic_startup(k.gsv, nullptr, nullptr), 0); }
  int Load(const std::string& text) {
    return CRD_otl_load_text(k.gsv, nullptr, text.data(), (long)text.size(), "t.otl", 0);
  }
  CrdTopHandle Named(const char* name) {
    return CRDi_deftrans(k.gsv)->namemap(k.gsv, 2, name, 0);
  }
  zeltest::Kernel k{ZelQueryPackages, InstallTree};
};

// A named carda is written in full where it is first met, so a chain of
// them nests one outline line deeper a level; the reader takes lines 1000
// levels deep at most, and the writer refuses deeper trees with a message
// instead of failing without a word.
TEST(DeepOutline, ATreeDeeperThanAnOutlineLineIsRefusedWithAMessage) {
  for (int levels : {999, 1000, 2000}) {
    SCOPED_TRACE(levels);
    Kernel a;
    ASSERT_EQ(a.Load(NamedChain(levels)), 0) << a.k.log.Text();
    std::string out;
    int rc = CRD_otl_print(a.k.gsv, nullptr, a.Named("c0"), Append, &out, nullptr, 0);
    if (levels == 999) {  // the word 1000 levels down
      ASSERT_EQ(rc, 0) << a.k.log.Text();
      Kernel b;
      ASSERT_EQ(b.Load(out), 0) << b.k.log.Text();
      EXPECT_NE(b.Named("c999"), 0u);
      continue;
    }
    EXPECT_EQ(rc, MSG_FAIL);
    EXPECT_TRUE(a.k.log.Saw(MN_OTL_SYNTAX)) << a.k.log.Text();
    EXPECT_NE(a.k.log.Text().find("more than 1000 levels"), std::string::npos) << a.k.log.Text();
  }
}

// A chain loaded from its bottom up links each level over all the levels
// already below it; the cycle check of a new link spares itself the walk
// down them when the parent has no parents yet, and still refuses a link
// that closes a cycle.
TEST(DeepOutline, AChainNamedFromItsBottomUpLoadsWithoutWalkingItAgainPerLevel) {
  for (const char* op : {"Any", "Or"}) {
    SCOPED_TRACE(op);
    Kernel a;
    ASSERT_EQ(a.Load(NamedChain(19000, op)), 0) << a.k.log.Text();
    CrdTopHandle top = a.Named("c0"), bottom = a.Named("c19000"), l = 0;
    ASSERT_NE(top, 0u);
    ASSERT_NE(bottom, 0u);
    EXPECT_EQ(CRDlnk_create(a.k.gsv, &l, bottom, top, -1, nullptr), MN_CRD_CYCLE);
  }
}

// A lattice of named Or cardas: level i holds a<i> and b<i>, each holding
// both cardas of level i + 1; both cardas of the last level hold "bot",
// which holds the word "cat".
std::string Lattice(int levels) {
  std::string text = "$control: 1\n";
  for (int i = 0; i < levels; i++)
    for (const char* side : {"a", "b"}) {
      text += side + std::to_string(i) + " Or\n";
      if (i + 1 < levels)
        text += "* a" + std::to_string(i + 1) + "\n* b" + std::to_string(i + 1) + "\n";
      else
        text += "* bot\n";
    }
  text += "bot Or\n* \"cat\"\n";
  return text;
}

struct Marks {
  int32_t level, saved, iid, flags;
  bool operator==(const Marks&) const = default;
};

Marks MarksOf(_GsvRec* gsv, CrdTopHandle h) {
  return {(int16_t)CRD_sugar_int(gsv, h, CRDA_LEVEL), (int16_t)CRD_sugar_int(gsv, h, CRDA_SAVLEV),
          CRD_sugar_int(gsv, h, CRDA_IID), CRD_sugar_int(gsv, h, CRDA_FLAGS)};
}

// A change marks each ancestor once, however many paths lead up to it: a
// 40-level lattice has 2^40 paths from its word to its top.
TEST(DeepMarks, AChangeMarksAnAncestorSharedAlongManyPathsOnce) {
  const int levels = 40;
  Kernel a;
  ASSERT_EQ(a.Load(Lattice(levels)), 0) << a.k.log.Text();
  std::vector<CrdTopHandle> ancestors{a.Named("bot")};
  for (int i = levels - 1; i >= 0; i--)
    for (const char* side : {"a", "b"})
      ancestors.push_back(a.Named((side + std::to_string(i)).c_str()));
  for (CrdTopHandle h : ancestors) ASSERT_NE(h, 0u);
  CrdTopHandle link = (CrdTopHandle)CRD_sugar_int(a.k.gsv, ancestors[0], CRDA_CHILD);
  CrdTopHandle word = (CrdTopHandle)CRD_sugar_int(a.k.gsv, link, CRDA_L_CHILD);
  ASSERT_NE(word, 0u);

  std::vector<Marks> before;
  for (CrdTopHandle h : ancestors) before.push_back(MarksOf(a.k.gsv, h));
  ASSERT_EQ(CRDtop_set_wordbody(a.k.gsv, word, "dog"), 0) << a.k.log.Text();
  for (size_t i = 0; i < ancestors.size(); i++) {
    SCOPED_TRACE(i);
    Marks want = before[i];
    want.level = before[i].level - 1;  // one user-layer step down
    EXPECT_EQ(MarksOf(a.k.gsv, ancestors[i]), want)
        << before[i].level << " " << before[i].saved << " " << before[i].iid << " "
        << before[i].flags << " -> " << MarksOf(a.k.gsv, ancestors[i]).level;
  }
}

}  // namespace
