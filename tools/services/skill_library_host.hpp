#pragma once
// The stand-in skill library: GET "/skill-library/NAME" answers the library skill files
// committed with the program (src/local_agent/skill_library/library), byte for byte, unless a
// test scripted another reply for NAME (a status, a body, a redirect, a stall).
#include <memory>

#include "services/fake_services.hpp"
#include "services/file_host.hpp"

namespace quarvel::fake {

inline constexpr const char* kSkillLibraryPath = "/skill-library/";

std::shared_ptr<FileHost> add_skill_library_host(ServiceHost& host);

}  // namespace quarvel::fake
