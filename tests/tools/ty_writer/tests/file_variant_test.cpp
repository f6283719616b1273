// The file variants around the same chunks: .ty+ master chunks opening every segment with junk
// chunks between segments, and the GNU tar archive of a .tmf with its showing.xml member.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/ty_writer/tests/ty_scan.h"
#include "tests/tools/ty_writer/tests/writer_fixture.h"

namespace {

constexpr const char* TS = "hd_ac3.ts";  // six chunks of records
constexpr size_t TAR_BLOCK_LEN = 512;

// `segment` counts the master chunk too, so a segment of 3 carries two data chunks. `junk` is the
// number of filler chunks between two segments.
struct variant_case {
  const char* name;
  ty_variant variant;
  uint32_t segment;
  uint32_t junk;
  bool tmf_masters;
  uint32_t xml_size;
  size_t ty_offset;  // where the first chunk starts
};

// In a .tmf the chunks start after a 512-byte header, the XML rounded up to whole blocks, and a
// second header: 3000 gives 512 + 3072 + 512 = 4096, while 513 needs two blocks and gives 2048. A
// segment of 8 holds all six chunks behind one master.
const variant_case CASES[] = {
    {"ty_plus_segments_of_3", ty_variant::ty_plus, 3, 0, false, 0, 0},
    {"ty_plus_one_segment", ty_variant::ty_plus, 8, 0, false, 0, 0},
    {"ty_plus_junk_between_segments", ty_variant::ty_plus, 3, 2, false, 0, 0},
    {"tmf_showing_xml_3000", ty_variant::tmf, 8, 0, false, 3000, 4096},
    {"tmf_showing_xml_512", ty_variant::tmf, 8, 0, false, 512, 1536},
    {"tmf_showing_xml_513", ty_variant::tmf, 8, 0, false, 513, 2048},
    {"tmf_with_segments_and_junk", ty_variant::tmf, 4, 1, true, 3000, 4096},
};

void PrintTo(const variant_case& c, std::ostream* os) {
  *os << c.name;
}

// Scanned once and shared, as every variant is expected to wrap these same bytes.
const std::vector<scan_chunk>& plain_chunks() {
  static std::vector<scan_chunk> chunks = scan_ty(write_recording(TS, ty_write_options()));
  return chunks;
}

std::string master_chunk(uint32_t segment) {
  std::string m(TY_CHUNK, '\0');
  const uint32_t words[4] = {0xF5467ABD, 2, 131072, segment * 256 + 4};
  // Words are stored high byte first, and the rest of the chunk stays zero. For segments of 3 the
  // last word is 3 * 256 + 4 = 772, stored as 00 00 03 04.
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) m[4 * w + b] = char(words[w] >> (24 - 8 * b));
  return m;
}

// The plain chunks with a master chunk in front of every segment and junk chunks, repeats of
// the segment's last chunk, between segments.
std::vector<std::string> expected_chunks(const variant_case& c) {
  bool masters = c.variant == ty_variant::ty_plus || c.tmf_masters;
  std::vector<std::string> out;
  // Number of chunks in the open segment, its master included; 0 asks for a new master.
  uint32_t fill = 0;
  for (const scan_chunk& d : plain_chunks()) {
    // A full segment is closed only when another data chunk arrives, so neither junk nor a master
    // follows the last one. Segments of 3 with 2 junk chunks give 3 masters, 6 data and 4 junk
    // chunks, 13 in all.
    if (masters && fill == c.segment) {
      for (uint32_t j = 0; j < c.junk; ++j) out.push_back(out.back());
      fill = 0;
    }
    if (masters && fill == 0) {
      out.push_back(master_chunk(c.segment));
      fill = 1;
    }
    out.push_back(d.bytes);
    ++fill;
  }
  return out;
}

// A GNU tar header: name, octal size, "ustar  " and a zero byte at 257, a valid checksum.
void expect_tar_header(const std::string& f, size_t at, const char* name, size_t size,
                       const char* label) {
  ASSERT_LE(at + TAR_BLOCK_LEN, f.size()) << label;
  std::string h = f.substr(at, TAR_BLOCK_LEN);
  // c_str() ends the comparison at the first zero byte of the name field.
  EXPECT_EQ(std::string(h.c_str()), name) << label << " at " << at;
  EXPECT_EQ(h.substr(257, 8), std::string("ustar  \0", 8)) << label << " at " << at;
  EXPECT_EQ(std::strtoull(h.substr(124, 12).c_str(), nullptr, 8), size) << label << " at " << at;
  uint32_t sum = 0;
  // The checksum is taken as if its own eight bytes were spaces, and the bytes are summed as
  // unsigned values.
  for (size_t i = 0; i < TAR_BLOCK_LEN; ++i) sum += (i >= 148 && i < 156) ? ' ' : uint8_t(h[i]);
  EXPECT_EQ(std::strtoul(h.substr(148, 8).c_str(), nullptr, 8), sum) << label << " checksum";
}

class FileVariant : public testing::TestWithParam<variant_case> {};

TEST_P(FileVariant, WrapsTheSameChunks) {
  const variant_case& c = GetParam();
  ty_write_options o;
  o.variant = c.variant;
  o.segment_chunks = c.segment;
  o.junk_chunks = c.junk;
  o.tmf_masters = c.tmf_masters;
  o.xml_size = c.xml_size;
  ty_write_summary sum;
  std::string f = write_recording(TS, o, &sum);
  std::vector<std::string> want = expected_chunks(c);
  EXPECT_EQ(sum.ty_offset, c.ty_offset) << c.name;
  EXPECT_EQ(sum.chunks, want.size()) << c.name;
  // Must come before the loop, since substr throws when its start lies past the end of the file.
  ASSERT_GE(f.size(), c.ty_offset + want.size() * TY_CHUNK) << c.name;
  for (size_t n = 0; n < want.size(); ++n)
    EXPECT_EQ(first_difference(want[n], f.substr(c.ty_offset + n * TY_CHUNK, TY_CHUNK)), "")
        << c.name << " chunk " << n;
  size_t end = c.ty_offset + want.size() * TY_CHUNK;
  if (c.variant != ty_variant::tmf) {
    EXPECT_EQ(f.size(), end) << c.name;
    return;
  }
  expect_tar_header(f, 0, "showing.xml", c.xml_size, c.name);
  EXPECT_EQ(f.substr(512, 5), "<?xml") << c.name;
  // This also pins down the search below, which has to start right behind the last byte of text.
  EXPECT_NE(f[512 + c.xml_size - 1], '\0') << c.name << ": showing.xml ends with text";
  // The first non-zero byte after the text must be the start of the next header's name. With 513
  // bytes of XML the zeros run from 1025 to 1535 and the header begins at 1536.
  EXPECT_EQ(f.find_first_not_of('\0', 512 + c.xml_size), c.ty_offset - 512)
      << c.name << ": the metadata is padded with zeros to a whole block";
  expect_tar_header(f, c.ty_offset - 512, "part01.ty", want.size() * TY_CHUNK, c.name);
  // A tar record is 20 blocks of 512 bytes, so the zeros at the end can be longer than the two
  // blocks required.
  EXPECT_EQ(f.size() % 10240, 0u) << c.name << ": archive padded to whole records";
  EXPECT_GE(f.size() - end, 2 * TAR_BLOCK_LEN) << c.name << ": two zero blocks end it";
  EXPECT_EQ(f.find_first_not_of('\0', end), std::string::npos) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Variants, FileVariant, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<variant_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
