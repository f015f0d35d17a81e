#pragma once
// Start-up: the application context (manifest, embedded page, window icon) is
// built once on a thread of its own, then the window runs the event loop for
// the life of the process.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/manifest.hpp"
#include "platform/embedded_assets.hpp"

namespace nalvo {

// The 32 × 32 default window icon: raw RGBA pixels, row by row.
inline constexpr int kWindowIconSize = 32;

struct AppContext {
  const Manifest* manifest = nullptr;
  AssetTable assets;
  const std::uint8_t* window_icon_rgba = nullptr;  // kWindowIconSize² × 4 bytes
};

// Builds the application context around the given asset set.
AppContext generated_context(AssetTable assets);

// The body of the context thread: the context built from the embedded assets.
AppContext build_context_on_thread();

// Runs the application; ends the process (status 0 when the window closes,
// 101 after a start-up failure) and never returns.
[[noreturn]] void run();

}  // namespace nalvo
