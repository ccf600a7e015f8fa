/*
 * Checks that hex_encode gives two lower-case digits per byte for both strings and byte arrays,
 * and that new_random_token returns two lower-case hex digits per requested byte.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/ids.hpp"

namespace quarvel {
namespace {

TEST(HexEncode, Rfc4648Base16VectorsInLowerCase) {
  struct Case {
    std::string bytes, hex;
  };
  const Case cases[] = {
      {"", ""},           {"f", "66"},           {"fo", "666f"},           {"foo", "666f6f"},
      {"foob", "666f6f62"}, {"fooba", "666f6f6261"}, {"foobar", "666f6f626172"},
      {std::string("\x00\x0f\xa0\xff", 4), "000fa0ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(c.bytes), c.hex) << c.hex;
  const std::array<unsigned char, 3> bytes{0xde, 0xad, 0x01};
  EXPECT_EQ(hex_encode(bytes), "dead01");
}

TEST(NewRandomToken, TwoLowerCaseHexDigitsPerRandomByte) {
  for (std::size_t size : {0u, 1u, 16u, 32u}) {
    const std::string token = new_random_token(size);
    EXPECT_EQ(token.size(), 2 * size);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  // Two 16-byte tokens are expected to differ, as random ones would.
  EXPECT_NE(new_random_token(16), new_random_token(16));
}

}  // namespace
}  // namespace quarvel
