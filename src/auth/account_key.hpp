#pragma once
// Names derived from the service base: each account's folder and the credential entry.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/url.hpp"

namespace quarvel {

// sha256_hex of the base address text, "|" and the user id: the account's folder name.
std::string account_key(std::string_view service_base_text, std::string_view user_id);

// sha256_hex of the profile folder, "|" and the base address text: the credential entry's
// account name, so every profile folder and service base keep their own session. The
// folder is hashed as its raw bytes: for a UTF-8 path that is its displayed text, and two
// folders whose names are not UTF-8 never collapse into one name.
std::string credential_account_name(const std::filesystem::path& profile_dir, const Url& service_base);

}  // namespace quarvel
