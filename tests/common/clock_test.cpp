// Clock values on the circle of SCR_MODULUS ticks, and the trace printers.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

// Checks clock sums, differences and order on a circle of 300 * 2^33 ticks, and the exact text of
// the printers. M and HALF supply the edge cases: sums and differences wrap at M, and of two
// values the later one is found by the shorter way round. HALF is therefore the distance at which
// the order changes sides.
constexpr scr_t M = SCR_MODULUS;
constexpr scr_t HALF = M / 2;

TEST(Clock, ArithmeticWrapsAtTheModulus) {
  EXPECT_EQ(M, 0x25800000000ULL);
  EXPECT_EQ(scr_sub(0, 1), M - 1);
  EXPECT_EQ(scr_add(M - 1, 1), 0u);
  EXPECT_EQ(scr_add(M - 10, 25), 15u);
  EXPECT_EQ(scr_sub(5, M - 5), 10u);
  EXPECT_EQ(pts_sub(0, 90000), (1ULL << 33) - 90000);
  EXPECT_EQ(pts_sub(900000, 801000), 99000u);
}

// The sums and differences without a division are those of the definition, for values on the
// circle, at its ends and off it (SCR_UNSET, huge values).
TEST(Clock, ArithmeticIsTheModuloDefinition) {
  const scr_t VALUES[] = {0,         1,          HALF - 1,  HALF,          HALF + 1,
                          M - 2,     M - 1,      M,         M + 1,         2 * M - 1,
                          2 * M,     SCR_UNSET,  123456789, M - 123456789, ~scr_t{0} - 5,
                          ~scr_t{0}, 1ULL << 63, 27000000};
  for (scr_t a : VALUES)
    for (scr_t b : VALUES) {
      EXPECT_EQ(scr_add(a, b), (a + b) % M) << a << " + " << b;
      EXPECT_EQ(scr_sub(a, b), ((a < b ? a + M : a) - b) % M) << a << " - " << b;
    }
}

struct order_case {
  const char* label;
  scr_t a, b;
  bool gt, lt;
};

TEST(Clock, OrderingAroundTheCircle) {
  const order_case cases[] = {
      {"wrapped forward", 1, M - 1, true, false},
      {"wrapped backward", M - 1, 1, false, true},
      {"exactly half apart", HALF, 0, false, false},
      {"exactly half apart, swapped", 0, HALF, false, false},
      {"just under half", HALF - 1, 0, true, false},
      {"just over half", HALF + 1, 0, false, true},
      {"equal", 12345, 12345, false, false},
      {"plain later", 27000000, 0, true, false},
  };
  for (const order_case& c : cases) {
    EXPECT_EQ(scr_gt(c.a, c.b), c.gt) << c.label;
    EXPECT_EQ(scr_lt(c.a, c.b), c.lt) << c.label;
    // Values exactly HALF apart are neither greater nor less, so scr_ge is false there too and
    // cannot be replaced by !scr_lt.
    EXPECT_EQ(scr_ge(c.a, c.b), c.gt || c.a == c.b) << c.label;
  }
}

TEST(Clock, PrintScrShowsBaseExtensionAndSeconds) {
  stderr_capture err;
  // 27013500 / 300 is base 90045 with extension 0. The 1.45 is one second and 45 ticks of 90000
  // left over, not a decimal fraction.
  print_scr("SCR: ", 27013500);
  print_scr("x", 300ULL * (1ULL << 32) + 300 * 90001 + 7);  // the seconds use the low 32 bits
  print_u64("PTS: ", 1ULL << 33);
  EXPECT_EQ(err.text(),
            "SCR: 27013500 (90045.0) 1.45\n"
            "x1288517189107 (4295057297.7) 1.1\n"
            "PTS: 8589934592 ");
}

}  // namespace
