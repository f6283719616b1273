/*
 * Packs committed video and audio into a small program stream that tests can damage, and offers
 * helpers to run the checker and search its errors. build_our_stream walks both elementary streams
 * with a cursor each, takes the next packet from the one whose current unit is earlier, and turns
 * each plan into one sector. The plan, SCR and padding size of each sector are kept beside the
 * file bytes, so a test knows what was packed without parsing it. The packing functions write what
 * a plan says and do not check whether it is legal, which lets tests ask for forbidden headers.
 */
#include "tests/tools/ps_check/tests/ps_fixture.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/test_support.h"

// Spreads 33 bits as 3, 15 and 15, each group closed by a marker bit of 1, behind a four-bit
// prefix. With prefix 2 and value 3600 the bytes are 21 00 01 1C 21 in hex. Higher bits are
// dropped, so callers must test for NO_TIME first.
void put_timestamp(uint8_t* at, uint8_t prefix, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  at[0] = static_cast<uint8_t>(prefix << 4 | ((v >> 30) & 7) << 1 | 1);
  at[1] = static_cast<uint8_t>(v >> 22);
  at[2] = static_cast<uint8_t>(((v >> 15) & 0x7F) << 1 | 1);
  at[3] = static_cast<uint8_t>(v >> 7);
  at[4] = static_cast<uint8_t>((v & 0x7F) << 1 | 1);
}

namespace {

// The SCR counts 27 MHz ticks and is stored as a 90 kHz base and a remainder below 300: 1000
// becomes base 3 and extension 100. Only bytes 4 to 12 are written, so the start code and the last
// header byte must already be there.
void put_scr(uint8_t* b, int64_t scr, uint32_t mux_rate) {
  uint64_t base = static_cast<uint64_t>(scr / 300), ext = static_cast<uint64_t>(scr % 300);
  b[4] = static_cast<uint8_t>(0x44 | ((base >> 30) & 7) << 3 | ((base >> 28) & 3));
  b[5] = static_cast<uint8_t>(base >> 20);
  b[6] = static_cast<uint8_t>(((base >> 15) & 0x1F) << 3 | 0x04 | ((base >> 13) & 3));
  b[7] = static_cast<uint8_t>(base >> 5);
  b[8] = static_cast<uint8_t>((base & 0x1F) << 3 | 0x04 | ((ext >> 7) & 3));
  b[9] = static_cast<uint8_t>((ext & 0x7F) << 1 | 1);
  b[10] = static_cast<uint8_t>(mux_rate >> 14);
  b[11] = static_cast<uint8_t>(mux_rate >> 6);
  b[12] = static_cast<uint8_t>((mux_rate & 0x3F) << 2 | 3);
}

}  // namespace

bytes pack_header(int64_t scr, uint32_t mux_rate) {
  // The final 0xF8 has the five reserved bits set and a stuffing length of 0, so the header is
  // exactly 14 bytes long.
  bytes b = {0, 0, 1, 0xBA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8};
  put_scr(b.data(), scr, mux_rate);
  return b;
}

void set_scr(bytes& file, size_t sector, int64_t scr) {
  uint8_t* b = file.data() + sector * SECTOR_SIZE;
  // put_scr writes the rate along with the SCR, so the old rate is read back first. The shift by 2
  // drops the marker bits of byte 12.
  uint32_t rate =
      static_cast<uint32_t>(b[10]) << 14 | static_cast<uint32_t>(b[11]) << 6 | b[12] >> 2;
  put_scr(b, scr, rate);
}

// Byte by byte: GCC 12 at -O3 reports false bounds trouble in the range insert.
void append(bytes& to, const bytes& more) {
  to.reserve(to.size() + more.size());
  for (uint8_t b : more) to.push_back(b);
}

// Collects the optional fields first, because their total size goes into the header in front of
// them. The order PTS, DTS, extension, stuffing is the one a reader expects from the flags. A DTS
// without a PTS is written as asked.
bytes pes_packet(const pes_plan& p) {
  bytes fields;
  uint8_t flags = 0;
  if (p.pts != NO_TIME) {
    flags |= 0x80;
    fields.resize(5);
    put_timestamp(fields.data(), p.dts != NO_TIME ? 0x3 : 0x2, p.pts);
  }
  if (p.dts != NO_TIME) {
    flags |= 0x40;
    fields.resize(fields.size() + 5);
    put_timestamp(fields.data() + fields.size() - 5, 0x1, p.dts);
  }
  if (p.pstd) {
    flags |= 0x01;
    // The word is '01', the scale bit and a 13-bit size: scale 1 with 232 units gives 0x60E8. The
    // 0x1E in front of it announces the P-STD field alone.
    uint16_t w = static_cast<uint16_t>(0x4000 | p.pstd_scale << 13 | (p.pstd_units & 0x1FFF));
    append(fields, {0x1E, static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
  }
  fields.insert(fields.end(), p.stuffing, 0xFF);
  bytes out = {0, 0, 1, p.stream_id, 0, 0, 0x81, flags, static_cast<uint8_t>(fields.size())};
  append(out, fields);
  // A negative count means no substream header at all. A count of 0 still writes one, for a packet
  // in which no frame begins.
  if (p.ac3_count >= 0)
    append(out, {AC3_SUBSTREAM_ID, static_cast<uint8_t>(p.ac3_count),
                 static_cast<uint8_t>(p.ac3_pointer >> 8), static_cast<uint8_t>(p.ac3_pointer)});
  append(out, p.payload);
  // The length field counts what follows it, so the start code, the id and the field itself, 6
  // bytes, are left out.
  out[4] = static_cast<uint8_t>((out.size() - 6) >> 8);
  out[5] = static_cast<uint8_t>(out.size() - 6);
  return out;
}

bytes make_sector(int64_t scr, const pes_plan& p, uint32_t mux_rate) {
  bytes s = pack_header(scr, mux_rate);
  bytes pkt = pes_packet(p);
  if (pkt.size() > FULL_PES) throw std::length_error("PES packet does not fit a sector");
  size_t left = FULL_PES - pkt.size();
  // One to five bytes cannot hold a padding header, so the PES header is stuffed to fill the
  // sector. The caller's plan stays unchanged, and build_our_stream works out the added bytes
  // afterwards.
  if (left > 0 && left < 6) {
    pes_plan stuffed = p;
    stuffed.stuffing += left;
    pkt = pes_packet(stuffed);
    left = 0;
  }
  append(s, pkt);
  if (left) {
    append(s, {0, 0, 1, PADDING_STREAM_ID, static_cast<uint8_t>((left - 6) >> 8),
               static_cast<uint8_t>(left - 6)});
    s.insert(s.end(), left - 6, 0xFF);
  }
  return s;
}

bytes end_sector() {
  bytes s(SECTOR_SIZE, 0);
  s[2] = 1;
  s[3] = 0xB9;
  return s;
}

size_t our_stream::sector_of(uint8_t stream_id, size_t n) const {
  // n counts from 0 and goes down only on packets of the wanted stream, because && skips the
  // decrement for the others.
  for (size_t i = 0; i < packets.size(); ++i)
    if (packets[i].plan.stream_id == stream_id && n-- == 0) return i;
  throw std::out_of_range("no such packet in the fixture");
}

namespace {

// One elementary stream being packed: its bytes, unit starts and unit times.
struct fixture_es {
  // Both pointers refer to vectors owned by the caller, which must stay alive and unchanged while
  // packets are cut.
  const bytes* es;
  const std::vector<size_t>* starts;
  uint8_t stream_id;
  size_t cursor = 0;
  bool first = true;
  int64_t first_time = 0;  // 90 kHz, first unit
  int64_t step = 0;        // 90 kHz between units

  bool done() const { return cursor >= es->size(); }
  int64_t time_of(size_t unit) const { return first_time + static_cast<int64_t>(unit) * step; }
  // The unit that holds the cursor.
  size_t current_unit() const {
    // Finds the first start behind the cursor and steps back one: with starts 0, 100 and 200,
    // cursor 150 gives unit 1. Bytes ahead of the first start count as unit 0.
    auto it = std::upper_bound(starts->begin(), starts->end(), cursor);
    return it == starts->begin() ? 0 : static_cast<size_t>(it - starts->begin()) - 1;
  }
  // The first unit that starts in [cursor, cursor + n), or starts->size().
  size_t unit_in(size_t n) const {
    auto it = std::lower_bound(starts->begin(), starts->end(), cursor);
    if (it == starts->end() || *it >= cursor + n) return starts->size();
    return static_cast<size_t>(it - starts->begin());
  }
  size_t next_start() const {
    auto it = std::lower_bound(starts->begin(), starts->end(), cursor);
    return it == starts->end() ? es->size() : *it;
  }
};

// The next packet of a stream: stamped when a unit begins in the payload, otherwise cut short
// before the next unit so that it need not carry a stamp.
pes_plan next_packet(fixture_es& s, const fixture_options& o) {
  // The stamp's size limits the payload, and the payload decides whether a stamp is needed. So the
  // packet is first sized as if stamped, and sized again without a stamp if no unit begins in it.
  bool audio = s.stream_id != VIDEO_STREAM_ID;
  pes_plan p;
  p.stream_id = s.stream_id;
  p.pstd = s.first;
  p.pstd_scale = audio ? 0 : 1;
  p.pstd_units = audio ? FIXTURE_AUDIO_UNITS : 232;
  bool ac3 = s.stream_id == PRIVATE_STREAM_1;
  size_t room = FULL_PES - 9 - (p.pstd ? 3 : 0) - (ac3 ? 4 : 0);
  size_t cap = audio ? o.audio_payload : room;
  size_t left = s.es->size() - s.cursor;
  size_t stamp = audio ? 5 : 10;
  size_t n = std::min({room - stamp, cap, left});
  size_t unit = s.unit_in(n);
  if (unit < s.starts->size()) {
    p.pts = s.time_of(unit) + (audio ? 0 : PICTURE_TICKS);
    if (!audio) p.dts = s.time_of(unit);
  } else {
    // The five or ten bytes saved could let the payload reach a unit start that would need a
    // stamp, so it stops there. With room 2025 and a start 2020 bytes ahead, the first try takes
    // 2015 bytes, finds none, and this one takes 2020.
    n = std::min({room, cap, left, s.next_start() - s.cursor});
  }
  if (ac3) {
    size_t first = s.unit_in(n), count = 0;
    for (size_t u = first; u < s.starts->size() && (*s.starts)[u] < s.cursor + n; ++u) ++count;
    p.ac3_count = static_cast<int>(count);
    // The pointer counts from 1 at the first payload byte: a frame starting at the cursor gives 1,
    // one starting 100 bytes later gives 101. If no frame begins here, the pointer is set only on
    // request and then points behind the payload.
    size_t next = count ? (*s.starts)[first] : s.next_start();
    if (count || o.pointer_past_payload) p.ac3_pointer = static_cast<uint16_t>(next - s.cursor + 1);
  }
  p.payload.assign(s.es->begin() + static_cast<long>(s.cursor),
                   s.es->begin() + static_cast<long>(s.cursor + n));
  s.cursor += n;
  s.first = false;
  return p;
}

std::vector<size_t> picture_starts_of(const bytes& es) {
  std::vector<size_t> out;
  // Looks for the picture start code 00 00 01 00. The headers ahead of a picture are not part of
  // its offset, so the first start may be greater than 0.
  for (size_t i = 0; i + 3 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0) out.push_back(i);
  return out;
}

}  // namespace

our_stream build_our_stream(const fixture_options& o) {
  our_stream out;
  bytes sd = media_bytes("sd.m2v");
  bytes audio_source = media_bytes(o.mpeg_audio ? "mp2_48k.mp2" : "ac3_48k.ac3");
  size_t frame_bytes = o.mpeg_audio ? MP2_FRAME_BYTES : AC3_FRAME_BYTES;
  std::vector<size_t> pictures = picture_starts_of(sd);
  // The cut falls at the start code of the first picture left out, or at the end of the source if
  // it has no more pictures than asked for.
  size_t video_end = o.pictures < pictures.size() ? pictures[o.pictures] : sd.size();
  out.video_es.assign(sd.begin(), sd.begin() + static_cast<long>(video_end));
  out.picture_starts.assign(pictures.begin(), pictures.begin() + static_cast<long>(std::min(
                                                                     o.pictures, pictures.size())));
  // The audio source must hold at least `frames` whole frames. All are taken to have the same
  // size, so their starts are plain multiples of it.
  out.audio_es.assign(audio_source.begin(),
                      audio_source.begin() + static_cast<long>(o.frames * frame_bytes));
  for (size_t k = 0; k < o.frames; ++k) out.frame_starts.push_back(k * frame_bytes);
  fixture_es video{.es = &out.video_es,
                   .starts = &out.picture_starts,
                   .stream_id = VIDEO_STREAM_ID,
                   .first_time = o.first_dts,
                   .step = PICTURE_TICKS};
  fixture_es audio{.es = &out.audio_es,
                   .starts = &out.frame_starts,
                   .stream_id = o.mpeg_audio ? MPEG_AUDIO_STREAM_ID : PRIVATE_STREAM_1,
                   .first_time = o.first_dts + 3600,
                   .step = o.mpeg_audio ? MP2_FRAME_TICKS : AC3_FRAME_TICKS};
  int64_t scr = o.first_scr;
  while (!video.done() || !audio.done()) {
    // A tie goes to video. Once one stream is done, the other supplies the remaining packets.
    bool pick_video = !video.done() && (audio.done() || video.time_of(video.current_unit()) <=
                                                            audio.time_of(audio.current_unit()));
    fixture_es& s = pick_video ? video : audio;
    pes_plan p = next_packet(s, o);
    bytes sector = make_sector(scr, p);
    size_t pes_length = static_cast<size_t>(sector[18] << 8 | sector[19]);
    // Byte 22 of the sector is the header data length as written, and byte 8 of a fresh packet is
    // the one the plan alone gives. Adding the difference to the plan makes it describe the sector
    // exactly, so packing it again yields the same bytes.
    p.stuffing += sector[22] - pes_packet(p)[8];  // what make_sector added
    out.packets.push_back({p, scr, FULL_PES - 6 - pes_length});
    append(out.file, sector);
    scr += o.scr_step;
  }
  append(out.file, end_sector());
  return out;
}

ps_report check(const bytes& file, const ps_check_options& o) {
  return check_program_stream(file, o);
}

std::string error_text(const ps_report& r) {
  std::string out;
  for (const std::string& e : r.errors) out += "  " + e + "\n";
  return out.empty() ? "  (no errors)\n" : out;
}

bool has_error(const ps_report& r, const std::string& text) {
  // Matches any part of a message, so tests can leave out the place and the varying numbers.
  return std::any_of(r.errors.begin(), r.errors.end(),
                     [&](const std::string& e) { return e.find(text) != std::string::npos; });
}

testing::AssertionResult error_at(const ps_report& r, size_t sector, const std::string& text) {
  // The comma ends the number, so sector 3 does not match sector 30. The place must stand at the
  // very start of the message, which the rfind at position 0 tests, and the text must occur in
  // that same message.
  std::string place = "sector " + std::to_string(sector) + ", byte ";
  for (const std::string& e : r.errors)
    if (e.rfind(place, 0) == 0 && e.find(text) != std::string::npos)
      return testing::AssertionSuccess();
  return testing::AssertionFailure() << "expected \"" << place << "...: " << text << "\", got:\n"
                                     << error_text(r);
}
