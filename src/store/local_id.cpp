/*
 * Checks chat and turn ids: only text that is_lower_hyphenated_uuid accepts passes, and anything
 * else gives kLocalIdInvalid.
 */
#include "store/local_id.hpp"

#include <string>

#include "common/ids.hpp"

namespace quarvel {

Status check_local_id(std::string_view text) {
  if (!is_lower_hyphenated_uuid(text)) return fail(std::string(kLocalIdInvalid));
  return {};
}

}  // namespace quarvel
