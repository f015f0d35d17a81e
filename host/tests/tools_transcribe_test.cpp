#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <future>
#include <thread>

#include "platform/base64.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "tools/tools.hpp"
#include "tools/transcribe.hpp"
#include "tools_test_support.hpp"

using namespace tools_test;
using namespace std::chrono_literals;

namespace {

const std::string kStandIn = std::string(NALVO_STANDIN_DIR) + "/whisper-cli";

std::string host_of(const std::string& url) {
  auto s = url.find("://") + 3;
  return url.substr(s, url.find('/', s) - s);
}

// A fresh HOME whose PATH holds only curl and what the stand-in transcriber
// uses, so that neither sh nor a system whisper-cli is found through it.
struct CurlOnlyHome {
  TempHome home;
  FakeBin bin{home / "bin"};
  EnvVar path{"PATH", bin.dir()};
  CurlOnlyHome() {
    for (const char* p : {"curl", "head", "tail", "tr", "cat"})
      fs::create_symlink(std::string("/usr/bin/") + p, bin.dir() + "/" + p);
  }
};

// The download hosts: the stand-in server on loopback, serving the files
// under <home>/<www> as `scenario` tells (see stand-ins/download_server.cpp),
// with a certificate for both hosts; curl is pointed at it by <home>/.curlrc,
// and a source that is down at a closed port.
class LocalDownloads {
 public:
  LocalDownloads(const TempHome& home, bool service_up, bool mirror_up,
                 const nlohmann::json& scenario = nlohmann::json::object(), std::string www = "www")
      : home_(home), www_(std::move(www)) {
    const std::string service = host_of(NALVO_DOWNLOAD_BASE_URL), mirror = host_of(NALVO_MODEL_MIRROR_URL);
    nalvo::SpawnOptions req;
    req.program = "/usr/bin/openssl";
    req.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + service,
                "-keyout", home / "key.pem", "-out", home / "cert.pem",
                "-addext", "subjectAltName=DNS:" + service + ",DNS:" + mirror};
    auto r = nalvo::run_to_completion(req);
    EXPECT_TRUE(r.ok() && r->status.success()) << (r.ok() ? r->err : r.error());
    fs::create_directories(home / www_);
    const std::string port_file = home / (www_ + ".port");
    fs::remove(port_file);
    write_file(home / (www_ + ".scenario.json"), scenario.dump());
    nalvo::SpawnOptions srv;
    srv.program = NALVO_STANDIN_DOWNLOADS;
    srv.args = {"--cert", home / "cert.pem", "--key", home / "key.pem", "--root", home / www_, "--port-file", port_file,
                "--scenario", home / (www_ + ".scenario.json"), "--log", log_};
    srv.in = nalvo::Stdio::Null;
    srv.out = nalvo::Stdio::Null;
    auto c = nalvo::spawn_process(srv);
    EXPECT_TRUE(c.ok()) << c.error();
    if (c.ok()) server_.emplace(std::move(c).value());
    for (int i = 0; i < 200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
    const std::string up = "127.0.0.1:" + (read_lines(port_file).empty() ? "1" : read_lines(port_file)[0]);
    const std::string down = "127.0.0.1:1";
    write_file(home / ".curlrc", "silent\ncacert = \"" + (home / "cert.pem") + "\"\nconnect-to = " + service +
                                     ":443:" + (service_up ? up : down) + "\nconnect-to = " + mirror + ":443:" +
                                     (mirror_up ? up : down) + "\n");
  }
  ~LocalDownloads() {
    if (server_) {
      (void)server_->kill();
      (void)server_->wait();
    }
  }
  void serve(const std::string& url_path, const std::string& content) { write_file(home_ / (www_ + url_path), content); }
  // The requests it took, in order: {"host", "path", "range"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : read_lines(log_)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  const TempHome& home_;
  std::string www_;
  std::string log_ = home_ / (www_ + ".requests");
  std::optional<nalvo::ChildProcess> server_;
};

const std::string kModelPath = "/whisper/models/ggml-base.bin";

// The model the tests serve, as pinned in their build.
std::string test_model() { return read_file(NALVO_TEST_MODEL); }

std::string mirror_path() {
  const std::string url = NALVO_MODEL_MIRROR_URL;
  return url.substr(url.find('/', url.find("://") + 3));
}

// The Range header of each request, "" for none.
std::vector<std::string> ranges_of(const std::vector<nlohmann::json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r["range"].is_string() ? r["range"].get<std::string>() : "");
  return out;
}

std::string program_path() { return "/whisper/test-release/" + nalvo::whisper_download_name(); }

const char* kUnavailable =
    "whisper-cli indisponível: não veio no bundle e o download automático falhou (publique whisper/latest/ no R2 com "
    "scripts/build-whisper.sh, ou defina NALVO_WHISPER_BIN)";

}  // namespace

TEST(Transcribe, RunsTheTranscriberOnATemporaryRecording) {
  TempHome home;
  EnvVar bin("NALVO_WHISPER_BIN", kStandIn);
  write_file(nalvo::whisper_dir() + "/ggml-base.bin", "model");
  auto r = nalvo::transcribe_audio(nalvo::base64_encode("olá\nmundo  "));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "olá\nmundo");  // trimmed at both ends, inner line break kept
  auto args = read_lines(home / "whisper-args.txt");
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[1], nalvo::whisper_dir() + "/ggml-base.bin");
  EXPECT_EQ(args[3].rfind(fs::temp_directory_path().string() + "/rec-", 0), 0u) << args[3];
  EXPECT_EQ(args[3].size() - (fs::temp_directory_path().string() + "/rec-").size(), 36u + 4u);
  EXPECT_FALSE(fs::exists(args[3]));  // removed after the run

  // A failing run answers its trimmed standard error; the recording is removed too.
  r = nalvo::transcribe_audio(nalvo::base64_encode("FAIL:\n  cannot read audio \n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot read audio");
  EXPECT_FALSE(fs::exists(read_lines(home / "whisper-args.txt").at(3)));

  // An empty recording is handed over as an empty file.
  r = nalvo::transcribe_audio("");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "");
}

TEST(Transcribe, BadBase64IsTheAudioErrorOnlyOnceATranscriberIsThere) {
  TempHome home;
  FakeBin bin(home / "bin");
  EnvVar path("PATH", bin.dir());
  auto r = nalvo::transcribe_audio("!!!");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kUnavailable);

  EnvVar whisper("NALVO_WHISPER_BIN", kStandIn);
  write_file(nalvo::whisper_dir() + "/ggml-base.bin", "model");
  const std::pair<const char*, const char*> cases[] = {
      {"aGk", "áudio inválido: Invalid padding"},  // padding is required
      {"a!==", "áudio inválido: Invalid symbol 33, offset 1."},
  };
  for (const auto& [in, text] : cases) {
    r = nalvo::transcribe_audio(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error(), text) << in;
  }
}

TEST(Transcribe, ProgramSearchOrder) {
  TempHome home;
  FakeBin bin(home / "bin");
  EnvVar path("PATH", bin.dir());
  // Ignored values of the environment variable, then the whisper folder.
  for (const char* v : {"", "/no/such/whisper"}) {
    EnvVar e("NALVO_WHISPER_BIN", std::string(v));
    EXPECT_EQ(nalvo::find_whisper_program().error(), kUnavailable) << v;
  }
  write_file(nalvo::whisper_dir() + "/whisper-cli", "anything");
  EXPECT_EQ(nalvo::find_whisper_program().value(), nalvo::whisper_dir() + "/whisper-cli");
  // An existing folder named by the variable wins, and then fails to start.
  EnvVar e("NALVO_WHISPER_BIN", home.path());
  EXPECT_EQ(nalvo::find_whisper_program().value(), home.path());
  write_file(nalvo::whisper_dir() + "/ggml-base.bin", "model");
  EXPECT_EQ(nalvo::transcribe_audio("").error(), "Permission denied (os error 13)");
}

TEST(Transcribe, ShellLookupIsTheLastResort) {
  TempHome home;
  FakeBin bin(home / "bin");
  EnvVar path("PATH", bin.dir());
  fs::create_symlink("/bin/sh", bin.dir() + "/sh");
  bin.add("whisper-cpp", "#!/bin/sh\n");
  auto p = nalvo::find_whisper_program();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, bin.dir() + "/whisper-cpp");
}

TEST(TranscribeDownload, FetchesVerifiesAndKeepsTheProgramAndModel) {
  CurlOnlyHome env;
  TempHome& home = env.home;
  LocalDownloads downloads(home, true, false);
  downloads.serve(program_path(), read_file(kStandIn));
  downloads.serve(kModelPath, test_model());

  // Two first-use calls at once: both succeed with one provisioning.
  auto a = std::async(std::launch::async, [] { return nalvo::transcribe_audio(nalvo::base64_encode("one")); });
  auto b = std::async(std::launch::async, [] { return nalvo::transcribe_audio(nalvo::base64_encode("two")); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok()) << ra.error();
  ASSERT_TRUE(rb.ok()) << rb.error();
  EXPECT_EQ(*ra, "one");
  EXPECT_EQ(*rb, "two");

  const std::string dir = nalvo::whisper_dir();
  EXPECT_TRUE(read_file(dir + "/ggml-base.bin") == test_model());
  EXPECT_EQ(read_file(dir + "/whisper-cli"), read_file(kStandIn));
  EXPECT_EQ(downloads.requests().size(), 2u);
  EXPECT_EQ(::access((dir + "/whisper-cli").c_str(), X_OK), 0);
  EXPECT_FALSE(fs::exists(dir + "/whisper-cli.part"));
  EXPECT_FALSE(fs::exists(dir + "/ggml-base.bin.part"));
}

TEST(TranscribeDownload, AProgramThatFailsVerificationIsRemovedAndNeverRun) {
  CurlOnlyHome env;
  TempHome& home = env.home;
  LocalDownloads downloads(home, true, false);
  const std::string marker = home / "ran";
  downloads.serve(program_path(), "#!/bin/sh\ntouch '" + marker + "'\n");
  auto p = nalvo::find_whisper_program();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), kUnavailable);
  EXPECT_FALSE(fs::exists(nalvo::whisper_dir() + "/whisper-cli"));
  EXPECT_FALSE(fs::exists(nalvo::whisper_dir() + "/whisper-cli.part"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(TranscribeDownload, TheModelFallsBackToTheMirror) {
  CurlOnlyHome env;
  TempHome& home = env.home;
  {
    LocalDownloads downloads(home, false, true);
    downloads.serve(mirror_path(), test_model());
    auto m = nalvo::ensure_whisper_model();
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_TRUE(read_file(*m) == test_model());
    EXPECT_FALSE(fs::exists(*m + ".part"));
    const auto requests = downloads.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["host"], host_of(NALVO_MODEL_MIRROR_URL));
  }
  fs::remove(nalvo::whisper_dir() + "/ggml-base.bin");
  LocalDownloads none(home, false, false);
  auto m = nalvo::ensure_whisper_model();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "não foi possível baixar o modelo Whisper (ggml-base.bin)");
  EXPECT_FALSE(fs::exists(nalvo::whisper_dir() + "/ggml-base.bin.part"));
}

namespace {

std::string le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string chunk(const std::string& name, uint32_t size, const std::string& body) {
  return name + le(size, 4) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}

// A WAV file: its format chunk gives `byte_rate`, its data chunk declares
// `declared` bytes and holds `present`; `before_data` goes between them.
std::string wav(uint32_t byte_rate, uint32_t declared, size_t present, const std::string& before_data = "") {
  const std::string fmt = le(1, 2) + le(1, 2) + le(byte_rate / 2, 4) + le(byte_rate, 4) + le(2, 2) + le(16, 2);
  const std::string body = "WAVE" + chunk("fmt ", 16, fmt) + before_data + "data" + le(declared, 4) +
                           std::string(present, '\x01');
  return "RIFF" + le(body.size(), 4) + body;
}

}  // namespace

// The transcriber's deadline is sized to the recording: its length from the
// WAV header, the whole file at the page's rate when the header is odd.
TEST(Transcribe, TheDeadlineIsSizedToTheRecordingsLength) {
  struct Case {
    const char* name;
    std::string wav;
    long long length_ms;
    long long deadline_s;  // 60 s and five times the length, rounded up
  };
  const std::string fmt_only = "RIFF" + le(28, 4) + "WAVE" + chunk("fmt ", 16, std::string(16, '\0'));
  const Case cases[] = {
      {"the page's recording, 3 s", wav(32000, 96000, 96000), 3000, 75},
      {"48 kHz stereo, 2 s", wav(192000, 384000, 384000), 2000, 70},
      {"a chunk of odd size before the data", wav(32000, 32000, 32000, chunk("LIST", 3, "abc")), 1000, 65},
      {"a data size past the end of the file", wav(32000, 0xFFFFFFFF, 64000), 2000, 70},
      {"not RIFF: the whole file at the page's rate", std::string(64000, 'x'), 2000, 70},
      {"no byte rate", wav(0, 64000, 64000), (44 + 64000) * 1000 / 32000, 71},
      {"a byte rate below any speech recording's", wav(2, 64000, 64000), (44 + 64000) * 1000 / 32000, 71},
      {"no data chunk", fmt_only, static_cast<long long>(fmt_only.size()) * 1000 / 32000, 61},
      {"a header cut short", "RIFF" + le(100, 4) + "WAV", 0, 60},
      {"nothing at all", "", 0, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nalvo::wav_length(c.wav).count(), c.length_ms);
    EXPECT_EQ(nalvo::transcription_deadline(c.wav).count(), c.deadline_s);
  }
}

// The transcript of the longest recording the page can send, spoken fast, is
// answered whole. The page's call carries at most an hour of WAV at its
// 32,000 B/s; here the same length at the least byte rate of a speech
// recording, in a quarter of the bytes. Fast speech writes under 48 bytes a
// second (8 Chinese characters of 3 bytes; 400 words a minute of 6-byte words
// in a Latin script, 40).
TEST(Transcribe, TheLongestRecordingsTranscriptIsKeptWhole) {
  TempHome home;
  FakeBin bin(home / "bin");
  const std::string recording = wav(8000, 3600u * 8000, 3600u * 8000);
  ASSERT_EQ(nalvo::wav_length(recording).count(), 3600000);
  std::string said;
  while (said.size() < 3601 * 48) said += "E é assim que falamos, depressa e sem parar. ";
  said.pop_back();
  write_file(home / "said.txt", said);
  bin.add("whisper-cli", "#!/bin/sh\nexec cat '" + (home / "said.txt") + "'\n");
  EnvVar whisper("NALVO_WHISPER_BIN", bin.dir() + "/whisper-cli");
  write_file(nalvo::whisper_dir() + "/ggml-base.bin", "model");
  auto r = nalvo::transcribe_audio(nalvo::base64_encode(recording));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, said);
}

namespace {

// A loopback port that takes connections and never answers, as a download
// host that hangs does.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { close(); }
  // The connections it took are reset: what waits on them fails.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

// A download host that takes the connection and never answers: the first use
// gives it up, and the source after it, instead of holding the provisioning
// lock, which every transcription waits for, for ever.
TEST(TranscribeDownload, AHostThatNeverAnswersIsGivenUp) {
  CurlOnlyHome env;
  TempHome& home = env.home;
  SilentPort silent;
  write_file(home / ".curlrc", "silent\nconnect-to = " + host_of(NALVO_DOWNLOAD_BASE_URL) + ":443:127.0.0.1:" +
                                   std::to_string(silent.port()) + "\nconnect-to = " +
                                   host_of(NALVO_MODEL_MIRROR_URL) + ":443:127.0.0.1:1\n");
  auto model = std::async(std::launch::async, [] { return nalvo::ensure_whisper_model(); });
  if (model.wait_for(150s) != std::future_status::ready) {
    ADD_FAILURE() << "the download still waits on the host 150 s later";
    silent.close();
  }
  auto m = model.get();
  EXPECT_EQ(m.ok() ? "fetched " + *m : m.error(), "não foi possível baixar o modelo Whisper (ggml-base.bin)");
  EXPECT_FALSE(fs::exists(nalvo::whisper_dir() + "/ggml-base.bin.part"));
}

namespace {

const char* kModelUnavailable = "não foi possível baixar o modelo Whisper (ggml-base.bin)";

// Waits for a call's answer; past `limit` the test fails, and the curl runs
// listed in `runs` are ended until the call answers.
template <typename T>
T answer_within(std::future<T>& call, std::chrono::seconds limit, const std::string& runs) {
  if (call.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within " << limit.count() << " s";
    while (call.wait_for(100ms) != std::future_status::ready)
      for (pid_t pid : still_running(runs)) ::kill(pid, SIGKILL);
  }
  return call.get();
}

std::string text_of(const nalvo::Result<std::string>& r) { return r.ok() ? "answered: " + r.value() : r.error(); }

// Bounds as small as a test can wait for: a connection within 2 s, a stall
// of 2 s, a pause of 100 ms between tries.
nalvo::ProvisioningLimits quick_limits() {
  nalvo::ProvisioningLimits l;
  l.connect = 2s;
  l.stall = 2s;
  l.no_byte = 20s;
  l.retry_pause = 100ms;
  return l;
}

// A fresh HOME whose curl records each of its runs in <home>/curl.runs, and
// whose runs left behind are ended with the test.
struct CountedCurlHome : CurlOnlyHome {
  const std::string runs = home / "curl.runs";
  const KillListed kill_left{runs};
  CountedCurlHome() {
    fs::remove(bin.dir() + "/curl");
    bin.add("curl", "#!/bin/sh\necho $$ >> '" + runs + "'\nexec /usr/bin/curl \"$@\"\n");
  }
};

}  // namespace

// A download is given up when it stops moving, not after a fixed time: a
// host that never answers, and one that sends part of the model and then
// stalls. The call that made it fails with the model's error and keeps what
// came in the part file; two calls queued behind it fail at once with its
// error, starting no download; once the failure is remembered no longer, the
// next call downloads again, asking only for what the part file lacks.
TEST(TranscribeDownload, AStalledDownloadFailsOnceForTheCallsQueuedBehindItAndIsResumedLater) {
  enum class Host { Silent, Stalling };
  const std::pair<const char*, Host> hosts[] = {{"a host that never answers", Host::Silent},
                                                {"a host that stalls after 100,000 bytes", Host::Stalling}};
  nalvo::ProvisioningLimits limits = quick_limits();
  limits.remembered = 8s;
  for (const auto& [name, kind] : hosts) {
    SCOPED_TRACE(name);
    CountedCurlHome env;
    TempHome& home = env.home;
    const std::string& runs = env.runs;
    EnvVar program("NALVO_WHISPER_BIN", kStandIn);  // only the model is fetched
    const std::string part = nalvo::whisper_dir() + "/ggml-base.bin.part";

    SilentPort silent;
    std::optional<LocalDownloads> stalling;
    if (kind == Host::Silent) {
      write_file(home / ".curlrc", "silent\nconnect-to = " + host_of(NALVO_DOWNLOAD_BASE_URL) + ":443:127.0.0.1:" +
                                       std::to_string(silent.port()) + "\nconnect-to = " +
                                       host_of(NALVO_MODEL_MIRROR_URL) + ":443:127.0.0.1:" +
                                       std::to_string(silent.port()) + "\n");
    } else {
      stalling.emplace(home, true, false, nlohmann::json{{kModelPath, {{{"stall", 100000}}, {{"stall", 0}}}}});
      stalling->serve(kModelPath, test_model());
    }

    const std::string wav = nalvo::base64_encode("speech");
    const auto start = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return nalvo::transcribe_audio(wav, limits); });
    // Once curl runs, the first call holds the provisioning.
    while (read_lines(runs).empty() && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
    auto second = std::async(std::launch::async, [&] { return nalvo::transcribe_audio(wav, limits); });
    auto third = std::async(std::launch::async, [&] { return nalvo::transcribe_audio(wav, limits); });

    const auto r1 = answer_within(first, 60s, runs);
    const auto failed_at = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(r1), kModelUnavailable);
    const size_t runs_of_first = read_lines(runs).size();
    EXPECT_EQ(text_of(answer_within(second, 60s, runs)), kModelUnavailable);
    EXPECT_EQ(text_of(answer_within(third, 60s, runs)), kModelUnavailable);
    EXPECT_EQ(read_lines(runs).size(), runs_of_first) << "a call queued behind the failed download started another";
    EXPECT_TRUE(running_after(runs, 10s).empty()) << "curl still runs";
    std::error_code ec;
    const std::uintmax_t kept = fs::file_size(part, ec);
    if (kind == Host::Stalling) {
      // What came before the stall is kept; the try after it (the same
      // source, resumed) brought nothing, and the mirror is down.
      EXPECT_EQ(ec ? 0 : kept, 100000u);
      EXPECT_EQ(ranges_of(stalling->requests()), (std::vector<std::string>{"", "bytes=100000-"}));
    } else {
      EXPECT_TRUE(ec) << "a part file of " << kept << " bytes from a host that sent none";
      EXPECT_EQ(runs_of_first, 2u) << "each source once";
    }

    // Once the failure is remembered no longer, the next call fetches the
    // model, resuming what was kept.
    std::this_thread::sleep_until(failed_at + limits.remembered);
    LocalDownloads working(home, true, false, nlohmann::json::object(), "www-working");
    working.serve(kModelPath, test_model());
    auto fourth = std::async(std::launch::async, [&] { return nalvo::transcribe_audio(wav, limits); });
    EXPECT_EQ(text_of(answer_within(fourth, 60s, runs)), "answered: speech");
    EXPECT_EQ(read_lines(runs).size(), runs_of_first + 1);
    EXPECT_TRUE(read_file(nalvo::whisper_dir() + "/ggml-base.bin") == test_model());
    EXPECT_EQ(ranges_of(working.requests()),
              (std::vector<std::string>{kind == Host::Stalling ? "bytes=100000-" : ""}));
  }
}

namespace {

std::string first_bytes(const std::string& s, size_t n) { return s.substr(0, n); }

// Bytes as a failure shows them: their length and digest (the model is 240 KiB).
std::string described(const std::string& bytes) {
  return bytes.empty() ? "nothing" : std::to_string(bytes.size()) + " bytes, " + nalvo::sha256_hex(bytes);
}

}  // namespace

// A model download keeps what each try brought, and the next try (of the
// same call, or of a later one) asks only for the rest; what is kept is used
// only once the whole file matches its pinned digest. Each case starts with
// the part file an earlier call left (or none) and a service that answers its
// requests in turn as the case tells (the last answer again for every later
// request); the mirror is down.
TEST(TranscribeDownload, AModelDownloadResumesWhereItStoppedAndIsUsedOnlyWhenItMatches) {
  const std::string model = test_model();
  ASSERT_GT(model.size(), 200000u);
  const std::string other(model.size(), 'x');  // a file of the model's length that is not it
  using nlohmann::json;
  struct Case {
    const char* name;
    std::string kept;     // the part file before the call ("" for none)
    json answers;         // the service's answers, in turn
    std::string served;   // what the service holds
    std::vector<std::string> ranges;  // the Range header of each request, "" for none
    bool fetched;         // the model is in place at the end; else the model's error
    std::string part_after;
  } cases[] = {
      {"cut off mid-way at every try: each try resumes where the last stopped", "", json{{{"cut", 100000}}}, model,
       {"", "bytes=100000-", "bytes=200000-"}, true, ""},
      {"a part file an earlier call kept: only the rest is asked for", first_bytes(model, 150000), json{json::object()},
       model, {"bytes=150000-"}, true, ""},
      {"slow all the way, for more than twice the stall time: not given up", "", json{{{"rate", 50000}}}, model,
       {""}, true, ""},
      {"stalled after 100,000 bytes, then again at once when resumed: given up, what came kept", "",
       json{{{"stall", 100000}}, {{"stall", 0}}}, model, {"", "bytes=100000-"}, false, first_bytes(model, 100000)},
      {"a server that ignores Range: nothing appended, the file taken whole", "",
       json{{{"cut", 100000}}, {{"ranges", false}}}, model, {"", "bytes=100000-", ""}, true, ""},
      {"a server that ignores Range and cuts off: started over once, then given up", "",
       json{{{"cut", 100000}}, {{"ranges", false}, {"cut", 100000}}}, model, {"", "bytes=100000-", "", "bytes=100000-"},
       false, first_bytes(model, 100000)},
      {"a corrupt part file: the resumed file does not match, and is started over once", first_bytes(other, 100000),
       json{json::object()}, model, {"bytes=100000-", ""}, true, ""},
      {"a source whose file never matches: fetched once more, not for ever", first_bytes(model, 100000),
       json{json::object()}, other, {"bytes=100000-", ""}, false, ""},
      {"a part file longer than the model: dropped, the file fetched whole", model + "more", json{json::object()},
       model, {""}, true, ""},
      {"a part file that is the whole model: used without a request", model, json{json::object()}, model, {}, true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountedCurlHome env;
    EnvVar program("NALVO_WHISPER_BIN", kStandIn);
    LocalDownloads downloads(env.home, true, false, json{{kModelPath, c.answers}});
    downloads.serve(kModelPath, c.served);
    const std::string dest = nalvo::whisper_dir() + "/ggml-base.bin";
    if (!c.kept.empty()) write_file(dest + ".part", c.kept);

    auto call = std::async(std::launch::async, [] { return nalvo::ensure_whisper_model(quick_limits()); });
    const auto m = answer_within(call, 60s, env.runs);
    EXPECT_EQ(text_of(m), c.fetched ? "answered: " + dest : kModelUnavailable);
    EXPECT_EQ(ranges_of(downloads.requests()), c.ranges);
    EXPECT_EQ(described(read_file(dest)), described(c.fetched ? model : ""));
    EXPECT_EQ(described(read_file(dest + ".part")), described(c.part_after));
  }
}

// A curl that hangs past its own rules (here one that ignores them: it writes
// three bytes and sleeps) is ended by the host's watch on the part file, and
// the next source is tried the same way; the call answers the model's error
// and no curl is left running.
TEST(TranscribeDownload, ACurlThatHangsPastItsOwnRulesIsEndedByTheHostsWatch) {
  TempHome home;
  FakeBin bin(home / "bin");
  const std::string runs = home / "curl.runs";
  const KillListed kill_left{runs};
  bin.add("curl", "#!/bin/sh\necho $$ >> '" + runs +
                      "'\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\nprintf abc >> \"$out\"\n"
                      "exec sleep 600\n");
  nalvo::ProvisioningLimits limits = quick_limits();
  limits.no_byte = 1s;
  auto call = std::async(std::launch::async, [&] { return nalvo::ensure_whisper_model(limits); });
  EXPECT_EQ(text_of(answer_within(call, 60s, runs)), kModelUnavailable);
  EXPECT_EQ(read_lines(runs).size(), 2u) << "each source once";
  EXPECT_TRUE(running_after(runs, 10s).empty()) << "curl still runs";
  EXPECT_EQ(read_file(nalvo::whisper_dir() + "/ggml-base.bin.part"), "abcabc");
}

// Hosts running side by side share the whisper folder: one that finds
// another fetching waits for it, and uses what it fetched instead of
// fetching into the same part file.
TEST(TranscribeDownload, AHostWaitsForAnotherHostsDownloadAndUsesIt) {
  CountedCurlHome env;
  EnvVar program("NALVO_WHISPER_BIN", kStandIn);
  LocalDownloads downloads(env.home, true, true);
  downloads.serve(kModelPath, test_model());
  const std::string dir = nalvo::whisper_dir();
  fs::create_directories(dir);
  // The other host: its lock on the folder's downloads, held.
  const int other = ::open((dir + "/downloads.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto call = std::async(std::launch::async, [] { return nalvo::ensure_whisper_model(quick_limits()); });
  EXPECT_EQ(call.wait_for(1500ms), std::future_status::timeout) << "the call did not wait for the other host";
  write_file(dir + "/ggml-base.bin", test_model());  // what the other host fetched
  ::close(other);
  EXPECT_EQ(text_of(answer_within(call, 60s, env.runs)), "answered: " + dir + "/ggml-base.bin");
  EXPECT_TRUE(read_lines(env.runs).empty()) << "curl was started";
  EXPECT_TRUE(downloads.requests().empty());
}

// Through the command layer, with its own bounds: a first use whose program
// and model downloads are both cut off mid-way resumes each where it stopped,
// and the recording is transcribed.
TEST(TranscribeDownload, ThroughTheCommandLayerACutOffDownloadIsResumed) {
  CountedCurlHome env;
  const std::string program = read_file(kStandIn);
  LocalDownloads downloads(env.home, true, false,
                           nlohmann::json{{program_path(), {{{"cut", 500}}, nlohmann::json::object()}},
                                          {kModelPath, {{{"cut", 100000}}}}});
  downloads.serve(program_path(), program);
  downloads.serve(kModelPath, test_model());
  nalvo::SpawnOptions o;
  o.program = NALVO_PINNED_BRIDGE_PATH;
  const std::string call = nlohmann::json{{"cmd", "transcribe_audio"},
                                          {"args", {{"wavB64", nalvo::base64_encode("spoken words")}}}}
                               .dump();
  auto r = nalvo::run_to_completion(o, call + "\n", nalvo::Deadline::after(120s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(nlohmann::json::parse(r->out), nlohmann::json({{"ok", "spoken words"}}));
  std::vector<std::string> seen;
  for (const auto& q : downloads.requests())
    seen.push_back(q["path"].get<std::string>() + " " + (q["range"].is_string() ? q["range"].get<std::string>() : "whole"));
  EXPECT_EQ(seen, (std::vector<std::string>{program_path() + " whole", program_path() + " bytes=500-",
                                            kModelPath + " whole", kModelPath + " bytes=100000-",
                                            kModelPath + " bytes=200000-"}));
  EXPECT_EQ(read_file(nalvo::whisper_dir() + "/whisper-cli"), program);
  EXPECT_TRUE(read_file(nalvo::whisper_dir() + "/ggml-base.bin") == test_model());
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(nalvo::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(nalvo::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(nalvo::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(nalvo::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The application as built with no pinned digest fetches no program at all.
TEST(TranscribeDownload, WithoutAPinnedDigestNothingIsFetched) {
  CurlOnlyHome env;
  TempHome& home = env.home;
  LocalDownloads downloads(home, true, true);
  // Served with the right name in every release folder a build might use.
  downloads.serve(program_path(), read_file(kStandIn));
  downloads.serve("/whisper/latest/" + nalvo::whisper_download_name(), read_file(kStandIn));
  nalvo::SpawnOptions o;
  o.program = NALVO_BRIDGE_PATH;
  auto r = nalvo::run_to_completion(o, std::string(R"({"cmd":"transcribe_audio","args":{"wavB64":""}})") + "\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(nlohmann::json::parse(r->out), nlohmann::json({{"err", kUnavailable}}));
  EXPECT_FALSE(fs::exists(nalvo::whisper_dir() + "/whisper-cli"));
  EXPECT_FALSE(fs::exists(nalvo::whisper_dir() + "/whisper-cli.part"));
}
