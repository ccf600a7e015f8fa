#pragma once
// Short summaries picked out of tool results for the compact form of a tool event, and the
// first message's content of a model request body. None of them fails: unexpected shapes
// give fewer entries or nothing.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quarvel {

// Of the first 6 elements of the array member `name`: an object's string "title", else its
// string "name", each cut to 96 characters; other elements give nothing.
std::vector<std::string> entry_names(const Json& result, std::string_view name);

// Of the first 6 elements: a non-empty string, or an object's string "path", cut to 160 characters and
// followed by ":" and the object's "line" when that is a non-negative integer.
std::vector<std::string> result_locations(const Json& results);

// {key: the value's member, null when missing} for each key.
Json pick_members(const Json& value, std::initializer_list<std::string_view> keys);

// The array's length, else null.
Json array_length(const Json& value);

// The texts as a JSON array.
Json text_array(std::vector<std::string> texts);

// The value at "/messages/0/content", for change in place; null when any step is missing.
Json* first_message_content(Json& body);

}  // namespace quarvel
