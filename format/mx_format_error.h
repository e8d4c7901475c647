// The one error type of the archive and executable formats' writers and the packer: its text
// is the line shown to the user.
#pragma once

#include <stdexcept>
#include <string>

namespace mx {

struct FormatError : std::runtime_error {
    explicit FormatError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace mx
