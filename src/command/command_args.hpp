#pragma once
// Reads a command's arguments by their camelCase keys. A required argument that is
// missing, null or of another type fails with a text naming the command and the key;
// an optional one is absent when missing or null, and still fails on another type.
// Arguments that are not a JSON object count as having no keys; unknown keys are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/channel.hpp"

namespace quarvel {

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json& args, ChannelSink channels = {});

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // Whole numbers only: 1.0 is not one.
  Result<std::int64_t> integer(std::string_view key) const;
  Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_unsigned_integer(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<Json> object(std::string_view key) const;
  Result<std::optional<Json>> optional_object(std::string_view key) const;
  Result<Json> list(std::string_view key) const;
  Result<std::optional<Json>> optional_list(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  // Any JSON value. Required means present: a JSON null is a value like any other.
  Result<Json> value(std::string_view key) const;
  // Absent when missing or null.
  Result<std::optional<Json>> optional_value(std::string_view key) const;
  // The page passes a channel as its id, a whole number.
  Result<Channel> channel(std::string_view key) const;

  // The argument as sent, or null when the key is missing.
  const Json* find(std::string_view key) const;

  // The argument error of this command for `key`, for a value that a handler decodes
  // itself (a record read from JSON) and refuses with `problem`.
  std::string invalid(std::string_view key, std::string_view problem) const;

 private:
  enum class Kind { text, integer, unsigned_integer, boolean, object, list, text_list, channel };

  std::optional<std::string> mismatch(const Json& value, Kind kind) const;
  // The argument checked against kind; nullopt when missing or null (and optional).
  Result<std::optional<const Json*>> lookup(std::string_view key, Kind kind, bool required) const;
  template <class T, class Convert>
  Result<T> read(std::string_view key, Kind kind, Convert convert) const;
  template <class T, class Convert>
  Result<std::optional<T>> read_optional(std::string_view key, Kind kind, Convert convert) const;

  std::string command_;
  const Json& args_;  // the invocation's; outlives this reader
  ChannelSink channels_;
};

}  // namespace quarvel
