#pragma once
// An Office file's ZIP package, read from bytes in memory that may have been made to attack
// us. The members are those of the one directory the file's end record announces, walked here
// entry by entry and each checked against its local header; nothing searches the file again,
// so no other directory hidden in the bytes can be read. Every limit holds before the work it
// guards: the file size and the end record before the directory is walked, a part's declared
// size before it is inflated, and the bytes actually inflated while reading. Errors are
// office_text::kCorrupt or office_text::kOverLimit. Any thread; a package is used by one
// thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxOfficeFileBytes = 16'777'216;
// The end record (22 bytes) and the longest comment it can announce.
inline constexpr std::size_t kEndRecordWindow = 65'557;
inline constexpr std::size_t kMaxOfficeEntries = 4'096;
inline constexpr std::size_t kMaxOfficePartBytes = 4'194'304;

class OfficePackage {
 public:
  // The package reads `bytes` in place: they must outlive it.
  static Result<OfficePackage> open(std::string_view bytes);

  // Whether a part of exactly this name (byte for byte, with its folders) exists.
  bool has_part(std::string_view name) const;

 private:
  // A member as its directory entry describes it, and where its data starts.
  struct Member {
    std::uint16_t flags = 0;  // the directory entry's and the local header's together
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;
    std::size_t data_at = 0;
  };
  explicit OfficePackage(std::string_view bytes) : bytes_(bytes) {}
  friend Result<std::string> read_zip_part(const OfficePackage& package, std::string_view name);

  std::string_view bytes_;
  // By raw name; the names are views into bytes_.
  std::unordered_map<std::string_view, Member> members_;
};

// The whole part, refused when it is missing, encrypted or compressed otherwise than stored or
// deflated, declared or inflated beyond kMaxOfficePartBytes, or not as long as declared or
// not matching its CRC-32.
Result<std::string> read_zip_part(const OfficePackage& package, std::string_view name);

}  // namespace quarvel
