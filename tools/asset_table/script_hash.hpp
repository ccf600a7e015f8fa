#pragma once
#include <string>
#include <string_view>

namespace quarvel::asset_table {

// Files whose hashes the content security policy admits.
bool is_script_path(std::string_view table_path);

// "'sha256-" + Base64 of the SHA-256 digest + "'": 53 characters.
std::string sha256_policy_source(std::string_view bytes);

}  // namespace quarvel::asset_table
