/*
 * Implements PackageBuffer as an anonymous mapping that is reserved inaccessible up front. Pages
 * are opened for reading and writing only as append needs them. reserve sets up the mapping,
 * append commits whole pages and copies bytes to the end, and release unmaps. The move operations
 * hand the mapping over and leave the source empty, so only one object unmaps it.
 */
#include "updates/package_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace quarvel {
namespace {

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_up_to_page(std::size_t bytes) {
  const std::size_t page = page_size();
  // With 4096-byte pages, 5000 rounds to 8192 and 4096 stays 4096.
  return (bytes + page - 1) / page * page;
}

}  // namespace

Result<PackageBuffer> PackageBuffer::reserve(std::size_t max_bytes) {
  PackageBuffer buffer;
  buffer.max_bytes_ = max_bytes;
  // A cap of zero maps nothing: base_ stays null and the cap check refuses any non-empty append.
  if (max_bytes == 0) return buffer;
  // Keeps the rounding in round_up_to_page from wrapping past SIZE_MAX.
  if (max_bytes > SIZE_MAX - page_size()) return fail("the package cap is too large");
  buffer.reserved_ = round_up_to_page(max_bytes);
  // Address space only: inaccessible pages take no memory until they are opened below.
  void* base = ::mmap(nullptr, buffer.reserved_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return fail(std::string("cannot reserve room for the package: ") + std::strerror(errno));
  buffer.base_ = static_cast<char*>(base);
  return buffer;
}

PackageBuffer::PackageBuffer(PackageBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      reserved_(std::exchange(other.reserved_, 0)),
      max_bytes_(std::exchange(other.max_bytes_, 0)),
      size_(std::exchange(other.size_, 0)),
      committed_(std::exchange(other.committed_, 0)) {}

PackageBuffer& PackageBuffer::operator=(PackageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    reserved_ = std::exchange(other.reserved_, 0);
    max_bytes_ = std::exchange(other.max_bytes_, 0);
    size_ = std::exchange(other.size_, 0);
    committed_ = std::exchange(other.committed_, 0);
  }
  return *this;
}

PackageBuffer::~PackageBuffer() { release(); }

void PackageBuffer::release() {
  if (base_ != nullptr) ::munmap(base_, reserved_);
  base_ = nullptr;
  reserved_ = size_ = committed_ = 0;
}

Status PackageBuffer::append(std::string_view bytes) {
  // size_ never passes max_bytes_, so this subtraction cannot wrap.
  if (bytes.size() > max_bytes_ - size_) return fail("the package is larger than " + std::to_string(max_bytes_) + " bytes");
  if (bytes.empty()) return {};
  const std::size_t needed = round_up_to_page(size_ + bytes.size());
  if (needed > committed_) {
    // Only the pages past committed_ are opened. With 4096-byte pages, size_ 3000 and 2000 new
    // bytes, needed is 8192, so 4096 bytes from base_ + 4096 are made writable.
    if (::mprotect(base_ + committed_, needed - committed_, PROT_READ | PROT_WRITE) != 0) {
      return fail(std::string("no memory for the package: ") + std::strerror(errno));
    }
    committed_ = needed;
  }
  std::memcpy(base_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

}  // namespace quarvel
