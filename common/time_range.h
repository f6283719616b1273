// Time ranges of a recording as the command line gives them (--keep, --cut): times in seconds
// or [hh:]mm:ss[.frac], counted from the first picture of the uncut output, held in 27 MHz
// ticks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mux {

constexpr int64_t OPEN_END = INT64_MAX;  // a range given without an end: to the end

struct time_range {
  int64_t start = 0;           // ticks
  int64_t end = OPEN_END;      // ticks, after start
  const char* text = nullptr;  // as the command line gave it, if it did
};

// The whole text as a time: "754.2", "12:34", "1:02:03.5". Fields after the first are below
// 60; at most 9 fraction digits. False for anything else.
bool parse_time(const std::string& text, int64_t& ticks);

// "START-END" or "START-" into `range`; an empty string when it is one, else what is wrong.
std::string parse_time_range(const char* text, time_range& range);

// The ranges sorted, with overlapping and touching ones merged.
std::vector<time_range> merged_ranges(std::vector<time_range> ranges);

// What --keep and --cut together leave: the kept ranges (everything when none is given) less
// the cut ones; sorted and merged.
std::vector<time_range> ranges_to_keep(const std::vector<time_range>& keep,
                                       const std::vector<time_range>& cut);

// "h:mm:ss.mmm" (or "m:ss.mmm" below an hour) of a tick count, "end" for OPEN_END.
std::string format_time(int64_t ticks);

}  // namespace mux
