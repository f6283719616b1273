// tywrite: writes a TiVo recording from a transport stream, with optional damage (see
// ty_writer.h). Prints what it wrote as key=value lines on the standard output.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tools/ty_writer/ty_writer.h"

namespace {

// Printed whole on standard error when the command line is not understood. The option names are
// matched by hand in parse_option, parse_layout_flag and parse_transport_option, so a new option
// needs both a line here and a branch there.
const char USAGE[] =
    "usage: tywrite [options] in.ts out.ty\n"
    "  --variant ty|ty+|tmf     file variant (default: by the output name's extension, else ty)\n"
    "  --long-header            chunk headers in the long form (bit 7 of byte 3 set)\n"
    "  --segment N              .ty+: chunks per segment, master chunk included (default 8)\n"
    "  --junk N                 .ty+: junk chunks between segments (default 0)\n"
    "  --tmf-masters            .tmf: master chunks and segments inside the archive\n"
    "  --xml-size N             .tmf: bytes of showing.xml (default 3000)\n"
    "  --time-base NS           record time of time stamp 0, in nanoseconds\n"
    "  --max-seconds N          stop N seconds after the first time stamps\n"
    "  --max-chunks N           write at most N chunks of records\n"
    "layouts of real recorders:\n"
    "  --standalone-audio       MPEG audio in 864-byte packets: a record of subtype 3 with the\n"
    "                           16-byte PES header alone, the data in subtype 4 (continued as 2)\n"
    "  --no-pes-records         no PES HDR records: a 16-byte PTS-only PES header opens the\n"
    "                           packet's first video record\n"
    "  --directv-ac3-padding    2 zero bytes behind every AC-3 PES payload\n"
    "  --captions               caption and XDS pairs in the size fields of records without\n"
    "                           payload; thumbs up records (types 3 and 5) after I pictures\n"
    "  --analog-captions        the A/53 captions cut out of the video, their pairs of fields 1\n"
    "                           and 2 in caption and XDS records, in display order\n"
    "  --caption-list FILE      with --analog-captions: a line \"PTS FIELD HEX\" per pair written\n"
    "  --part-header            .ty, .tmf: a part header chunk in front of the data chunks\n"
    "damage (chunk numbers count every chunk of the undamaged file from 0):\n"
    "  --time-jump CHUNK:SECONDS  record times jump by SECONDS from chunk CHUNK on\n"
    "  --drop CHUNK[,CHUNK...]    leave chunks out\n"
    "  --zero-chunk CHUNK[,...]   insert an all-zero chunk before each\n"
    "  --garbage-chunk CHUNK[,...] insert a chunk claiming 0x1000 records before each\n"
    "  --oversize-record CHUNK[,...] add a record whose payload runs past the chunk's end\n"
    "  --truncate BYTES           cut the file after BYTES bytes\n"
    "  --pes-padding N            N zero bytes after every video PES header\n"
    "  --seq-end-every N          a sequence end code in front of every N-th GOP\n"
    "  --audio-shift N            move N bytes of every audio PES payload to the next packet\n"
    "  --gop-marker-cleared       the marker bit of every GOP header's time code cleared\n"
    "transport payload (chunks of transport packets; .ty+ master chunks announce them):\n"
    "  --transport                lay the stream's packets into chunks instead of TY records\n"
    "  --pid-table long|short|none  PID table entry form of the video (default long)\n"
    "  --empty-entries N          N empty (0xAA) PID table entries first (at most 4)\n"
    "  --fragment-packets N       packets per fragment (default 4)\n"
    "  --chunk-packets N          packets per chunk at most (default: as many as fit)\n"
    "  --end-kind K               the list ends with a block of kind K (default: a zero word)\n"
    "  --pcr-on-audio             the stream's first PCR on the audio PID, in front of all\n"
    "  --partial-packet CHUNK[,...] the payload ends in 100 bytes of an incomplete packet\n"
    "  --open-list CHUNK[,...]    the block list runs to the chunk's end\n"
    "  --oversize-block CHUNK[,...] the payload block claims 0xFFFFF bytes\n"
    "  --fragment-outside CHUNK[,...] the last fragment runs past its block\n"
    "  -q                         print nothing on success\n";

// Reads a whole string as one unsigned number. Base 0 lets strtoull take decimal, 0x hexadecimal
// and leading-zero octal, so "16", "0x10" and "020" all give 16. A null or empty string fails, and
// *v is written only on success.
bool parse_u64(const char* s, uint64_t* v) {
  // strtoull accepts a leading minus and returns the negated value as a huge unsigned number, so
  // "-1" has to be refused before the call.
  if (!s || !*s || *s == '-' || *s == '+') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for an overflow here.
  errno = 0;
  unsigned long long x = std::strtoull(s, &end, 0);
  // A character left at end means trailing text, as in "12k", or no digits at all, as in "abc",
  // where end stays at the start.
  if (errno || *end) return false;
  *v = x;
  return true;
}

bool parse_u32(const char* s, uint32_t* v) {
  uint64_t x;
  // The range check comes before the narrowing cast: 4294967296 is refused instead of becoming 0.
  if (!parse_u64(s, &x) || x > UINT32_MAX) return false;
  *v = uint32_t(x);
  return true;
}

// Appends the numbers of a comma-separated list, so giving the same option twice adds up both
// lists. Order and duplicates are kept. An empty element, as in "3," or "3,,4", fails in
// parse_u32; the numbers in front of it stay in the list, but the caller then gives up on the
// whole command line.
bool parse_list(const char* s, std::vector<uint32_t>* list) {
  if (!s) return false;
  std::string text = s;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    uint32_t n;
    // For "3,17" the first pass cuts "3" and moves start to 2. The second finds no comma, and the
    // huge length npos - start is clamped by substr to the rest, "17".
    if (!parse_u32(text.substr(start, comma - start).c_str(), &n)) return false;
    list->push_back(n);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Splits CHUNK:SECONDS at the first colon. "5:-30" gives chunk 5 and -30 seconds. Both halves must
// parse before either field of d is written, and a null value ends up as a missing colon.
bool parse_jump(const char* s, ty_damage* d) {
  const char* colon = s ? std::strchr(s, ':') : nullptr;
  if (!colon) return false;
  uint32_t chunk;
  if (!parse_u32(std::string(s, colon).c_str(), &chunk)) return false;
  const char* secs = colon + 1;
  // The minus is taken off here because parse_u32 refuses signs; that also makes "5:--30" fail on
  // its second minus.
  bool negative = *secs == '-';
  uint32_t n;
  if (!parse_u32(secs + (negative ? 1 : 0), &n)) return false;
  d->time_jump_chunk = chunk;
  // Widened to 64 bits before the negation, since negating the uint32_t itself would wrap around
  // to a large positive number.
  d->time_jump_seconds = negative ? -int64_t(n) : int64_t(n);
  return true;
}

// Matches the exact lower-case words; any other word, or a missing value, leaves *f as it was and
// fails.
bool parse_table_form(const char* s, pid_table_form* f) {
  if (!s) return false;
  if (!std::strcmp(s, "long"))
    *f = pid_table_form::long_form;
  else if (!std::strcmp(s, "short"))
    *f = pid_table_form::short_form;
  else if (!std::strcmp(s, "none"))
    *f = pid_table_form::none;
  else
    return false;
  return true;
}

bool parse_variant(const char* s, ty_variant* v) {
  if (!s) return false;
  if (!std::strcmp(s, "ty"))
    *v = ty_variant::ty;
  else if (!std::strcmp(s, "ty+"))
    *v = ty_variant::ty_plus;
  else if (!std::strcmp(s, "tmf"))
    *v = ty_variant::tmf;
  else
    return false;
  return true;
}

// Compares the end of the name case-sensitively, so "x.TMF" or a name without a known extension
// falls back to ty.
ty_variant variant_of_name(const std::string& name) {
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    // The size test must come first: for a name shorter than the extension, name.size() - n would
    // wrap around and compare would throw.
    return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
  };
  if (ends(".ty+")) return ty_variant::ty_plus;
  if (ends(".tmf")) return ty_variant::tmf;
  return ty_variant::ty;
}

// What parse_command_line collects. variant_given keeps a variant set by option from being
// replaced by the one derived from the output name. After a successful parse, files holds exactly
// two names, input then output.
struct command_line {
  ty_write_options opt;
  bool variant_given = false;
  bool quiet = false;
  std::string caption_list;  // the file of the pairs written, when named
  std::vector<std::string> files;
};

// One transport payload option; false when `a` is none of them.
bool parse_transport_option(const std::string& a, const char* v, ty_transport_options& t,
                            bool& takes_value, bool& ok) {
  // The return value only tells whether the name was recognised; a bad value is reported through
  // ok. Both takes_value and ok must come in as true, because the branches with a value do not set
  // takes_value and the flags do not set ok.
  if (a == "--transport")
    t.enabled = true, takes_value = false;
  else if (a == "--pcr-on-audio")
    t.pcr_on_audio = true, takes_value = false;
  else if (a == "--pid-table")
    ok = parse_table_form(v, &t.table);
  else if (a == "--empty-entries")
    ok = parse_u32(v, &t.empty_entries);
  else if (a == "--fragment-packets")
    ok = parse_u32(v, &t.fragment_packets);
  else if (a == "--chunk-packets")
    ok = parse_u32(v, &t.chunk_packets);
  else if (a == "--end-kind")
    ok = parse_u32(v, &t.end_kind);
  else if (a == "--partial-packet")
    ok = parse_list(v, &t.partial);
  else if (a == "--open-list")
    ok = parse_list(v, &t.open_list);
  else if (a == "--oversize-block")
    ok = parse_list(v, &t.oversize_block);
  else if (a == "--fragment-outside")
    ok = parse_list(v, &t.fragment_outside);
  else
    return false;
  return true;
}

// One flag of the recorders' layouts (or the GOP marker damage); false when `a` is none of them.
bool parse_layout_flag(const std::string& a, ty_write_options& o) {
  // Each flag only switches its field on, so repeating one changes nothing. The caller clears
  // takes_value for all of them.
  if (a == "--standalone-audio")
    o.standalone_audio = true;
  else if (a == "--no-pes-records")
    o.no_pes_records = true;
  else if (a == "--directv-ac3-padding")
    o.directv_ac3_padding = true;
  else if (a == "--captions")
    o.captions = true;
  else if (a == "--analog-captions")
    o.analog_captions = true;
  else if (a == "--part-header")
    o.part_header = true;
  else if (a == "--gop-marker-cleared")
    o.damage.gop_marker_cleared = true;
  else
    return false;
  return true;
}

// One option at argv[i] (with its value at argv[i + 1]); false when it is not understood.
bool parse_option(int argc, char** argv, int& i, command_line& c) {
  std::string a = argv[i];
  // Null when the option is the last argument. The parsers called below all return false on null,
  // so a missing value is an ordinary failure.
  const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
  ty_write_options& o = c.opt;
  ty_damage& d = o.damage;
  bool ok = true;
  // Assumed true until a flag's branch clears it. A new flag that forgets to do so would swallow
  // the argument behind it.
  bool takes_value = true;
  // The comma joins two separate assignments, as it binds more loosely than =. Names not matched
  // in this chain go to parse_layout_flag, then to parse_transport_option, and one unknown there
  // too is an error.
  if (a == "--long-header")
    o.long_header = true, takes_value = false;
  else if (a == "--tmf-masters")
    o.tmf_masters = true, takes_value = false;
  else if (a == "-q")
    c.quiet = true, takes_value = false;
  else if (a == "--variant")
    ok = parse_variant(v, &o.variant), c.variant_given = true;
  else if (a == "--segment")
    ok = parse_u32(v, &o.segment_chunks);
  else if (a == "--junk")
    ok = parse_u32(v, &o.junk_chunks);
  else if (a == "--xml-size")
    ok = parse_u32(v, &o.xml_size);
  else if (a == "--time-base")
    ok = parse_u64(v, &o.time_base_ns);
  else if (a == "--max-seconds")
    ok = parse_u32(v, &o.max_seconds);
  else if (a == "--max-chunks")
    ok = parse_u32(v, &o.max_chunks);
  else if (a == "--time-jump")
    ok = parse_jump(v, &d);
  else if (a == "--drop")
    ok = parse_list(v, &d.drop_chunks);
  else if (a == "--zero-chunk")
    ok = parse_list(v, &d.zero_chunks);
  else if (a == "--garbage-chunk")
    ok = parse_list(v, &d.garbage_chunks);
  else if (a == "--oversize-record")
    ok = parse_list(v, &d.oversize_chunks);
  else if (a == "--truncate")
    ok = parse_u64(v, &d.truncate_at) && d.truncate_at > 0;
  else if (a == "--pes-padding")
    ok = parse_u32(v, &d.pes_padding);
  else if (a == "--seq-end-every")
    ok = parse_u32(v, &d.seq_end_every);
  else if (a == "--audio-shift")
    ok = parse_u32(v, &d.audio_shift);
  else if (a == "--caption-list")
    ok = v != nullptr, c.caption_list = v ? v : "";
  else if (parse_layout_flag(a, o))
    takes_value = false;
  else if (!parse_transport_option(a, v, o.transport, takes_value, ok))
    return false;
  // Steps onto the value; the caller's loop then steps past it. With "--junk 2 in.ts", i goes from
  // "--junk" to "2" here and to "in.ts" in the loop.
  if (takes_value) ++i;
  return ok;
}

bool parse_command_line(int argc, char** argv, command_line& c) {
  for (int i = 1; i < argc; ++i) {
    // A lone "-" counts as a file name. Options and file names may come in any order.
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      if (!parse_option(argc, argv, i, c)) return false;
      continue;
    }
    c.files.push_back(argv[i]);
  }
  if (c.files.size() != 2) return false;
  // The list is filled from the caption pairs in the write summary, and the option is accepted
  // only together with --analog-captions.
  if (!c.caption_list.empty() && !c.opt.analog_captions) return false;
  // Has to wait until the loop is done, since the output name may follow the options.
  if (!c.variant_given) c.opt.variant = variant_of_name(c.files[1]);
  return true;
}

void print_summary(const ty_write_summary& s) {
  std::printf("chunks=%u\ndata_chunks=%u\nmaster_chunks=%u\njunk_chunks=%u\n", s.chunks,
              s.data_chunks, s.master_chunks, s.junk_chunks);
  std::printf("inserted_chunks=%u\ndropped_chunks=%u\n", s.inserted_chunks, s.dropped_chunks);
  std::printf("video_records=%u\naudio_records=%u\ncc_records=%u\nxds_records=%u\n",
              s.video_records, s.audio_records, s.cc_records, s.xds_records);
  std::printf("oversize_records=%u\nthumbs_records=%u\n", s.oversize_records, s.thumbs_records);
  std::printf("cc_pairs_field1=%u\ncc_pairs_field2=%u\n", s.cc_pairs_field1, s.cc_pairs_field2);
  std::printf("video_pes=%u\npictures=%u\naudio_packets=%u\nseq_ends=%u\n", s.video_pes, s.pictures,
              s.audio_packets, s.seq_ends);
  std::printf("gop_markers_cleared=%u\n", s.gop_markers_cleared);
  // A missing time stamp prints as -1, which keeps it apart from a real PTS of 0. The casts make
  // both branches the int64_t that PRId64 expects.
  std::printf("first_video_pts=%" PRId64 "\nfirst_audio_pts=%" PRId64 "\n",
              s.first_video_pts == PTS_NONE ? int64_t(-1) : int64_t(s.first_video_pts),
              s.first_audio_pts == PTS_NONE ? int64_t(-1) : int64_t(s.first_audio_pts));
  std::printf("audio=%s\nty_offset=%" PRIu64 "\nfile_size=%" PRIu64 "\n",
              s.audio_ac3 ? "ac3" : "mpeg", s.ty_offset, s.file_size);
  std::printf("ts_packets=%u\n", s.ts_packets);
}

// One line a pair: the PTS of its picture (90 kHz, -1 when it has none), its field, its bytes.
bool write_caption_list(const std::string& path, const ty_write_summary& s) {
  // Mode "w" empties an existing file. When this or the closing fails, main reports the reason
  // from errno, so no other library call should come in between.
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  // A pair of field 1 with bytes 0x94 0x20 at PTS 90000 gives the line "90000 1 9420".
  for (const ty_caption_line& c : s.caption_pairs)
    std::fprintf(f, "%" PRId64 " %u %02x%02x\n", c.pts == PTS_NONE ? int64_t(-1) : int64_t(c.pts),
                 unsigned(c.pair.field), unsigned(c.pair.data[0]), unsigned(c.pair.data[1]));
  // Closing flushes what is still buffered, so an error such as a full disk may show up only here.
  return std::fclose(f) == 0;
}

}  // namespace

// Parses, writes the recording, then the optional caption list, then the summary. Every failure
// returns 1 with its message on standard error, so standard output carries nothing but the
// key=value lines.
int main(int argc, char** argv) {
  command_line c;
  if (!parse_command_line(argc, argv, c)) {
    std::fputs(USAGE, stderr);
    return 1;
  }
  std::string error;
  ty_write_summary s;
  // Indexing files is valid because parse_command_line accepts exactly two names.
  if (!ty_write(c.files[0], c.files[1], c.opt, &error, &s)) {
    std::fprintf(stderr, "tywrite: %s\n", error.c_str());
    return 1;
  }
  // Must follow ty_write, which fills the summary the pairs come from. If the list cannot be
  // written, the exit status is 1 although ty_write has succeeded.
  if (!c.caption_list.empty() && !write_caption_list(c.caption_list, s)) {
    std::fprintf(stderr, "tywrite: cannot write %s: %s\n", c.caption_list.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // -q silences only the summary; errors are still printed.
  if (!c.quiet) print_summary(s);
  return 0;
}
