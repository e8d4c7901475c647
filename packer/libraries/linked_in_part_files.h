// The Ruby parts of the linked-in libraries that listed scripts require, taken from the
// machine's ruby as a traced run would take them.
#pragma once

#include <string>
#include <vector>

#include "entry_plan.h"
#include "linked_in_parts.h"

namespace mxpack {

// For each library of `parts` that a script named on the command line requires by a literal
// name while its Ruby part is not in `plan`: adds the part's files as the machine's ruby has
// them (under their paths below its library directory, as a trace names them), and the files
// that their literal requires and require_relatives name in turn, as a trace's reading of them
// would: never what the launcher links in (`linked_in`), nor a name that has an entry already.
// Gives the libraries whose part the machine does not have.
std::vector<UnpackedPart> add_linked_in_ruby_parts(EntryPlan& plan,
                                                   const std::vector<std::string>& linked_in,
                                                   const std::vector<RubyPart>& parts);

}  // namespace mxpack
