// The transcriber's download locations and the pinned digests, given as
// build settings (see host/CMakeLists.txt). Kept alone in this file so that the
// settings reach nothing else.
#include "tools/transcribe.hpp"

#ifndef NALVO_DOWNLOAD_BASE_URL
#define NALVO_DOWNLOAD_BASE_URL ""
#endif
#ifndef NALVO_MODEL_MIRROR_URL
#define NALVO_MODEL_MIRROR_URL ""
#endif
#ifndef NALVO_WHISPER_RELEASE
#define NALVO_WHISPER_RELEASE ""
#endif
#ifndef NALVO_WHISPER_SHA256
#define NALVO_WHISPER_SHA256 ""
#endif
#ifndef NALVO_WHISPER_MODEL_SHA256
#define NALVO_WHISPER_MODEL_SHA256 ""
#endif
#ifndef NALVO_WHISPER_MODEL_SIZE
#define NALVO_WHISPER_MODEL_SIZE 0
#endif

namespace nalvo {
const WhisperDownloads& whisper_downloads() {
  static const WhisperDownloads d{NALVO_DOWNLOAD_BASE_URL,    NALVO_MODEL_MIRROR_URL,     NALVO_WHISPER_RELEASE,
                                  NALVO_WHISPER_SHA256,       NALVO_WHISPER_MODEL_SHA256, NALVO_WHISPER_MODEL_SIZE};
  return d;
}
}  // namespace nalvo
