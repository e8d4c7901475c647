// The runtime module `Moxel` that scripts run by the launcher can use.
#pragma once

namespace mx {

// Defines `Moxel` with its singleton methods.
void define_runtime_module();

}  // namespace mx
