#pragma once
#include "services/fake_services.hpp"

namespace quarvel::fake {

// Adds every stand-in service's routes to the host.
void register_all_services(ServiceHost& host);

}  // namespace quarvel::fake
