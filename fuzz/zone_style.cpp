// Fuzz harness of the zone filter: the first input byte chooses the
// options (a style file made of the rest, or html, email, traffic over the
// rest as the document); the document is filtered to its end.
#include <cstdint>
#include <string>

#include "engine/index/dstr.h"
#include "engine/index/flt.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv || size < 1 || size > 65536) return 0;
  std::string spec;
  std::string doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::string style = zelfuzz::ScratchPath("f.zon");
      zelfuzz::WriteFile(style, data + 1, size - 1);
      spec = "zone -config " + style;
      doc = "<html><title>A &amp; B</title><p>text &eacute;</p>\nSubject: x\n\nbody";
      break;
    }
    case 1:
      spec = "zone -html";
      break;
    case 2:
      spec = "zone -email";
      break;
    default:
      spec = "zone -traffic";
      break;
  }
  Dstr* f = nullptr;
  if (DSTR_FLT_create(gsv, &f, spec.c_str()) == 0) {
    long sum = 0;  // every token text is read
    if (DSTR_BUF_create(gsv, &f->input, doc.data(), long(doc.size())) == 0)
      for (int c; (c = DSTR_getc(gsv, f)) >= 0;) {
        long n = 0;
        const char* t = DSTR_token_text(f, c, &n);
        for (long i = 0; t && i < n; ++i) sum += t[i];
        if (sum == -1) break;
      }
    DSTR_destroy(gsv, f);
  }
  zelfuzz::ClearScratch();
  return 0;
}
