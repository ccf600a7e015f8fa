/*
 * Serves canned HTTP answers on a loopback port from a background thread and keeps every raw
 * request for the test to inspect. The constructor binds a port the kernel chooses and starts
 * serve. The destructor signals an eventfd that serve and read_request both poll, then joins the
 * thread. Answers are picked by the request's index across all connections, the last one
 * repeating. requests_ is shared between the threads under mutex_.
 */
#include "support/raw_http_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace quarvel::test {
namespace {

// How long a partial request may stay silent before the read gives up.
constexpr int kReadWaitMs = 5000;

std::size_t content_length(const std::string& head) {
  // Header names compare without regard to case.
  std::string lower;
  for (char c : head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of "\r\ncontent-length:"; stoul skips the spaces after it.
  return std::stoul(head.substr(at + 17));
}

// Reads one request (head and body) or gives up after a few quiet seconds or when `stop_fd`
// is signalled.
std::string read_request(int fd, int stop_fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const auto head_end = data.find("\r\n\r\n");
    // The head passed keeps its last "\r\n", so every header line is preceded by one. Complete
    // when the whole head and body are in: a head ending at offset 100 with length 10 needs 114
    // bytes.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length(data.substr(0, head_end + 2))) {
      return data;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, kReadWaitMs) <= 0 || (fds[1].revents & POLLIN) != 0) return data;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

RawHttpListener::RawHttpListener(std::string answer) : answers_{std::move(answer)} { listen_on_loopback(); }

RawHttpListener::RawHttpListener(std::vector<std::string> keep_alive_answers)
    : answers_(std::move(keep_alive_answers)), keep_alive_(true) {
  // One empty answer keeps size() - 1 in answer_for valid; an empty answer also closes the
  // connection.
  if (answers_.empty()) answers_.emplace_back();
  listen_on_loopback();
}

void RawHttpListener::listen_on_loopback() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || stop_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, once every descriptor and the port are set.
  thread_ = std::thread([this] { serve(); });
}

RawHttpListener::~RawHttpListener() {
  const std::uint64_t one = 1;
  // Wakes serve, and read_request if it is waiting; the write's result is not used.
  if (write(stop_fd_, &one, sizeof one) < 0) {
  }
  thread_.join();
  close(listen_fd_);
  close(stop_fd_);
}

std::string RawHttpListener::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> RawHttpListener::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string RawHttpListener::answer_for(std::size_t request_index) const {
  // Indexes past the end get the last answer.
  return answers_[std::min(request_index, answers_.size() - 1)];
}

void RawHttpListener::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // One connection at a time: the clients tested here send one request after another.
    for (;;) {
      std::string request = read_request(client, stop_fd_);
      // Without keep-alive, even an empty request is recorded and answered once.
      if (request.empty() && keep_alive_) break;  // the client closed the connection
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(std::move(request));
      }
      const std::string answer = answer_for(index);
      for (std::size_t sent = 0; sent < answer.size();) {
        // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
        const ssize_t n = send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (!keep_alive_ || answer.empty()) break;
    }
    close(client);
  }
}

std::string raw_http_answer(const std::string& content_type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace quarvel::test
