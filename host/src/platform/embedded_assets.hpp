#pragma once
// The built page, stored in the executable.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

}  // namespace nalvo
