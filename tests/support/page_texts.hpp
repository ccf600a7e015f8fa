/*
 * Spells out, byte for byte, the texts that page requests are answered with, grouped by updates,
 * the session and account service, dispatch, long-term memory and the attachment readers. Tests
 * compare answers with these literals and never with the product's own constants, so a changed
 * character on either side shows up as a failure. Most entries are fixed strings; the two PDF page
 * messages are built from a number, as shown at their functions. Punctuation, spaces and prefixes
 * are part of each text.
 */
#pragma once
// The texts the page is answered with, written out in full: a changed character in the
// product must fail a test. Tests compare answers with these, never with the product's own
// constants.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarvel::test::texts {

// Updates.
inline constexpr std::string_view kUpdateUnsupportedPlatform = "当前平台暂不支持应用内更新。";
// The update texts end with a full-width full stop, which the exact comparison includes.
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
// A warning rather than an error: the sign-in itself still works, only keeping it across restarts
// was refused.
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
// Names both accepted forms, HTTPS or HTTP on the local machine, in one text, so a reply does not
// say which rule a refused address broke.
inline constexpr std::string_view kServiceBaseInsecure = "账户服务必须使用 HTTPS，开发时仅允许本机 HTTP";
inline constexpr std::string_view kWorkspaceUrlInvalid = "工作空间地址无效";
inline constexpr std::string_view kCrossSiteRefused = "不允许跨站连接";
inline constexpr std::string_view kCredentialStoreUnavailable = "无法初始化系统凭据存储";

// The dispatch and the replies.
inline constexpr std::string_view kNotBuiltYet = "this command is not available in this build yet";
inline constexpr std::string_view kCommandFailed = "the command failed unexpectedly";
// The answer when a command finishes without replying, as opposed to kCommandFailed, for a command
// that failed unexpectedly.
inline constexpr std::string_view kReplyDropped = "command ended without an answer";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kUnknownPhase = "未知的加载阶段";
// The numbers in a rule text, here 1 and 120, are part of the string, so a changed limit in the
// product needs a changed text here too.
inline constexpr std::string_view kTitleRule = "标题需要 1 至 120 个字符";

// The agent's long-term memory (its commands and its tools).
inline constexpr std::string_view kMemoryAccountDirInvalid = "本机账户目录无效";
inline constexpr std::string_view kMemoryFolderInvalid = "本机记忆目录无效";
// States the rule: lowercase letters, digits and hyphens, up to 48 characters.
inline constexpr std::string_view kMemoryNameRule = "记忆名称只能用小写字母、数字和连字符，最长 48 个字符";
inline constexpr std::string_view kMemoryFileInvalid = "记忆文件无效";
inline constexpr std::string_view kMemoryFileTooLarge = "记忆文件过大";
inline constexpr std::string_view kMemoryFileNotUtf8 = "记忆文件不是 UTF-8 文本";
inline constexpr std::string_view kMemoryKindRule = "记忆类别必须是 user、preference、learning、project 或 reference";
inline constexpr std::string_view kMemoryNeedsSummaryAndBody = "记忆需要摘要和正文";
// The 16 KB cap for one topic and, in the next text, the cap of 100 topics are both written into
// the strings.
inline constexpr std::string_view kMemoryTopicTooLarge = "单个记忆主题最多 16 KB，请只保留结论或拆成多个主题";
inline constexpr std::string_view kMemoryTopicsFull = "记忆主题已达 100 个，请先合并或删除不再需要的主题";
inline constexpr std::string_view kMemoryWriteFailed = "无法写入本机记忆";
inline constexpr std::string_view kMemoryTopicMissing = "没有这个记忆主题";
inline constexpr std::string_view kMemoryNameMissing = "缺少记忆名称";

// The attachment readers: Office, spreadsheets, PDF.
inline constexpr std::string_view kOfficeCorrupt = "Office 文件损坏、已加密或格式不受支持";
inline constexpr std::string_view kOfficeOverLimit = "Office 文档内容超过读取上限，请拆分后导入";
inline constexpr std::string_view kOfficePageOutOfRange = "请求的页码超出范围";
inline constexpr std::string_view kSheetRowInvalid = "工作表行号无效";
inline constexpr std::string_view kSheetNestedCell = "工作表存在嵌套单元格";
inline constexpr std::string_view kSheetTooManyColumns = "工作表列数超限";
inline constexpr std::string_view kCellReferenceInvalid = "单元格坐标无效";
inline constexpr std::string_view kCellReferenceOutOfSheet = "单元格坐标超出工作表范围";
inline constexpr std::string_view kCellMalformed = "单元格格式错误";
inline constexpr std::string_view kSharedIndexInvalid = "单元格引用的共享文本无效";
inline constexpr std::string_view kNoWorksheet = "工作簿缺少工作表";
inline constexpr std::string_view kNoSharedTable = "工作簿缺少共享文本表";
inline constexpr std::string_view kSharedTooMany = "工作簿共享文本过多或格式错误";
inline constexpr std::string_view kSharedMalformed = "共享文本格式错误";
// The PDF size cap of 16 MiB and, below, the page cap of 4096 appear as digits inside the texts.
inline constexpr std::string_view kPdfTooLarge = "PDF 超过 16 MiB，请拆分后导入";
inline constexpr std::string_view kPdfUnreadable = "无法读取 PDF，请检查文件或导入已解锁的副本";
inline constexpr std::string_view kPdfEncrypted = "请解锁 PDF 后重新导入";
inline constexpr std::string_view kPdfTooManyPages = "PDF 超过 4096 页，请拆分后导入";
inline constexpr std::string_view kPdfNoPages = "PDF 没有可读取的页面";
inline constexpr std::string_view kPdfExtractFailed = "无法提取这页的文字，页面内容可能过大或字体编码不受支持";
// Starts with a newline, so the note appended after cut text begins on a line of its own; a test
// that compares the whole page text must include that newline.
inline constexpr std::string_view kPdfCutNote = "\n[单页文字过长，此处截断]";
// The count is inserted with std::to_string, with no grouping: pdf_page_out_of_range(3) puts 3
// between the fixed prefix and the trailing character, and 12000 becomes 12000.
inline std::string pdf_page_out_of_range(std::size_t pages) {
  return "页码超出范围，这份 PDF 共有 " + std::to_string(pages) + " 页";
}
// Takes a signed number and prints it as given, so page 7 gives the text with 7 between its two
// fixed parts.
inline std::string pdf_page_without_text(long long page) {
  return "第 " + std::to_string(page) + " 页没有可提取的文字，扫描件可先进行 OCR 再导入";
}

}  // namespace quarvel::test::texts
