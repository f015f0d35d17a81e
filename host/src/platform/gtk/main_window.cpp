#include "platform/gtk/main_window.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <future>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/gtk/automation.hpp"
#include "platform/gtk/page_message.hpp"
#include "platform/gtk/window_core.hpp"
#include "platform/scheduler.hpp"

namespace nalvo {

using nlohmann::json;

namespace {

// How long the page gets to flush its state when the window closes.
constexpr guint kFlushTimeoutMs = 3000;
// How long the web processes get to write the page's storage at exit.
constexpr gint64 kTearDownMs = 500;
/** The web process's memory mark: caches are emptied past 40% of it (120 MB), full collections run past 60% (180 MB). */
constexpr guint kWebProcessMemoryLimitMb = 300;

double ms_since_process_start() {
  // Field 22 of /proc/self/stat: start time in clock ticks after boot.
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return now_ms - start_ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

// The shortest time between two batches of host events. Each batch is one
// call into the page, and such a call costs both processes the same whatever
// it carries: with eight agents streaming, batches taken as fast as the page
// took them went nearly one event each, and the calls cost more than the
// events (measured: the page's main thread 27% -> 20% busy, the window's 12%
// -> 6%, at 800 events a second). An event after a pause still goes at once.
constexpr gint64 kBatchIntervalUs = 8000;

// Threads that parse page calls: a call carrying tens of MiB takes one for a
// second or more, and calls of other lanes go on on the others.
constexpr std::size_t kIntakeWorkers = 4;

// The way back of one page message: WebKit's reply and the JavaScript context
// the message came in. An answer's value is made in that context: a value
// made in a context of our own crashed the process inside WebKit once the
// answers held strings of some 100 KB.
struct Reply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  // For an answer given after the message's handler has returned; released
  // on the main loop once answered.
  Reply kept() const {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    return *this;
  }
  void release() const {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

class Window;
Window* g_window = nullptr;  // the one window of the process

// Plugin operations that need the toolkit run on the main loop; the command
// thread waits for them there.
class GtkPluginHost : public PluginHost {
 public:
  explicit GtkPluginHost(Window& w) : window_(w) {}
  Answer dialog_open(const json& args) override;

 private:
  Window& window_;
};

class Window {
 public:
  Window(const WindowSetup& setup, CallHandler handler)
      : setup_(setup), handler_(std::move(handler)), plugins_(*this) {}

  Status create();
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  void begin_close();

 private:
  friend class GtkPluginHost;

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) { return TRUE; }
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_rules_saved(GObject* store, GAsyncResult* result, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
  static gboolean pump_events(gpointer self);
  static void on_batch_done(GObject* view, GAsyncResult* result, gpointer data);
  static void on_flush_done(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean on_flush_timeout(gpointer self);

  static void answer(const Reply& reply, const Answer& a);
  // From any thread: `reply` was kept.
  void answer_later(Reply reply, Answer a);
  void take_in(PostedCall posted, std::uint64_t page, Reply later);
  void finish_close();
  bool page_is_ours() const;
  // The page shown is gone: what it was sent and what it started go with it.
  void page_gone();
  void load_page();
  void show_page_dead();
  // The top frame's content rules are in place (`rules`), or could not be
  // had (null): the navigations that waited for them go on.
  void rules_settled(WebKitUserContentFilter* rules);
  // Compiles the top frame's content rules into the store in `folder`.
  void fetch_rules(const std::string& folder);

 public:
  void tear_down();

 private:

  const WindowSetup setup_;
  const CallHandler handler_;
  GtkPluginHost plugins_;
  std::string key_ = new_bridge_key();
  std::string page_origin_;
  std::string page_url_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::shared_ptr<EventBatcher> events_;
  CommandScheduler* intake_ = nullptr;    // parses calls; lives until the process ends
  CallParts call_parts_{handler_.longest_call_text};  // of the call the page is sending in parts
  AnswerParts answer_parts_;              // long answers the page has yet to take
  std::uint64_t page_ = 0;  // the page shown: one more at each replacement
  bool page_shown_ = false;  // a document of page_ was committed
  bool page_dead_ = false;   // the web process ended, and no page was committed since
  // The top frame's content rules are in place (or could not be made). Until
  // then a navigation only a frame may make waits for them (its decision is
  // kept here), as nothing would stop it in the top frame.
  bool rules_settled_ = false;
  std::vector<WebKitPolicyDecision*> waiting_for_rules_;
#ifdef NALVO_TEST_BUILD
  std::string rules_at_tear_down_;  // the store's folder, fetched only then (a test's timing)
#endif
  PageRestarts restarts_;
  GtkWidget* dead_notice_ = nullptr;  // shown in the view's place once the page is not restarted
  bool closing_ = false, closed_ = false, automation_ = false;
#ifdef NALVO_TEST_BUILD
  long frame_cost_us_ = 0;
  TestSeam test_seam_;
#endif
  bool load_finished_ = false, painted_ = false;
  gint64 last_batch_us_ = 0;  // when the last batch of events went to the page

 public:
  // Start-up milestones, reported by test builds.
  StartTimes times_;
};

// ---- start ---------------------------------------------------------------

Status Window::create() {
#ifdef NALVO_DEV_SERVER
  page_url_ = setup_.dev_url;
  page_origin_ = "http://localhost:1420";
#else
  page_url_ = std::string(kPageEntry);
  page_origin_ = std::string(kPageOrigin);
#endif
#ifdef NALVO_TEST_BUILD
  automation_ = launched_for_automation();
  if (auto key = test_bridge_key()) key_ = std::move(*key);
#endif

  std::size_t batch_bytes = EventBatcher::kDefaultBatchBytes;
#ifdef NALVO_TEST_BUILD
  frame_cost_us_ = test_frame_cost_us();
  batch_bytes = test_event_batch_bytes(batch_bytes);  // for measuring other sizes
#endif
  // The pump runs at default priority, not idle: an idle source waits until
  // GTK has no frame left to draw, and when every frame takes longer than the
  // frame interval (a loaded machine while the page animates, as it does while
  // an agent works) that moment never comes and host events stop altogether.
  // One batch in flight at a time keeps the pump from crowding out painting.
  events_ = std::make_shared<EventBatcher>(
      [this] { g_idle_add_full(G_PRIORITY_DEFAULT, &Window::pump_events, this, nullptr); }, batch_bytes);
  handler_.take_events(events_);
  intake_ = new CommandScheduler(kIntakeWorkers);

  // Website data (local storage, IndexedDB, caches) in fixed folders under the
  // application's data folder, so the page's storage survives restarts.
  std::string base = setup_.data_dir + "/webview";
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
  // The page drops the DOM of chat rows scrolled out of view, but the web
  // process frees it only at a full collection, which the DOM's memory alone
  // does not bring about: scrolling through a long chat left hundreds of MB
  // waiting. Past these marks WebKit collects and empties its caches; it
  // never ends the process for its size. Only the urgent mark collects, so
  // it sits below what such a scroll leaves (about 230 MB of the process's
  // own memory, 175 MB of it garbage) and well above what the live page
  // holds (about 100 MB with eight chats of 5,000 items each).
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.4);
  webkit_memory_pressure_settings_set_strict_threshold(memory, 0.6);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 0);
  webkit_memory_pressure_settings_set_poll_interval(memory, 2);
  web_context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(data);
  if (!web_context_) return err("the web context could not be created");
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The rules that keep the top frame's loads to our page. They are compiled
  // (into WebKit's own form, kept in the cache folder) while the page loads:
  // nothing but a frame's navigation to the sidecar waits for them.
#ifdef NALVO_TEST_BUILD
  // The rules may arrive at any time, also after the window began its end.
  if (const char* late = std::getenv("NALVO_TEST_RULES_AT_TEAR_DOWN"); late && *late)
    rules_at_tear_down_ = base + "/cache/rules";
  else
#endif
    fetch_rules(base + "/cache/rules");

  webkit_web_context_register_uri_scheme(web_context_, std::string(kPageScheme).c_str(), &Window::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  // Only pages of our scheme may load or show its files: a page in a frame
  // (the sidecar's, or wherever it goes) cannot. Not "local", which keeps
  // others out too, but also makes WebKit refuse the page's own blob: loads,
  // so that no Blob or File could be read (a dropped file among them).
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

#ifdef NALVO_TEST_BUILD
  if (automation_) allow_automation(web_context_, setup_.app_name, [this] { return view_; });
#endif

  // The bridge, in the top frame of our own page only: a handler that answers
  // each message once, registered in a script world of our own, where the
  // bridge's gate runs with this run's key; and the page's end of the bridge
  // in the page's world, which reaches the handler only through the gate. In
  // the page's world and in every frame the handler does not exist: a script
  // there cannot post to the host, whatever it holds (WebKit would rebuild a
  // posted value here, on the main loop, before the handler could refuse it).
  const std::optional<std::string> bridge_file = bridge_script_file(setup_.assets);
  if (!bridge_file)
    return err("the page has no bridge script " + std::string(kBridgeScriptPath) +
               ": build the page again (npm --prefix web run build)");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string allow = page_origin_ + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string gate_text = bridge_gate_script(*bridge_file, key_);
  const std::string page_text = bridge_page_script(*bridge_file, handler_.lanes.rules());
  WebKitUserScript* scripts[] = {
      webkit_user_script_new_for_world(gate_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list,
                                       nullptr),
      webkit_user_script_new(page_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr),
  };
  for (WebKitUserScript* script : scripts) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(content, "script-message-with-reply-received::nalvo", G_CALLBACK(&Window::on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName,
                                                                               kBridgeWorld))
    return err("the page bridge could not be registered");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#if defined(NALVO_TEST_BUILD) || defined(NALVO_DEV_SERVER) || !defined(NDEBUG)
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
#ifdef NALVO_TEST_BUILD
  webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation",
                                       automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (!view_) return err("the webview could not be created");
  g_object_ref_sink(view_);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::on_load_changed), this);
  // A top-frame load that fails leaves our page as it is: WebKit's own error
  // page would replace it.
  g_signal_connect(view_, "load-failed", G_CALLBACK(&Window::on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Window::on_web_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&Window::on_context_menu), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&Window::on_permission), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Window::on_create), this);
  g_signal_connect(view_, "close", G_CALLBACK(&Window::on_view_close), this);
  g_signal_connect_after(view_, "draw", G_CALLBACK(&Window::on_draw), this);

  const WindowSetup& wc = setup_;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return err("the window could not be created");
  gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(GTK_WIDGET(view_), wc.min_width, wc.min_height);
  gtk_window_set_resizable(GTK_WINDOW(window_), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), wc.decorations);
  if (wc.icon_rgba) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(wc.icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, wc.icon_size, wc.icon_size,
                                               wc.icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  // The notice that takes the view's place when the page is not restarted:
  // drawn by the toolkit, as there is no web process to draw the page.
  dead_notice_ = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(dead_notice_), TRUE);
  gtk_label_set_justify(GTK_LABEL(dead_notice_), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(dead_notice_), 60);
  gtk_widget_set_no_show_all(dead_notice_, TRUE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), dead_notice_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::on_delete), this);

  load_page();
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  return ok_status();
}

// ---- the embedded page ---------------------------------------------------

void Window::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  ServedAsset served;
  if (uri && same_origin(uri, kPageOrigin))
    served = serve_asset(self->setup_.assets, webkit_uri_scheme_request_get_path(request));
  else
    served = ServedAsset{404, "text/plain; charset=utf-8", "not found"};
  gsize size = served.body.size();
  // The response reads the decompressed text where it is (the largest files
  // are several megabytes): no second copy.
  auto* body = new std::string(std::move(served.body));
  GBytes* bytes =
      g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.mime.c_str());
  // The page loads its module script and style sheet in CORS mode, and WebKit
  // counts a custom scheme's answers as cross-origin unless they say otherwise.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", page_security_policy().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void Window::fetch_rules(const std::string& folder) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  const std::string rules = top_frame_rules(page_origin_);
  GBytes* text = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store, "top-frame", text, nullptr, &Window::on_rules_saved, this);
  g_bytes_unref(text);
  g_object_unref(store);  // the save keeps what it needs
}

void Window::on_rules_saved(GObject* store, GAsyncResult* result, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  GError* error = nullptr;
  WebKitUserContentFilter* rules =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (!rules) {
    // The page still loads: the top frame's answers are refused as they come,
    // only no longer before their request leaves.
    std::fprintf(stderr, "warning: the top frame's content rules could not be made: %s\n",
                 error && error->message ? error->message : "unknown error");
  }
  if (error) g_error_free(error);
  self->rules_settled(rules);
}

void Window::rules_settled(WebKitUserContentFilter* rules) {
  // The rules may arrive while the window is torn down, after the view went.
  if (rules && view_) webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view_), rules);
  if (rules) webkit_user_content_filter_unref(rules);
  rules_settled_ = true;
  for (WebKitPolicyDecision* decision : waiting_for_rules_) {
    if (view_)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    g_object_unref(decision);
  }
  waiting_for_rules_.clear();
}

void Window::load_page() { webkit_web_view_load_uri(view_, page_url_.c_str()); }

void Window::page_gone() {
  events_->set_ready(false);
  call_parts_.clear();
  answer_parts_.clear();
  if (!page_shown_) return;
  page_shown_ = false;
  // The agents and terminals belong to the page that started them; a new
  // page starts its own. What was queued for the old page is about them.
  handler_.page_replaced(++page_);
  events_->discard_pending();
}

void Window::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went past its memory limit"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? "was ended"
                                                                      : "crashed";
  self->page_dead_ = true;
  if (self->closing_) {
    // Nothing is left to flush.
    self->finish_close();
    return;
  }
  // The page is gone with its process, and so are the calls it was waiting
  // for: their answers find no page, and the events are not delivered. The
  // new page starts as at a start, from the state the old one saved last.
  self->page_gone();
  if (self->restarts_.allow(PageRestarts::Clock::now())) {
    std::fprintf(stderr, "the page's web process %s: loading the page again\n", why);
    self->load_page();
    return;
  }
  std::fprintf(stderr, "the page's web process %s after %zu restarts within %lld s: the page is not loaded again\n",
               why, PageRestarts::kMax, static_cast<long long>(PageRestarts::kWindow.count()));
  self->show_page_dead();
}

void Window::show_page_dead() {
  // The page's language is the page's to know, and the page is gone: the
  // notice says it in both of the interface's languages.
  const std::string times = std::to_string(PageRestarts::kMax + 1);
  const std::string seconds = std::to_string(PageRestarts::kWindow.count());
  const std::string text =
      "A página da janela parou de funcionar " + times + " vezes em " + seconds +
      " segundos e não foi carregada de novo.\nSeus agentes e terminais foram parados; seus agentes e conversas, "
      "como salvos por último, voltam quando você abrir o " + setup_.title +
      " de novo.\nFeche esta janela para sair.\n\n"
      "The window's page stopped working " + times + " times within " + seconds +
      " seconds, and it was not started again.\nYour agents and terminals were stopped; your agents and chats, "
      "as last saved, come back when you start " + setup_.title + " again.\nClose this window to quit.";
  gtk_label_set_text(GTK_LABEL(dead_notice_), text.c_str());
  gtk_widget_hide(GTK_WIDGET(view_));
  gtk_widget_show(dead_notice_);
}

bool Window::page_is_ours() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && same_origin(uri, page_origin_);
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A navigation does not say which frame it is for; its answer does. The
    // top frame's answer is judged as the top frame's here, before anything
    // of it is shown or run (the graph sidecar's page is for its frame only).
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const auto frame = webkit_response_policy_decision_is_main_frame_main_resource(response) ? NavigationFrame::Top
                                                                                              : NavigationFrame::Sub;
    if (judge_navigation(uri ? uri : "", self->page_origin_, NavigationTarget::SameWindow, false, frame) !=
        NavigationVerdict::Load) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string u = uri ? uri : "";
  // A redirect is the server's choice, never the user's click.
  bool clicked = webkit_navigation_action_is_user_gesture(action) && !webkit_navigation_action_is_redirect(action);
  auto target = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationTarget::NewWindow
                                                                      : NavigationTarget::SameWindow;
  const NavigationVerdict verdict = judge_navigation(u, self->page_origin_, target, clicked);
  if (verdict == NavigationVerdict::Load && !self->rules_settled_ &&
      judge_navigation(u, self->page_origin_, target, clicked, NavigationFrame::Top) != NavigationVerdict::Load) {
    self->waiting_for_rules_.push_back(WEBKIT_POLICY_DECISION(g_object_ref(decision)));
    return TRUE;
  }
  switch (verdict) {
    case NavigationVerdict::Load:
      return FALSE;
    case NavigationVerdict::OpenInBrowser:
      self->handler_.open_url(u);
      break;
    case NavigationVerdict::Refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Window::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  const char* uri = webkit_web_view_get_uri(view);
  std::string_view u = uri ? uri : "";
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED || event == WEBKIT_LOAD_COMMITTED) {
    if (!same_origin(u, self->page_origin_)) {
      // The top frame stays on our page: a navigation elsewhere is stopped, and
      // one that got through is replaced by our page again.
      webkit_web_view_stop_loading(view);
      if (event == WEBKIT_LOAD_COMMITTED) webkit_web_view_load_uri(view, self->page_url_.c_str());
      return;
    }
    // A new document of ours replaces the page only once it is committed: a
    // load that starts may still be refused or fail, and then the page that
    // started it stays, with its bridge and everything it started.
    if (event == WEBKIT_LOAD_COMMITTED) {
      self->page_gone();
      self->page_shown_ = true;
      self->page_dead_ = false;
    }
  }
  StartTimes& times = self->times_;
  if (event == WEBKIT_LOAD_STARTED && times.load_started_ms < 0) times.load_started_ms = ms_since_process_start();
  if (event == WEBKIT_LOAD_FINISHED && !self->load_finished_) {
    self->load_finished_ = true;
    times.load_finished_ms = ms_since_process_start();
    gtk_widget_queue_draw(GTK_WIDGET(view));
  }
}

gboolean Window::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  // The page records dictation: the microphone is granted to our own page.
  bool media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
  if (media && self->page_is_ours())
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

MenuItem menu_item(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return MenuItem::Separator;
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return MenuItem::Cut;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return MenuItem::Copy;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return MenuItem::Paste;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return MenuItem::PasteAsPlainText;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return MenuItem::SelectAll;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS: return MenuItem::SpellingGuess;
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND: return MenuItem::NoGuessesFound;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING: return MenuItem::IgnoreSpelling;
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING: return MenuItem::LearnSpelling;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR: return MenuItem::IgnoreGrammar;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return MenuItem::Inspect;
    default: return MenuItem::Other;
  }
}

gboolean Window::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                 gpointer) {
  // WebKit's menu offers history, reload, links and images: Reload alone
  // would replace the page and end every agent. Only text editing stays.
#ifdef NALVO_TEST_BUILD
  const bool inspector = true;
#else
  const bool inspector = false;
#endif
  std::vector<WebKitContextMenuItem*> items;
  std::vector<MenuItem> kinds;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
    kinds.push_back(menu_item(items.back()));
  }
  const std::vector<bool> keep = kept_menu_items(kinds, webkit_hit_test_result_context_is_editable(hit), inspector);
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!keep[i]) webkit_context_menu_remove(menu, items[i]);
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu
}

gboolean Window::on_draw(GtkWidget*, cairo_t*, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
#ifdef NALVO_TEST_BUILD
  if (self->frame_cost_us_ > 0) g_usleep(self->frame_cost_us_);
#endif
  if (self->load_finished_ && !self->painted_) {
    self->painted_ = true;
    self->times_.first_paint_ms = ms_since_process_start();
#ifdef NALVO_TEST_BUILD
    write_test_timings(self->times_);
#endif
  }
  return FALSE;
}

// ---- calls from the page -------------------------------------------------

gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  if (!self->page_is_ours()) {
    webkit_script_message_reply_return_error_message(reply, "bridge call refused: not our page");
    return TRUE;
  }
  const Reply way_back{reply, jsc_value_get_context(value)};
  auto checked = read_page_message(value, self->key_);
  if (auto* refused = std::get_if<BridgeRefused>(&checked)) {
    answer(way_back, Answer::failure(std::move(refused->reason)));
    return TRUE;
  }
  if (std::holds_alternative<BridgeReady>(checked)) {
    self->events_->set_ready(true);
    answer(way_back, Answer::success("null"));
    return TRUE;
  }
  if (auto* part = std::get_if<PostedPart>(&checked)) {
    if (auto refused = self->call_parts_.add(std::move(*part)))
      answer(way_back, Answer::failure(std::move(refused->reason)));
    else
      answer(way_back, Answer::success("null"));
    return TRUE;
  }
  if (auto* wanted = std::get_if<AnswerPartWanted>(&checked)) {
    if (auto part = self->answer_parts_.take(wanted->token, wanted->index))
      answer(way_back, Answer::success(std::move(*part)));
    else
      answer(way_back, Answer::failure("bridge call refused: no such part of an answer"));
    return TRUE;
  }
  auto& posted = std::get<PostedCall>(checked);
  if (auto refused = self->call_parts_.complete(posted)) {
    answer(way_back, Answer::failure(std::move(refused->reason)));
    return TRUE;
  }
#ifdef NALVO_TEST_BUILD
  if (posted.cmd == TestSeam::kCommand) {
    auto decoded = decode_posted_call(std::move(posted));
    if (auto* refused = std::get_if<BridgeRefused>(&decoded))
      answer(way_back, Answer::failure(std::move(refused->reason)));
    else
      self->test_seam_.call(std::get<BridgeCall>(decoded).args, self->events_, self->times_, self->view_,
                            kBridgeWorld,
                            [self, later = way_back.kept()](Answer a) { self->answer_later(later, std::move(a)); });
    return TRUE;
  }
#endif
  // Numbered with its page here, in the order of the page's loads: a call of
  // the old page that is still being read when the page is replaced is then
  // refused.
  self->take_in(std::move(posted), self->page_, way_back.kept());
  return TRUE;
}

void Window::take_in(PostedCall posted, std::uint64_t page, Reply later) {
  // The arguments are parsed off the main loop, and only then is the call
  // scheduled. A call's lane may depend on its arguments: such a call first
  // has its lane told from the start of its text, in the order the page sent
  // the calls that can share a lane; then it is parsed in its lane's order,
  // alongside calls of other lanes. The lane as sent is told again from the
  // parsed arguments; the lane kept (a file's, whatever the spelling of its
  // path) is made once, as the first telling finds the file system.
  auto parse_and_schedule = [this, later, page](std::string lane, std::string as_sent, PostedCall call) {
    intake_->post(lane, [this, later, page, lane, as_sent = std::move(as_sent), call = std::move(call)]() mutable {
      auto decoded = decode_posted_call(std::move(call));
      if (auto* refused = std::get_if<BridgeRefused>(&decoded)) {
        answer_later(later, Answer::failure(std::move(refused->reason)));
        return;
      }
      auto& c = std::get<BridgeCall>(decoded);
      if (handler_.lanes.of_call(c.cmd, std::get_if<nlohmann::json>(&c.args), LaneForm::AsSent) != as_sent) {
        // Only a text that repeats the key can be told one lane and parse to
        // another; it could overtake a call sent before it.
        answer_later(later, Answer::failure("bridge call refused: an argument is given twice"));
        return;
      }
      handler_.run(std::move(c.cmd), std::move(c.args), std::move(lane), page, plugins_,
                   [this, later](Answer a) { answer_later(later, std::move(a)); });
    });
  };
  if (!handler_.lanes.needs_arguments(posted.cmd)) {
    std::string lane(handler_.lanes.family(posted.cmd));  // before the call is moved
    parse_and_schedule(lane, lane, std::move(posted));
    return;
  }
  if (posted.args.form != PostedArgs::Form::JsonText) {  // no text, no key: no lane
    parse_and_schedule(std::string(), std::string(), std::move(posted));
    return;
  }
  std::string telling = "lane of " + std::string(handler_.lanes.family(posted.cmd));
  intake_->post(telling, [this, posted = std::move(posted), parse_and_schedule]() mutable {
    const auto& pieces = posted.args.pieces;
    std::optional<std::string> as_sent =
        handler_.lanes.of_text(posted.cmd, pieces.front().text, pieces.size() == 1, LaneForm::AsSent);
    if (!as_sent) {
      // The key is beyond the first part: read the text whole.
      std::string whole;
      for (const auto& p : pieces) whole.append(p.text);
      as_sent = handler_.lanes.of_text(posted.cmd, whole, true, LaneForm::AsSent);
    }
    std::string lane = handler_.lanes.kept(posted.cmd, *as_sent);
    parse_and_schedule(std::move(lane), std::move(*as_sent), std::move(posted));
  });
}

void Window::answer(const Reply& reply, const Answer& a) {
  if (!a.ok) {
    webkit_script_message_reply_return_error_message(reply.reply, a.body.c_str());
    return;
  }
  JSCValue* v = jsc_value_new_from_json(reply.context, a.body.c_str());
  if (!v) {
    webkit_script_message_reply_return_error_message(reply.reply, "the host's answer is not valid JSON");
    return;
  }
  webkit_script_message_reply_return_value(reply.reply, v);
  g_object_unref(v);
}

void Window::answer_later(Reply reply, Answer a) {
  struct Job {
    Window* self;
    Reply reply;
    Answer answer;
  };
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        // A long string (a file's content, the stored state: easily tens of
        // MiB) is kept for the page to take in parts; making it into one
        // value here would hold the main loop for most of a second.
        AnswerParts& parts = job->self->answer_parts_;
        if (job->answer.ok && parts.too_long(job->answer.body))
          answer(job->reply, Answer::success(parts.keep(std::move(job->answer.body))));
        else
          answer(job->reply, job->answer);
        job->reply.release();
        return G_SOURCE_REMOVE;
      },
      new Job{this, reply, std::move(a)});
}

// ---- host events ---------------------------------------------------------

gboolean Window::pump_events(gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  const gint64 wait = self->last_batch_us_ + kBatchIntervalUs - g_get_monotonic_time();
  if (wait > 0) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((wait + 999) / 1000), &Window::pump_events, self,
                       nullptr);
    return G_SOURCE_REMOVE;
  }
  std::uint64_t id = 0;
  std::string batch = self->events_->take_batch(&id);
  if (batch.empty() || self->closed_) return G_SOURCE_REMOVE;
  self->last_batch_us_ = g_get_monotonic_time();
  // The batch is valid UTF-8 (the batcher mends each event) and its JSON text
  // holds no NUL: the string's own bytes, with the terminator every
  // std::string keeps after its size, are the serialised GVariant string.
  // Handing them over as they are saves a copy of the whole batch.
  auto* text = new std::string(std::move(batch));
  GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size() + 1,
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "batch", value);
  // The call reads the arguments and does not take them: without our own
  // reference, dropped here, every batch (its text with it) stayed for good.
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(self->view_, kDeliverFunctionBody, -1, args, kBridgeWorld, nullptr,
                                                 nullptr, &Window::on_batch_done, new std::uint64_t(id));
  g_variant_unref(args);
  return G_SOURCE_REMOVE;
}

void Window::on_batch_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::uint64_t> id(static_cast<std::uint64_t*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
  if (g_window) g_window->events_->delivered(*id);
}

// ---- closing -------------------------------------------------------------

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  static_cast<Window*>(self_ptr)->begin_close();
  return TRUE;
}

void Window::on_view_close(WebKitWebView*, gpointer self_ptr) { static_cast<Window*>(self_ptr)->begin_close(); }

void Window::begin_close() {
  if (closing_) return;
  closing_ = true;
  if (page_dead_) {
    // No page to flush: its last save is all there is.
    finish_close();
    return;
  }
  // The page saves its state on its own schedule; give it one chance to write
  // the latest, for at most kFlushTimeoutMs.
  webkit_web_view_call_async_javascript_function(view_, kFlushFunctionBody, -1, nullptr, nullptr, nullptr, nullptr,
                                                 &Window::on_flush_done, this);
  g_timeout_add(kFlushTimeoutMs, &Window::on_flush_timeout, this);
}

void Window::on_flush_done(GObject* view, GAsyncResult* result, gpointer self_ptr) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
  static_cast<Window*>(self_ptr)->finish_close();
}

gboolean Window::on_flush_timeout(gpointer self_ptr) {
  static_cast<Window*>(self_ptr)->finish_close();
  return G_SOURCE_REMOVE;
}

void Window::finish_close() {
  if (closed_) return;
  closed_ = true;
  gtk_main_quit();
}

void Window::tear_down() {
  // Dropping the view and the web context ends the page's session in the
  // network process, which then writes out what the page stored (local
  // storage is written lazily). Give it a moment before the process ends.
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
  if (view_) g_object_unref(view_);
  view_ = nullptr;
  if (web_context_) g_object_unref(web_context_);
  web_context_ = nullptr;
#ifdef NALVO_TEST_BUILD
  if (!rules_at_tear_down_.empty()) fetch_rules(rules_at_tear_down_);
#endif
  gint64 until = g_get_monotonic_time() + kTearDownMs * 1000;
  while (g_get_monotonic_time() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
}

// ---- dialog plugin -------------------------------------------------------

struct DialogJob {
  json args;
  std::promise<Answer> done;
  GtkFileChooserNative* dialog = nullptr;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (job->args.value("multiple", false)) {
      result = json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) {
        result.push_back(static_cast<char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      result = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  job->done.set_value(Answer::success(result.dump(-1, ' ', false, json::error_handler_t::replace)));
}

gboolean show_dialog(gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  const json& a = job->args;
  bool directory = a.value("directory", false);
  std::string title = a.contains("title") && a["title"].is_string() ? a["title"].get<std::string>() : "";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), g_window ? g_window->gtk_window() : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, a.value("multiple", false));
  if (a.contains("defaultPath") && a["defaultPath"].is_string()) {
    std::string path = a["defaultPath"].get<std::string>();
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
      gtk_file_chooser_set_filename(chooser, path.c_str());
  }
  if (!directory && a.contains("filters") && a["filters"].is_array()) {
    for (const auto& f : a["filters"]) {
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
      for (const auto& ext : f["extensions"])
        if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

Answer GtkPluginHost::dialog_open(const json& args) {
#ifdef NALVO_TEST_BUILD
  if (auto queued = queued_dialog_answer()) return std::move(*queued);
#endif
  // Runs on the command thread: the dialog itself lives on the main loop, which
  // keeps painting while the user picks.
  DialogJob job;
  job.args = args.is_object() ? args : json::object();
  std::future<Answer> answer = job.done.get_future();
  g_main_context_invoke(nullptr, &show_dialog, &job);
  return answer.get();
}

gboolean on_end_signal(gpointer) {
  if (g_window) g_window->begin_close();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void prepare_process_for_window() {
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit fails with EFBIG and is answered, instead
  // of ending the host and every agent with it.
  std::signal(SIGXFSZ, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int nfd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (nfd >= 0 && nfd != fd) {
        dup2(nfd, fd);
        close(nfd);
      }
    }
  }
  setenv("GSETTINGS_BACKEND", "memory", 0);
  // The page is drawn without the compositor's GL layers (one can ask for
  // them back with WEBKIT_DISABLE_COMPOSITING_MODE=0): measured on this
  // window, the web process needed about 90 MB less and the first paint came
  // about 0.1-0.2 s sooner.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
#ifndef NALVO_TEST_BUILD
  // Only test builds may be driven from outside: no inspector port, no
  // automation, whatever the environment asks.
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif
}

Error run_main_window(const WindowSetup& setup, CallHandler handler) {
  // Asked to end (SIGTERM, SIGINT): close as the window's close button does.
  g_unix_signal_add(SIGTERM, &on_end_signal, nullptr);
  g_unix_signal_add(SIGINT, &on_end_signal, nullptr);
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string why = error && error->message ? error->message : "cannot open the display";
    if (error) g_error_free(error);
    return err(why);
  }
  auto* window = new Window(setup, handler);  // lives until the process ends
  g_window = window;
  window->times_.toolkit_ready_ms = ms_since_process_start();
  if (Status s = window->create(); !s) return std::move(s).take_error();
  window->times_.view_created_ms = ms_since_process_start();
  gtk_main();
  // The page has flushed its state (or had its time): what it started ends
  // before the process does, while the window is torn down.
  handler.closing();
  window->tear_down();
  handler.closed();
  std::fflush(stdout);
  std::fflush(stderr);
  // Command threads still busy (a send to a stuck agent) are not waited for.
  _exit(0);
}

}  // namespace nalvo
