/*
 * Runs one MCP session over HTTP for a tool listing or a tool call. Session::run posts initialize
 * without session headers, keeps the server's session id and accepted protocol version, then
 * request posts the initialized notification and the operation with both as headers, and close
 * ends the session with a DELETE. Each step returns an Attempt whose stopped and rerun flags tell
 * run whether to skip that DELETE. run_mcp_session builds one client and runs a second Session,
 * with reruns off, only when the first attempt asks for one.
 */
#include "local_agent/mcp/mcp_session.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "common/build_config.hpp"
#include "common/http_client.hpp"
#include "local_agent/mcp/mcp_endpoint.hpp"
#include "local_agent/mcp/mcp_reply.hpp"
#include "local_agent/mcp/mcp_results.hpp"
#include "local_agent/mcp/mcp_texts.hpp"
#include "local_agent/run/run_texts.hpp"

namespace quarvel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The version offered in initialize; the server may answer with any of kAcceptedVersions, and the
// answered one is what later requests carry.
constexpr std::string_view kProtocolVersion = "2025-11-25";
constexpr std::string_view kAcceptedVersions[] = {"2025-03-26", "2025-06-18", "2025-11-25"};
constexpr std::string_view kClientName = "quarvel-desktop";
constexpr std::string_view kAccept = "application/json, text/event-stream";
constexpr std::size_t kMaxSessionIdBytes = 512;
// Each reply is matched against its request's id by mcp_read_reply; a fresh Session reuses both
// ids because sessions share nothing.
constexpr std::int64_t kInitializeId = 1;
constexpr std::int64_t kOperationId = 2;

// How one attempt at a session ended.
struct Attempt {
  // With rerun set this holds an empty failure that is never returned: only a first attempt can
  // ask for a rerun, and run_mcp_session then replaces it.
  Result<Json> outcome;
  bool stopped = false;  // by cancel or the deadline: nothing more is sent
  bool rerun = false;    // the server ended the session: start anew
};

Attempt finished(Result<Json> outcome) { return Attempt{std::move(outcome)}; }
Attempt error(std::string_view text) { return Attempt{fail(std::string(text))}; }
Attempt halted(std::string_view text) { return Attempt{fail(std::string(text)), true}; }
Attempt rerun() { return Attempt{fail(std::string()), false, true}; }

// The session id as the server sent it: 1 to 512 visible ASCII characters.
bool is_session_id(std::string_view id) {
  // Space and control characters are refused, so the id can go back unchanged as a header value;
  // "ab 12" fails, as do empty ids and ids of 513 bytes.
  return !id.empty() && id.size() <= kMaxSessionIdBytes &&
         std::ranges::all_of(id, [](unsigned char c) { return c >= 0x21 && c <= 0x7e; });
}

bool is_success(int status) { return status >= 200 && status <= 299; }

bool is_accepted_version(const Json& result) {
  // run calls this before offers_tools, so later code may treat the result as an object.
  if (!result.is_object()) return false;
  const auto version = result.find("protocolVersion");
  if (version == result.end() || !version->is_string()) return false;
  return std::ranges::find(kAcceptedVersions, version->get_ref<const std::string&>()) != std::end(kAcceptedVersions);
}

// Any object under capabilities.tools counts, an empty {} included.
bool offers_tools(const Json& result) {
  const auto capabilities = result.find("capabilities");
  if (capabilities == result.end() || !capabilities->is_object()) return false;
  const auto tools = capabilities->find("tools");
  return tools != capabilities->end() && tools->is_object();
}

// The operation's params, or the text that refuses its arguments.
Result<Json> operation_params(McpOperation operation, const Json& arguments) {
  // A listing ignores every key but "cursor", and a call every key but "tool" and "arguments".
  if (operation == McpOperation::list) {
    const auto cursor = arguments.find("cursor");
    // No cursor asks for the first page with empty params; an empty cursor string is passed on as
    // given.
    if (cursor == arguments.end()) return Json::object();
    // A cursor of exactly 2,048 bytes is sent; one of 2,049 is refused before any request for the
    // operation goes out.
    if (!cursor->is_string() || cursor->get_ref<const std::string&>().size() > kMaxMcpCursorBytes) {
      return fail(std::string(mcp_text::kCursorInvalid));
    }
    return Json{{"cursor", *cursor}};
  }
  const auto tool = arguments.find("tool");
  if (tool == arguments.end() || !tool->is_string() || tool->get_ref<const std::string&>().empty() ||
      tool->get_ref<const std::string&>().size() > kMaxMcpToolNameBytes) {
    return fail(std::string(mcp_text::kToolNameInvalid));
  }
  const auto tool_arguments = arguments.find("arguments");
  // "arguments" is required even when the tool takes none; an empty object passes.
  if (tool_arguments == arguments.end() || !tool_arguments->is_object()) {
    return fail(std::string(mcp_text::kToolArgumentsInvalid));
  }
  return Json{{"name", *tool}, {"arguments", *tool_arguments}};
}

Json request_message(std::int64_t id, std::string_view method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

class Session {
 public:
  Session(const HttpClient& client, const Url& endpoint, const McpStop& stop, const McpLimits& limits)
      : client_(client), endpoint_(endpoint), stop_(stop), limits_(limits) {}

  // One attempt; `may_rerun` lets a 404 to the session's id ask for another.
  Attempt run(McpOperation operation, const Json& arguments, bool may_rerun) {
    // Checked before the first request, so a run already cancelled or past its deadline sends
    // nothing at all.
    if (auto stopped = stop_text()) return halted(*stopped);
    const Json initialize = request_message(
        kInitializeId, "initialize",
        Json{{"protocolVersion", kProtocolVersion},
             {"capabilities", Json::object()},
             {"clientInfo", {{"name", kClientName}, {"version", build::kVersion}}}});
    // Declared outside the block so the reply outlives the response object whose stream closes at
    // the block's end.
    McpReplyResult<Json> result = std::unexpected(McpReplyError{});
    {
      // Not in session: no version or id is known yet.
      auto opened = client_.open(post(initialize, false), stop_.cancel);
      if (!opened) return failed_unless_stopped(mcp_text::kUnreachable);
      if (!is_success(opened->status())) {
        // Example: a 503 gives the prefix, "503" and the closing bracket the prefix leaves open.
        return error(std::string(mcp_text::kConnectStatusPrefix) + std::to_string(opened->status()) + "）");
      }
      // The header is optional; without it no Mcp-Session-Id is sent later, close sends no DELETE
      // and a 404 is not taken as an ended session.
      if (auto id = opened->headers().get("mcp-session-id")) {
        // The id is refused before the reply body is read.
        if (!is_session_id(*id)) return error(mcp_text::kSessionIdInvalid);
        session_id_ = std::string(*id);
      }
      result = mcp_read_reply(*opened, kInitializeId, stop_.cancel, stop_.deadline);
    }  // a stream the server holds open after the reply is closed here
    if (!result) return failed_unless_stopped(result.error().text);
    if (!is_accepted_version(*result)) return error(mcp_text::kVersionUnsupported);
    // The version check above guarantees a string here; it is the value of every later
    // MCP-Protocol-Version header.
    version_ = (*result)["protocolVersion"].get<std::string>();

    Attempt attempt = request(operation, arguments, *result, may_rerun);
    // Every other outcome, errors from request included, still gets the DELETE.
    if (attempt.stopped || attempt.rerun) return attempt;  // no DELETE: the run stopped, or the server ended it
    close();
    return attempt;
  }

 private:
  // The steps after initialize: the notification, the operation, its result.
  Attempt request(McpOperation operation, const Json& arguments, const Json& initialized, bool may_rerun) {
    // Refused after initialize, so run still sends the DELETE.
    if (!offers_tools(initialized)) return error(mcp_text::kNoTools);
    if (auto stopped = stop_text()) return halted(*stopped);
    {
      // A notification has no id, so no reply is matched; only the status is looked at.
      auto notified =
          client_.open(post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, true), stop_.cancel);
      if (!notified) return failed_unless_stopped(mcp_text::kInitializeFailed);
      // may_rerun is false on the second attempt, so a second 404 there is an ordinary refusal.
      if (may_rerun && ended_by_server(notified->status())) return rerun();
      if (!is_success(notified->status())) return error(mcp_text::kInitializeRefused);
    }  // its body is never read
    // Arguments are checked only after the handshake; a refusal ends with its text, and run still
    // closes the session.
    auto params = operation_params(operation, arguments);
    if (!params) return finished(fail(std::move(params.error())));
    if (auto stopped = stop_text()) return halted(*stopped);
    // A listing may restart the session on a 404; a call gets no may_rerun at all.
    if (operation == McpOperation::list) return list(std::move(*params), may_rerun);
    return call(std::move(*params));
  }

  Attempt list(Json params, bool may_rerun) {
    auto opened = client_.open(post(request_message(kOperationId, "tools/list", std::move(params)), true), stop_.cancel);
    if (!opened) return failed_unless_stopped(mcp_text::kListUnreachable);
    if (may_rerun && ended_by_server(opened->status())) return rerun();
    // Example: a 500 gives the status prefix followed by "500".
    if (!is_success(opened->status())) {
      return error(std::string(mcp_text::kStatusPrefix) + std::to_string(opened->status()));
    }
    auto result = mcp_read_reply(*opened, kOperationId, stop_.cancel, stop_.deadline);
    if (!result) return failed_unless_stopped(result.error().text);
    return finished(shape_tool_listing(std::move(*result)));
  }

  // From here on the server may have run the tool: a failure, a cancel or the deadline leave
  // the outcome open; only a JSON-RPC error reply says it did not run.
  Attempt call(Json params) {
    // A string, since operation_params refused any other "tool".
    const std::string tool = params["name"];
    // Always the unconfirmed text, never the stop's; stopped is set only when a cancel or the
    // deadline is in force, which also skips the DELETE.
    auto unconfirmed = [this] { return Attempt{fail(std::string(mcp_text::kCallUnconfirmed)), stop_text().has_value()}; };
    auto opened = client_.open(post(request_message(kOperationId, "tools/call", std::move(params)), true), stop_.cancel);
    // Any failed open or non-2xx status, a 404 included, leaves the call unconfirmed: the server
    // may have run the tool.
    if (!opened || !is_success(opened->status())) return unconfirmed();
    auto result = mcp_read_reply(*opened, kOperationId, stop_.cancel, stop_.deadline);
    // Only an error reply from the server proves the tool did not run, so only then is its text
    // given.
    if (!result) return result.error().refused_by_server ? error(result.error().text) : unconfirmed();
    return finished(shape_tool_call(*result, tool));
  }

  // The DELETE that ends a session with an id; what it answers, or whether it fails, changes nothing.
  void close() {
    // Without an id there is no session to end.
    if (!session_id_) return;
    HttpRequest request("DELETE", endpoint_);
    request.headers = {{"Accept", std::string(kAccept)}};
    add_session_headers(request);
    // At most limits_.close, less when the deadline is near.
    request.timeout = bounded(limits_.close);
    (void)client_.open(std::move(request), stop_.cancel);  // the reply is dropped at its head
  }

  // in_session is false only for initialize.
  HttpRequest post(const Json& message, bool in_session) const {
    HttpRequest request("POST", endpoint_);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", std::string(kAccept)}};
    if (in_session) add_session_headers(request);
    request.body = write_json(message);
    request.timeout = bounded(limits_.request);
    return request;
  }

  void add_session_headers(HttpRequest& request) const {
    // run sets version_ before any in-session request or the DELETE goes out.
    request.headers.emplace_back("MCP-Protocol-Version", version_);
    if (session_id_) request.headers.emplace_back("Mcp-Session-Id", *session_id_);
  }

  // A request's own limit, cut to what is left before the deadline.
  std::chrono::milliseconds bounded(std::chrono::milliseconds limit) const {
    // With no deadline the request keeps its whole limit.
    if (stop_.deadline == SteadyClock::time_point::max()) return limit;
    // Rounding up keeps a sliver of time from becoming zero: 2,300.2 ms left with a 15,000 ms
    // limit gives 2,301 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stop_.deadline - SteadyClock::now());
    // A deadline already passed gives 0 rather than a negative value.
    return std::clamp(left, std::chrono::milliseconds(0), limit);
  }

  // The 404 of a server that ended the session the request named.
  bool ended_by_server(int status) const { return status == 404 && session_id_.has_value(); }

  // Cancel first, then the deadline.
  std::optional<std::string_view> stop_text() const {
    // Cancel wins when both hold.
    if (stop_.cancel.stop_requested()) return run_text::kStopped;
    // The default deadline, time_point::max(), is never reached.
    if (SteadyClock::now() >= stop_.deadline) return run_text::kTimedOut;
    return std::nullopt;
  }

  // A step failed: the stop's text instead when a cancel or the deadline ended it.
  Attempt failed_unless_stopped(std::string_view text) const {
    if (auto stopped = stop_text()) return halted(*stopped);
    return error(text);
  }

  // All four are references: a Session must not outlive its caller's client, endpoint, stop and
  // limits, which run_mcp_session meets by using it as a temporary.
  const HttpClient& client_;
  const Url& endpoint_;
  const McpStop& stop_;
  const McpLimits& limits_;
  std::string version_;
  // Empty until initialize's reply carries a valid id.
  std::optional<std::string> session_id_;
};

// The whole text must be a positive integer: "250" gives 250 ms; "", "0", "-5", "25ms" and " 25"
// give nothing.
std::optional<std::chrono::milliseconds> read_millis(std::string_view text) {
  long long value = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (problem != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

McpLimits mcp_session_limits() {
  McpLimits limits;
  // Only test builds read the environment; other builds always return the defaults.
  if constexpr (build::kTesting) {
    const char* given = std::getenv("QUARVEL_MCP_LIMITS_MS");
    if (given == nullptr) return limits;
    const std::string_view text(given);
    const auto first = text.find(',');
    // Example "100,200,50": commas at 3 and 7, parts "100", "200" and "50". With fewer than two
    // commas the defaults stay.
    const auto second = first == std::string_view::npos ? first : text.find(',', first + 1);
    if (second == std::string_view::npos) return limits;
    auto connect = read_millis(text.substr(0, first));
    auto request = read_millis(text.substr(first + 1, second - first - 1));
    auto close = read_millis(text.substr(second + 1));
    // One bad part keeps all three defaults; a third comma leaves "50,9" as the last part, which
    // fails.
    if (connect && request && close) limits = McpLimits{*connect, *request, *close};
  }
  return limits;
}

Result<Json> run_mcp_session(std::string_view endpoint_text, McpOperation operation, const Json& arguments,
                             const McpStop& stop, const McpLimits& limits) {
  auto endpoint = check_mcp_endpoint(endpoint_text);
  if (!endpoint) return fail(std::move(endpoint.error()));
  HttpClientOptions options = with_derudav_user_agent({});
  // These bound the client as a whole; each request also carries its own limit cut to the deadline
  // by bounded.
  options.connect_timeout = limits.connect;
  options.request_timeout = limits.request;
  options.follow_redirects = false;
  options.reuse_connections = false;  // a request that went out is never sent again by libcurl
  auto client = HttpClient::create(std::move(options));
  if (!client) return fail(std::string(mcp_text::kClientUnavailable));

  // At most two sessions run: the second cannot ask for a rerun, and run checks cancel and
  // deadline again before sending.
  Attempt attempt = Session(*client, *endpoint, stop, limits).run(operation, arguments, true);
  if (attempt.rerun) attempt = Session(*client, *endpoint, stop, limits).run(operation, arguments, false);
  return std::move(attempt.outcome);
}

}  // namespace quarvel
