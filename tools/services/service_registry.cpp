#include "services/service_registry.hpp"

#include "services/account_service.hpp"
#include "services/model_gateway.hpp"
#include "services/relay_echo.hpp"
#include "services/skill_library_host.hpp"
#include "services/update_host.hpp"

namespace quarvel::fake {

void register_all_services(ServiceHost& host) {
  // Each stand-in service adds its routes here.
  install_account_service(host);
  add_update_host(host);
  add_model_gateway(host);
  add_skill_library_host(host);
  // Last: the relayed routes the services above do not answer themselves.
  install_relay_echo(host);
  host.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true}", "application/json");
  });
}

}  // namespace quarvel::fake
