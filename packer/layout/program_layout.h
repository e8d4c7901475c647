// Which files a traced run's are the program's own, apart from any I/O: the program's directory,
// the libraries beside it, and the files it reads that go in as data or stay on the disk.
#pragma once

#include <string>
#include <vector>

#include "trace_report.h"
#include "tree_layout.h"

namespace mxpack {

// True for a file of a gem, or below a directory of the load path from before the program ran
// (the standard library, site and vendor directories) that does not hold `startup_dir`.
bool is_library_file(const TreeLayout& layout, const std::string& startup_dir,
                     const std::string& path);

// The program's directory: the nearest one that holds `startup_dir` and the program's own
// `files` (absolute; library files are passed over, except those of `own`, which the program's
// files reach relative to themselves, when they lie in a directory RUBYLIB gave), so that
// their layout stays as on the disk. A file that would take it up to "/" or over a directory
// of the interpreter's own library lies outside the program: when it lies below a load-path
// root it goes in as a library, else it lands in `outside`.
std::string program_directory(const TreeLayout& layout, const std::string& startup_dir,
                              const std::vector<std::string>& files,
                              const std::vector<std::string>& own,
                              std::vector<std::string>& outside);

// The program's directory `program_dir` widened to the places that the program's own files
// name: `places` holds (FILE, DIR) pairs, a directory DIR that FILE names through a path from
// its own (File.expand_path("..", __dir__)) or where a Dir.glob of it found files. A place
// counts when FILE lies in the program, and the directory holding both is at most two levels
// above FILE's, not "/", not `home` and holds no directory of the interpreter's own library.
std::string widened_program_directory(
    const TreeLayout& layout, const std::string& program_dir,
    const std::vector<std::pair<std::string, std::string>>& places, const std::string& home);

// The program's directory `program_dir` widened to hold each directory that RUBYLIB gave and
// that holds one of the packed `files`, so that the library keeps its place beside the
// program's files (a path built from __dir__ finds in the tree what it finds on the disk, and
// nothing of the library's where the disk has nothing) and becomes a load-path entry at that
// place instead of being laid over the program at the tree's root. Within the bounds of
// widened_program_directory: at most two levels above `program_dir`, not "/", not `home`, and
// over no directory of the interpreter's own library.
std::string program_directory_with_libraries(const TreeLayout& layout,
                                             const std::string& program_dir,
                                             const std::vector<std::string>& files,
                                             const std::string& home);

// Where a file the traced program read goes: `name` in the tree as data, or, with `name`
// empty, nowhere, for the reason `note` gives (the packed program reads it from the disk).
struct ReadPlacement {
    std::string name;
    std::string note;
};

// A file named relative to the working directory or on the command line is the user's; one
// named by an absolute path below the program's directory, a gem's or a library directory is
// data of the program or that library; any other stays on the disk.
ReadPlacement place_read_file(const TreeLayout& layout, const ReadFile& read);

}  // namespace mxpack
