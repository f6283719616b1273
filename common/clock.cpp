/*
 * Orders and subtracts clock values that wrap, by taking the forward distance from b to a around
 * the circle: a distance below half the modulus means a is later, otherwise it is read as earlier.
 * The ordering tests and the signed differences all rest on that one subtraction. The arithmetic
 * keeps no state; the print functions go through log_printf and so fall silent with it.
 */
#include "common/clock.h"

#include <cinttypes>

#include "common/diag.h"

namespace mux {

// Values on the circle need no division: the scheduler compares clock values many times a
// pack, and a 64-bit division each time costs more than the rest of the comparison.
scr_t scr_add(scr_t a, scr_t b) {
  if (a < SCR_MODULUS && b < SCR_MODULUS) {
    // Both values are below the modulus, so the sum is below twice the modulus and one subtraction
    // brings it back.
    scr_t sum = a + b;
    return sum >= SCR_MODULUS ? sum - SCR_MODULUS : sum;
  }
  return (a + b) % SCR_MODULUS;
}

scr_t scr_sub(scr_t a, scr_t b) {
  bool on_circle = a < SCR_MODULUS && b < SCR_MODULUS;
  if (a < b) a += SCR_MODULUS;
  return on_circle ? a - b : (a - b) % SCR_MODULUS;
}

bool scr_gt(scr_t a, scr_t b) {
  scr_t forward = scr_sub(a, b);
  // At exactly half the modulus neither value is later than the other, so scr_ge is false both
  // ways.
  return forward != 0 && forward < SCR_HALF;
}

bool scr_lt(scr_t a, scr_t b) {
  return scr_gt(b, a);
}

bool scr_ge(scr_t a, scr_t b) {
  return a == b || scr_gt(a, b);
}

uint64_t pts_sub(uint64_t a, uint64_t b) {
  // The unsigned difference may wrap below zero; the mask still gives the right residue because
  // the modulus is a power of two: 0 - 1 gives 2^33 - 1, which pts_diff turns into -1.
  return (a - b) & (PTS_MODULUS - 1);
}

int64_t pts_diff(uint64_t a, uint64_t b) {
  uint64_t forward = pts_sub(a, b);
  return forward < PTS_MODULUS / 2
             ? static_cast<int64_t>(forward)
             : static_cast<int64_t>(forward) - static_cast<int64_t>(PTS_MODULUS);
}

int64_t scr_diff(scr_t a, scr_t b) {
  scr_t forward = scr_sub(a, b);
  return forward < SCR_HALF ? static_cast<int64_t>(forward)
                            : static_cast<int64_t>(forward) - static_cast<int64_t>(SCR_MODULUS);
}

void print_scr(const char* label, scr_t value) {
  uint64_t base = value / TICKS_PER_PTS;
  uint32_t base_low = static_cast<uint32_t>(base);
  log_printf("%s", label);
  log_printf("%" PRIu64, value);
  log_printf(" (%" PRIu64 ".%" PRIu64 ") ", base, value % TICKS_PER_PTS);
  log_printf("%d.%d\n", static_cast<int>(base_low / 90000), static_cast<int>(base_low % 90000));
}

void print_u64(const char* label, uint64_t value) {
  log_printf("%s", label);
  log_printf("%" PRIu64 " ", value);
}

}  // namespace mux
