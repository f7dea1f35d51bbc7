#pragma once
// CRC-32C (the Castagnoli polynomial, as iSCSI and ext4 use it) of bytes:
// the processor's crc32 instruction where it has one, a table otherwise.

#include <cstdint>
#include <string_view>

namespace lx_core::utils {

// The CRC-32C of `bytes` continued from `crc`, the CRC of the bytes before
// them (0 for none): crc32c(b, crc32c(a)) == crc32c(a + b).
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0) noexcept;

}  // namespace lx_core::utils
