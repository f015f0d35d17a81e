#pragma once
// Speech transcription with whisper-cli: the program and its model are looked
// for in fixed places and fetched on first use; a fetched file is used only
// after its SHA-256 digest matched the one pinned at build time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace nalvo {

// Where the transcriber comes from, fixed when the host is built.
struct WhisperDownloads {
  std::string base_url;          // the maker's download service, without a trailing "/"
  std::string model_mirror_url;  // full URL of ggml-base.bin on a public model host
  std::string release;           // release folder of the pinned program
  std::string sha256;            // digest of the pinned program; empty: never fetch one
  std::string model_sha256;      // digest of the pinned ggml-base.bin; empty: never fetch it
  std::uint64_t model_size = 0;  // its size in bytes; 0: not known
};
const WhisperDownloads& whisper_downloads();

// The name requested for this platform, e.g. "whisper-cli-linux-x64".
std::string whisper_download_name();
// <home>/.cache/nalvocode/whisper
std::string whisper_dir();

// How a download is given up. It has no limit on its whole time: the model is
// about 148 MB (ggml-base.bin), which a link of 1 Mbit/s brings in about
// 20 minutes and one of 256 kbit/s in 77, and a link that keeps bringing it
// gets it whole however long that takes. What a try brought is kept in the
// part file, and the next try (of the same call, of another source, of a later
// call) asks only for the rest, so a try that is cut off loses nothing. What
// ends a download is a lack of progress:
// - a connection, its TLS handshake included, not made within 20 s;
// - a transfer under 1 KiB/s for a minute (a stall), as curl measures each try
//   (its rate is an average over the last few seconds, so a stall after a
//   burst is seen some seconds later);
// - the host's own watch, should curl hang past its own rules: no byte added
//   to the part file for 2 minutes, more than a try that gives up by those
//   rules goes without one (20 s to connect, 60 s and the averaging);
// - a try that ended without the whole file and brought under 1 KiB/s over
//   its whole time (its connecting and the pause before it included): the
//   next source is tried instead, and after the last the download fails. A
//   try that brought more is followed by another of the same source after a
//   pause of a second, for as long as tries keep that rate.
inline constexpr std::chrono::seconds kConnectLimit{20};
inline constexpr std::chrono::seconds kStallTime{60};
inline constexpr std::uint32_t kLeastRate = 1024;  // bytes a second
inline constexpr std::chrono::minutes kNoByteLimit{2};
inline constexpr std::chrono::seconds kRetryPause{1};
// How long a failed download is answered with its error without a new try:
// the calls queued behind it while it ran fail at once instead of each
// waiting for it to fail again. Two minutes, the longest a transcription
// waits for one of the transcriber's slots (its row in the command table), so
// that every call queued while the download ran is among them, and a call
// that waited in the other slot for the provisioning lock meets the failure
// at once; a call made later tries again, resuming what was kept, and so can
// the user without restarting the application.
inline constexpr std::chrono::minutes kFailedDownloadRemembered{2};
struct ProvisioningLimits {
  std::chrono::seconds connect = kConnectLimit;
  std::chrono::seconds stall = kStallTime;
  std::uint32_t least_rate = kLeastRate;
  std::chrono::milliseconds no_byte = kNoByteLimit;
  std::chrono::milliseconds retry_pause = kRetryPause;
  std::chrono::milliseconds remembered = kFailedDownloadRemembered;
};

// The program and the model, each fetched into the whisper folder when
// missing (only with a pinned digest) and used once it matches it. What a
// fetch brought stays in the part file for the next; a file made of kept bytes
// that does not match, or kept bytes a source will not resume (it sends the
// whole file instead), is fetched again from its first byte, once a call.
// A fetch that failed less than `remembered` ago is not made again: the
// program's search goes on with the system's places, the model answers its
// error at once. Fetches are made one at a time, within the host by a lock
// and between hosts by a lock on a file in the whisper folder, so that no two
// write into one part file.
Result<std::string> find_whisper_program(const ProvisioningLimits& limits = {});
Result<std::string> ensure_whisper_model(const ProvisioningLimits& limits = {});

// How one run of curl ended: its exit code (-1 when it did not start or the
// host ended it) and the HTTP status of its last response (0 when none came).
struct CurlRun {
  int exit = -1;
  int http = 0;
};
// One try: curl -fSL -C - --connect-timeout <connect> --speed-limit
// <least_rate> --speed-time <stall> -w %{http_code} -o <part> <url>, which
// asks only for what follows the part file's bytes (all of it when there are
// none) and adds them to it. curl appends nothing when the server answers
// with the whole file instead (exit 33) and fails on a range past the file's
// end (status 416). The host ends it when the part file gets no byte for
// `no_byte` or grows past `most` bytes. Its last error line goes to the
// host's standard error when it fails.
CurlRun fetch_with_curl(const std::string& url, const std::string& part_path, const ProvisioningLimits& limits,
                        std::uint64_t most = std::numeric_limits<std::uint64_t>::max());

// The length of a WAV recording: the size of its data over the byte rate its
// header gives. A header that is odd (not RIFF/WAVE, no format or data, a
// byte rate below any speech recording's) counts the whole file at the rate
// the page records at (16 kHz, 16-bit samples, one channel). A data size past
// the end of the file counts what is there.
std::chrono::milliseconds wav_length(std::string_view wav);
// How long whisper-cli may take for a recording (see transcription_deadline).
std::chrono::seconds transcription_deadline(std::string_view wav);
// What whisper-cli may write for a recording: its transcript, 64 KiB and
// 128 bytes for each second of the recording (rounded up to whole KiB).
// Speech runs at two to three words a second, at most 400 words a minute (an
// auctioneer's): about 40 bytes a second in a Latin script (6 bytes a word
// with its space, 2 for an accented letter), 24 in a script of three-byte
// characters (8 Chinese characters a second). Three times the fastest leaves
// room for punctuation, line breaks and a transcriber that repeats itself, and
// the fixed part for one that makes text of noise in a short recording. The
// longest recording the page's call may carry (an hour at 32,000 B/s) may
// write 514 KiB; a header at the least byte rate a speech recording has
// (8,000 B/s) over the same bytes makes that 1.8 MiB. Past it the call fails:
// a transcript cut short would lose what was said.
std::size_t transcript_bound(std::string_view wav);
// Standard error is read only for the failure's text, which whisper-cli ends
// with its reason after what it logged while working: its last 64 KiB.
inline constexpr std::size_t kTranscriberErrorTail = 64 * 1024;

}  // namespace nalvo
