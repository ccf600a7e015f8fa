/*
 * Parses URLs with the state machine of the URL Standard's basic parser, and serializes them.
 * preprocess trims and repairs the input; Url::Parser then walks it one byte at a time through
 * member-function states that fill a Url's scheme, credentials, host, port, path segments, query
 * and fragment; Url::finish builds the path text and the full text from those fields. A relative
 * reference is resolved during the walk by copying fields from the base URL. Bytes are
 * percent-encoded as they are stored, by the sets of in_set, and hosts go to parse_url_host.
 */
#include "common/url.hpp"

#include <charconv>

#include "common/text.hpp"
#include "common/url_host.hpp"

namespace quarvel {
namespace {

// Returned by at() for any position outside the input; every state is fed it once when the input
// ends.
constexpr int kEnd = -1;
// Upper-case digits, so encoded bytes read like %7B.
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The special schemes with a default port; file is special too but has none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Every set includes C0 controls and 0x7F and above, so each byte of a non-ASCII character is
  // encoded.
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      // The range [ to ^ covers [, backslash, ] and ^.
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    // Example: '{' (0x7B) in the path set becomes %7B.
    out += '%';
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xf];
  } else {
    out += static_cast<char>(c);
  }
}

// Percent-encoded dots count, in either case: '%2E' is a single dot and '.%2e' a double dot.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// True for 'C:', 'C:/x' or 'c|?q'; false for 'C:x', which is an ordinary segment.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Leading and trailing C0 controls and spaces go, and every tab and newline.
std::string preprocess(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // Invalid UTF-8 becomes U+FFFD here, so in a path its three bytes are later stored as %EF%BF%BD.
  return to_valid_utf8(out);
}

}  // namespace

// The basic URL parser's state machine, over the UTF-8 bytes of the input: every
// decision looks at ASCII characters, and a non-ASCII character is percent-encoded
// byte by byte exactly as its code point would be.
class Url::Parser {
 public:
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // Each turn feeds the byte at pointer_ to the current state and then advances. The loop also
  // runs with pointer_ equal to the size, so each parse ends by feeding kEnd. A state that moves
  // pointer_ back makes the next state read the same byte again after the increment; the first
  // failing state ends the parse.
  Result<Url> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (;;) {
      const int c = at(pointer_);
      if (auto step = (this->*state_)(c); !step) return std::unexpected(step.error());
      if (pointer_ >= size) break;
      ++pointer_;
    }
    url_.finish();
    return std::move(url_);
  }

 private:
  using State = Status (Parser::*)(int c);

  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size()) ? static_cast<unsigned char>(input_[i]) : kEnd;
  }
  // The code point after the current one.
  int next() const { return at(pointer_ + 1); }
  // Empty once pointer_ has reached the end.
  std::string_view from_pointer() const {
    return pointer_ < static_cast<std::ptrdiff_t>(input_.size()) ? std::string_view(input_).substr(pointer_)
                                                                  : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  // In special schemes a backslash acts as a slash.
  bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }
  bool ends_authority(int c) const { return c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\'); }
  static Status invalid(const char* why) { return fail(std::string("invalid URL: ") + why); }

  // step moves pointer_ before run's increment: -1 makes the new state read the current byte
  // again, 1 skips the next one.
  void go(State state, int step = 0) {
    state_ = state;
    pointer_ += step;
  }
  void start_query() {
    // An empty query, unlike no query, still serializes as '?'.
    url_.query_ = "";
    state_ = &Parser::query;
  }
  void start_fragment() {
    url_.fragment_ = "";
    state_ = &Parser::fragment;
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  Status scheme_start(int c) {
    if (is_ascii_alpha(c)) {
      buffer_ += ascii_lower(c);
      go(&Parser::scheme);
    } else {
      // No leading letter: pointer_ becomes -1 and then 0, so the whole input is read again as a
      // reference.
      go(&Parser::no_scheme, -1);
    }
    return {};
  }

  Status scheme(int c) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += ascii_lower(c);
      return {};
    }
    if (c != ':') {
      // Not a scheme after all: start over as a reference.
      buffer_.clear();
      state_ = &Parser::no_scheme;
      // Run's increment restarts at 0; this holds at kEnd too, since run stops only when pointer_
      // is still at the end.
      pointer_ = -1;
      return {};
    }
    url_.scheme_ = std::move(buffer_);
    buffer_.clear();
    if (url_.scheme_ == "file") {
      go(&Parser::file);
    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
      go(&Parser::special_relative_or_authority);
    } else if (special()) {
      go(&Parser::special_authority_slashes);
    } else if (next() == '/') {
      go(&Parser::path_or_authority, 1);
    } else {
      // The opaque path is one string in path_[0]: 'mailto:a@b' keeps 'a@b' as it stands.
      url_.opaque_path_ = true;
      url_.path_ = {""};
      go(&Parser::opaque_path);
    }
    return {};
  }

  Status no_scheme(int c) {
    // A reference needs a base; against an opaque-path base only a fragment-only reference like
    // '#x' resolves, keeping the base's path and query.
    if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return invalid("not an absolute URL");
    if (base_->opaque_path_) {
      url_.scheme_ = base_->scheme_;
      url_.path_ = base_->path_;
      url_.opaque_path_ = true;
      url_.query_ = base_->query_;
      start_fragment();
    } else if (base_->scheme_ != "file") {
      go(&Parser::relative, -1);
    } else {
      go(&Parser::file, -1);
    }
    return {};
  }

  Status special_relative_or_authority(int c) {
    if (c == '/' && next() == '/') {
      go(&Parser::special_authority_ignore_slashes, 1);
    } else {
      go(&Parser::relative, -1);
    }
    return {};
  }

  Status path_or_authority(int c) {
    if (c == '/') {
      go(&Parser::authority);
    } else {
      go(&Parser::path, -1);
    }
    return {};
  }

  Status relative(int c) {
    url_.scheme_ = base_->scheme_;
    if (is_slash(c)) {
      go(&Parser::relative_slash);
      return {};
    }
    copy_authority_from_base();
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    // '?q' keeps the base's path and replaces the query; '#f' keeps path and query; an empty
    // reference keeps everything but the fragment.
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEnd) {
      url_.query_.reset();
      shorten_path();
      go(&Parser::path, -1);
    }
    return {};
  }

  Status relative_slash(int c) {
    // '//h' starts a new authority; '/p' keeps the base's authority and replaces the whole path.
    if (special() && (c == '/' || c == '\\')) {
      go(&Parser::special_authority_ignore_slashes);
    } else if (c == '/') {
      go(&Parser::authority);
    } else {
      copy_authority_from_base();
      go(&Parser::path, -1);
    }
    return {};
  }

  Status special_authority_slashes(int c) {
    if (c == '/' && next() == '/') {
      go(&Parser::special_authority_ignore_slashes, 1);
    } else {
      // Missing slashes are tolerated: 'http:h' goes straight to the authority.
      go(&Parser::special_authority_ignore_slashes, -1);
    }
    return {};
  }

  Status special_authority_ignore_slashes(int c) {
    // Skips any number of slashes and backslashes before the authority.
    if (c != '/' && c != '\\') go(&Parser::authority, -1);
    return {};
  }

  Status authority(int c) {
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (unsigned char b : buffer_) {
        // Only the first ':' over all credentials separates username from password; any later one
        // is encoded as %3A.
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password_ : url_.username_, b, EncodeSet::userinfo);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return invalid("credentials without a host");
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = &Parser::host;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  Status host(int c) {
    // A colon between brackets belongs to an IPv6 address, not to a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return invalid("no host");
      auto host = parse_url_host(buffer_, special());
      if (!host) return invalid(host.error().c_str());
      url_.host_ = std::move(*host);
      buffer_.clear();
      go(&Parser::port);
    } else if (ends_authority(c)) {
      // Steps back so path_start sees the byte that ended the host.
      --pointer_;
      // Only special schemes reject an empty host here.
      if (special() && buffer_.empty()) return invalid("no host");
      auto host = parse_url_host(buffer_, special());
      if (!host) return invalid(host.error().c_str());
      url_.host_ = std::move(*host);
      buffer_.clear();
      go(&Parser::path_start);
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  Status port(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    if (!ends_authority(c)) return invalid("a port that is not a number");
    if (!buffer_.empty()) {
      // Leading zeros go before the length check: '00080' is 80, and all zeros read as '0'.
      const auto first = buffer_.find_first_not_of('0');
      const std::string_view digits =
          first == std::string::npos ? std::string_view("0") : std::string_view(buffer_).substr(first);
      unsigned value = 0;
      // More than five significant digits can never be 65535 or less.
      if (digits.size() > 5) return invalid("port out of range");
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (value > 65535) return invalid("port out of range");
      if (value == default_port(url_.scheme_)) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<std::uint16_t>(value);
      }
      buffer_.clear();
    }
    go(&Parser::path_start, -1);
    return {};
  }

  Status file(int c) {
    url_.scheme_ = "file";
    url_.host_ = "";
    // Without a slash, a file reference against a file base resolves relative to it; with no file
    // base the input is read as a path.
    if (c == '/' || c == '\\') {
      go(&Parser::file_slash);
    } else if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != kEnd) {
        url_.query_.reset();
        // A reference that starts with a drive letter, like 'C:/x', replaces the base path instead
        // of joining it.
        if (!starts_with_windows_drive_letter(from_pointer())) {
          shorten_path();
        } else {
          url_.path_.clear();
        }
        go(&Parser::path, -1);
      }
    } else {
      go(&Parser::path, -1);
    }
    return {};
  }

  Status file_slash(int c) {
    if (c == '/' || c == '\\') {
      go(&Parser::file_host);
      return {};
    }
    if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
          is_normalized_windows_drive_letter(base_->path_[0])) {
        url_.path_.push_back(base_->path_[0]);
      }
    }
    go(&Parser::path, -1);
    return {};
  }

  Status file_host(int c) {
    if (c != kEnd && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += static_cast<char>(c);
      return {};
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/": the drive letter stays in the buffer and becomes the first segment.
      state_ = &Parser::path;
    } else if (buffer_.empty()) {
      url_.host_ = "";
      state_ = &Parser::path_start;
    } else {
      auto host = parse_url_host(buffer_, true);
      if (!host) return invalid(host.error().c_str());
      if (*host == "localhost") host->clear();
      url_.host_ = std::move(*host);
      buffer_.clear();
      state_ = &Parser::path_start;
    }
    return {};
  }

  Status path_start(int c) {
    if (special()) {
      // Special schemes always get a path; a first slash or backslash is consumed here, any other
      // byte is read again by path.
      go(&Parser::path, c != '/' && c != '\\' ? -1 : 0);
    } else if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEnd) {
      go(&Parser::path, c != '/' ? -1 : 0);
    }
    return {};
  }

  Status path(int c) {
    const bool slash = is_slash(c);
    // Segment bytes are encoded as they arrive, so the dot checks below accept '%2e' as well as
    // '.'.
    if (!slash && c != kEnd && c != '?' && c != '#') {
      append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
      return {};
    }
    auto& segments = url_.path_;
    // '..' drops the last segment, and at the end of input, '?' or '#' an empty one follows, so
    // '/a/b/..' gives '/a/'. A single dot adds nothing unless it is last: '/a/./b' gives '/a/b'.
    if (is_double_dot(buffer_)) {
      shorten_path();
      if (!slash) segments.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash) segments.emplace_back();
    } else {
      // A drive letter as the first segment of a file path is normalized: 'C|' becomes 'C:'.
      if (url_.scheme_ == "file" && segments.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      segments.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') start_query();
    if (c == '#') start_fragment();
    return {};
  }

  Status opaque_path(int c) {
    std::string& path = url_.path_[0];
    if (c == '?' || c == '#') {
      // Spaces just before the query or fragment go, as trailing spaces do.
      while (path.ends_with(' ')) path.pop_back();
      if (c == '?') {
        start_query();
      } else {
        start_fragment();
      }
    } else if (c != kEnd) {
      // Only controls and non-ASCII bytes are encoded in an opaque path.
      append_encoded(path, static_cast<unsigned char>(c), EncodeSet::c0_control);
    }
    return {};
  }

  Status query(int c) {
    if (c == '#' || c == kEnd) {
      const EncodeSet set = special() ? EncodeSet::special_query : EncodeSet::query;
      // Bytes are kept raw until the query ends and then encoded; special schemes also encode the
      // apostrophe.
      for (unsigned char b : buffer_) append_encoded(*url_.query_, b, set);
      buffer_.clear();
      if (c == '#') start_fragment();
    } else {
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  Status fragment(int c) {
    // The fragment runs to the end of input; a later '#' is kept as is, since the fragment set
    // does not include it.
    if (c != kEnd) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
    return {};
  }

  const std::string input_;
  const Url* const base_;
  Url url_;
  State state_ = &Parser::scheme_start;
  // Signed, since states set it to -1 to restart at 0.
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  // Per-parse flags of the authority and host states; each parse uses a new Parser, so they start
  // false.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// Each parse builds a new Parser on the preprocessed copy; join passes this URL as the base.
Result<Url> Url::parse(std::string_view text, const Url* base) { return Parser(preprocess(text), base).run(); }

Result<Url> Url::parse(std::string_view text) { return parse(text, nullptr); }

Result<Url> Url::join(std::string_view reference) const { return parse(reference, this); }

// Called at the end of each parse: text_ repeats path_text_, so both are rebuilt together from the
// fields.
void Url::finish() {
  path_text_.clear();
  if (opaque_path_) {
    path_text_ = path_[0];
  } else {
    // Each segment adds '/' before it: ['a', ''] gives '/a/', and no segments give ''.
    for (const auto& segment : path_) path_text_ += "/" + segment;
  }
  text_ = scheme_ + ":";
  if (host_) {
    text_ += "//";
    // Credentials appear only when one is non-empty; an empty password drops the colon.
    if (!username_.empty() || !password_.empty()) {
      text_ += username_;
      if (!password_.empty()) text_ += ":" + password_;
      text_ += "@";
    }
    text_ += *host_;
    if (port_) text_ += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "//" at the start of the path from reading as a host.
    text_ += "/.";
  }
  // Example: scheme foo, no host and path ['', 'x'] serialize as 'foo:/.//x'.
  text_ += path_text_;
  if (query_) text_ += "?" + *query_;
  if (fragment_) text_ += "#" + *fragment_;
}

std::optional<std::string> Url::local_file_path() const {
  if (scheme_ != "file" || !host().empty()) return std::nullopt;
  // Only file URLs with an empty host give a local path, the percent-decoded path text; a drive
  // path comes out as '/C:/x'.
  return percent_decode(path_text_);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::optional<std::string> Url::user() const {
  if (username_.empty()) return std::nullopt;
  return username_;
}

std::optional<std::string> Url::password() const {
  if (password_.empty()) return std::nullopt;
  return password_;
}

std::string Url::origin() const {
  // A blob URL takes the origin of the URL in its path when that is http or https; otherwise, as
  // for file, other non-special schemes and hostless URLs, the origin is 'null'.
  if (scheme_ == "blob") {
    auto inner = Url::parse(path_text_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  // ws and ftp have default ports, so they get a scheme-host-port origin like http.
  if (scheme_ == "file" || !default_port(scheme_) || !host_) return "null";
  std::string text = scheme_ + "://" + *host_;
  if (port_) text += ":" + std::to_string(*port_);
  return text;
}

bool Url::same_origin(const Url& other) const {
  const std::string mine = origin();
  // 'null' never matches, not even itself: two file URLs are never the same origin.
  return mine != "null" && mine == other.origin();
}

}  // namespace quarvel
