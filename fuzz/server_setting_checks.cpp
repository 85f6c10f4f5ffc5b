// The checks a request's highlight markup, bookmark and results address
// pass: whatever the bytes, a value that passes holds no element but a
// bare formatting tag, no quote that could close an attribute, and an
// address that passes is a path on the script or a query.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/namesp/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // a property value ends at its first NUL
  if (SettingIsPlainMarkup(text.c_str())) {
    // Every "<" opens one of the bare tags, and nothing else is a tag.
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
      size_t end = text.find('>', at);
      if (end == std::string::npos) std::abort();
      std::string tag = text.substr(at + 1, end - at - 1);
      if (!tag.empty() && tag[0] == '/') tag.erase(0, 1);
      if (tag.find_first_of(" \t\"'=/<") != std::string::npos || tag.empty()) std::abort();
    }
  }
  if (SettingIsWord(text.c_str()) && text.find_first_of("\"'<>& ") != std::string::npos) std::abort();
  if (SettingIsLocalUrl(text.c_str(), "/qsearch")) {
    if (text[0] != '?' && text.compare(0, 8, "/qsearch") != 0) std::abort();
    if (text.find_first_of("\"<>\\") != std::string::npos) std::abort();
  }
  return 0;
}
