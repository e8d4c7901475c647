// Gathering what an executable will hold from the command line, a traced run, installed gems
// and added data: the file-system side of the packing plan.
#pragma once

#include <string>

#include "entry_plan.h"
#include "pack_options.h"

namespace mxpack {

// The entries `options` ask for, the startup script first. Runs the machine's ruby for
// --trace and --gem. Throws PackError for an input that cannot be read, a collision, a gem
// that is not installed, or a traced run that fails: then `failed_status` holds the run's
// exit status (else 0).
EntryPlan collect_entries(const PackOptions& options, int& failed_status);

// The whole content of the regular file at `path`.
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace mxpack
