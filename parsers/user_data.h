// The caption pairs that MPEG-2 video user data carries, in the three forms recordings have:
// ATSC A/53 cc_data (behind "GA94"), SCTE 20 (a type code 0x03 of its own) and the DVD's user
// data of the group header ("CC").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "parsers/captions.h"

namespace mux {

// The caption forms of video user data.
enum class user_data_form { other, a53, scte20, dvd };
// The form of one user data block, told by the bytes behind its start code.
user_data_form caption_form_of(std::span<const uint8_t> body);

// Appends to `out` the caption pairs of every user data block in `bytes`, in the order they
// stand: a coded picture with the headers before it (searched up to its first slice), or one
// user data block from its start code. A/53 gives its valid cc_type 0 (field 1) and 1 (field 2)
// constructs, SCTE 20 its constructs of a field (the repeated third field counts as field 1),
// the DVD form each pair its marker names (0xFF field 1, 0xFE field 2). Other user data, and
// what a block cut short no longer holds, gives nothing; no byte outside `bytes` is read.
// Returns the number of pairs appended.
size_t read_user_data_captions(std::span<const uint8_t> bytes, std::vector<caption_pair>& out);
// True when a user data block among the headers in `bytes` (up to the first slice) holds
// captions of one of the forms.
bool carries_captions(std::span<const uint8_t> bytes);
// Where the first slice of a coded picture starts, searched from `from` (behind the picture
// start code): the place of user data behind the picture's extensions. bytes.size() when the
// picture holds none.
uint32_t first_slice_at(std::span<const uint8_t> bytes, uint32_t from);

}  // namespace mux
