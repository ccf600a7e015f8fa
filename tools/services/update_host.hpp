#pragma once
// The stand-in update host: answers GET "/linux-x86_64/NAME" (the release manifest
// "latest.json" and the packages beside it) with what a test set for NAME, else with
// the file NAME of its release folder, else 404.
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

struct UpdateReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // such as Location
  bool content_length = true;   // false: chunked, without Content-Length
  std::size_t chunk_bytes = 0;  // body bytes per write; 0: all at once
  std::chrono::milliseconds chunk_pause{0};  // before every write but the first
  // Sends this many body bytes, then waits until release_holds() (at most a few seconds).
  std::optional<std::size_t> hold_after_bytes;
  // Drops the connection after this many body bytes.
  std::optional<std::size_t> break_after_bytes;
};

struct SeenUpdateRequest {
  std::string name;
  std::string accept;
  std::string cache_control;
  std::string user_agent;
};

class UpdateHost {
 public:
  // Later requests for NAME get this reply.
  void serve(const std::string& name, UpdateReply reply);
  // Files of this folder answer names nothing was set for. In "latest.json", "{{base}}"
  // becomes this host's base URL ("http://127.0.0.1:PORT/").
  void serve_folder(std::filesystem::path folder);

  // Lets every held reply go on, now and from now on.
  void release_holds();
  // Replies waiting at a hold right now.
  int holding() const;
  // Every request so far, in order of arrival.
  std::vector<SeenUpdateRequest> requests() const;

  void handle(const httplib::Request& request, httplib::Response& response);

 private:
  // Waits until released or the limit passes, so a forgotten hold cannot hang a test.
  void wait_for_release();
  std::optional<UpdateReply> from_folder(const std::string& name, const std::string& base) const;

  static constexpr std::chrono::seconds kHoldLimit{5};

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, UpdateReply> replies_;  // guarded by mutex_
  std::optional<std::filesystem::path> folder_;  // guarded by mutex_
  std::vector<SeenUpdateRequest> seen_;                // guarded by mutex_
  bool holds_released_ = false;                  // guarded by mutex_
  int holding_ = 0;                              // guarded by mutex_
};

// Adds the update host's routes. QUARVEL_FAKE_UPDATE_DIR, when set, names its release folder.
std::shared_ptr<UpdateHost> add_update_host(ServiceHost& host);

}  // namespace quarvel::fake
