/*
 * Validates a parsed release manifest and decides whether it offers a newer version for this
 * platform. Helpers read optional string members, treating null like a missing key, and read
 * package entries that need both a URL and a signature. evaluate_release_manifest checks the
 * version, notes, pub_date and every package entry first. Only then does it compare versions and
 * pick an entry by platform key.
 */
#include "updates/release_manifest.hpp"

#include <map>

#include "updates/rfc3339.hpp"

namespace quarvel {
namespace {

struct PackageEntry {
  Url url;
  std::string signature;
};

// A key that is missing or null counts as absent.
const Json* member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

Result<std::optional<std::string>> optional_text(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return fail("\"" + std::string(key) + "\" is not a string");
  return value->get<std::string>();
}

Result<PackageEntry> read_entry(const Json& object, std::string_view where) {
  if (!object.is_object()) return fail(std::string(where) + " is not an object");
  auto url_text = optional_text(object, "url");
  auto signature = optional_text(object, "signature");
  // Whichever lookup failed supplies the error text; when both failed, the url one does.
  if (!url_text || !signature) return fail(std::string(where) + ": " + (url_text ? signature : url_text).error());
  if (!*url_text || !*signature) return fail(std::string(where) + " needs \"url\" and \"signature\"");
  auto url = Url::parse(**url_text);
  if (!url) return fail(std::string(where) + ": \"url\" is not an absolute URL");
  return PackageEntry{std::move(*url), std::move(**signature)};
}

Result<SemanticVersion> read_version(const Json& manifest) {
  const Json* value = member(manifest, "version");
  // "version" takes precedence; "name" is read only when "version" is missing or null.
  if (value == nullptr) value = member(manifest, "name");
  if (value == nullptr) return fail("the manifest names no version");
  if (!value->is_string()) return fail("the version is not a string");
  // Leading v letters are stripped first, so "v1.2.3" parses as 1.2.3.
  auto version = SemanticVersion::parse(without_v_prefix(value->get_ref<const std::string&>()));
  if (!version) return fail("the version is not a semantic version");
  return std::move(*version);
}

}  // namespace

std::vector<std::string> platform_keys(std::string_view platform_folder) {
  return {std::string(platform_folder) + "-" + std::string(kInstallerKind), std::string(platform_folder)};
}

Result<std::optional<UpdateOffer>> evaluate_release_manifest(const Json& manifest, const SemanticVersion& running,
                                                             const std::vector<std::string>& keys) {
  if (!manifest.is_object()) return fail("the manifest is not an object");
  auto version = read_version(manifest);
  if (!version) return fail(version.error());
  auto notes = optional_text(manifest, "notes");
  if (!notes) return fail(notes.error());
  auto pub_date = optional_text(manifest, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  if (*pub_date && !is_rfc3339_date_time(**pub_date)) return fail("\"pub_date\" is not an RFC 3339 date-time");

  // Every entry must be well-formed, whichever platform it is for.
  std::map<std::string, PackageEntry, std::less<>> entries;
  std::optional<PackageEntry> single;
  // With a "platforms" object, every entry in it is read; without one, the manifest itself must
  // carry "url" and "signature" as its single package.
  if (const Json* platforms = member(manifest, "platforms")) {
    if (!platforms->is_object()) return fail("\"platforms\" is not an object");
    for (const auto& [key, value] : platforms->items()) {
      auto entry = read_entry(value, "platform " + key);
      if (!entry) return fail(entry.error());
      entries.emplace(key, std::move(*entry));
    }
  } else {
    auto entry = read_entry(manifest, "the manifest");
    if (!entry) return fail(entry.error());
    single = std::move(*entry);
  }

  // This comes only after the whole manifest is validated, so a malformed manifest fails even when
  // it offers nothing newer. An equal version, differing at most in build metadata, offers
  // nothing.
  if (compare_precedence(*version, running) <= 0) return std::nullopt;

  if (!single) {
    // The first key with an entry wins: for the folder "linux" the keys are "linux-installer",
    // then "linux".
    for (const auto& key : keys) {
      if (auto found = entries.find(key); found != entries.end()) {
        single = found->second;
        break;
      }
    }
  }
  if (!single) return fail("the manifest has no package for this platform");
  return UpdateOffer{version->text(), std::move(*notes), std::move(*pub_date), std::move(single->url),
                     std::move(single->signature), std::chrono::seconds{0}};
}

}  // namespace quarvel
