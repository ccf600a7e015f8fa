#include "services/service_registry.hpp"

namespace quarvel::fake {

void register_all_services(ServiceHost& host) {
  // Each stand-in service adds its routes here.
  host.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true}", "application/json");
  });
}

}  // namespace quarvel::fake
