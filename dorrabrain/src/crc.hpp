// IEEE CRC-32 (the zlib polynomial) over byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmn::store {

std::uint32_t crc32_ieee(const std::uint8_t* data, std::size_t len);

}  // namespace vmn::store
