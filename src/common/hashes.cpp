#include "common/hashes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "common/heap_reuse.hpp"
#include "common/hex.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet, -1 outside it ("=" included): one load per character
// instead of a search of the alphabet.
constexpr std::array<std::int8_t, 256> kSextets = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

int sextet(char c) { return kSextets[static_cast<unsigned char>(c)]; }

}  // namespace

std::array<unsigned char, 32> sha256_digest(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  // Fails only when OpenSSL cannot allocate, which we treat like any allocation failure.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size())
    std::abort();
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_digest(bytes)); }

std::string base64_encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t size = 4 * ((bytes.size() + 2) / 3);
  std::string out;
  // Written in place, on huge pages where large: a preview's 10 MiB would otherwise grow the
  // text 14 million times.
  // (The callback returns `size`, not its second argument: g++ 12 may pass the capacity.)
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    prefer_huge_pages(o, size);
    std::size_t i = 0;
    for (; i < whole; i += 3, o += 4) {
      const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
      o[0] = kAlphabet[group >> 18];
      o[1] = kAlphabet[(group >> 12) & 0x3F];
      o[2] = kAlphabet[(group >> 6) & 0x3F];
      o[3] = kAlphabet[group & 0x3F];
    }
    if (const std::size_t n = bytes.size() - whole; n > 0) {
      const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (n > 1 ? std::uint32_t{in[i + 1]} << 8 : 0u);
      o[0] = kAlphabet[group >> 18];
      o[1] = kAlphabet[(group >> 12) & 0x3F];
      o[2] = n > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
      o[3] = '=';
    }
    return size;
  });
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  std::ranges::replace(out, '+', '-');
  std::ranges::replace(out, '/', '_');
  out.erase(out.find_last_not_of('=') + 1);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const std::size_t last = text.size() - 4;  // the only group that may hold padding
  const std::size_t padding = text.substr(last + 2) == "==" ? 2 : text[last + 3] == '=' ? 1 : 0;
  const std::size_t size = text.size() / 4 * 3 - padding;
  std::string out;
  bool valid = true;
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    prefer_huge_pages(o, size);
    // No early exit: a refused text is rare, and the loop stays branch-free.
    int bad = 0;
    for (std::size_t i = 0; i < last; i += 4, o += 3) {
      const int a = sextet(text[i]), b = sextet(text[i + 1]), c = sextet(text[i + 2]), d = sextet(text[i + 3]);
      bad |= a | b | c | d;
      const std::uint32_t group = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                  (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
      o[0] = static_cast<char>((group >> 16) & 0xFF);
      o[1] = static_cast<char>((group >> 8) & 0xFF);
      o[2] = static_cast<char>(group & 0xFF);
    }
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = k < 4 - padding ? sextet(text[last + k]) : 0;
      bad |= v;  // outside the alphabet, or "=" before the end
      group = (group << 6) | static_cast<std::uint32_t>(v & 0x3F);
    }
    if (padding > 0 && (group & ((1u << (8 * padding)) - 1)) != 0) bad = -1;  // stray bits
    for (std::size_t k = 0; k < 3 - padding; ++k) o[k] = static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
    valid = bad >= 0;
    return size;
  });
  if (!valid) return std::nullopt;
  return out;
}

}  // namespace quarvel
