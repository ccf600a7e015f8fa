#pragma once
// Which routes the relay forwards: fixed allow-lists, chosen by the request's flags. Pure
// functions of the route segments, the pathname and the method; the query never takes part
// and the method is compared as exact upper-case text.
#include <span>
#include <string_view>
#include <vector>

namespace quarvel {

// The pathname with every leading and trailing "/" removed, split at every "/"; empty
// segments between two "/" are kept ("/a//b" gives a, "", b; "/" gives one empty segment).
std::vector<std::string_view> route_segments(std::string_view pathname);

using Segments = std::span<const std::string_view>;

// {id}: a non-empty run of ASCII letters, digits, "-" and "_".
bool is_id_segment(std::string_view segment);
// {worker}: one or more {id} parts joined by ":" ("a1", "a1:b2:c3"), no empty part.
bool is_worker_id(std::string_view segment);

// Cloud-chat routes.
bool is_chat_route(Segments segments, std::string_view method);
// Account routes: token usage, profile, connectors, favorites, memory.
bool is_account_route(Segments segments, std::string_view method);
// The desktop's content routes, all GET.
bool is_content_route(Segments segments, std::string_view method);
// The language tutor's routes below api/language-tutor.
bool is_tutor_route(Segments segments, std::string_view method);

struct RouteFlags {
  bool site = false;        // the maker's web origin
  bool media = false;       // the media host
  bool cloud_chat = false;  // the cloud-chat list
};

// The list the flags select admits the route.
bool is_relayed_route(Segments segments, std::string_view pathname, std::string_view method, RouteFlags flags);

}  // namespace quarvel
