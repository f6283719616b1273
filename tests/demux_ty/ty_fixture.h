// Hand-built TY chunks and a reader set up on a file of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"

using chunk_bytes = std::vector<uint8_t>;

struct ty_rec {
  uint8_t type;
  uint8_t subtype;
  std::vector<uint8_t> payload;
  uint64_t time_ns;
};

// A chunk of records in the short header form, the rest zero.
chunk_bytes records_chunk(const std::vector<ty_rec>& records);
// A master chunk opening a segment of `seg_len` chunks; transport payload when `transport`.
chunk_bytes master_chunk_of(uint32_t seg_len, bool transport = false);
// A chunk whose long-form header claims `count` records.
chunk_bytes claiming_chunk(uint16_t count);
// A chunk with one closed-caption record at `time_ns`.
chunk_bytes cc_chunk(uint64_t time_ns);

// A reader over a file of the given bytes, with everything of the layer reset.
class ty_fixture {
 public:
  explicit ty_fixture(const std::vector<uint8_t>& file,
                      mux::input_type_code input_type = mux::INPUT_TY);
  ~ty_fixture();
  mux::settings cfg;

 private:
  std::string path_;
};

// The chunks one after another.
std::vector<uint8_t> file_of(const std::vector<chunk_bytes>& chunks);
