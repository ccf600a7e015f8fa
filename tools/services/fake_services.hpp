#pragma once
// The stand-in services share one loopback HTTP server; each service adds its
// routes. They implement what the core expects of the real ones, no more.
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace quarvel::fake {

// A running server on 127.0.0.1, on a port chosen by the system unless one is asked for.
class ServiceHost {
 public:
  ServiceHost();
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  httplib::Server& server() { return server_; }
  // Binds and starts serving on a thread; false when the port could not be bound.
  // Port 0: any free port.
  bool start(int port = 0);
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string base_url() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace quarvel::fake
