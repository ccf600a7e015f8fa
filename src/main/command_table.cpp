/*
 * Maps each command name the page may send to whether it runs sync or async and to its handler, in
 * one fixed array handed out as a span. Entries are grouped by area, and within each group the
 * sync commands come first. The array holds exactly 63 entries, so adding a command means raising
 * that count: a longer list does not compile, while a shorter one would leave default-built
 * entries at the end.
 */
#include "main/command_table.hpp"

#include <array>

#include "auth/commands.hpp"
#include "command/not_built_yet.hpp"
#include "frames/commands.hpp"
#include "local_agent/commands.hpp"
#include "local_agent/extensions/commands.hpp"
#include "local_agent/memory/commands.hpp"
#include "local_agent_files/commands.hpp"
#include "local_agent_files/artifacts/commands.hpp"
#include "local_agent_folder/commands.hpp"
#include "local_agent_store/commands.hpp"
#include "local_workspace/commands.hpp"
#include "main/bootstrap_command.hpp"
#include "main/readiness.hpp"
#include "tutor/commands.hpp"
#include "updates/commands.hpp"
#include "workspace/commands.hpp"

namespace quarvel {
namespace {

// Short aliases keep each row of the table on one line.
constexpr CommandMode sync = CommandMode::sync;
constexpr CommandMode async = CommandMode::async;

// A command whose subsystem lands later keeps `not_built_yet` until then; its issue
// swaps in the real handler here and includes its area's header above.
constexpr std::array<CommandEntry, 63> kCommands = {{
    // Application shell
    {"bootstrap", sync, bootstrap},
    {"mark_ready", sync, mark_ready},
    {"derudav_update_info", sync, derudav_update_info},
    {"derudav_check_update", async, derudav_check_update},
    {"derudav_download_update", async, derudav_download_update},
    {"derudav_apply_update", async, derudav_apply_update},
    // Account and service access
    {"auth_open_page", sync, auth_open_page},
    {"workspace_cancel", sync, workspace_cancel},
    {"workspace_open_url", sync, workspace_open_url},
    {"workspace_frame", sync, workspace_frame},
    {"workspace_release_frame", sync, workspace_release_frame},
    {"tutor_open", sync, tutor_open},
    {"tutor_send", sync, tutor_send},
    {"tutor_close", sync, tutor_close},
    {"auth_status", async, auth_status},
    {"auth_renew_access", async, auth_renew_access},
    {"auth_login", async, auth_login},
    {"auth_logout", async, auth_logout},
    {"auth_challenge", async, auth_challenge},
    {"auth_send_code", async, auth_send_code},
    {"workspace_request", async, workspace_request},
    {"workspace_export", async, workspace_export},
    // Local database
    {"create_workspace", sync, create_workspace},
    {"save_preferences", sync, save_preferences},
    {"workspace_snapshot", async, workspace_snapshot},
    {"read_document", async, read_document},
    {"save_document", async, save_document},
    {"search_documents", async, search_documents},
    {"import_document", async, import_document},
    {"export_document", async, export_document},
    {"local_agent_list_chats", async, local_agent_list_chats},
    {"local_agent_get_chat", async, local_agent_get_chat},
    {"local_agent_create_chat", async, local_agent_create_chat},
    {"local_agent_set_chat_settings", async, local_agent_set_chat_settings},
    {"local_agent_rename_chat", async, local_agent_rename_chat},
    {"local_agent_delete_chat", async, local_agent_delete_chat},
    {"local_agent_clear_chats", async, local_agent_clear_chats},
    // Agent run loop
    {"local_agent_steer", sync, local_agent_steer},
    {"local_agent_cancel", sync, local_agent_cancel},
    {"local_agent_answer_review", sync, local_agent_answer_review},
    {"local_agent_send", async, local_agent_send},
    // Project folders
    {"local_agent_list_projects", async, local_agent_list_projects},
    {"local_agent_add_project", async, local_agent_add_project},
    {"local_agent_select_project", async, local_agent_select_project},
    {"local_agent_remove_project", async, local_agent_remove_project},
    // Attachments and file formats
    {"local_agent_pick_files", async, local_agent_pick_files},
    {"local_agent_export_file", async, local_agent_export_file},
    {"local_agent_preview_file", async, local_agent_preview_file},
    {"local_agent_save_text", async, local_agent_save_text},
    {"local_agent_edit_office", async, local_agent_edit_office},
    {"local_agent_export_artifact", async, local_agent_export_artifact},
    // Extensions and execution
    {"local_agent_extensions", async, local_agent_extensions},
    {"local_agent_save_skill", async, local_agent_save_skill},
    {"local_agent_view_skill", async, local_agent_view_skill},
    {"local_agent_install_skill", async, local_agent_install_skill},
    {"local_agent_add_mcp", async, local_agent_add_mcp},
    {"local_agent_remove_extension", async, local_agent_remove_extension},
    {"local_agent_terminal_permission", async, local_agent_terminal_permission},
    {"local_agent_set_terminal_permission", async, local_agent_set_terminal_permission},
    // Learning tools
    {"local_agent_memory_list", async, local_agent_memory_list},
    {"local_agent_memory_read", async, local_agent_memory_read},
    {"local_agent_memory_save", async, local_agent_memory_save},
    {"local_agent_memory_delete", async, local_agent_memory_delete},
}};

}  // namespace

// The span views the constant array itself, so it stays valid for the whole run and nothing is
// copied. The modes here line up with the handlers' own headers: create_workspace and
// save_preferences, which say they run on the UI thread, are sync, and read_document and the other
// document commands that say they run on the blocking pool are async.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace quarvel
