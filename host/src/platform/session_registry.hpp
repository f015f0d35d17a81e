#pragma once
// What the features that keep sessions share: the registry a feature keeps its
// sessions in, and the page a call comes from. The pages are numbered from 0,
// one more at each replacement (a reload); what a replaced page asks for is
// refused, so that nothing it starts outlives it unseen.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/process.hpp"

namespace nalvo {

using BackendSessionId = std::string;

// Sessions by id. Once `closed` (the application is ending) no session may
// start any more. They belong to the page numbered `page`: a start asked for
// by an earlier page is refused, so that a page's replacement, which takes
// every session out under the registry's lock, and a start of the old page
// cannot interleave.
template <class Session>
struct SessionRegistry : std::unordered_map<BackendSessionId, std::shared_ptr<Session>> {
  bool closed = false;
  std::uint64_t page = 0;
};
// The refusal of a start once the registry is closed.
inline constexpr const char* kRegistryClosed = kHostClosing;
// The refusal of a call of a page that has been replaced.
inline constexpr const char* kPageReplaced = kStartForReplacedPage;

// The page whose call runs on this thread, while one runs; none for the
// host's own work.
std::optional<std::uint64_t> calling_page();
// Marks the calling thread as running a call of `page` for its lifetime.
class CallingPage {
 public:
  explicit CallingPage(std::uint64_t page);
  ~CallingPage();
  CallingPage(const CallingPage&) = delete;
  CallingPage& operator=(const CallingPage&) = delete;

 private:
  std::optional<std::uint64_t> outer_;
};
// Whether a start for the calling page may go into `registry` (whose lock is held).
template <class Session>
bool starts_for_this_page(const SessionRegistry<Session>& registry) {
  const auto page = calling_page();
  return !page || *page == registry.page;
}

}  // namespace nalvo
