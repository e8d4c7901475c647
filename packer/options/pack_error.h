// The packer's one error type, shared with the format library: its text is the line shown to
// the user.
#pragma once

#include "mx_format_error.h"

namespace mxpack {

using PackError = mx::FormatError;

}  // namespace mxpack
