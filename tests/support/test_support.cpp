/*
 * Replaces process-wide state for a test and puts it back: the exit handler and debug flags in
 * diag, and descriptor 2. It also runs programs with fork and execv, collecting their output in
 * files. Folders from make_temp_dir go into one list, which a gtest listener clears after each
 * test, deleting the folders first when the test passed. Neither the list nor the replaced state
 * is locked, so the helpers suit tests that run one after another in a process.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace mux;

namespace {

// Throwing lets a handler that must not return leave the code that wanted to exit: the stack
// unwinds to whoever catches the request, with its kind and status.
[[noreturn]] void throw_exit(exit_kind kind, int status) {
  throw program_exit_request{kind, status};
}

}  // namespace

// Keeps the handler found here rather than assuming a default, so traps can nest and come off in
// reverse order.
exit_trap::exit_trap() : saved_(diag.on_exit) {
  diag.on_exit = throw_exit;
}
exit_trap::~exit_trap() {
  diag.on_exit = saved_;
}

stderr_capture::stderr_capture() {
  char name[] = "/tmp/mux_stderr_XXXXXX";
  int fd = mkstemp(name);
  path_ = name;
  // Text already buffered has to leave before descriptor 2 is switched, or it would land in the
  // capture.
  std::fflush(stderr);
  saved_fd_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

// The destructor calls this too, so descriptor 2 is restored even when no one asks for the text;
// done_ keeps a second call from restoring it again. The flush must come before the switch back,
// or the last output would miss the file.
std::string stderr_capture::text() {
  if (done_) return text_;
  std::fflush(stderr);
  dup2(saved_fd_, 2);
  close(saved_fd_);
  text_ = read_file(path_);
  unlink(path_.c_str());
  done_ = true;
  return text_;
}

stderr_capture::~stderr_capture() {
  text();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string media_path(const std::string& name) {
  return std::string(MUX_MEDIA_DIR) + "/" + name;
}

std::string read_media(const std::string& name) {
  return read_file(media_path(name));
}

std::vector<uint8_t> media_bytes(const std::string& name) {
  std::string text = read_media(name);
  return {text.begin(), text.end()};
}

debug_flags_scope::debug_flags_scope(uint32_t flags) : saved_(diag.debug_flags) {
  diag.debug_flags = flags;
}

debug_flags_scope::~debug_flags_scope() {
  diag.debug_flags = saved_;
}

std::string captures_dir() {
  const char* named = std::getenv("MUX_BROADCAST_DIR");
  return named && *named ? named : MUX_BROADCAST_DIR;
}

std::string capture_path(const std::string& name) {
  return captures_dir() + "/" + name;
}

bool captures_present() {
  return file_exists(captures_dir() + "/README.md");
}

bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

namespace {

// The folders the running test made: removed when it passes (the long recordings' outputs fill
// a disk otherwise), kept for a look when it fails or MUX_KEEP_TEMP is set.
std::vector<std::string>& test_folders() {
  static std::vector<std::string> folders;
  return folders;
}

class temp_folder_cleanup : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    bool keep = !info.result()->Passed() || std::getenv("MUX_KEEP_TEMP");
    std::error_code ignored;
    if (!keep)
      for (const std::string& dir : test_folders()) std::filesystem::remove_all(dir, ignored);
    // Cleared even when the folders are kept; otherwise the next passing test would delete those
    // of a failed one.
    test_folders().clear();
  }
};

// Registers during static initialization, before the tests run; the listener list takes ownership
// of the object.
const bool CLEANUP_LISTENING = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new temp_folder_cleanup);
  return true;
}();

}  // namespace

std::string make_temp_dir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/mux_" + tag + "_XXXXXX";
  // mkdtemp writes the chosen name over the Xs, so it needs a writable, terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) return "";
  test_folders().push_back(name.data());
  return name.data();
}

int start_in_background(const std::vector<std::string>& argv, const std::string& err_path) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    FILE* err = std::freopen(err_path.c_str(), "w", stderr);
    FILE* out = std::freopen("/dev/null", "w", stdout);
    FILE* in = std::freopen("/dev/null", "r", stdin);
    // 126 means the setup failed, 127 that execv did. _exit leaves out the exit handlers and
    // buffered output the child inherited from the test process.
    if (!err || !out || !in) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int wait_for_exit(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

run_result run_program_at(const std::vector<std::string>& argv, const std::string& dir) {
  std::string out_dir = make_temp_dir("run");
  std::string out_path = out_dir + "/stdout", err_path = out_dir + "/stderr";
  run_result result;
  pid_t pid = fork();
  if (pid == 0) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    // Files rather than pipes: the child can print any amount without blocking while the parent
    // sits in waitpid and reads only afterwards.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(out_dir.c_str());
  return result;
}
