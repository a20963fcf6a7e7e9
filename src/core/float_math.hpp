// Rounding and remainder of doubles, computed here rather than by the maths
// library: they were the program's only calls into it, and loading that
// library (its relocation runs every one of its function resolvers) cost
// every start of a command more than those calls ever do.
#pragma once

#include <cmath>

namespace tarnwick::core {

// std::round: the nearest integer, halves away from zero, the sign kept.
inline double round_half_away(double x) {
  const double t = std::trunc(x);
  // trunc keeps a zero's sign, and t ± 1 is never zero.
  return std::fabs(x - t) >= 0.5 ? t + std::copysign(1.0, x) : t;
}

// std::fmod: x - n*y for the integer n of x/y rounded toward zero, exactly.
inline double fmod_exact(double x, double y) {
#if defined(__x86_64__)
  // The x87 partial remainder is exact; it is repeated while it reports a
  // partial result (C2).
  long double r = x;
  const long double d = y;
  unsigned short status = 0;
  do {
    asm("fprem\n\tfnstsw %1" : "+t"(r), "=a"(status) : "u"(d));
  } while ((status & 0x400) != 0);
  return static_cast<double>(r);
#else
  return std::fmod(x, y);
#endif
}

}  // namespace tarnwick::core
