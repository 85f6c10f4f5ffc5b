// The English stemmer's rules as the model tests apply them: a word's stem
// from its upper-cased form, written from the rule table alone, so that a
// model's clusters do not come from the engine's own stemmer.
#ifndef TESTS_SUPPORT_MODEL_STEM_H
#define TESTS_SUPPORT_MODEL_STEM_H

#include <string>

namespace modelstem {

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

}  // namespace modelstem

#endif
