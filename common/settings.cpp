#include "common/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/diag.h"

namespace mux {

namespace {

constexpr const char* STANDARD_STREAM = "-";

bool names_standard_stream(const char* name) {
  return name && std::strcmp(name, STANDARD_STREAM) == 0;
}

// The dot that starts the extension of the file's own name, or nullptr. The folder part never
// counts, and leading dots mark a hidden file, not an extension.
const char* extension_dot(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  while (*base == '.') ++base;
  return std::strrchr(base, '.');
}

}  // namespace

bool reads_standard_input(const settings& s) {
  return names_standard_stream(s.infile);
}

const char* input_name(const settings& s) {
  return reads_standard_input(s) ? "standard input" : s.infile;
}

void default_output_name(settings& s) {
  if (names_standard_stream(s.outfile)) {
    s.outfile = nullptr;
    s.to_stdout = true;
  }
  if (!s.out_ext || !s.infile || s.outfile || s.to_stdout) return;
  const char* dot = extension_dot(s.infile);
  if (!dot) return;
  s.derived_outfile.assign(s.infile, dot);
  s.derived_outfile += s.out_ext;
  s.outfile = s.derived_outfile.c_str();
}

int write_text_file(const std::string& path, const std::string& text, bool replace) {
  std::FILE* out = std::fopen(path.c_str(), replace ? "w" : "wx");
  if (!out) return errno;
  int error = std::fputs(text.c_str(), out) < 0 ? errno : 0;
  if (std::fclose(out) != 0 && error == 0) error = errno;
  return error;
}

void check_output_absent(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return;
  std::string text =
      std::string("Output file ") + path + " exists.  Invoke with -y to allow overwrite.";
  log_printf("%s\n", text.c_str());
  note_failure(text.data(), text.size());
  program_exit(exit_kind::status, 1);
}

namespace {

// True when `path` names the file open as the input; writing it would destroy the input.
bool is_input_file(const settings& s, const char* path) {
  struct stat in_st, out_st;
  bool same = s.in_fd >= 0 && fstat(s.in_fd, &in_st) == 0 && stat(path, &out_st) == 0 &&
              in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
  return same;
}

bool file_present(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Two names of one file: the same text, or the same file where both exist.
bool same_file(const char* a, const char* b) {
  struct stat a_st, b_st;
  if (std::strcmp(a, b) == 0) return true;
  return stat(a, &a_st) == 0 && stat(b, &b_st) == 0 && a_st.st_dev == b_st.st_dev &&
         a_st.st_ino == b_st.st_ino;
}

}  // namespace

void check_caption_file(const settings& s) {
  if (s.captions_path.empty()) return;
  const char* path = s.captions_path.c_str();
  if (is_input_file(s, path)) fatal("%s is the input file", path);
  if (s.outfile && same_file(path, s.outfile)) fatal("--captions %s names the output file", path);
  if (!s.overwrite) check_output_absent(path);
}

int open_output(const settings& s, bool* created) {
  if (created) *created = false;
  if (!s.outfile) return 1;
  if (!s.append && !s.overwrite) check_output_absent(s.outfile);
  if (is_input_file(s, s.outfile)) fatal("%s is the input file", s.outfile);
  // Without -y the file is created only if it is still absent, so one that appeared since
  // the check is not truncated either.
  int flags = s.append      ? (O_RDWR | O_APPEND)
              : s.overwrite ? (O_RDWR | O_CREAT | O_TRUNC)
                            : (O_RDWR | O_CREAT | O_EXCL);
  bool existed = file_present(s.outfile);
  int fd = open(s.outfile, flags, 0666);
  if (fd >= 0 && created) *created = !existed;
  int error = fd < 0 ? errno : 0;
  if (error == EEXIST && !s.append && !s.overwrite) check_output_absent(s.outfile);
  if (fd < 0) fatal_system(error, "Can't open output file %s", s.outfile);
  return fd;
}

}  // namespace mux
