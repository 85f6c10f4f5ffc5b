// Fuzz harness of outline text: the input is read into an empty carda
// store, the store is written back as outline text in detail mode, and
// that text is read again into another empty store.  An input that loads
// must give a text that loads again: the writer's output is a checkpoint.
// And the text read back must be the set written: written again, it gives
// the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/query/crd.h"
#include "engine/query/crdotl.h"
#include "fuzz/fuzz_util.h"

namespace {

int Append(_GsvRec*, void* arg, const char* line) {
  *static_cast<std::string*>(arg) += std::string(line) + "\n";
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv || CRD_generic_startup(gsv, nullptr, nullptr) != 0) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  int loaded = CRD_otl_load_text(gsv, nullptr, text.data(), (long)text.size(), "fuzz.otl", 1);
  std::string out;
  if (CRD_otl_print(gsv, nullptr, 0, Append, &out, nullptr, CRD_OTL_DETAIL) == 0) {
    CRD_generic_shutdown(gsv);
    if (CRD_generic_startup(gsv, nullptr, nullptr) == 0) {
      int again = CRD_otl_load_text(gsv, nullptr, out.data(), (long)out.size(), "again.otl", 0);
      if (again < 0 && loaded == 0)
        std::abort();  // a set that loaded was written as a text that does not
      // the text read back is the set written: written again, it is the same text
      std::string back;
      if (again == 0 &&
          CRD_otl_print(gsv, nullptr, 0, Append, &back, nullptr, CRD_OTL_DETAIL) == 0 &&
          back != out) {
        std::fprintf(stderr, "written:\n%s\nread back and written again:\n%s\n", out.c_str(),
                     back.c_str());
        std::abort();
      }
    }
  }
  CRD_generic_shutdown(gsv);
  return 0;
}
