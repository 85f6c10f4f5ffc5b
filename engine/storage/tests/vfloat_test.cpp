// Portable numbers: import and export texts, bit-exact packed forms
// (the form is stored in FLOAT fields), soft arithmetic and conversions.
#include "engine/storage/vfloat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// Fixture for the tests below. imp() reads a text into a VFLOAT, hex() shows its eight bytes and
// exp() its exported text, so a test can check bits and text apart.
class VfloatTest : public zeltest::KernelTest {
 protected:
  static void SetUpTestSuite() { VFLOAT_register_str(); }
  // Byte 0 is printed first and holds the sign and upper exponent bits, so 1.5 reads
  // 3ff8000000000000. Each snprintf writes two digits and a terminator, which the next pair
  // overwrites; 17 bytes hold all 16 digits.
  std::string hex(const VFLOAT &v) {
    char b[17];
    for (int i = 0; i < 8; i++) std::snprintf(b + 2 * i, 3, "%02x", v.b[i]);
    return b;
  }
  // A failed import is reported with its text but does not stop the test, which goes on with
  // whatever v then holds.
  VFLOAT imp(const char *t) {
    VFLOAT v;
    EXPECT_EQ(VFLOAT_import(gsv, t, &v), 0) << t;
    return v;
  }
  std::string exp(const VFLOAT &v) {
    char b[64];
    VFLOAT_export(gsv, &v, b, sizeof b);
    return b;
  }
};

// Each text is checked for its bits and for its export. Both separators are accepted, a percent
// sign divides by 100 (50% gives 0.5), and -0 packs as plain zero. For 0.1 the nearest IEEE double
// would end in 9a; truncation gives 99.
TEST_F(VfloatTest, ImportGivesBitExactForms) {
  struct { const char *text; const char *packed; const char *out; } cases[] = {
      {"1,5", "3ff8000000000000", "1.5"},
      {"1.5", "3ff8000000000000", "1.5"},
      {"  +1.5  ", "3ff8000000000000", "1.5"},
      {"50%", "3fe0000000000000", "0.5"},
      {"  12 % ", "3fbeb851eb851eb8", "0.12"},
      {"1234.5", "40934a0000000000", "1234.5"},
      {"1e20", "4415af1d78b58c40", "1.0e20"},
      {"0", "0000000000000000", "0.0"},
      {"-0", "0000000000000000", "0.0"},
      {"0.1", "3fb9999999999999", "0.1"},  // truncated, not rounded
      {"3.14159", "400921f9f01b866e", "3.14159"},
      {"-2.5e-7", "be90c6f7a0b5ed8d", "-0.00000025"},
      {"1e300", "7e37e43c8800759b", "1.0e300"},
      {"1e-300", "01a56e1fc2f8f358", "1.0e-300"},
      {"4294967296", "41f0000000000000", "4.294967296e09"},
      {".5", "3fe0000000000000", "0.5"},
      {"5.", "4014000000000000", "5.0"},
      // 10^324 is itself out of range, the number is not
      {"2.2250738585072014e-308", "0010000000000000", "2.225073859e-308"},
      {"-1.7976931348623157e308", "ffeffffffffffffe", "-1.797693135e308"},
      // too small to hold: zero, however far below the range
      {"1e-400", "0000000000000000", "0.0"},
      {"1e-700", "0000000000000000", "0.0"},
      {"-3.5e-5000", "0000000000000000", "0.0"},
      {"123456e-640", "0000000000000000", "0.0"},
  };
  for (auto &c : cases) {
    VFLOAT v = imp(c.text);
    // Bits are compared as well as text because the export shows at most ten significant digits
    // here, so a wrong low mantissa bit would not show in it.
    EXPECT_EQ(hex(v), c.packed) << c.text;
    EXPECT_EQ(exp(v), c.out) << c.text;
  }
}

TEST_F(VfloatTest, BadTextsAreRefusedWithZero) {
  for (const char *t : {"1.2.3", "abc", "", "-", "1e", "12x", "1,2,3", "1e400"}) {
    VFLOAT v;
    // The pattern makes an import that returns -2 but leaves its output untouched fail the zero
    // check below.
    std::memset(v.b, 0x55, 8);
    EXPECT_EQ(VFLOAT_import(gsv, t, &v), -2) << t;
    EXPECT_EQ(hex(v), "0000000000000000") << t;
  }
}

TEST_F(VfloatTest, ArithmeticIsExactWhereItCanBeAndBadPropagates) {
  VFLOAT a = imp("1.5"), b = imp("2.25"), r;
  VFLOAT_add(gsv, &a, &b, &r);
  EXPECT_EQ(exp(r), "3.75");
  VFLOAT_subtract(gsv, &a, &b, &r);
  EXPECT_EQ(exp(r), "-0.75");
  VFLOAT_multiply(gsv, &a, &b, &r);
  EXPECT_EQ(exp(r), "3.375");
  VFLOAT_divide(gsv, &b, &a, &r);
  EXPECT_EQ(exp(r), "1.5");
  VFLOAT one = imp("1"), three = imp("3");
  VFLOAT_divide(gsv, &one, &three, &r);
  EXPECT_EQ(hex(r), "3fd5555555555555");  // truncated quotient
  VFLOAT_subtract(gsv, &a, &a, &r);
  EXPECT_EQ(hex(r), "0000000000000000");
  VFLOAT zero = imp("0");
  // Division by zero gives the bad number, which is then passed through export and addition.
  VFLOAT_divide(gsv, &a, &zero, &r);
  EXPECT_TRUE(VFLOAT_isbad(&r));
  char buf[8];
  // Export refuses the bad number with -2 and still leaves ERR in the buffer, so a caller that
  // ignores the code prints something recognisable.
  EXPECT_EQ(VFLOAT_export(gsv, &r, buf, sizeof buf), -2);
  EXPECT_STREQ(buf, "ERR");
  VFLOAT bad = r;
  VFLOAT_add(gsv, &bad, &a, &r);
  EXPECT_EQ(hex(r), "7ff0000000000000");
  VFLOAT_negate(gsv, &a, &r);
  EXPECT_EQ(hex(r), "bff8000000000000");
  // Zero keeps its sign bit clear when negated, so it has one packed form and comparing bytes
  // stays valid.
  VFLOAT_negate(gsv, &zero, &r);
  EXPECT_EQ(hex(r), "0000000000000000");
}

TEST_F(VfloatTest, CompareOrdersBySignExponentAndMantissa) {
  // The list ascends, so the expected result follows from the two indexes. It covers negatives,
  // where the larger magnitude is the smaller number, and 1 against 1.0000001, where only the
  // mantissa differs.
  const char *order[] = {"-1e10", "-2", "-1.5", "-0.001", "0", "1e-5", "1", "1.0000001", "2", "1e10"};
  for (size_t i = 0; i < 10; i++)
    for (size_t j = 0; j < 10; j++) {
      VFLOAT a = imp(order[i]), b = imp(order[j]);
      EXPECT_EQ(VFLOAT_cmp(gsv, &a, &b), i < j ? -1 : i > j ? 1 : 0) << order[i] << " " << order[j];
    }
}

// Conversion cuts toward zero, so -42.9 gives -42, and the range check applies to the cut value. A
// refused number returns -2 and stores 0.
TEST_F(VfloatTest, IntegerConversionsRefuseWhatDoesNotFit) {
  struct { const char *text; int rc; int32_t value; } cases[] = {
      {"0.75", 0, 0},          {"-0.75", 0, 0},           {"42.9", 0, 42},
      {"-42.9", 0, -42},       {"2147483647", 0, 2147483647},
      {"-2147483648", 0, INT32_MIN},
      {"2147483648", -2, 0},   // would wrap negative in a 32-bit long
      {"3000000000", -2, 0},   {"4294967296", -2, 0},   {"-4294967296", -2, 0},
      {"1e30", -2, 0},
  };
  for (auto &c : cases) {
    VFLOAT v = imp(c.text);
    // 77 is no expected value, so an output that was never stored is noticed.
    int32_t out = 77;
    EXPECT_EQ(VFLOAT_to_long(gsv, &v, &out), c.rc) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
  // The largest value is 2^53, so each of these integers is exact in a double and must convert
  // without loss.
  for (int64_t x : {0LL, 1LL, -1LL, 123456789LL, -2147483648LL, 4294967295LL, 9007199254740992LL}) {
    VFLOAT v;
    VFLOAT_from_long(gsv, x, &v);
    double d;
    unsigned char r[8];
    for (int i = 0; i < 8; i++) r[i] = v.b[7 - i];
    std::memcpy(&d, r, 8);
    EXPECT_EQ(d, (double)x) << x;  // same bits as the IEEE double
  }
}

TEST_F(VfloatTest, ExportUsesTheLanguageSeparatorAndRefusesToCut) {
  // Export takes the separator from the kernel record; it is set back to a point below because the
  // rest of the test expects one.
  gsv->cs.decimal_point = ',';
  EXPECT_EQ(exp(imp("1234.5")), "1234,5");
  EXPECT_EQ(exp(imp("0")), "0,0");
  gsv->cs.decimal_point = '.';
  VFLOAT v = imp("1234.5");
  // The text 1234.5 needs six characters and a terminator, so six bytes are one too few and seven
  // are just enough.
  char small[6];
  EXPECT_EQ(VFLOAT_export(gsv, &v, small, sizeof small), -2);  // never "1234"
  EXPECT_STREQ(small, "");
  char exact[7];
  EXPECT_EQ(VFLOAT_export(gsv, &v, exact, sizeof exact), 0);
  EXPECT_STREQ(exact, "1234.5");
}

TEST_F(VfloatTest, FormatterAndScannerUsePortableNumbers) {
  VFLOAT v = imp("1234.5"), back;
  char buf[32];
  // Here %f takes the address of a VFLOAT and not a C double, hence the pointer cast; the scanner
  // below does the same.
  STR_sprintf(gsv, buf, sizeof buf, "[%f]", (const void *)&v);
  EXPECT_STREQ(buf, "[1234.5]");
  // The scan skips the leading blanks and stops at the blank before "rest"; the 1 is the number of
  // converted fields.
  EXPECT_EQ(STR_sscanf(gsv, "  -2.25e1 rest", "%f", (void *)&back), 1);
  EXPECT_EQ(exp(back), "-22.5");
}

}  // namespace

namespace {

// Host doubles rounded toward zero give exactly the truncated result of an
// exact product, quotient or same-sign sum, which is what the soft
// arithmetic must produce; they serve only as the oracle here.
VFLOAT fromDouble(double d) {
  unsigned char r[8];
  std::memcpy(r, &d, 8);
  VFLOAT v;
  for (int i = 0; i < 8; i++) v.b[i] = r[7 - i];
  return v;
}
double toDouble(const VFLOAT &v) {
  unsigned char r[8];
  for (int i = 0; i < 8; i++) r[i] = v.b[7 - i];
  double d;
  std::memcpy(&d, r, 8);
  return d;
}

TEST_F(VfloatTest, ArithmeticAgreesWithTruncatingModel) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  std::uniform_int_distribution<int> ex(-60, 60), coin(0, 1);
  // Operands are plus or minus m * 2^e with m from 1 to 2 and e from -60 to 60, so products and
  // quotients stay well inside the normal range.
  auto rnd = [&] { return std::ldexp(mant(rng), ex(rng)) * (coin(rng) ? -1 : 1); };
  const int saved = std::fegetround();
  for (int i = 0; i < 20000; i++) {
    double a = rnd(), b = rnd();
    // Every seventh b differs from a only around the thirtieth mantissa bit, so a comparison that
    // looks at the exponent and leading bits alone fails.
    if (i % 7 == 0) b = a * (1 + std::ldexp(1, -30));  // near-equal operands
    VFLOAT va = fromDouble(a), vb = fromDouble(b), r;
    // Truncation is switched on for the host model only, and the saved mode returns before the
    // soft arithmetic runs. The volatile results are stored while the mode is in force.
    std::fesetround(FE_TOWARDZERO);
    volatile double p = a * b, q = a / b, s = a + b;
    std::fesetround(saved);
    VFLOAT_multiply(gsv, &va, &vb, &r);
    ASSERT_EQ(toDouble(r), p) << a << " * " << b;
    VFLOAT_divide(gsv, &va, &vb, &r);
    ASSERT_EQ(toDouble(r), q) << a << " / " << b;
    VFLOAT_add(gsv, &va, &vb, &r);
    if ((a < 0) == (b < 0)) {
      ASSERT_EQ(toDouble(r), s) << a << " + " << b;
    } else {
      // Opposite signs: the smaller operand is aligned by a truncating
      // shift first, so the magnitude may be one unit above the model.
      double got = toDouble(r), lo = std::fabs((double)s);
      ASSERT_TRUE(std::fabs(got) == lo || std::fabs(got) == std::nextafter(lo, INFINITY))
          << a << " + " << b << " = " << got << " model " << s;
      // The sign must agree with the model too, unless the model sum is zero.
      if ((got < 0) != (s < 0) && s != 0) FAIL() << a << " + " << b;
    }
    ASSERT_EQ(VFLOAT_cmp(gsv, &va, &vb), a < b ? -1 : a > b ? 1 : 0) << a << " " << b;
  }
}

// At the ends of the exponent range: a result above the largest number is
// the bad number, one below the smallest normal number is zero, and
// everything in between is the truncated result.
TEST_F(VfloatTest, ProductsAndQuotientsAtTheEndsOfTheRange) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  std::uniform_int_distribution<int> ex(-1022, 1023);
  const int saved = std::fegetround();
  int over = 0, under = 0;
  for (int i = 0; i < 20000; i++) {
    double a = std::ldexp(mant(rng), ex(rng)), b = std::ldexp(mant(rng), ex(rng) / 2);
    // With i = 3 the target is 1023, so an a near 2^1000 gets a b near 2^23. The clamp keeps b a
    // normal number when a lies at the opposite end.
    if (i % 3 == 0)  // aim at the ends: a * b or a / b near 2^1023 or 2^-1022
      b = std::ldexp(mant(rng), std::clamp((i % 2 ? 1023 : -1022) - std::ilogb(a), -1022, 1023));
    // The largest number times or divided by 1 must come back unchanged and not count as overflow.
    if (i == 0) a = DBL_MAX, b = 1.0;
    VFLOAT va = fromDouble(a), vb = fromDouble(b), r;
    for (int op = 0; op < 2; op++) {
      std::fesetround(FE_TOWARDZERO);
      // Exception flags stay set until cleared, so an overflow from an earlier round would
      // otherwise be seen again.
      std::feclearexcept(FE_ALL_EXCEPT);
      volatile double m = op ? a / b : a * b;
      // When rounding toward zero, an overflowing result is the largest finite double and not
      // infinity, so only the flag reveals it. A zero or subnormal model stands for underflow.
      bool ov = std::fetestexcept(FE_OVERFLOW), un = std::fpclassify(m) != FP_NORMAL;
      std::fesetround(saved);
      if (op) VFLOAT_divide(gsv, &va, &vb, &r);
      else VFLOAT_multiply(gsv, &va, &vb, &r);
      if (ov) {
        over++;
        ASSERT_TRUE(VFLOAT_isbad(&r)) << a << (op ? " / " : " * ") << b;
      } else if (un) {
        under++;
        ASSERT_EQ(hex(r), "0000000000000000") << a << (op ? " / " : " * ") << b;
      } else {
        ASSERT_EQ(toDouble(r), m) << a << (op ? " / " : " * ") << b;
      }
    }
  }
  // These counts make the test fail if the random operands hardly ever reach the two ends.
  EXPECT_GT(over, 100);
  EXPECT_GT(under, 100);
}

TEST_F(VfloatTest, IntegersRoundTripThroughTheAccumulator) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    // The cast turns the 32 random bits into positive and negative numbers. Import of the text and
    // direct conversion must then give the same bits.
    int32_t x = (int32_t)rng();
    char t[16];
    std::snprintf(t, sizeof t, "%d", x);
    VFLOAT v = imp(t), w;
    VFLOAT_from_long(gsv, x, &w);
    ASSERT_EQ(hex(v), hex(w)) << t;
    int32_t back = 0;
    ASSERT_EQ(VFLOAT_to_long(gsv, &v, &back), 0) << t;
    ASSERT_EQ(back, x);
    ASSERT_EQ(exp(v), std::string(t) + ".0");
  }
}

}  // namespace
