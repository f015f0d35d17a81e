/*
 * Resolves a path to a content type by string work alone: it isolates the last path segment,
 * lowercases what follows that segment's last dot and scans a fixed table for it. No file is
 * opened, and a name the table can't match still gets a usable type, application/octet-stream.
 */
#pragma once
// The content type each embedded file is served with, chosen from its file
// name's extension. Module scripts are only run by the webview when they come
// as text/javascript, so every script extension maps there.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace nalvo {

inline std::string asset_mime_type(std::string_view path) {
  // Dropping the folders first keeps their dots out of the search: "v1.2/LICENSE" becomes
  // "LICENSE", which has no extension.
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // A leading dot marks a hidden file, so ".json" counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // The unsigned char parameter matters because std::tolower is undefined for negative char
  // values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Entry {
    const char* ext;
    const char* mime;
  };
  static constexpr Entry kTable[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"pdf", "application/pdf"},
  };
  // Compares contents, since ext is a std::string; "app.js.map" matches on "map" alone.
  for (const auto& e : kTable)
    if (ext == e.ext) return e.mime;
  return "application/octet-stream";
}

}  // namespace nalvo
