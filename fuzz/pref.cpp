// Fuzz harness of preferences files and command-line switches. The input
// is split at its first newline: the first line is a command line, the
// rest the preferences file ("defaults" in the scratch folder). A fresh
// kernel record reads the file, takes the command line as preferences of
// the utility schema and an application schema, parses, applies them,
// changes two values and writes the file back. The same command line also
// goes through the switch parser over a fixed table of rows.
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/config/pref.h"
#include "engine/base/config/sw.h"
#include "engine/base/text/str.h"
#include "fuzz/fuzz_util.h"

namespace {

const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
const CdbValueDesc kInt[] = {{CDBT_INT, 0, nullptr}, {CDBT_INT, 0, nullptr}};
const CdbSchemaKeyword kColour = {"colour", 31, 1, 1, kStr, nullptr, 0, 'k'};
const CdbSchemaKeyword kSize = {"size", 32, 1, 2, kInt, nullptr, 0, 0};
CdbSchema kAppSchema[] = {&kColour, &kSize, nullptr};

const SwRow kRows[] = {{'l', "LANGUAGE", SW_TEXT}, {'c', "CHARMAP", SW_TEXT},
                       {'d', "_DEBUG", SW_INT},    {0, "COMMON", SW_FNAME},
                       {'v', "verbose", SW_FLAG},  {'n', "count", SW_INT2}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A "nice" preference lowers the process's priority for good; it is put
  // back after each input so that one input does not slow the whole run.
  static const int priority = getpriority(PRIO_PROCESS, 0);
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nl = all.find('\n');
  std::string cmd = all.substr(0, nl);
  cmd.resize(std::strlen(cmd.c_str()));
  zelfuzz::ClearScratch();
  std::string file = zelfuzz::ScratchPath("defaults");
  if (nl != std::string::npos)
    zelfuzz::WriteFile(file, data + nl + 1, size - nl - 1);

  zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  if (PREF_create(gsv) == 0 && PREF_read(gsv, file.c_str(), nullptr) >= 0) {
    CDB_cmdline_string(gsv, PREF_cdb(gsv), kAppSchema, cmd.c_str());
    if (PREF_parse(gsv, kAppSchema) == 0) {
      PREF_get_value_string(gsv, "colour");
      PREF_get_valuei(gsv, "size", 2);
      PREF_set_string(gsv, "colour", "blue \"quoted\"");
      UTL_PREF_refresh(gsv);
      PREF_dump(gsv, 1);
    }
  }

  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back(0);
  char* argv[17];
  int argc = 0;
  if (UTL_makeargv(gsv, line.data(), argv, &argc, 17) == 0) {
    SwResult results[6] = {};
    UTL_argparse(gsv, &argc, argv, 6, kRows, results);
  }
  setpriority(PRIO_PROCESS, 0, priority);
  return 0;
}
