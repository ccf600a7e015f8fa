#pragma once
// The handlers of read_office_xml for the parts every Office format shares: the text of a
// document or a slide, the list of slides or sheets of a presentation or workbook, and the
// relationship that locates one of them inside the package.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent_files/office/office_xml.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxOfficeListedPages = 4'096;

// The runs' text of word/document.xml (root "document") or of a slide (root "sld"): text
// only inside "t", a tab for "tab" directly in a run ("r"), a line feed for "br", "cr" and
// the end of each "p".
class OfficeTextHandler : public OfficeXmlHandler {
 public:
  explicit OfficeTextHandler(std::string_view root_name) : root_name_(root_name) {}
  Status start(std::string_view local_name, const XmlAttributes& attributes) override;
  Status end(std::string_view local_name) override;
  Status text(std::string_view text) override;

  std::string& output() { return output_; }

 private:
  std::string_view root_name_;
  bool root_seen_ = false;
  bool capture_ = false;
  std::vector<bool> open_is_run_;  // per open element, whether it is a run
  std::string output_;
};

// The "r:id" of every element with the listed local name ("sldId", "sheet"), in order.
class OfficeListHandler : public OfficeXmlHandler {
 public:
  explicit OfficeListHandler(std::string_view listed_name) : listed_name_(listed_name) {}
  Status start(std::string_view local_name, const XmlAttributes& attributes) override;
  Status end(std::string_view) override { return {}; }
  Status text(std::string_view) override { return {}; }

  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::string_view listed_name_;
  std::vector<std::string> ids_;
};

// A relationship's TargetMode, when present, must be exactly "Internal".
bool is_internal_target(std::optional<std::string_view> target_mode);

// The part named by the one relationship with the given Id, which must lie directly in
// `folder`/`page_folder`/ as a plain ".xml" file name ("ppt" and "slides": ppt/slides/).
class OfficeRelationshipHandler : public OfficeXmlHandler {
 public:
  OfficeRelationshipHandler(std::string_view id, std::string_view folder, std::string_view page_folder)
      : id_(id), folder_(folder), page_folder_(page_folder) {}
  Status start(std::string_view local_name, const XmlAttributes& attributes) override;
  Status end(std::string_view) override { return {}; }
  Status text(std::string_view) override { return {}; }
  Status finish() override;

  const std::string& part_name() const { return part_name_; }

 private:
  std::string_view id_;
  std::string_view folder_;
  std::string_view page_folder_;
  bool found_ = false;
  std::string part_name_;
};

}  // namespace quarvel
