#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "auth/require_session.hpp"
#include "common/atomic_file.hpp"
#include "common/completion.hpp"
#include "common/file_names.hpp"
#include "common/hashes.hpp"
#include "common/url.hpp"
#include "workspace/commands.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxLinkBytes = 4096;
constexpr std::size_t kMaxExportBase64Bytes = 47'185'920;  // 45 MiB
constexpr std::size_t kMaxExportBytes = 33'554'432;        // 32 MiB
constexpr std::size_t kMaxExportNameChars = 100;

Status pass_gate(const CommandCall& call, const std::string& access_id) {
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  auto store = require_session(**auth, access_id);
  if (!store) return fail(store.error());
  return {};
}

}  // namespace

Result<Answer> workspace_open_url(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto url = call.args().text("url");
  if (!url) return fail(url.error());
  if (Status gate = pass_gate(call, *access_id); !gate) return fail(gate.error());
  auto parsed = Url::parse(*url);
  if (!parsed) return fail("链接无效");
  if (parsed->scheme() != "https" || parsed->user() || parsed->password() || url->size() > kMaxLinkBytes) {
    return fail("只支持安全的网页链接");
  }
  if (Status opened = call.app().opener().open_url(parsed->text()); !opened) return fail(opened.error());
  return Answer(Json(nullptr));
}

Result<Answer> workspace_export(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto filename = call.args().text("filename");
  if (!filename) return fail(filename.error());
  auto data = call.args().text("data");
  if (!data) return fail(data.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  if (Status gate = pass_gate(call, *access_id); !gate) return fail(gate.error());
  if (data->size() > kMaxExportBase64Bytes) return fail("文件超过保存限制");
  auto bytes = base64_decode(*data);
  if (!bytes) return fail("文件内容无效");
  if (bytes->size() > kMaxExportBytes) return fail("文件超过保存限制");

  FileDialogOptions dialog;
  dialog.proposed_name = clean_file_name(*filename, kMaxExportNameChars, ControlChars::replace);
  auto job = spawn_blocking([app = call.shared_app(), auth = std::move(*auth), access_id = std::move(*access_id),
                             dialog = std::move(dialog), bytes = std::move(*bytes)]() -> Result<Json> {
    auto chosen = app->dialogs().save_file(dialog);
    if (!chosen) return fail(chosen.error());
    if (!*chosen) return Json(false);
    // The session may have ended while the dialog was open.
    if (auto store = require_session(*auth, access_id); !store) return fail(store.error());
    if (Status written = write_chosen_file(**chosen, bytes); !written) return fail(written.error());
    return Json(true);
  });
  Result<Json>& outcome = job->wait();
  if (!outcome) return fail(outcome.error());
  return std::move(*outcome);
}

}  // namespace quarvel
