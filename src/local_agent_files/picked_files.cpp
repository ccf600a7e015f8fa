/*
 * Checks files chosen in a picker one at a time and turns each into a NewAttachment.
 * validate_picked_files walks the choices in order and hands each to picked_file. picked_file
 * resolves the dialog choice to a path, checks the name and maps the lowercased extension to an
 * attachment kind. It then reads at most kMaxAttachmentBytes, refuses an empty file and passes the
 * bytes to check_content. The first failure returns its text, and every item built before it is
 * dropped.
 */
#include "local_agent_files/picked_files.hpp"

#include <string>

#include "common/text.hpp"
#include "local_agent_files/attachment_names.hpp"
#include "local_agent_files/images/normalize_image.hpp"
#include "local_agent_files/limited_files.hpp"
#include "platform/dialog_choice.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kZipLocalHeader = "PK\x03\x04";

// picked_file lowers the extension before it gets here, so a name ending in "MD" is compared as
// "md".
bool is_text_extension(std::string_view extension) {
  for (std::string_view text : {"md", "markdown", "txt", "csv", "tsv", "json"}) {
    if (extension == text) return true;
  }
  return false;
}

// Whether the bytes are what the extension promises.
Status check_content(std::string_view extension, const AttachmentKind& row, std::string_view bytes) {
  if (is_text_extension(extension)) {
    if (!is_valid_utf8(bytes)) return fail(std::string(kPickedTextNotUtf8));
    if (bytes.find('\0') != std::string_view::npos) return fail(std::string(kPickedTextBinary));
    return {};
  }
  if (extension == "pdf") {
    if (!bytes.starts_with("%PDF-")) return fail(std::string(kPickedPdfHeaderMissing));
    return {};
  }
  if (row.kind == kKindImage) {
    // The same check the model's copy goes through; the converted image itself is not kept.
    auto checked = normalize_image(bytes, extension);
    if (!checked) return fail(std::move(checked.error()));
    return {};
  }
  // Anything that is not a text extension, "pdf" or an image kind is taken as an Office document,
  // whose bytes must begin with kZipLocalHeader.
  if (!bytes.starts_with(kZipLocalHeader)) return fail(std::string(kPickedOfficeNotZip));
  return {};
}

Result<NewAttachment> picked_file(const std::filesystem::path& choice) {
  auto path = dialog_choice_path(choice.string());
  if (!path) return fail(std::string(kPickedLocationInvalid));
  const std::string name = path->filename().string();
  if (name.empty() || !check_file_name(name)) return fail(std::string(kPickedNameInvalid));
  const std::string extension = file_extension_lower(name);
  auto row = attachment_kind_for_extension(extension);
  if (!row) return fail(std::move(row.error()));
  auto bytes = read_file_limited(*path, kMaxAttachmentBytes);
  if (!bytes) return fail(std::move(bytes.error()));
  // An empty file is refused before check_content, so no content check ever sees zero bytes.
  if (bytes->empty()) return fail(std::string(kPickedFileEmpty));
  if (auto checked = check_content(extension, *row, *bytes); !checked) return fail(std::move(checked.error()));
  return NewAttachment{name, std::move(*bytes), std::string(row->kind), std::string(row->mime_type)};
}

}  // namespace

Result<std::vector<NewAttachment>> validate_picked_files(std::span<const std::filesystem::path> chosen) {
  std::vector<NewAttachment> items;
  // One slot per choice; on a failure the partly filled vector is dropped, not returned.
  items.reserve(chosen.size());
  for (const std::filesystem::path& choice : chosen) {
    auto item = picked_file(choice);
    if (!item) return fail(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace quarvel
