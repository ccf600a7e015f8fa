// What the relay forwards: every allow-list row and a near miss of each, the address rules
// and the request's own limits, decided before anything is registered or sent.
#include <gtest/gtest.h>

#include "workspace/relay_request.hpp"

namespace quarvel {
namespace {

// outcome() reports a passing check as this same empty text, so every row's expectation, pass or
// fail, compares as a plain string.
constexpr const char* kOk = "";
// Expected for malformed requests: a bad path shape or character, a path over 4,096 characters, or
// an id that breaks the id rules.
constexpr const char* kUnsupported = "不支持的工作空间地址";
// Expected when the address is well formed but no allow-list row admits it: wrong method, unknown
// route, wrong or missing flag, or a body on a GET.
constexpr const char* kRefused = "此操作不在桌面工作空间范围内";
// Expected when a header's name is not allowed or its value is too long or holds CR or LF.
constexpr const char* kBadHeader = "请求头无效";

// Bit values so a row can combine flags with "|"; for example chat | media is 5, which request_of
// splits into three booleans.
enum Flags { none = 0, chat = 1, site = 2, media = 4 };

// One table entry: the request to build and the outcome text that check_workspace_request must
// give for it.
struct Row {
  const char* method;
  std::string path;
  // A bitwise OR of Flags values; 0 means no flag is set.
  int flags;
  const char* expected;  // "" when the request passes its checks
};

// Builds a request that breaks no id, body or header rule. Only the method, path and flags differ
// between rows, so each row tests the route table alone.
WorkspaceRequest request_of(const Row& row) {
  WorkspaceRequest request;
  // "r1" meets the id rules in IdRules, so it never decides a row's outcome.
  request.id = "r1";
  request.path = row.path;
  request.method = row.method;
  // The aggregate takes site, media, chat in that order. With flags 5 (chat | media) this gives
  // {false, true, true}.
  request.flags = RouteFlags{(row.flags & site) != 0, (row.flags & media) != 0, (row.flags & chat) != 0};
  return request;
}

// Maps the expected-style result to text: success becomes "", and a failure becomes its error
// message.
std::string outcome(const WorkspaceRequest& request) {
  auto checked = check_workspace_request(request);
  return checked ? "" : checked.error();
}

// EXPECT rather than ASSERT, so one failing row does not hide the rest. The message names the
// method, path and flags of the row that failed.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(request_of(row)), row.expected) << row.method << " " << row.path << " flags " << row.flags;
  }
}

// Each admitted chat route is paired with near misses: another method, an extra or changed
// segment, an id with a dot or an empty id, or no chat flag. Worker ids are colon-joined parts
// that must each be non-empty. A trailing "/" is dropped before matching. Method and path case
// must match exactly.
TEST(RelayRoutes, CloudChatRowsPassOnlyWithTheirMethodsAndTheFlag) {
  expect_rows({
      {"PUT", "/agent/chats/c1", chat, kOk},
      {"DELETE", "/agent/chats/c1", chat, kOk},
      {"GET", "/agent/chats/c1", chat, kRefused},
      {"PUT", "/agent/chats/c1/settings", chat, kOk},
      {"PATCH", "/agent/chats/c1/settings", chat, kRefused},
      {"POST", "/agent/chats/c1/resources", chat, kOk},
      {"POST", "/agent/chats/c1/resources/x", chat, kRefused},
      {"POST", "/agent/chats/c1/messages/stream", chat, kOk},
      {"POST", "/agent/chats/c1/messages/stream", none, kRefused},
      {"POST", "/agent/chats/c1/messages/regenerate/stream", chat, kOk},
      {"POST", "/agent/chats/c1/messages/regenerate", chat, kRefused},
      {"GET", "/agent/chats/c1/runs/active", chat, kOk},
      {"POST", "/agent/chats/c1/runs/active", chat, kRefused},
      {"POST", "/agent/chats/c1/runs/active/abort", chat, kOk},
      {"GET", "/agent/chats/c1/runs/active/abort", chat, kRefused},
      {"POST", "/agent/chats/c1/runs/r-1/steer", chat, kOk},
      {"POST", "/agent/chats/c1/runs/r.1/steer", chat, kRefused},
      {"GET", "/agent/chats/c1/runs/r_1/stream", chat, kOk},
      {"GET", "/agent/chats/c1/runs//stream", chat, kRefused},
      {"POST", "/agent/chats/c1/runs/r1/resume/stream", chat, kOk},
      {"GET", "/agent/chats/c1/runs/r1/resume/stream", chat, kRefused},
      {"GET", "/agent/chats/c1/workers", chat, kOk},
      {"GET", "/agent/chats/c1/workers/", chat, kOk},  // trailing "/" removed
      {"GET", "/agent/chats/c1/workers/a:b:c", chat, kOk},
      {"GET", "/agent/chats/c1/workers/a::b", chat, kRefused},
      {"GET", "/agent/chats/c1/workers/:a", chat, kRefused},
      {"GET", "/agent/chats/c1/workers/a:", chat, kRefused},
      {"GET", "/agent/chats/c1/workers/a1/events", chat, kOk},
      {"GET", "/agent/chats/c1/workers//events", chat, kRefused},
      {"POST", "/agent/chats/c1/workers/a1/events/stream", chat, kOk},
      {"GET", "/agent/chats/c1/workers/a1/events/stream", chat, kRefused},
      {"POST", "/agent/chats/c1/workers/a1:b2/messages", chat, kOk},
      {"PUT", "/agent/chats/c1/workers/a1/messages", chat, kRefused},
      {"POST", "/agent/chats/c1/workers/a1/stop", chat, kOk},
      {"POST", "/agent/chats/c1/workers/a1/pause", chat, kOk},
      {"POST", "/agent/chats/c1/workers/a1/resume", chat, kOk},
      {"POST", "/agent/chats/c1/workers/a1/restart", chat, kRefused},
      {"GET", "/workspaces/w1/agent/chats", chat, kOk},
      {"POST", "/workspaces/w1/agent/chats", chat, kOk},
      {"DELETE", "/workspaces/w1/agent/chats", chat, kOk},
      {"PUT", "/workspaces/w1/agent/chats", chat, kRefused},
      {"GET", "/workspaces/w1/agent/chats/c1/context", chat, kOk},
      {"DELETE", "/workspaces/w1/agent/chats/c1/context", chat, kOk},
      {"POST", "/workspaces/w1/agent/chats/c1/context", chat, kRefused},
      // Case is exact.
      {"POST", "/Agent/chats/c1/messages/stream", chat, kRefused},
      {"post", "/agent/chats/c1/messages/stream", chat, kRefused},
  });
}

// Without the chat flag only these two GETs pass. Their writes and every /agent/chats route stay
// refused, so the flag is needed for all other chat traffic.
TEST(RelayRoutes, TheTwoWorkspaceChatReadsAreOpenWithoutTheFlagButNotTheirWrites) {
  expect_rows({
      {"GET", "/workspaces/w1/agent/chats", none, kOk},
      {"GET", "/workspaces/w1/agent/chats/c1/context", none, kOk},
      {"POST", "/workspaces/w1/agent/chats", none, kRefused},
      {"DELETE", "/workspaces/w1/agent/chats/c1/context", none, kRefused},
      {"GET", "/agent/chats/c1/runs/active", none, kRefused},
  });
}

// Any two flags together refuse a route that one of them alone admits. For example, /api/videos
// passes with site alone but fails with chat | site.
TEST(RelayRoutes, FlagsThatCannotGoTogetherAdmitNothing) {
  expect_rows({
      {"POST", "/agent/chats/c1/messages/stream", chat | site, kRefused},
      {"GET", "/api/videos", chat | site, kRefused},
      {"GET", "/uploads/a.png", chat | media, kRefused},
      {"GET", "/uploads/a.png", site | media, kRefused},
      {"GET", "/api/videos", site | media, kRefused},
  });
}

// Account rows need no flag, and the last row shows that setting site refuses one of them. The
// single-segment DELETE under /favorites admits any name except "resources", and "{any}" also
// matches an empty segment.
TEST(RelayRoutes, AccountRowsPassWithTheirMethods) {
  expect_rows({
      {"GET", "/token-usage/grouped-records", none, kOk},
      {"POST", "/token-usage/grouped-records", none, kRefused},
      {"GET", "/token-usage/stats", none, kOk},
      {"GET", "/token-usage/stats/today", none, kRefused},
      {"PUT", "/auth/profile", none, kOk},
      {"GET", "/auth/profile", none, kRefused},
      {"POST", "/auth/avatar", none, kOk},
      {"PUT", "/auth/avatar", none, kRefused},
      {"POST", "/auth/password/change", none, kOk},
      {"POST", "/auth/password/reset", none, kRefused},
      {"GET", "/connectors", none, kOk},
      {"DELETE", "/connectors", none, kRefused},
      {"POST", "/connectors/git-hub/revoke", none, kOk},
      {"POST", "/connectors//revoke", none, kOk},  // {any} takes an empty segment
      {"GET", "/connectors/git-hub/revoke", none, kRefused},
      {"GET", "/favorites", none, kOk},
      {"POST", "/favorites", none, kOk},
      {"PUT", "/favorites", none, kRefused},
      {"DELETE", "/favorites/anything-else", none, kOk},
      {"DELETE", "/favorites/resources", none, kRefused},
      {"GET", "/favorites/resources/interactive", none, kOk},
      {"POST", "/favorites/resources/interactive", none, kRefused},
      {"GET", "/favorites/resources/video", none, kOk},
      {"GET", "/favorites/resources/audio", none, kRefused},
      {"GET", "/favorites/resources/interactive/i1", none, kOk},
      {"PUT", "/favorites/resources/interactive/i1", none, kOk},
      {"DELETE", "/favorites/resources/interactive/i1", none, kOk},
      {"POST", "/favorites/resources/interactive/i1", none, kRefused},
      {"GET", "/favorites/resources/video/v1", none, kOk},
      {"PUT", "/favorites/resources/video/v1", none, kOk},
      {"DELETE", "/favorites/resources/video/x", none, kOk},
      {"PATCH", "/favorites/resources/video/x", none, kRefused},
      {"POST", "/user-directory/resolve-by-phone", none, kOk},
      {"GET", "/user-directory/resolve-by-phone", none, kRefused},
      {"GET", "/agent/memory", none, kOk},
      {"PUT", "/agent/memory", none, kOk},
      {"DELETE", "/agent/memory", none, kOk},
      {"POST", "/agent/memory", none, kRefused},
      {"GET", "/agent/memory", site, kRefused},
  });
}

// Only GET on exactly three segments passes, and only with one of the eight names in the loop. The
// pushed rows after it each change one of these: depth, method, name or prefix.
TEST(RelayRoutes, ContentRowsAreThreeSegmentGets) {
  std::vector<Row> rows;
  for (const char* kind :
       {"course", "courses", "chapter", "subjects", "textbook", "textbooks", "favorite-status", "textbook-chapter"}) {
    // Every name is expected to pass as a plain three-segment GET with no flag.
    rows.push_back({"GET", std::string("/derudav/content/") + kind, none, kOk});
  }
  // Near misses: a fourth segment, a POST, a name outside the list, and a misspelled second
  // segment.
  rows.push_back({"GET", "/derudav/content/course/1", none, kRefused});
  rows.push_back({"POST", "/derudav/content/course", none, kRefused});
  rows.push_back({"GET", "/derudav/content/lessons", none, kRefused});
  rows.push_back({"GET", "/derudav/contents/course", none, kRefused});
  expect_rows(rows);
}

// Tutor routes need no flag, and setting chat refuses them, as the last row shows. A misspelled
// prefix ("language-tutors") or an extra segment after corrections is refused.
TEST(RelayRoutes, TutorRowsLiveBelowApiLanguageTutor) {
  expect_rows({
      {"GET", "/api/language-tutor/conversations", none, kOk},
      {"POST", "/api/language-tutor/conversations", none, kRefused},
      {"GET", "/api/language-tutor/bootstrap", none, kOk},
      {"GET", "/api/language-tutor/catalog", none, kOk},
      {"GET", "/api/language-tutors/catalog", none, kRefused},
      {"PUT", "/api/language-tutor/onboarding-draft", none, kOk},
      {"GET", "/api/language-tutor/onboarding-draft", none, kRefused},
      {"POST", "/api/language-tutor/profiles", none, kOk},
      {"GET", "/api/language-tutor/conversations/x", none, kOk},
      {"PATCH", "/api/language-tutor/conversations/x", none, kOk},
      {"DELETE", "/api/language-tutor/conversations/x", none, kOk},
      {"PUT", "/api/language-tutor/conversations/x", none, kRefused},
      {"POST", "/api/language-tutor/conversations/x/sessions", none, kOk},
      {"PATCH", "/api/language-tutor/profiles/p1", none, kOk},
      {"GET", "/api/language-tutor/profiles/p1", none, kRefused},
      {"GET", "/api/language-tutor/profiles/p1/progress", none, kOk},
      {"GET", "/api/language-tutor/profiles/p1/conversations", none, kOk},
      {"POST", "/api/language-tutor/profiles/p1/conversations", none, kOk},
      {"GET", "/api/language-tutor/profiles/p1/next-practice", none, kOk},
      {"POST", "/api/language-tutor/profiles/p1/next-practice/refresh", none, kOk},
      {"POST", "/api/language-tutor/profiles/p1/select", none, kOk},
      {"GET", "/api/language-tutor/sessions/s1/feedback", none, kOk},
      {"POST", "/api/language-tutor/sessions/s1/feedback/retry", none, kOk},
      {"POST", "/api/language-tutor/sessions/s1/finish", none, kOk},
      {"POST", "/api/language-tutor/sessions/s1/connect", none, kOk},
      {"GET", "/api/language-tutor/sessions/s1/connect", none, kRefused},
      {"POST", "/api/language-tutor/turns/t1/corrections", none, kOk},
      {"POST", "/api/language-tutor/turns/t1/corrections/2", none, kRefused},
      {"GET", "/api/language-tutor/conversations", chat, kRefused},
  });
}

// Site routes pass only as GETs with the site flag. A query string does not affect matching
// (course-search?q=x passes). The catalog admits videos, courses and interactives but not other
// kinds.
TEST(RelayRoutes, SiteRowsAreGetsOnTheWebOriginOnly) {
  expect_rows({
      {"GET", "/api/videos", site, kOk},
      {"GET", "/api/courses", site, kOk},
      {"GET", "/api/interactives", site, kOk},
      {"GET", "/api/course-search?q=x", site, kOk},
      {"GET", "/api/agent/image-download", site, kOk},
      {"GET", "/api/interactives/i1/document", site, kOk},
      {"GET", "/api/catalog/videos/v1", site, kOk},
      {"GET", "/api/catalog/courses/7", site, kOk},
      {"GET", "/api/catalog/interactives/i1", site, kOk},
      {"GET", "/api/catalog/books/7", site, kRefused},
      {"POST", "/api/videos", site, kRefused},
      {"GET", "/api/catalog/courses/7", none, kRefused},
      {"GET", "/api/interactives/i1/document/2", site, kRefused},
  });
}

// Only a GET with the media flag of exactly one non-empty segment under lower-case /uploads
// passes. A query after it is allowed.
TEST(RelayRoutes, MediaRequestsAreGetsOfOneUpload) {
  expect_rows({
      {"GET", "/uploads/a.png?size=2", media, kOk},
      {"GET", "/uploads/", media, kRefused},
      {"GET", "/uploads", media, kRefused},
      {"GET", "/uploads/a/b", media, kRefused},
      {"POST", "/uploads/a.png", media, kRefused},
      {"GET", "/Uploads/a.png", media, kRefused},
      {"GET", "/uploads/a.png", none, kRefused},
  });
}

// Workspace routes pass for GET, POST, PUT, PATCH and DELETE with no flag, while HEAD and OPTIONS
// are refused. The rows also show that "/workspaces/" matches after its trailing "/" is dropped,
// that /me/inbox takes deeper paths, that the workspace segment may be empty but not hold a dot,
// and that sub-route names are case-exact.
TEST(RelayRoutes, WorkspaceRowsAdmitEveryRelayedMethod) {
  expect_rows({
      {"GET", "/agent/config", none, kOk},
      {"GET", "/agent/config/x", none, kRefused},
      {"GET", "/workspaces/slug-availability", none, kOk},
      {"POST", "/workspaces", none, kOk},
      {"GET", "/workspaces/", none, kOk},
      {"GET", "/me/inbox", none, kOk},
      {"GET", "/me/inbox/x/y", none, kOk},
      {"GET", "/me", none, kRefused},
      {"POST", "/workspace-invitations/i1/accept", none, kOk},
      {"POST", "/workspace-invitations/i1/reject", none, kOk},
      {"POST", "/workspace-invitations/i1/ignore", none, kRefused},
      {"DELETE", "/workspaces/w1", none, kOk},
      {"GET", "/workspaces/w.1", none, kRefused},
      {"PATCH", "/workspaces/w1/plans/p1/items", none, kOk},
      {"GET", "/workspaces//plans", none, kOk},
      {"GET", "/workspaces/w1/unknown", none, kRefused},
      {"GET", "/workspaces/w1/Plans", none, kRefused},
      {"HEAD", "/workspaces/w1/plans", none, kRefused},  // not one of the five methods
      {"OPTIONS", "/workspaces", none, kRefused},
  });
  // Every sub-route name in this list must admit DELETE under a workspace id. A name missing from
  // the route table fails its own row.
  std::vector<Row> subs;
  for (const char* sub : {"plans",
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
                          "tasks"}) {
    subs.push_back({"DELETE", std::string("/workspaces/w1/") + sub, none, kOk});
  }
  expect_rows(subs);
}

// is_id_segment accepts a non-empty run of letters, digits, "-" and "_", with no "." or ":".
// is_worker_id accepts one or more such ids joined by single colons. route_segments splits after
// the leading "/".
TEST(RelayRoutes, SegmentPatterns) {
  EXPECT_TRUE(is_id_segment("a-Z_9"));
  EXPECT_FALSE(is_id_segment(""));
  EXPECT_FALSE(is_id_segment("a.b"));
  EXPECT_FALSE(is_id_segment("a:b"));
  EXPECT_TRUE(is_worker_id("a1"));
  EXPECT_TRUE(is_worker_id("a1:b2:c3"));
  for (const char* bad : {"", ":", "a::b", ":a", "a:", "a:b.c"}) EXPECT_FALSE(is_worker_id(bad)) << bad;
  // A doubled "/" keeps an empty middle segment, and the trailing empty segment is dropped.
  EXPECT_EQ(route_segments("/a//b/"), (std::vector<std::string_view>{"a", "", "b"}));
  // "/" yields one empty segment. No row matches it, so AddressRules expects kRefused for "/"
  // rather than kUnsupported.
  EXPECT_EQ(route_segments("/"), (std::vector<std::string_view>{""}));
}

// Path-shape rules decided before routing. The path must start with exactly one "/" and be at most
// 4,096 characters. In the path part, "%2F" and "%2e" escapes, "\\", "#", and "." or ".." segments
// are refused. After "?", a "%" escape, "\\" and "#" pass. Tab, newline, DEL and U+0085 are
// refused anywhere, while U+00A0 passes.
TEST(RelayRequestChecks, AddressRules) {
  // Sized so the first row's path is exactly 4,096 characters: 4,096 minus the 21-character prefix
  // gives 4,075 'p's. The next row adds one character and goes over the limit.
  const std::string long_tail(4096 - std::string("/workspaces/w1/plans/").size(), 'p');
  expect_rows({
      {"GET", "/workspaces/w1/plans/" + long_tail, none, kOk},
      {"GET", "/workspaces/w1/plans/" + long_tail + "p", none, kUnsupported},
      {"GET", "/workspaces?x=%20", none, kOk},
      {"GET", "/workspaces?x=a\\b#c", none, kOk},
      {"GET", "/a%2F", none, kUnsupported},
      {"GET", "/workspaces/w1/plans%2Fx", none, kUnsupported},
      {"GET", "/workspaces/w1/plans/%2e%2e", none, kUnsupported},
      {"GET", "/workspaces/w1/plans\\x", none, kUnsupported},
      {"GET", "/workspaces/w1/plans#x", none, kUnsupported},
      {"GET", "//workspaces", none, kUnsupported},
      {"GET", "workspaces", none, kUnsupported},
      {"GET", "", none, kUnsupported},
      {"GET", "/", none, kRefused},
      {"GET", "/workspaces/./x", none, kUnsupported},
      {"GET", "/workspaces/../x", none, kUnsupported},
      {"GET", "/workspaces/w1/plans/..", none, kUnsupported},
      {"GET", "/workspaces/.x", none, kRefused},  // passes the dot-segment rule; {ws} refuses it
      {"GET", "/workspaces/w1/plans/.x", none, kOk},
      {"GET", "/workspaces?q=a\tb", none, kUnsupported},
      {"GET", "/workspaces?q=a\u0085b", none, kUnsupported},
      {"GET", "/workspaces?q=a\x7f", none, kUnsupported},
      {"GET", "/workspaces/w1\n", none, kUnsupported},
      {"GET", "/workspaces?q=a\u00a0b", none, kOk},
  });
}

// An id must be 1 to 100 characters of letters, digits, "-" and "_". An empty id, 101 characters,
// a dot or a space give kUnsupported.
TEST(RelayRequestChecks, IdRules) {
  for (const auto& [id, expected] : std::vector<std::pair<std::string, const char*>>{
           {std::string(100, 'a'), kOk},
           {std::string(101, 'a'), kUnsupported},
           {"", kUnsupported},
           {"a.b", kUnsupported},
           {"a b", kUnsupported},
           {"A-z_0", kOk},
       }) {
    // A GET of /workspaces that passes by itself, so only the id changes between cases.
    WorkspaceRequest request = request_of({"GET", "/workspaces", none, kOk});
    request.id = id;
    EXPECT_EQ(outcome(request), expected) << id;
  }
}

// A GET must carry no body at all. Even an empty string is refused, and resetting the optional
// makes the same request pass.
TEST(RelayRequestChecks, MethodAndBody) {
  WorkspaceRequest get = request_of({"GET", "/workspaces", none, kOk});
  get.body = "";
  EXPECT_EQ(outcome(get), kRefused);
  get.body.reset();
  EXPECT_EQ(outcome(get), kOk);

  WorkspaceRequest put = request_of({"PUT", "/workspaces/w1", none, kOk});
  // 33,554,440 characters is the largest accepted body length, and one more gives the size error.
  // Only the string length is measured, not what it decodes to.
  put.body = std::string(33'554'440, 'A');
  EXPECT_EQ(outcome(put), kOk) << "the text's length alone is checked here";
  put.body = std::string(33'554'441, 'A');
  EXPECT_EQ(outcome(put), "文件超过 24 MiB");
}

// Header names must be lower-case and from an allowed set (these four pass, while cookie and
// origin are refused). Values may be up to 1,024 characters with no CR or LF.
TEST(RelayRequestChecks, HeaderRules) {
  const std::vector<std::pair<RelayHeaders, const char*>> cases = {
      {{}, kOk},
      {{{"accept", "*/*"}, {"content-type", "a/b"}, {"idempotency-key", "k"}, {"last-event-id", "1"}}, kOk},
      {{{"accept", std::string(1024, 'v')}}, kOk},
      {{{"accept", std::string(1025, 'v')}}, kBadHeader},
      {{{"Accept", "*/*"}}, kBadHeader},
      {{{"cookie", "sessionId=x"}}, kBadHeader},
      {{{"origin", "https://evil.example"}}, kBadHeader},
      {{{"accept", "a\rb"}}, kBadHeader},
      {{{"accept", "a\nb"}}, kBadHeader},
  };
  // Each case is a POST to /workspaces, so only the headers decide it. The failure message names
  // the first header, or nothing for the empty case.
  for (const auto& [headers, expected] : cases) {
    WorkspaceRequest request = request_of({"POST", "/workspaces", none, kOk});
    request.headers = headers;
    EXPECT_EQ(outcome(request), expected) << (headers.empty() ? "" : headers[0].first);
  }
}

// read_workspace_request turns the JSON argument into a WorkspaceRequest. It accepts exactly its
// own keys with their exact types, and names the command in every error.
TEST(RelayRequestArgument, OnlyItsOwnKeysWithTheirTypes) {
  // The smallest accepted object. Headers are required even when empty, while body and the three
  // flags may be left out.
  const Json base{{"id", "r1"}, {"path", "/workspaces"}, {"method", "GET"}, {"headers", Json::object()}};
  auto read = read_workspace_request(base, "workspace_request");
  ASSERT_TRUE(read.has_value()) << read.error();
  // A missing body reads as no body, not as an empty one, and missing flags read as false.
  EXPECT_FALSE(read->body.has_value());
  EXPECT_FALSE(read->flags.site || read->flags.media || read->flags.cloud_chat);

  Json with_all = base;
  // Sets every optional key at once: a null body and explicit false flags are accepted alongside
  // site true.
  with_all["body"] = nullptr;
  with_all["site"] = true;
  with_all["media"] = false;
  with_all["cloudChat"] = false;
  with_all["headers"] = Json{{"last-event-id", "2"}, {"accept", "x"}};
  auto full = read_workspace_request(with_all, "workspace_request");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_TRUE(full->flags.site);
  // The headers come out as name and value pairs, with accept before last-event-id.
  EXPECT_EQ(full->headers, (RelayHeaders{{"accept", "x"}, {"last-event-id", "2"}}));

  // Every refusal begins with this prefix, built from the command name passed as the second
  // argument.
  const std::string prefix = "invalid args `request` for command `workspace_request`: ";
  auto expect_refused = [&](Json value, const std::string& problem) {
    auto result = read_workspace_request(value, "workspace_request");
    ASSERT_FALSE(result.has_value()) << value;
    EXPECT_EQ(result.error(), prefix + problem);
  };
  // A non-object argument is refused before any field is looked at.
  expect_refused(Json::array(), "expected an object");
  Json extra = base;
  // Unknown keys are refused, not ignored.
  extra["timeout"] = 1;
  expect_refused(extra, "unknown field `timeout`");
  Json no_headers = base;
  no_headers.erase("headers");
  expect_refused(no_headers, "missing field `headers`");
  Json no_id = base;
  no_id.erase("id");
  expect_refused(no_id, "missing field `id`");
  Json number_header = base;
  number_header["headers"] = Json{{"accept", 1}};
  // Header values must be strings; a number is not turned into text.
  expect_refused(number_header, "`headers` must be an object of strings");
  Json number_body = base;
  number_body["body"] = 5;
  // A body may only be a string or null.
  expect_refused(number_body, "`body` must be a string or null");
  Json text_flag = base;
  text_flag["media"] = "yes";
  // Flags must be JSON booleans; a text such as "yes" is not taken as true.
  expect_refused(text_flag, "`media` must be a boolean");
}

}  // namespace
}  // namespace quarvel
