// The manifest's form, checked before any version comparison.
#include "updates/release_manifest.hpp"

#include <gtest/gtest.h>

#include "updates/rfc3339.hpp"

namespace quarvel {
namespace {

const SemanticVersion kRunning = *SemanticVersion::parse("0.6.10");

Result<std::optional<UpdateOffer>> evaluate(const char* manifest) {
  return evaluate_release_manifest(Json::parse(manifest), kRunning, platform_keys("linux-x86_64"));
}

TEST(ReleaseManifest, MalformedManifestsAreRefusedWhateverTheirVersion) {
  for (const char* manifest : {
           R"("0.7.0")",
           R"({})",
           R"({"version":7,"url":"https://h/p","signature":"s"})",
           R"({"version":"0.7","url":"https://h/p","signature":"s"})",
           R"({"version":"0.7.0","notes":5,"url":"https://h/p","signature":"s"})",
           R"({"version":"0.7.0","pub_date":"2025-02-30T10:00:00Z","url":"https://h/p","signature":"s"})",
           R"({"version":"0.7.0","pub_date":"yesterday","url":"https://h/p","signature":"s"})",
           R"({"version":"0.7.0"})",
           R"({"version":"0.7.0","url":"https://h/p"})",
           R"({"version":"0.7.0","url":"/relative","signature":"s"})",
           R"({"version":"0.1.0","platforms":[]})",
           R"({"version":"0.1.0","platforms":{"windows-x86_64":{"url":"https://h/p"}}})",
           R"({"version":"0.1.0","platforms":{"windows-x86_64":{"url":"https://h/p","signature":1}}})",
           R"({"version":"0.1.0","platforms":{"linux-x86_64":"https://h/p"}})",
       }) {
    EXPECT_FALSE(evaluate(manifest).has_value()) << manifest;
  }
}

TEST(ReleaseManifest, OfferCarriesWhatTheManifestSays) {
  auto offer = evaluate(R"({"name":"v0.7.0-rc.1","notes":null,"pub_date":"2025-06-01T08:30:00.5+08:00",
                            "url":"https://ignored/p","signature":"ignored",
                            "platforms":{"linux-x86_64":{"url":"https://h/linux-x86_64/p","signature":"sig"}}})");
  ASSERT_TRUE(offer.has_value()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.7.0-rc.1");
  EXPECT_FALSE((*offer)->notes.has_value());
  EXPECT_EQ((*offer)->pub_date, "2025-06-01T08:30:00.5+08:00");
  EXPECT_EQ((*offer)->download_url.text(), "https://h/linux-x86_64/p");
  EXPECT_EQ((*offer)->signature, "sig");
}

TEST(ReleaseManifest, DatesAreRfc3339) {
  for (const char* good : {"2024-02-29T23:59:60Z", "2025-01-01t00:00:00z", "2025-12-31T12:00:00.123456-05:30"}) {
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  }
  for (const char* bad : {"2023-02-29T00:00:00Z", "2025-13-01T00:00:00Z", "2025-01-01 00:00:00Z",
                          "2025-01-01T24:00:00Z", "2025-01-01T00:00:00", "2025-01-01T00:00:00.Z",
                          "2025-01-01T00:00:00+0800", "2025-01-01T00:00:00Z ", "2025-1-01T00:00:00Z"}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarvel
