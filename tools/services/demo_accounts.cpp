/*
 * Defines the fixed demo accounts and the checks the account service applies to form input: phone
 * format, password strength, phone masking and lenient field lookup. demo_users builds its list
 * once; the other functions hold no state.
 */
#include "services/demo_accounts.hpp"

#include <algorithm>

namespace quarvel::fake {

const std::vector<DemoUser>& demo_users() {
  static const std::vector<DemoUser> users = {
      {"demo-learner", "13800000001", "演示学习者", "246810", "Quarvel2024"},
      {"demo-newcomer", "13800000002", "新同学", "135790", std::nullopt},
  };
  return users;
}

bool is_phone(std::string_view text) {
  // ASCII digits only, so "+86" prefixes, spaces and dashes all fail.
  return text.size() == 11 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_acceptable_password(std::string_view text) {
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The size counts bytes, so each multibyte character counts more than once toward the 8 and 64
  // limits.
  return text.size() >= 8 && text.size() <= 64 && std::ranges::any_of(text, is_letter) &&
         std::ranges::any_of(text, is_digit);
}

std::string masked_phone(std::string_view phone) {
  // Any phone that is not 11 bytes is returned unmasked.
  if (phone.size() != 11) return std::string(phone);
  // Example: "13800000001" becomes "138****0001", keeping bytes 0 to 2 and 7 to 10.
  return std::string(phone.substr(0, 3)) + "****" + std::string(phone.substr(7));
}

std::optional<std::string> text_field(const nlohmann::json& body, std::initializer_list<const char*> names) {
  if (!body.is_object()) return std::nullopt;
  for (const char* name : names) {
    auto found = body.find(name);
    if (found == body.end()) continue;
    if (found->is_string()) return found->get<std::string>();
    // Example: {"code":123456} gives "123456". Floats, booleans and other types are skipped, and
    // the next name is tried.
    if (found->is_number_integer()) return std::to_string(found->get<long long>());
  }
  return std::nullopt;
}

}  // namespace quarvel::fake
