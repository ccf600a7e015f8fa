#pragma once
// One attachment's record: the text of its "metadata.json" and the JSON value callers get.
// Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxRecordBytes = 4'096;

struct Record {
  std::string id;
  std::string name;  // shown to the user and the model; its extension selects the kind
  std::string mime_type;
  std::uint64_t size = 0;  // content bytes; for a note, those of "note.md" now
  std::string kind;        // "document", "image" or "markdown"
};

// The "metadata.json" text: one object without white space, members in the order id, name,
// mimeType, size, kind.
std::string write_record_text(const Record& record);

// Reads a "metadata.json" text: one JSON object (white space around it allowed) whose
// members id, name, mimeType and kind are strings and size a whole number of 0 or more,
// each present once; other members are ignored, any member named twice refuses the text.
// Checks the form only, not what the values say.
std::optional<Record> parse_record_text(std::string_view text);

// {id, kind, mimeType, name, size}, written like every generic object in key order.
Json attachment_record_json(const Record& record);

}  // namespace quarvel
