#pragma once
// The hosts of URLs, read as browsers read them (the WHATWG URL Standard's host
// parser): domains of special schemes go through IDNA (UTS #46, non-transitional,
// through libidn2) and may turn out to be IPv4 addresses; "[...]" is an IPv6 address;
// other schemes keep an opaque host, percent-encoded where needed.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

// `input` is the host as written in the URL, still percent-encoded. `special` is true
// for the schemes with a default port and for "file". Returns the host in its written
// form: a lower-case ASCII domain, a dotted IPv4 address, "[...]" with the shortest
// IPv6 form, or the opaque host. The error text is technical (English).
Result<std::string> parse_url_host(std::string_view input, bool special);

// UTS #46 ToASCII as the URL Standard asks for it (hyphens, STD3 rules and DNS
// lengths not checked). Fails on an empty result and on forbidden code points.
Result<std::string> domain_to_ascii(std::string_view domain);

// "%" and two hex digits become that byte; any other "%" stays as it is. The result is
// bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view input);

}  // namespace quarvel
