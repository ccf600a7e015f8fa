#pragma once
// The transfer of an offer's installer package into memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "updates/package_buffer.hpp"
#include "updates/update_offer.hpp"

namespace quarvel {

// Called for every chunk before it is kept: its length, and the total from
// "Content-Length" when that is a whole number.
using ChunkObserver = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// One GET of the offer's URL within its time-out. Fails (technical text) without a
// response, on a status outside 200 to 299, on a broken or timed-out transfer, and as
// soon as the package is known to be larger than `max_bytes`. The bytes go into a
// PackageBuffer reserved for `max_bytes`, so the memory held never passes the cap
// (plus the one chunk libcurl is handing over), whether or not the size was announced.
Result<PackageBuffer> download_package(const UpdateOffer& offer, std::size_t max_bytes, const ChunkObserver& on_chunk);

}  // namespace quarvel
