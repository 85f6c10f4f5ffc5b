// Fuzz harness of the template scanner and parser. The input is a
// template, parsed from a file of the scratch folder beside inc.htm, a
// file that includes itself (so that including "inc.htm" nests to the
// limit), and run when it parsed: without name spaces or a delivery, so
// every loop ends at its first pass (its variable cannot be set) and
// nothing is written. The input's own file name is one it cannot guess:
// a text that includes itself twice would multiply its includes by two at
// each of the ten levels, which only makes fuzzing slow.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "server/tpl/tpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  static const std::string main = zelfuzz::ScratchPath("main-4c1e7a.htm");
  static const bool inc = [] {
    static const char text[] = "[<%--#INCLUDE FILE=\"inc.htm\"--%>]";
    return zelfuzz::WriteFile(zelfuzz::ScratchPath("inc.htm"),
                              reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
  }();
  if (!inc || !zelfuzz::WriteFile(main, data, size)) return 0;
  _Tpl t;
  t.gsv = gsv;
  t.component = "Formatter";
  t.file = "t.htm";
  if (TplNew(main.c_str(), &t) == TPL_OK) {
    TplEvalDlv(&t);
    TplFree(gsv, t.tree);
  }
  return 0;
}
