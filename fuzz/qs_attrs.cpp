// Fuzz harness of the plug-in's request decoding: the input is a query
// string or form body, decoded in place into attributes; every name and
// value must lie inside the text. The same text goes through the URL and
// HTML escaping helpers, into a small and a large buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/adapter/http_adapter.h"
#include "tests/server/adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  const char* begin = text.data();
  const char* end = begin + text.size();
  {
    qstest::TextAdapter a;
    if (!a.ParseAttributes(text.data())) return 0;
    for (int i = 0; i < a.GetAttributeCount(); ++i) {
      char *name, *value;
      if (a.GetAttribute(i, &name, &value) != 0) std::abort();
      if (name < begin || name >= end || name + std::strlen(name) >= end) std::abort();
      if (value && (value < begin || value >= end || value + std::strlen(value) >= end)) std::abort();
    }
    a.WriteHtmlSafe(data, size);
    a.WriteUrlSafe(data, size);
  }
  std::string src(reinterpret_cast<const char*>(data), size);
  src.resize(std::strlen(src.c_str()));
  char small[7], large[4096];
  UrlSafeStrCpy(small, src.c_str(), sizeof small);
  if (UrlSafeStrCpy(large, src.c_str(), sizeof large) && std::strlen(large) >= sizeof large) std::abort();
  std::free(StrdupForHTML(src.c_str()));
  std::free(urlize(src.c_str()));
  return 0;
}
