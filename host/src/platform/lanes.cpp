/*
 * Works out a call's lane by finding the rule for its name and, where the rule has a key,
 * appending the text argument under that key to the family. The argument comes from parsed JSON or
 * from a scan of the raw text that stops once the answer is known. Both routes build the lane
 * through one helper, so they spell it alike. An empty string means no lane.
 */
#include "platform/lanes.hpp"

namespace nalvo {

using nlohmann::json;

namespace {

// Reads a JSON text only until the top-level string under `wanted` is found,
// and stops there.
class LaneKeyScan : public nlohmann::json_sax<json> {
 public:
  enum class Outcome { Found, NoLane, RanOut };
  explicit LaneKeyScan(std::string_view wanted, std::size_t size) : wanted_(wanted), size_(size) {}

  // Stays NoLane unless a handler changes it, so a handler can end the scan without a lane just by
  // returning false.
  Outcome outcome = Outcome::NoLane;
  std::string found;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (!at_wanted()) return true;
    outcome = Outcome::Found;
    found = std::move(s);
    return false;
  }
  bool key(string_t& k) override {
    // Depth 1 is inside the outermost object. With "id" wanted, {"payload":{"id":"x"},"id":"7"}
    // passes over "x" at depth 2 and finds "7".
    wanted_next_ = depth_ == 1 && k == wanted_;
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }  // arguments that are a list have no keys
  bool end_object() override { return --depth_ > 0; }  // the arguments ended without the key
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // An error at the end of the input means the text was cut short, as in {"id":"ab, so half a
    // value is never taken for the key. An earlier error stays NoLane, since more text could not
    // mend it.
    if (position >= size_) outcome = Outcome::RanOut;
    return false;
  }

 private:
  bool at_wanted() {
    bool at = wanted_next_;
    wanted_next_ = false;
    return at;
  }
  bool scalar() { return !at_wanted(); }  // the key holds no text: no lane
  bool open() {
    if (at_wanted()) return false;
    ++depth_;
    return true;
  }

  std::string_view wanted_;
  std::size_t size_;
  int depth_ = 0;
  bool wanted_next_ = false;
};

}  // namespace

// The first rule of a name wins. The pointer leads into the caller's rules, which the table does
// not own and which must outlive it.
const Lane* LaneTable::rule(std::string_view name) const {
  for (const LaneRule& r : rules_)
    if (r.name == name) return &r.lane;
  return nullptr;
}

std::string_view LaneTable::family(std::string_view name) const {
  auto r = rule(name);
  return r ? r->family : std::string_view();
}

bool LaneTable::needs_arguments(std::string_view name) const {
  auto r = rule(name);
  return r && r->key;
}

namespace {

std::string keyed(const Lane& r, std::string_view key, LaneForm form) {
  std::string lane(r.family);
  if (form == LaneForm::Kept && r.same)
    lane += r.same(key);
  else
    lane += key;
  return lane;
}

}  // namespace

std::string LaneTable::of_call(std::string_view name, const json* a, LaneForm form) const {
  auto r = rule(name);
  if (!r) return {};
  if (!r->key) return std::string(r->family);
  if (!a || !a->is_object()) return {};
  auto it = a->find(r->key);
  return it != a->end() && it->is_string() ? keyed(*r, it->get_ref<const std::string&>(), form) : std::string();
}

std::string LaneTable::kept(std::string_view name, std::string as_sent) const {
  auto r = rule(name);
  // A text shorter than the family, such as the empty "no lane", holds no key to cut out.
  // Otherwise "agent 7" with family "agent " yields the key "7".
  if (!r || !r->key || !r->same || as_sent.size() < r->family.size()) return as_sent;
  return keyed(*r, std::string_view(as_sent).substr(r->family.size()), LaneForm::Kept);
}

std::optional<std::string> LaneTable::of_text(std::string_view name, std::string_view text, bool whole,
                                              LaneForm form) const {
  auto r = rule(name);
  if (!r) return std::string();
  if (!r->key) return std::string(r->family);
  LaneKeyScan scan(r->key, text.size());
  // The returned flag is ignored because a found key also ends the parse with false; the outcome
  // tells the cases apart.
  json::sax_parse(text, &scan);
  switch (scan.outcome) {
    case LaneKeyScan::Outcome::Found:
      return keyed(*r, scan.found, form);
    case LaneKeyScan::Outcome::RanOut:
      if (!whole) return std::nullopt;
      break;
    case LaneKeyScan::Outcome::NoLane:
      break;
  }
  return std::string();
}

}  // namespace nalvo
