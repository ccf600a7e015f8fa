// Single documents to and from files the user picks in a dialog. The dialog may stay open
// for long: no account store is held across it, so the session is checked again after it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "auth/require_session.hpp"
#include "common/atomic_file.hpp"
#include "common/completion.hpp"
#include "common/file_names.hpp"
#include "common/file_ops.hpp"
#include "common/text.hpp"
#include "local_workspace/commands.hpp"
#include "store/documents.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxImportBytes = 2'097'152;
constexpr std::size_t kMaxImportTitleChars = 100;
constexpr std::size_t kMaxExportTitleChars = 80;
constexpr std::string_view kNotTextFile = "请选择 TXT 或 Markdown 资料";
constexpr std::string_view kImportTooLarge = "资料超过 2 MiB，请拆分后导入";
constexpr std::string_view kNotUtf8 = "请选择 UTF-8 编码的文字资料";
constexpr std::string_view kImportedTitle = "导入的资料";

// Lower-cases an extension as Unicode does for the letters that matter here: ASCII, and
// the Kelvin sign, whose lower case is "k".
std::string lower_extension(std::string_view extension) {
  std::string lower;
  for (std::size_t pos = 0; pos < extension.size();) {
    const std::size_t start = pos;
    const char32_t c = next_char(extension, pos);
    if (c >= U'A' && c <= U'Z') lower += static_cast<char>(c - U'A' + U'a');
    else if (c == U'\u212A') lower += 'k';
    else lower.append(extension.substr(start, pos - start));
  }
  return lower;
}

bool is_text_file_name(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  if (extension.size() < 2 || !is_valid_utf8(extension)) return false;
  const std::string lower = lower_extension(std::string_view(extension).substr(1));
  return lower == "txt" || lower == "md" || lower == "markdown";
}

// At most limit + 1 bytes of the file, so an oversized one is never read whole.
Result<std::string> read_head(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text("open", path.string(), errno));
  std::string bytes(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(system_error_text("read", path.string(), error));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

std::string imported_title(const std::filesystem::path& path) {
  const std::string stem = path.stem().string();
  if (!is_valid_utf8(stem)) return std::string(kImportedTitle);
  return std::string(prefix_chars(stem, kMaxImportTitleChars));
}

Result<Json> import_chosen_file(const std::filesystem::path& path, SaveDocument& save) {
  if (!is_text_file_name(path)) return fail(std::string(kNotTextFile));
  auto bytes = read_head(path, kMaxImportBytes);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxImportBytes) return fail(std::string(kImportTooLarge));
  if (!is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  save.title = imported_title(path);
  save.body = std::move(*bytes);
  return Json(nullptr);
}

}  // namespace

Result<Answer> import_document(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  auto job = spawn_blocking([app = call.shared_app(), auth = std::move(*auth), access_id = std::move(*access_id),
                             workspace_id = std::move(*workspace_id)]() -> Result<Json> {
    {
      auto store = require_session(*auth, access_id);
      if (!store) return fail(store.error());
      if (Status exists = workspace_exists(*(*store)->connection, workspace_id); !exists) return fail(exists.error());
    }
    FileDialogOptions dialog;
    dialog.filters = {{"文字资料", {"txt", "md", "markdown"}}};
    auto chosen = app->dialogs().open_file(dialog);
    if (!chosen) return fail(chosen.error());
    if (!*chosen) return Json(nullptr);
    SaveDocument save;
    save.workspace_id = workspace_id;
    save.kind = "material";
    save.status = "draft";
    if (auto read = import_chosen_file(**chosen, save); !read) return fail(read.error());
    // A sign-out while the dialog was open stops the import here.
    auto store = require_session(*auth, access_id);
    if (!store) return fail(store.error());
    return save_document_row(*(*store)->connection, save, auth->clock);
  });
  Result<Json>& outcome = job->wait();
  if (!outcome) return fail(outcome.error());
  return std::move(*outcome);
}

Result<Answer> export_document(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto id = call.args().text("id");
  if (!id) return fail(id.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  auto job = spawn_blocking([app = call.shared_app(), auth = std::move(*auth), access_id = std::move(*access_id),
                             workspace_id = std::move(*workspace_id), id = std::move(*id)]() -> Result<Json> {
    Json document;
    {
      auto store = require_session(*auth, access_id);
      if (!store) return fail(store.error());
      auto read = read_document_row(*(*store)->connection, workspace_id, id);
      if (!read) return fail(read.error());
      document = std::move(*read);
    }
    FileDialogOptions dialog;
    dialog.filters = {{"Markdown", {"md"}}};
    dialog.proposed_name =
        clean_file_name(document["title"].get<std::string>(), kMaxExportTitleChars, ControlChars::keep) + ".md";
    auto chosen = app->dialogs().save_file(dialog);
    if (!chosen) return fail(chosen.error());
    if (!*chosen) return Json(false);
    if (Status written = write_chosen_file(**chosen, document["body"].get<std::string>()); !written) {
      return fail(written.error());
    }
    return Json(true);
  });
  Result<Json>& outcome = job->wait();
  if (!outcome) return fail(outcome.error());
  return std::move(*outcome);
}

}  // namespace quarvel
