// Fuzz harness of backup request lines: the text of a BACKUP unit's
// request file, split into target and flags. A line that parses must give
// back flags of 0 or 1 and a target that, written as the submitter writes
// it, reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/api/zeladmin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string target;
  int create = -1, replace = -1;
  if (zelBackupParseRequest(text, &target, &create, &replace) != 0) return 0;
  if ((create != 0 && create != 1) || (replace != 0 && replace != 1)) std::abort();
  std::string again = target + " " + std::to_string(create) + " " + std::to_string(replace) + "\n";
  std::string t2;
  int c2 = -1, r2 = -1;
  if (zelBackupParseRequest(again, &t2, &c2, &r2) != 0 || t2 != target || c2 != create ||
      r2 != replace)
    std::abort();
  return 0;
}
