// The character-code mode: the encoding of script texts and Encoding.default_external.
#pragma once

#include <cstdint>

#include <ruby.h>

namespace mx {

// Sets the mode from bits 0-1 of the archive's options word: 0 ASCII-8BIT, 1 EUC-JP,
// 2 Windows-31J, 3 UTF-8; higher bits are ignored.
// Returns false (mode left as ASCII-8BIT) when the encoding cannot be loaded.
bool set_code_mode(uint32_t options);

// The encoding index of the current mode (ASCII-8BIT until set_code_mode succeeds).
int code_mode_encoding();

// `text` itself when it already carries the mode's encoding, else a copy that does.
VALUE script_text_in_mode(VALUE text);

}  // namespace mx
