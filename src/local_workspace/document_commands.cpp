/*
 * Answers the page's document commands by one pattern: read the account call, then the command's
 * own arguments, failing with the reader's text on the first one that is missing or of the wrong
 * kind, and only then hand a closure to run_account_command with kDocumentRules. The store is
 * touched only inside that closure, which receives the account store and the account call and
 * returns the result of one store function. The arguments are moved into the closure, so it owns
 * them wherever the runner calls it.
 */
#include <utility>

#include "auth/account_command.hpp"
#include "local_workspace/commands.hpp"
#include "store/documents.hpp"
#include "store/workspace_snapshot.hpp"

namespace quarvel {
namespace {

// The document commands check the session once, before the work.
constexpr AccountCommandRules kDocumentRules{.check_session_again = false};

// The `input` of save_document. Unknown keys are ignored; "id" and "expectedRevision" may
// be missing or null.
Result<SaveDocument> read_save_input(const CommandCall& call) {
  // A missing or non-object "input" fails before any of its fields is read.
  auto object = call.args().object("input");
  if (!object) return fail(object.error());
  // The fields are read through a second CommandArgs over the nested object, labelled with the
  // command's name plus " input", for example "save_document input".
  const CommandArgs input(std::string(call.command()) + " input", *object);
  SaveDocument save;
  auto id = input.optional_text("id");
  if (!id) return fail(id.error());
  save.id = std::move(*id);
  // The five required texts are read in this order through pointers into save, so one loop fills
  // them all; the first missing or non-text one ends the read and later keys are not looked at.
  const std::pair<const char*, std::string*> texts[] = {{"workspaceId", &save.workspace_id},
                                                        {"kind", &save.kind},
                                                        {"title", &save.title},
                                                        {"body", &save.body},
                                                        {"status", &save.status}};
  for (const auto& [key, target] : texts) {
    auto text = input.text(key);
    if (!text) return fail(text.error());
    *target = std::move(*text);
  }
  // The optional revision is kept as read; by the command's contract an empty one means create and
  // a given one means an update of that stored revision.
  auto revision = input.optional_integer("expectedRevision");
  if (!revision) return fail(revision.error());
  save.expected_revision = *revision;
  return save;
}

}  // namespace

Result<Answer> read_document(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto id = call.args().text("id");
  if (!id) return fail(id.error());
  return run_account_command(std::move(*who), kDocumentRules,
                             [workspace_id = std::move(*workspace_id), id = std::move(*id)](AccountStore& store,
                                                                                            const AccountCall&) {
                               return read_document_row(*store.connection, workspace_id, id);
                             });
}

Result<Answer> save_document(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto input = read_save_input(call);
  if (!input) return fail(input.error());
  return run_account_command(std::move(*who), kDocumentRules,
                             [input = std::move(*input)](AccountStore& store, const AccountCall& who) {
                               // The write takes its clock from the account call's auth, not from
                               // the page's arguments.
                               return save_document_row(*store.connection, input, who.auth->clock);
                             });
}

Result<Answer> search_documents(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto query = call.args().text("query");
  if (!query) return fail(query.error());
  return run_account_command(std::move(*who), kDocumentRules,
                             [workspace_id = std::move(*workspace_id), query = std::move(*query)](
                                 AccountStore& store, const AccountCall&) {
                               return search_document_rows(*store.connection, workspace_id, query);
                             });
}

Result<Answer> workspace_snapshot(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  return run_account_command(std::move(*who), kDocumentRules,
                             [workspace_id = std::move(*workspace_id)](AccountStore& store, const AccountCall&) {
                               return workspace_snapshot_of(*store.connection, workspace_id);
                             });
}

}  // namespace quarvel
