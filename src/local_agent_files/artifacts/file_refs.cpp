/*
 * Parses the page's file references and finds a produced file again from its stored tool event.
 * resolve_output_file reads the event text under the connection lock. Outside the lock, it builds
 * a location object from the event's result, hands it to resolve_file_root, and takes the file's
 * path from the same result.
 */
#include "local_agent_files/artifacts/file_refs.hpp"

#include "local_agent_files/artifacts/output_location.hpp"
#include "local_agent_store/produced_file_events.hpp"

namespace quarvel {
namespace {

// Missing and mistyped members give separate texts that name the key, such as "missing field
// `turnId`".
Result<std::string> member_text(const Json& value, const char* key) {
  const auto found = value.find(key);
  if (found == value.end()) return fail(std::string("missing field `") + key + "`");
  if (!found->is_string()) return fail(std::string("invalid type for `") + key + "`, expected a string");
  return found->get<std::string>();
}

// The event's result text member, or null when it is missing or not text.
const std::string* result_text(const Json& result, const char* key) {
  if (!result.is_object()) return nullptr;
  const auto found = result.find(key);
  return found != result.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

Result<FileRef> parse_file_ref(const Json& value) {
  if (!value.is_object()) return fail("expected an object");
  auto source = member_text(value, "source");
  if (!source) return fail(source.error());
  FileRef ref;
  // ref.source keeps its default, attachment, so only fileId is read.
  if (*source == "attachment") {
    auto file_id = member_text(value, "fileId");
    if (!file_id) return fail(file_id.error());
    ref.file_id = std::move(*file_id);
    return ref;
  }
  // Any other source text is refused, with its value quoted.
  if (*source != "output") return fail("unknown source `" + *source + "`, expected `attachment` or `output`");
  ref.source = FileRef::Source::output;
  auto turn_id = member_text(value, "turnId");
  if (!turn_id) return fail(turn_id.error());
  auto operation_id = member_text(value, "operationId");
  if (!operation_id) return fail(operation_id.error());
  ref.turn_id = std::move(*turn_id);
  ref.operation_id = std::move(*operation_id);
  return ref;
}

Result<OutputFile> resolve_output_file(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                                       const FileRef& ref) {
  if (ref.source != FileRef::Source::output) return fail(std::string(kOnlyProducedFiles));
  std::optional<std::string> event_text;
  {
    // The lock is held only for the query; the event text is moved out before it is parsed.
    auto db = store.connection->lock();
    if (!db) return fail(db.error());
    auto found = find_produced_file_event(**db, workspace_id, chat_id, ref.turn_id, ref.operation_id);
    if (!found) return fail(found.error());
    event_text = std::move(*found);
  }
  if (!event_text) return fail(std::string(kProducedFileNotFound));
  auto event = parse_json(*event_text);
  if (!event) return fail(event.error());
  const Json empty;
  // A missing or non-object result falls back to a null Json, on which result_text finds nothing.
  // The location then becomes "project" with no project named, and if the root resolves, the
  // missing path gives kProducedFileUnnamed.
  const Json& result = event->is_object() && event->contains("result") ? (*event)["result"] : empty;

  Json location = Json::object();
  const std::string* kind = result_text(result, "location");
  location["location"] = kind != nullptr ? *kind : std::string("project");
  // When both are text, "projectId" wins over the "project" label.
  if (const std::string* id = result_text(result, "projectId")) {
    location["project"] = *id;
  } else if (const std::string* label = result_text(result, "project")) {
    location["project"] = *label;
  }
  auto root = resolve_file_root(store, workspace_id, chat_id, location);
  if (!root) return fail(root.error());
  // The path is read only after resolve_file_root succeeds, so a root failure is reported before a
  // missing name.
  const std::string* path = result_text(result, "path");
  if (path == nullptr) return fail(std::string(kProducedFileUnnamed));
  return OutputFile{std::move(*root), *path};
}

}  // namespace quarvel
