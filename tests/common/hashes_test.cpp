/*
 * Checks sha256_hex and sha256_digest against fixed input and digest pairs, including an empty
 * input, a single zero byte and a million-byte input. It also checks the standard and URL-safe
 * base64 encoders and the strict base64 decoder. The URL-safe form uses - and _ in place of + and
 * / and drops the padding. base64_decode returns nullopt for any text that is not the exact
 * standard encoding of some bytes, including one character out of place in a long text.
 */
#include "common/hashes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    const auto digest = sha256_digest(c.input);
    // The first raw digest byte must equal the first two hex digits, which ties the two forms to
    // each other.
    EXPECT_EQ(static_cast<unsigned>(digest[0]), std::stoul(c.hex.substr(0, 2), nullptr, 16));
  }
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Base64, EncodesRfc4648Vectors) {
  struct Case {
    std::string bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
      {"学", "5a2m", "5a2m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes) << c.standard;
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  // `all` holds the bytes 0 to 255 once each, and its suffixes of every length from 0 to 256 cover
  // every byte value and every length remainder modulo 3.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::string bytes = all.substr(all.size() - n);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
  }
}

TEST(Base64, StrictDecodingRefusesEverythingElse) {
  const std::string refused[] = {
      "Zg",          // padding missing
      "Zg=",         // padding cut short
      "Zm9",         // length not a multiple of 4
      "Z===",        // too much padding
      "====",
      "Zg==Zg==",    // padding before the end
      "Zm=v",
      "=Zm9",
      "Zm9v ",       // white space
      " Zm9v",
      "Zm9v\n",
      "Zm9\nv",
      "-_-_",        // URL-safe alphabet
      "Zm9v!A==",
      "Zh==",        // stray bits after the last byte
      "Zm9=",
      std::string("Zm9\0", 4),
      "Zm9vYg==\n",
  };
  for (const auto& text : refused) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
}

// A long text is decoded in whole groups at a time: a character out of place is refused
// wherever it stands.
TEST(Base64, ALongTextIsRefusedForOneCharacterAnywhere) {
  std::string bytes;
  // 3001 = 3 * 1000 + 1 bytes encode to 1001 groups of four, which is 4004 characters ending in a
  // group with two padding characters.
  for (int i = 0; i < 3001; ++i) bytes += static_cast<char>(i * 7);
  const std::string text = base64_encode(bytes);
  ASSERT_EQ(text.size(), 4004u);
  EXPECT_EQ(base64_decode(text), bytes);
  // The places cover the first characters, one in the middle, the last character of the
  // second-to-last group, and 4001, a data character inside the final padded group.
  const std::size_t places[] = {0, 1, 2001, 3999, 4001};
  for (const std::size_t at : places) {
    for (const char bad : {'=', '!', '-', '\n', '\0', '\xff'}) {
      std::string changed = text;
      changed[at] = bad;
      EXPECT_EQ(base64_decode(changed), std::nullopt) << at << " " << static_cast<int>(bad);
    }
  }
}

}  // namespace
}  // namespace quarvel
