#include "parsers/video.h"

video_parser_state video_parser;
