// The English stemmer's rules and the sound-alike code as the model tests
// apply them, written from the rules alone, so that a model's clusters do
// not come from the engine's own stemmer and codes.
#ifndef TESTS_SUPPORT_MODEL_WORDS_H
#define TESTS_SUPPORT_MODEL_WORDS_H

#include <cctype>
#include <cstdint>
#include <string>

namespace modelwords {

struct StemRule {
  const char* suffix;
  const char* replacement;
  int next, minlen, decrease;
};

// The English rule table; a null suffix ends a run.
inline const StemRule kRules[32] = {
    {"ABLY", "", 28, 8, 4},     {"IBLY", "", 32, 8, 4},     {"ILY", "", 5, 7, 3},
    {"OUS", "", 32, 7, 3},      {"IES", "Y", 18, 7, 2},     {"SS", "SS", 32, 6, 0},
    {"S", "", 14, 5, 1},        {"IED", "Y", 18, 7, 2},     {"ED", "", 24, 6, 2},
    {"ING", "", 24, 7, 3},      {"N'T", "", 14, 6, 3},      {"'RE", "", 32, 6, 3},
    {"'", "", 32, 4, 1},        {"PPLE", "PPLE", 32, 5, 0}, {"E", "", 24, 5, 1},
    {"AL", "", 16, 6, 2},       {"ION", "", 27, 7, 3},      {nullptr, "", 0, 0, 0},
    {"ARY", "", 32, 7, 3},      {"ABILITY", "", 28, 10, 7}, {"IBILITY", "", 32, 10, 7},
    {"ITY", "", 26, 7, 3},      {"IFY", "", 32, 7, 3},      {nullptr, "", 0, 0, 0},
    {"ABL", "", 28, 7, 3},      {"IBL", "", 32, 7, 3},      {"IV", "", 27, 6, 2},
    {"AT", "", 28, 6, 2},       {"IS", "", 32, 6, 2},       {"IFIC", "", 32, 8, 4},
    {"OLV", "OLUT", 32, 7, -1}, {nullptr, "", 0, 0, 0},
};

// The stem of an upper-cased word.
inline std::string StemUpper(std::string w) {
  if (w.size() < 3) return w;
  for (int r = 0; r < 32 && kRules[r].suffix && w.size() >= 3;) {
    const StemRule& rule = kRules[r];
    std::string suf = rule.suffix;
    if (int(w.size()) >= rule.minlen && w.size() >= suf.size() &&
        w.compare(w.size() - suf.size(), suf.size(), suf) == 0) {
      w = w.substr(0, w.size() - suf.size()) + rule.replacement;
      r = rule.next;
    } else {
      r++;
    }
  }
  return w;
}

// The sound-alike code: the first letter and three digits of the codes of
// the letters after it, a code like the one before it skipped.
inline uint32_t Soundex(const std::string& word) {
  static const char codes[] = "01230120022455012623010202";
  auto code = [](char ch) {
    ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (ch >= 'A' && ch <= 'Z') return codes[ch - 'A'] - '0';
    return ch >= '0' && ch <= '9' ? 7 : 0;
  };
  if (word.empty()) return 0;
  uint32_t out = uint32_t(std::toupper(static_cast<unsigned char>(word[0]))) << 12;
  int prev = code(word[0]), digits = 0;
  for (size_t i = 1; i < word.size() && digits < 3; i++) {
    int k = code(word[i]);
    if (k == prev) continue;
    prev = k;
    if (k) out |= uint32_t(k) << (4 * (2 - digits++));
  }
  return out;
}

}  // namespace modelwords

#endif
