// Fuzz harness of rollback journals: the input is the journal of the
// database "j.ddd" in the scratch folder, beside which lie "j.ddd" (3000
// bytes) and "j.cda" (1500 bytes). Its recovery rolls the journal back,
// drops it as torn, or fails with a message. It never makes or reaches a
// file other than those the folder holds, and a journal it reports done
// is gone.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/vjournal.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  zelfuzz::ClearScratch();
  const std::string db = zelfuzz::ScratchPath("j.ddd"), journal = VJ_journal_name(db.c_str());
  std::vector<uint8_t> a(3000, 'a'), c(1500, 'c');
  if (!zelfuzz::WriteFile(db, a.data(), a.size()) ||
      !zelfuzz::WriteFile(zelfuzz::ScratchPath("j.cda"), c.data(), c.size()) ||
      !zelfuzz::WriteFile(journal, data, size))
    return 0;
  int rc = VJ_recover(gsv, db.c_str());
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(zelfuzz::ScratchDir()))
    names.insert(e.path().filename().string());
  std::set<std::string> allowed = {"j.ddd", "j.cda", "j.ddd.jnl"};
  for (const std::string& n : names)
    if (!allowed.count(n)) std::abort();
  if (rc == 0 && names.count("j.ddd.jnl")) std::abort();
  return 0;
}
