// Fuzz harness of knowledge-base map files: the input is written as
// "input.kbm" in the scratch folder beside "a.skb" and "b.kbm" (a map
// naming input.kbm back) and opened as a map file over a gateway that
// accepts every path; every KB opened is closed again. The scratch folder
// is emptied first, so no input sees the files of one before it.
#include <cstdint>
#include <string>

#include "engine/query/kb.h"
#include "fuzz/fuzz_util.h"

namespace {

int Open(_GsvRec*, const char*, const char*, const char*, void** s) {
  *s = nullptr;
  return 0;
}
void Close(_GsvRec*, void*) {}
int Table(_GsvRec*, void*, const char*, void** t) {
  *t = nullptr;
  return 0;
}
void TableClose(_GsvRec*, void*) {}
int Read(_GsvRec*, void*, const char*, const char*, std::string*) { return 1; }
int Update(_GsvRec*, void*, const char*, const char*, const char*) { return 0; }
int Exists(_GsvRec*, void*, const char*) { return 1; }
int Remove(_GsvRec*, void*, const char*) { return 0; }
const KbGatewayOps kOps = {Open,   Close,  Table,   TableClose, Read,   Update,
                           Exists, Remove, nullptr, nullptr,    nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  static const bool ops = (KbSetGatewayOps(&kOps), true);
  (void)ops;
  // A fresh folder each time: listings written by $CPP would otherwise pile
  // up across inputs and be included by later ones, growing without bound.
  zelfuzz::ClearScratch();
  const char* skb = "";
  const char* back = "$control: 1\nkbases:\n*kb: back\n**kb-path: input.kbm\n";
  std::string path = zelfuzz::ScratchPath("input.kbm");
  if (!zelfuzz::WriteFile(zelfuzz::ScratchPath("a.skb"), (const uint8_t*)skb, 0) ||
      !zelfuzz::WriteFile(zelfuzz::ScratchPath("b.kbm"), (const uint8_t*)back,
                          std::string(back).size()) ||
      !zelfuzz::WriteFile(path, data, size))
    return 0;
  KbObject* kb = nullptr;
  IZelKBOpen(gsv, &kb, nullptr, path.c_str(), KB_MODE_OPEN, nullptr);
  for (KbObject* k : ZelKBList(gsv)) IZelKBClose(gsv, k);
  return 0;
}
