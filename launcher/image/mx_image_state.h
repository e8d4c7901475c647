// The running image's state: its archive, read and indexed. Written on the interpreter's
// thread only: filled by MxMain before the tree is served, emptied after the clean-up once it
// is served no more. In between it is never written, and the tree's file calls read it on any
// thread with no lock (mx_tree_state.h says how they are kept off it while it changes).
//
// The views of the own file (mx_selfmap_*.cpp) keep their records in their own files: each
// system's differ, and they too are written only at start and at exit on the interpreter's
// thread.
#pragma once

#include "mx_archive.h"
#include "mx_selfread.h"

namespace mx {

struct ImageState {
    ArchiveBuffer archive;  // the archive (uncompressed, read-only), owned
    ArchiveIndex index;
};

ImageState& image_state();

}  // namespace mx
