// Writes the product mark as the application's icon files:
//   nalvo-draw-icons <icons folder>  ->  32x32.png, 128x128.png, 128x128@2x.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>

#include "platform/gtk/product_mark.hpp"

// Exits with 2 on a wrong argument count, 1 at the first icon that can't be written, leaving
// earlier ones on disk, and 0 once all are saved.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nalvo-draw-icons <icons folder>\n");
    return 2;
  }
  const struct {
    const char* name;
    int size;
  } kIcons[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& icon : kIcons) {
    std::vector<std::uint8_t> rgba = nalvo::draw_product_mark(icon.size);
    // The pixbuf borrows the pixels without copying them, so rgba must outlive it. Rows are packed
    // at four bytes a pixel: 128 bytes for the 32-pixel icon.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size,
                                                 icon.size * 4, nullptr, nullptr);
    std::string path = std::string(argv[1]) + "/" + icon.name;
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
      std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error ? error->message : "unknown error");
      return 1;
    }
    g_object_unref(pixbuf);
  }
  return 0;
}
