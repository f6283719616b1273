// The manual pages render without warnings and document every option, every debug letter,
// the exit status, the output file policy, the examples and the way on to a DVD.
#include <gtest/gtest.h>

#include "common/options.h"
#include "tests/support/test_support.h"

using namespace mux;

namespace {

struct page_case {
  const char* name;
  const char* input;  // what the synopsis names as the input
  bool transport;     // takes the transport stream's long options
};

const page_case PAGES[] = {{"chunkmux", "TY", false}, {"packetmux", "transport stream", true}};

// How an option of the table heads its entry: "-s", "-q, --quiet", "--program".
std::string entry_head(const option_entry& e) {
  if (e.id > 0xFF) return std::string("--") + e.long_name;
  std::string head = std::string("-") + static_cast<char>(e.id);
  if (e.long_name) head += std::string(", --") + e.long_name;
  return head;
}
const char DEBUG_LETTERS[] = "tDFrTRqbfiImpvasP";

std::string page_path(const page_case& p) {
  return std::string(MUX_MAN_DIR) + "/" + p.name + ".1";
}

// Every run of white space as one space.
std::string single_spaced(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool space = c == ' ' || c == '\n';
    if (!space || (!out.empty() && out.back() != ' ')) out += space ? ' ' : c;
  }
  return out;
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
          name + " --dvd rec", std::string("dvdauthor"), std::string("standard output"),
          std::string("Progress")})
      EXPECT_NE(t.find(part), std::string::npos) << p.name << ": no \"" << part << "\"";
    for (const option_entry& e : OPTIONS) {
      if (e.transport_only && !p.transport) continue;
      EXPECT_NE(t.find("\n       " + entry_head(e)), std::string::npos)
          << p.name << ": option " << entry_head(e) << " has no entry";
    }
    std::string flowing = single_spaced(t);  // a sentence may break across lines
    for (const std::string& rule : {"Try \'" + name + " --help\' for more information.",
                                    std::string("needs a whole number of")})
      EXPECT_NE(flowing.find(rule), std::string::npos) << p.name << ": no \"" << rule << "\"";
    for (const char* c = DEBUG_LETTERS; *c; ++c)
      EXPECT_NE(t.find(std::string("\n       ") + *c + "  "), std::string::npos)
          << p.name << ": debug letter " << *c << " has no entry";
  }
}

}  // namespace
