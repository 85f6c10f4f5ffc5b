/*
** Carda weights: integers 0..100 on links (bit 7 of a weight byte is the
** NOT flag and is masked off first), scores in 16-bit fixed point
** (32768 = 1.0), and their text forms.
**
** Score of weight w: tens[w / 10] + units[w % 10], the tables being
** round(3276.8 * i) and round(327.68 * j); 100 and more (127, no weight)
** give 32768.  A score goes back as score / 327, at most 100.
**
** Text forms (at most 4 characters), tried in this order: ".5" and ",55"
** (a point or comma and one or two digits); "0", "0.5", "0,55"; "1", "1.",
** "1.00" (one: 100); otherwise 1 to 3 digits meaning 1..100 ("050" is 50,
** the printed form).
*/
#include <cstdio>
#include <cstring>

#include "engine/query/crd.h"

namespace {

const int kTens[10] = {0, 3277, 6554, 9830, 13107, 16384, 19661, 22938, 26214, 29491};
const int kUnits[10] = {0, 328, 655, 983, 1311, 1638, 1966, 2294, 2621, 2949};
constexpr int kScorePerWeight = 327;
constexpr int kMaxWeightText = 4;

bool digit(char c) { return c >= '0' && c <= '9'; }

/* One or two digits after a point or comma: ".5" is 50, ".05" is 5. */
int fraction(const char* s) {
  if (!digit(s[0])) return -1;
  if (!s[1]) return (s[0] - '0') * 10;
  if (!digit(s[1]) || s[2]) return -1;
  return (s[0] - '0') * 10 + (s[1] - '0');
}

}  // namespace

int CRD_weight_to_score(int weight) {
  weight &= ~CRD_WEIGHT_NOT;
  if (weight > 99) return CRD_SCORE_ONE;
  if (weight < 0) return 0;
  return kTens[weight / 10] + kUnits[weight % 10];
}

int CRD_score_to_weight(int score) {
  if (score < 0) return 0;
  int w = score / kScorePerWeight;
  return w > 100 ? 100 : w;
}

int CRD_is_weight(const char* t) {
  if (!t || !t[0]) return -1;
  size_t n = std::strlen(t);
  if (n > (size_t)kMaxWeightText) return -1;
  if (t[0] == '.' || t[0] == ',') return fraction(t + 1);
  if (t[0] == '0' && (!t[1] || t[1] == '.' || t[1] == ',')) {
    if (!t[1] || !t[2]) return 0;
    return fraction(t + 2);
  }
  if (t[0] == '1' && (!t[1] || t[1] == '.' || t[1] == ',')) {
    for (const char* c = t + 2; t[1] && *c; c++)
      if (*c != '0') return -1;
    return 100;
  }
  int v = 0;
  for (const char* c = t; *c; c++) {
    if (!digit(*c)) return -1;
    v = v * 10 + (*c - '0');
  }
  if (n > 3 || v < 1 || v > 100) return -1;
  return v;
}

int CRD_string_to_weight(const char* text) {
  int w = CRD_is_weight(text);
  return w < 0 ? 100 : w;
}

int CRD_string_to_score(const char* text) {
  return CRD_weight_to_score(CRD_string_to_weight(text));
}

char* CRD_weight_to_string(int weight, char* buf) {
  weight &= ~CRD_WEIGHT_NOT;
  if (weight > 100) weight = 100;
  if (weight < 0) weight = 0;
  std::snprintf(buf, 4, "%03d", weight);
  return buf;
}

char* CRD_score_to_string(int score, char* buf) {
  return CRD_weight_to_string(CRD_score_to_weight(score), buf);
}
