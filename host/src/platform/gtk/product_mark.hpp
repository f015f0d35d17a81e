#pragma once
// The product mark, drawn without any toolkit: the window's icon and the
// application's icon files.
#include <cstdint>
#include <vector>

namespace nalvo {

// The product mark at `size` × `size` pixels as straight RGBA: a dark rounded
// square holding a gradient "N".
std::vector<std::uint8_t> draw_product_mark(int size);

}  // namespace nalvo
