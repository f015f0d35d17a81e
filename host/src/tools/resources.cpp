#include "tools/resources.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "acp/acp.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/tools.hpp"

namespace nalvo {

namespace {

// Words of a line split at Unicode white space (the text is valid UTF-8).
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < line.size()) {
    const size_t at = i;
    size_t len;
    const char32_t cp = decode_utf8_at(line, i, len);
    i += len;
    if (is_white_space(cp)) {
      if (in_word) words.push_back(line.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  if (in_word) words.push_back(line.substr(start));
  return words;
}

std::optional<uint32_t> parse_pid(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// A decimal number with a point (optional sign, fraction, exponent) or inf,
// infinity, nan in any case. Locale-independent; hexadecimal forms are refused.
std::optional<double> parse_float(std::string_view w) {
  bool negative = false;
  if (!w.empty() && (w.front() == '+' || w.front() == '-')) {
    negative = w.front() == '-';
    w.remove_prefix(1);
  }
  if (w.empty() || w.front() == '+' || w.front() == '-') return std::nullopt;
  if (w.find('(') != std::string_view::npos) return std::nullopt;  // nan(...) forms
  double v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

std::unordered_map<uint32_t, UsageSample> parse_ps_output(const std::string& text) {
  std::unordered_map<uint32_t, UsageSample> samples;
  for (std::string_view line : split_lines(text)) {
    auto words = split_words(line);
    if (words.size() < 3) continue;
    auto pid = parse_pid(words[0]);
    auto rss = parse_float(words[1]);
    auto cpu = parse_float(words[2]);
    if (!pid || !rss || !cpu) continue;
    samples[*pid] = UsageSample{*rss / 1024.0, *cpu};
  }
  return samples;
}

std::optional<ResourceUsageEntry> usage_entry_for_process(const WatchedProcess& p,
                                                          const std::unordered_map<uint32_t, UsageSample>& samples) {
  auto it = samples.find(p.pid);
  if (it == samples.end()) return std::nullopt;
  // std::round takes halves away from zero.
  return ResourceUsageEntry{p.kind, p.id, p.pid, std::round(it->second.mem_mib * 10.0) / 10.0, it->second.cpu};
}

nlohmann::ordered_json serialize_resource_usage_entry(const ResourceUsageEntry& e) {
  nlohmann::ordered_json j;
  j["kind"] = e.kind;
  j["id"] = e.id;
  j["pid"] = e.pid;
  // Not-finite numbers have no JSON form; they are written as null.
  j["mem_mb"] = std::isfinite(e.mem_mb) ? nlohmann::ordered_json(e.mem_mb) : nlohmann::ordered_json(nullptr);
  j["cpu"] = std::isfinite(e.cpu) ? nlohmann::ordered_json(e.cpu) : nlohmann::ordered_json(nullptr);
  return j;
}

Result<nlohmann::ordered_json> resource_usage(AcpManager& acp, QuarnUiProcess& quarn) {
  std::vector<WatchedProcess> watched;
  {
    auto g = acp.lock();
    if (!g) return std::move(g).take_error();
    for (const auto& [id, session] : **g)
      if (session) watched.push_back({"agent", id, static_cast<uint32_t>(session->pid)});
  }
  {
    auto g = quarn.lock();
    if (g && **g) watched.push_back({"quarn-ui", "quarn", static_cast<uint32_t>((**g)->pid)});
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  if (watched.empty()) return answer;

  std::string pids;
  for (const auto& w : watched) {
    if (!pids.empty()) pids += ',';
    pids += std::to_string(w.pid);
  }
  SpawnOptions opts;
  opts.program = "ps";
  opts.args = {"-o", "pid=,rss=,pcpu=", "-p", pids};
  OutputBounds bounds;
  bounds.out = {(watched.size() + 1) * kPsLineBound, StreamBound::Past::Fail};
  bounds.err = {0, StreamBound::Past::KeepEnd};  // standard error is not looked at
  auto run = run_to_completion(std::move(opts), std::nullopt, Deadline::after(kPsDeadline), bounds);
  if (!run) return std::move(run).take_error();
  // Exit status and standard error are not looked at: ps fails when one of the
  // processes is gone, yet prints the lines of the others.
  auto samples = parse_ps_output(lossy_utf8(run->out));
  for (const auto& w : watched)
    if (auto e = usage_entry_for_process(w, samples)) answer.push_back(serialize_resource_usage_entry(*e));
  return answer;
}

}  // namespace nalvo
