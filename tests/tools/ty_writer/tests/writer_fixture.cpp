/*
 * Runs the writer on a transport stream and hands back the recording's bytes, for tests that
 * compare or scan them. The functions taking a stream name resolve it with media_path and pass on
 * to their _from forms; write_scanned_from adds the summary and the scanned chunks.
 */
#include "tests/tools/ty_writer/tests/writer_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/test_support.h"

std::string write_recording(const std::string& ts, const ty_write_options& options,
                            ty_write_summary* summary, std::string* path) {
  return write_recording_from(media_path(ts), options, summary, path);
}

std::string write_recording_from(const std::string& ts_path, const ty_write_options& options,
                                 ty_write_summary* summary, std::string* path) {
  std::string dir = make_temp_dir("tywrite");
  std::string out = dir + "/rec.ty";
  std::string error;
  bool ok = ty_write(ts_path, out, options, &error, summary);
  EXPECT_TRUE(ok) << ts_path << ": " << error;
  std::string bytes = ok ? read_file(out) : "";
  // Asking for the path leaves the file and its folder to the caller. Otherwise both are removed,
  // the file first because rmdir needs an empty folder.
  if (path) {
    *path = out;
  } else {
    unlink(out.c_str());
    rmdir(dir.c_str());
  }
  return bytes;
}

recording write_scanned(const std::string& ts, const ty_write_options& options) {
  return write_scanned_from(media_path(ts), options);
}

recording write_scanned_from(const std::string& ts_path, const ty_write_options& options) {
  recording r;
  r.bytes = write_recording_from(ts_path, options, &r.summary);
  r.chunks = scan_ty(r.bytes);
  return r;
}
