/*
 * Serves GET requests for a file name: first the reply a test scripted for that name, then a file
 * of the configured folder, else 404. Each request is logged under the mutex before any lookup,
 * and the reply is copied out so a later serve() cannot change a response already being sent. The
 * body goes out through an httplib content provider that the server calls again and again with a
 * growing offset. next_write sizes each write so it stops exactly at a hold or break point, and
 * wait_for_release parks the provider thread at the hold until release_holds() or the time limit.
 */
#include "services/file_host.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>


namespace quarvel::fake {
namespace {

// Allows only letters, digits, '.', '_' and '-', with no leading dot, so the name can hold no path
// separator and joining it to the folder names an entry directly inside it.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name.front() != '.' && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again; "{{base}}a{{base}}" becomes two copies of `to` around "a".
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// How much of the body one write sends, starting at offset: a chunk, cut at a hold or a break.
std::size_t next_write(const FileReply& reply, std::size_t offset, bool held) {
  // Example: a 100-byte body with chunk_bytes 30 and a hold at 50 gives 30 at offset 0 and then
  // min(70, 30, 20) = 20 at offset 30, so the write ends exactly at the hold.
  std::size_t size = reply.body.size() - offset;
  if (reply.chunk_bytes > 0) size = std::min(size, reply.chunk_bytes);
  if (reply.hold_after_bytes && !held && offset < *reply.hold_after_bytes) {
    size = std::min(size, *reply.hold_after_bytes - offset);
  }
  // Capping at the break lets the next call start exactly at the break offset, where write_some
  // stops the response.
  if (reply.break_after_bytes && offset < *reply.break_after_bytes) {
    size = std::min(size, *reply.break_after_bytes - offset);
  }
  return size;
}

}  // namespace

void FileHost::serve(const std::string& name, FileReply reply) {
  std::lock_guard lock(mutex_);
  replies_[name] = std::move(reply);
}

void FileHost::serve_folder(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
}

void FileHost::release_holds() {
  std::lock_guard lock(mutex_);
  // The flag is never cleared, so every hold reached after this call passes at once.
  holds_released_ = true;
  released_.notify_all();
}

int FileHost::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}

std::vector<SeenFileRequest> FileHost::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void FileHost::wait_for_release() {
  std::unique_lock lock(mutex_);
  // Counted while waiting, so a test can poll holding() to learn that a response has reached its
  // hold. After kHoldLimit the wait returns even without a release.
  ++holding_;
  released_.wait_for(lock, kHoldLimit, [&] { return holds_released_; });
  --holding_;
}

std::optional<FileReply> FileHost::from_folder(const std::string& name, const std::string& base) const {
  std::optional<std::filesystem::path> folder;
  {
    // Only the folder is copied under the lock, so reading the file does not block other requests.
    std::lock_guard lock(mutex_);
    folder = folder_;
  }
  if (!folder || !is_plain_name(name)) return std::nullopt;
  std::ifstream file(*folder / name, std::ios::binary);
  if (!file) return std::nullopt;
  FileReply reply;
  reply.body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // Only the named manifest gets the substitution and the JSON type; other files keep the
  // octet-stream default.
  if (!manifest_.empty() && name == manifest_) {
    replace_all(reply.body, "{{base}}", base);
    reply.content_type = "application/json";
  }
  return reply;
}

void FileHost::handle(const httplib::Request& request, httplib::Response& response) {
  // Group 1 is the single path segment captured by the route that add_file_host registers.
  const std::string name = request.matches[1];
  std::optional<FileReply> found;
  {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so requests that end in 404 also appear in requests().
    seen_.push_back(SeenFileRequest{name, request.get_header_value("Accept"), request.get_header_value("Cache-Control"),
                                request.get_header_value("User-Agent")});
    if (auto it = replies_.find(name); it != replies_.end()) found = it->second;
  }
  // The base comes from the request's Host header, so substituted URLs point at the address the
  // client actually used.
  if (!found) found = from_folder(name, "http://" + request.get_header_value("Host") + "/");
  if (!found) {
    response.status = 404;
    return;
  }

  // The provider lambdas run after handle() returns, so they share ownership of the reply instead
  // of referring to a local.
  auto reply = std::make_shared<const FileReply>(std::move(*found));
  response.status = reply->status;
  for (const auto& [header, value] : reply->headers) response.set_header(header.c_str(), value);
  // Without a body or a hold, no provider is set and the response is just status and headers. A
  // hold still needs the provider, even for an empty body.
  if (reply->body.empty() && !reply->hold_after_bytes) return;

  // One write per call; the hold comes once, when the offset reaches it.
  auto held = std::make_shared<bool>(false);
  auto write_some = [this, reply, held](std::size_t offset, httplib::DataSink& sink) {
    // At the break offset the provider returns false, which ends the response before the full body
    // is sent.
    if (reply->break_after_bytes && offset >= *reply->break_after_bytes) return false;
    if (reply->hold_after_bytes && !*held && offset >= *reply->hold_after_bytes) {
      wait_for_release();
      *held = true;
    }
    if (offset > 0 && reply->chunk_pause.count() > 0) std::this_thread::sleep_for(reply->chunk_pause);
    const std::size_t size = next_write(*reply, offset, *held);
    if (size > 0 && !sink.write(reply->body.data() + offset, size)) return false;
    // With Content-Length the server stops once the stated size is written, so done() is needed
    // only to end the chunked form.
    if (offset + size == reply->body.size() && !reply->content_length) sink.done();
    return true;
  };
  if (reply->content_length) {
    response.set_content_provider(
        reply->body.size(), reply->content_type,
        [write_some](std::size_t offset, std::size_t, httplib::DataSink& sink) { return write_some(offset, sink); });
  } else {
    response.set_chunked_content_provider(reply->content_type, write_some);
  }
}

// The route handler holds a shared pointer to the host, which keeps it alive while the server
// holds the route. The returned pointer lets the test script replies.
std::shared_ptr<FileHost> add_file_host(ServiceHost& host, const std::string& route_prefix, std::string manifest) {
  auto files = std::make_shared<FileHost>(std::move(manifest));
  host.server().Get(route_prefix + "/([^/]+)", [files](const httplib::Request& request, httplib::Response& response) {
    files->handle(request, response);
  });
  return files;
}

}  // namespace quarvel::fake
