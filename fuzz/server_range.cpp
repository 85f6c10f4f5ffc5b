// Range headers of the raw document view: every kept item lies inside the
// file, first <= last, no two items overlap or touch (no byte is sent
// twice), and there are at most kMaxByteRanges of them, whatever the header
// says.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/views/docview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t sizes[] = {0, 1, 100, 1000, int64_t(1) << 40};
  int64_t file = sizes[data[0] % 5];
  std::string header(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<ByteRange> out;
  ParseByteRanges(header.c_str(), file, &out);
  if (out.size() > kMaxByteRanges) std::abort();
  for (const ByteRange& r : out)
    if (r.first < 0 || r.first > r.last || r.last >= file) std::abort();
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = i + 1; j < out.size(); ++j)
      if (out[i].first <= out[j].last + 1 && out[j].first <= out[i].last + 1) std::abort();
  return 0;
}
