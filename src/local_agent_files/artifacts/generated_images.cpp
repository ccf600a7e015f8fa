/*
 * Chooses a PNG file name for a generated picture, checks where it will go, and saves the bytes
 * without replacing any file. image_output_name derives the name from the tool's "path" argument
 * or from the clock. Both check_image_destination and save_generated_image use that name and
 * resolve their folder through resolve_file_root, so the check and the save agree on the name and
 * the root. The save splits the name into folders and a last part, and opens or makes those
 * folders. It then tries the name and its numbered variants in order, and writes to the first one
 * that lookup reports absent.
 */
#include "local_agent_files/artifacts/generated_images.hpp"

#include <cerrno>
#include <vector>

#include "common/http_headers.hpp"
#include "common/text.hpp"
#include "local_agent_files/artifacts/output_location.hpp"
#include "local_agent_folder/safe_files.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kPngSuffix = ".png";
// Candidate 1 is the bare name, so this allows at most 98 numbered variants, from -2 to -99.
constexpr int kMaxNumberedNames = 99;

bool ends_with_png(std::string_view name) {
  if (name.size() < kPngSuffix.size()) return false;
  // Only the last four bytes are compared: "cat.PNG" passes, and "png" fails at the size test.
  return equal_ignoring_ascii_case(name.substr(name.size() - kPngSuffix.size()), kPngSuffix);
}

// Candidate n of a name: the name itself for 1, else stem-n.ext, the extension after the
// last "." unless that "." starts the name.
std::string numbered_name(std::string_view name, int n) {
  if (n == 1) return std::string(name);
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  // For example, "cat.png" with n=3 gives "cat-3.png", "a.b.png" gives "a.b-2.png", and ".png"
  // gives ".png-2".
  return std::string(stem) + "-" + std::to_string(n) + std::string(extension);
}

// With no folders the result is just the name; with folders {"art", "x"} and "cat-2.png" it is
// "art/x/cat-2.png".
std::string joined_path(const std::vector<std::string>& folders, std::string_view name) {
  std::string path;
  for (const std::string& folder : folders) path += folder + "/";
  return path + std::string(name);
}

}  // namespace

Result<std::string> image_output_name(const Json& arguments, const Clock& clock) {
  std::string name;
  // Arguments that are not an object are treated like arguments without "path", so they get a name
  // from the clock.
  const auto path = arguments.is_object() ? arguments.find("path") : arguments.end();
  if (arguments.is_object() && path != arguments.end()) {
    if (!path->is_string()) return fail(std::string(kImagePathMissing));
    std::string_view text = trim_white_space(path->get_ref<const std::string&>());
    while (text.starts_with("./")) text.remove_prefix(2);
    // A "path" of only white space or only "./" segments, such as " ././ ", is refused here.
    if (text.empty()) return fail(std::string(kImagePathMissing));
    name = text;
  } else {
    name = "image-" + std::to_string(now_unix_ms(clock)) + ".png";
  }
  // "photo" becomes "photo.png", "photo.PNG" is kept, and "photo.jpg" becomes "photo.jpg.png".
  if (!ends_with_png(name)) name += kPngSuffix;
  return name;
}

Status check_image_destination(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                               const Json& arguments, const Clock& clock) {
  auto root = resolve_file_root(store, workspace_id, chat_id, parse_output_location(arguments));
  if (!root) return fail(root.error());
  auto name = image_output_name(arguments, clock);
  if (!name) return fail(name.error());
  // Only the unnumbered name is opened. A missing file is accepted because the save will create
  // it; any other open failure text is returned.
  auto file = open_file_in_folder(root->folder.root.get(), *name);
  if (!file && file.error() != kFsNotFound) return fail(file.error());
  return {};
}

Result<Json> save_generated_image(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                                  const Json& arguments, std::string_view png, const Clock& clock, FolderOps& ops) {
  const Json location = parse_output_location(arguments);
  auto root = resolve_file_root(store, workspace_id, chat_id, location);
  if (!root) return fail(root.error());
  auto name = image_output_name(arguments, clock);
  if (!name) return fail(name.error());
  // split_relative_path enforces the path rules and returns its own error text; an empty part list
  // gets kImageNameEmpty.
  auto parts = split_relative_path(*name);
  if (!parts) return fail(parts.error());
  if (parts->empty()) return fail(std::string(kImageNameEmpty));
  // The last part is the file name that gets numbered; the parts left in the list are the folders,
  // later reused for the returned "path".
  const std::string last = std::move(parts->back());
  parts->pop_back();
  // Folders are opened or made before the lock is taken; only the choice of a free name and the
  // write run under it.
  auto folder = open_folder_path(root->folder.root.get(), *parts, /*create=*/true, ops);
  if (!folder) return fail(folder.error());

  auto held = folder_write_lock().lock();
  // When the lock cannot be taken, nothing is looked up or written.
  if (!held) return fail(std::string(kImageSaveUnavailable));
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string candidate = numbered_name(last, n);
    auto found = ops.lookup(folder->get(), candidate);
    // Any entry under the name, whatever its type, counts as taken, so the next number is tried.
    if (found) continue;
    // A name past the system's limit cannot exist either: it is refused as too long below.
    if (found.error() != ENOENT && found.error() != ENAMETOOLONG) return fail(map_fs_error(found.error()));
    if (!valid_path_part(candidate)) return fail(std::string(kImageNameTooLong));
    // The target was just found absent under the lock, so no existing file is replaced; a write
    // failure returns its own text.
    if (Status written = write_text_atomically(folder->get(), candidate, nullptr, png, ops); !written) {
      return fail(written.error());
    }
    // "bytes" is the size of the PNG data as given, and "path" holds the folders plus the chosen
    // candidate.
    return Json{{"bytes", png.size()},
                {"location", location.at("location")},
                {"path", joined_path(*parts, candidate)},
                {"projectId", root->id ? Json(*root->id) : Json(nullptr)}};
  }
  // Reached only when all 99 candidates exist.
  return fail(std::string(kImageNamesTaken));
}

}  // namespace quarvel
