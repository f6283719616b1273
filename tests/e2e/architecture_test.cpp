// ARCHITECTURE.md stays true: every library its table names is one the build defines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "demux/es_stream.h"
#include "mplex/mplex.h"
#include "mplex/pack_writer.h"
#include "tests/support/test_support.h"
#include "tests/tools/ps_check/ps_check.h"
#include "tests/tools/ty_writer/ty_writer.h"

namespace {

const char* const BUILD_FILES[] = {"common",   "parsers", "demux",   "demux_ts",
                                   "demux_ty", "mplex",   "frontend"};

// The names in backticks in the first column of the library table.
std::vector<std::string> mapped_libraries(const std::string& map) {
  std::vector<std::string> names;
  std::istringstream lines(map);
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| library |", 0) == 0) in_table = true;
    if (!in_table || line.rfind("| `", 0) != 0) {
      if (in_table && line.empty()) break;
      continue;
    }
    std::string first = line.substr(1, line.find('|', 1) - 1);
    for (size_t at = first.find('`'); at != std::string::npos; at = first.find('`', at + 1)) {
      size_t end = first.find('`', at + 1);
      names.push_back(first.substr(at + 1, end - at - 1));
      at = end;
    }
  }
  return names;
}

TEST(Architecture, MapNamesTheLibraries) {
  std::string root = MUX_SOURCE_DIR;
  std::vector<std::string> names = mapped_libraries(read_file(root + "/ARCHITECTURE.md"));
  ASSERT_GE(names.size(), 10u) << "the library table of ARCHITECTURE.md";
  std::string build;
  for (const char* folder : BUILD_FILES)
    build += read_file(root + "/" + folder + "/CMakeLists.txt");
  for (const std::string& name : names)
    EXPECT_NE(build.find("add_library(" + name + " "), std::string::npos)
        << name << " is named in ARCHITECTURE.md but no longer built";
}

// The product lives in its own namespace, so a test may hold it and the test tools together;
// the checker and the TY writer read the same format as the programs write.
TEST(Architecture, ProductAndTestToolsShareOneFile) {
  static_assert(mux::SECTOR_SIZE == ::SECTOR_SIZE);
  static_assert(mux::PROGRAM_END_CODE == ::PROGRAM_END_CODE);
  static_assert(mux::VIDEO_STREAM_ID == ::VIDEO_STREAM_ID);
  static_assert(mux::PTS_NONE == ::PTS_NONE);
}

}  // namespace
