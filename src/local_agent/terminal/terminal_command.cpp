/*
 * Checks an exec_command call's arguments and builds the short forms that tool events show: a
 * clipped preview of the script and a summary of the command's result. check_terminal_command
 * rejects a missing, blank, oversized or invisibly marked command before it looks at the optional
 * timeout. summarize_terminal_result reuses clip_script_preview for the command and joins the
 * output streams into one byte-capped preview.
 */
#include "local_agent/terminal/terminal_command.hpp"

#include "common/text.hpp"

namespace quarvel {
namespace {

// Characters that hide or reorder what the user sees in the review card.
bool is_invisible(char32_t c) {
  // Tab, line feed and carriage return pass here; a carriage return that no line feed follows is
  // caught by the caller instead.
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  // Covers the C0 controls, DEL and the C1 controls, the zero-width and
  // left-to-right/right-to-left marks, the bidirectional embeddings, overrides and isolates, and
  // the byte order mark.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool has_invisible_characters(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // next_char moves pos past one whole decoded character, so at keeps its first byte for the
    // line feed test below.
    const std::size_t at = pos;
    const char32_t c = next_char(text, pos);
    if (is_invisible(c)) return true;
    // A carriage return passes only when a line feed is the very next byte: "a\r\nb" passes, while
    // "a\rb" or a trailing "\r" fails.
    if (c == U'\r' && (at + 1 >= text.size() || text[at + 1] != '\n')) return true;
  }
  return false;
}

// Gives null for a non-object or an absent key, so callers can test the member's type without
// checking that it exists.
Json member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? Json(nullptr) : *found;
}

}  // namespace

Result<TerminalRequest> check_terminal_command(const Json& arguments) {
  const Json command = member_or_null(arguments, "command");
  // The checks run in order, so a non-string gets kMissingCommand, and only a non-blank command is
  // measured against 65,536 bytes and then scanned character by character.
  if (!command.is_string()) return fail(std::string(terminal_text::kMissingCommand));
  const std::string& text = command.get_ref<const std::string&>();
  if (trim_white_space(text).empty()) return fail(std::string(terminal_text::kBlankCommand));
  if (text.size() > kMaxScriptBytes) return fail(std::string(terminal_text::kScriptTooLong));
  if (has_invisible_characters(text)) return fail(std::string(terminal_text::kInvisibleCharacters));

  // The timeout defaults to sixty seconds unless timeout_seconds is given.
  TerminalRequest request{text, 60};
  auto timeout = arguments.find("timeout_seconds");
  if (timeout != arguments.end()) {
    // Compared as JSON numbers, so a huge unsigned value cannot wrap into the range.
    if (!timeout->is_number_integer() || *timeout < 1 || *timeout > 120) {
      return fail(std::string(terminal_text::kBadTimeout));
    }
    // The value has passed the 1 to 120 check, so it fits uint32_t unchanged; for example, 120
    // stays 120.
    request.timeout_seconds = timeout->get<std::uint32_t>();
  }
  return request;
}

std::string clip_script_preview(std::string_view command) {
  if (command.size() <= kMaxScriptPreviewBytes) return std::string(command);
  // The head is cut at a character boundary within 4,096 bytes, and the note is appended after it,
  // so the result can run longer than 4,096 bytes.
  return std::string(prefix_bytes(command, kMaxScriptPreviewBytes)) + std::string(terminal_text::kPreviewCut);
}

TerminalSummary summarize_terminal_result(const Json& arguments, const Json& result) {
  const Json exit_code = member_or_null(result, "exitCode");
  // Only an integer exit code equal to 0 counts as success; a missing, null or non-integer code
  // gives "failed".
  const bool succeeded = exit_code.is_number_integer() && exit_code == 0;

  std::string combined;
  // Joins stdout and then stderr, skipping any that is absent or empty; a line feed goes between
  // them only when both have text.
  for (const char* stream : {"stdout", "stderr"}) {
    const Json text = member_or_null(result, stream);
    if (!text.is_string() || text.get_ref<const std::string&>().empty()) continue;
    if (!combined.empty()) combined += '\n';
    combined += text.get_ref<const std::string&>();
  }
  const std::string_view preview = prefix_bytes(combined, kMaxOutputPreviewBytes);
  const Json truncated = member_or_null(result, "truncated");
  // Cut when the result says it was truncated, or when the 2,048-byte preview dropped part of the
  // joined output, for example 3,000 bytes of output.
  const bool cut = (truncated.is_boolean() && truncated.get<bool>()) || preview.size() < combined.size();

  const Json command = member_or_null(arguments, "command");
  Json summary = {
      {"command", clip_script_preview(command.is_string() ? command.get_ref<const std::string&>() : std::string())},
      {"exitCode", exit_code},
      {"timedOut", member_or_null(result, "timedOut")},
      {"truncated", cut},
      {"preview", std::string(preview)},
  };
  return {succeeded ? "completed" : "failed", std::move(summary)};
}

}  // namespace quarvel
