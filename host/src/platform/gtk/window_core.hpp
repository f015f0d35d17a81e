#pragma once
// The parts of the window's carrier that need no GTK or WebKit: serving the
// embedded page, the bridge key and script, reading a page message, and the
// event batcher. Kept apart so that they can be tested without a display.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/bridge_call.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/graph_ui_address.hpp"

namespace nalvo {

// The page's fixed origin: the same for every build, so local storage that
// belongs to it survives updates.
inline constexpr std::string_view kPageScheme = "nalvo";
inline constexpr std::string_view kPageOrigin = "nalvo://localhost";
inline constexpr std::string_view kPageEntry = "nalvo://localhost/index.html";
// The name of the script message handler the bridge script posts to.
inline constexpr const char* kBridgeHandlerName = "nalvo";
// The script world where that handler is registered and the bridge's gate
// runs. The page's scripts run in another world (the page's own) and frames
// in theirs: the handler does not exist there, so no script but the gate can
// post to the host.
inline constexpr const char* kBridgeWorld = "nalvo-bridge";

// ---- embedded page -------------------------------------------------------

struct ServedAsset {
  int status = 404;
  std::string mime;
  std::string body;
};

// The bridge's script among the page's files (the page build writes it beside
// them): it is injected into the top frame (the gate with this run's key),
// never served, so that no frame and no module of the page can load it.
inline constexpr std::string_view kBridgeScriptPath = "/bridge.js";

// The answer for one request path of the page scheme (query and fragment are
// ignored, "/" is the entry document, percent escapes are decoded). 404 with a
// short text body for a path that is not in the table, and for the bridge's
// script; 500 when the stored bytes do not decompress to their recorded size.
ServedAsset serve_asset(AssetTable assets, std::string_view uri_path);

// Whether `uri` belongs to `origin` ("scheme://host[:port]"), exactly.
bool same_origin(std::string_view uri, std::string_view origin);

// The content security policy sent with every file of the page. Code, styles,
// fonts and workers come from the page itself (the editor starts its workers
// from data: URLs); images only from the page, data: and blob: (an address on
// the web is shown as a link instead); the one frame is the graph sidecar's
// page. Connections: remote agents are reached over ws:/wss: at addresses the
// user types, and the audit server over https or plain http on loopback, so
// a policy fixed when the page is served can only name those kinds.
const std::string& page_security_policy();

// ---- navigation ----------------------------------------------------------

// What becomes of a navigation that the page or one of its frames starts.
enum class NavigationVerdict { Load, OpenInBrowser, Refuse };
enum class NavigationTarget { SameWindow, NewWindow };
// The frame a navigation is for. When a navigation is decided WebKit does not
// say (Unknown); when its answer comes it says whether it is the top frame's.
enum class NavigationFrame { Unknown, Top, Sub };

// The top frame shows our page only; a frame may also show the graph
// sidecar's page. While the frame is Unknown, a navigation is held to what
// any frame may show; the top frame's loads of anything but our page are
// blocked before their request leaves by the rules of top_frame_rules, and
// its answer is judged again as Top before anything of it is shown or run.
// Empty documents (about:blank, about:srcdoc) are refused in every frame:
// they load without a request, so no rule could stop one in the top frame
// before it replaced the page, and a new frame starts on its empty document
// without asking. A web address that the user clicked opens in the user's
// browser, as `open_url` does; everything else, a new window included, is
// refused before any request leaves.
NavigationVerdict judge_navigation(std::string_view uri, std::string_view page_origin, NavigationTarget target,
                                   bool user_gesture, NavigationFrame frame = NavigationFrame::Unknown);

// The content rules (WebKit's content-blocker JSON) that block every document
// the top frame would load, but those of `page_origin`. They act where the
// load starts, before its request leaves, and they know the frame, which
// a navigation's decision does not tell.
std::string top_frame_rules(std::string_view page_origin);

// ---- the page's web process ----------------------------------------------

// How often the page is loaded again after its web process ended: at most
// kMax times within kWindow. A page that keeps dying (a crash that comes back
// with it) is then left dead rather than restarted for ever.
class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMax = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // Whether the page may be loaded again after a death at `now`; counts the
  // restart when it may.
  bool allow(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;  // the restarts within kWindow of the last death
};

// ---- context menu --------------------------------------------------------

// The items WebKit puts in the webview's own right-click menu, as far as they
// matter here; Other is every item not named (links, images, media, history,
// reload, fonts, input methods, items of our own).
enum class MenuItem {
  Separator,
  Cut,
  Copy,
  Paste,
  PasteAsPlainText,
  SelectAll,
  SpellingGuess,
  NoGuessesFound,
  IgnoreSpelling,
  LearnSpelling,
  IgnoreGrammar,
  Inspect,
  Other,
};

// Which of a menu's items are shown. Where text is edited, the items that edit
// it stay (cut, copy, paste, select all, spelling suggestions and their
// ignore and learn items); nothing that navigates, reloads or opens anything,
// and the inspector only when `inspector` (test builds). Separators stay only
// between kept items. Keeps nothing when no item but separators would stay:
// then no menu is shown.
std::vector<bool> kept_menu_items(std::span<const MenuItem> items, bool editable, bool inspector);

// ---- bridge --------------------------------------------------------------

// 32 random bytes as 64 hex digits, new at each start.
std::string new_bridge_key();

// Comparison in time independent of where the texts differ.
bool keys_equal(std::string_view a, std::string_view b);

// The text of the bridge's script in the page's files; none when the page
// has none or its stored bytes are damaged.
std::optional<std::string> bridge_script_file(AssetTable assets);

// The two scripts injected into the top frame at document start, both made
// of the bridge's script `file`, wrapped in a function whose parameters
// __NALVO_BRIDGE_WORLD__, __NALVO_BRIDGE_KEY__ and __NALVO_BRIDGE_LANES__
// say which of the two it runs as and give it what it needs. The gate, in
// kBridgeWorld, is given `key` and posts to the host; the page's end, in the
// page's world, is given the table of `lanes` and no key: it reaches the host
// through the gate, and defines window.__NALVO_IPC__ (invoke, listen) and the
// fixed function the host calls with a batch of events.
std::string bridge_gate_script(std::string_view file, std::string_view key);
std::string bridge_page_script(std::string_view file, std::span<const LaneRule> lanes);

// The body of the function that delivers one batch, run in kBridgeWorld: it
// is given the batch as the string argument "batch", and the gate passes it on
// to the page's end and answers null, whatever the page's scripts do.
inline constexpr const char* kDeliverFunctionBody = "return window.__NALVO_DELIVER__(batch);";
// The body of the function run at close, in the page's world; it waits for the
// page's own flush. It answers null, failed or not: what the host is answered
// is rebuilt on its main loop, and the page's scripts make whatever the flush
// gives back or throws.
inline constexpr const char* kFlushFunctionBody =
    "try { if (typeof window.__NALVO_FLUSH__ === 'function') { await window.__NALVO_FLUSH__(); } } catch (e) {} "
    "return null;";

struct BridgeReady {};
struct BridgeCall {
  std::string cmd;
  CallArgs args;
};
struct BridgeRefused {
  std::string reason;
};
using BridgeMessage = std::variant<BridgeReady, BridgeCall, BridgeRefused>;

// A message posted by the bridge's gate is {key, ready: true}, or
// {key, cmd, json: "<arguments as JSON text>"}, or {key, cmd, bytes: "<JSON
// text of the byte values>"} for a byte buffer (a list of the values is read
// too), each text at most a part. It is read in two steps. The thread that receives it takes out the few
// small fields and the arguments' text as it is (PostedMessage) and checks
// the key; parsing the arguments, which may be tens of MiB, is left to
// decode_posted_call on another thread.
//
// Long texts cross in parts, so that no single message holds either side's
// main loop for long. A call whose text is longer than 1 Mi UTF-16 units comes
// as messages {key, part: "<piece>", call, cmd, seq} followed by the call
// itself, whose text is the last piece and which says in `parts` how many
// came before it and in `call` which call it is. `call` is a number the page
// gives each call it sends in parts, `cmd` names the command (so that the
// call's bound is known from its first part) and `seq` is the part's place,
// from 0 (CallParts joins them). The page sends one call in parts at a time,
// and holds back a later call of the same lane until it is posted whole, so
// the calls of a lane still arrive in the order made; other calls go at once,
// in between parts. An answer longer than AnswerParts::kPartBytes is kept by
// the host and answered with {"__nalvoParts": token, "count": n}; the page
// then takes each piece with {key, take: token, index: i}.

// A text taken out of a page message: bytes that `owner` keeps alive. Shared,
// so that it may be let go on any thread.
struct PostedText {
  std::string_view text;
  std::shared_ptr<const void> owner;
};

// The arguments of a posted call, still as text.
struct PostedArgs {
  enum class Form { None, JsonText, NotText, Bytes };
  Form form = Form::None;
  // JsonText: the arguments' JSON text; Bytes: the JSON text of the byte
  // values. A text that came in parts is these pieces in order.
  std::vector<PostedText> pieces;
};

struct PostedMessage {
  bool is_object = false;
  std::optional<std::string> key;  // when a string
  bool ready = false;              // `ready` is true
  std::optional<std::string> cmd;  // when a string
  PostedArgs args;
  // How many parts came before this call (`parts`, when a count).
  std::optional<std::uint64_t> parts;
  // {key, part, call, cmd, seq}: one piece of a long call's text (`part`,
  // when a string). `call` also ends a call sent in parts.
  std::optional<PostedText> part;
  std::optional<std::uint64_t> call, seq;
  // {key, take, index}: a piece of a long answer (both counts).
  std::optional<std::uint64_t> take, index;
};

// A call with the right key, its arguments not yet parsed.
struct PostedCall {
  std::string cmd;
  PostedArgs args;
  std::optional<std::uint64_t> parts;
  std::optional<std::uint64_t> call;  // the page's number for a call sent in parts
};
struct PostedPart {
  PostedText piece;
  std::string cmd;
  std::uint64_t call = 0;  // the page's number for the call
  std::uint64_t seq = 0;   // the part's place in it, from 0
};
struct AnswerPartWanted {
  std::uint64_t token = 0, index = 0;
};
using CheckedMessage = std::variant<BridgeReady, PostedCall, PostedPart, AnswerPartWanted, BridgeRefused>;

// The first step: refuses a message that is not an object or lacks the key
// or a command name, and a part that does not name its call, its command and
// its place. Cheap: nothing of the arguments is read.
CheckedMessage check_posted_message(PostedMessage message, std::string_view key);

// The second step: parses the arguments (or the byte values), refusing any
// that are not JSON text or not a list of bytes.
std::variant<BridgeCall, BridgeRefused> decode_posted_call(PostedCall call);

// Both steps for one message given as JSON.
BridgeMessage read_bridge_message(const nlohmann::json& message, std::string_view key);

// The parts of the call being sent in parts, kept as they come and joined
// only when the call is decoded. Parts are tied to their call: a part is
// taken only as the next part of the call it names, for the command that call
// began with; its first part (seq 0) begins a call, and lets go of a call
// still open (the page sends one call in parts at a time, so that one was
// given up). Refused, and what the call held let go: a part or a call that
// names the open call with another command, out of order or with another
// count of parts. Refused, the open call kept: a part that does not begin a
// call and is not the open call's, a part or a call of a call that has
// ended (joined, refused or given up), a call whose parts never came. A
// call's text is bounded by its command's bound (`bound`): the part that
// passes it is refused and the parts before it let go, so a call too long for
// its command never lies whole in the host.
class CallParts {
 public:
  explicit CallParts(CallBound bound) : bound_(std::move(bound)) {}
  std::optional<BridgeRefused> add(PostedPart part);
  // Puts the parts that came before a call in front of its own text. A call
  // in one message (no `parts`) may come between the parts of another, and
  // is only held to its bound.
  std::optional<BridgeRefused> complete(PostedCall& call);
  // The page went away (and the numbers of its calls with it).
  void clear();

 private:
  struct Open {
    std::uint64_t call = 0;
    std::string cmd;
    std::size_t bound = 0;
    std::vector<PostedText> pieces;
    std::size_t held = 0;  // bytes of the pieces
  };
  // Lets go of the open call, remembering that it ended.
  void end_open();
  void ended(std::uint64_t call);
  bool has_ended(std::uint64_t call) const;

  const CallBound bound_;
  std::optional<Open> open_;
  // The calls in parts that ended last: a late part of one is told apart from
  // the first part of a new call.
  static constexpr std::size_t kEndedKept = 64;
  std::deque<std::uint64_t> ended_;
};

// Long string answers (a file's content, the stored state), kept as their
// JSON text until the page has taken every part.
class AnswerParts {
 public:
  static constexpr std::size_t kPartBytes = std::size_t{1} << 20;
  // Parts shorter than 16 bytes could not hold an escaped surrogate pair.
  explicit AnswerParts(std::size_t part_bytes = kPartBytes) : part_bytes_(std::max<std::size_t>(part_bytes, 16)) {}

  // Whether an answer's JSON text is a string that goes in parts.
  bool too_long(std::string_view json_text) const {
    return json_text.size() > part_bytes_ && json_text.front() == '"';
  }
  // Keeps a JSON string's text and gives the JSON answer the page gets in its
  // place, {"__nalvoParts": token, "count": n}.
  std::string keep(std::string json_string);
  // Part `index` of answer `token`, as the JSON text of a string: the page
  // joins the parts' strings into the answer's. A part is at most part_bytes
  // (plus its quotes) and never ends inside an escape, an escaped surrogate
  // pair or a UTF-8 sequence. The answer is let go once its last part is
  // taken; none for a token or index that is not there.
  std::optional<std::string> take(std::uint64_t token, std::uint64_t index);
  void clear() { kept_.clear(); }
  std::size_t kept_count() const { return kept_.size(); }

 private:
  struct Kept {
    std::string text;               // the JSON string, quotes included
    std::vector<std::size_t> ends;  // where each part ends, within the quotes
  };
  const std::size_t part_bytes_;
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, Kept> kept_;
};

// Collects host events from any thread and hands them over in batches. Each
// source (an agent, a terminal) keeps its events in the order emitted, and so
// do the events of no source; a batch is composed fairly across sources (each
// gets a turn, and at most a quarter of a batch per turn beyond the first
// events it gives), so that a quiet source's few events are not queued behind another's
// flood. A batch holds about `batch_bytes` (one event may be larger alone, and
// small events may still join a batch a large one filled, up to a quarter more),
// so that one pass of the page stays short and the page keeps painting during
// a flood. Nothing is handed over until the page's bridge said it is ready, and
// at most one batch is in flight: the next is taken when the carrier reports
// the last one delivered.
//
// Flow control: what a source emitted and the page has not yet taken (queued,
// or in the batch in flight) counts against its share. A source has no room
// once that reaches `shares.source`, or, once all sources together reach
// `shares.total`, once it holds its fair part of that (the total divided
// among the sources that hold anything). Its producer then stops reading
// until the page has taken enough. An event is never refused, cut or dropped:
// a line larger than a share goes whole, and the producer stops after it.
// Events of no source are never held back and count against no share.
struct EventShares {
  // Undelivered output of one source before its producer waits: a whole burst
  // of ordinary replies fits many times over, so that only a flood waits.
  static constexpr std::size_t kSource = std::size_t{16} << 20;
  // Undelivered output of all sources together before each is held to its
  // fair part of it.
  static constexpr std::size_t kTotal = std::size_t{64} << 20;
  std::size_t source = kSource;
  std::size_t total = kTotal;
};

class EventBatcher : public EventSink {
 public:
  static constexpr std::size_t kDefaultBatchBytes = 1024 * 1024;
  using Shares = EventShares;

  // `wake` is called (from the emitting thread) when a batch can be taken; the
  // carrier then calls take_batch from its own loop.
  explicit EventBatcher(std::function<void()> wake, std::size_t batch_bytes = kDefaultBatchBytes,
                        Shares shares = Shares());
  ~EventBatcher() override;

  // A payload or name that is not valid UTF-8 is mended (U+FFFD) here, on the
  // emitting thread, so that a batch is always valid text.
  void emit(std::string_view event, std::string payload_json) override;
  std::shared_ptr<EventSource> open_source() override;

  // The page's bridge is ready (again) / gone (a reload started). A batch in
  // flight went with the old page.
  void set_ready(bool ready);
  // The page was replaced: what was queued for it, and the batch in flight,
  // are dropped, their room given back and the producers waiting for it told.
  // The events were the old page's, about sessions that end with it; what is
  // emitted from now on waits for the next page.
  void discard_pending();
  // The next batch of pending events as the JSON text [[name, payload], …],
  // or an empty string when none is pending, the page is not ready or a batch
  // is in flight. A non-empty batch is in flight until delivered() is called.
  std::string take_batch(std::uint64_t* batch_id = nullptr);
  // The batch in flight was delivered (or failed): its sources' output counts
  // no more, and producers waiting for room are told. Wakes again if more
  // wait. A batch taken before the page went away is ignored.
  void delivered(std::uint64_t batch_id);

  std::size_t pending_count() const;
  // The sources' output the page has not taken yet (queued or in flight).
  std::size_t undelivered_bytes() const;

 private:
  struct Core;
  class Source;
  std::shared_ptr<Core> core_;
};

}  // namespace nalvo
