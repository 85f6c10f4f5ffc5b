// Fuzz harness of simple knowledge-base files. The input is the ".skb"
// file; a gateway session of "KorvelKBSkbGateway" is opened over it and
// its "KB" table read (the root and a name of the input), browsed over
// names and root words, searched, and changed once (an append, which
// rewrites the whole file), then everything is freed.
#include <cstdint>
#include <string>

#include "engine/api/zelvgw.h"
#include "fuzz/fuzz_util.h"

namespace {

void Exercise(_GsvRec* gsv, VgwTable* t, const std::string& name) {
  const char* keys[] = {"$ROOT", name.c_str()};
  const char* cols[] = {"NAME", "EXPANSION"};
  _VgwReadArg ra{};
  ra.nkeys = 2;
  ra.keys = keys;
  ra.ncols = 2;
  ra.cols = cols;
  VgwReadResult* r = nullptr;
  if (VgwTableRead(gsv, t, &ra, &r) == 0) VgwTableReadFree(gsv, t, r);
  for (int list = 0; list < 2; list++) {
    _VgwBrowseArg ba{};
    ba.list = list;
    ba.key = list ? nullptr : name.c_str();
    ba.position = 999;
    ba.before = 3;
    _VgwBrowseOut* b = nullptr;
    if (VgwTableBrowse(gsv, t, &ba, &b) == 0) VgwTableBrowseFree(gsv, t, b);
  }
  _VgwFindArg fa{};
  fa.mode = 1;
  fa.text = "a";
  fa.max = 5;
  _VgwFindOut* f = nullptr;
  if (VgwTableFind(gsv, t, &fa, &f) == 0) VgwTableFindFree(gsv, t, f);
  const char* key = "fuzz-added";
  const char* col = "EXPANSION";
  const char* value = "x";
  _VgwUpdateArg ua{};
  ua.nrows = 1;
  ua.keys = &key;
  ua.ncols = 1;
  ua.cols = &col;
  ua.values = &value;
  VgwTableUpdate(gsv, t, &ua);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelfuzz::ClearScratch();
  std::string path = zelfuzz::ScratchPath("kb.skb");
  zelfuzz::WriteFile(path, data, size);
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string name = text.substr(0, text.find_first_of(":\n"));

  zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  ZelEngineRec engine{};
  engine.h.type = ZEL_H_ENGINE;
  engine.gsv = gsv;
  ZelSessionRec session{};
  session.h.type = ZEL_H_SESSION;
  session.engine = &engine;
  VgwKbOwner owner{};
  owner.path = path.c_str();
  VgwSession* s = nullptr;
  if (VgwSessionNew(&session, &s, nullptr, kVgwSkbName, &owner, 0) >= 0) {
    VgwTable* t = nullptr;
    if (VgwTableNew(gsv, s, &t, "KB") == 0) {
      Exercise(gsv, t, name);
      VgwTableFree(gsv, t);
    }
    VgwSessionFree(gsv, s);
  }
  vgwFree(&engine);
  return 0;
}
