// Carda trees nested deeper than their walks go: refused with a message.
#include <gtest/gtest.h>

#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/query/crd.h"
#include "engine/query/crd_int.h"
#include "engine/query/crdotl.h"
#include "engine/query/query_pkgs.h"
#include "tests/support/support.h"

namespace {

void InstallTree(UtlInitOptions& o) { o.common = ZEL_BUILD_INSTALL_DIR; }

// An outline of named Or cardas c0 .. c<levels>, each holding the next,
// the last the word "cat".
std::string NamedChain(int levels) {
  std::string text = "$control: 1\n";
  for (int i = levels; i >= 0; i--) {
    text += "c" + std::to_string(i) + " Or\n";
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

}  // namespace
