// MPEG-2 video sequence headers, extensions and picture types.
#pragma once

struct video_parser_state {
  bool video_low_def = false;  // the last parsed sequence had fewer than 720 lines

  void reset() { *this = video_parser_state{}; }
};
extern video_parser_state video_parser;
