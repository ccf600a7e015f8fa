#include "auth/sign_in_code.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "auth/service_request.hpp"
#include "auth/sign_in_texts.hpp"

namespace quarvel {
namespace {

constexpr std::chrono::seconds kCodeTimeout{15};
constexpr std::size_t kPhoneDigits = 11;

}  // namespace

bool is_phone_number(std::string_view phone) {
  return phone.size() == kPhoneDigits && std::ranges::all_of(phone, [](char c) { return c >= '0' && c <= '9'; });
}

Result<Json> request_challenge(const AuthState& auth, std::string_view phone, std::string_view purpose) {
  // Both checks make the query safe to build as text: digits and one of two fixed words.
  if (!is_phone_number(phone) || (purpose != "login" && purpose != "reset-password")) {
    return fail(std::string(kPhoneInvalid));
  }
  const std::string path =
      "/auth/captcha/challenge?phone=" + std::string(phone) + "&purpose=" + std::string(purpose);
  // A cookie the reply sets is not this exchange's business.
  auto reply = service_request(auth, ServiceMethod::get, path, std::nullopt, std::nullopt, kCodeTimeout);
  if (!reply) return fail(reply.error());
  return std::move(reply->value);
}

Status send_sign_in_code(const AuthState& auth, const Json& body) {
  if (write_json(body).size() > kCodeRequestLimit) return fail(std::string(kCodeRequestTooLong));
  auto reply = service_request(auth, ServiceMethod::post, "/auth/send-code", body, std::nullopt, kCodeTimeout);
  if (!reply) return fail(reply.error());
  return {};
}

}  // namespace quarvel
