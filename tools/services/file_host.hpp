#pragma once
// A stand-in that serves files by name: what a test set for NAME (a status, a body, its
// pace, holds and breaks), else the file NAME of its folder, else 404. The update host and
// the skill library are two of them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/fake_services.hpp"

namespace quarvel::fake {

// Every member has its default, so a reply may name only what it changes.
struct FileReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers{};  // such as Location
  bool content_length = true;   // false: chunked, without Content-Length
  std::size_t chunk_bytes = 0;  // body bytes per write; 0: all at once
  std::chrono::milliseconds chunk_pause{0};  // before every write but the first
  // Sends this many body bytes, then waits until release_holds() (at most a few seconds).
  std::optional<std::size_t> hold_after_bytes{};
  // Drops the connection after this many body bytes.
  std::optional<std::size_t> break_after_bytes{};
};

struct SeenFileRequest {
  std::string name;
  std::string accept;
  std::string cache_control;
  std::string user_agent;
};

class FileHost {
 public:
  // `manifest`: the one file name whose text has "{{base}}" replaced by this host's base URL
  // and is served as JSON; empty: none.
  explicit FileHost(std::string manifest = {}) : manifest_(std::move(manifest)) {}

  // Later requests for NAME get this reply.
  void serve(const std::string& name, FileReply reply);
  // Files of this folder answer names nothing was set for.
  void serve_folder(std::filesystem::path folder);

  // Lets every held reply go on, now and from now on.
  void release_holds();
  // Replies waiting at a hold right now.
  int holding() const;
  // Every request so far, in order of arrival.
  std::vector<SeenFileRequest> requests() const;

  void handle(const httplib::Request& request, httplib::Response& response);

 private:
  // Waits until released or the limit passes, so a forgotten hold cannot hang a test.
  void wait_for_release();
  std::optional<FileReply> from_folder(const std::string& name, const std::string& base) const;

  static constexpr std::chrono::seconds kHoldLimit{5};

  const std::string manifest_;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, FileReply> replies_;  // guarded by mutex_
  std::optional<std::filesystem::path> folder_;  // guarded by mutex_
  std::vector<SeenFileRequest> seen_;                // guarded by mutex_
  bool holds_released_ = false;                  // guarded by mutex_
  int holding_ = 0;                              // guarded by mutex_
};

// Answers GET on ROUTE_PREFIX + NAME ("/" + name segment) from a new file host.
std::shared_ptr<FileHost> add_file_host(ServiceHost& host, const std::string& route_prefix,
                                        std::string manifest = {});

}  // namespace quarvel::fake
