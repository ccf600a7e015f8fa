/*
 * Stores one steering message for a running turn with two statements under a single hold of the
 * connection lock: a look-up of the message id, then a conditional insert. The look-up makes a
 * repeated id harmless when its text matches and rejects it when it does not. The insert's own
 * SELECT checks that the turn still runs and that the limits hold, so a zero row count maps to
 * kLimitReached.
 */
#include "local_agent_store/steering.hpp"

#include <string>
#include <utility>

namespace quarvel {
namespace {

constexpr std::string_view kFindSteering =
    "SELECT text FROM local_agent_steering WHERE workspace_id=?1 AND chat_id=?2 AND turn_id=?3 AND id=?4";
// The turn must still run in the database, and its steering stays within 64 messages and
// 65,536 bytes: checked by the insert itself.
constexpr std::string_view kInsertSteering =
    "INSERT INTO local_agent_steering(workspace_id,chat_id,turn_id,id,text)\n"
    "         SELECT ?1,?2,?3,?4,?5 FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 AND id=?3 AND "
    "status='running'\n"
    "         AND (SELECT count(*) < 64 AND coalesce(sum(octet_length(text)),0)+octet_length(?5)<=65536\n"
    "              FROM local_agent_steering WHERE workspace_id=?1 AND chat_id=?2 AND turn_id=?3)";

}  // namespace

Result<SteeringStored> store_steering_message(AccountConnection& connection, std::string_view workspace_id,
                                              std::string_view chat_id, std::string_view turn_id,
                                              std::string_view message_id, std::string_view text) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto find = (*db)->prepare(kFindSteering);
  if (!find) return fail(std::move(find.error()));
  int index = 1;
  // The four key parts are bound as ?1 to ?4 in the order kFindSteering names them.
  for (std::string_view value : {workspace_id, chat_id, turn_id, message_id}) {
    if (auto bound = find->bind_text(index++, value); !bound) return fail(std::move(bound.error()));
  }
  auto row = find->step();
  if (!row) return fail(std::move(row.error()));
  if (*row) {
    auto stored = find->column_text(0);
    if (!stored) return fail(std::move(stored.error()));
    // The stored and new texts are compared byte for byte.
    return *stored == text ? SteeringStored::kAlreadyStored : SteeringStored::kIdReused;
  }
  auto inserted = (*db)->run(kInsertSteering, {workspace_id, chat_id, turn_id, message_id, text});
  if (!inserted) return fail(std::move(inserted.error()));
  // With 63 messages totalling 65,000 bytes, a 536-byte text passes, since 63<64 and
  // 65,000+536=65,536, and is stored; one more byte inserts nothing and gives kLimitReached.
  return *inserted == 0 ? SteeringStored::kLimitReached : SteeringStored::kStored;
}

}  // namespace quarvel
