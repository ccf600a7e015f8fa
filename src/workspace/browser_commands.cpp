/*
 * Two account commands that hand something to the system: opening a link in the browser and saving
 * a file the page supplies. The link command runs under the quick rules, with one session check
 * before the work. The export command checks sizes and decodes before leaving the calling thread.
 * It then runs the save dialog and the write on the blocking pool, checking the session again
 * after the dialog closes.
 */
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "auth/account_command.hpp"
#include "common/atomic_file.hpp"
#include "common/file_names.hpp"
#include "common/hashes.hpp"
#include "common/url.hpp"
#include "workspace/commands.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxLinkBytes = 4096;
// The Base64 cap is checked before decoding. 45 MiB of Base64 decodes to at most 33.75 MiB, so the
// 32 MiB decoded cap still needs its own check.
constexpr std::size_t kMaxExportBase64Bytes = 47'185'920;  // 45 MiB
constexpr std::size_t kMaxExportBytes = 33'554'432;        // 32 MiB
constexpr std::size_t kMaxExportNameChars = 100;

// A sync command on the UI thread: the session is checked once, before the work.
constexpr AccountCommandRules kQuickRules{.check_session_again = false, .on_blocking_pool = false};

}  // namespace

Result<Answer> workspace_open_url(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto url = call.args().text("url");
  if (!url) return fail(url.error());
  return run_account_command(std::move(*who), kQuickRules, [&](AccountStore&, const AccountCall&) -> Result<Json> {
    auto parsed = Url::parse(*url);
    if (!parsed) return fail("链接无效");
    // Only https links without embedded credentials pass. The length cap applies to the text the
    // page sent, not the parsed form.
    if (parsed->scheme() != "https" || parsed->user() || parsed->password() || url->size() > kMaxLinkBytes) {
      return fail("只支持安全的网页链接");
    }
    if (Status opened = call.app().opener().open_url(parsed->text()); !opened) return fail(opened.error());
    return Json(nullptr);
  });
}

Result<Answer> workspace_export(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto filename = call.args().text("filename");
  if (!filename) return fail(filename.error());
  auto data = call.args().text("data");
  if (!data) return fail(data.error());
  if (auto gate = pass_account_gate(*who); !gate) return fail(gate.error());
  if (data->size() > kMaxExportBase64Bytes) return fail("文件超过保存限制");
  auto bytes = base64_decode(*data);
  if (!bytes) return fail("文件内容无效");
  if (bytes->size() > kMaxExportBytes) return fail("文件超过保存限制");

  FileDialogOptions dialog;
  dialog.proposed_name = clean_file_name(*filename, kMaxExportNameChars, ControlChars::replace);
  // No account store is held while the dialog is open.
  return answer_from_pool([app = call.shared_app(), who = std::move(*who), dialog = std::move(dialog),
                           bytes = std::move(*bytes)]() -> Result<Json> {
    auto chosen = app->dialogs().save_file(dialog);
    if (!chosen) return fail(chosen.error());
    // An empty choice means the dialog was cancelled: the answer is false and nothing is written.
    if (!*chosen) return Json(false);
    // The session may have ended while the dialog was open.
    if (auto again = check_session_again(who); !again) return fail(again.error());
    if (Status written = write_chosen_file(**chosen, bytes); !written) return fail(written.error());
    return Json(true);
  });
}

}  // namespace quarvel
