// Language drivers: a linked driver of kind "Lng" named at creation gives
// the instance its tables and string functions; a bad one stops creation.
#include <cstring>

#include "engine/api/tests/api_fixture.h"
#include "engine/api/zelsearch.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/text/str.h"

namespace {

// Upper-case copy that marks its work with a trailing '!'.
int UpperBang(intptr_t dest, intptr_t src, int size) {
  auto* d = reinterpret_cast<char*>(dest);
  auto* s = reinterpret_cast<const char*>(src);
  int n = 0;
  // Stopping while n + 2 < size leaves room for the '!' and the terminator, so size must be at
  // least 2. With "abc" and 16 bytes the loop ends at n = 3, and the returned 4 counts the '!' but
  // not the terminator.
  for (; s[n] && n + 2 < size; n++) d[n] = char(toupper(static_cast<unsigned char>(s[n])));
  d[n++] = '!';
  d[n] = 0;
  return n;
}
// The value needs more than 16 bits, so a path that narrowed the code would fail the soundex check
// below.
int32_t BigCode(intptr_t, intptr_t) { return 0x12345678; }
int SoundexText(intptr_t code, intptr_t buf) {
  snprintf(reinterpret_cast<char*>(buf), 64, "S%lx", long(code));
  return 0;
}
// Negated so that "a" against "b" comes out positive, which plain strcmp cannot give; the sign
// shows whose function was called.
int Reversed(intptr_t a, intptr_t b) {
  return -strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

unsigned char g_sort[256];
const char kName[] = "testlang";
// Name and address pairs, ended by the null pair. The "Lng" entry carries no address: its name
// alone states the kind.
const DriverAttr kAttrs[] = {
    {"Lng", nullptr},
    {"Uppercpy", reinterpret_cast<void*>(UpperBang)},
    {"Soundex", reinterpret_cast<void*>(BigCode)},
    {"SoundexStr", reinterpret_cast<void*>(SoundexText)},
    {"Strcmp", reinterpret_cast<void*>(Reversed)},
    {"SortTable", g_sort},
    {"CharsetName", const_cast<char*>(kName)},
    {nullptr, nullptr},
};
const DriverAttr kOther[] = {{"Stem", nullptr}, {nullptr, nullptr}};
const DriverRegistryEntry kEntries[] = {{"testlng", kAttrs}, {"notlng", kOther}};

TEST(LanguageDriver, ItsTablesAndFunctionsBecomeTheCharacterSet) {
  // Filled before the session is created. Falling values tell this table from an identity table:
  // 'a' is 97 and gives 158.
  for (int i = 0; i < 256; i++) g_sort[i] = uint8_t(255 - i);
  apitest::Sink sink;
  _ZelSessionNewArg a = apitest::NewArg(&sink);
  a.driver_count = 2;
  a.drivers = kEntries;
  a.language_driver = "testlng";
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &a), 0);
  _GsvRec* gsv = s->engine->gsv;
  const StrCharset* cs = STR_cs(gsv);
  EXPECT_STREQ(cs->name, "testlang");
  EXPECT_EQ(cs->sort['a'], 255 - 'a');
  EXPECT_EQ(cs->toupper['a'], 'A') << "a table the driver lacks stays";
  char buf[16];
  EXPECT_EQ(cs->uppercpy(gsv, buf, "abc", sizeof buf), 4);
  EXPECT_STREQ(buf, "ABC!");
  EXPECT_EQ(cs->soundex(gsv, "x"), 0x12345678L) << "the code keeps its 32 bits";
  EXPECT_STREQ(cs->soundex_string(gsv, 0xab), "Sab");
  EXPECT_GT(cs->strcmp(gsv, "a", "b"), 0);
  EXPECT_NE(cs->stemcpy, nullptr) << "the set's own stemmer stays";
  EXPECT_EQ(ZelLanguageBind(s, ""), 0) << "an empty spec binds nothing";
  EXPECT_STREQ(STR_cs(gsv)->name, "testlang");
  EXPECT_EQ(ZelSessionFree(s), 0);
}

TEST(LanguageDriver, ADriverOfAnotherKindOrNoneStopsCreation) {
  // The first name is in kEntries but its table says "Stem"; the second is in no entry at all.
  for (const char* spec : {"notlng", "nosuchdriver"}) {
    SCOPED_TRACE(spec);
    apitest::Sink sink;
    _ZelSessionNewArg a = apitest::NewArg(&sink);
    a.driver_count = 2;
    a.drivers = kEntries;
    a.language_driver = spec;
    ZelSessionRec* s = nullptr;
    EXPECT_NE(ZelSessionNew(&s, &a), 0);
    EXPECT_EQ(s, nullptr);
  }
}

}  // namespace
