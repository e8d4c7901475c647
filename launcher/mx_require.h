// The archive-first require.
#pragma once

namespace mx {

// Replaces the global function `require` by the archive-first one.
void install_require();

}  // namespace mx
