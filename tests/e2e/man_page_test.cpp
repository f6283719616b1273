// The manual pages render without warnings and document every option, every debug letter,
// the exit status, the output file policy, the examples and the way on to a DVD.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

struct page_case {
  const char* name;
  const char* input;  // what the synopsis names as the input
};

const page_case PAGES[] = {{"chunkmux", "TY"}, {"packetmux", "transport stream"}};

const char* const OPTIONS[] = {"-3", "-A", "-V", "-O", "-c", "-s", "-n", "-L", "-d",
                               "-e", "-i", "-v", "-p", "-o", "-a", "-D", "-y"};
const char DEBUG_LETTERS[] = "tDFrTRqbfiImpvasP";

std::string page_path(const page_case& p) {
  return std::string(MUX_MAN_DIR) + "/" + p.name + ".1";
}

TEST(ManPages, RenderWithoutWarnings) {
  for (const page_case& p : PAGES) {
    run_result man =
        run_program_at({"/usr/bin/env", "LC_ALL=C.UTF-8", "MANWIDTH=80", "/usr/bin/man",
                        "--warnings", "-E", "UTF-8", "-l", "-Tutf8", page_path(p)});
    EXPECT_EQ(man.status, 0) << p.name << ": " << man.err;
    EXPECT_EQ(man.err, "") << p.name;
    run_result groff = run_program_at({"/usr/bin/groff", "-man", "-ww", "-z", page_path(p)});
    EXPECT_EQ(groff.status, 0) << p.name;
    EXPECT_EQ(groff.err, "") << p.name;
  }
}

TEST(ManPages, DocumentEverything) {
  for (const page_case& p : PAGES) {
    run_result text = run_program_at({"/usr/bin/groff", "-man", "-Tutf8", "-P-cbu", page_path(p)});
    ASSERT_EQ(text.status, 0) << p.name;
    const std::string& t = text.out;
    std::string name = p.name;
    for (const std::string& part :
         {name + " -i infile -o outfile", name + " infile [outfile]", std::string("EXIT STATUS"),
          std::string("Invoke with -y to allow overwrite."), std::string("xargs -0 -n 1 -P"),
          std::string("-f dvd"), std::string("dvdauthor"), std::string("standard output"),
          std::string("Progress")})
      EXPECT_NE(t.find(part), std::string::npos) << p.name << ": no \"" << part << "\"";
    for (const char* option : OPTIONS)
      EXPECT_NE(t.find(std::string("\n       ") + option), std::string::npos)
          << p.name << ": option " << option << " has no entry";
    if (name == "packetmux") {
      for (const char* option : {"--program", "--video-pid", "--audio-pid", "--list"})
        EXPECT_NE(t.find(std::string("\n       ") + option), std::string::npos)
            << p.name << ": option " << option << " has no entry";
    }
    for (const char* c = DEBUG_LETTERS; *c; ++c)
      EXPECT_NE(t.find(std::string("\n       ") + *c + "  "), std::string::npos)
          << p.name << ": debug letter " << *c << " has no entry";
  }
}

}  // namespace
