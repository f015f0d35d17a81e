#pragma once
// The lanes of page calls, told from a table of rules: calls of one lane are
// answered in the order made, calls of different lanes side by side. The
// carrier needs a call's lane before it has parsed the call (from the start of
// its text) and after (from its arguments); both are read here from the one
// table the application gives.
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nalvo {

// The lane of a call: `family` followed by the text argument `key`, or
// `family` alone when `key` is null. When one thing can be named by several
// texts (a file by several spellings of its path), `same` gives the one text
// that all of them come to, so that its calls share a lane.
struct Lane {
  std::string_view family;
  const char* key = nullptr;
  std::string (*same)(std::string_view key) = nullptr;
};

// A name whose calls have a lane.
struct LaneRule {
  std::string_view name;
  Lane lane;
};

// A lane as the call spells it (its key's text as sent) or as it is kept
// (what `same` makes of that text).
enum class LaneForm { Kept, AsSent };

class LaneTable {
 public:
  LaneTable() = default;
  explicit LaneTable(std::span<const LaneRule> rules) : rules_(rules) {}

  std::span<const LaneRule> rules() const { return rules_; }

  // The part of a call's lane that its name alone decides ("agent ", "state",
  // …): two calls that can share a lane share this. A carrier that must parse
  // arguments before it can schedule a call keeps every lane's order by
  // handling the calls of one family in the order they came. Empty for a name
  // whose calls never have a lane.
  std::string_view family(std::string_view name) const;

  // Whether a call's lane depends on its arguments, not on its name alone.
  bool needs_arguments(std::string_view name) const;

  // The lane of a call whose arguments are parsed (null: not JSON, a byte
  // buffer); empty for none.
  std::string of_call(std::string_view name, const nlohmann::json* args, LaneForm form = LaneForm::Kept) const;

  // The lane of a call told from its arguments' JSON text, read only as far as
  // the key the lane depends on (JSON.stringify writes an agent's id before
  // the payload). The same lane as of_call gives for the parsed text, unless
  // the text repeats that key. When `text` is only the start of the arguments
  // (`whole` false), none when it ends before the lane can be told.
  std::optional<std::string> of_text(std::string_view name, std::string_view text, bool whole = true,
                                     LaneForm form = LaneForm::Kept) const;

  // The kept lane of a lane told AsSent. `same` may look at the file system,
  // so two tellings of one call can differ; a carrier that tells a lane
  // twice compares the lanes as sent and keeps the one it made of the first.
  std::string kept(std::string_view name, std::string as_sent) const;

 private:
  const Lane* rule(std::string_view name) const;

  std::span<const LaneRule> rules_;
};

}  // namespace nalvo
