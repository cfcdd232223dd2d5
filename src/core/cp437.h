// Code page 437, the DOS character set of old archives' names and BBS text,
// and UTF-8: the one place that converts between them, both ways.
#pragma once

#include <string>
#include <string_view>

// The bytes as CP437 text converted to UTF-8 for display; control bytes
// become the CP437 glyphs, so the result never holds a control character.
std::string cp437_to_utf8(std::string_view bytes);

// UTF-8 text as CP437 bytes in *out: ASCII as itself, every other character
// as the byte of the upper half (0x80 to 0xFF) that shows it. False, *out
// then undefined, when some character has no such byte (the control glyphs
// that cp437_to_utf8 gives bytes below 0x20 included) or the text is no
// valid UTF-8 (a stray or missing continuation byte, an overlong form).
bool utf8_to_cp437(std::string_view text, std::string* out);
