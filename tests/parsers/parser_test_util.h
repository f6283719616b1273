// Helpers shared by the header parser tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/diag.h"
#include "tests/support/test_support.h"

// Sets the debug flags for one scope and puts the previous ones back.
class debug_flags_scope {
 public:
  explicit debug_flags_scope(uint32_t flags) : saved_(mux::diag.debug_flags) {
    mux::diag.debug_flags = flags;
  }
  ~debug_flags_scope() { mux::diag.debug_flags = saved_; }
  debug_flags_scope(const debug_flags_scope&) = delete;
  debug_flags_scope& operator=(const debug_flags_scope&) = delete;

 private:
  uint32_t saved_;
};

// The bytes of a committed media file; empty when it is missing.
inline std::vector<uint8_t> media_bytes(const std::string& name) {
  std::string text = read_file(media_path(name));
  return std::vector<uint8_t>(text.begin(), text.end());
}

// What hex_dump prints for `bytes`: "%2.2x " each, sixteen to a line.
inline std::string hex_lines(const std::vector<uint8_t>& bytes) {
  std::string text;
  char cell[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(cell, sizeof cell, "%2.2x ", bytes[i]);
    text += cell;
    if (i % 16 == 15 || i + 1 == bytes.size()) text += "\n";
  }
  return text;
}
