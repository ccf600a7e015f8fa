#pragma once
// The sources of the gateway's own web searches and page fetches, checked before a tool
// event shows them: only public web pages on their default port, without credentials,
// fragments or queries other than a page number, with a clean, short title.
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace quarvel {

// A URL longer than this is dropped.
inline constexpr std::size_t kMaxWebSourceUrlBytes = 2'048;
// Titles are cut to this many characters after trimming.
inline constexpr std::size_t kMaxWebSourceTitleChars = 160;

// {"url": the URL as the parser writes it[, "title"]} for a source that passes, none for
// one that is dropped. The value is an object with a string "url" and maybe a "title".
std::optional<Json> check_web_source(const Json& value);

// Whether every pair of the query (without "?") names a page: "p", "id", "page" or
// "article_id" with 1 to 20 ASCII digits. A query without pairs passes.
bool is_page_locator_query(std::string_view query);

}  // namespace quarvel
