/*
 * Turns the parse events of read_office_xml into results: OfficeTextHandler builds the plain text
 * of a document or slide, OfficeListHandler gathers the r:id of each listed page in document
 * order, and OfficeRelationshipHandler resolves one such id into a part name inside the page
 * folder. Each handler receives start, end and text calls in document order, and any error it
 * returns stops the parse. Text grows only through append_office_text, so the text size cap holds.
 */
#include "local_agent_files/office/office_handlers.hpp"

#include "local_agent_files/office/office_texts.hpp"

namespace quarvel {
namespace {

// Counted after the folder prefix and including ".xml", so the shortest name accepted is ".xml"
// itself.
inline constexpr std::size_t kMinPageFileName = 4;
inline constexpr std::size_t kMaxPageFileName = 255;

std::unexpected<std::string> corrupt() { return fail(std::string(office_text::kCorrupt)); }

// No '/' is accepted, so the part cannot sit in a subfolder or step out to a parent folder.
bool is_file_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

// Only the first element is checked against the root name; later elements are not compared.
Status OfficeTextHandler::start(std::string_view local_name, const XmlAttributes&) {
  if (!root_seen_) {
    if (local_name != root_name_) return corrupt();
    root_seen_ = true;
  }
  // A tab is text only inside a run (w:r/w:tab); the tab stops of a paragraph's properties
  // (w:tabs/w:tab, a:tabLst/a:tab) share the name.
  const bool in_run = !open_is_run_.empty() && open_is_run_.back();
  // Every element pushes an entry, so each end pops its own. in_run was read before this push, so
  // it describes the parent.
  open_is_run_.push_back(local_name == "r");
  // For example, <w:r><w:tab/></w:r> adds a tab, but <w:tabs><w:tab/></w:tabs> adds nothing.
  if (local_name == "tab" && in_run) return append_office_text(output_, "\t");
  if (local_name == "br" || local_name == "cr") return append_office_text(output_, "\n");
  // Text outside any "t" element, such as white space between elements, is dropped.
  if (local_name == "t") capture_ = true;
  return {};
}

Status OfficeTextHandler::end(std::string_view local_name) {
  if (!open_is_run_.empty()) open_is_run_.pop_back();
  if (local_name == "t") capture_ = false;
  // Each paragraph ends with a line feed, so paragraphs "a" and "b" give "a\nb\n".
  if (local_name == "p") return append_office_text(output_, "\n");
  return {};
}

Status OfficeTextHandler::text(std::string_view text) {
  if (!capture_) return {};
  return append_office_text(output_, text);
}

Status OfficeListHandler::start(std::string_view local_name, const XmlAttributes& attributes) {
  // The element is matched by its local name, but the attribute must be written exactly as "r:id",
  // prefix included.
  if (local_name != listed_name_) return {};
  const auto id = attributes.find("r:id");
  if (!id) return corrupt();
  // Checked before appending, so at most kMaxOfficeListedPages ids are kept. One more is refused
  // as over the limit.
  if (ids_.size() == kMaxOfficeListedPages) return fail(std::string(office_text::kOverLimit));
  ids_.emplace_back(*id);
  return {};
}

bool is_internal_target(std::optional<std::string_view> target_mode) {
  return !target_mode || *target_mode == "Internal";
}

Status OfficeRelationshipHandler::start(std::string_view local_name, const XmlAttributes& attributes) {
  // A Relationship without an Id gives nullopt, which never equals id_, so it is skipped.
  if (local_name != "Relationship" || attributes.find("Id") != id_) return {};
  // A second relationship with the same Id is refused rather than choosing one of them.
  if (found_) return corrupt();
  found_ = true;
  if (!is_internal_target(attributes.find("TargetMode"))) return corrupt();
  const auto target = attributes.find("Target");
  if (!target) return corrupt();

  // With folder "ppt", the target "slides/slide2.xml" becomes "ppt/slides/slide2.xml", and
  // "/ppt/slides/slide2.xml" loses its leading slash. The target "../x.xml" fails the prefix check
  // below.
  std::string name = target->starts_with('/') ? std::string(target->substr(1))
                                              : std::string(folder_) + "/" + std::string(*target);
  const std::string prefix = std::string(folder_) + "/" + std::string(page_folder_) + "/";
  if (!name.starts_with(prefix) || !name.ends_with(".xml")) return corrupt();
  const std::string_view file_name = std::string_view(name).substr(prefix.size());
  if (file_name.size() < kMinPageFileName || file_name.size() > kMaxPageFileName) return corrupt();
  for (const char c : file_name) {
    if (!is_file_name_byte(c)) return corrupt();
  }
  part_name_ = std::move(name);
  return {};
}

Status OfficeRelationshipHandler::finish() {
  // Runs only after a clean parse. If no relationship carried the Id, the page cannot be located.
  if (!found_) return corrupt();
  return {};
}

}  // namespace quarvel
