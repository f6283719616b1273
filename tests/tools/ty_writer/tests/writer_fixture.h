// Writing recordings from the committed transport streams for the writer's tests.
#pragma once

#include <string>

#include "tests/tools/ty_writer/tests/ty_scan.h"
#include "tests/tools/ty_writer/ty_writer.h"

// Writes a recording of the committed transport stream `ts` into a fresh temporary directory
// and returns its bytes; a failure is reported to GoogleTest and gives "".
std::string write_recording(const std::string& ts, const ty_write_options& options,
                            ty_write_summary* summary = nullptr, std::string* path = nullptr);
// The same from a transport stream named by its path.
std::string write_recording_from(const std::string& ts_path, const ty_write_options& options,
                                 ty_write_summary* summary = nullptr, std::string* path = nullptr);

// A recording with what the writer reported and the chunks read back.
struct recording {
  std::string bytes;
  ty_write_summary summary;
  std::vector<scan_chunk> chunks;
};
recording write_scanned(const std::string& ts, const ty_write_options& options);
recording write_scanned_from(const std::string& ts_path, const ty_write_options& options);
