// The packer's one error type: its text is the line shown to the user.
#pragma once

#include <stdexcept>
#include <string>

namespace mxpack {

struct PackError : std::runtime_error {
    explicit PackError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace mxpack
