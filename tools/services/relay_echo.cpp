/*
 * Records every request, then answers it with a JSON echo of itself or, when the query gives a
 * byte count, with a generated pattern body. handle() appends the parsed request to seen_ first,
 * then applies the header and status parameters, builds a BodyPlan from the rest and hands it to
 * httplib's content provider, which writes one piece per call and may pause, hold on a name or
 * break off. hold() and release() share released_names_ and holding_ under mutex_, and released_
 * wakes the waiters. A release stays in effect for every later hold of that name.
 */
#include "services/relay_echo.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <thread>

#include "common/hashes.hpp"

namespace quarvel::fake {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kDefaultChunk = 65'536;

std::string lower(std::string text) {
  // Each byte passes through unsigned char, so bytes above 127 never reach std::tolower as
  // negative values.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An absent parameter and any text std::stoull throws on (not a number, out of range) both give
// nullopt, so a malformed value acts as if it were not given; stoull stops at the first non-digit,
// so "12ms" reads as 12.
std::optional<std::uint64_t> number_param(const httplib::Request& request, const char* name) {
  if (!request.has_param(name)) return std::nullopt;
  try {
    return std::stoull(request.get_param_value(name));
  } catch (...) {
    return std::nullopt;
  }
}

EchoedRequest seen_of(const httplib::Request& request) {
  EchoedRequest seen;
  seen.method = request.method;
  seen.path = request.path;
  // The query is the raw text after the first '?' of the target, not decoded; without a '?' it
  // stays empty.
  if (auto mark = request.target.find('?'); mark != std::string::npos) seen.query = request.target.substr(mark + 1);
  for (const auto& [name, value] : request.headers) {
    // httplib adds these for its own bookkeeping; no client sent them.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    seen.headers.emplace_back(lower(name), value);
  }
  seen.body = request.body;
  return seen;
}

// When a header name repeats, only its first value in seen.headers goes into the JSON object; the
// body is Base64 so any bytes survive the JSON text.
std::string echo_body(const EchoedRequest& seen) {
  Json headers = Json::object();
  for (const auto& [name, value] : seen.headers) {
    if (!headers.contains(name)) headers[name] = value;
  }
  return Json{{"method", seen.method},
              {"path", seen.path},
              {"query", seen.query},
              {"headers", headers},
              {"body", base64_encode(seen.body)}}
      .dump();
}

// How a pattern body is written.
struct BodyPlan {
  std::uint64_t seed = 0;
  std::size_t chunk = kDefaultChunk;
  std::chrono::milliseconds pause{0};
  std::optional<std::string> hold;
  std::optional<std::size_t> hold_after;
  std::optional<std::size_t> break_after;
};

}  // namespace

// With seed 0 the body is the little-endian bytes of the counts 0, 1, 2, ...: offset 8 is byte 0
// of word 1, giving 1, and offset 10 is byte 2 of word 1, giving 0; the seed product wraps modulo
// 2^64.
unsigned char echo_pattern_byte(std::uint64_t seed, std::uint64_t offset) {
  // The little-endian 64-bit count of the 8-byte word, mixed with the seed.
  const std::uint64_t word = (offset / 8) ^ (seed * 0x9E3779B97F4A7C15ull);
  return static_cast<unsigned char>(word >> (8 * (offset % 8)));
}

// A linear scan with exact comparison that returns the first match, so the name must already be
// lower case.
std::string EchoedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

bool EchoedRequest::has_header(const std::string& name) const {
  return std::ranges::any_of(headers, [&](const auto& header) { return header.first == name; });
}

void RelayEcho::install(ServiceHost& host, const std::string& pattern) {
  // All five method registrations share this one lambda, which calls back into this object.
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
  host.server().Get(pattern, handler);
  host.server().Post(pattern, handler);
  host.server().Put(pattern, handler);
  host.server().Patch(pattern, handler);
  host.server().Delete(pattern, handler);
}

// The name is never removed from released_names_, so a later hold of it returns at once;
// notify_all wakes every waiter and each rechecks only its own name.
void RelayEcho::release(const std::string& name) {
  std::lock_guard lock(mutex_);
  released_names_.insert(name);
  released_.notify_all();
}

int RelayEcho::holding(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = holding_.find(name);
  return found == holding_.end() ? 0 : found->second;
}

std::vector<EchoedRequest> RelayEcho::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// holding_ counts the waiters per name for as long as each waits; wait_for gives up after
// kHoldLimit even when never released, and drops the mutex while waiting so release() can get in.
void RelayEcho::hold(const std::string& name) {
  std::unique_lock lock(mutex_);
  ++holding_[name];
  released_.wait_for(lock, kHoldLimit, [&] { return released_names_.contains(name); });
  --holding_[name];
}

void RelayEcho::handle(const httplib::Request& request, httplib::Response& response) {
  EchoedRequest seen = seen_of(request);
  {
    std::lock_guard lock(mutex_);
    // Recording comes before any hold, so requests() already shows a reply that is still held.
    seen_.push_back(seen);
  }
  for (std::size_t i = 0; i < request.get_param_value_count("header"); ++i) {
    // The field splits at its first colon and the value keeps everything after it, a leading space
    // included; a field without a colon is ignored.
    const std::string field = request.get_param_value("header", i);
    const auto colon = field.find(':');
    if (colon != std::string::npos) response.set_header(field.substr(0, colon), field.substr(colon + 1));
  }
  if (auto status = number_param(request, "status")) response.status = static_cast<int>(*status);

  BodyPlan plan;
  plan.seed = number_param(request, "seed").value_or(0);
  // chunk=0 is raised to 1 so every write makes progress.
  plan.chunk = std::max<std::size_t>(1, number_param(request, "chunk").value_or(kDefaultChunk));
  plan.pause = std::chrono::milliseconds(number_param(request, "pause").value_or(0));
  if (request.has_param("hold")) plan.hold = request.get_param_value("hold");
  if (auto after = number_param(request, "holdAfter")) plan.hold_after = *after;
  if (auto after = number_param(request, "breakAfter")) plan.break_after = *after;
  // Without holdAfter the hold happens here, before any status or header is sent, and blocks this
  // server thread.
  if (plan.hold && !plan.hold_after) hold(*plan.hold);

  auto size = number_param(request, "bytes");
  if (!size) {
    response.set_content(echo_body(seen), "application/json");
    return;
  }
  // httplib never finishes a provided body of no bytes.
  if (*size == 0) {
    response.set_content("", "application/octet-stream");
    return;
  }
  // The length is fixed at size up front; httplib calls the provider with the offset already
  // written, so each call writes the next piece.
  response.set_content_provider(
      *size, "application/octet-stream",
      [this, plan, size = *size, held = false](std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
        // The first call, at offset 0, never pauses.
        if (offset > 0 && plan.pause.count() > 0) std::this_thread::sleep_for(plan.pause);
        // held makes the hold fire once, at the first call whose offset is at or past holdAfter.
        if (plan.hold && plan.hold_after && !held && offset >= *plan.hold_after) {
          held = true;
          hold(*plan.hold);
        }
        // Returning false drops the connection in the middle of the body.
        if (plan.break_after && offset >= *plan.break_after) return false;
        std::size_t length = std::min<std::size_t>(plan.chunk, size - offset);
        // Until the hold fires, a piece is cut to end exactly at holdAfter: chunk 100 with
        // holdAfter 150 writes 100, then 50, then holds at offset 150.
        if (plan.hold_after && !held && offset < *plan.hold_after) {
          length = std::min<std::size_t>(length, *plan.hold_after - offset);
        }
        // A piece likewise stops at breakAfter, so exactly breakAfter bytes go out before the drop
        // when that is below the size.
        if (plan.break_after) length = std::min<std::size_t>(length, *plan.break_after - offset);
        std::string bytes(length, '\0');
        // Bytes are computed from their absolute offset, so the pieces join into one seamless
        // pattern.
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(echo_pattern_byte(plan.seed, offset + i));
        return sink.write(bytes.data(), bytes.size());
      });
}

void install_relay_echo(ServiceHost& host) {
  // One function-local static serves every host this is called for, so they all share one record
  // and one set of releases; paths must start with one of the listed segments, optionally followed
  // by a slash and more.
  static RelayEcho echo;
  echo.install(
      host, R"(/(agent|workspaces|workspace-invitations|me|token-usage|auth|connectors|favorites|user-directory|)"
            R"(derudav|uploads|api/(language-tutor|videos|courses|interactives|course-search|agent|catalog))(/.*)?)");
}

}  // namespace quarvel::fake
