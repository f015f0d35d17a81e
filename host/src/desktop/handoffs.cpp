#include "desktop/handoffs.hpp"

#include "lib/not_implemented.hpp"

namespace nalvo {
Status open_terminal(const std::string&) { return not_implemented("open_terminal"); }
Status open_url(const std::string&) { return not_implemented("open_url"); }
Status open_path(const std::string&) { return not_implemented("open_path"); }
}  // namespace nalvo
