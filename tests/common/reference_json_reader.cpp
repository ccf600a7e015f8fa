#include "reference_json_reader.hpp"

#include <vector>

namespace quarvel::test {
namespace {

// Builds the value from the parser's events. The parser is iterative and stops as soon
// as a handler answers false, so a text nested too deeply is refused at its first level
// past the limit: nothing deeper is read, and memory stays proportional to what was read.
class BoundedBuilder {
 public:
  BoundedBuilder(const JsonReadOptions& options, Json& root) : options_(options), root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(Json(value)); }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }  // no JSON text produces one

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    // Refused at the end, so that a text that is broken later still reads as invalid.
    if (!options_.allow_duplicate_keys && open_.back()->contains(name)) duplicate_ = true;
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool too_deep() const { return too_deep_; }
  bool duplicate() const { return duplicate_; }

 private:
  // Places the value in the container being read (or as the whole value); where it went.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    Json& slot = container[key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& empty) {
    if (open_.size() + 1 > options_.max_depth) {
      too_deep_ = true;
      return false;
    }
    // A container is only written to while it is the innermost open one, so the
    // pointers to the outer ones stay valid.
    open_.push_back(place(std::move(empty)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const JsonReadOptions& options_;
  Json& root_;
  std::vector<Json*> open_;
  Json::string_t key_;
  bool too_deep_ = false;
  bool duplicate_ = false;
};

}  // namespace

Result<Json> reference_parse_json(std::string_view text, const JsonReadOptions& options) {
  // The parser would skip a byte-order mark and take a NUL byte for the end of the
  // text; neither is white space, and raw NUL is not allowed anywhere in JSON.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return fail("invalid JSON");
  }
  Json value;
  BoundedBuilder builder(options, value);
  const bool read = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
  if (builder.too_deep()) return fail("JSON nests arrays and objects too deeply");
  if (!read) return fail("invalid JSON");
  if (builder.duplicate()) return fail("JSON object has a duplicate key");
  return value;
}

}  // namespace quarvel::test
