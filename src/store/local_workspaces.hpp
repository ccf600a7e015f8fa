#pragma once
// Local workspaces (the device's own containers of documents) and the page's preferences,
// kept in one "workspace" row of the preferences table. Each operation takes the account
// connection's lock only around its own statements. Errors are the texts below, or
// SQLite's own text for a failing statement.
#include <array>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kWorkspaceKindInvalid = "工作空间类型不正确";
inline constexpr std::string_view kPreferencesWithoutWorkspace = "缺少工作空间";
inline constexpr std::string_view kPreferencesInvalid = "偏好设置无效";

inline constexpr std::array<std::string_view, 2> kWorkspaceKinds = {"personal", "teaching"};
inline constexpr std::array<std::string_view, 3> kThemes = {"system", "light", "dark"};
inline constexpr std::array<std::string_view, 9> kRoutes = {"today",   "learn",     "classes", "teach",   "library",
                                                            "explore", "assistant", "tutor",   "settings"};

// The current row of a query that selects (id, name, kind, created_at), as
// {"createdAt","id","kind","name"}: createdAt an integer, the rest text. A column of
// another type fails with SQLite's type error.
Result<Json> workspace_row_json(const SqliteStatement& row);

// Every workspace, oldest first, as workspace_row_json gives them; the first failing row
// fails the list.
Result<Json> list_workspaces(AccountConnection& connection);

// The stored "workspace" preference parsed as one JSON value, exactly as stored; when
// there is none, or its text is not JSON, {"route":"today","theme":"system","workspaceId":
// the oldest workspace's id}. The oldest workspace is always looked up: an account
// without workspaces is an error ("Query returned no rows").
Result<Json> stored_preferences_or_default(AccountConnection& connection);

// Checks the name (check_title; the trimmed name is stored) and the kind
// (kWorkspaceKindInvalid), then inserts a workspace with a new id created now and returns
// its JSON. Names need not be unique.
Result<Json> create_local_workspace(AccountConnection& connection, std::string_view name, std::string_view kind,
                                    const Clock& clock);

// Replaces the stored preferences with {"route","theme","workspaceId"} taken from
// `preferences`, in this order of checks: an object with a text "workspaceId"
// (kPreferencesWithoutWorkspace; a value that is not an object has no keys), an existing
// workspace (kWorkspaceMissing), then a known "theme" and "route" (kPreferencesInvalid).
// Other keys are dropped.
Status save_workspace_preferences(AccountConnection& connection, const Json& preferences);

}  // namespace quarvel
