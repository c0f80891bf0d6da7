// SHA-256 (FIPS 180-4), for fixtures that pin down a file's bytes in one line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

// The digest of `size` bytes, as 64 lower-case hexadecimal digits (as sha256sum prints it).
std::string sha256_hex(const void* data, size_t size);
inline std::string sha256_hex(const std::vector<unsigned char>& bytes) { return sha256_hex(bytes.data(), bytes.size()); }

}  // namespace test_support
