// Times a program from its start until given pixels are on the X screen.
//
//   visible [--timeout-ms N] --probe X,Y,W,H,RRGGBB,TOLERANCE,COUNT ... -- PROGRAM ARGS...
//
// Starts PROGRAM and reads the screen (the root window) every few
// milliseconds. A probe holds when at least COUNT pixels of its rectangle are
// within TOLERANCE (per channel) of the colour RRGGBB; the program counts as
// visible once every probe holds. Prints one JSON line as soon as that happens
// (or the time-out passes), {"pid": N, "visible_ms": ms-from-start or null},
// then waits for PROGRAM and ends with its status. SIGTERM is passed on.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_PROBES 8
#define POLL_US 4000

typedef struct {
  int x, y, w, h;
  int r, g, b, tolerance;
  long count;
} Probe;

static pid_t child = -1;

static void pass_on(int sig) {
  if (child > 0) kill(child, sig);
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static int channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return (int)(((pixel >> shift) & mask) * 255 / mask);
}

static int near(int a, int b, int tolerance) { return abs(a - b) <= tolerance; }

static int matches(const Probe* p, int r, int g, int b) {
  return near(r, p->r, p->tolerance) && near(g, p->g, p->tolerance) && near(b, p->b, p->tolerance);
}

// Reading the screen must cost next to nothing, or the watcher itself would
// slow down what it times: the usual 32-bit layout is read straight from the
// image's bytes.
static int probe_holds(Display* dpy, Window root, const Probe* p) {
  XImage* img = XGetImage(dpy, root, p->x, p->y, (unsigned)p->w, (unsigned)p->h, AllPlanes, ZPixmap);
  if (!img) return 0;
  int direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
               img->green_mask == 0xff00 && img->blue_mask == 0xff;
  long hits = 0;
  for (int y = 0; y < p->h && hits < p->count; ++y) {
    const unsigned char* row = (const unsigned char*)img->data + (long)y * img->bytes_per_line;
    for (int x = 0; x < p->w; ++x) {
      int r, g, b;
      if (direct) {
        b = row[4 * x];
        g = row[4 * x + 1];
        r = row[4 * x + 2];
      } else {
        unsigned long px = XGetPixel(img, x, y);
        r = channel(px, img->red_mask);
        g = channel(px, img->green_mask);
        b = channel(px, img->blue_mask);
      }
      hits += matches(p, r, g, b);
    }
  }
  XDestroyImage(img);
  return hits >= p->count;
}

static int parse_probe(const char* text, Probe* p) {
  unsigned rgb = 0;
  if (sscanf(text, "%d,%d,%d,%d,%6x,%d,%ld", &p->x, &p->y, &p->w, &p->h, &rgb, &p->tolerance, &p->count) != 7)
    return 0;
  p->r = (rgb >> 16) & 0xff;
  p->g = (rgb >> 8) & 0xff;
  p->b = rgb & 0xff;
  return p->w > 0 && p->h > 0 && p->count > 0;
}

int main(int argc, char** argv) {
  Probe probes[MAX_PROBES];
  int n = 0;
  double timeout_ms = 30000;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--probe") == 0 && i + 1 < argc && n < MAX_PROBES) {
      if (!parse_probe(argv[++i], &probes[n++])) {
        fprintf(stderr, "visible: bad probe %s\n", argv[i]);
        return 2;
      }
    } else if (strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc) {
      timeout_ms = atof(argv[++i]);
    } else {
      fprintf(stderr, "visible: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (n == 0 || i + 1 >= argc) {
    fprintf(stderr, "usage: visible [--timeout-ms N] --probe X,Y,W,H,RRGGBB,TOL,COUNT ... -- PROGRAM ARGS...\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "visible: cannot open the display\n");
    return 2;
  }
  Window root = DefaultRootWindow(dpy);

  double start = now_ms();
  child = fork();
  if (child < 0) {
    perror("visible: fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[i + 1], &argv[i + 1]);
    perror("visible: exec");
    _exit(127);
  }
  signal(SIGTERM, pass_on);
  signal(SIGINT, pass_on);

  double visible = -1;
  int status = 0;
  int exited = 0;
  while (now_ms() - start < timeout_ms) {
    int all = 1;
    for (int k = 0; k < n && all; ++k) all = probe_holds(dpy, root, &probes[k]);
    if (all) {
      visible = now_ms() - start;
      break;
    }
    if (waitpid(child, &status, WNOHANG) == child) {
      exited = 1;
      break;
    }
    usleep(POLL_US);
  }
  if (visible >= 0)
    printf("{\"pid\":%d,\"visible_ms\":%.1f}\n", (int)child, visible);
  else
    printf("{\"pid\":%d,\"visible_ms\":null}\n", (int)child);
  fflush(stdout);
  XCloseDisplay(dpy);
  while (!exited) {
    if (waitpid(child, &status, 0) == child) break;
    if (errno != EINTR) break;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
