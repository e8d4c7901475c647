// Telling files apart by identity rather than name, for the dictionary's open: the system's
// part of it (one file per system).
#pragma once

#include <cstdint>

namespace tq::dbm {

// A file's identity: its device (volume) and its number on it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t number = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A new empty file `name` with permission `mode` made by this call (and closed again at once,
// so that no descriptor of ours can ever release the library's lock), identified; false when
// the name exists already or cannot be made, which the library's own attempt then meets and
// reports.
bool create_empty(const char* name, int mode, FileIdentity& out);

// The file `name` as it stands (a link itself, not what it points to); false when there is
// none.
bool identify(const char* name, FileIdentity& out);

// Removes the file `name`.
void remove_file(const char* name);

}  // namespace tq::dbm
