/*
 * Checks and trims the prompt argument of an image request; every refusal returns the same rule
 * text.
 */
#include "local_agent/image/image_prompt.hpp"

#include "common/text.hpp"

namespace quarvel {

Result<std::string> check_image_prompt(const Json& arguments) {
  if (!arguments.is_object()) return fail(std::string(kImagePromptRule));
  const auto prompt = arguments.find("prompt");
  if (prompt == arguments.end() || !prompt->is_string()) return fail(std::string(kImagePromptRule));
  const std::string_view text = trim_white_space(prompt->get_ref<const std::string&>());
  // The limit applies after trimming, so a prompt of only white space is refused.
  if (text.empty() || count_chars(text) > kMaxImagePromptChars) return fail(std::string(kImagePromptRule));
  return std::string(text);
}

}  // namespace quarvel
