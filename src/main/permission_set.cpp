/*
 * Turns the command table into the access rules that each call is checked against. The own
 * manifest and the event manifest define allow- and deny- permissions, and workspace_capability
 * names which of them window "main" gets. resolve_access expands each named permission into
 * per-command grants, keyed by the command name, or by "plugin:event|" plus the name for event
 * ones. program_access builds this once, and check_command_permission tests a call first against
 * the denials, then against the allowances.
 */
#include "main/permission_set.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quarvel {
namespace {

// For example, refusal("auth_login", "x") gives "auth_login not allowed: x".
std::string refusal(std::string_view key, std::string_view why) {
  return std::string(key) + " not allowed: " + std::string(why);
}

// A grant admits a caller only when the caller's window label is listed and, if the grant is
// local-origin-only, the caller is on the local origin; an empty window list admits nobody.
bool admits(const CommandGrant& grant, const Caller& caller) {
  if (grant.local_origin_only && !caller.local_origin) return false;
  return std::ranges::find(grant.windows, caller.window) != grant.windows.end();
}

// Each command gains one grant carrying the capability's windows and origin rule; a command named
// by several permissions gets several grants appended, none replaced. Event command "listen" with
// prefix "plugin:event|" becomes key "plugin:event|listen".
void add_grants(std::map<std::string, std::vector<CommandGrant>, std::less<>>& into,
                const std::vector<std::string>& commands, const Capability& capability, std::string_view prefix) {
  for (const auto& command : commands) {
    into[std::string(prefix) + command].push_back(CommandGrant{capability.local_origin_only, capability.windows});
  }
}

}  // namespace

// Linear search in declaration order: the first permission with that identifier wins, and null
// means none has it.
const CommandPermission* PermissionManifest::find(std::string_view identifier) const {
  auto found = std::ranges::find(permissions, identifier, &CommandPermission::identifier);
  return found == permissions.end() ? nullptr : &*found;
}

std::string kebab_name(std::string_view command) {
  std::string kebab(command);
  std::ranges::replace(kebab, '_', '-');
  return kebab;
}

// Two permissions per command: entry "auth_login" gives "allow-auth-login", allowing auth_login,
// and "deny-auth-login", denying it; only the identifiers are kebab case, while the command names
// keep their underscores.
PermissionManifest own_permission_manifest(std::span<const CommandEntry> table) {
  PermissionManifest manifest;
  for (const auto& entry : table) {
    std::string name(entry.name);
    manifest.permissions.push_back({"allow-" + kebab_name(name), {name}, {}});
    manifest.permissions.push_back({"deny-" + kebab_name(name), {}, {name}});
  }
  return manifest;
}

PermissionManifest event_permission_manifest() {
  return PermissionManifest{{
      {"allow-listen", {"listen"}, {}},
      {"deny-listen", {}, {"listen"}},
      {"allow-unlisten", {"unlisten"}, {}},
      {"deny-unlisten", {}, {"unlisten"}},
  }};
}

// Only allow- permissions are listed, so resolving this capability leaves the denied map empty;
// the grants are local-origin-only, for window "main" alone.
Capability workspace_capability(std::span<const CommandEntry> table) {
  Capability capability{std::string(kWorkspaceCapability), {kMainWindowLabel}, true, {}};
  for (const auto& entry : table) capability.permissions.push_back("allow-" + kebab_name(entry.name));
  capability.permissions.push_back(std::string(kEventPermissionPrefix) + "allow-listen");
  capability.permissions.push_back(std::string(kEventPermissionPrefix) + "allow-unlisten");
  return capability;
}

Result<ResolvedAccess> resolve_access(const Capability& capability, const PermissionManifest& own,
                                      const PermissionManifest& events) {
  ResolvedAccess access;
  access.has_own_manifest = true;
  for (const auto& id : capability.permissions) {
    const CommandPermission* permission = nullptr;
    std::string_view key_prefix;
    // An id such as "core:event:allow-listen" is looked up as "allow-listen" in the event
    // manifest; any other id goes to the own manifest as it is, with an empty key prefix.
    if (std::string_view(id).starts_with(kEventPermissionPrefix)) {
      permission = events.find(std::string_view(id).substr(kEventPermissionPrefix.size()));
      key_prefix = "plugin:event|";
    } else {
      permission = own.find(id);
    }
    // One unknown id fails the whole resolution; no partial access is returned.
    if (permission == nullptr) return fail("capability " + capability.identifier + " names unknown permission " + id);
    add_grants(access.allowed, permission->allowed_commands, capability, key_prefix);
    add_grants(access.denied, permission->denied_commands, capability, key_prefix);
  }
  return access;
}

const ResolvedAccess& program_access() {
  // Built on the first call by a static initializer; a resolution failure prints one line to
  // standard error and aborts the process, so no caller ever sees partial grants.
  static const ResolvedAccess access = [] {
    auto table = command_table();
    auto resolved = resolve_access(workspace_capability(table), own_permission_manifest(table),
                                   event_permission_manifest());
    if (!resolved) {
      std::fprintf(stderr, "quarvel: %s\n", resolved.error().c_str());
      std::abort();
    }
    return std::move(*resolved);
  }();
  return access;
}

Status check_command_permission(const ResolvedAccess& access, std::string_view key, const Caller& caller) {
  // Sub-frames (such as workspace previews) never reach the core, whatever they call.
  if (!caller.top_frame) return fail(refusal(key, "calls from a sub-frame are refused"));
  // Channel fetch bypasses both maps: it succeeds only for window "main" on the local origin.
  if (key == kChannelData) {
    // No grant needed, but only the page itself may read its channels.
    if (caller.window == kMainWindowLabel && caller.local_origin) return {};
    return fail(refusal(key, "channel data is only for the local page of window \"main\""));
  }
  // A deny that admits the caller wins over any allow, so denials are checked first; deny grants
  // that do not admit this caller are ignored.
  if (auto denied = access.denied.find(key); denied != access.denied.end()) {
    for (const auto& grant : denied->second) {
      if (admits(grant, caller)) return fail(refusal(key, "denied by the permission set"));
    }
  }
  auto allowed = access.allowed.find(key);
  if (allowed == access.allowed.end()) return fail(refusal(key, "not granted by the permission set"));
  // Any one admitting grant is enough.
  for (const auto& grant : allowed->second) {
    if (admits(grant, caller)) return {};
  }
  // No grant admitted the caller: the text names the origin for a foreign caller, else the window.
  if (!caller.local_origin) return fail(refusal(key, "calls from another origin are refused"));
  return fail(refusal(key, "not granted to window \"" + caller.window + "\""));
}

// The first call here may build the program's grants.
Status check_command_permission(std::string_view key, const Caller& caller) {
  return check_command_permission(program_access(), key, caller);
}

}  // namespace quarvel
