#pragma once
// Speech transcription with whisper-cli: the program and its model are looked
// for in fixed places and fetched on first use; a fetched program is run only
// after its SHA-256 digest matched the one pinned at build time.
#include <string>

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
// curl -fSL --retry 2 -o <part> <url>; true on exit code 0.
bool fetch_with_curl(const std::string& url, const std::string& part_path);

}  // namespace nalvo
