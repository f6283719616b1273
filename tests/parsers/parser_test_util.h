// Helpers shared by the header parser tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/diag.h"
#include "tests/support/test_support.h"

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
