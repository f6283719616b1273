/*
 * Turns the time texts of the command line into tick ranges, works out which parts of the
 * recording remain, and formats ticks for display. A range text is split at its first dash and
 * each side is read as base-60 fields plus a decimal fraction, all in integers. Keep and cut lists
 * are each sorted and merged before the cuts are subtracted, so the result stays in order without
 * a further sort.
 */
#include "common/time_range.h"

#include <algorithm>
#include <cstdio>

#include "common/clock.h"

namespace mux {

namespace {

constexpr int MAX_FRACTION_DIGITS = 9;
constexpr int64_t MAX_SECONDS = 1000LL * 3600;  // far beyond any recording; keeps ticks exact

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Digits from `at` into `value`; false when there are none or too many to be a time.
bool read_digits(const std::string& text, size_t& at, int64_t& value) {
  size_t first = at;
  value = 0;
  while (at < text.size() && is_digit(text[at])) {
    value = value * 10 + (text[at] - '0');
    // Checked after each digit, so value never grows past about ten times the limit and cannot
    // overflow, however long the text.
    if (value > MAX_SECONDS) return false;
    ++at;
  }
  return at > first;
}

// ".frac" at `at` in ticks, rounded to the nearest tick; nothing there is 0.
bool read_fraction(const std::string& text, size_t& at, int64_t& ticks) {
  ticks = 0;
  if (at == text.size() || text[at] != '.') return true;
  ++at;
  int64_t numerator = 0, denominator = 1;
  int digits = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    if (++digits > MAX_FRACTION_DIGITS) return false;
    numerator = numerator * 10 + (text[at] - '0');
    denominator *= 10;
  }
  if (digits == 0) return false;
  int64_t per_second = static_cast<int64_t>(TICKS_PER_SECOND);
  // Adding half the denominator rounds to nearest: ".5" gives (5 * 27000000 + 5) / 10 = 13500000.
  // Nine digits keep the product near 2.7e16, well inside 64 bits.
  ticks = (numerator * per_second + denominator / 2) / denominator;
  return true;
}

}  // namespace

bool parse_time(const std::string& text, int64_t& ticks) {
  size_t at = 0;
  int64_t seconds = 0;
  for (int field = 0; field < 3; ++field) {
    int64_t value = 0;
    if (!read_digits(text, at, value)) return false;
    // The first field may exceed 59, so "90:00" is accepted as 5400 seconds.
    if (field > 0 && value >= 60) return false;
    // "1:02:03" runs 1, 62, 3723.
    seconds = seconds * 60 + value;
    if (seconds > MAX_SECONDS) return false;
    if (at == text.size() || text[at] != ':') break;
    if (field == 2) return false;
    ++at;
  }
  int64_t fraction = 0;
  if (!read_fraction(text, at, fraction) || at != text.size()) return false;
  ticks = seconds * static_cast<int64_t>(TICKS_PER_SECOND) + fraction;
  return true;
}

std::string parse_time_range(const char* text, time_range& range) {
  std::string whole = text;
  size_t dash = whole.find('-');
  if (dash == std::string::npos) return "a START-END range";
  std::string start = whole.substr(0, dash), end = whole.substr(dash + 1);
  if (!parse_time(start, range.start)) return "a start time";
  range.end = OPEN_END;
  // With nothing after the dash, the end stays OPEN_END, which passes both order checks below.
  if (!end.empty() && !parse_time(end, range.end)) return "an end time";
  if (range.end < range.start) return "an end after its start";
  if (range.end == range.start) return "a range that is not empty";
  return "";
}

std::vector<time_range> merged_ranges(std::vector<time_range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const time_range& a, const time_range& b) { return a.start < b.start; });
  std::vector<time_range> out;
  for (const time_range& r : ranges) {
    // Sorted by start, a range can only meet the last one written; equality joins touching ranges,
    // so 0-10 and 10-20 become 0-20.
    if (!out.empty() && r.start <= out.back().end)
      out.back().end = std::max(out.back().end, r.end);
    else
      out.push_back(r);
  }
  return out;
}

std::vector<time_range> ranges_to_keep(const std::vector<time_range>& keep,
                                       const std::vector<time_range>& cut) {
  // A default range runs from 0 to OPEN_END, so without keep ranges the cuts apply to everything.
  std::vector<time_range> kept =
      keep.empty() ? std::vector<time_range>{time_range{}} : merged_ranges(keep);
  for (const time_range& c : merged_ranges(cut)) {
    std::vector<time_range> rest;
    for (const time_range& k : kept) {
      if (c.end <= k.start || c.start >= k.end) {
        rest.push_back(k);
        continue;
      }
      // Cutting 20-30 from 0-100 leaves 0-20 and 30-100; a cut that covers the whole range leaves
      // nothing, so the result can be empty.
      if (k.start < c.start) rest.push_back({k.start, c.start});
      if (c.end < k.end) rest.push_back({c.end, k.end});
    }
    kept.swap(rest);
  }
  return kept;
}

std::string format_time(int64_t ticks) {
  if (ticks == OPEN_END) return "end";
  // Rounded before the split into fields, so 59.9996 seconds carries over to "1:00.000".
  int64_t ms =
      (ticks + static_cast<int64_t>(TICKS_PER_MS) / 2) / static_cast<int64_t>(TICKS_PER_MS);
  int64_t s = ms / 1000, h = s / 3600, m = s / 60 % 60;
  char text[48];
  if (h > 0)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s % 60),
                  static_cast<long long>(ms % 1000));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", static_cast<long long>(m),
                  static_cast<long long>(s % 60), static_cast<long long>(ms % 1000));
  return text;
}

}  // namespace mux
