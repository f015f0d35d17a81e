#include "platform/gtk/window_core.hpp"

#include <brotli/encode.h>
#include <jsc/jsc.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "asset_mime.hpp"
#include "lib/bridge_router.hpp"
#include "platform/gtk/page_message.hpp"
#include "platform/gtk/product_mark.hpp"
#include "platform/text.hpp"

namespace nalvo {
namespace {

using nlohmann::json;

TEST(AssetMime, ContentTypeFollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-rf2G8pHR.js", "text/javascript; charset=utf-8"},
      {"/assets/editor.worker-AB12cd34.MJS", "text/javascript; charset=utf-8"},
      {"/assets/index-yx-RmMHT.css", "text/css; charset=utf-8"},
      {"/assets/index.js.map", "application/json"},
      {"/manifest.json", "application/json"},
      {"/assets/codicon-x1.ttf", "font/ttf"},
      {"/assets/f.woff2", "font/woff2"},
      {"/assets/f.woff", "font/woff"},
      {"/a/logo.svg", "image/svg+xml"},
      {"/a/p.png", "image/png"},
      {"/a/m.wasm", "application/wasm"},
      {"/LICENSE", "application/octet-stream"},
      {"/assets/.hidden", "application/octet-stream"},
      {"/assets.d/file", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(asset_mime_type(path), mime) << path;
}

// A small asset table built the way the embedding tool builds one.
class PageFixture : public ::testing::Test {
 protected:
  void add(std::string path, std::string content) {
    std::string packed(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
    std::size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                      reinterpret_cast<const uint8_t*>(content.data()), &size,
                                      reinterpret_cast<uint8_t*>(packed.data())));
    packed.resize(size);
    storage_.push_back(std::make_unique<Stored>(Stored{std::move(path), std::move(packed), content.size()}));
    rebuild();
  }
  void rebuild() {
    table_.clear();
    for (const auto& s : storage_)
      table_.push_back({s->path, "text/test", reinterpret_cast<const uint8_t*>(s->packed.data()), s->packed.size(),
                        s->original});
  }
  AssetTable table() const { return AssetTable(table_); }

  struct Stored {
    std::string path, packed;
    std::size_t original;
  };
  std::vector<std::unique_ptr<Stored>> storage_;
  std::vector<EmbeddedAsset> table_;
};

TEST_F(PageFixture, ServesDecompressedFilesByRequestPath) {
  add("/index.html", "<!doctype html><div id=root></div>");
  add("/assets/index-rf2G8pHR.js", std::string(100000, 'a') + "export {};");
  add("/assets/my file.css", "body{}");
  add("/empty.txt", "");
  const std::tuple<const char*, int, std::string> cases[] = {
      {"/", 200, "<!doctype html><div id=root></div>"},
      {"", 200, "<!doctype html><div id=root></div>"},
      {"/index.html?v=3#top", 200, "<!doctype html><div id=root></div>"},
      {"/assets/index-rf2G8pHR.js", 200, std::string(100000, 'a') + "export {};"},
      {"/assets/my%20file.css", 200, "body{}"},
      {"/empty.txt", 200, ""},
      {"/assets/index-XXXXXXXX.js", 404, ""},
      {"/assets/", 404, ""},
      {"/index.htm", 404, ""},
  };
  for (const auto& [path, status, body] : cases) {
    ServedAsset s = serve_asset(table(), path);
    EXPECT_EQ(s.status, status) << path;
    if (status == 200) {
      EXPECT_EQ(s.body, body) << path;
      EXPECT_EQ(s.mime, "text/test");
    }
  }
}

TEST_F(PageFixture, DamagedBytesAreAServerErrorNotGarbage) {
  add("/index.html", "hello, page");
  storage_[0]->original += 1;  // recorded size no longer matches
  rebuild();
  EXPECT_EQ(serve_asset(table(), "/index.html").status, 500);
  storage_[0]->original -= 1;
  storage_[0]->packed[2] ^= 0x5a;
  rebuild();
  ServedAsset s = serve_asset(table(), "/index.html");
  EXPECT_TRUE(s.status == 500 || s.body != "hello, page");
  EXPECT_NE(s.status, 200);
}

// The bridge's script goes into the top frame with the run's key; served, a
// frame or any script of the page could load it.
TEST_F(PageFixture, TheBridgeScriptIsTakenFromThePagesFilesButNeverServed) {
  add("/index.html", "<!doctype html>");
  EXPECT_EQ(bridge_script_file(table()), std::nullopt) << "a page without one";
  add(std::string(kBridgeScriptPath), "(function () {})();");
  EXPECT_EQ(bridge_script_file(table()), "(function () {})();");
  for (const char* path : {"/bridge.js", "bridge.js", "/bridge.js?v=2", "/bridge.js#top", "/%62ridge.js"}) {
    ServedAsset s = serve_asset(table(), path);
    EXPECT_EQ(s.status, 404) << path;
    EXPECT_EQ(s.body.find("function"), std::string::npos) << path;
  }
  storage_.back()->original += 1;  // damaged
  rebuild();
  EXPECT_EQ(bridge_script_file(table()), std::nullopt);
}

TEST(SameOrigin, MatchesTheWholeOriginOnly) {
  const std::tuple<const char*, bool> cases[] = {
      {"nalvo://localhost/index.html", true},
      {"nalvo://localhost", true},
      {"nalvo://localhost?x", true},
      {"nalvo://localhost.evil.test/index.html", false},
      {"nalvo://localhost:8080/", false},
      {"http://localhost/index.html", false},
      {"nalvo://other/", false},
      {"", false},
  };
  for (const auto& [uri, ours] : cases) EXPECT_EQ(same_origin(uri, kPageOrigin), ours) << uri;
}

TEST(Navigation, KeepsEveryFrameOnOurPageOrTheGraphAndSendsClickedWebLinksToTheBrowser) {
  using enum NavigationVerdict;
  constexpr auto same = NavigationTarget::SameWindow;
  constexpr auto fresh = NavigationTarget::NewWindow;
  const std::tuple<const char*, NavigationTarget, bool, NavigationVerdict> cases[] = {
      {"nalvo://localhost/index.html", same, false, Load},
      {"nalvo://localhost/index.html", same, true, Load},
      {"http://127.0.0.1:9749", same, false, Load},
      {"http://127.0.0.1:9749/graph?x=1", same, false, Load},
      // empty documents load without a request: no frame may be sent to one
      {"about:blank", same, false, Refuse},
      {"about:srcdoc", same, false, Refuse},
      {"about:blank#x", same, true, Refuse},
      // web addresses: only a click leaves, and then for the user's browser
      {"https://example.com/", same, false, Refuse},
      {"https://example.com/", same, true, OpenInBrowser},
      {"http://127.0.0.1:9750/", same, false, Refuse},
      {"http://127.0.0.1:97490/", same, true, OpenInBrowser},
      {"http://127.0.0.1:9749@evil.test/", same, false, Refuse},
      {"http://127.0.0.1:9749.evil.test/", same, false, Refuse},
      {"nalvo://localhost.evil.test/", same, true, Refuse},
      // new windows never open here
      {"nalvo://localhost/index.html", fresh, true, Refuse},
      {"http://127.0.0.1:9749/", fresh, false, Refuse},
      {"https://example.com/", fresh, false, Refuse},
      {"https://example.com/", fresh, true, OpenInBrowser},
      // nothing else, clicked or not
      {"file:///etc/passwd", same, true, Refuse},
      {"data:text/html,<script>1</script>", same, true, Refuse},
      {"blob:nalvo://localhost/1", same, false, Refuse},
      {"javascript:alert(1)", same, true, Refuse},
      {"about:config", same, false, Refuse},
      {"", same, true, Refuse},
  };
  for (const auto& [uri, target, clicked, verdict] : cases)
    EXPECT_EQ(judge_navigation(uri, kPageOrigin, target, clicked), verdict)
        << uri << (target == fresh ? " (new window)" : "") << (clicked ? " clicked" : "");
}

TEST(Navigation, TheGraphIsForFramesOnlyAndNoFrameIsSentToAnEmptyDocument) {
  using enum NavigationVerdict;
  using enum NavigationFrame;
  constexpr auto same = NavigationTarget::SameWindow;
  const std::tuple<const char*, NavigationFrame, bool, NavigationVerdict> cases[] = {
      {"nalvo://localhost/index.html", Top, false, Load},
      {"nalvo://localhost/index.html", Sub, false, Load},
      // the sidecar's page: while the frame is not known it may be the graph
      // frame; the top frame's answer is then refused
      {"http://127.0.0.1:9749/x", Unknown, false, Load},
      {"http://127.0.0.1:9749/x", Sub, false, Load},
      {"http://127.0.0.1:9749/x", Top, false, Refuse},
      {"http://127.0.0.1:9749", Top, true, OpenInBrowser},
      {"about:blank", Sub, false, Refuse},
      {"about:blank", Top, false, Refuse},
      {"about:srcdoc", Sub, false, Refuse},
      {"about:srcdoc", Top, false, Refuse},
      {"about:srcdoc", Unknown, true, Refuse},
      {"https://example.com/", Top, false, Refuse},
      {"https://example.com/", Sub, false, Refuse},
      {"file:///etc/passwd", Top, false, Refuse},
  };
  for (const auto& [uri, frame, clicked, verdict] : cases)
    EXPECT_EQ(judge_navigation(uri, kPageOrigin, same, clicked, frame), verdict)
        << uri << " frame " << static_cast<int>(frame) << (clicked ? " clicked" : "");
}

// What WebKit does with content rules, as far as these use it: each rule
// whose trigger fits the load (its pattern found in the address, case
// ignored; its resource types and load contexts naming the load's) applies in
// order, a block blocking and an ignore-previous-rules undoing the blocks
// before it.
bool blocked_by(const json& rules, const std::string& uri, NavigationFrame frame) {
  bool blocked = false;
  for (const auto& rule : rules) {
    const json& trigger = rule.at("trigger");
    const std::regex pattern(trigger.at("url-filter").get<std::string>(), std::regex::ECMAScript | std::regex::icase);
    if (!std::regex_search(uri, pattern)) continue;
    auto names = [&](const char* field, const char* value) {
      if (!trigger.contains(field)) return true;
      const auto& list = trigger.at(field);
      return std::find(list.begin(), list.end(), value) != list.end();
    };
    if (!names("resource-type", "document")) continue;
    if (!names("load-context", frame == NavigationFrame::Top ? "top-frame" : "child-frame")) continue;
    const std::string action = rule.at("action").at("type");
    if (action == "block") blocked = true;
    if (action == "ignore-previous-rules") blocked = false;
  }
  return blocked;
}

TEST(TopFrameRules, BlockEveryTopDocumentButThePagesOwnAndLeaveFramesToTheirVerdict) {
  using enum NavigationFrame;
  const std::tuple<std::string_view, const char*, NavigationFrame, bool> cases[] = {
      {kPageOrigin, "nalvo://localhost/index.html", Top, false},
      {kPageOrigin, "nalvo://localhost", Top, false},
      {kPageOrigin, "nalvo://localhost/?reload=1#end", Top, false},
      {kPageOrigin, "NALVO://LOCALHOST/index.html", Top, false},
      {kPageOrigin, "nalvo://localhost.evil.test/", Top, true},
      {kPageOrigin, "nalvo://localhostx/index.html", Top, true},
      {kPageOrigin, "http://127.0.0.1:9749/", Top, true},
      {kPageOrigin, "https://example.com/?nalvo://localhost/", Top, true},
      // frames are left to the navigation's verdict
      {kPageOrigin, "http://127.0.0.1:9749/", Sub, false},
      {kPageOrigin, "https://example.com/", Sub, false},
      // another origin, as a development build's: its dots and port are literal
      {"http://127.0.0.1:1420", "http://127.0.0.1:1420/index.html", Top, false},
      {"http://127.0.0.1:1420", "http://127x0.0.1:1420/", Top, true},
      {"http://127.0.0.1:1420", "http://127.0.0.1:14200/", Top, true},
  };
  for (const auto& [origin, uri, frame, blocked] : cases)
    EXPECT_EQ(blocked_by(json::parse(top_frame_rules(origin)), uri, frame), blocked)
        << origin << ": " << uri << (frame == Top ? " (top)" : " (frame)");
}

TEST(PageRestarts, LoadsThePageAgainAtMostThreeTimesWithinAMinute) {
  // Seconds of each death, and whether the page is loaded again after it.
  const std::pair<int, bool> deaths[] = {
      {0, true}, {10, true}, {20, true},
      {30, false}, {59, false},  // the fourth within a minute of the first
      {60, true},                // the first is a minute old
      {61, false}, {70, true},   // and so, then, is the second
      {300, true}, {301, true}, {302, true}, {303, false},
  };
  PageRestarts restarts;
  const auto start = PageRestarts::Clock::time_point{};
  for (const auto& [second, again] : deaths)
    EXPECT_EQ(restarts.allow(start + std::chrono::seconds(second)), again) << "a death at " << second << " s";
}

TEST(ContextMenu, KeepsOnlyTextEditingWhereTextIsEditedAndNeverNavigation) {
  using enum MenuItem;
  const auto sep = Separator;
  struct Case {
    const char* where;
    std::vector<MenuItem> menu;  // as WebKit builds it
    bool editable, inspector;
    std::vector<MenuItem> shown;
  };
  const Case cases[] = {
      // the page's background: history, stop and reload (one of which reloads
      // the page and ends every agent) and the inspector
      {"page", {Other, Other, Other, Other, sep, Inspect}, false, false, {}},
      {"page, test build", {Other, Other, Other, Other, sep, Inspect}, false, true, {Inspect}},
      {"link", {Other, Other, Other, Other, sep, Inspect}, false, false, {}},
      {"selected text", {Copy, sep, Inspect}, false, false, {}},
      {"image in a link", {Other, Other, Other, Other, sep, Other, Other, Other, Other}, false, false, {}},
      {"text field",
       {Cut, Copy, Paste, PasteAsPlainText, Other, sep, SelectAll, sep, Other, Other, Other, sep, Inspect},
       true, false, {Cut, Copy, Paste, PasteAsPlainText, sep, SelectAll}},
      {"misspelt word",
       {SpellingGuess, SpellingGuess, sep, IgnoreSpelling, LearnSpelling, sep, Cut, Copy, Paste, Other, sep,
        SelectAll, sep, Other, Other},
       true, false,
       {SpellingGuess, SpellingGuess, sep, IgnoreSpelling, LearnSpelling, sep, Cut, Copy, Paste, sep, SelectAll}},
      {"no suggestion", {NoGuessesFound, sep, IgnoreSpelling, LearnSpelling, IgnoreGrammar, sep, sep, Paste}, true,
       false, {NoGuessesFound, sep, IgnoreSpelling, LearnSpelling, IgnoreGrammar, sep, Paste}},
      {"text field, test build", {Other, sep, Paste, sep, Inspect}, true, true, {Paste, sep, Inspect}},
      {"empty", {}, true, true, {}},
  };
  for (const auto& c : cases) {
    const std::vector<bool> keep = kept_menu_items(c.menu, c.editable, c.inspector);
    ASSERT_EQ(keep.size(), c.menu.size()) << c.where;
    std::vector<MenuItem> shown;
    for (std::size_t i = 0; i < c.menu.size(); ++i)
      if (keep[i]) shown.push_back(c.menu[i]);
    EXPECT_EQ(shown, c.shown) << c.where;
  }
}

TEST(BridgeKey, IsLongRandomHexAndComparedExactly) {
  std::string a = new_bridge_key(), b = new_bridge_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(keys_equal(a, a));
  EXPECT_FALSE(keys_equal(a, b));
  EXPECT_FALSE(keys_equal(a, a.substr(0, 63)));
  EXPECT_FALSE(keys_equal(a, ""));
}

// Runs `script` in a JavaScript context of the test's own, then answers the
// JSON text of the expression `result` (or the exception either raised).
std::string run_script(const std::string& script, const char* result) {
  JSCContext* context = jsc_context_new();
  std::string out;
  for (const char* code : {script.c_str(), result}) {
    JSCValue* v = jsc_context_evaluate(context, code, -1);
    if (JSCException* e = jsc_context_get_exception(context)) {
      out = std::string("exception: ") + jsc_exception_get_message(e);
    } else if (code == result) {
      g_autofree char* text = jsc_value_to_json(v, 0);
      out = text ? text : "undefined";
    }
    g_object_unref(v);
    if (!out.empty()) break;
  }
  g_object_unref(context);
  return out;
}

TEST(BridgeScript, GivesTheKeyToTheGateAloneAndTheLanesToThePagesEnd) {
  const std::string key = new_bridge_key();
  // A stand-in for the page's script: it keeps what it is given. It ends in a
  // line comment, as a built file may.
  const std::string file =
      "globalThis.given = { world: __NALVO_BRIDGE_WORLD__, key: __NALVO_BRIDGE_KEY__, lanes: __NALVO_BRIDGE_LANES__ };"
      "\n// end of file";
  const std::string gate = bridge_gate_script(file, key);
  const std::string page = bridge_page_script(file, lane_rules());
  EXPECT_EQ(gate.find(key), gate.rfind(key)) << "the key appears once";
  EXPECT_EQ(page.find(key), std::string::npos) << "the page's world is never given the key";
  for (const std::string* script : {&gate, &page})
    EXPECT_NE(script->find(file), std::string::npos) << "the page's script goes in as it is";
  EXPECT_EQ(json::parse(run_script(gate, "given")), json({{"world", "gate"}, {"key", key}, {"lanes", nullptr}}));
  const json given = json::parse(run_script(page, "given"));
  EXPECT_EQ(given["world"], "page");
  EXPECT_EQ(given["key"], nullptr);
  // The page keeps each lane's calls in order; it knows the host's lanes.
  EXPECT_EQ(given["lanes"].size(), lane_rules().size());
  EXPECT_EQ(given["lanes"]["acp_send"], json({"agent ", "id"}));
  EXPECT_EQ(given["lanes"]["read_file_content"], json({"file ", "path", true}));
  EXPECT_EQ(given["lanes"]["save_app_state"], json({"state", nullptr}));
  // None is left where the scripts of the page could read it.
  for (const std::string* script : {&gate, &page})
    EXPECT_EQ(run_script(*script,
                         "typeof __NALVO_BRIDGE_WORLD__ + typeof __NALVO_BRIDGE_KEY__ + typeof __NALVO_BRIDGE_LANES__"),
              "\"undefinedundefinedundefined\"");
}

// The page's own bridge script, as the executable embeds it and the window
// injects it, run as both the gate and the page's end against a stand-in of
// the window's message handler, in one context with stand-ins of the events
// both worlds share.
TEST(BridgeScript, TheEmbeddedScriptSendsTheKeyWithEveryMessageAndKeepsTheHostsLanes) {
#ifndef NALVO_TEST_EMBEDDED_PAGE
  GTEST_SKIP() << "the page was not built when the tests were configured";
#else
  const auto file = bridge_script_file(embedded_asset_table());
  ASSERT_TRUE(file) << "the embedded page has no " << kBridgeScriptPath;
  const std::string key = new_bridge_key();
  const std::string handler = R"JS(
    class EventTarget {
      constructor() { this.listeners = {}; }
      addEventListener(type, f) { (this.listeners[type] ??= []).push(f); }
      removeEventListener(type, f) { this.listeners[type] = (this.listeners[type] ?? []).filter((g) => g !== f); }
      dispatchEvent(e) {
        for (const f of [...(this.listeners[e.type] ?? [])]) { f(e); if (e.stopped) break; }
        return true;
      }
    }
    class Event { constructor(type) { this.type = type; } stopImmediatePropagation() { this.stopped = true; } }
    class CustomEvent extends Event { constructor(type, init) { super(type); this.detail = init?.detail ?? null; } }
    class MessageEvent extends Event { constructor(type, init) { super(type); this.ports = init?.ports ?? []; } }
    class MessageChannel { constructor() { this.port1 = new EventTarget(); this.port2 = new EventTarget(); } }
    globalThis.window = Object.assign(new EventTarget(), { Event, CustomEvent, MessageEvent, MessageChannel });
    globalThis.posted = [];
    // The parts of long calls are never answered here: what waits for one
    // stays unposted.
    window.webkit = { messageHandlers: { nalvo: { postMessage(m) {
      posted.push(m);
      return 'part' in m ? new Promise(() => {}) : Promise.resolve(null);
    } } } };
  )JS";
  const char* calls = R"JS(
    const ipc = window.__NALVO_IPC__;
    const long = 'x'.repeat(1 << 20);
    ipc.invoke('write_file_content', { path: '/w/f', content: long });
    ipc.invoke('read_file_content', { path: '/w/./f' });  // may be the same file: waits
    ipc.invoke('acp_send', { id: 'a', payload: long });   // one call in parts at a time: waits
    ipc.invoke('acp_send', { id: 'a', payload: 'x' });    // behind its lane: waits
    ipc.invoke('acp_send', { id: 'b', payload: 'x' });
    ipc.invoke('load_app_state');
  )JS";
  const std::string script =
      handler + bridge_page_script(*file, lane_rules()) + bridge_gate_script(*file, key) + calls;
  const json posted = json::parse(run_script(script, "posted"));
  std::vector<std::string> seen;
  for (const json& m : posted) {
    EXPECT_EQ(m.value("key", ""), key) << m.dump().substr(0, 200);
    if (m.contains("ready")) seen.push_back("ready");
    else if (m.contains("part")) seen.push_back("part " + m["cmd"].dump() + " " + m["call"].dump() + " " + m["seq"].dump());
    else seen.push_back(m.value("cmd", "?") + " " + json::parse(m.value("json", "{}")).value("id", ""));
  }
  // The part names its call, its command and its place, as the host reads them.
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "acp_send b", "load_app_state ", "part \"write_file_content\" 1 0"}));
#endif
}

// At close the host runs the page's flush and reads what the function gives:
// null, whatever the page's scripts made the flush give back or throw.
TEST(PageFunctions, TheFlushAnswersNullWhateverThePagesFlushGivesOrThrows) {
  const std::pair<const char*, const char*> cases[] = {
      {"no flush", ""},
      {"a flush that gives a large value", "window.__NALVO_FLUSH__ = async () => new Array(1000).fill(7);"},
      {"a flush that throws", "window.__NALVO_FLUSH__ = () => { throw new Error('x'.repeat(1000)); };"},
      {"a flush that rejects", "window.__NALVO_FLUSH__ = () => Promise.reject(new Array(1000).fill(7));"},
      {"a flush that is not a function", "window.__NALVO_FLUSH__ = new Array(1000).fill(7);"},
  };
  for (const auto& [name, page] : cases) {
    const std::string script = std::string("globalThis.window = globalThis; globalThis.got = 'pending';") + page +
                               "(async () => {" + kFlushFunctionBody +
                               "})().then((v) => { got = v; }, (e) => { got = 'threw'; });";
    EXPECT_EQ(run_script(script, "got"), "null") << name;
  }
}

TEST(BridgeMessage, RefusesAnyMessageWithoutTheKey) {
  const std::string key = "k3y";
  const json refused[] = {
      json::object(),
      json{{"cmd", "read_directory"}, {"json", "{}"}},
      json{{"key", "wrong"}, {"cmd", "read_directory"}, {"json", "{}"}},
      json{{"key", "k3"}, {"ready", true}},
      json{{"key", 1}, {"cmd", "x"}},
      json::array({"k3y", "read_directory"}),
      json(nullptr),
  };
  for (const auto& m : refused) EXPECT_TRUE(std::holds_alternative<BridgeRefused>(read_bridge_message(m, key))) << m;
}

TEST(BridgeMessage, ReadsReadyCallsAndByteBuffers) {
  const std::string key = "k3y";
  EXPECT_TRUE(std::holds_alternative<BridgeReady>(read_bridge_message(json{{"key", key}, {"ready", true}}, key)));

  auto call = read_bridge_message(json{{"key", key}, {"cmd", "read_file_content"}, {"json", R"({"path":"/x"})"}}, key);
  ASSERT_TRUE(std::holds_alternative<BridgeCall>(call));
  EXPECT_EQ(std::get<BridgeCall>(call).cmd, "read_file_content");
  EXPECT_EQ(std::get<json>(std::get<BridgeCall>(call).args), json({{"path", "/x"}}));

  auto no_args = read_bridge_message(json{{"key", key}, {"cmd", "login"}}, key);
  ASSERT_TRUE(std::holds_alternative<BridgeCall>(no_args));
  EXPECT_EQ(std::get<json>(std::get<BridgeCall>(no_args).args), json::object());

  auto bytes = read_bridge_message(json{{"key", key}, {"cmd", "save_upload"}, {"bytes", {0, 255, 10}}}, key);
  ASSERT_TRUE(std::holds_alternative<BridgeCall>(bytes));
  EXPECT_EQ(std::get<RawBytes>(std::get<BridgeCall>(bytes).args).bytes, std::string("\x00\xff\n", 3));

  const json bad[] = {
      json{{"key", key}, {"cmd", "x"}, {"json", "{not json"}},
      json{{"key", key}, {"cmd", "x"}, {"json", 5}},
      json{{"key", key}, {"cmd", "x"}, {"bytes", {1, 256}}},
      json{{"key", key}, {"cmd", "x"}, {"bytes", {-1}}},
      json{{"key", key}, {"cmd", 7}},
  };
  for (const auto& m : bad) EXPECT_TRUE(std::holds_alternative<BridgeRefused>(read_bridge_message(m, key))) << m;
}

// One line for what a message comes to, so that two readings can be compared.
std::string outcome(const std::variant<BridgeCall, BridgeRefused>& decoded) {
  if (auto* refused = std::get_if<BridgeRefused>(&decoded)) return "refused: " + refused->reason;
  const BridgeCall& call = std::get<BridgeCall>(decoded);
  if (auto* bytes = std::get_if<RawBytes>(&call.args)) {
    json values = json::array();
    for (unsigned char b : bytes->bytes) values.push_back(b);
    return "call " + call.cmd + " bytes " + values.dump();
  }
  return "call " + call.cmd + " " + std::get<json>(call.args).dump();
}

std::string outcome(const BridgeMessage& m) {
  if (std::holds_alternative<BridgeReady>(m)) return "ready";
  if (auto* refused = std::get_if<BridgeRefused>(&m)) return "refused: " + refused->reason;
  return outcome(std::variant<BridgeCall, BridgeRefused>(std::get<BridgeCall>(m)));
}

std::string outcome(CheckedMessage m) {
  if (std::holds_alternative<BridgeReady>(m)) return "ready";
  if (auto* refused = std::get_if<BridgeRefused>(&m)) return "refused: " + refused->reason;
  if (auto* part = std::get_if<PostedPart>(&m))
    return "part " + std::to_string(part->seq) + " of " + std::to_string(part->call) + " " + part->cmd + " " +
           std::string(part->piece.text);
  if (auto* wanted = std::get_if<AnswerPartWanted>(&m))
    return "take " + std::to_string(wanted->token) + " " + std::to_string(wanted->index);
  PostedCall& call = std::get<PostedCall>(m);
  std::string parts = call.parts ? " after " + std::to_string(*call.parts) + " parts" : "";
  return outcome(decode_posted_call(std::move(call))) + parts;
}

// The page's value as WebKit hands it over, made from script in a context of
// the test's own.
class PageValue {
 public:
  explicit PageValue(const std::string& script)
      : context_(jsc_context_new()), value_(jsc_context_evaluate(context_, script.c_str(), -1)) {}
  ~PageValue() {
    g_object_unref(value_);
    g_object_unref(context_);
  }
  JSCValue* get() const { return value_; }
  // What reading its JSON text gives.
  std::string as_json_outcome(std::string_view key) const {
    g_autofree char* text = jsc_value_to_json(value_, 0);
    if (!text) return "refused: bridge call refused: not a JSON value";
    return outcome(read_bridge_message(json::parse(text), key));
  }

 private:
  JSCContext* context_;
  JSCValue* value_;
};

TEST(PageMessage, IsAnsweredAsItsJsonTextIs) {
  const std::string key = "k3y";
  const char* messages[] = {
      "undefined",
      "5",
      "'text'",
      "null",
      "['k3y', 'read_directory']",
      "({cmd: 'x', json: '{}'})",
      "({key: 'wrong', cmd: 'x', json: '{}'})",
      "({key: 1, cmd: 'x'})",
      "({key: 'k3y', ready: true})",
      "({key: 'k3y', ready: 1, cmd: 'x'})",
      "({key: 'k3y'})",
      "({key: 'k3y', cmd: 7})",
      "({key: 'k3y', cmd: 'read_file_content', json: '{\"path\":\"/x\"}', extra: [1, {a: 2}]})",
      "({key: 'k3y', cmd: 'login'})",
      "({key: 'k3y', cmd: 'x', json: undefined})",
      "({key: 'k3y', cmd: 'x', json: 5})",
      "({key: 'k3y', cmd: 'x', json: null})",
      "({key: 'k3y', cmd: 'x', json: '{not json'})",
      "({key: 'k3y', cmd: 'x', json: JSON.stringify({t: 'a\\u0000b \\u2028 \\ud83d\\ude00 \\u00e9 \"q\"'})})",
      "({key: 'k3y', cmd: 'x', json: '[1, 2]'})",
      "({key: 'k3y', cmd: 'save_upload', bytes: '[0,255,10]'})",
      "({key: 'k3y', cmd: 'save_upload', bytes: [0, 255, 10]})",
      "({key: 'k3y', cmd: 'x', bytes: [1, 256]})",
      "({key: 'k3y', cmd: 'x', bytes: [-1]})",
      "({key: 'k3y', cmd: 'x', bytes: [1.5]})",
      "({key: 'k3y', cmd: 'x', bytes: null})",
      "({key: 'k3y', cmd: 'x', bytes: 'not a list'})",
      "({key: 'k3y', cmd: 'x', bytes: '[1]', json: '{not json'})",
  };
  for (const char* script : messages) {
    PageValue value(script);
    EXPECT_EQ(outcome(read_page_message(value.get(), key)), value.as_json_outcome(key)) << script;
  }
}

TEST(PageMessage, ReadsNothingButTheKeyOfAMessageWithoutIt) {
  // Every member but the key is a getter that notes its reading; so is the
  // key where a case says so. A message without this run's key must be
  // refused having read nothing else: a script in any frame may post one
  // holding millions of values.
  const std::string key = std::string(64, 'a');
  const std::string members =
      "for (const name of ['ready', 'cmd', 'json', 'bytes', 'part', 'parts', 'call', 'seq', 'take', 'index'])"
      "  Object.defineProperty(m, name, { enumerable: true, get() { read.push(name);"
      "    return name === 'bytes' ? [1, 2] : name === 'cmd' ? 'x' : 1; } });";
  struct Case {
    const char* key;  // the script that gives the message its key, if any
    bool refused;
  };
  const Case cases[] = {
      {"", true},
      {"m.key = 'b'.repeat(64);", true},
      {"m.key = 'a'.repeat(63);", true},
      {"m.key = 'a'.repeat(1 << 20);", true},
      {"m.key = 64;", true},
      {"m.key = ['a'.repeat(64)];", true},
      {"Object.defineProperty(m, 'key', { get() { read.push('key'); return 'b'.repeat(64); } });", true},
      {"m.key = 'a'.repeat(64);", false},
  };
  for (const auto& c : cases) {
    const std::string script =
        std::string("globalThis.read = []; globalThis.m = {};") + c.key + members + "m";
    JSCContext* context = jsc_context_new();
    JSCValue* message = jsc_context_evaluate(context, script.c_str(), -1);
    ASSERT_TRUE(jsc_value_is_object(message)) << c.key;
    CheckedMessage checked = read_page_message(message, key);
    JSCValue* read = jsc_context_evaluate(context, "read.filter((n) => n !== 'key').join(',')", -1);
    g_autofree char* others = jsc_value_to_string(read);
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<BridgeRefused>(checked)) << c.key;
      EXPECT_EQ(std::get<BridgeRefused>(checked).reason, "bridge call refused: wrong or missing key") << c.key;
      EXPECT_STREQ(others, "") << c.key;
    } else {
      // With the key, the rest is read (which shows the getters are seen).
      EXPECT_STRNE(others, "") << c.key;
    }
    g_object_unref(read);
    g_object_unref(message);
    g_object_unref(context);
  }
}

TEST(PageMessage, ReadsThePartsOfLongTextsAndTheirCounts) {
  const std::string key = "k3y";
  const std::pair<const char*, const char*> cases[] = {
      {"({key: 'k3y', part: '{\"a\":\"\u00e9', call: 4, cmd: 'save_app_state', seq: 0})",
       "part 0 of 4 save_app_state {\"a\":\"\xc3\xa9"},
      {"({key: 'k3y', part: 'x', call: 9007199254740992, cmd: 'x', seq: 31})", "part 31 of 9007199254740992 x x"},
      {"({key: 'wrong', part: 'x', call: 4, cmd: 'x', seq: 0})", "refused: bridge call refused: wrong or missing key"},
      // A part names its call, its command and its place.
      {"({key: 'k3y', part: 'x'})", "refused: bridge call refused: a part must name its call, its command and its place"},
      {"({key: 'k3y', part: 'x', cmd: 'x', seq: 0})", "refused: bridge call refused: a part must name"},
      {"({key: 'k3y', part: 'x', call: 4, seq: 0})", "refused: bridge call refused: a part must name"},
      {"({key: 'k3y', part: 'x', call: 4, cmd: 'x'})", "refused: bridge call refused: a part must name"},
      {"({key: 'k3y', part: 'x', call: 4, cmd: 7, seq: 0})", "refused: bridge call refused: a part must name"},
      {"({key: 'k3y', part: 'x', call: -4, cmd: 'x', seq: 0})", "refused: bridge call refused: a part must name"},
      {"({key: 'k3y', part: 'x', call: 4, cmd: 'x', seq: 0.5})", "refused: bridge call refused: a part must name"},
      {"({key: 'k3y', cmd: 'x', json: '\"}', parts: 2})", "refused: bridge arguments are not JSON: "},
      {"({key: 'k3y', take: 3, index: 0})", "take 3 0"},
      {"({key: 'k3y', take: 9007199254740992, index: 31})", "take 9007199254740992 31"},
      {"({key: 'k3y', take: 3})", "refused: a bridge call needs a command name"},
      {"({key: 'k3y', take: -1, index: 0})", "refused: a bridge call needs a command name"},
      {"({key: 'k3y', take: 1.5, index: 0})", "refused: a bridge call needs a command name"},
      {"({key: 'k3y', take: '3', index: 0})", "refused: a bridge call needs a command name"},
  };
  for (const auto& [script, expected] : cases) {
    PageValue value(script);
    std::string got = outcome(read_page_message(value.get(), key));
    EXPECT_EQ(got.substr(0, std::string_view(expected).size()), expected) << script;
  }
  PageValue last("({key: 'k3y', cmd: 'x', json: '\"}', parts: 2, call: 4})");
  auto checked = read_page_message(last.get(), key);
  ASSERT_TRUE(std::holds_alternative<PostedCall>(checked));
  EXPECT_EQ(std::get<PostedCall>(checked).parts, 2u);
  EXPECT_EQ(std::get<PostedCall>(checked).call, 4u);
}

// Pieces of page messages that tell when the host lets go of them. A piece
// may be a view into a long text that other pieces share.
class Pieces {
 public:
  PostedText operator()(std::string text) {
    auto owned = std::make_shared<const std::string>(std::move(text));
    return keep(*owned, owned);
  }
  PostedText of(const std::shared_ptr<const std::string>& text, std::size_t size) {
    return keep(std::string_view(*text).substr(0, size), std::make_shared<std::shared_ptr<const std::string>>(text));
  }
  bool any_held() const {
    return std::any_of(held_.begin(), held_.end(), [](const auto& w) { return !w.expired(); });
  }

 private:
  PostedText keep(std::string_view text, std::shared_ptr<const void> owner) {
    held_.push_back(owner);
    return PostedText{text, std::move(owner)};
  }
  std::vector<std::weak_ptr<const void>> held_;
};

std::size_t size_of(const std::vector<PostedText>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.text.size();
  return n;
}

// One message of a call: a part {call, cmd, seq}, or the call {cmd, parts,
// call} (no `parts`: a call in one message), and what becomes of it: "taken"
// (a part), "call <the whole text>" (a call), or "refused: <a piece of the
// reason>".
struct Step {
  bool is_part;
  std::optional<std::uint64_t> call;
  std::string cmd;
  std::uint64_t n;  // a part's seq, a call's count of parts
  std::string text;
  std::string expected;
};
Step part(std::uint64_t call, std::string cmd, std::uint64_t seq, std::string text, std::string expected = "taken") {
  return {true, call, std::move(cmd), seq, std::move(text), std::move(expected)};
}
Step end(std::optional<std::uint64_t> call, std::string cmd, std::uint64_t parts, std::string text,
         std::string expected) {
  return {false, call, std::move(cmd), parts, std::move(text), std::move(expected)};
}

std::string take_step(CallParts& parts, Pieces& pieces, const Step& s) {
  if (s.is_part) {
    auto refused = parts.add(PostedPart{pieces(s.text), s.cmd, *s.call, s.n});
    return refused ? "refused: " + refused->reason : "taken";
  }
  PostedCall call{s.cmd, {PostedArgs::Form::JsonText, {pieces(s.text)}},
                  s.n ? std::optional<std::uint64_t>(s.n) : std::nullopt, s.call};
  if (auto refused = parts.complete(call)) return "refused: " + refused->reason;
  std::string whole;
  for (const auto& p : call.args.pieces) whole.append(p.text);
  return "call " + whole;
}

TEST(CallParts, JoinsOnlyThePartsOfTheCallTheyNameInTheirOrder) {
  const std::string W = "write_file_content", S = "save_app_state", U = "save_upload";
  const std::string let_go = "refused: came after its parts were let go";
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
    bool still_held;  // what the host holds at the end: a call still being sent
  };
  const Scenario scenarios[] = {
      {"one call in order",
       {part(1, W, 0, R"({"path":"/a","con)"), part(1, W, 1, R"(tent":"x)"),
        end(1, W, 2, R"(yz"})", R"(call {"path":"/a","content":"xyz"})")},
       false},
      {"a call in one message between the parts of another",
       {part(1, W, 0, R"({"a":)"), end(std::nullopt, "read_directory", 0, R"({"path":"/b"})", R"(call {"path":"/b"})"),
        end(std::nullopt, "read_directory", 0, R"({"path":"/bbbbbb"})",
            "refused: the arguments of read_directory are longer than its bound of 16 bytes"),
        part(1, W, 1, "1"), end(1, W, 2, "}", R"(call {"a":1})")},
       false},
      {"parts of two calls interleaved",
       {part(1, W, 0, "A0"), part(2, S, 0, "B0"), part(1, W, 1, "A1", "refused: a part of call 1 (write_file_content), which has ended"),
        part(2, S, 1, "B1"), end(1, W, 2, "A2", let_go), end(2, S, 2, "B2", "call B0B1B2")},
       false},
      {"a part naming another command",
       {part(1, W, 0, "A0"), part(1, U, 1, "A1", "refused: a part of call 1 (write_file_content) names save_upload"),
        part(1, W, 1, "A1", "refused: which has ended"), end(1, W, 2, "A2", let_go)},
       false},
      {"a part out of order",
       {part(1, W, 0, "A0"), part(1, W, 2, "A2", "refused: part 2 of call 1 (write_file_content) came where part 1 was due"),
        end(1, W, 3, "A3", let_go)},
       false},
      {"a part sent twice", {part(1, W, 0, "A0"), part(1, W, 0, "A0", "refused: where part 1 was due")}, false},
      {"a part whose call never began",
       {part(3, W, 2, "A2", "refused: part 2 of call 3 (write_file_content) came without the parts before it")}, false},
      {"a call without its parts", {end(9, W, 2, "}", "refused: call 9 (write_file_content) came without its 2 parts")},
       false},
      {"a call that names fewer parts than came",
       {part(1, W, 0, "A0"), part(1, W, 1, "A1"), end(1, W, 1, "A2", "refused: came after 2 of its 1 parts")}, false},
      {"a call that names more parts than came",
       {part(1, W, 0, "A0"), end(1, W, 2, "A1", "refused: call 1 (write_file_content) came after 1 of its 2 parts")},
       false},
      {"a call ending another command's parts",
       {part(1, W, 0, "A0"), end(1, S, 1, "A1", "refused: the end of call 1 (write_file_content) names save_app_state")},
       false},
      {"a call in parts that names no call",
       {part(1, W, 0, "A0"), end(std::nullopt, W, 1, "A1", "refused: a call sent in parts must name its call")}, true},
      {"a part after its call",
       {part(1, W, 0, "A0"), end(1, W, 1, "A1", "call A0A1"), part(1, W, 1, "A2", "refused: which has ended"),
        part(1, W, 0, "A0", "refused: which has ended"), end(1, W, 1, "A1", let_go)},
       false},
      {"late parts leave the call being sent alone",
       {part(1, W, 0, "X0"), end(1, W, 1, "X1", "call X0X1"), part(2, S, 0, "B0"),
        part(1, W, 1, "X2", "refused: which has ended"), part(4, W, 3, "Y3", "refused: without the parts before it"),
        end(1, W, 2, "X3", let_go), part(2, S, 1, "B1"), end(2, S, 2, "B2", "call B0B1B2")},
       false},
      {"a call given up half way is held until another begins", {part(1, W, 0, "A0")}, true},
  };
  for (const auto& sc : scenarios) {
    Pieces pieces;
    {
      CallParts parts([](std::string_view cmd) { return cmd == "read_directory" ? 16 : std::size_t{1} << 20; });
      for (std::size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& step = sc.steps[i];
        const std::string got = take_step(parts, pieces, step);
        const std::string& want = step.expected;
        if (want.rfind("refused: ", 0) == 0) {
          EXPECT_EQ(got.rfind("refused: bridge call refused: ", 0), 0u) << sc.name << ", step " << i << ": " << got;
          EXPECT_NE(got.find(want.substr(9)), std::string::npos) << sc.name << ", step " << i << ": " << got;
        } else {
          EXPECT_EQ(got, want) << sc.name << ", step " << i;
        }
      }
      EXPECT_EQ(pieces.any_held(), sc.still_held) << sc.name;
      // The page went away: what it was sending goes, and so do the numbers
      // of its calls; the next page numbers its own from 1.
      parts.clear();
      EXPECT_FALSE(pieces.any_held()) << sc.name;
      EXPECT_EQ(take_step(parts, pieces, part(1, W, 0, "N0")), "taken") << sc.name;
      EXPECT_EQ(take_step(parts, pieces, end(1, W, 1, "N1", "")), "call N0N1") << sc.name;
    }
  }
}

TEST(CallParts, HoldsEachCallToItsCommandsBoundAndNamesTheCommandWhenRefusing) {
  // For every command of the table, the framework's operations and a name
  // that is none: a text at the command's bound is taken, in parts and in one
  // message; one byte more is refused with the command and its bound named,
  // as soon as a part passes the bound, and what came before is let go. The
  // pieces are views into one text.
  const auto text = std::make_shared<const std::string>(std::size_t{1} << 20, 'x');
  std::vector<std::string> names(command_names().begin(), command_names().end());
  names.insert(names.end(), {"plugin:dialog|open", "nalvo_test", "no_such_command"});
  CallParts parts([](std::string_view name) { return longest_call_text(name); });
  std::uint64_t number = 0;
  for (const std::string& name : names) {
    const std::size_t bound = longest_call_text(name);
    EXPECT_GE(bound, std::size_t{1} << 20) << name;
    for (const std::size_t size : {bound, bound + 1}) {
      const std::string expected = size > bound ? "refused: " + call_too_long_text(name, bound) : "taken";
      Pieces pieces;
      // In parts of at most a MiB, two at least.
      std::string got = [&]() -> std::string {
        const std::uint64_t call = ++number;
        const std::size_t piece = std::min(text->size(), size / 2);
        std::size_t sent = 0;
        std::uint64_t seq = 0;
        while (size - sent > piece) {
          if (auto refused = parts.add(PostedPart{pieces.of(text, piece), name, call, seq++}))
            return "refused: " + refused->reason;
          sent += piece;
        }
        PostedCall last{name, {PostedArgs::Form::JsonText, {pieces.of(text, size - sent)}}, seq, call};
        if (auto refused = parts.complete(last)) return "refused: " + refused->reason;
        return size_of(last.args.pieces) == size ? "taken" : "joined to another size";
      }();
      EXPECT_EQ(got, expected) << name << " in parts, " << size << " bytes";
      EXPECT_FALSE(pieces.any_held()) << name << " in parts, " << size << " bytes";
      // In one message (made of views, as a part is).
      got = [&]() -> std::string {
        PostedCall whole{name, {PostedArgs::Form::JsonText, {}}, std::nullopt, std::nullopt};
        for (std::size_t left = size; left > 0;) {
          const std::size_t piece = std::min(left, text->size());
          whole.args.pieces.push_back(pieces.of(text, piece));
          left -= piece;
        }
        if (auto refused = parts.complete(whole)) return "refused: " + refused->reason;
        return "taken";
      }();
      EXPECT_EQ(got, expected) << name << " in one message, " << size << " bytes";
    }
  }
  EXPECT_EQ(call_too_long_text("save_app_state", longest_call_text("save_app_state")),
            "bridge call refused: the arguments of save_app_state are longer than its bound of 67108928 bytes");
}

TEST(AnswerParts, CutsOnlyBetweenCharactersAndEscapesAndLetsGoAfterTheLastPart) {
  // A string's JSON text with characters of one to four bytes, escapes of
  // every kind (an escaped backslash before a quote, a run of backslashes)
  // and escaped surrogate pairs, each at many offsets from a part's end.
  std::string value;
  for (int i = 0; i < 12; ++i) {
    value += std::string(i, 'a');
    value += "\u00e9\u65e5\U0001F600\"q\"\\\"\\\\\\\n\t\x01\U0001D11E";
  }
  const std::string body = json(value).dump();
  // and a surrogate pair written as escapes, which the host's own texts never have
  const std::string escaped_pairs = R"("ab\ud83d\ude00cd\uD834\uDD1E\u00e9\\\ud83d\ude00")";
  for (const std::string& text : {body, escaped_pairs}) {
    const std::string expected = json::parse(text).get<std::string>();
    for (std::size_t size : {1u, 16u, 17u, 18u, 19u, 20u, 21u, 23u, 29u, 64u}) {
      AnswerParts parts(size);
      ASSERT_EQ(parts.too_long(text), text.size() > std::max<std::size_t>(size, 16)) << size;
      json marker = json::parse(parts.keep(text));
      std::uint64_t token = marker["__nalvoParts"].get<std::uint64_t>();
      std::uint64_t count = marker["count"].get<std::uint64_t>();
      std::string joined;
      for (std::uint64_t i = 0; i < count; ++i) {
        auto part = parts.take(token, i);
        ASSERT_TRUE(part.has_value()) << size << " part " << i;
        // Every part is a whole JSON string: it parses (no escape, pair or
        // character cut in two) to valid text.
        json piece = json::parse(*part, nullptr, false);
        ASSERT_TRUE(piece.is_string()) << size << " part " << i << ": " << *part;
        EXPECT_LE(part->size(), std::max<std::size_t>(size, 16) + 2) << size << " part " << i;
        joined += piece.get<std::string>();
      }
      EXPECT_EQ(joined, expected) << size;
      EXPECT_FALSE(parts.take(token, 0).has_value()) << "let go after its last part";
      EXPECT_EQ(parts.kept_count(), 0u);
    }
  }

  AnswerParts parts(16);
  EXPECT_FALSE(parts.too_long(R"(["a long list of things, not a string"])"));
  json first = json::parse(parts.keep(json(std::string(32, 'a')).dump()));
  json second = json::parse(parts.keep(json(std::string(32, 'b')).dump()));
  ASSERT_NE(first["__nalvoParts"], second["__nalvoParts"]);
  EXPECT_FALSE(parts.take(first["__nalvoParts"].get<std::uint64_t>(), 2).has_value()) << "no such index";
  EXPECT_FALSE(parts.take(987654, 0).has_value()) << "no such token";
  EXPECT_EQ(parts.take(second["__nalvoParts"].get<std::uint64_t>(), 0), "\"" + std::string(16, 'b') + "\"");
  EXPECT_EQ(parts.take(first["__nalvoParts"].get<std::uint64_t>(), 0), "\"" + std::string(16, 'a') + "\"");
  EXPECT_EQ(parts.kept_count(), 2u) << "each is kept until its own last part";
  parts.clear();
  EXPECT_EQ(parts.kept_count(), 0u);
}

TEST(EventBatcher, HoldsEventsUntilThePageIsReadyThenBatchesThem) {
  std::atomic<int> wakes{0};
  EventBatcher events([&] { ++wakes; });
  events.emit("acp:message", R"({"id":"a","payload":"1"})");
  events.emit("pty:data", R"({"id":"b","content":"x"})");
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(events.take_batch(), "");

  events.set_ready(true);
  EXPECT_EQ(wakes, 1);
  events.emit("acp:exit", "");  // a body without payload text gives null
  EXPECT_EQ(wakes, 1) << "one wake per pass, however many events";
  std::uint64_t id = 0;
  std::string batch = events.take_batch(&id);
  EXPECT_EQ(json::parse(batch), json::parse(R"([["acp:message",{"id":"a","payload":"1"}],
                                                ["pty:data",{"id":"b","content":"x"}],["acp:exit",null]])"));

  // One batch in flight: later events wait for its delivery.
  events.emit("acp:message", "1");
  EXPECT_EQ(events.take_batch(), "");
  EXPECT_EQ(events.pending_count(), 1u);
  events.delivered(id);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(events.take_batch(&id), R"([["acp:message",1]])");
}

// A payload of tens of MiB that leaves room after its text is framed where it
// lies and handed to the page as that same memory; one without room, or with
// bytes to mend, is framed in a copy. Both arrive the same.
TEST(EventBatcher, FramesAPayloadWithRoomInItsOwnMemory) {
  struct Case {
    const char* name;
    std::string payload;
    std::size_t room;
    std::optional<bool> same_memory;  // none: not asked (mending frees the memory first)
    std::string want;
  };
  const std::string big = "\"" + std::string(8 << 20, 'x') + "\"";
  const Case cases[] = {
      {"a large payload with room", big, nalvo::kEventFramingRoom, true, "[[\"acp:message\"," + big + "]]"},
      {"a large payload without room", big, 0, false, "[[\"acp:message\"," + big + "]]"},
      {"a payload to mend", "\"a\xFF\"", nalvo::kEventFramingRoom, std::nullopt, "[[\"acp:message\",\"a\xEF\xBF\xBD\"]]"},
  };
  for (const auto& c : cases) {
    EventBatcher events([] {});
    events.set_ready(true);
    std::string payload;
    payload.reserve(c.payload.size() + c.room);
    payload.append(c.payload);
    if (c.room == 0) payload.shrink_to_fit();
    const char* memory = payload.data();
    events.emit("acp:message", std::move(payload));
    std::uint64_t id = 0;
    const std::string batch = events.take_batch(&id);
    EXPECT_TRUE(batch == c.want) << c.name;
    if (c.same_memory) {
      EXPECT_EQ(batch.data() == memory, *c.same_memory) << c.name;
    }
    events.delivered(id);
  }
}

TEST(EventBatcher, AReloadDropsTheStaleBatchButKeepsNewEvents) {
  EventBatcher events([] {});
  events.set_ready(true);
  events.emit("e", "1");
  std::uint64_t old_id = 0;
  ASSERT_FALSE(events.take_batch(&old_id).empty());
  events.set_ready(false);  // the page reloads
  events.emit("e", "2");
  EXPECT_EQ(events.take_batch(), "");
  events.set_ready(true);
  std::uint64_t id = 0;
  EXPECT_EQ(events.take_batch(&id), R"([["e",2]])");
  events.emit("e", "3");
  events.delivered(old_id);  // late news of the old page's batch changes nothing
  EXPECT_EQ(events.take_batch(), "");
  events.delivered(id);
  EXPECT_EQ(events.take_batch(), R"([["e",3]])");
}

TEST(EventBatcher, KeepsEachThreadsOrderUnderConcurrentEmitters) {
  EventBatcher events([] {});
  events.set_ready(true);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) events.emit("t" + std::to_string(t), std::to_string(i));
    });
  std::vector<int> next(kThreads, 0);
  int total = 0;
  auto drain = [&] {
    std::uint64_t id = 0;
    std::string batch = events.take_batch(&id);
    if (batch.empty()) return;
    for (const auto& e : json::parse(batch)) {
      int t = e[0].get<std::string>()[1] - '0';
      ASSERT_EQ(e[1].get<int>(), next[t]) << "thread " << t;
      ++next[t];
      ++total;
    }
    events.delivered(id);
  };
  while (total < kThreads * kEach) {
    drain();
    if (total < kThreads * kEach) std::this_thread::yield();
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, kThreads * kEach);
}

TEST(EventBatcher, ClosesABatchAtItsSizeAndKeepsTheOrderAcrossBatches) {
  EventBatcher events([] {}, 64);
  events.set_ready(true);
  for (int i = 0; i < 20; ++i) events.emit("e", std::to_string(i));
  std::vector<int> seen;
  std::size_t batches = 0;
  for (;;) {
    std::uint64_t id = 0;
    std::string batch = events.take_batch(&id);
    if (batch.empty()) break;
    ++batches;
    EXPECT_LE(batch.size(), 64u + 16u) << "a batch ends with the event that reached the size";
    for (const auto& e : json::parse(batch)) seen.push_back(e[1].get<int>());
    EXPECT_EQ(events.take_batch(), "") << "one batch in flight";
    events.delivered(id);
  }
  EXPECT_GT(batches, 2u);
  ASSERT_EQ(seen.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(events.pending_count(), 0u);
}

TEST(EventBatcher, EscapesNamesAndMendsTextThatIsNotUtf8) {
  struct Case {
    std::string name, payload;
    json expected_name, expected_payload;
  };
  const Case cases[] = {
      {"pty:data", R"({"id":"a"})", "pty:data", json{{"id", "a"}}},
      {"say \"hi\"\\", "1", "say \"hi\"\\", 1},
      {"tab\there", "null", "tab\there", nullptr},
      {"caf\xc3\xa9", R"("\u00e9")", "caf\u00e9", "\u00e9"},
      {"bad\xff", "\"x\xfey\"", "bad\uFFFD", "x\uFFFDy"},
  };
  for (const auto& c : cases) {
    EventBatcher events([] {});
    events.set_ready(true);
    events.emit(c.name, c.payload);
    json batch = json::parse(events.take_batch());  // throws on text that is not valid JSON
    ASSERT_EQ(batch.size(), 1u) << c.name;
    EXPECT_EQ(batch[0][0], c.expected_name) << c.name;
    EXPECT_EQ(batch[0][1], c.expected_payload) << c.name;
  }
}

// A payload of `bytes` bytes whose JSON text names its source and number.
std::string numbered(char source, int n, std::size_t bytes) {
  std::string head = std::string("\"") + source + std::to_string(n) + " ";
  return head + std::string(bytes > head.size() + 1 ? bytes - head.size() - 1 : 0, 'x') + "\"";
}

// Whether the producer was told that room came: its descriptor is readable.
bool told_of_room(const EventSource& source) {
  pollfd p{source.room_fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Takes one batch and reports it delivered; the events as (source, number).
std::vector<std::pair<char, int>> take_one(EventBatcher& events, std::size_t* size = nullptr) {
  std::uint64_t id = 0;
  std::string batch = events.take_batch(&id);
  if (size) *size = batch.size();
  std::vector<std::pair<char, int>> out;
  if (batch.empty()) return out;
  for (const auto& e : json::parse(batch)) {
    std::string text = e[1].get<std::string>();
    out.emplace_back(text[0], std::stoi(text.substr(1)));
  }
  events.delivered(id);
  return out;
}

// What a producer emitted and the page has not taken counts against its share
// until the page is done with it (not when it is handed over); the producer
// hears when room comes. A line larger than the share goes whole. A source's
// events still arrive after its producer has gone, and a reload gives back
// the share of the batch that went with the old page.
TEST(EventBatcher, HoldsBackASourceOverItsShareUntilThePageHasTakenEnough) {
  EventBatcher events([] {}, 1024, EventShares{4096, 1 << 20});
  events.set_ready(true);
  auto a = events.open_source();
  ASSERT_GE(a->room_fd(), 0);
  int sent = 0;
  while (a->has_room()) a->emit("e", numbered('a', sent++, 1000));
  EXPECT_EQ(sent, 5) << "4096 bytes hold four events of about 1000";
  EXPECT_FALSE(told_of_room(*a));
  // Events of no source neither wait nor count.
  for (int i = 0; i < 50; ++i) events.emit("e", numbered('n', i, 1000));
  EXPECT_EQ(events.undelivered_bytes(), 5u * 1006) << "each event: its 1000 bytes and [\"e\",…]";

  std::uint64_t id = 0;
  ASSERT_FALSE(events.take_batch(&id).empty());
  EXPECT_FALSE(a->has_room()) << "room comes once the page is done with a batch, not when it is handed over";
  events.delivered(id);
  // The batch took one of a's events and nothing more of it: 4024 bytes are
  // still under way.
  EXPECT_TRUE(told_of_room(*a));
  EXPECT_TRUE(a->has_room());
  EXPECT_FALSE(told_of_room(*a)) << "asking again takes the news";

  // One line four times the share goes whole, and the producer stops after it.
  a->emit("e", numbered('a', sent++, 16384));
  EXPECT_FALSE(a->has_room());
  std::vector<std::pair<char, int>> seen;
  std::size_t largest = 0;
  a.reset();  // the producer ends: what it said still arrives
  for (;;) {
    std::size_t size = 0;
    auto batch = take_one(events, &size);
    if (batch.empty()) break;
    largest = std::max(largest, size);
    for (auto e : batch)
      if (e.first == 'a') seen.push_back(e);
  }
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i].second, i + 1);
  EXPECT_GT(largest, 16384u);
  EXPECT_EQ(events.undelivered_bytes(), 0u);

  // A reload: the batch in flight went with the old page, its share comes back.
  auto b = events.open_source();
  while (b->has_room()) b->emit("e", numbered('b', 0, 1000));
  ASSERT_FALSE(events.take_batch(&id).empty());
  events.set_ready(false);
  EXPECT_TRUE(told_of_room(*b));
  EXPECT_TRUE(b->has_room());
}

// A replaced page takes nothing more of what was queued for it: the sources'
// room comes back at once, whether their events were queued or in the batch
// in flight, and only what is emitted afterwards reaches the next page.
TEST(EventBatcher, DiscardingThePagesEventsGivesBackTheRoomAndKeepsOnlyLaterOnes) {
  EventBatcher events([] {}, 1024, EventShares{4096, 8192});
  events.set_ready(true);
  auto a = events.open_source();
  auto b = events.open_source();
  while (a->has_room()) a->emit("e", numbered('a', 0, 1000));
  std::uint64_t old_id = 0;
  ASSERT_FALSE(events.take_batch(&old_id).empty());  // some of a's in flight
  while (b->has_room()) b->emit("e", numbered('b', 0, 1000));
  events.emit("e", numbered('n', 0, 10));
  auto gone = events.open_source();  // a producer that ended with events still queued
  gone->emit("e", numbered('g', 0, 1000));
  gone.reset();
  ASSERT_FALSE(a->has_room());
  ASSERT_FALSE(b->has_room());

  events.set_ready(false);
  events.discard_pending();
  EXPECT_EQ(events.pending_count(), 0u);
  EXPECT_EQ(events.undelivered_bytes(), 0u);
  EXPECT_TRUE(told_of_room(*b)) << "a producer waiting for room hears of it";
  EXPECT_TRUE(a->has_room());
  EXPECT_TRUE(b->has_room());

  b->emit("e", numbered('b', 1, 10));
  events.emit("e", numbered('n', 1, 10));
  events.set_ready(true);
  events.delivered(old_id);  // the old page's batch, answered late, changes nothing
  const std::vector<std::pair<char, int>> next = take_one(events);
  EXPECT_EQ(next, (std::vector<std::pair<char, int>>{{'b', 1}, {'n', 1}}));
  EXPECT_TRUE(take_one(events).empty());
}

// Past the total, every source is held to its part of it, while a source with
// nothing under way still has room: a quiet agent's short reply is never held
// back by the floods of others.
TEST(EventBatcher, PastTheTotalEachSourceIsHeldToItsPartAndAQuietOneStillHasRoom) {
  EventBatcher events([] {}, 1024, EventShares{10000, 12000});
  auto a = events.open_source(), b = events.open_source(), quiet = events.open_source();
  for (int i = 0; i < 6; ++i) a->emit("e", numbered('a', i, 1000));
  EXPECT_TRUE(a->has_room()) << "6036 bytes: under its own share and the total";
  for (int i = 0; i < 6; ++i) b->emit("e", numbered('b', i, 1000));
  EXPECT_FALSE(a->has_room()) << "12072 bytes in all, a's half of them is past its part";
  EXPECT_FALSE(b->has_room());
  EXPECT_TRUE(quiet->has_room());
  quiet->emit("e", numbered('q', 0, 1000));
  EXPECT_TRUE(quiet->has_room()) << "a third of the total is its part now";
  EXPECT_FALSE(a->has_room());
}

// Each batch gives every source a turn, in each source's own order: a quiet
// source's event goes in the next batch whatever floods are queued before it;
// sources with large events take turns at heading the batches; sources with
// many small ones share each batch.
TEST(EventBatcher, ComposesEachBatchFairlyAcrossSourcesInEachSourcesOrder) {
  struct Case {
    const char* name;
    std::size_t flood_event;  // bytes of each flooding event
    int flood_count;
  };
  const Case cases[] = {{"events larger than a batch", 5000, 12}, {"small events", 100, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventBatcher events([] {}, 4096);
    auto a = events.open_source(), b = events.open_source(), quiet = events.open_source();
    for (int i = 0; i < c.flood_count; ++i) {
      a->emit("e", numbered('a', i, c.flood_event));
      b->emit("e", numbered('b', i, c.flood_event));
    }
    quiet->emit("e", numbered('q', 0, 40));
    events.emit("e", numbered('n', 0, 40));
    events.set_ready(true);

    std::map<char, int> next;
    std::vector<std::vector<std::pair<char, int>>> batches;
    for (auto batch = take_one(events); !batch.empty(); batch = take_one(events)) {
      for (auto [source, n] : batch) EXPECT_EQ(n, next[source]++) << source;
      batches.push_back(batch);
    }
    EXPECT_EQ(next['a'], c.flood_count);
    EXPECT_EQ(next['b'], c.flood_count);
    ASSERT_FALSE(batches.empty());
    std::map<char, int> first;
    for (auto [source, n] : batches[0]) ++first[source];
    EXPECT_EQ(first['q'], 1) << "the quiet source waited behind the floods";
    EXPECT_EQ(first['n'], 1) << "the events of no source waited behind the floods";
    if (c.flood_event > 2048) {
      // One large event a batch, from each flood in turn.
      for (std::size_t k = 1; k < batches.size(); ++k) {
        ASSERT_EQ(batches[k].size(), 1u);
        EXPECT_NE(batches[k][0].first, batches[k - 1].back().first) << "batch " << k;
      }
    } else {
      EXPECT_GT(first['a'], 5);
      EXPECT_GT(first['b'], 5);
      EXPECT_LE(std::abs(first['a'] - first['b']), 11) << "one turn's worth apart at most";
    }
  }
}

TEST(ProductMark, IsADarkRoundedSquareWithAColouredMark) {
  for (int size : {32, 128}) {
    std::vector<std::uint8_t> px = draw_product_mark(size);
    ASSERT_EQ(px.size(), static_cast<std::size_t>(size * size * 4));
    auto at = [&](int x, int y) { return &px[(static_cast<std::size_t>(y) * size + x) * 4]; };
    EXPECT_EQ(at(0, 0)[3], 0) << "rounded corner is transparent";
    EXPECT_EQ(at(size - 1, size - 1)[3], 0);
    const std::uint8_t* inside = at(size / 2, size / 8);  // above the mark, inside the square
    EXPECT_EQ(inside[3], 255);
    EXPECT_LT(inside[0] + inside[1] + inside[2], 3 * 40) << "dark square";
    int bright = 0;
    for (int i = 0; i < size * size; ++i)
      if (px[i * 4] + px[i * 4 + 1] + px[i * 4 + 2] > 3 * 120) ++bright;
    EXPECT_GT(bright, size * size / 20) << "the mark is visible";
  }
}

}  // namespace
}  // namespace nalvo
