#include "services/fake_services.hpp"

namespace quarvel::fake {

ServiceHost::ServiceHost() = default;

ServiceHost::~ServiceHost() { stop(); }

bool ServiceHost::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  // The socket already listens, so clients may connect before the thread runs.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  return true;
}

void ServiceHost::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string ServiceHost::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

}  // namespace quarvel::fake
