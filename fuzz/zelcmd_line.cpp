// Fuzz harness: a command line typed at the terminal client, split into
// words by SplitWords, and the same bytes read as a help file. Counting
// must not change the text and must give the split's count; every word
// must lie inside the line and be terminated; the array ends with a null.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line.resize(strnlen(line.c_str(), size));
  const std::string before = line;
  int n = SplitWords(line.data(), nullptr, 0);
  if (n < 0 || line != before) abort();
  std::vector<char*> words(size_t(n) + 1, nullptr);
  if (SplitWords(line.data(), words.data(), n) != n) abort();
  const char* lo = line.data();
  const char* hi = lo + line.size() + 1;
  for (int i = 0; i < n; i++) {
    if (words[i] < lo || words[i] >= hi) abort();
    if (!memchr(words[i], 0, size_t(hi - words[i]))) abort();
  }
  if (words[size_t(n)] != nullptr) abort();

  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return 0;
  std::string text;
  HelpResult r = HelpSection(f, n > 0 ? words[0] : "search", text);
  if (r != HELP_FOUND && !text.empty() && r != HELP_READ_ERROR) abort();
  fclose(f);
  return 0;
}
