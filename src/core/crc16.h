// The CRC-16 that LHA and ARC store of a member's data: polynomial 0x8005
// reflected (0xA001), the register started at 0 and not inverted.
#pragma once

#include <cstddef>
#include <cstdint>

// The register after data, from crc (0 to start). Any split of the data
// gives the same result.
uint16_t crc16_update(uint16_t crc, const unsigned char* data, size_t size);
