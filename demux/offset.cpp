#include "demux/offset.h"

offset_state offsets;
