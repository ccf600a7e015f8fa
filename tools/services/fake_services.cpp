#include "services/fake_services.hpp"

#include <chrono>

namespace quarvel::fake {

ServiceHost::ServiceHost() = default;

ServiceHost::~ServiceHost() { stop(); }

bool ServiceHost::start(int port) {
  if (port > 0) {
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  } else {
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) return false;
  // The socket already listens, so clients may connect before the thread runs.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop() before the loop runs would be lost and the join would hang: wait for it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_.is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server_.is_running();
}

void ServiceHost::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string ServiceHost::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

}  // namespace quarvel::fake
