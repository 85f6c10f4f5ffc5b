// The PDF view's page map (a document's "PageMap" field) and the hits
// placed on it: the first byte gives the number of hits (4 bytes each,
// little-endian word positions), the rest is the field's value. The
// description always ends with its closing lines and stays within its
// limit; every page named is a page of the map.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/views/hlxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t n = std::min<size_t>(data[0], (size - 1) / 4);
  std::vector<HLDesc> hits;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = data + 1 + 4 * i;
    hits.push_back({uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24), ""});
  }
  size_t at = 1 + 4 * n;
  std::vector<uint16_t> map = DecodePageMap(data + at, size - at);
  for (const HLDesc& h : hits) {
    uint32_t page = 0;
    uint64_t pos = 0;
    PdfPageOf(map, h.pos, &page, &pos);
    if (page > 0 && page >= map.size()) std::abort();
    if (pos >= (h.pos ? h.pos : 1)) std::abort();
  }
  std::string xml = ComposePdf(map, hits);
  const std::string tail = "  </HIGHLIGHTS>\n</BODY>\n\n</XML>\n";
  if (xml.size() > kXmlLimit || xml.compare(0, 6, "<XML>\n") != 0 ||
      xml.compare(xml.size() - tail.size(), tail.size(), tail) != 0)
    std::abort();
  return 0;
}
