#pragma once
// The stand-in update host: answers GET "/linux-x86_64/NAME" (the release manifest
// "latest.json" and the packages beside it) with what a test set for NAME, else with
// the file NAME of its release folder, else 404. In "latest.json", "{{base}}" becomes
// this host's base URL ("http://127.0.0.1:PORT/").
#include <memory>

#include "services/fake_services.hpp"
#include "services/file_host.hpp"

namespace quarvel::fake {

using UpdateReply = FileReply;
using SeenUpdateRequest = SeenFileRequest;
using UpdateHost = FileHost;

// Adds the update host's routes. QUARVEL_FAKE_UPDATE_DIR, when set, names its release folder.
std::shared_ptr<UpdateHost> add_update_host(ServiceHost& host);

}  // namespace quarvel::fake
