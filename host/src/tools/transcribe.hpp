#pragma once
// Speech transcription with whisper-cli: the program and its model are looked
// for in fixed places and fetched on first use; a fetched program is run only
// after its SHA-256 digest matched the one pinned at build time.
#include <chrono>
#include <cstddef>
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
};
const WhisperDownloads& whisper_downloads();

// The name requested for this platform, e.g. "whisper-cli-linux-x64".
std::string whisper_download_name();
// <home>/.cache/nalvocode/whisper
std::string whisper_dir();

// How long the downloads of one provisioning (the program's and the model's
// first use: every source and every try together) may take. The model is
// about 148 MB (ggml-base.bin, 142 MiB) and the program a few MB; a slow
// link that works, 1.5 Mbit/s (a slow ADSL line, a weak mobile connection),
// brings 150 MB in 800 s, and 15 minutes leave room for connecting and for a
// try that failed. A download that stalls is given up sooner by curl's own
// rules (see fetch_with_curl); this limit ends what those rules let run on: a
// trickle above their least rate, a source that never resolves, the next
// source and try after one that used up the time.
inline constexpr std::chrono::minutes kProvisioningLimit{15};
// How long a failed download is answered with its error without a new try:
// the calls queued behind it while it ran fail at once instead of each
// starting it again. Two minutes, the longest a transcription waits for one
// of the transcriber's slots (its row in the command table), so that every
// call made while the download ran is among them; a call made later tries
// again, and so can the user without restarting the application.
inline constexpr std::chrono::minutes kFailedDownloadRemembered{2};
struct ProvisioningLimits {
  std::chrono::milliseconds whole = kProvisioningLimit;
  std::chrono::milliseconds remembered = kFailedDownloadRemembered;
};

// The program and the model, each fetched into the whisper folder when
// missing (a program only with a pinned digest). A fetch that failed less
// than `remembered` ago is not made again: the program's search goes on with
// the system's places, the model answers its error at once.
Result<std::string> find_whisper_program(const ProvisioningLimits& limits = {});
Result<std::string> ensure_whisper_model(const ProvisioningLimits& limits = {});
// curl -fSL --retry 2 -o <part> <url>, giving up a connection not made within
// 20 s and a transfer under 1 KiB/s for 60 s (each try), and ended (with what
// it started) when `deadline` passes; true on exit code 0. Its last error
// line goes to the host's standard error when it fails.
bool fetch_with_curl(const std::string& url, const std::string& part_path, const Deadline& deadline);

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
