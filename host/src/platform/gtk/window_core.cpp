#include "platform/gtk/window_core.hpp"

#include <brotli/decode.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <stdexcept>

#include "platform/fd.hpp"
#include "platform/text.hpp"

namespace nalvo {

using nlohmann::json;

// ---- embedded page -------------------------------------------------------

namespace {

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

ServedAsset not_found(std::string_view path) {
  return ServedAsset{404, "text/plain; charset=utf-8", "not found: " + std::string(path)};
}

// The file at `path` of the table, decompressed.
ServedAsset read_asset(AssetTable assets, const std::string& path) {
  auto it = std::find_if(assets.begin(), assets.end(), [&](const EmbeddedAsset& a) { return a.path == path; });
  if (it == assets.end()) return not_found(path);

  ServedAsset out;
  out.mime = std::string(it->mime);
  out.body.resize(it->original_size);
  std::size_t decoded = it->original_size;
  auto* dst = reinterpret_cast<std::uint8_t*>(out.body.data());
  if (BrotliDecoderDecompress(it->compressed_size, it->data, &decoded, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != it->original_size)
    return ServedAsset{500, "text/plain; charset=utf-8", "damaged embedded file: " + path};
  out.status = 200;
  return out;
}

}  // namespace

ServedAsset serve_asset(AssetTable assets, std::string_view uri_path) {
  std::string_view p = uri_path;
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  std::string path = percent_decode(p);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (path == kBridgeScriptPath) return not_found(path);
  return read_asset(assets, path);
}

bool same_origin(std::string_view uri, std::string_view origin) {
  if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// ---- navigation ----------------------------------------------------------

namespace {

bool is_web_address(std::string_view uri) { return uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0; }

}  // namespace

NavigationVerdict judge_navigation(std::string_view uri, std::string_view page_origin, NavigationTarget target,
                                   bool user_gesture, NavigationFrame frame) {
  if (target == NavigationTarget::SameWindow) {
    if (same_origin(uri, page_origin)) return NavigationVerdict::Load;
    if (same_origin(uri, kQuarnUiAddress) && frame != NavigationFrame::Top) return NavigationVerdict::Load;
  }
  if (user_gesture && is_web_address(uri)) return NavigationVerdict::OpenInBrowser;
  return NavigationVerdict::Refuse;
}

namespace {

// `text` as a content rule's URL pattern that matches it literally.
std::string literal_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".*+?()[]{}|^$\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string top_frame_rules(std::string_view page_origin) {
  // A rule applies to a load when its pattern is found in the address; a later
  // "ignore-previous-rules" undoes the blocks before it. The patterns know no
  // alternatives, hence one rule for the origin alone and one for what follows it.
  const std::string origin = "^" + literal_pattern(page_origin);
  auto top_document = [](std::string pattern) {
    return json{{"url-filter", std::move(pattern)},
                {"resource-type", json::array({"document"})},
                {"load-context", json::array({"top-frame"})}};
  };
  json rules = json::array({
      {{"trigger", top_document(".*")}, {"action", {{"type", "block"}}}},
      {{"trigger", top_document(origin + "$")}, {"action", {{"type", "ignore-previous-rules"}}}},
      {{"trigger", top_document(origin + "[/?#]")}, {"action", {{"type", "ignore-previous-rules"}}}},
  });
  return rules.dump();
}

// ---- the page's web process ----------------------------------------------

bool PageRestarts::allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  if (recent_.size() >= kMax) return false;
  recent_.push_back(now);
  return true;
}

// ---- context menu --------------------------------------------------------

std::vector<bool> kept_menu_items(std::span<const MenuItem> items, bool editable, bool inspector) {
  auto wanted = [&](MenuItem item) {
    switch (item) {
      case MenuItem::Cut:
      case MenuItem::Copy:
      case MenuItem::Paste:
      case MenuItem::PasteAsPlainText:
      case MenuItem::SelectAll:
      case MenuItem::SpellingGuess:
      case MenuItem::NoGuessesFound:
      case MenuItem::IgnoreSpelling:
      case MenuItem::LearnSpelling:
      case MenuItem::IgnoreGrammar:
        return editable;
      case MenuItem::Inspect:
        return inspector;
      case MenuItem::Separator:
      case MenuItem::Other:
        return false;
    }
    return false;
  };
  std::vector<bool> keep(items.size(), false);
  // A separator is kept only when a kept item comes before it (since the last
  // kept separator) and another one after it.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t pending_separator = kNone;
  bool any = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] == MenuItem::Separator) {
      if (any && pending_separator == kNone) pending_separator = i;
      continue;
    }
    if (!wanted(items[i])) continue;
    if (pending_separator != kNone) keep[pending_separator] = true;
    pending_separator = kNone;
    keep[i] = true;
    any = true;
  }
  return keep;
}

const std::string& page_security_policy() {
  static const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "img-src 'self' data: blob:; media-src 'self' data: blob:; worker-src 'self' data: blob:; "
      "connect-src 'self' ws: wss: https: http://127.0.0.1:* http://localhost:*; "
      "frame-src " + std::string(kQuarnUiAddress) + "; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

// ---- bridge --------------------------------------------------------------

std::string new_bridge_key() {
  std::uint8_t bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for the bridge key");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (std::uint8_t b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> bridge_script_file(AssetTable assets) {
  ServedAsset file = read_asset(assets, std::string(kBridgeScriptPath));
  if (file.status != 200) return std::nullopt;
  return std::move(file.body);
}

namespace {

std::string wrapped_bridge_script(std::string_view file, std::string_view world, const json& key, const json& lanes) {
  std::string script;
  script.append("((__NALVO_BRIDGE_WORLD__, __NALVO_BRIDGE_KEY__, __NALVO_BRIDGE_LANES__) => {\n")
      .append(file)
      .append("\n})(")
      .append(json(std::string(world)).dump())
      .append(", ")
      .append(key.dump())
      .append(", ")
      .append(lanes.dump())
      .append(");\n");
  return script;
}

}  // namespace

// The key (made by new_bridge_key) is the only text of this run put into a
// script, and only into the gate's; the fixed table of lanes goes into the
// page's end. Event payloads never are: they arrive as one string argument
// that the page parses. Each is a parameter of the function around the file,
// out of reach of the scripts of the page.
std::string bridge_gate_script(std::string_view file, std::string_view key) {
  return wrapped_bridge_script(file, "gate", json(std::string(key)), json(nullptr));
}

std::string bridge_page_script(std::string_view file, std::span<const LaneRule> lane_table) {
  json lanes = json::object();
  for (const LaneRule& rule : lane_table) {
    const Lane& lane = rule.lane;
    json entry = json::array({lane.family, lane.key ? json(lane.key) : json(nullptr)});
    if (lane.key && lane.same) entry.push_back(true);
    lanes[std::string(rule.name)] = std::move(entry);
  }
  return wrapped_bridge_script(file, "page", json(nullptr), lanes);
}

CheckedMessage check_posted_message(PostedMessage message, std::string_view key) {
  if (!message.is_object) return BridgeRefused{"a bridge message must be an object"};
  if (!message.key || !keys_equal(*message.key, key)) return BridgeRefused{"bridge call refused: wrong or missing key"};
  if (message.ready) return BridgeReady{};
  if (message.part) {
    if (!message.cmd || !message.call || !message.seq)
      return BridgeRefused{"bridge call refused: a part must name its call, its command and its place"};
    return PostedPart{std::move(*message.part), std::move(*message.cmd), *message.call, *message.seq};
  }
  if (message.take && message.index) return AnswerPartWanted{*message.take, *message.index};
  if (!message.cmd) return BridgeRefused{"a bridge call needs a command name"};
  return PostedCall{std::move(*message.cmd), std::move(message.args), message.parts, message.call};
}

namespace {

std::size_t size_of(const std::vector<PostedText>& pieces) {
  std::size_t n = 0;
  for (const PostedText& p : pieces) n += p.text.size();
  return n;
}

// The pieces as one text: the only piece as it is, or several joined.
std::string_view joined(const std::vector<PostedText>& pieces, std::string& storage) {
  if (pieces.size() == 1) return pieces.front().text;
  storage.reserve(size_of(pieces));
  for (const auto& p : pieces) storage.append(p.text);
  return storage;
}

}  // namespace

std::variant<BridgeCall, BridgeRefused> decode_posted_call(PostedCall call) {
  using Form = PostedArgs::Form;
  BridgeCall out{std::move(call.cmd), json::object()};
  std::string storage;
  std::string_view text = joined(call.args.pieces, storage);
  switch (call.args.form) {
    case Form::None:
      return out;
    case Form::NotText:
      return BridgeRefused{"bridge arguments must be JSON text"};
    case Form::Bytes: {
      const BridgeRefused refused{"bridge bytes must be a list of byte values"};
      json list = json::parse(text, nullptr, false);
      if (!list.is_array()) return refused;
      std::string bytes;
      bytes.reserve(list.size());
      for (const auto& v : list) {
        if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 255) return refused;
        bytes.push_back(static_cast<char>(v.get<long long>()));
      }
      out.args = RawBytes{std::move(bytes)};
      return out;
    }
    case Form::JsonText:
      try {
        out.args = json::parse(text);
      } catch (const std::exception& e) {
        return BridgeRefused{std::string("bridge arguments are not JSON: ") + e.what()};
      }
      return out;
  }
  return BridgeRefused{"bridge arguments must be JSON text"};
}

BridgeMessage read_bridge_message(const json& message, std::string_view key) {
  PostedMessage posted;
  posted.is_object = message.is_object();
  if (posted.is_object) {
    auto string_field = [&](const char* name) -> std::optional<std::string> {
      auto it = message.find(name);
      if (it == message.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    posted.key = string_field("key");
    posted.cmd = string_field("cmd");
    auto r = message.find("ready");
    posted.ready = r != message.end() && r->is_boolean() && r->get<bool>();
    PostedArgs& args = posted.args;
    if (auto b = message.find("bytes"); b != message.end()) {
      auto text = std::make_shared<const std::string>(b->is_string() ? b->get<std::string>() : b->dump());
      args = {PostedArgs::Form::Bytes, {{*text, text}}};
    } else if (auto t = message.find("json"); t != message.end()) {
      if (t->is_string())
        args = {PostedArgs::Form::JsonText, {{t->get_ref<const std::string&>(), nullptr}}};
      else
        args.form = PostedArgs::Form::NotText;
    }
  }
  auto checked = check_posted_message(std::move(posted), key);
  if (auto* refused = std::get_if<BridgeRefused>(&checked)) return std::move(*refused);
  if (std::holds_alternative<BridgeReady>(checked)) return BridgeReady{};
  auto* call = std::get_if<PostedCall>(&checked);
  if (!call) return BridgeRefused{"a bridge call needs a command name"};  // parts are not read from JSON
  auto decoded = decode_posted_call(std::move(*call));
  if (auto* refused = std::get_if<BridgeRefused>(&decoded)) return std::move(*refused);
  return std::move(std::get<BridgeCall>(decoded));
}

namespace {

BridgeRefused refused(std::string why) { return BridgeRefused{"bridge call refused: " + std::move(why)}; }

std::string call_name(std::uint64_t call, std::string_view cmd) {
  return "call " + std::to_string(call) + " (" + std::string(cmd) + ")";
}

}  // namespace

void CallParts::clear() {
  open_.reset();
  ended_.clear();
}

void CallParts::ended(std::uint64_t call) {
  ended_.push_back(call);
  if (ended_.size() > kEndedKept) ended_.pop_front();
}

bool CallParts::has_ended(std::uint64_t call) const {
  return std::find(ended_.begin(), ended_.end(), call) != ended_.end();
}

void CallParts::end_open() {
  if (!open_) return;
  ended(open_->call);
  open_.reset();
}

std::optional<BridgeRefused> CallParts::add(PostedPart part) {
  if (!open_ || part.call != open_->call) {
    if (has_ended(part.call))
      return refused("a part of " + call_name(part.call, part.cmd) + ", which has ended");
    if (part.seq != 0)
      return refused("part " + std::to_string(part.seq) + " of " + call_name(part.call, part.cmd) +
                     " came without the parts before it");
    // A new call: the page has given up the one still open.
    end_open();
    open_ = Open{part.call, part.cmd, bound_(part.cmd), {}, 0};
  } else if (part.cmd != open_->cmd) {
    const std::string why = "a part of " + call_name(open_->call, open_->cmd) + " names " + part.cmd;
    end_open();
    return refused(why);
  } else if (part.seq != open_->pieces.size()) {
    const std::string why = "part " + std::to_string(part.seq) + " of " + call_name(open_->call, open_->cmd) +
                            " came where part " + std::to_string(open_->pieces.size()) + " was due";
    end_open();
    return refused(why);
  }
  if (open_->held + part.piece.text.size() > open_->bound) {
    BridgeRefused too_long{call_too_long_text(open_->cmd, open_->bound)};
    end_open();
    return too_long;
  }
  open_->held += part.piece.text.size();
  open_->pieces.push_back(std::move(part.piece));
  return std::nullopt;
}

std::optional<BridgeRefused> CallParts::complete(PostedCall& call) {
  const std::size_t own = size_of(call.args.pieces);
  // A call in one message may come between the parts of another.
  if (!call.parts || *call.parts == 0) {
    const std::size_t bound = bound_(call.cmd);
    if (own > bound) return BridgeRefused{call_too_long_text(call.cmd, bound)};
    return std::nullopt;
  }
  if (!call.call) return refused("a call sent in parts must name its call");
  const std::string name = call_name(*call.call, call.cmd);
  if (!open_ || *call.call != open_->call) {
    if (has_ended(*call.call)) return refused(name + " came after its parts were let go");
    return refused(name + " came without its " + std::to_string(*call.parts) + " parts");
  }
  Open open = std::move(*open_);
  end_open();
  if (call.cmd != open.cmd) return refused("the end of " + call_name(open.call, open.cmd) + " names " + call.cmd);
  if (open.pieces.size() != *call.parts || call.args.pieces.empty())
    return refused(name + " came after " + std::to_string(open.pieces.size()) + " of its " +
                   std::to_string(*call.parts) + " parts");
  if (open.held + own > open.bound) return BridgeRefused{call_too_long_text(open.cmd, open.bound)};
  open.pieces.insert(open.pieces.end(), std::make_move_iterator(call.args.pieces.begin()),
                     std::make_move_iterator(call.args.pieces.end()));
  call.args.pieces = std::move(open.pieces);
  return std::nullopt;
}

namespace {

// Whether s[i] follows an escaping backslash: an odd run of them before it.
bool escaped_at(std::string_view s, std::size_t i, std::size_t from) {
  std::size_t run = 0;
  while (i > from + run && s[i - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

bool is_escape_of(std::string_view s, std::size_t backslash, std::size_t from, char lo, char hi) {
  // An escape \uDxxx starting at `backslash`, its second hex digit in
  // [lo, hi] (8-B: a high surrogate, C-F: a low one).
  if (backslash + 6 > s.size() || s[backslash] != '\\' || escaped_at(s, backslash, from)) return false;
  if (s[backslash + 1] != 'u' || (s[backslash + 2] != 'd' && s[backslash + 2] != 'D')) return false;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[backslash + 3])));
  return c >= lo && c <= hi;
}

// The last place at or before `end` where a string's JSON text can be cut:
// not inside an escape, between the two escapes of a surrogate pair, or
// inside a UTF-8 sequence. `from` is where the text (inside the quotes)
// begins, and the place found is after `start`.
std::size_t safe_cut(std::string_view s, std::size_t from, std::size_t start, std::size_t end) {
  std::size_t cut = end;
  while (cut > start && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // Within the six bytes of a \uXXXX escape or the two of any other.
  for (std::size_t back = 1; back <= 5 && back <= cut - from; ++back) {
    std::size_t b = cut - back;
    if (s[b] != '\\' || escaped_at(s, b, from)) continue;
    std::size_t length = s[b + 1] == 'u' ? 6 : 2;
    if (b + length > cut) cut = b;
    break;
  }
  // Between a high surrogate's escape and its low one's.
  if (cut >= from + 6 && is_escape_of(s, cut - 6, from, '8', 'B') && is_escape_of(s, cut, from, 'C', 'F')) cut -= 6;
  return cut;
}

}  // namespace

std::string AnswerParts::keep(std::string json_string) {
  Kept kept;
  const std::size_t from = 1, to = json_string.size() - 1;  // inside the quotes
  std::size_t start = from;
  while (start < to) {
    std::size_t end = std::min(start + part_bytes_, to);
    std::size_t cut = end == to ? to : safe_cut(json_string, from, start, end);
    kept.ends.push_back(cut);
    start = cut;
  }
  if (kept.ends.empty()) kept.ends.push_back(to);
  kept.text = std::move(json_string);
  std::uint64_t token = next_token_++;
  std::size_t count = kept.ends.size();
  kept_.emplace(token, std::move(kept));
  return json{{"__nalvoParts", token}, {"count", count}}.dump();
}

std::optional<std::string> AnswerParts::take(std::uint64_t token, std::uint64_t index) {
  auto it = kept_.find(token);
  if (it == kept_.end() || index >= it->second.ends.size()) return std::nullopt;
  const Kept& kept = it->second;
  std::size_t start = index == 0 ? 1 : kept.ends[index - 1];
  std::string part;
  part.reserve(kept.ends[index] - start + 2);
  part.append("\"").append(kept.text, start, kept.ends[index] - start).append("\"");
  if (index + 1 == kept.ends.size()) kept_.erase(it);
  return part;
}

namespace {

// Valid UTF-8, checked eight bytes at a time while the text is ASCII (as
// nearly every event is).
bool valid_utf8_fast(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return is_valid_utf8(s.substr(i));
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) & 0x80) return is_valid_utf8(s.substr(i));
  return true;
}

// Whether a name can go between quotes as it is: printable ASCII without a
// quote or a backslash. Anything else is escaped by the JSON encoder.
bool plain_name(std::string_view name) {
  for (char c : name)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

namespace {

// Events as they travel, a run of them at a time: "[" then the events
// ["name",payload] joined by commas. Small events are written into the run of
// their source as they come (on the emitting thread, like their payloads'
// memory); the leading "[" lets the first run of a batch become the batch
// without a copy, as a single large event mostly is.
struct Run {
  std::string text;
  std::size_t events = 0;
  std::size_t size() const { return text.size() - 1; }
};

// A run of one event.
Run make_run(std::string_view event, std::string payload_json) {
  // Everything that may allocate or scan is done before taking the lock.
  if (!valid_utf8_fast(payload_json)) payload_json = lossy_utf8(payload_json);
  std::string_view payload = payload_json.empty() ? std::string_view("null") : std::string_view(payload_json);
  std::string escaped;
  if (!plain_name(event)) escaped = json(lossy_utf8(event)).dump();
  std::string head;
  if (escaped.empty()) {
    head.append("[[\"").append(event).append("\",");
  } else {
    head.append("[[").append(escaped).push_back(',');
  }
  Run run;
  run.events = 1;
  if (!payload_json.empty() && payload_json.capacity() >= payload_json.size() + head.size() + 1) {
    // Framed where it lies: a payload of tens of MiB is not copied again.
    run.text = std::move(payload_json);
    run.text.insert(0, head);
  } else {
    run.text.reserve(payload.size() + head.size() + 1);
    run.text.append(head).append(payload);
  }
  run.text.push_back(']');
  return run;
}

}  // namespace

struct EventBatcher::Core {
  struct Queue {
    std::deque<Run> runs;
    std::size_t queued = 0;     // bytes of `runs`
    std::size_t in_flight = 0;  // bytes in the batch the page has not finished
    bool sourced = false;       // counts against the shares
    bool in_ring = false;       // has events, and so a turn in each batch
    bool waiting = false;       // was told it has no room, and waits to hear of some
    bool open = true;           // its producer may still emit
    Fd room;                    // readable once room may have come
    std::list<Queue>::iterator self;
    std::size_t undelivered() const { return queued + in_flight; }
  };

  Core(std::function<void()> w, std::size_t batch, Shares s)
      : wake(std::move(w)), batch_bytes(std::max<std::size_t>(batch, 1)),
        turn_bytes(std::max<std::size_t>(batch / 4, 1)),
        run_bytes(std::min<std::size_t>(turn_bytes, 16 * 1024)),
        shares(s) {
    queues.emplace_back();
    common = &queues.back();
    common->self = std::prev(queues.end());
  }

  // Moves bytes between a queue's counts, keeping the totals.
  void account(Queue& q, std::ptrdiff_t queued, std::ptrdiff_t flying) {
    const bool before = q.undelivered() > 0;
    q.queued += queued;
    q.in_flight += flying;
    if (!q.sourced) return;
    total += queued + flying;
    const bool after = q.undelivered() > 0;
    if (before != after) after ? ++active : --active;
  }

  bool room_locked(const Queue& q) const {
    const std::size_t own = q.undelivered();
    if (own == 0) return true;
    if (own >= shares.source) return false;
    // Past the total, each source is held to its part of it.
    return total < shares.total || own * active < shares.total;
  }

  void push(Queue& q, Run run, std::unique_lock<std::mutex>& lock) {
    const std::size_t n = run.size();
    if (n < run_bytes && !q.runs.empty() && q.runs.back().size() < run_bytes) {
      Run& last = q.runs.back();
      last.text.push_back(',');
      last.text.append(run.text, 1);
      ++last.events;
      account(q, static_cast<std::ptrdiff_t>(n + 1), 0);
    } else {
      if (n < run_bytes) run.text.reserve(run_bytes + n + 2);
      q.runs.push_back(std::move(run));
      account(q, static_cast<std::ptrdiff_t>(n), 0);
    }
    ++count;
    if (!q.in_ring) {
      ring.push_back(&q);
      q.in_ring = true;
    }
    maybe_wake_locked(lock);
  }

  void tell_room_locked() {
    const std::uint64_t one = 1;
    for (Queue& q : queues)
      if (q.waiting && room_locked(q)) {
        q.waiting = false;
        (void)!::write(q.room.get(), &one, sizeof one);
      }
  }

  // A queue whose producer is gone and whose events have all been taken.
  void forget_if_done_locked(Queue& q) {
    if (&q != common && !q.open && !q.in_ring && q.runs.empty() && q.in_flight == 0) queues.erase(q.self);
  }

  void release_flight_locked() {
    std::vector<Queue*> touched;
    for (auto [q, n] : flight) {
      account(*q, 0, -static_cast<std::ptrdiff_t>(n));
      touched.push_back(q);
    }
    flight.clear();
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (Queue* q : touched) forget_if_done_locked(*q);
  }

  void maybe_wake_locked(std::unique_lock<std::mutex>& lock) {
    if (!ready || in_flight || woken || count == 0) return;
    woken = true;
    lock.unlock();
    if (wake) wake();
  }

  std::mutex m;
  const std::function<void()> wake;
  // A batch's size, the most a source adds to a batch in one turn beyond its
  // first run, and the size past which a source's small events start a new run.
  const std::size_t batch_bytes, turn_bytes, run_bytes;
  const Shares shares;
  std::list<Queue> queues;
  Queue* common = nullptr;  // the events of no source
  std::deque<Queue*> ring;  // the queues with events, in turn order
  std::vector<std::pair<Queue*, std::size_t>> flight;  // bytes of each queue in the batch in flight
  std::size_t total = 0;   // undelivered bytes of every source
  std::size_t active = 0;  // sources with undelivered bytes
  std::size_t count = 0;   // events queued
  bool ready = false, in_flight = false, woken = false;
  std::uint64_t generation = 0;
};

class EventBatcher::Source : public EventSource {
 public:
  Source(std::shared_ptr<Core> core, Core::Queue* queue) : core_(std::move(core)), q_(queue) {}
  ~Source() override {
    std::lock_guard<std::mutex> g(core_->m);
    q_->open = false;
    q_->waiting = false;
    core_->forget_if_done_locked(*q_);
  }
  void emit(std::string_view event, std::string payload_json) override {
    Run run = make_run(event, std::move(payload_json));
    std::unique_lock<std::mutex> lock(core_->m);
    core_->push(*q_, std::move(run), lock);
  }
  bool has_room() override {
    std::uint64_t told;
    (void)!::read(q_->room.get(), &told, sizeof told);
    std::lock_guard<std::mutex> g(core_->m);
    if (core_->room_locked(*q_)) return true;
    q_->waiting = true;
    return false;
  }
  int room_fd() const override { return q_->room.get(); }

 private:
  std::shared_ptr<Core> core_;
  Core::Queue* q_;
};

EventBatcher::EventBatcher(std::function<void()> wake, std::size_t batch_bytes, Shares shares)
    : core_(std::make_shared<Core>(std::move(wake), batch_bytes, shares)) {}

EventBatcher::~EventBatcher() = default;

void EventBatcher::emit(std::string_view event, std::string payload_json) {
  Run run = make_run(event, std::move(payload_json));
  std::unique_lock<std::mutex> lock(core_->m);
  core_->push(*core_->common, std::move(run), lock);
}

std::shared_ptr<EventSource> EventBatcher::open_source() {
  std::lock_guard<std::mutex> g(core_->m);
  Core::Queue& q = core_->queues.emplace_back();
  q.self = std::prev(core_->queues.end());
  q.sourced = true;
  q.room.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return std::make_shared<Source>(core_, &q);
}

void EventBatcher::set_ready(bool ready) {
  std::unique_lock<std::mutex> lock(core_->m);
  core_->ready = ready;
  if (core_->in_flight) core_->release_flight_locked();
  core_->in_flight = false;
  ++core_->generation;
  core_->tell_room_locked();
  if (ready) core_->maybe_wake_locked(lock);
}

void EventBatcher::discard_pending() {
  Core& c = *core_;
  std::unique_lock<std::mutex> lock(c.m);
  if (c.in_flight) c.release_flight_locked();
  c.in_flight = false;
  ++c.generation;
  for (Core::Queue* q : c.ring) q->in_ring = false;
  c.ring.clear();
  for (auto it = c.queues.begin(); it != c.queues.end();) {
    Core::Queue& q = *it++;  // forgetting a queue erases it from the list
    q.runs.clear();
    c.account(q, -static_cast<std::ptrdiff_t>(q.queued), 0);
    c.forget_if_done_locked(q);
  }
  c.count = 0;
  c.tell_room_locked();
}

std::string EventBatcher::take_batch(std::uint64_t* batch_id) {
  Core& c = *core_;
  std::lock_guard<std::mutex> g(c.m);
  c.woken = false;
  if (!c.ready || c.in_flight || c.count == 0) return {};
  std::string out;
  std::size_t taken = 0;
  // Turns around the ring until the batch is full or nothing more fits: each
  // source in turn gives its first run that fits, and more of them while its
  // turn lasts.
  for (bool progress = true; progress && out.size() < c.batch_bytes;) {
    progress = false;
    for (Core::Queue* q : c.ring) {
      std::size_t turn = 0;
      while (!q->runs.empty()) {
        Run& run = q->runs.front();
        const std::size_t n = run.size();
        // A small run still joins a batch that one large event filled, so
        // that it does not wait for its source to head a batch.
        const bool fits = out.size() + n + 1 <= c.batch_bytes ||
                          (n <= c.turn_bytes && out.size() + n + 1 <= c.batch_bytes + c.turn_bytes);
        if (taken > 0 && !fits) break;
        if (turn > 0 && turn + n > c.turn_bytes) break;
        if (taken == 0) {
          out = std::move(run.text);
        } else {
          out.push_back(',');
          out.append(run.text, 1);
        }
        c.count -= run.events;
        taken += run.events;
        q->runs.pop_front();
        c.account(*q, -static_cast<std::ptrdiff_t>(n), static_cast<std::ptrdiff_t>(n));
        if (!c.flight.empty() && c.flight.back().first == q)
          c.flight.back().second += n;
        else
          c.flight.emplace_back(q, n);
        turn += n;
      }
      if (turn > 0) progress = true;
    }
  }
  out.push_back(']');
  // The next batch starts with the next source; emptied queues leave the ring.
  c.ring.push_back(c.ring.front());
  c.ring.pop_front();
  std::vector<Core::Queue*> left;
  for (auto it = c.ring.begin(); it != c.ring.end();) {
    if ((*it)->runs.empty()) {
      (*it)->in_ring = false;
      left.push_back(*it);
      it = c.ring.erase(it);
    } else {
      ++it;
    }
  }
  for (Core::Queue* q : left) c.forget_if_done_locked(*q);
  c.in_flight = true;
  if (batch_id) *batch_id = c.generation;
  return out;
}

void EventBatcher::delivered(std::uint64_t batch_id) {
  std::unique_lock<std::mutex> lock(core_->m);
  if (batch_id != core_->generation || !core_->in_flight) return;  // a batch of a page that has since gone
  core_->release_flight_locked();
  core_->in_flight = false;
  core_->tell_room_locked();
  core_->maybe_wake_locked(lock);
}

std::size_t EventBatcher::pending_count() const {
  std::lock_guard<std::mutex> g(core_->m);
  return core_->count;
}

std::size_t EventBatcher::undelivered_bytes() const {
  std::lock_guard<std::mutex> g(core_->m);
  return core_->total;
}

}  // namespace nalvo
