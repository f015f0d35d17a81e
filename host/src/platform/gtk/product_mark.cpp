/*
 * Computes a square icon pixel by pixel from distances to shapes on a unit square, so one geometry
 * serves each size. A pixel takes a 4 × 4 grid of samples, and each sample inside the rounded
 * square gets the fill, border or gradient colour. Their average and the share that fell inside
 * become one straight RGBA pixel, rows running from the top.
 */
#include "platform/gtk/product_mark.hpp"

#include <algorithm>
#include <cmath>

namespace nalvo {

namespace {

struct Rgb {
  double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// The brand gradient: #ff8a5b, #c24be0 at 52%, #6457f6.
Rgb brand(double t) {
  const Rgb orange{255, 138, 91}, violet{194, 75, 224}, indigo{100, 87, 246};
  t = std::clamp(t, 0.0, 1.0);
  return t < 0.52 ? mix(orange, violet, t / 0.52) : mix(violet, indigo, (t - 0.52) / 0.48);
}

// Projects the point onto the line and clamps it to the segment, which gives strokes round ends.
// The two ends must differ, or this divides by zero.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  double vx = bx - ax, vy = by - ay;
  double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

std::vector<std::uint8_t> draw_product_mark(int size) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
  const Rgb square{19, 19, 22};  // #131316
  const Rgb edge{38, 38, 44};    // #26262c
  constexpr int kSamples = 4;
  // Geometry on a unit square.
  const double radius = 0.22, inset = 0.02, stroke = 0.085;
  const double x0 = 0.30, x1 = 0.70, y0 = 0.28, y1 = 0.72;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double u = (x + (sx + 0.5) / kSamples) / size, v = (y + (sy + 0.5) / kSamples) / size;
          // Rounded square: distance outside the inner rectangle.
          double lo = inset + radius, hi = 1 - inset - radius;
          double dx = std::max({lo - u, 0.0, u - hi}), dy = std::max({lo - v, 0.0, v - hi});
          double out = std::sqrt(dx * dx + dy * dy) - radius;
          if (out > 0) continue;
          // `out` is negative inside: at u = 0.03, v = 0.5, dx is 0.21 and out is -0.01, within
          // the border band.
          Rgb c = out > -0.025 ? edge : square;
          // The "N": two uprights and a diagonal.
          double d = std::min({segment_distance(u, v, x0, y1, x0, y0), segment_distance(u, v, x0, y0, x1, y1),
                               segment_distance(u, v, x1, y1, x1, y0)});
          if (d < stroke / 2) {
            // 115° gradient: along the direction (sin 115°, -cos 115°) in screen space.
            double t = ((u - 0.5) * 0.906 + (v - 0.5) * 0.423) / 0.9 + 0.5;
            c = brand(t);
          }
          r += c.r;
          g += c.g;
          b += c.b;
          a += 1;
        }
      }
      std::size_t i = (static_cast<std::size_t>(y) * size + x) * 4;
      // Divides by the samples inside, not all 16, so the background does not darken the rim; with
      // none inside, the pixel stays zero.
      if (a > 0) {
        rgba[i] = static_cast<std::uint8_t>(std::lround(r / a));
        rgba[i + 1] = static_cast<std::uint8_t>(std::lround(g / a));
        rgba[i + 2] = static_cast<std::uint8_t>(std::lround(b / a));
      }
      // Coverage becomes alpha: 8 of 16 samples give 127.5, rounded to 128.
      rgba[i + 3] = static_cast<std::uint8_t>(std::lround(255.0 * a / (kSamples * kSamples)));
    }
  }
  return rgba;
}

}  // namespace nalvo
