/*
 * Builds two constant objects, the application's manifest and the page's capability, each on the
 * first call of its accessor, and hands out references to them. The capability starts as a table
 * of operations grouped by area, which is flattened into a set of full keys. A permission check is
 * then one exact lookup in that set plus a match of the window's label.
 */
#include "lib/manifest.hpp"

#include <fnmatch.h>

#include <utility>
#include <vector>

#include "platform/paths.hpp"

namespace nalvo {

// A function-local static is built once even when threads race for it, and it keeps its address.
// generated_context relies on that: it stores this address in the AppContext, which outlives the
// thread that built it.
const Manifest& manifest() {
  static const Manifest m = [] {
    Manifest v;
    // The one field without a default in the struct; the rest keep their initializers.
    v.identifier = kAppIdentifier;
    return v;
  }();
  return m;
}

// Both tests must pass. Keys match whole and case-sensitively, so an operation absent from the
// table is refused for every window.
bool Capability::allows(std::string_view key, std::string_view window_label) const {
  if (allowed.find(key) == allowed.end()) return false;
  // fnmatch needs a terminated string, which a string_view does not promise.
  std::string label(window_label);
  // Any nonzero result, a mismatch or an error, refuses.
  return fnmatch(window_pattern.c_str(), label.c_str(), 0) == 0;
}

const Capability& page_capability() {
  static const Capability cap = [] {
    const std::vector<std::pair<const char*, std::vector<const char*>>> areas = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "framework_version"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs",
         {"exists", "mkdir", "read", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"shell", {"open"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
    };
    Capability c;
    for (const auto& [area, ops] : areas)
      for (const char* op : ops) c.allowed.insert(std::string("plugin:") + area + "|" + op);
    return c;
  }();
  return cap;
}

}  // namespace nalvo
