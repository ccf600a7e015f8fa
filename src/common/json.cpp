#include "common/json.hpp"

#include <set>
#include <vector>

namespace quarvel {
namespace {

// Tracks nesting and duplicate keys while the parser runs; the parser itself is
// iterative, so a deep text cannot exhaust the stack before we refuse it.
class ReadGuard {
 public:
  explicit ReadGuard(const JsonReadOptions& options) : options_(options) {}

  bool on_event(int depth, Json::parse_event_t event, const Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (static_cast<std::size_t>(depth) + 1 > options_.max_depth) too_deep_ = true;
        keys_.emplace_back();
        break;
      case E::object_end:
      case E::array_end:
        if (!keys_.empty()) keys_.pop_back();
        break;
      case E::key:
        if (!options_.allow_duplicate_keys && !keys_.empty() && parsed.is_string() &&
            !keys_.back().insert(parsed.get_ref<const std::string&>()).second) {
          duplicate_ = true;
        }
        break;
      case E::value:
        break;
    }
    return true;
  }

  bool too_deep() const { return too_deep_; }
  bool duplicate() const { return duplicate_; }

 private:
  const JsonReadOptions& options_;
  std::vector<std::set<std::string>> keys_;
  bool too_deep_ = false;
  bool duplicate_ = false;
};

}  // namespace

Result<Json> parse_json(std::string_view text, const JsonReadOptions& options) {
  // The parser would skip a byte-order mark; it is not white space, so refuse it.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON");
  ReadGuard guard(options);
  Json::parser_callback_t callback = [&guard](int depth, Json::parse_event_t event, Json& parsed) {
    return guard.on_event(depth, event, parsed);
  };
  Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (guard.too_deep()) return fail("JSON nests arrays and objects too deeply");
  if (value.is_discarded()) return fail("invalid JSON");
  if (guard.duplicate()) return fail("JSON object has a duplicate key");
  return value;
}

std::string write_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::size_t json_depth(const Json& value) {
  // Iterative so that a deep value cannot overflow the stack.
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace quarvel
