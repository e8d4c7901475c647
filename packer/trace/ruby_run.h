// Running the machine's ruby with mxpack's Ruby code and taking its report through a pipe.
#pragma once

#include <string>
#include <vector>

namespace mxpack {

struct RubyRun {
    std::string report;  // everything written to the report pipe
    int status = 0;      // the exit status, or 128 + the signal that ended it
    // The reports of the Ruby processes that a traced program started (theirs too), each
    // as the trace's own report
    std::vector<std::string> child_reports;
};

// Runs `ruby -e TRACER -- CHILD-TRACER SCRIPT ARGS...` with mxpack's standard streams and
// environment; the report comes on descriptor 3, those of the Ruby processes it starts (which
// require CHILD-TRACER through RUBYOPT) through files. Throws PackError when `ruby` cannot be
// started.
RubyRun run_traced(const std::string& ruby, const std::vector<std::string>& command);

// Runs `ruby -e GEM-FINDER -- NAMES...`; the report comes on its standard output. Throws
// PackError when `ruby` cannot be started.
RubyRun run_gem_finder(const std::string& ruby, const std::vector<std::string>& names);

}  // namespace mxpack
