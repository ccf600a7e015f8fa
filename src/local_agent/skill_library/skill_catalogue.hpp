#pragma once
// The skills every workspace may use beside its own: five built in, whose instructions are
// compiled in, and six library skills, each a file fetched on the user's request from the
// skill library's address, checked against its pinned SHA-256 and then stored as a personal
// skill of the workspace under the catalogue id. Plain constants and text composition: no
// storage, no locks, no failures.
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quarvel {

struct CatalogueSkill {
  std::string_view id;           // "builtin:..." or "library:..."
  std::string_view title;        // shown to the user
  std::string_view description;  // when the skill applies, one sentence
  // A library skill's file below the skill library's address and that file's SHA-256 as 64
  // lower-case hex characters; both empty for a built-in skill.
  std::string_view file;
  std::string_view digest;
  std::string_view example_prompt;  // what the skill's view suggests asking

  bool is_library() const { return !file.empty(); }
  std::string_view source() const { return is_library() ? "library" : "builtin"; }
};

// Every row, in catalogue order: the five built-in skills, then the six library skills.
std::span<const CatalogueSkill> catalogue_skills();

// The row whose id equals the text byte for byte, else null.
const CatalogueSkill* find_catalogue_skill(std::string_view id);

// {"description", "name" (the id), "source", "title"}.
Json skill_summary_json(const CatalogueSkill& row);

// The instructions the model reads for a catalogue skill: for a built-in skill its guides
// (the given instructions are ignored), for an installed library skill its guides around the
// downloaded file given as `instructions`. Any other id gives the instructions unchanged.
std::string builtin_skill_text(std::string_view id, std::string_view instructions);

// The body of a style document's section V ("## V. Visual System Defaults") up to
// "## VI.", trimmed; empty without that heading.
std::string style_visual_defaults(std::string_view style);

}  // namespace quarvel
