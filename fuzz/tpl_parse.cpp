// Fuzz harness of the template scanner and parser. The input is a
// template, written as t.htm and as inc.htm of the scratch folder (so
// that includes of "inc.htm" nest the input into itself), parsed, and run
// when it parsed: without name spaces or a delivery, so every loop ends
// at its first pass (its variable cannot be set) and nothing is written.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "server/tpl/tpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  static const std::string main = zelfuzz::ScratchPath("t.htm");
  static const std::string inc = zelfuzz::ScratchPath("inc.htm");
  if (!zelfuzz::WriteFile(main, data, size) || !zelfuzz::WriteFile(inc, data, size)) return 0;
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
