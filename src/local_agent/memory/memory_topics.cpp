#include "local_agent/memory/memory_topics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/text.hpp"

namespace quarvel {
namespace {

using WallTime = std::chrono::system_clock::time_point;

std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

std::uint64_t age_seconds(WallTime now, const struct timespec& written) {
  const auto since_epoch = std::chrono::seconds(written.tv_sec) + std::chrono::nanoseconds(written.tv_nsec);
  const auto age = now - WallTime(std::chrono::duration_cast<WallTime::duration>(since_epoch));
  if (age <= WallTime::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
}

// Why a topic file that cannot be opened is refused, judged by its metadata as the open
// could not; nothing when it is absent after all.
Result<std::optional<MemoryTopic>> refuse_unopened(int dir, const std::string& file) {
  struct stat info {};
  if (::fstatat(dir, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return refuse(memory_text::kTopicUnreadable);
  }
  if (!S_ISREG(info.st_mode)) return refuse(memory_text::kTopicInvalid);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxMemoryFileBytes) return refuse(memory_text::kTopicTooLarge);
  return refuse(memory_text::kTopicNotUtf8);
}

// Reads the whole file into a buffer of its measured size and one byte more, which shows
// that the end was reached; a file that grew since it was measured is read on up to one byte
// past the limit, so it is still refused as too large.
Status read_limited(int fd, std::uint64_t measured, std::string& bytes) {
  bytes.clear();
  std::size_t filled = 0;
  bool failed = false;
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(measured, kMaxMemoryFileBytes)) + 1;
  for (;;) {
    // Counted against `capacity`, not the callback's count: libstdc++ 12 hands it the
    // string's capacity, which can be larger.
    bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t) {
      const std::size_t size = capacity;
      while (filled < size) {
        const ssize_t got = ::read(fd, data + filled, size - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          failed = got < 0;
          break;
        }
        filled += static_cast<std::size_t>(got);
        // A short read that ends exactly at the measured size is the end as measured; the
        // read that would only confirm it is saved. Any other short read reads on.
        if (filled == measured && filled < size) break;
      }
      return filled;
    });
    if (failed) return refuse(memory_text::kTopicNotUtf8);
    if (filled < capacity || capacity > kMaxMemoryFileBytes) break;
    capacity = kMaxMemoryFileBytes + 1;
  }
  if (filled > kMaxMemoryFileBytes) return refuse(memory_text::kTopicTooLarge);
  return {};
}

std::string_view strip_quotes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

// The first line of the body with text on it, without its leading "#", "-" and blanks
// (which may leave nothing); none when no line has text.
std::optional<std::string_view> description_from_body(std::string_view body) {
  for (std::size_t pos = 0;;) {
    const std::size_t end = body.find('\n', pos);
    const std::string_view line = body.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (!trim_white_space(line).empty()) {
      const std::size_t start = line.find_first_not_of("#- ");
      return start == std::string_view::npos ? std::string_view() : line.substr(start);
    }
    if (end == std::string_view::npos) return std::nullopt;
    pos = end + 1;
  }
}

MemoryTopic parse_topic(std::string_view name, std::string_view text, bool with_content) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  std::string_view header;
  std::string_view body = text;
  std::size_t header_start = std::string_view::npos;
  if (text.starts_with("---\n")) header_start = 4;
  else if (text.starts_with("---\r\n")) header_start = 5;
  if (header_start != std::string_view::npos) {
    const std::size_t close = text.find("\n---", header_start);
    if (close != std::string_view::npos) {
      header = text.substr(header_start, close - header_start);
      body = text.substr(close + 4);
      body.remove_prefix(std::min(body.find_first_not_of("\r\n"), body.size()));
    }
  }

  std::string_view type;
  std::string_view description;
  while (!header.empty()) {
    const std::size_t end = header.find('\n');
    const std::string_view line = header.substr(0, end);
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim_white_space(line.substr(0, colon));
    const std::string_view value = strip_quotes(trim_white_space(line.substr(colon + 1)));
    if (key == "type") type = value;
    else if (key == "description") description = value;
  }

  MemoryTopic topic;
  topic.name = std::string(name);
  topic.type = std::string(is_memory_kind(type) ? type : "reference");
  if (description.empty()) description = description_from_body(body).value_or(name);
  topic.description = normalize_memory_description(description);
  if (with_content) topic.content = std::string(trim_white_space(body));
  return topic;
}

// `buffer` holds the file's bytes afterwards; a listing lends one buffer to every read.
Result<std::optional<MemoryTopic>> read_topic_at(const MemoryFolder& folder, std::string_view name, WallTime now,
                                                 bool with_content, std::string& buffer) {
  if (auto checked = check_memory_name(name); !checked) return fail(checked.error());
  const std::string file = std::string(name) + ".md";
  // Not following a link, and not waiting on a FIFO: what the name is gets judged first.
  const int fd = ::openat(folder.dir.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return refuse(memory_text::kTopicInvalid);
    return refuse_unopened(folder.dir.get(), file);
  }
  const OwnedFd held(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return refuse(memory_text::kTopicUnreadable);
  if (!S_ISREG(info.st_mode)) return refuse(memory_text::kTopicInvalid);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxMemoryFileBytes) return refuse(memory_text::kTopicTooLarge);
  if (auto read = read_limited(fd, static_cast<std::uint64_t>(info.st_size), buffer); !read) return fail(read.error());
  if (!is_valid_utf8(buffer)) return refuse(memory_text::kTopicNotUtf8);
  MemoryTopic topic = parse_topic(name, buffer, with_content);
  topic.age_seconds = age_seconds(now, info.st_mtim);
  return topic;
}

struct Candidate {
  std::uint64_t age_seconds = 0;
  std::string name;
};

// The folder's names that could be topics ("<name>.md" with a valid name), read through the
// handle in large batches: a crowded folder costs a few calls, not one per entry. (A copy of
// the handle would share its position, so the handle is rewound and read itself.)
Result<std::vector<Candidate>> topic_names(const MemoryFolder& folder) {
  const int listing = folder.dir.get();
  if (::lseek(listing, 0, SEEK_SET) < 0) return refuse(memory_text::kFolderUnreadable);
  constexpr std::size_t kBatchBytes = 64 * 1024;
  const auto batch = std::make_unique_for_overwrite<char[]>(kBatchBytes);
  std::vector<Candidate> found;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, listing, batch.get(), kBatchBytes);
    if (got < 0 && errno == EINTR) continue;
    // A folder removed while held lists as empty, as readdir() has it.
    if (got == 0 || (got < 0 && errno == ENOENT)) break;
    if (got < 0) return fail(std::generic_category().message(errno));
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(batch.get() + at);
      at += entry->d_reclen;
      const std::string_view file = entry->d_name;
      if (!file.ends_with(".md")) continue;
      const std::string_view name = file.substr(0, file.size() - 3);
      if (!check_memory_name(name)) continue;
      found.push_back(Candidate{0, std::string(name)});
    }
  }
  return found;
}

// Each candidate's age from metadata taken without following links; entries that could
// never be read are left out.
std::vector<Candidate> aged_candidates(const MemoryFolder& folder, std::vector<Candidate> names, WallTime now) {
  std::vector<Candidate> found;
  found.reserve(names.size());
  for (Candidate& candidate : names) {
    const std::string file = candidate.name + ".md";
    struct stat info {};
    if (::fstatat(folder.dir.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > kMaxMemoryFileBytes) {
      continue;
    }
    candidate.age_seconds = age_seconds(now, info.st_mtim);
    found.push_back(std::move(candidate));
  }
  return found;
}

// The newest topics of these candidates, at most a listing's worth, as list_memory_topics
// orders them.
std::vector<MemoryTopic> read_listed(const MemoryFolder& folder, std::vector<Candidate> candidates, WallTime now) {
  // Only when there are more candidates than a listing keeps does their metadata choose
  // which to read; otherwise every one is read anyway, and its own handle gives its age.
  if (candidates.size() > kMaxListedTopics) {
    candidates = aged_candidates(folder, std::move(candidates), now);
    std::ranges::sort(candidates, {}, [](const Candidate& c) { return std::tie(c.age_seconds, c.name); });
  }
  std::vector<MemoryTopic> topics;
  std::string buffer;
  for (const Candidate& candidate : candidates) {
    if (topics.size() == kMaxListedTopics) break;
    auto topic = read_topic_at(folder, candidate.name, now, /*with_content=*/false, buffer);
    if (topic && *topic) topics.push_back(std::move(**topic));
  }
  // A file rewritten between its metadata and its reading keeps the order of what was read.
  std::ranges::stable_sort(topics, {}, [](const MemoryTopic& t) { return std::tie(t.age_seconds, t.name); });
  return topics;
}

}  // namespace

bool is_memory_kind(std::string_view kind) {
  return std::ranges::any_of(kMemoryKinds, [&](const MemoryKind& known) { return known.kind == kind; });
}

std::string_view memory_kind_title(std::string_view kind) {
  for (const MemoryKind& known : kMemoryKinds) {
    if (known.kind == kind) return known.title;
  }
  return kMemoryKinds.back().title;
}

Status check_memory_name(std::string_view name) {
  const bool allowed =
      std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (name.empty() || name.size() > kMaxMemoryNameBytes || !allowed || name.front() == '-' || name.back() == '-') {
    return refuse(memory_text::kNameInvalid);
  }
  return {};
}

std::string normalize_memory_description(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool blank_pending = false;
  for (std::size_t pos = 0; pos < text.size() && chars < kMaxMemoryDescriptionChars;) {
    const std::size_t start = pos;
    const char32_t c = next_char(text, pos);
    if (is_white_space(c)) {
      blank_pending = !out.empty();
      continue;
    }
    if (blank_pending) {
      // A blank that would be the last character kept is left out: the text ends in a word.
      if (chars + 1 == kMaxMemoryDescriptionChars) break;
      out += ' ';
      blank_pending = false;
      ++chars;
    }
    out.append(text.substr(start, pos - start));
    ++chars;
  }
  return out;
}

Json memory_topic_json(const MemoryTopic& topic, bool with_content) {
  Json json = {{"ageDays", topic.age_seconds / 86'400},
               {"description", topic.description},
               {"name", topic.name},
               {"type", topic.type},
               {"typeTitle", std::string(memory_kind_title(topic.type))}};
  if (with_content) json["content"] = topic.content;
  return json;
}

Result<std::optional<MemoryTopic>> read_memory_topic(const MemoryFolder& folder, std::string_view name) {
  std::string buffer;
  return read_topic_at(folder, name, std::chrono::system_clock::now(), /*with_content=*/true, buffer);
}

Result<std::vector<MemoryTopic>> list_memory_topics(const MemoryFolder& folder) {
  const WallTime now = std::chrono::system_clock::now();
  auto candidates = topic_names(folder);
  if (!candidates) return fail(candidates.error());
  return read_listed(folder, std::move(*candidates), now);
}

Result<bool> memory_topics_full(const MemoryFolder& folder) {
  auto candidates = topic_names(folder);
  if (!candidates) return fail(candidates.error());
  // A listing keeps topics only from candidate names: with fewer names it cannot be full.
  if (candidates->size() < kMaxListedTopics) return false;
  return read_listed(folder, std::move(*candidates), std::chrono::system_clock::now()).size() >= kMaxListedTopics;
}

}  // namespace quarvel
