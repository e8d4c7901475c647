// The archive tree as the system's file calls see it (the calls themselves are defined by the
// platform's file; see mx_system_calls.h for what stays the system's).
#pragma once

namespace mx {

// Starts or stops answering for tree paths: on once the archive is indexed, off before the
// index goes away at exit.
void serve_tree(bool on);

}  // namespace mx
