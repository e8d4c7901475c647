// Running the machine's ruby with mxpack's Ruby code and taking its report through a pipe.
#pragma once

#include <string>
#include <vector>

namespace mxpack {

struct RubyRun {
    std::string report;  // everything written to the report pipe
    int status = 0;      // the exit status, or 128 + the signal that ended it
};

// Runs `ruby -e TRACER -- SCRIPT ARGS...` with mxpack's standard streams and environment; the
// report comes on descriptor 3. Throws PackError when `ruby` cannot be started.
RubyRun run_traced(const std::string& ruby, const std::vector<std::string>& command);

// Runs `ruby -e GEM-FINDER -- NAMES...`; the report comes on its standard output. Throws
// PackError when `ruby` cannot be started.
RubyRun run_gem_finder(const std::string& ruby, const std::vector<std::string>& names);

}  // namespace mxpack
