/*
 * Builds URLs on the account service, the web origin or the model gateway. The web and gateway
 * bases are read through configured_address from a build constant and an environment name. Only
 * the gateway base goes through check_service_base, and every joined result must stay on its
 * base's origin.
 */
#include "auth/service_url.hpp"

#include "auth/service_base.hpp"
#include "common/build_config.hpp"
#include "common/service_address.hpp"

namespace quarvel {

Result<Url> web_origin() {
  auto parsed = Url::parse(configured_address(build::kWebOrigin, "QUARVEL_WEB_ORIGIN"));
  if (!parsed) return fail(std::string(kWorkspaceUrlInvalid));
  return parsed;
}

Result<Url> media_origin() {
  // Unlike the other two bases, a parse error passes through here with its own text.
  return Url::parse(configured_address(build::kMediaOrigin, "QUARVEL_MEDIA_ORIGIN"));
}

Result<Url> model_gateway_base() {
  auto checked = check_service_base(configured_address(build::kGatewayBase, "QUARVEL_GATEWAY_BASE"));
  if (!checked) return fail(std::string(kWorkspaceUrlInvalid));
  return checked;
}

Result<Url> service_url(const AuthState& auth, std::string_view path, ServiceOrigin origin) {
  Result<Url> base = origin == ServiceOrigin::web             ? web_origin()
                     : origin == ServiceOrigin::model_gateway ? model_gateway_base()
                                                              : Result<Url>(auth.service_base);
  if (!base) return base;
  auto joined = base->join(path);
  if (!joined) return fail(std::string(kWorkspaceUrlInvalid));
  // A path such as "//elsewhere/x" or a full URL would resolve onto another host; the origin
  // comparison refuses it.
  if (!joined->same_origin(*base)) return fail(std::string(kCrossSiteRefused));
  return joined;
}

}  // namespace quarvel
