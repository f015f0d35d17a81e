#include "tools/transcribe.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base64.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "tools/tools.hpp"

namespace nalvo {

namespace {

constexpr const char* kUnavailable =
    "whisper-cli indisponível: não veio no bundle e o download automático falhou (publique whisper/latest/ no R2 com "
    "scripts/build-whisper.sh, ou defina NALVO_WHISPER_BIN)";
constexpr const char* kModelUnavailable = "não foi possível baixar o modelo Whisper (ggml-base.bin)";

// Provisioning runs under one lock, so that two first-use calls never fetch
// into the same part file at once.
std::mutex g_provision;

using Clock = std::chrono::steady_clock;

// The downloads that failed, by the file they were to give, and when (the
// provisioning lock held).
std::map<std::string, Clock::time_point>& failed_downloads() {
  static std::map<std::string, Clock::time_point> failed;
  return failed;
}

// One call's provisioning, the lock held.
class Provisioning {
 public:
  explicit Provisioning(const ProvisioningLimits& limits) : limits_(limits) {}
  const ProvisioningLimits& limits() const { return limits_; }
  // Whether the download of `file` failed too short a time ago to be tried again.
  bool failed_lately(const std::string& file) const {
    const auto& failed = failed_downloads();
    const auto it = failed.find(file);
    return it != failed.end() && Clock::now() - it->second < limits_.remembered;
  }
  static void failed(const std::string& file) { failed_downloads()[file] = Clock::now(); }
  static void fetched(const std::string& file) { failed_downloads().erase(file); }

 private:
  ProvisioningLimits limits_;
};

std::string join(const std::string& base, const std::string& part) {
  if (base.empty() || base.back() == '/') return base + part;
  return base + "/" + part;
}

Status create_whisper_dir() {
  std::error_code ec;
  std::filesystem::create_directories(whisper_dir(), ec);
  if (ec) return err(os_error_text(ec.value()));
  return ok_status();
}

bool starts_with_shebang(const std::string& path, bool& readable) {
  readable = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char b[2];
  size_t got = 0;
  while (got < 2) {
    ssize_t n = ::read(fd, b + got, 2 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  readable = got == 2;
  return readable && b[0] == '#' && b[1] == '!';
}

bool digest_matches(const std::string& path, const std::string& expected) {
  auto got = sha256_file_hex(path);
  if (!got) return false;
  std::string want = expected;
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  return *got == want;
}

std::uint64_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A file fetched into the whisper folder, from the first of its sources that
// gives it, and used only once it matches its pinned digest.
struct PinnedFile {
  std::string dest;
  std::vector<std::string> urls;
  std::string sha256;
  std::uint64_t size = 0;  // 0: not known
  bool executable = false;
};

// The lock that hosts running side by side take on the whisper folder while
// one of them fetches (flock on a file of its own there, never removed), so
// that no two add to one part file. Where it cannot be had (a file system
// without locks) the fetch goes on without it.
class DownloadLock {
 public:
  DownloadLock() : fd_(::open((whisper_dir() + "/downloads.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    while (fd_ && ::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  Fd fd_;  // closing it lets the lock go
};

Result<bool> put_in_place(const PinnedFile& f, const std::string& part) {
  // Executable only once it is known to be the pinned program.
  if (f.executable && ::chmod(part.c_str(), 0755) != 0) return err(last_os_error());
  if (::rename(part.c_str(), f.dest.c_str()) != 0) return err(last_os_error());
  return true;
}

// Fetches `f` into its part file and moves it into place once it matches its
// digest: true once it is there, false when no source gave it, an error when
// it could not be moved into place (the part file stays). What a try brings
// stays in the part file for the next, which asks only for the rest; the
// tries end as ProvisioningLimits tells.
Result<bool> download(const PinnedFile& f, const ProvisioningLimits& limits) {
  DownloadLock lock;
  // Another host may have fetched it while this one waited for the lock.
  if (path_exists(f.dest)) return true;
  const std::string part = f.dest + ".part";
  // What an earlier try kept is the start of the file: one longer than the
  // file is not, and one of its length may be all of it.
  if (f.size != 0 && size_of(part) > f.size) ::unlink(part.c_str());
  if (f.size != 0 && size_of(part) == f.size) {
    if (digest_matches(part, f.sha256)) return put_in_place(f, part);
    ::unlink(part.c_str());
  }
  const std::uint64_t most = f.size != 0 ? f.size : std::numeric_limits<std::uint64_t>::max();
  // Whether the file was started again from its first byte: that is done once
  // a call, so that a source whose file never matches is not fetched for ever.
  bool started_over = false;
  for (const std::string& url : f.urls) {
    auto began = Clock::now();
    for (;;) {
      const std::uint64_t kept = size_of(part);
      const CurlRun run = fetch_with_curl(url, part, limits, most);
      if (run.exit == 0 || run.http == 416) {
        // The whole file, or (416) a part file that is not shorter than it.
        if (digest_matches(part, f.sha256)) return put_in_place(f, part);
        ::unlink(part.c_str());
        std::fprintf(stderr, "the transcriber's download of %s does not match its pinned digest\n", url.c_str());
        // A file made of kept bytes and the rest may be wrong where one
        // fetched whole from this source would not be.
        if (kept > 0 && !started_over) {
          started_over = true;
          began = Clock::now();
          continue;
        }
        break;  // this source gives another file
      }
      if (run.exit == 33) {
        // The source sends the whole file where only the rest was asked for:
        // curl added nothing, and the file is taken whole from it, once.
        if (started_over) break;
        started_over = true;
        ::unlink(part.c_str());
        began = Clock::now();
        continue;
      }
      const std::uint64_t now_kept = size_of(part);
      if (f.size != 0 && now_kept > f.size) {  // sent more than the file holds: not the file
        ::unlink(part.c_str());
        break;
      }
      // Cut off, stalled or not reached: the same source again while its
      // tries keep the least rate, pauses and connecting included.
      const double took = std::chrono::duration<double>(Clock::now() - began).count();
      const std::uint64_t brought = now_kept > kept ? now_kept - kept : 0;
      if (brought == 0 || static_cast<double>(brought) < limits.least_rate * took) break;
      began = Clock::now();
      std::this_thread::sleep_for(limits.retry_pause);
    }
  }
  return false;
}

// Step 4 of the program search. nullopt: go on with the system places.
std::optional<Result<std::string>> fetch_program(Provisioning& provisioning) {
  const WhisperDownloads& d = whisper_downloads();
  if (auto s = create_whisper_dir(); !s) return Result<std::string>(std::move(s).take_error());
  // Without a pinned digest nothing fetched could be trusted, so nothing is fetched.
  if (d.sha256.empty() || d.release.empty() || d.base_url.empty()) return std::nullopt;
  const std::string dest = whisper_dir() + "/whisper-cli";
  if (provisioning.failed_lately(dest)) return std::nullopt;
  const PinnedFile program{dest, {d.base_url + "/whisper/" + d.release + "/" + whisper_download_name()}, d.sha256, 0,
                           true};
  auto got = download(program, provisioning.limits());
  if (!got) return Result<std::string>(std::move(got).take_error());
  if (!*got) {
    Provisioning::failed(dest);
    return std::nullopt;
  }
  Provisioning::fetched(dest);
  return Result<std::string>(dest);
}

// What the shell's lookup of a program prints: its path, at most PATH_MAX
// (4096) bytes with the terminating zero, and a line feed in its place. A
// longer answer names no program that could be started.
constexpr std::size_t kLookupOutputBound = 4096;
// How long the shell's lookups may take, both of them together. `command -v`
// only looks through the folders of PATH, in milliseconds; one folder on a
// hung mount would hold it for ever, under the provisioning lock that every
// transcription waits for.
constexpr std::chrono::seconds kLookupDeadline{5};

Result<std::string> find_whisper_program_unlocked(Provisioning& provisioning) {
  if (const char* env = std::getenv("NALVO_WHISPER_BIN")) {
    std::string v(env);
    if (!v.empty() && is_valid_utf8(v) && path_exists(v)) return v;
  }
  if (auto sibling = exe_sibling("whisper-cli")) {
    bool readable = false;
    if (!starts_with_shebang(*sibling, readable) && readable) return *sibling;
  }
  if (std::string cached = whisper_dir() + "/whisper-cli"; path_exists(cached)) return cached;
  if (auto fetched = fetch_program(provisioning)) return std::move(*fetched);

  // The shell's lookups share one deadline.
  const Deadline lookups = Deadline::after(kLookupDeadline);
  for (const char* name : {"whisper-cli", "whisper-cpp"}) {
    for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
      std::string candidate = std::string(folder) + "/" + name;
      if (path_exists(candidate)) return candidate;
    }
    SpawnOptions sh;
    sh.program = "sh";
    sh.args = {"-c", std::string("command -v ") + name};
    sh.new_session = true;
    // A lookup that did not start, ran out of time or printed more than a
    // path finds nothing; once the time is out, the next one starts nothing.
    OutputBounds bounds;
    bounds.out = {kLookupOutputBound, StreamBound::Past::Fail};
    bounds.err = {0, StreamBound::Past::KeepEnd};
    auto run = run_to_completion(std::move(sh), std::nullopt, lookups, bounds);
    if (!run) continue;
    std::string found(trim(lossy_utf8(run->out)));
    if (!found.empty()) return found;
  }
  return err(kUnavailable);
}

Result<std::string> ensure_whisper_model_unlocked(Provisioning& provisioning) {
  const std::string model = whisper_dir() + "/ggml-base.bin";
  if (path_exists(model)) return model;
  if (auto s = create_whisper_dir(); !s) return std::move(s).take_error();
  const WhisperDownloads& d = whisper_downloads();
  // Without a pinned digest nothing fetched could be trusted, nor a file made
  // of what one try kept and another brought.
  if (d.model_sha256.empty() || provisioning.failed_lately(model)) return err(kModelUnavailable);
  PinnedFile file{model, {}, d.model_sha256, d.model_size, false};
  // Both sources give the same pinned file, so what one of them left in the
  // part file is resumed from the other: the digest tells whether the two
  // made it.
  for (const std::string& url : {d.base_url + "/whisper/models/ggml-base.bin", d.model_mirror_url})
    if (!url.empty() && url.front() != '/') file.urls.push_back(url);  // a source not configured in this build
  auto got = download(file, provisioning.limits());
  if (!got) return std::move(got).take_error();
  if (!*got) {
    Provisioning::failed(model);
    return err(kModelUnavailable);
  }
  Provisioning::fetched(model);
  return model;
}

}  // namespace

std::string whisper_download_name() {
#if defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "x64";
#endif
  return std::string("whisper-cli-") + "linux" + "-" + arch;
}

std::string whisper_dir() { return join(join(join(home_dir(), ".cache"), "nalvocode"), "whisper"); }

Result<std::string> find_whisper_program(const ProvisioningLimits& limits) {
  std::lock_guard<std::mutex> g(g_provision);
  Provisioning provisioning(limits);
  return find_whisper_program_unlocked(provisioning);
}

Result<std::string> ensure_whisper_model(const ProvisioningLimits& limits) {
  std::lock_guard<std::mutex> g(g_provision);
  Provisioning provisioning(limits);
  return ensure_whisper_model_unlocked(provisioning);
}

CurlRun fetch_with_curl(const std::string& url, const std::string& part_path, const ProvisioningLimits& limits,
                        std::uint64_t most) {
  SpawnOptions opts;
  opts.program = "curl";
  // It runs under the provisioning lock that every transcription waits for, so
  // it gives up what does not move (see ProvisioningLimits); a slow transfer
  // that moves runs on however long it takes. "-C -" resumes from the end of
  // the part file, and "-w" tells the status of the last response.
  opts.args = {"-fSL",
               "-C",
               "-",
               "--connect-timeout",
               std::to_string(limits.connect.count()),
               "--speed-limit",
               std::to_string(limits.least_rate),
               "--speed-time",
               std::to_string(limits.stall.count()),
               "-w",
               "%{http_code}",
               "-o",
               part_path,
               url};
  opts.new_session = true;
  // It writes the file itself and the status on standard output; its
  // standard error (a progress meter, then the reason of a failure) is kept
  // only for that reason's last line.
  OutputBounds bounds;
  bounds.out = {16, StreamBound::Past::KeepEnd};
  bounds.err = {4096, StreamBound::Past::KeepEnd};
  ProgressWatch watch;
  watch.measure = [part_path] { return size_of(part_path); };
  watch.within = limits.no_byte;
  watch.most = most;
  auto run = run_to_completion(std::move(opts), std::nullopt, std::nullopt, bounds, watch);
  CurlRun result;
  if (run) {
    if (run->status.signal == 0) result.exit = run->status.code;
    result.http = std::atoi(std::string(trim(run->out)).c_str());
    if (run->status.success()) return result;
  }
  std::string why = run ? lossy_utf8(run->err) : run.error();
  std::string_view last = trim(why);
  if (const size_t at = last.find_last_of("\r\n"); at != std::string_view::npos) last.remove_prefix(at + 1);
  std::fprintf(stderr, "the transcriber's download of %s failed: %.*s\n", url.c_str(), static_cast<int>(last.size()),
               last.data());
  return result;
}

namespace {

// The byte rate of the recordings the page makes: 16 kHz, 16-bit, one channel.
constexpr std::uint64_t kPageByteRate = 16000 * 2;
// The least byte rate of a speech recording (8 kHz, 8-bit, one channel, the
// telephone's); a header that gives less is taken for odd, so that a broken
// header cannot stretch the deadline to days.
constexpr std::uint64_t kLeastByteRate = 8000;

// A little-endian number of `n` bytes at `at` (which the caller checked).
std::uint64_t little_endian(std::string_view s, size_t at, size_t n) {
  std::uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

std::chrono::milliseconds wav_length(std::string_view wav) {
  std::uint64_t byte_rate = 0, data = 0;
  bool has_data = false;
  if (wav.size() >= 12 && wav.substr(0, 4) == "RIFF" && wav.substr(8, 4) == "WAVE") {
    // Chunks: a 4-byte name, a 4-byte size, the body, padded to an even size.
    size_t at = 12;
    while (at + 8 <= wav.size()) {
      const std::string_view name = wav.substr(at, 4);
      const std::uint64_t size = little_endian(wav, at + 4, 4);
      const size_t body = at + 8;
      if (name == "fmt " && size >= 16 && body + 16 <= wav.size()) byte_rate = little_endian(wav, body + 8, 4);
      if (name == "data") {
        data = std::min<std::uint64_t>(size, wav.size() - body);
        has_data = true;
        break;
      }
      at = body + size + (size & 1);
    }
  }
  if (!has_data || byte_rate < kLeastByteRate) {
    data = wav.size();
    byte_rate = kPageByteRate;
  }
  return std::chrono::milliseconds(data * 1000 / byte_rate);
}

// A fixed part for whisper-cli's start (loading the 142 MB model, from a cold
// disk too) and five times the recording's length: whisper.cpp's base model
// transcribes faster than real time on an ordinary CPU, so a machine five
// times slower than real time still finishes, and only a run that hangs meets
// the deadline. Whole seconds, as the failure tells it.
std::chrono::seconds transcription_deadline(std::string_view wav) {
  constexpr std::chrono::seconds kStart{60};
  constexpr int kTimesTheLength = 5;
  return kStart + std::chrono::ceil<std::chrono::seconds>(wav_length(wav) * kTimesTheLength);
}

std::size_t transcript_bound(std::string_view wav) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kFixed = 64 * kKiB;
  constexpr std::int64_t kSecondsPerKiB = kKiB / 128;  // 128 bytes a second
  const std::int64_t seconds = std::chrono::ceil<std::chrono::seconds>(wav_length(wav)).count();
  return kFixed + static_cast<std::size_t>((seconds + kSecondsPerKiB - 1) / kSecondsPerKiB) * kKiB;
}

Result<std::string> transcribe_audio(const std::string& wav_b64, const ProvisioningLimits& limits) {
  std::string program, model;
  {
    std::lock_guard<std::mutex> g(g_provision);
    Provisioning provisioning(limits);
    auto p = find_whisper_program_unlocked(provisioning);
    if (!p) return std::move(p).take_error();
    auto m = ensure_whisper_model_unlocked(provisioning);
    if (!m) return std::move(m).take_error();
    program = std::move(*p);
    model = std::move(*m);
  }
  auto bytes = base64_decode(wav_b64);
  if (!bytes) return err("áudio inválido: " + bytes.error());

  std::error_code ec;
  std::string tmp = lossy_utf8(std::filesystem::temp_directory_path(ec).string());
  if (ec) tmp = "/tmp";
  const std::string wav = tmp + "/rec-" + new_uuid_v4() + ".wav";
  {
    int fd = ::open(wav.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return err(last_os_error());
    Status w = write_all_fd(fd, *bytes);
    ::close(fd);
    if (!w) return std::move(w).take_error();
  }

  SpawnOptions opts;
  opts.program = program;
  opts.args = {"-m", model, "-f", wav, "-np", "-nt", "-l", "auto"};
  opts.new_session = true;
  OutputBounds bounds;
  bounds.out = {transcript_bound(*bytes), StreamBound::Past::Fail};
  bounds.err = {kTranscriberErrorTail, StreamBound::Past::KeepEnd};
  auto text =
      run_for_text(std::move(opts), ErrorText::Trimmed, Deadline::after(transcription_deadline(*bytes)), bounds);
  ::unlink(wav.c_str());
  if (!text) return text;
  return std::string(trim(*text));
}

}  // namespace nalvo
