/*
 * Parses the page's `request` argument into a WorkspaceRequest and checks it before anything is
 * registered or sent. RequestReader wraps the JSON object and turns each field problem into an
 * argument error that names the command. read_workspace_request stops at the first such problem.
 * check_workspace_request then applies the address, route, method, header and body-size rules, and
 * copy_reply_headers filters what the page sees of the reply.
 */
#include "workspace/relay_request.hpp"

#include <algorithm>
#include <array>

namespace quarvel {
namespace {

constexpr std::array<std::string_view, 8> kRequestKeys = {"id",   "path", "method", "headers",
                                                          "body", "site", "media",  "cloudChat"};
constexpr std::array<std::string_view, 4> kAllowedHeaders = {"accept", "content-type", "idempotency-key",
                                                             "last-event-id"};
constexpr std::array<std::string_view, 4> kCopiedReplyHeaders = {"content-type", "content-length",
                                                                 "content-disposition", "retry-after"};
constexpr std::array<std::string_view, 5> kRelayedMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};

class RequestReader {
 public:
  RequestReader(const Json& value, std::string_view command) : value_(value), command_(command) {}

  // A required field that is missing or not a string is an error; an empty string passes here and
  // is judged by the later checks.
  Result<std::string> text(std::string_view key) const {
    auto found = value_.find(key);
    if (found == value_.end()) return invalid("missing field `" + std::string(key) + "`");
    if (!found->is_string()) return invalid("`" + std::string(key) + "` must be a string");
    return found->get<std::string>();
  }

  // A missing key and an explicit null both give no value, so "body": null means no body.
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    auto found = value_.find(key);
    if (found == value_.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return invalid("`" + std::string(key) + "` must be a string or null");
    return std::optional<std::string>(found->get<std::string>());
  }

  // A missing flag reads as false, but null is an error because it is not a boolean.
  Result<bool> flag(std::string_view key) const {
    auto found = value_.find(key);
    if (found == value_.end()) return false;
    if (!found->is_boolean()) return invalid("`" + std::string(key) + "` must be a boolean");
    return found->get<bool>();
  }

  Result<RelayHeaders> headers() const {
    auto found = value_.find("headers");
    if (found == value_.end()) return invalid("missing field `headers`");
    if (!found->is_object()) return invalid("`headers` must be an object of strings");
    RelayHeaders headers;
    // Any non-string value rejects the whole object; names are kept as given, so their case is
    // judged later by check_request_headers.
    for (const auto& [name, value] : found->items()) {
      if (!value.is_string()) return invalid("`headers` must be an object of strings");
      headers.emplace_back(name, value.get<std::string>());
    }
    return headers;
  }

  Status only_known_keys() const {
    for (const auto& item : value_.items()) {
      if (std::ranges::find(kRequestKeys, item.key()) == kRequestKeys.end()) {
        return invalid("unknown field `" + item.key() + "`");
      }
    }
    return {};
  }

  std::unexpected<std::string> invalid(std::string_view problem) const {
    return fail("invalid args `request` for command `" + std::string(command_) + "`: " + std::string(problem));
  }

 private:
  const Json& value_;
  std::string_view command_;
};

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// C0 controls, DEL and the C1 controls U+0080 to U+009F (written C2 80 to C2 9F in UTF-8).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // A C2 lead byte followed by 80 to 9F is one C1 control, e.g. C2 85; a C2 that is the last
    // byte is not flagged.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Splits at every "/", including the leading one, whose empty first segment never matches;
// "/a/../b" fails on its third segment, while "/a/.b" and "/a..b" pass.
bool has_dot_segment(std::string_view pathname) {
  for (;;) {
    const auto slash = pathname.find('/');
    const std::string_view segment = pathname.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    pathname.remove_prefix(slash + 1);
  }
}

bool is_supported_address(const WorkspaceRequest& request) {
  // The id is half of the cancel key, so it must be 1 to 100 bytes of ASCII letters, digits, "-"
  // and "_".
  if (request.id.empty() || request.id.size() > kMaxRelayIdBytes || !std::ranges::all_of(request.id, is_id_char)) {
    return false;
  }
  if (request.path.size() > kMaxRelayPathBytes) return false;
  const std::string_view pathname = request.pathname();
  if (!pathname.starts_with('/') || pathname.starts_with("//")) return false;
  // Only the pathname is searched for "%", "\" and "#", so a percent-encoded query still passes;
  // control characters are checked below in the whole path, query included.
  if (pathname.find_first_of("%\\#") != std::string_view::npos) return false;
  if (has_dot_segment(pathname)) return false;
  return !has_control_character(request.path);
}

bool is_visible_ascii_or_tab(std::string_view value) {
  // Bytes 0x80 and above fail whether char is signed or unsigned, so any non-ASCII value is
  // dropped.
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

std::string_view WorkspaceRequest::pathname() const {
  return std::string_view(path).substr(0, std::string_view(path).find('?'));
}

Result<WorkspaceRequest> read_workspace_request(const Json& value, std::string_view command) {
  RequestReader reader(value, command);
  if (!value.is_object()) return reader.invalid("expected an object");
  // Unknown keys are reported before any missing or mistyped field; the fields are then read in
  // the order id, path, method, headers, body, site, media, cloudChat.
  if (auto known = reader.only_known_keys(); !known) return std::unexpected(known.error());
  WorkspaceRequest request;
  auto id = reader.text("id");
  if (!id) return std::unexpected(id.error());
  auto path = reader.text("path");
  if (!path) return std::unexpected(path.error());
  auto method = reader.text("method");
  if (!method) return std::unexpected(method.error());
  auto headers = reader.headers();
  if (!headers) return std::unexpected(headers.error());
  auto body = reader.optional_text("body");
  if (!body) return std::unexpected(body.error());
  auto site = reader.flag("site");
  if (!site) return std::unexpected(site.error());
  auto media = reader.flag("media");
  if (!media) return std::unexpected(media.error());
  auto cloud_chat = reader.flag("cloudChat");
  if (!cloud_chat) return std::unexpected(cloud_chat.error());
  return WorkspaceRequest{std::move(*id),      std::move(*path), std::move(*method),
                          std::move(*headers), std::move(*body), RouteFlags{*site, *media, *cloud_chat}};
}

Status check_workspace_request(const WorkspaceRequest& request) {
  if (!is_supported_address(request)) return fail(std::string(kRelayAddressUnsupported));
  const std::vector<std::string_view> segments = route_segments(request.pathname());
  if (!is_relayed_route(segments, request.pathname(), request.method, request.flags)) {
    return fail(std::string(kRelayRouteRefused));
  }
  if (request.method == "GET" && request.body) return fail(std::string(kRelayRouteRefused));
  // This check is needed after the route check because the workspace patterns admit any method;
  // e.g. a HEAD to "/workspaces" passes the route lists but stops here.
  if (std::ranges::find(kRelayedMethods, request.method) == kRelayedMethods.end()) {
    return fail(std::string(kRelayRouteRefused));
  }
  if (check_request_headers(request.headers)) return fail(std::string(kRelayHeaderInvalid));
  // The limit applies to the Base64 text: 24 MiB is 25,165,824 bytes, whose Base64 takes
  // 25,165,824 / 3 × 4 = 33,554,432 characters, with 8 to spare.
  if (request.body && request.body->size() > kMaxRelayBodyTextBytes) return fail(std::string(kRelayBodyTextTooLarge));
  return {};
}

bool check_request_headers(const RelayHeaders& headers) {
  return std::ranges::any_of(headers, [](const auto& header) {
    const auto& [name, value] = header;
    // Names must match the allow-list exactly, so "Accept" is refused while "accept" passes; a
    // value of 1,025 bytes or any CR or LF also refuses the request.
    return std::ranges::find(kAllowedHeaders, name) == kAllowedHeaders.end() ||
           value.size() > kMaxRelayHeaderValueBytes || value.find_first_of("\r\n") != std::string::npos;
  });
}

Json copy_reply_headers(const HttpHeaders& headers) {
  Json copied = Json::object();
  for (std::string_view name : kCopiedReplyHeaders) {
    auto value = headers.get(name);
    // A header that is absent or holds a byte outside tab and 0x20 to 0x7E is left out instead of
    // failing the reply.
    if (value && is_visible_ascii_or_tab(*value)) copied[std::string(name)] = std::string(*value);
  }
  return copied;
}

}  // namespace quarvel
