#pragma once
// The names of the host's events, each written once. Every event goes to every
// listener of the page (and the headless bridge prints each one). The page
// listens to all but two: `auth:login-log` (the sign-in program's other lines)
// and `agent:started` (a terminal session began) are announced for listeners
// outside the page, such as a tool driving the bridge.
#include <string_view>

namespace nalvo::events {

// An agent's output line, a line of its standard error, and its end
// ({id, payload}).
inline constexpr std::string_view kAcpMessage = "acp:message";
inline constexpr std::string_view kAcpStderr = "acp:stderr";
inline constexpr std::string_view kAcpExit = "acp:exit";
// An output line over the cap, not delivered, in its place among the lines:
// {id, payload: {bytes, jsonBytes, limit, idJson?, methodJson?}}, the last two
// the JSON texts of its message's "id" and "method" when they were found.
inline constexpr std::string_view kAcpSkipped = "acp:skipped";

// The sign-in program: started {bin}, an address to open {url}, any other line
// {line}, ended well {code}, failed {message}.
inline constexpr std::string_view kLoginStarted = "auth:login-started";
inline constexpr std::string_view kLoginUrl = "auth:login-url";
inline constexpr std::string_view kLoginLog = "auth:login-log";
inline constexpr std::string_view kLoginFinished = "auth:login-finished";
inline constexpr std::string_view kLoginFailed = "auth:login-failed";

// A terminal session's output, its end, and its start ({id, content}).
inline constexpr std::string_view kPtyData = "pty:data";
inline constexpr std::string_view kPtyExit = "pty:exit";
inline constexpr std::string_view kAgentStarted = "agent:started";

}  // namespace nalvo::events
