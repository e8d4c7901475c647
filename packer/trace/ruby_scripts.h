// The Ruby code mxpack hands the machine's ruby with -e (no file of it is ever written), and
// what it puts in the archive. Each is a file of packer/ruby/, compiled in as text.
#pragma once

namespace mxpack {

// Defines MxpackRequires.follow(files) { |path| skip? }: the files that the string-literal
// requires of `files` name, transitively, as this ruby finds them, and the names that find
// nothing. Runs before the tracer and the gem finder.
extern const char* const kRequireFollowerScript;

// Runs ARGV[0] with the rest of ARGV as the program would run under `ruby SCRIPT ARGS`
// ($0, __FILE__, DATA, ARGV, exit status), and reports on descriptor 3, at the very end of
// the run, what it loaded and what the load path and active gems were.
extern const char* const kTracerScript;

// Required by the Ruby processes that a traced program starts (through RUBYOPT, after
// kRequireFollowerScript): writes what the process loaded as a report file "PID.report" in
// its own directory.
extern const char* const kChildTracerScript;

// Reports on standard output the gems named in ARGV and their runtime dependencies, the
// files of default gems (which live in the standard library, so they are reported one by
// one) and the load path.
extern const char* const kGemFinderScript;

// Follows the standard library's rbconfig.rb in a packed program: RbConfig.ruby, and the
// configuration it is made of, name the packed executable, the only Ruby on the target.
extern const char* const kRbConfigSelf;

}  // namespace mxpack
