#pragma once
// A downloaded package, held in memory until it is installed. The buffer reserves
// address space for the largest accepted package up front and takes memory page by
// page as bytes arrive, so it never moves or grows by doubling: the memory it holds
// stays at the bytes received, rounded up to a page, and never passes the cap.
// Move-only; not thread-safe (Pending's lock guards the one in use).
#include <cstddef>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

class PackageBuffer {
 public:
  // Reserves room for at most `max_bytes`; no memory is taken yet. Fails (technical
  // text) when the address space cannot be reserved.
  static Result<PackageBuffer> reserve(std::size_t max_bytes);

  PackageBuffer(PackageBuffer&& other) noexcept;
  PackageBuffer& operator=(PackageBuffer&& other) noexcept;
  ~PackageBuffer();

  // Appends all of `bytes`, or nothing: fails when they would pass the cap or when
  // the memory cannot be had. Never moves the bytes already held.
  Status append(std::string_view bytes);

  std::string_view view() const { return {base_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t max_bytes() const { return max_bytes_; }
  // Memory taken so far.
  std::size_t committed_bytes() const { return committed_; }

 private:
  PackageBuffer() = default;
  void release();

  char* base_ = nullptr;
  std::size_t reserved_ = 0;  // address space, whole pages
  std::size_t max_bytes_ = 0;
  std::size_t size_ = 0;
  std::size_t committed_ = 0;  // readable and writable, whole pages
};

}  // namespace quarvel
