#pragma once
// Start-up: the application context (manifest, capability, embedded page) is
// built once on a thread of its own, then the window runs the event loop for
// the life of the process.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/manifest.hpp"

namespace nalvo {

// One file of the built page, stored Brotli-compressed in the executable.
struct EmbeddedAsset {
  std::string_view path;  // request path, "/index.html", "/assets/…"
  std::string_view mime;  // content type it is served with
  const std::uint8_t* data;
  std::size_t compressed_size;
  std::size_t original_size;
};

using AssetTable = std::span<const EmbeddedAsset>;

// Defined by the build's generated source (one entry per file of the page).
AssetTable embedded_asset_table();

// The 32 × 32 default window icon: raw RGBA pixels, row by row.
inline constexpr int kWindowIconSize = 32;

struct AppContext {
  const Manifest* manifest = nullptr;
  const Capability* capability = nullptr;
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
