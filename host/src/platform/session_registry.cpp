/*
 * Remembers per thread which page's call is running; marks may nest, each restoring on destruction
 * the one it replaced.
 */
#include "platform/session_registry.hpp"

namespace nalvo {

namespace {

thread_local std::optional<std::uint64_t> t_calling_page;

}  // namespace

std::optional<std::uint64_t> calling_page() { return t_calling_page; }
CallingPage::CallingPage(std::uint64_t page) : outer_(t_calling_page) { t_calling_page = page; }
CallingPage::~CallingPage() { t_calling_page = outer_; }

}  // namespace nalvo
