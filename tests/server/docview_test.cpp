// The raw view's Range header: the items kept, clamped to the file.
#include "server/views/docview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Ranges(const char* header, int64_t size) {
  std::vector<ByteRange> out;
  if (!ParseByteRanges(header, size, &out)) return "invalid";
  std::string s;
  for (const ByteRange& r : out) s += std::to_string(r.first) + "-" + std::to_string(r.last) + ";";
  return s;
}

TEST(ByteRanges, ItemsAreValidatedAndClamped) {
  struct Row {
    const char* header;
    int64_t size;
    const char* want;
  } rows[] = {
      {"bytes=0-99,200-299", 1000, "0-99;200-299;"},
      {"bytes=500-", 1000, "500-999;"},
      {"bytes=-100", 1000, "900-999;"},
      {"bytes=-5000", 1000, "0-999;"},  // more than the file: all of it
      {"bytes=0-99999999", 1000, "0-999;"},
      {"bytes=1000-", 1000, ""},  // unsatisfiable: the whole file is sent
      {"bytes=-0", 1000, ""},
      {"bytes=0-0", 0, ""},
      {"bytes = 1-2 , 5-5", 10, "1-2;5-5;"},
      {"bytes=900-100", 1000, "invalid"},
      {"bytes=abc", 1000, "invalid"},
      {"bytes=1-2,", 1000, "invalid"},
      {"lines=1-2", 1000, "invalid"},
      {"bytes=-", 1000, "invalid"},
      {"bytes=99999999999999999999-", 1000, "invalid"},
  };
  for (const Row& r : rows) EXPECT_EQ(Ranges(r.header, r.size), r.want) << r.header;
  EXPECT_EQ(Ranges(nullptr, 10), "invalid");
}

}  // namespace
