// Running the machine's ruby, in the Windows build of mxpack: the trace hands its report over
// on an inherited descriptor 3, which Windows processes do not have, so tracing and finding gems
// are done by the Linux build, which packs for Windows too (--core build-win/mxcore.exe).
#include "pack_error.h"
#include "ruby_run.h"

namespace mxpack {

namespace {

[[noreturn]] void refuse(const char* what) {
    throw PackError(std::string(what) +
                    " runs the machine's ruby, which the Windows build of mxpack does not do: "
                    "pack on Linux with mxpack --core mxcore.exe");
}

}  // namespace

RubyRun run_traced(const std::string&, const std::vector<std::string>&) { refuse("--trace"); }

RubyRun run_gem_finder(const std::string&, const std::vector<std::string>&) { refuse("--gem"); }

}  // namespace mxpack
