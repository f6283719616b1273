// Chunk scanning: whole chunks from the file (tar headers skipped), the chunk read ahead, master
// and junk chunks of segmented recordings, and the time continuity of chunks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mux {

struct settings;

// Fills `buffer` with the next chunk of the file, skipping tar data; sets at_eof when a whole
// chunk cannot be read.
void read_chunk(int fd, uint8_t* buffer);
// Keeps the start of the input's first read (`got` bytes at `bytes`) to say what the input is,
// and refuses at once an input that is plainly of another kind (a transport or program
// stream), before any of it is taken for chunks. `s` may be null (nothing refused).
void note_input_head(const settings* s, const uint8_t* bytes, size_t got);
// Where the TY data starts in a chunk that begins with tar headers, or -1.
int64_t tar_skip_len(const uint8_t* chunk);
// Makes the next chunk current and prepares its work; false when there is none.
bool advance_chunk(int fd);
// Takes the segment length (and the transport announcement) of the master chunk now current.
void master_chunk();
// Whether the chunk whose first record has time `t` continues the time of the chunks before.
bool chunk_time_ok(uint64_t t);
// True for a chunk that begins with the master chunk magic.
bool is_master_chunk(const uint8_t* chunk);

}  // namespace mux
