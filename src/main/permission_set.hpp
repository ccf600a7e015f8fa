#pragma once
// What the page may call. Built from the command list: the application's own manifest
// (an "allow-" and a "deny-" permission per command), the one capability "workspace"
// that grants window "main" on the local origin every own command plus the shell's
// event listen and unlisten, and the grants resolved from it. Every call is tested
// against the grants before the dispatch sees it.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "main/command_table.hpp"
#include "platform/invocation.hpp"

namespace quarvel {

// The shell's own commands, in its "plugin:<facility>|<command>" form.
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
// Delivers channel data; needs no grant.
inline constexpr std::string_view kChannelData = "plugin:channel|fetch";

inline constexpr std::string_view kWorkspaceCapability = "workspace";
// Prefix of the permissions that the shell's event manifest defines.
inline constexpr std::string_view kEventPermissionPrefix = "core:event:";

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PermissionManifest {
  std::vector<CommandPermission> permissions;  // in declaration order
  const CommandPermission* find(std::string_view identifier) const;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // labels that may call
  bool local_origin_only = true;
  std::vector<std::string> permissions;  // own ids, or kEventPermissionPrefix + an event id
};

struct CommandGrant {
  bool local_origin_only = true;
  std::vector<std::string> windows;
};

struct ResolvedAccess {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  bool has_own_manifest = false;
};

// "auth_login" -> "auth-login".
std::string kebab_name(std::string_view command);

PermissionManifest own_permission_manifest(std::span<const CommandEntry> table);
// The shell's event manifest: allow-/deny- listen and unlisten.
PermissionManifest event_permission_manifest();
Capability workspace_capability(std::span<const CommandEntry> table);
// Fails on a permission that no manifest defines.
Result<ResolvedAccess> resolve_access(const Capability& capability, const PermissionManifest& own,
                                      const PermissionManifest& events);

// The program's grants, built once from the command list.
const ResolvedAccess& program_access();

// Refuses with a text naming the key unless a grant admits this caller; only the top
// frame may call at all.
Status check_command_permission(const ResolvedAccess& access, std::string_view key, const Caller& caller);
Status check_command_permission(std::string_view key, const Caller& caller);

}  // namespace quarvel
