#pragma once
// Reading a message that the page posted to the bridge, straight from the
// page's value. Kept apart from the window so that it can be tested with a
// JavaScript context of its own, without a display.
#include <jsc/jsc.h>

#include <string_view>

#include "platform/gtk/window_core.hpp"

namespace nalvo {

// Takes out of `value` only the fields the bridge reads, the key first: a
// message without this run's key is refused before anything else of it is
// read. Texts are copied out once, as they are; the value is never turned
// into JSON text as a whole, which for a call of tens of MiB would hold the
// main loop for seconds. Then checks the message (check_posted_message); a
// value that has no JSON form (undefined) is refused.
CheckedMessage read_page_message(JSCValue* value, std::string_view key);

}  // namespace nalvo
