#pragma once
// A loopback listener that speaks raw bytes, for what an HTTP library hides: it keeps each
// request exactly as it arrived (head and, by Content-Length, body) and answers every
// connection with fixed bytes, or closes it at once without a word.
//
// With a list of answers it keeps each connection open instead: the n-th request that
// arrives, on whichever connection, gets the n-th answer (the last one once the list is used
// up), and an empty answer closes that connection without a word.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::test {

class RawHttpListener {
 public:
  // An empty answer closes each connection as soon as its request has arrived.
  explicit RawHttpListener(std::string answer);
  explicit RawHttpListener(std::vector<std::string> keep_alive_answers);
  ~RawHttpListener();
  RawHttpListener(const RawHttpListener&) = delete;
  RawHttpListener& operator=(const RawHttpListener&) = delete;

  // "http://127.0.0.1:PORT/"
  std::string base_url() const;
  // Every request so far, as received.
  std::vector<std::string> requests() const;

 private:
  void listen_on_loopback();
  void serve();
  // The answer to the request just recorded; empty closes the connection.
  std::string answer_for(std::size_t request_index) const;

  std::vector<std::string> answers_;
  bool keep_alive_ = false;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that ends the serving thread
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::thread thread_;
};

// "HTTP/1.1 200 OK" with the given content type, a Content-Length and the body.
std::string raw_http_answer(const std::string& content_type, const std::string& body);

}  // namespace quarvel::test
