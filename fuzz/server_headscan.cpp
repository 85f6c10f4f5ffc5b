// The head scan of the HTML document view over a document cut into
// pieces at the places the input's first bytes choose: the zone it
// reports lies inside the pieces fed, begins with "<" and ends with ">",
// and the same text in one piece gives the same zone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/views/docview.h"

namespace {

// The zone's two ends as offsets of the whole text, or {-1, -1} when none.
std::pair<long, long> Zone(const HeadScan& s, const std::vector<size_t>& starts) {
  if (!s.known || !s.found) return {-1, -1};
  return {long(starts[s.begin_piece] + s.begin_offset), long(starts[s.end_piece] + s.end_offset)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = data[0] % 16 + 1;  // bytes of each piece
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  HeadScan pieces;
  std::vector<size_t> starts;
  for (size_t at = 0; at < text.size(); at += cut) {
    starts.push_back(at);
    size_t n = std::min(cut, text.size() - at);
    pieces.Feed(uint32_t(starts.size() - 1), text.data() + at, n);
  }
  HeadScan whole;
  whole.Feed(0, text.data(), text.size());
  if (pieces.found && pieces.known) {
    if (pieces.begin_piece >= starts.size() || pieces.end_piece >= starts.size()) std::abort();
    auto [b, e] = Zone(pieces, starts);
    if (b > e || size_t(e) >= text.size() || text[size_t(b)] != '<' || text[size_t(e)] != '>') std::abort();
  }
  std::vector<size_t> one = {0};
  if (pieces.known != whole.known || pieces.found != whole.found || Zone(pieces, starts) != Zone(whole, one))
    std::abort();
  return 0;
}
