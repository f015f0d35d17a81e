#pragma once
// Speech transcription with whisper-cli: the program and its model are looked
// for in fixed places and fetched on first use; a fetched program is run only
// after its SHA-256 digest matched the one pinned at build time.
#include <chrono>
#include <string>
#include <string_view>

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
Result<std::string> find_whisper_program();
Result<std::string> ensure_whisper_model();
// curl -fSL --retry 2 -o <part> <url>, giving up a connection not made within
// 20 s and a transfer under 1 KiB/s for 60 s (each try); true on exit code 0.
bool fetch_with_curl(const std::string& url, const std::string& part_path);

// The length of a WAV recording: the size of its data over the byte rate its
// header gives. A header that is odd (not RIFF/WAVE, no format or data, a
// byte rate below any speech recording's) counts the whole file at the rate
// the page records at (16 kHz, 16-bit samples, one channel). A data size past
// the end of the file counts what is there.
std::chrono::milliseconds wav_length(std::string_view wav);
// How long whisper-cli may take for a recording (see transcription_deadline).
std::chrono::seconds transcription_deadline(std::string_view wav);

}  // namespace nalvo
