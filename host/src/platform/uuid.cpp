/*
 * Copies GLib's UUID into a std::string; g_free runs even if copying throws.
 */
#include "platform/uuid.hpp"

#include <glib.h>

#include <memory>

namespace nalvo {

std::string new_uuid_v4() {
  std::unique_ptr<gchar, decltype(&g_free)> s(g_uuid_string_random(), &g_free);
  return s.get();
}

}  // namespace nalvo
