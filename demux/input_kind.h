// What an input holds, told from its first bytes: enough to refuse a file given to the wrong
// program with a message that says what it is.
#pragma once

#include <cstdint>
#include <span>

namespace mux {

struct settings;

// Bytes of the input's start that the test looks at.
constexpr uint32_t INPUT_HEAD_BYTES = 1024;

enum class input_kind { empty, transport_stream, program_stream, ty_recording, unknown };

input_kind sniff_input(std::span<const uint8_t> head);

// Ends the run: "error: NAME is not a transport stream" or "... is not a TY recording" (the
// kind `expected`), with what the input looks like in parentheses when that is known.
[[noreturn]] void refuse_input(const settings& s, input_kind found, input_kind expected);

}  // namespace mux
