#pragma once
// Fetching a library skill's file: GET the skill library's address followed by the file's
// name (https, or http on this computer for development), on a client that follows no
// redirect, within 30 s for the whole exchange, at most 65,536 bytes, then the pinned
// SHA-256 and UTF-8. Nothing is stored here. Blocks the calling thread.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"
#include "local_agent/skill_library/skill_catalogue.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxSkillFileBytes = 65'536;
inline constexpr std::chrono::seconds kSkillDownloadTimeout{30};

inline constexpr std::string_view kSkillDownloadFailed = "无法从 GitHub 下载技能，请检查网络后重试";
inline constexpr std::string_view kSkillFileTooLarge = "技能文件过大";
inline constexpr std::string_view kSkillFileMismatch = "技能文件校验失败，请重试";

// The library's base address (configured at build time; test builds may take
// QUARVEL_SKILL_LIBRARY_BASE) followed by the row's file name. kSkillDownloadFailed when
// that is no address, not https, or plain http to another computer.
Result<Url> library_file_address(const CatalogueSkill& row);

// The file's text as served, unchanged. A failed request or a 4xx/5xx status gives
// kSkillDownloadFailed; any other status is read on (a redirect's body then fails the
// digest). A body over the limit is refused before the piece that crosses it is kept. A
// failure while reading the body, and invalid UTF-8, give the client's or decoder's own text.
Result<std::string> download_library_skill(const CatalogueSkill& row);

// 30 s; test builds take QUARVEL_SKILL_DOWNLOAD_TIMEOUT_MS instead when it is set.
std::chrono::milliseconds skill_download_timeout();

}  // namespace quarvel
