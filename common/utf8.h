// Decoding of UTF-8, shared by the name rules and the visible form of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Decodes the UTF-8 sequence at the start of text (not empty) into *code and
// returns its length; 0 for a byte that starts no valid sequence (a stray
// continuation, an overlong form, a surrogate, past U+10FFFF or cut short).
size_t utf8_decode(std::string_view text, uint32_t* code);
