// libdeflate and zlib compute the same IEEE CRC-32; libdeflate picks a
// carry-less-multiply kernel at run time when the CPU has one, which matters
// because every page write and every page load is checksummed.
#include "crc.hpp"

#include <zlib.h>

#ifdef DORRA_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace vmn::store {

std::uint32_t crc32_ieee(const std::uint8_t* data, std::size_t len) {
#ifdef DORRA_HAVE_LIBDEFLATE
  return libdeflate_crc32(0, data, len);
#else
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (len > 0) {
    uInt chunk = len > (1u << 30) ? (1u << 30) : static_cast<uInt>(len);
    crc = ::crc32(crc, data, chunk);
    data += chunk;
    len -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
#endif
}

}  // namespace vmn::store
