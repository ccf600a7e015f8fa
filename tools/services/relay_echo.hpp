#pragma once
// Stand-in for what the relayed routes answer, on the account service, the maker's web
// origin and the media host alike. By default a request is echoed as JSON:
//   {"method":..,"path":..,"query":..,"headers":{lower-case name: value},"body": Base64}
// Query parameters shape the reply instead (they never take part in the relay's route check):
//   status=N        answer with status N
//   bytes=N         a body of N pattern bytes (echo_pattern_byte; seed=S picks the pattern),
//                   "application/octet-stream" with its Content-Length
//   chunk=K         write the body K bytes at a time (default 65,536) ...
//   pause=MS        ... pausing MS milliseconds before every write but the first
//   hold=NAME       wait until release(NAME) (at most kHoldLimit) after holdAfter=K body
//                   bytes, or before the head when holdAfter is absent
//   breakAfter=K    drop the connection after K body bytes
//   header=NAME:VALUE  one more reply header (repeatable)
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/fake_services.hpp"

namespace quarvel::fake {

// Byte `offset` of the pattern body of `seed`: every byte depends on its position, so a
// lost, repeated or reordered byte shows.
unsigned char echo_pattern_byte(std::uint64_t seed, std::uint64_t offset);

struct EchoedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  std::string body;

  // The first value of a header (name in lower case), or "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class RelayEcho {
 public:
  static constexpr std::chrono::seconds kHoldLimit{30};

  // Answers GET, POST, PUT, PATCH and DELETE on paths matching `pattern` (a regular
  // expression). This object must outlive the host's serving.
  void install(ServiceHost& host, const std::string& pattern = ".*");

  // Lets every reply held under NAME go on, now and from now on.
  void release(const std::string& name);
  // Replies waiting under NAME right now.
  int holding(const std::string& name) const;
  // Every request so far, in order of arrival.
  std::vector<EchoedRequest> requests() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void hold(const std::string& name);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> released_names_;  // guarded by mutex_
  std::map<std::string, int> holding_;    // guarded by mutex_
  std::vector<EchoedRequest> seen_;       // guarded by mutex_
};

// The program's own instance on the paths the relay forwards.
void install_relay_echo(ServiceHost& host);

}  // namespace quarvel::fake
