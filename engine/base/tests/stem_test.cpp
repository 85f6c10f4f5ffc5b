// Built-in stemmers, the sound-alike code and the stem-table runner.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "engine/base/text/stem.h"
#include "engine/base/text/str.h"

namespace {

std::string Stem(StrStemcpyFn fn, const char* word, int size = 64) {
  char buf[256];
  int n = fn(nullptr, buf, word, size);
  EXPECT_EQ(n, int(std::string(buf).size())) << word;
  return buf;
}

struct Case {
  const char* word;
  const char* stem;
};

TEST(Stemmer, EnglishRulesFollowTheTable) {
  const Case cases[] = {
      {"hopping", "HOPP"},   // ING by rule 9, nothing from rule 24 on
      {"flies", "FLIE"},     // below the IES minimum: only S
      {"at", "AT"},          // two letters: unchanged
      {"ponies", "PONI"},    // below the IES minimum: S, then E
      {"classes", "CLASS"},  // SS keeps SS
      {"carried", "CARRY"},
      {"readably", "READ"},            // ABLY, then nothing at 28
      {"nationality", "NATIONALITY"},  // ITY is reached only by continuing
      {"resolving", "RESOLV"},
  };
  for (const Case& c : cases) EXPECT_EQ(Stem(STR_stemcpy_english, c.word), c.stem) << c.word;
}

TEST(Stemmer, GrowingRuleNeverPassesTheDestination) {
  // OLV -> OLUT lengthens the word by one byte.
  EXPECT_EQ(Stem(STR_stemcpy_english, "dissolve"), "DISSOLUT");
  char buf[9];
  std::memset(buf, 'x', sizeof buf);
  int n = STR_stemcpy_english(nullptr, buf, "dissolve", 8);  // 7 bytes + NUL
  EXPECT_LE(n, 7);
  EXPECT_EQ(buf[n], 0);
  EXPECT_EQ(buf[8], 'x');
}

TEST(Stemmer, SwedishAndSpanishTables) {
  EXPECT_EQ(Stem(STR_stemcpy_swedish, "kort"), "KORT");
  EXPECT_EQ(Stem(STR_stemcpy_swedish, "skolornas"), "SKOLORN");
  EXPECT_EQ(Stem(STR_stemcpy_swedish, "flickorna"), "FLICKOR");    // NA comes before A
  EXPECT_EQ(Stem(STR_stemcpy_swedish, "direktorer"), "DIREKTOR");  // ER stops
  EXPECT_EQ(Stem(STR_stemcpy_swedish, "direktor"), "DIREKT");      // TOR -> T
  const Case spanish[] = {
      {"casas", "CASA"},          // S dropped; 4 letters keep their A
      {"cantantes", "CANT"},      // S dropped, then ANTE
      {"rapidamente", "RAPID"},   // MENTE cut, then A dropped
      {"canci\xa2n", "CANCION"},  // o-acute upper-cased to O; nothing cut
      {"ni\xa4os", "NI\xa5O"},    // n-tilde upper-cased; too short to lose O
      {"nacionalismo", "NACIONAL"},
  };
  for (const Case& c : spanish) EXPECT_EQ(Stem(STR_stemcpy_espanol, c.word), c.stem) << c.word;
}

TEST(Stemmer, GermanExamplesOfTheChosenValues) {
  EXPECT_EQ(Stem(STR_stemcpy_german, "Hund"), "HUND");
  EXPECT_EQ(Stem(STR_stemcpy_german, "H\x84user"), "HAUS");   // umlaut in the last vowel group
  EXPECT_EQ(Stem(STR_stemcpy_german, "Zeitungen"), "ZEIT");   // EN, then UNG stops
  EXPECT_EQ(Stem(STR_stemcpy_german, "gemacht"), "MACHT");    // GE removed
  EXPECT_EQ(Stem(STR_stemcpy_german, "Stra\xe1"), "STRASS");  // final sharp s
  EXPECT_EQ(Stem(STR_stemcpy_german, "Freiheit"), "FREI");
}

TEST(Stemmer, Sw8859SwapsAroundTheSwedishRules) {
  // 196 (A-umlaut in ISO 8859) travels as 221 through the rules and back.
  char buf[64];
  int n = STR_stemcpy_sw8859(nullptr, buf, "kort\xc4", sizeof buf);
  EXPECT_EQ(std::string(buf, n), "KORT\xc4");
}

TEST(Soundex, EnglishCodes) {
  long r = STR_soundex_english(nullptr, "ROBERT");
  EXPECT_EQ(r, STR_soundex_english(nullptr, "rupert"));
  EXPECT_STREQ(STR_soundex_string_english(nullptr, r), "R-163");
  EXPECT_STREQ(STR_soundex_string_english(nullptr, STR_soundex_english(nullptr, "x")), "X-000");
  EXPECT_EQ(STR_soundex_english(nullptr, ""), 0);
  EXPECT_STREQ(STR_soundex_string_english(nullptr, STR_soundex_english(nullptr, "Ashcraft")),
               "A-226");
}

TEST(StemTable, RulesLabelsPositionsAndDoubles) {
  StemRule rules[3] = {};
  // 0: doubles at the end; 1: ING -> "" at the end, continue at 0
  rules[0] = {STEM_DOUBLES, -1, 0, -1, "", ""};
  rules[1] = {STEM_REPLACE, -1, 5, 0, "ING", ""};
  rules[2] = {STEM_REPLACE, 0, 0, -1, "PH", "F"};
  StemTable t{3, 3, rules};
  char buf[64];
  EXPECT_EQ(LngStemTable(nullptr, &t, buf, "bigg", sizeof buf), 3);
  EXPECT_STREQ(buf, "BIG");
  // ING cut, label goes back to 0 (doubles), then on to 1, 2
  EXPECT_EQ(LngStemTable(nullptr, &t, buf, "hopping", sizeof buf), 3);
  EXPECT_STREQ(buf, "HOP");
  EXPECT_EQ(LngStemTable(nullptr, &t, buf, "phosphor", sizeof buf), 6);
  EXPECT_STREQ(buf, "FOSFOR");
  EXPECT_EQ(LngStemTable(nullptr, &t, buf, "ab", sizeof buf), 2);  // below minlen 3
  // A replacement that would pass the destination stops the rule.
  StemRule grow = {STEM_REPLACE, 0, 0, -1, "A", "AAAA"};
  StemTable g{0, 1, &grow};
  char small[6];
  int n = LngStemTable(nullptr, &g, small, "aaa", sizeof small);
  EXPECT_LE(n, 5);
  EXPECT_EQ(small[n], 0);
}

// A language file may give any position: one far before or past the word
// applies nowhere (no arithmetic on it passes the range of an int).
TEST(StemTable, PositionsFarOutsideTheWordApplyNowhere) {
  StemRule rules[] = {
      {STEM_REPLACE, INT_MIN, 0, -1, "ABCD", "X"},
      {STEM_DOUBLES, INT_MIN, 0, -1, "", ""},
      {STEM_REPLACE, INT_MAX, 0, -1, "AB", "X"},
      {STEM_DOUBLES, INT_MAX, 0, -1, "", ""},
  };
  StemTable t{0, 4, rules};
  char buf[16];
  for (const char* w : {"", "a", "aa", "abab"}) {
    int n = LngStemTable(nullptr, &t, buf, w, sizeof buf);
    EXPECT_EQ(n, int(std::strlen(w))) << w;
  }
}

TEST(StemTable, ALabelLoopEnds) {
  StemRule loop = {STEM_REPLACE, 0, 0, 0, "", "X"};  // always applies, back to itself
  StemTable t{0, 1, &loop};
  char buf[32];
  int n = LngStemTable(nullptr, &t, buf, "a", sizeof buf);
  EXPECT_LE(n, 31);
}

TEST(Charset, BuiltInSetsCarryTheirStemmers) {
  EXPECT_EQ(STR_stemmer_by_name("espanol"), STR_stemcpy_espanol);
  EXPECT_EQ(STR_stemmer_by_name("DEUTSCH"), STR_stemcpy_german);
  EXPECT_EQ(STR_stemmer_by_name("klingon"), nullptr);
}

}  // namespace
