/*
 * Wraps an asset table as the shell's asset provider. Each request is answered by the serving
 * rule, and HTML answers get fresh nonces and the completed content security policy.
 */
#include "main/page_assets.hpp"

#include "main/frontend_assets.hpp"
#include "main/page_policy.hpp"

namespace quarvel {

AssetProvider embedded_page_assets(const AssetTable& table, std::string policy) {
  // The table is captured by reference, so it must outlive the provider, while the policy is moved
  // into the lambda.
  return [&table, policy = std::move(policy)](std::string_view request_path) -> Result<AssetResponse> {
    auto served = serve_asset_request(table, request_path);
    if (!served) return fail("not found: " + std::string(request_path));
    AssetResponse response{std::move(served->bytes), std::string(served->content_type), {}};
    if (!served->is_html) return response;
    auto page = complete_page_policy(policy, table.script_hashes, std::move(response.bytes));
    if (!page) return fail(page.error());
    response.bytes = std::move(page->html);
    response.content_security_policy = std::move(page->policy);
    return response;
  };
}

}  // namespace quarvel
