// The DVD-Video layout of --dvd: what a recording must be to go on a DVD, the NAV pack that
// opens each video object unit (one a group of pictures), and the limits of a DVD's decoder.
#pragma once

#include <cstdint>

#include "mplex/mux_stream.h"

namespace mux {

struct settings;

constexpr uint32_t DVD_MUX_RATE = 25200;          // 10.08 Mbit/s, in 50 bytes/s units
constexpr uint32_t DVD_MPEG_AUDIO_BUFSIZ = 4096;  // bytes, the decoder's MPEG audio buffer
constexpr uint32_t DVD_AC3_BUFSIZ = 58 * 1024;    // bytes, its private stream 1 buffer
constexpr uint32_t DVD_SYSTEM_HEADER_AT = 14;     // behind the pack header
constexpr uint32_t DVD_SYSTEM_HEADER_SIZE = 24;   // header_length 18 and the 6 bytes before it
constexpr uint32_t DVD_PCI_AT = 38;               // the PCI packet, private stream 2
constexpr uint32_t DVD_PCI_LENGTH = 980;          // its PES_packet_length
constexpr uint32_t DVD_DSI_AT = 1024;             // the DSI packet, private stream 2
constexpr uint32_t DVD_DSI_LENGTH = 1018;

// What a DVD title keeps from its start: the video's frame size, aspect ratio and rate.
struct video_format {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t aspect_code = 0;
  uint8_t frame_rate_code = 0;

  bool operator==(const video_format&) const = default;
};

struct dvd_state {
  bool on = false;              // the run writes the DVD layout
  uint32_t nav_packs = 0;       // written so far
  bool unit_has_video = false;  // a video pack has gone out since the latest NAV pack
  uint32_t unit_fields = 0;     // fields of the pictures begun since the latest NAV pack
  uint32_t long_groups = 0;     // units longer than a DVD's group of pictures may be
  scr_t unit_start = 0;         // of the latest unit: the SCR of its NAV pack
  video_format format;          // of the video the title began with
  uint32_t format_changes = 0;  // sequence headers since that named another format

  void reset() { *this = dvd_state{}; }
};
extern dvd_state dvd;

// With --dvd, before anything is written: refuses (status 1) a recording that no remux can make
// DVD-legal, naming the value, and warns of what only bends a soft limit.
void check_dvd_recording(const settings& s, const stream_info& audio);

// Whether a NAV pack goes before the next pack of `s`: the first pack of the output, and the
// pack that opens a group of pictures once the unit before it holds video.
bool nav_pack_due(mux_stream& s);
// Fills the sector with a NAV pack at the current SCR: the system header, then the PCI and DSI
// packets, zero-filled (dvdauthor fills them in).
void write_nav_pack(uint8_t* sector, bool has_audio);
// A sequence header was parsed (video_parser holds it): a change of the video's format within
// the title is said where it comes.
void note_dvd_sequence();
// A video AU begins to go out: its fields count toward its unit's length.
void note_unit_picture(const au_slot& a);
// The output ends: the last unit's length is judged too.
void end_dvd_units();

// The audio decoder buffer for the coding and bit rate: 128 bytes per kbit/s, within what a
// DVD's decoder has under --dvd.
uint32_t audio_buffer_bytes(bool ac3, uint32_t kbps);

}  // namespace mux
