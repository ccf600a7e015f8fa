#pragma once
// An Office file's ZIP package, read from bytes in memory that may have been made to attack
// us. Every limit holds before the work it guards: the file size and the end record (read
// from the raw bytes, before the ZIP reader sees them) before the directory is parsed, a
// part's declared size before it is inflated, and the bytes actually inflated while reading.
// Errors are office_text::kCorrupt or office_text::kOverLimit. Any thread; a package is used
// by one thread at a time.
#include <zip.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxOfficeFileBytes = 16'777'216;
// The end record (22 bytes) and the longest comment it can announce.
inline constexpr std::size_t kEndRecordWindow = 65'557;
inline constexpr std::size_t kMaxOfficeEntries = 4'096;
inline constexpr std::size_t kMaxOfficePartBytes = 4'194'304;

class OfficePackage {
 public:
  // The archive reads `bytes` in place: they must outlive the package.
  static Result<OfficePackage> open(std::string_view bytes);

  // Whether a part of exactly this name (byte for byte, with its folders) exists.
  bool has_part(std::string_view name) const;

 private:
  struct Discard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
  };
  explicit OfficePackage(zip_t* archive) : archive_(archive) {}
  friend Result<std::string> read_zip_part(const OfficePackage& package, std::string_view name);

  std::unique_ptr<zip_t, Discard> archive_;
};

// The whole part, refused when it is missing, encrypted or compressed in a way the reader
// cannot undo, declared or inflated beyond kMaxOfficePartBytes, or not as long as declared.
Result<std::string> read_zip_part(const OfficePackage& package, std::string_view name);

}  // namespace quarvel
