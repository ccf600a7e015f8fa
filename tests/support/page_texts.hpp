#pragma once
// The texts the page is answered with, written out in full: a changed character in the
// product must fail a test. Tests compare answers with these, never with the product's own
// constants.
#include <string_view>

namespace quarvel::test::texts {

// Updates.
inline constexpr std::string_view kUpdateUnsupportedPlatform = "当前平台暂不支持应用内更新。";
inline constexpr std::string_view kUpdateBusy = "正在处理更新，请稍后再试。";
inline constexpr std::string_view kUpdateNoConnection = "无法连接更新服务，请检查网络后重试。";
inline constexpr std::string_view kUpdateServiceUnavailable = "更新服务暂时不可用，请稍后重试。";
inline constexpr std::string_view kUpdateManifestTooLarge = "更新清单超出大小限制。";
inline constexpr std::string_view kUpdateReadInterrupted = "更新信息读取中断，请重试。";
inline constexpr std::string_view kUpdateManifestMalformed = "更新清单格式有误。";
inline constexpr std::string_view kUpdateManifestMismatch = "更新清单与当前平台不匹配。";
inline constexpr std::string_view kUpdatePackageUrlInvalid = "更新包地址无效。";
inline constexpr std::string_view kUpdateCheckAgain = "请重新检查更新。";
inline constexpr std::string_view kUpdateDownloadFailed = "更新包下载或签名验证失败，请重新检查更新。";
inline constexpr std::string_view kUpdateDownloadAgain = "请重新下载更新。";
inline constexpr std::string_view kUpdateInstallFailed = "未能安装更新，请确认应用位于可写的安装目录后重试。";

// The session, the account service and its addresses.
inline constexpr std::string_view kSignInRequired = "AUTH_REQUIRED: 请先登录Quarvel";
inline constexpr std::string_view kRememberRefusedWarning =
    "系统未允许保存登录状态，本次登录仍可使用；关闭后需重新登录";
inline constexpr std::string_view kServicePathInvalid = "接口地址无效";
inline constexpr std::string_view kServiceUnreachable = "无法连接Quarvel服务，请检查网络后重试";
inline constexpr std::string_view kServiceReplyInterrupted = "服务响应中断，请重试";
inline constexpr std::string_view kServiceReplyTooLarge = "服务响应超过限制";
inline constexpr std::string_view kServiceReplyMalformed = "服务返回格式异常";
inline constexpr std::string_view kWorkspaceIdInvalid = "工作空间无效";
inline constexpr std::string_view kWorkspaceCheckFailed = "工作空间校验失败";
inline constexpr std::string_view kWorkspaceNotAccessible = "你暂时无法访问这个工作空间";
inline constexpr std::string_view kServiceBaseInvalid = "账户服务地址无效";
inline constexpr std::string_view kServiceBaseInsecure = "账户服务必须使用 HTTPS，开发时仅允许本机 HTTP";
inline constexpr std::string_view kWorkspaceUrlInvalid = "工作空间地址无效";
inline constexpr std::string_view kCrossSiteRefused = "不允许跨站连接";
inline constexpr std::string_view kCredentialStoreUnavailable = "无法初始化系统凭据存储";

// The dispatch and the replies.
inline constexpr std::string_view kNotBuiltYet = "this command is not available in this build yet";
inline constexpr std::string_view kCommandFailed = "the command failed unexpectedly";
inline constexpr std::string_view kReplyDropped = "command ended without an answer";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kUnknownPhase = "未知的加载阶段";
inline constexpr std::string_view kTitleRule = "标题需要 1 至 120 个字符";

// The agent's long-term memory (its commands and its tools).
inline constexpr std::string_view kMemoryAccountDirInvalid = "本机账户目录无效";
inline constexpr std::string_view kMemoryFolderInvalid = "本机记忆目录无效";
inline constexpr std::string_view kMemoryNameRule = "记忆名称只能用小写字母、数字和连字符，最长 48 个字符";
inline constexpr std::string_view kMemoryFileInvalid = "记忆文件无效";
inline constexpr std::string_view kMemoryFileTooLarge = "记忆文件过大";
inline constexpr std::string_view kMemoryFileNotUtf8 = "记忆文件不是 UTF-8 文本";
inline constexpr std::string_view kMemoryKindRule = "记忆类别必须是 user、preference、learning、project 或 reference";
inline constexpr std::string_view kMemoryNeedsSummaryAndBody = "记忆需要摘要和正文";
inline constexpr std::string_view kMemoryTopicTooLarge = "单个记忆主题最多 16 KB，请只保留结论或拆成多个主题";
inline constexpr std::string_view kMemoryTopicsFull = "记忆主题已达 100 个，请先合并或删除不再需要的主题";
inline constexpr std::string_view kMemoryWriteFailed = "无法写入本机记忆";
inline constexpr std::string_view kMemoryTopicMissing = "没有这个记忆主题";
inline constexpr std::string_view kMemoryNameMissing = "缺少记忆名称";

}  // namespace quarvel::test::texts
