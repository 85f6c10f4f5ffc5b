// Fuzz harness of rollback journals: byte 0 holds flags, the rest is the
// journal of the database "j.ddd" in the scratch folder, beside which lie
// "j.ddd" (3000 bytes) and "j.cda" (1500 bytes). With bit 0 set the
// journal is sealed first: its total (bytes 4-7) and its check (the last 4
// bytes) are set to what they must be, so that mutations reach the
// structure behind the check. Its recovery rolls the journal back, drops
// it as torn, or fails with a message. It never makes or reaches a file
// other than those the folder holds, and a journal it reports done is
// gone.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/vjournal.h"
#include "fuzz/fuzz_util.h"

namespace {

// Sets a journal's total and check (FNV-1a of every byte before it).
void Seal(std::vector<uint8_t>& j) {
  if (j.size() < 16) return;
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) j[at + i] = uint8_t(v >> (8 * i));
  };
  put(4, uint32_t(j.size()));
  uint32_t h = 2166136261u;
  for (size_t i = 0; i + 4 < j.size(); i++) h = (h ^ j[i]) * 16777619u;
  put(j.size() - 4, h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> jnl(data + 1, data + size);
  if (data[0] & 1) Seal(jnl);
  zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  zelfuzz::ClearScratch();
  const std::string db = zelfuzz::ScratchPath("j.ddd"), journal = VJ_journal_name(db.c_str());
  std::vector<uint8_t> a(3000, 'a'), c(1500, 'c');
  if (!zelfuzz::WriteFile(db, a.data(), a.size()) ||
      !zelfuzz::WriteFile(zelfuzz::ScratchPath("j.cda"), c.data(), c.size()) ||
      !zelfuzz::WriteFile(journal, jnl.data(), jnl.size()))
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
