// Text helpers of the configuration, the name list and the scan: the
// target systems' upper-casing, trimming and number reading.
#pragma once

#include "core/ascii.h"
#include "core/build_profile.h"

// Cuts every trailing blank and line feed from text, in place.
void trim_trailing_blanks(char* text);

// Upper-cases a-z in place (ascii_upper); every other byte stays.
void upper_case(char* text);

// Reads a decimal integer as atoi does (blanks, one sign, digits), the
// value held in the build's Int width (wrapping as the target's int does).
Int parse_number(const char* text);
