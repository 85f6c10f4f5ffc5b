// Highlight descriptions for outside viewers. See hlxml.h.
#include "server/views/hlxml.h"

#include <map>

namespace {

const char kHead[] = "<XML>\n";
const char kBodyOpen[] = "<BODY Units=Words Mode=Active>\n\n  <HIGHLIGHTS>\n";
const char kBodyClose[] = "  </HIGHLIGHTS>\n</BODY>\n\n</XML>\n";

// The frame around the lines made by `line` for each hit, within the limit.
template <typename Line>
std::string Compose(const std::string& head, const std::vector<HLDesc>& hits, Line line) {
  std::string out = kHead + head + kBodyOpen;
  const size_t close = sizeof kBodyClose - 1;
  for (const HLDesc& h : hits) {
    std::string l = line(h);
    if (out.size() + l.size() + close > kXmlLimit) break;
    out += l;
  }
  return out + kBodyClose;
}

// The link of the head as an address holds it: blanks, control bytes,
// quotes and angle brackets (which a request's own path may carry) as
// "%XX", so that the link stays one word of its line. Other bytes, an
// escape's "%" included, stand as they are.
std::string UrlWord(const std::string& url) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c > ' ' && c != 0x7F && c != '"' && c != '<' && c != '>') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string HtmlEscaped(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<uint16_t> DecodePageMap(const void* data, size_t length) {
  std::vector<uint16_t> map;
  const auto* b = static_cast<const uint8_t*>(data);
  if (!b) return map;
  map.reserve(length / 2);
  for (size_t i = 0; i + 1 < length; i += 2) map.push_back(uint16_t(b[i] | b[i + 1] << 8));
  return map;
}

void PdfPageOf(const std::vector<uint16_t>& map, uint32_t p, uint32_t* page, uint64_t* pos) {
  uint64_t word = p ? p - 1 : 0, total = 0;
  size_t n = 0;
  while (n + 1 < map.size() && word > total + map[n]) total += map[n++];
  *page = uint32_t(n);
  *pos = word - total;
}

std::string ComposeWysiwyg(const std::string& refUrl, const std::string& title,
                           const std::vector<HLDesc>& hits) {
  std::string head = "<HEAD>\n\t<LINK\nHREF=" + UrlWord(refUrl) + "\n\tTITLE=\"" +
                     HtmlEscaped(title.empty() ? "No Title" : title) +
                     "\">\n\t<META NAME=Content-type CONTENT=application/wysiwyg>\n</HEAD>\n";
  std::map<std::string, int> seen;
  return Compose(head, hits, [&](const HLDesc& h) {
    return "\t<LOCATION CONTENT=" + HtmlEscaped(h.text) + " INSTANCE=" + std::to_string(seen[h.text]++) + ">\n";
  });
}

std::string ComposePdf(const std::vector<uint16_t>& map, const std::vector<HLDesc>& hits) {
  return Compose("", hits, [&](const HLDesc& h) {
    uint32_t page = 0;
    uint64_t pos = 0;
    PdfPageOf(map, h.pos, &page, &pos);
    return "\t<Loc Pg=" + std::to_string(page) + " Pos=" + std::to_string(pos) + ">\n";
  });
}
