/*
 * Chinese texts the update commands hand the page in place of technical errors, grouped by the
 * stage that returns them. Where a technical cause exists, the commands print it to the error
 * stream instead.
 */
#pragma once
// What the update commands answer the page with.
#include <string_view>

namespace quarvel {

inline constexpr std::string_view kUpdateUnsupportedPlatform = "当前平台暂不支持应用内更新。";
// Returned when another update command holds the pending entry.
inline constexpr std::string_view kUpdateBusy = "正在处理更新，请稍后再试。";

// The check.
inline constexpr std::string_view kUpdateNoConnection = "无法连接更新服务，请检查网络后重试。";
inline constexpr std::string_view kUpdateServiceUnavailable = "更新服务暂时不可用，请稍后重试。";
inline constexpr std::string_view kUpdateManifestTooLarge = "更新清单超出大小限制。";
inline constexpr std::string_view kUpdateReadInterrupted = "更新信息读取中断，请重试。";
inline constexpr std::string_view kUpdateManifestMalformed = "更新清单格式有误。";
inline constexpr std::string_view kUpdateManifestMismatch = "更新清单与当前平台不匹配。";
inline constexpr std::string_view kUpdatePackageUrlInvalid = "更新包地址无效。";

// The download.
inline constexpr std::string_view kUpdateCheckAgain = "请重新检查更新。";
// Download and signature failures share this one text, so the page cannot tell them apart.
inline constexpr std::string_view kUpdateDownloadFailed = "更新包下载或签名验证失败，请重新检查更新。";

// The installation.
inline constexpr std::string_view kUpdateDownloadAgain = "请重新下载更新。";
inline constexpr std::string_view kUpdateInstallFailed = "未能安装更新，请确认应用位于可写的安装目录后重试。";

}  // namespace quarvel
