#pragma once
// The stand-in account service's fixed demo accounts (listed in README.md), and
// the rules it applies to what a sign-in form sends.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvel::fake {

struct DemoUser {
  std::string id;
  std::string phone;     // 11 digits
  std::string nickname;
  std::string code;      // the SMS code the stand-in "sends" to this phone
  // None: the account has no password yet, so its first code sign-in asks for one.
  std::optional<std::string> password;
};

const std::vector<DemoUser>& demo_users();

// 11 ASCII digits.
bool is_phone(std::string_view text);
// 8 to 64 bytes with at least one ASCII letter and one digit.
bool is_acceptable_password(std::string_view text);
// "138****0001"
std::string masked_phone(std::string_view phone);

// The first of `names` that the object holds as a string (a number is taken as its
// decimal text); nullopt when none does. Forms name their fields differently, so the
// stand-in accepts each field under a few plausible names.
std::optional<std::string> text_field(const nlohmann::json& body, std::initializer_list<const char*> names);

}  // namespace quarvel::fake
