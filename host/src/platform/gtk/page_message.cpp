#include "platform/gtk/page_message.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <string>

namespace nalvo {

namespace {

PostedText text_of(JSCValue* v) {
  GBytes* bytes = jsc_value_to_string_as_bytes(v);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return {std::string_view(data ? data : "", size), std::shared_ptr<const void>(bytes, g_bytes_unref)};
}

std::optional<std::string> small_text(JSCValue* v) {
  if (!jsc_value_is_string(v)) return std::nullopt;
  g_autofree char* s = jsc_value_to_string(v);
  return std::string(s ? s : "");
}

// A count: a whole number from 0 up to 2^53.
std::optional<std::uint64_t> count_of(JSCValue* v) {
  if (!jsc_value_is_number(v)) return std::nullopt;
  double d = jsc_value_to_double(v);
  if (!(d >= 0 && d <= 9007199254740992.0) || std::floor(d) != d) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

// The length of a string in UTF-16 units, read where it lies: a function of
// the value's own context, made once per context, asks for it.
double string_length(JSCValue* v) {
  JSCContext* context = jsc_value_get_context(v);
  static constexpr const char* kName = "nalvo-string-length";
  auto* length = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(context), kName));
  if (!length) {
    length = jsc_context_evaluate(context, "(function (s) { return s.length; })", -1);
    g_object_set_data_full(G_OBJECT(context), kName, length, g_object_unref);
  }
  g_autoptr(JSCValue) n = jsc_value_function_call(length, JSC_TYPE_VALUE, v, G_TYPE_NONE);
  return n && jsc_value_is_number(n) ? jsc_value_to_double(n) : -1;
}

// Whether `v` is this run's key (ASCII, as new_bridge_key makes it). Only a
// string of the key's length is turned into text.
bool is_key(JSCValue* v, std::string_view key) {
  if (!jsc_value_is_string(v) || string_length(v) != static_cast<double>(key.size())) return false;
  g_autofree char* s = jsc_value_to_string(v);
  return s && keys_equal(s, key);
}

// Every field but the key, which the caller has checked.
PostedMessage fields_of(JSCValue* value, std::string_view key) {
  PostedMessage m;
  m.is_object = true;
  m.key = std::string(key);
  g_autoptr(JSCValue) ready = jsc_value_object_get_property(value, "ready");
  m.ready = jsc_value_is_boolean(ready) && jsc_value_to_boolean(ready);
  g_autoptr(JSCValue) cmd = jsc_value_object_get_property(value, "cmd");
  m.cmd = small_text(cmd);
  g_autoptr(JSCValue) parts = jsc_value_object_get_property(value, "parts");
  m.parts = count_of(parts);
  g_autoptr(JSCValue) part = jsc_value_object_get_property(value, "part");
  if (jsc_value_is_string(part)) m.part = text_of(part);
  g_autoptr(JSCValue) call = jsc_value_object_get_property(value, "call");
  m.call = count_of(call);
  g_autoptr(JSCValue) seq = jsc_value_object_get_property(value, "seq");
  m.seq = count_of(seq);
  g_autoptr(JSCValue) take = jsc_value_object_get_property(value, "take");
  m.take = count_of(take);
  g_autoptr(JSCValue) index = jsc_value_object_get_property(value, "index");
  m.index = count_of(index);

  // The arguments. As in JSON, a property holding undefined is absent.
  g_autoptr(JSCValue) bytes = jsc_value_object_get_property(value, "bytes");
  if (!jsc_value_is_undefined(bytes)) {
    if (jsc_value_is_string(bytes)) {
      m.args = {PostedArgs::Form::Bytes, {text_of(bytes)}};
    } else {
      // A list of the values: its JSON text.
      char* list = jsc_value_to_json(bytes, 0);
      std::shared_ptr<const char> owner(list ? list : g_strdup("null"), g_free);
      m.args = {PostedArgs::Form::Bytes, {{owner.get(), owner}}};
    }
    return m;
  }
  g_autoptr(JSCValue) args = jsc_value_object_get_property(value, "json");
  if (jsc_value_is_undefined(args)) return m;
  if (!jsc_value_is_string(args)) {
    m.args.form = PostedArgs::Form::NotText;
    return m;
  }
  m.args = {PostedArgs::Form::JsonText, {text_of(args)}};
  return m;
}

}  // namespace

CheckedMessage read_page_message(JSCValue* value, std::string_view key) {
  if (jsc_value_is_undefined(value)) return BridgeRefused{"bridge call refused: not a JSON value"};
  PostedMessage unread;
  unread.is_object = jsc_value_is_object(value) && !jsc_value_is_array(value);
  if (!unread.is_object) return check_posted_message(std::move(unread), key);
  // The key first, and nothing else of a message without it: a script of any
  // frame may post one holding millions of values, and reading them would
  // hold the main loop for seconds.
  g_autoptr(JSCValue) posted_key = jsc_value_object_get_property(value, "key");
  if (!is_key(posted_key, key)) return check_posted_message(std::move(unread), key);
  return check_posted_message(fields_of(value, key), key);
}

}  // namespace nalvo
