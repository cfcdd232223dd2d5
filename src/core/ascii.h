// The target systems' upper-casing of one byte: a-z only, as their file
// names and configuration keys are compared. Free of the build profile, so
// that the layers built once for every program (hostpath) share it.
#pragma once

// c upper-cased when it is one of a-z; every other byte as it is.
inline constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
