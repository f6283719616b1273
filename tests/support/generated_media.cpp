#include "tests/support/generated_media.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/test_support.h"

namespace {

// Holds an exclusive lock on a file for as long as it lives.
class file_lock {
 public:
  // Waits until any other holder lets go. If the lock file can't be opened, fd_ stays negative and
  // the work goes on without a lock.
  explicit file_lock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT, 0666)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  // Closing the descriptor releases the lock; the lock file itself stays in the folder.
  ~file_lock() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;

 private:
  int fd_;
};

// What every ffmpeg command below starts with: quiet, never reading the terminal.
const std::string FFMPEG = "/usr/bin/ffmpeg -nostdin -v error -y ";

// What the video encoder is asked for.
struct video_spec {
  const char* size;
  const char* fps;
  const char* rate;
  const char* vbv;     // bits
  const char* aspect;  // "": ffmpeg's own (square pixels)
  const char* seconds;
};

// Moving, noisy pictures: the encoder spends its whole rate on them, so the decoder buffer
// really fills.
std::string video_command(const video_spec& v) {
  std::string command = FFMPEG + "-f lavfi -i 'testsrc2=size=";
  command.append(v.size).append(":rate=").append(v.fps).append(",noise=alls=12:allf=t' -t ");
  command.append(v.seconds).append(" -c:v mpeg2video -b:v ").append(v.rate).append(" -maxrate ");
  command.append(v.rate).append(" -bufsize ").append(v.vbv);
  if (*v.aspect) command.append(" -aspect ").append(v.aspect);
  command.append(" -g 15 -bf 2 -flags +ilme+ildct -top 1 -threads 4 -f mpeg2video \"$OUT\"");
  return command;
}

std::string video_command(const char* size, const char* rate, const char* vbv) {
  return video_command({size, "30000/1001", rate, vbv, "", "20"});
}

std::string audio_command(bool ac3, const std::string& seconds, const char* ac3_rate,
                          const char* mp2_rate) {
  std::string source = "-f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=" + seconds +
                       "' -f lavfi -i 'sine=frequency=660:sample_rate=48000:duration=";
  source.append(seconds).append(
      "' -filter_complex '[0:a][1:a]join=inputs=2:channel_layout=stereo' ");
  std::string codec = ac3 ? "-c:a ac3 -b:a " : "-c:a mp2 -b:a ";
  codec.append(ac3 ? ac3_rate : mp2_rate).append(ac3 ? " -f ac3" : " -f mp2");
  return FFMPEG + source + codec + " \"$OUT\"";
}

std::string audio_command(bool ac3) {
  return audio_command(ac3, "20", "384k", "256k");
}

// The transport stream of a video and an audio elementary stream: the first video PTS lies one
// frame period after the first DTS, and -itsoffset puts the audio 40 ms after it (at 29.97 Hz).
std::string ts_command(const std::string& m2v, const std::string& audio_es) {
  return FFMPEG + "-fflags +genpts -i '" + m2v + "' -itsoffset 0.073367 -i '" + audio_es +
         "' -map 0:v:0 -map 1:a:0 -c copy -f mpegts \"$OUT\"";
}

}  // namespace

std::string in_quotes(const std::string& path) {
  return "'" + path + "'";
}

std::string generated_media_dir() {
  std::string dir = MUX_GENERATED_DIR;
  // The result is ignored because the folder usually exists already. Just the last path level is
  // created.
  mkdir(dir.c_str(), 0777);
  return dir;
}

std::string generated_media(const std::string& name, const std::string& command) {
  std::string dir = generated_media_dir();
  std::string path = dir + "/" + name;
  // The lock comes before the existence check: a test that had to wait then finds the finished
  // file and returns it.
  file_lock lock(path + ".lock");
  if (file_exists(path)) return path;
  // The command writes to a side name and the rename comes last, so a file under its final name is
  // a complete one.
  std::string tmp = path + ".part";
  run_result r =
      run_program_at({"/usr/bin/env", "OUT=" + tmp, "DIR=" + dir, "/bin/sh", "-c", command});
  if (r.status != 0 || !file_exists(tmp)) {
    std::fprintf(stderr, "making %s failed (status %d):\n%s\n%s\n", name.c_str(), r.status,
                 command.c_str(), r.err.c_str());
    std::remove(tmp.c_str());
    return "";
  }
  std::rename(tmp.c_str(), path.c_str());
  return path;
}

long_recording long_media(const std::string& kind) {
  bool hd = kind.starts_with("hd");
  bool ac3 = kind.ends_with("ac3");
  long_recording r;
  r.audio_format = ac3 ? "ac3" : "mp2";
  r.video_probe = hd ? "video mpeg2video 1920 1080" : "video mpeg2video 720 480";
  r.audio_probe = ac3 ? "audio ac3 48000 2" : "audio mp2 48000 2";
  r.audio_delay = 0.040;
  std::string video = hd ? "hd_long.m2v" : "sd_long.m2v";
  r.m2v = generated_media(video, hd ? video_command("1920x1080", "19.4M", "7340032")
                                    : video_command("720x480", "9.8M", "1835008"));
  std::string audio = ac3 ? "long.ac3" : "long.mp2";
  r.audio_es = generated_media(audio, audio_command(ac3));
  if (r.m2v.empty() || r.audio_es.empty()) return {};
  // The first video PTS lies one frame period (3003 ticks) after the first DTS; -itsoffset
  // puts the audio 40 ms after it.
  r.ts = generated_media(kind + "_long.ts", ts_command(r.m2v, r.audio_es));
  if (r.ts.empty()) return {};
  return r;
}

long_recording dvd_media(const std::string& kind) {
  bool pal = kind.starts_with("pal");
  bool ac3 = kind.ends_with("ac3");
  const char* aspect = kind.find("_169_") != std::string::npos ? "16:9" : "4:3";
  long_recording r;
  r.audio_format = ac3 ? "ac3" : "mp2";
  r.video_probe = pal ? "video mpeg2video 720 576" : "video mpeg2video 720 480";
  r.audio_probe = ac3 ? "audio ac3 48000 2" : "audio mp2 48000 2";
  r.audio_delay = 0.040;
  std::string video = "dvd_" + kind.substr(0, kind.rfind('_')) + ".m2v";  // dvd_ntsc_43.m2v
  r.m2v =
      generated_media(video, video_command({pal ? "720x576" : "720x480", pal ? "25" : "30000/1001",
                                            "6M", "1835008", aspect, "30"}));
  std::string audio = ac3 ? "dvd.ac3" : "dvd.mp2";
  r.audio_es = generated_media(audio, audio_command(ac3, "30", "384k", "224k"));
  if (r.m2v.empty() || r.audio_es.empty()) return {};
  r.ts = generated_media(kind + "_dvd.ts", ts_command(r.m2v, r.audio_es));
  if (r.ts.empty()) return {};
  return r;
}
