/*
 * Implements the visual_design tool for one owner, a project or a chat chosen by
 * resolve_tool_project. run_visual_design reads and parses the stored design. It then returns that
 * design, generates a first one, or regenerates when the call's revision equals the stored one.
 * The engine gets the request as compact JSON, and its design gets the next revision. The design
 * is stored with the previously read text as the expected value, so a concurrent writer leaves the
 * changed count at something other than 1. Every design returned carries the guide text under
 * "usage".
 */
#include "local_agent/visual/visual_design.hpp"

#include <array>
#include <optional>
#include <utility>

#include "local_agent/visual/visual_guide.hpp"
#include "local_agent_folder/project_resolution.hpp"
#include "local_agent_store/visual_designs.hpp"

namespace quarvel {
namespace {

// Maps a tool argument name to the JSON pointer of the same field inside a stored design. It is
// used to fill a regeneration request.
struct SpecField {
  const char* argument;
  const char* pointer;
};

// The members the tool reads and fills by name; all others are the engine's.
constexpr std::array<SpecField, 12> kSpecFields{{
    {"brief", "/brief"},
    {"name", "/name"},
    {"layout", "/layout"},
    {"imagery", "/imagery"},
    {"composition", "/composition"},
    {"background", "/colors/background"},
    {"foreground", "/colors/foreground"},
    {"accent", "/colors/accent"},
    {"headingFont", "/fonts/heading"},
    {"bodyFont", "/fonts/body"},
    {"headingCjk", "/fonts/headingCjk"},
    {"bodyCjk", "/fonts/bodyCjk"},
}};

// This is the refusal for a revision that does not match and for a lost regeneration race.
std::unexpected<std::string> conflict() { return std::unexpected(std::string(visual_text::kConflict)); }

// Called only after storing, so "usage" never reaches the stored text. A non-object design is
// returned without it.
Json with_usage(Json design) {
  if (design.is_object()) design["usage"] = std::string(visual_guide_text());
  return design;
}

// The stored text as JSON; the reader's text when it is not.
Result<std::optional<Json>> parse_stored(const std::optional<std::string>& text) {
  // No stored text gives an empty optional, which differs from a parse error, since a parse error
  // fails the call.
  if (!text) return std::optional<Json>();
  Result<Json> value = parse_json(*text);
  if (!value) return std::unexpected(value.error());
  return std::optional<Json>(std::move(*value));
}

// The revision to regenerate from: the argument and the stored design's member must be the
// same non-negative integer (a 1.0 or a "1" is no match).
std::optional<std::uint64_t> accepted_revision(const Json& given, const std::optional<Json>& stored) {
  // A missing design, a non-object design, or a design without "revision" accepts no revision, so
  // regenerating nothing is a conflict.
  if (!stored || !stored->is_object()) return std::nullopt;
  const auto kept = stored->find("revision");
  if (kept == stored->end()) return std::nullopt;
  const auto wanted = non_negative_integer(given);
  const auto have = non_negative_integer(*kept);
  // For example, given 3 with stored 3 accepts 3. Given 3 with stored 4 is refused as stale.
  if (!wanted || !have || *wanted != *have) return std::nullopt;
  return wanted;
}

// The arguments, and for a regeneration without a brief every field they lack that the
// stored design has.
Json regeneration_request(const Json& arguments, const Json& stored) {
  Json request = arguments;
  // With a brief, the arguments go unchanged and no stored field, the brief included, is carried
  // over.
  if (arguments.contains("brief")) return request;
  for (const SpecField& field : kSpecFields) {
    // Fields the call gives win over stored ones. For example, {revision: 2, accent: "#112233"}
    // keeps that accent and takes the stored brief, name, layout and the rest, with "revision"
    // staying in the request.
    if (request.contains(field.argument)) continue;
    const Json::json_pointer pointer(field.pointer);
    // Only fields present in the stored design are copied, so missing ones stay absent from the
    // request.
    if (stored.contains(pointer)) request[field.argument] = stored.at(pointer);
  }
  return request;
}

}  // namespace

Result<Json> run_visual_design(const VisualDesignCall& call, const Json& arguments) {
  // A stopped run is refused before any read or engine start.
  if (Status open = check_run_cancelled(call.run); !open) return std::unexpected(open.error());

  auto owner = resolve_tool_project(call.connection, call.workspace_id, call.chat_id, call.scope, arguments);
  if (!owner) return std::unexpected(owner.error());
  // Only the projects table name selects projects. Any other table name counts as chats.
  const VisualDesignTable table = owner->table == visual_design_table_name(VisualDesignTable::projects)
                                      ? VisualDesignTable::projects
                                      : VisualDesignTable::chats;

  auto old_text = read_visual_design(table, call.connection, call.workspace_id, owner->id);
  if (!old_text) return std::unexpected(old_text.error());
  auto old = parse_stored(*old_text);
  if (!old) return std::unexpected(old.error());

  // A "revision" member of any value, even null, selects regeneration. Arguments that are not an
  // object always take the first-design path.
  const bool has_revision = arguments.is_object() && arguments.contains("revision");
  Json request;
  std::uint64_t next_revision = 1;
  if (!has_revision) {
    // With no revision, a stored design is returned as it is and every other argument is ignored.
    if (*old) return with_usage(std::move(**old));
    request = arguments;
  } else {
    const auto revision = accepted_revision(arguments.at("revision"), *old);
    if (!revision) return conflict();
    request = regeneration_request(arguments, **old);
    // For example, accepted revision 2 makes the new design revision 3. A first design is revision
    // 1.
    next_revision = *revision + 1;
  }

  const std::string request_text = write_json(request);
  // The size is measured on the merged request, so fields carried over from the stored design
  // count toward the limit.
  if (request_text.size() > kMaxVisualRequestBytes) return std::unexpected(std::string(visual_text::kRequestTooLong));

  // The engine runs with no lock held. The design's "revision" member is then set here, replacing
  // whatever the engine returned.
  auto design = generate_visual_spec(call.engine, request_text, call.run, call.engine_limit);
  if (!design) return std::unexpected(design.error());
  (*design)["revision"] = next_revision;

  // The old text, or its absence, is the expected value. A row changed in the meantime makes the
  // count differ from 1.
  auto changed =
      store_visual_design(table, call.connection, call.workspace_id, owner->id, write_json(*design), *old_text);
  if (!changed) return std::unexpected(changed.error());
  // A count of exactly one means this call's design was stored.
  if (*changed == 1) return with_usage(std::move(*design));

  // Another call stored a design first: a first design takes it, a regeneration must read it.
  if (!has_revision) {
    // A first design that lost the race rereads and returns the winner's design. If the design is
    // absent again, the call ends as a conflict.
    auto now_text = read_visual_design(table, call.connection, call.workspace_id, owner->id);
    if (!now_text) return std::unexpected(now_text.error());
    auto now = parse_stored(*now_text);
    if (!now) return std::unexpected(now.error());
    if (*now) return with_usage(std::move(**now));
  }
  // A regeneration that lost the race always ends as a conflict, so the model reads the new design
  // before changing it.
  return conflict();
}

}  // namespace quarvel
