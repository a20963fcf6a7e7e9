// The program's rounding and remainder against the maths library's, bit
// for bit, over edge values and random doubles of every magnitude.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/float_math.hpp"

namespace tarnwick::core {
namespace {

std::vector<double> edge_values() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {0.0,
                           0.5,
                           1.5,
                           2.5,
                           0.49999999999999994,
                           0.5000000000000001,
                           1.0,
                           3.0,
                           7.25,
                           1e-300,
                           5e-324,
                           2.2250738585072014e-308,
                           4503599627370495.5,
                           4503599627370496.0,
                           9007199254740993.0,
                           1e300,
                           std::numeric_limits<double>::max(),
                           inf,
                           std::numeric_limits<double>::quiet_NaN()};
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
  return v;
}

std::vector<double> random_values() {
  std::mt19937_64 rng(61);
  std::vector<double> v;
  for (int i = 0; i < 20000; ++i) {
    // Every bit pattern (NaNs and infinities among them), and small
    // numbers near halves, where rounding is decided.
    v.push_back(std::bit_cast<double>(rng()));
    v.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 8.0);
  }
  return v;
}

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// NaNs compare by being NaN; everything else, zeros' signs included, by bits.
void expect_same(double want, double got, double x, double y = 0) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << x << " " << y;
  } else {
    EXPECT_EQ(bits(want), bits(got)) << x << " " << y << ": " << want << " against " << got;
  }
}

TEST(FloatMath, RoundIsTheLibrarysRound) {
  for (const auto& values : {edge_values(), random_values()}) {
    for (double x : values) expect_same(std::round(x), round_half_away(x), x);
  }
}

TEST(FloatMath, RemainderIsTheLibrarysFmod) {
  const std::vector<double> edges = edge_values();
  for (double x : edges) {
    for (double y : edges) expect_same(std::fmod(x, y), fmod_exact(x, y), x, y);
  }
  const std::vector<double> values = random_values();
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    expect_same(std::fmod(values[i], values[i + 1]), fmod_exact(values[i], values[i + 1]), values[i], values[i + 1]);
  }
  // Quotients far beyond one partial remainder step.
  expect_same(std::fmod(1e308, 3.0), fmod_exact(1e308, 3.0), 1e308, 3.0);
  expect_same(std::fmod(1.7976931348623157e308, 5e-324), fmod_exact(1.7976931348623157e308, 5e-324), 1, 1);
}

}  // namespace
}  // namespace tarnwick::core
