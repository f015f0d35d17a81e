// The yardstick for start-up and memory: a bare WebKitGTK window of the same
// size showing a minimal page, timed exactly as the application times itself
// (milliseconds from process start to load-finished and to the first draw of
// the view after it). Writes {"pid", "load_finished_ms", "first_paint_ms"} to
// the file named by NALVO_TEST_TIMINGS, then runs until SIGTERM.
// NALVO_REFERENCE_URL, when set, is the page it shows.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static double toolkit_ready_ms = -1, view_created_ms = -1, load_started_ms = -1, load_finished_ms = -1;
static gboolean painted = FALSE;

static double ms_since_process_start(void) {
  FILE* f = fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[2048];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* p = strrchr(buf, ')');
  if (!p) return -1;
  p += 2;
  unsigned long long start_ticks = 0;
  for (int field = 3; field <= 22 && *p; ++field) {
    if (field == 22) start_ticks = strtoull(p, NULL, 10);
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6 - start_ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED && load_started_ms < 0) load_started_ms = ms_since_process_start();
  if (event != WEBKIT_LOAD_FINISHED || load_finished_ms >= 0) return;
  load_finished_ms = ms_since_process_start();
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  if (load_finished_ms < 0 || painted) return FALSE;
  painted = TRUE;
  double paint_ms = ms_since_process_start();
  const char* path = getenv("NALVO_TEST_TIMINGS");
  if (path && *path) {
    FILE* out = fopen(path, "w");
    if (out) {
      fprintf(out,
              "{\"first_paint_ms\":%.3f,\"load_finished_ms\":%.3f,\"load_started_ms\":%.3f,\"pid\":%d,"
              "\"toolkit_ready_ms\":%.3f,\"view_created_ms\":%.3f}\n",
              paint_ms, load_finished_ms, load_started_ms, (int)getpid(), toolkit_ready_ms, view_created_ms);
      fclose(out);
    }
  }
  return FALSE;
}

static gboolean on_term(gpointer data) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  toolkit_ready_ms = ms_since_process_start();
  g_unix_signal_add(SIGTERM, on_term, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  // NALVO_REFERENCE_URL shows another page instead (the chat benchmark's static chats).
  const char* url = getenv("NALVO_REFERENCE_URL");
  if (url && *url)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  else
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><head><meta charset=\"utf-8\"><title>reference</title></head>"
                              "<body><p>Hello</p></body></html>",
                              "about:blank");
  gtk_widget_show_all(window);
  view_created_ms = ms_since_process_start();
  gtk_main();
  return 0;
}
