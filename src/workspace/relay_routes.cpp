/*
 * Decides from fixed allow-lists whether the relay may forward a route. A list holds either Rows,
 * which pair a space-separated method list with a "/"-separated pattern, or bare patterns.
 * pattern_matches compares a pattern part by part with the segments from route_segments, and
 * any_row_admits adds the method test. is_relayed_route picks the lists from the request's flags:
 * cloud chat, the web site, the media host, or by default the account, content, tutor and
 * workspace lists.
 */
#include "workspace/relay_routes.hpp"

#include <algorithm>
#include <array>

namespace quarvel {
namespace {

// One allowed route: the methods (words separated by spaces) and the segment pattern.
// Pattern parts: a plain word matches itself; {id}, {worker}, {ws}, {any} and {sub} match as
// their names say; a final "..." admits any further segments, or none.
struct Row {
  // Exact upper-case method words, e.g. "GET PUT DELETE"; lists_method splits them at single
  // spaces.
  std::string_view methods;
  // Parts joined by "/", with no leading or trailing slash, because route_segments strips those
  // from the path.
  std::string_view pattern;
};

// Under the cloud_chat flag all twenty rows apply with their own methods; without it only the GET
// rows starting with "workspaces" are reachable, through the default branch of is_relayed_route.
constexpr std::array<Row, 20> kChatRows = {{
    {"PUT DELETE", "agent/chats/{id}"},
    {"PUT", "agent/chats/{id}/settings"},
    {"POST", "agent/chats/{id}/resources"},
    {"POST", "agent/chats/{id}/messages/stream"},
    {"POST", "agent/chats/{id}/messages/regenerate/stream"},
    {"GET", "agent/chats/{id}/runs/active"},
    {"POST", "agent/chats/{id}/runs/active/abort"},
    {"POST", "agent/chats/{id}/runs/{id}/steer"},
    {"GET", "agent/chats/{id}/runs/{id}/stream"},
    {"POST", "agent/chats/{id}/runs/{id}/resume/stream"},
    {"GET", "agent/chats/{id}/workers"},
    {"GET", "agent/chats/{id}/workers/{worker}"},
    {"GET", "agent/chats/{id}/workers/{worker}/events"},
    {"POST", "agent/chats/{id}/workers/{worker}/events/stream"},
    {"POST", "agent/chats/{id}/workers/{worker}/messages"},
    {"POST", "agent/chats/{id}/workers/{worker}/stop"},
    {"POST", "agent/chats/{id}/workers/{worker}/pause"},
    {"POST", "agent/chats/{id}/workers/{worker}/resume"},
    {"GET POST DELETE", "workspaces/{id}/agent/chats"},
    {"GET DELETE", "workspaces/{id}/agent/chats/{id}/context"},
}};

// DELETE favorites/{any} is checked in code: its segment must not be "resources".
constexpr std::array<Row, 14> kAccountRows = {{
    {"GET", "token-usage/grouped-records"},
    {"GET", "token-usage/stats"},
    {"PUT", "auth/profile"},
    {"POST", "auth/avatar"},
    {"POST", "auth/password/change"},
    {"GET", "connectors"},
    {"POST", "connectors/{any}/revoke"},
    {"GET POST", "favorites"},
    {"GET", "favorites/resources/interactive"},
    {"GET", "favorites/resources/video"},
    {"GET PUT DELETE", "favorites/resources/interactive/{any}"},
    {"GET PUT DELETE", "favorites/resources/video/{any}"},
    {"POST", "user-directory/resolve-by-phone"},
    {"GET PUT DELETE", "agent/memory"},
}};

// The third segment of GET derudav/content/{kind}; only an exact match counts.
constexpr std::array<std::string_view, 8> kContentKinds = {
    "course", "courses", "chapter", "subjects", "textbook", "textbooks", "favorite-status", "textbook-chapter",
};

// Below api/language-tutor.
constexpr std::array<Row, 18> kTutorRows = {{
    {"GET", "conversations"},
    {"GET", "bootstrap"},
    {"GET", "catalog"},
    {"PUT", "onboarding-draft"},
    {"POST", "profiles"},
    {"GET PATCH DELETE", "conversations/{any}"},
    {"POST", "conversations/{any}/sessions"},
    {"PATCH", "profiles/{any}"},
    {"GET", "profiles/{any}/progress"},
    {"GET POST", "profiles/{any}/conversations"},
    {"GET", "profiles/{any}/next-practice"},
    {"POST", "profiles/{any}/next-practice/refresh"},
    {"POST", "profiles/{any}/select"},
    {"GET", "sessions/{any}/feedback"},
    {"POST", "sessions/{any}/feedback/retry"},
    {"POST", "sessions/{any}/finish"},
    {"POST", "sessions/{any}/connect"},
    {"POST", "turns/{any}/corrections"},
}};

// The maker's web site, all GET.
constexpr std::array<std::string_view, 9> kSitePatterns = {
    "api/videos",
    "api/courses",
    "api/interactives",
    "api/course-search",
    "api/agent/image-download",
    "api/interactives/{any}/document",
    "api/catalog/videos/{any}",
    "api/catalog/courses/{any}",
    "api/catalog/interactives/{any}",
};

// Workspace routes of the account service, open to every relayed method.
constexpr std::array<std::string_view, 8> kWorkspacePatterns = {
    "agent/config",    "workspaces/slug-availability",       "workspaces",
    "me/inbox/...",    "workspace-invitations/{any}/accept", "workspace-invitations/{any}/reject",
    "workspaces/{ws}", "workspaces/{ws}/{sub}/...",
};

// The names accepted for {sub} in "workspaces/{ws}/{sub}/...", compared exactly.
constexpr std::array<std::string_view, 27> kWorkspaceSubResources = {
    "plans",
    "learning",
    "review",
    "reviews",
    "resources",
    "resource-library",
    "resource-storage",
    "review-units",
    "review-sessions",
    "study-insights",
    "progress",
    "learner-profile",
    "availability",
    "restore",
    "library",
    "teaching",
    "study",
    "assessments",
    "members",
    "invitations",
    "settings",
    "archive",
    "teaching-members",
    "goals",
    "cycles",
    "sessions",
    "tasks",
};

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// {ws}: like {id}, but an empty segment matches too.
bool is_workspace_segment(std::string_view segment) { return std::ranges::all_of(segment, is_id_char); }

bool is_sub_resource(std::string_view segment) {
  return std::ranges::find(kWorkspaceSubResources, segment) != kWorkspaceSubResources.end();
}

// Always returns at least one part: "a//b" gives a, "", b, and an empty text gives one empty part,
// so callers may use front() and back().
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Placeholders are recognised only as whole parts; any other part, including one that merely
// contains braces, must equal the segment.
bool part_matches(std::string_view part, std::string_view segment) {
  if (part == "{id}") return is_id_segment(segment);
  if (part == "{worker}") return is_worker_id(segment);
  if (part == "{ws}") return is_workspace_segment(segment);
  if (part == "{any}") return true;
  if (part == "{sub}") return is_sub_resource(segment);
  return part == segment;
}

bool pattern_matches(std::string_view pattern, Segments segments) {
  std::vector<std::string_view> parts = split(pattern, '/');
  // A final "..." is dropped and turns the length test into a minimum: "me/inbox/..." matches
  // me/inbox and me/inbox/a/b, but not me alone.
  const bool open_end = parts.back() == "...";
  if (open_end) parts.pop_back();
  if (open_end ? segments.size() < parts.size() : segments.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!part_matches(parts[i], segments[i])) return false;
  }
  return true;
}

// Whole-word match: "GET" is listed in "GET POST", but "GE" and "get" are not.
bool lists_method(std::string_view methods, std::string_view method) {
  const std::vector<std::string_view> words = split(methods, ' ');
  return std::ranges::find(words, method) != words.end();
}

template <std::size_t N>
bool any_row_admits(const std::array<Row, N>& rows, Segments segments, std::string_view method) {
  return std::ranges::any_of(rows, [&](const Row& row) {
    return lists_method(row.methods, method) && pattern_matches(row.pattern, segments);
  });
}

template <std::size_t N>
bool any_pattern_matches(const std::array<std::string_view, N>& patterns, Segments segments) {
  return std::ranges::any_of(patterns, [&](std::string_view pattern) { return pattern_matches(pattern, segments); });
}

bool is_site_route(Segments segments, std::string_view method) {
  return method == "GET" && any_pattern_matches(kSitePatterns, segments);
}

bool is_media_route(Segments segments, std::string_view pathname, std::string_view method) {
  // route_segments drops trailing slashes, so "/uploads/a.png" gives two segments and passes,
  // while "/uploads/" gives one and "/uploads/a/b" gives three, and both are refused.
  return method == "GET" && pathname.size() >= 9 && pathname.starts_with("/uploads/") && segments.size() == 2;
}

// The method is not consulted here; these patterns admit every method, and only the method list in
// check_workspace_request narrows it.
bool is_workspace_route(Segments segments) { return any_pattern_matches(kWorkspacePatterns, segments); }

}  // namespace

// Example: "/a//b/" becomes "a//b" and then a, "", b; "///" becomes "" and then one empty segment.
std::vector<std::string_view> route_segments(std::string_view pathname) {
  while (pathname.starts_with('/')) pathname.remove_prefix(1);
  while (pathname.ends_with('/')) pathname.remove_suffix(1);
  return split(pathname, '/');
}

bool is_id_segment(std::string_view segment) { return !segment.empty() && std::ranges::all_of(segment, is_id_char); }

// Splitting at ":" keeps empty parts, so "a1::b2", ":a1" and "" are refused because is_id_segment
// rejects an empty part.
bool is_worker_id(std::string_view segment) { return std::ranges::all_of(split(segment, ':'), is_id_segment); }

bool is_chat_route(Segments segments, std::string_view method) { return any_row_admits(kChatRows, segments, method); }

bool is_account_route(Segments segments, std::string_view method) {
  // Checked before the rows: DELETE favorites/{x} passes for any x except "resources", e.g.
  // favorites/42; favorites/resources/... has its own rows.
  if (method == "DELETE" && segments.size() == 2 && segments[0] == "favorites" && segments[1] != "resources") {
    return true;
  }
  return any_row_admits(kAccountRows, segments, method);
}

bool is_content_route(Segments segments, std::string_view method) {
  return method == "GET" && segments.size() == 3 && segments[0] == "derudav" && segments[1] == "content" &&
         std::ranges::find(kContentKinds, segments[2]) != kContentKinds.end();
}

bool is_tutor_route(Segments segments, std::string_view method) {
  // The first two segments are cut off before matching, so
  // "/api/language-tutor/profiles/p1/select" is tried as profiles/p1/select; the bare prefix
  // matches no row because every pattern has at least one part.
  if (segments.size() < 2 || segments[0] != "api" || segments[1] != "language-tutor") return false;
  return any_row_admits(kTutorRows, segments.subspan(2), method);
}

bool is_relayed_route(Segments segments, std::string_view pathname, std::string_view method, RouteFlags flags) {
  // cloud_chat wins over the other flags: combined with site or media it refuses outright, and
  // alone it admits only the chat rows.
  if (flags.cloud_chat) return !flags.site && !flags.media && is_chat_route(segments, method);
  if (flags.site && flags.media) return false;
  if (flags.media) return is_media_route(segments, pathname, method);
  if (flags.site) return is_site_route(segments, method);
  // In the default branch, segments.front() is defined because route_segments never yields an
  // empty list. The chat rows are tried with "GET" only, so POST or DELETE on
  // workspaces/{id}/agent/chats needs the cloud_chat flag.
  return is_account_route(segments, method) ||
         (method == "GET" && segments.front() == "workspaces" && is_chat_route(segments, "GET")) ||
         is_content_route(segments, method) || is_tutor_route(segments, method) || is_workspace_route(segments);
}

}  // namespace quarvel
