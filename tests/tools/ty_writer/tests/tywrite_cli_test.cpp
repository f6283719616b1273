// tywrite as make_media.sh and a user run it: bad command lines get the usage text and status
// 1, every flag maps onto its option of the library (same bytes), and the committed sample
// recording is what the script's command makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/ty_writer/tests/ty_scan.h"
#include "tests/tools/ty_writer/tests/writer_fixture.h"

namespace {

// Input of the flag and sample tests. The committed sample.ty is compared with a recording of this
// stream, so the two have to change together.
constexpr const char* TS = "sd_ac3.ts";

struct usage_case {
  const char* name;
  std::vector<std::string> args;
};

// The test creates neither in.ts nor pairs.txt: a row has to be turned down for its arguments,
// with the usage text first on stderr, and not for a file that cannot be opened.
const usage_case BAD[] = {
    {"no_arguments", {}},
    {"one_file", {"in.ts"}},
    {"three_files", {"in.ts", "out.ty", "more.ty"}},
    {"unknown_option", {"--frobnicate", "in.ts", "out.ty"}},
    {"missing_value", {"in.ts", "out.ty", "--segment"}},
    {"not_a_number", {"--segment", "x", "in.ts", "out.ty"}},
    {"negative_count", {"--junk", "-1", "in.ts", "out.ty"}},
    {"unknown_variant", {"--variant", "ts", "in.ts", "out.ty"}},
    {"time_jump_without_seconds", {"--time-jump", "3", "in.ts", "out.ty"}},
    {"chunk_list_with_a_hole", {"--drop", "1,,2", "in.ts", "out.ty"}},
    {"truncation_to_nothing", {"--truncate", "0", "in.ts", "out.ty"}},
    {"caption_list_without_analog_captions", {"--caption-list", "pairs.txt", "in.ts", "out.ty"}},
    {"caption_list_without_its_file", {"--analog-captions", "in.ts", "out.ty", "--caption-list"}},
};

TEST(TywriteCli, BadArgumentsGetTheUsageText) {
  for (const usage_case& c : BAD) {
    std::string dir = make_temp_dir("tywrite_cli");
    std::vector<std::string> argv = {TYWRITE_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_result r = run_program_at(argv, dir);
    EXPECT_EQ(r.status, 1) << c.name;
    // rfind from position 0 can match only at the start, so this is a prefix test; more text may
    // follow the usage line.
    EXPECT_EQ(r.err.rfind("usage: tywrite [options] in.ts out.ty\n", 0), 0u)
        << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    std::filesystem::remove_all(dir);
  }
}

// A command line paired with the same settings made directly on ty_write_options. apply is a plain
// function pointer, so the lambdas cannot capture, and it is called for each row, so a row that
// changes nothing still needs an empty one.
struct flag_case {
  const char* name;
  std::vector<std::string> args;
  const char* out;  // output file name (its extension picks the default variant)
  void (*apply)(ty_write_options&);
};

// The library side writes to rec.ty whatever a row's out is, so a row whose variant comes from the
// extension has to set it in apply as well.
const flag_case FLAGS[] = {
    {"defaults", {}, "rec.ty", [](ty_write_options&) {}},
    {"variant_from_the_ty_plus_extension",
     {},
     "rec.ty+",
     [](ty_write_options& o) { o.variant = ty_variant::ty_plus; }},
    {"variant_from_the_tmf_extension",
     {},
     "rec.tmf",
     [](ty_write_options& o) { o.variant = ty_variant::tmf; }},
    {"variant_flag_over_the_extension", {"--variant", "ty"}, "rec.tmf", [](ty_write_options&) {}},
    {"long_header", {"--long-header"}, "rec.ty", [](ty_write_options& o) { o.long_header = true; }},
    {"segments_and_junk",
     {"--variant", "ty+", "--segment", "3", "--junk", "1"},
     "rec.ty",
     [](ty_write_options& o) {
       // The flag decides here, although the output is named rec.ty.
       o.variant = ty_variant::ty_plus;
       o.segment_chunks = 3;
       o.junk_chunks = 1;
     }},
    {"tmf_with_masters",
     {"--tmf-masters", "--xml-size", "700", "--segment", "2"},
     "rec.tmf",
     [](ty_write_options& o) {
       // No --variant is given; the .tmf extension selects it.
       o.variant = ty_variant::tmf;
       o.tmf_masters = true;
       o.xml_size = 700;
       o.segment_chunks = 2;
     }},
    {"time_base",
     {"--time-base", "0x1000"},
     "rec.ty",
     [](ty_write_options& o) { o.time_base_ns = 0x1000; }},
    {"limits",
     {"--max-seconds", "2", "--max-chunks", "3"},
     "rec.ty",
     [](ty_write_options& o) {
       o.max_seconds = 2;
       o.max_chunks = 3;
     }},
    {"time_jump_back",
     {"--time-jump", "2:-3"},
     "rec.ty",
     [](ty_write_options& o) {
       // The single argument 2:-3 carries both values: the chunk before the colon and a signed
       // number of seconds behind it.
       o.damage.time_jump_chunk = 2;
       o.damage.time_jump_seconds = -3;
     }},
    {"chunk_damage",
     {"--drop", "1,3", "--zero-chunk", "2", "--garbage-chunk", "0", "--garbage-chunk", "3",
      "--oversize-record", "2", "--truncate", "400000"},
     "rec.ty",
     [](ty_write_options& o) {
       // Two ways of naming several chunks are covered: --drop takes 1,3 as one list, while the
       // repeated --garbage-chunk adds 0 and then 3.
       o.damage.drop_chunks = {1, 3};
       o.damage.zero_chunks = {2};
       o.damage.garbage_chunks = {0, 3};
       o.damage.oversize_chunks = {2};
       o.damage.truncate_at = 400000;
     }},
    {"recorder_layouts",
     {"--no-pes-records", "--directv-ac3-padding", "--captions", "--part-header",
      "--gop-marker-cleared"},
     "rec.ty",
     [](ty_write_options& o) {
       o.no_pes_records = o.directv_ac3_padding = o.captions = o.part_header = true;
       o.damage.gop_marker_cleared = true;
     }},
    {"analog_captions",
     {"--analog-captions"},
     "rec.ty",
     [](ty_write_options& o) { o.analog_captions = true; }},
    {"stream_damage",
     {"--pes-padding", "3", "--seq-end-every", "2", "--audio-shift", "10"},
     "rec.ty",
     [](ty_write_options& o) {
       o.damage.pes_padding = 3;
       o.damage.seq_end_every = 2;
       o.damage.audio_shift = 10;
     }},
};

TEST(TywriteCli, FlagsMapOntoTheOptions) {
  for (const flag_case& c : FLAGS) {
    std::string dir = make_temp_dir("tywrite_cli");
    std::vector<std::string> argv = {TYWRITE_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(media_path(TS));
    argv.push_back(c.out);
    // The output name is relative and is read back from dir below, so the program has to run in
    // that folder.
    run_result r = run_program_at(argv, dir);
    // A bad status ends the whole test: later rows do not run and this row's folder stays for
    // inspection.
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    ty_write_options o;
    c.apply(o);
    ty_write_summary sum;
    // The reference bytes come from a direct library call with default options changed by apply,
    // so a flag that sets another value is caught when it alters the recording.
    std::string want = write_recording(TS, o, &sum);
    EXPECT_EQ(first_difference(want, read_file(dir + "/" + c.out)), "") << c.name;
    // The newline is part of the match, so chunks=1 does not pass for chunks=12.
    EXPECT_EQ(r.out.rfind("chunks=" + std::to_string(sum.chunks) + "\n", 0), 0u)
        << c.name << ": " << r.out;
    std::filesystem::remove_all(dir);
  }
}

// make_media.sh --sample makes tests/media/sample.ty with this command in that folder.
TEST(TywriteCli, SampleRecordingIsWhatTheScriptMakes) {
  // An empty result is taken as a missing file and skips the test.
  std::string committed = read_media("sample.ty");
  if (committed.empty()) GTEST_SKIP() << "tests/media/sample.ty is not there";
  std::string dir = make_temp_dir("tywrite_sample");
  run_result r = run_program_at({TYWRITE_PATH, "-q", media_path(TS), "sample.ty"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // A change to the bytes the command writes for this stream fails here until sample.ty is made
  // again.
  EXPECT_EQ(first_difference(committed, read_file(dir + "/sample.ty")), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
