// The require's state: the semantics it was handed and the interpreter objects the launcher's
// own require keeps. Reached on the interpreter's thread only: require, load and
// require_relative are the interpreter's calls, and a module's or a linked-in extension's
// require (mx_require) runs inside one of them or inside a module's initialisation, which the
// interpreter makes there too. Nothing is locked.
#pragma once

#include <ruby.h>

#include "mx_archive_format.h"

namespace mx {

struct RequireState {
    // The archive's, handed over by use_semantics once it is indexed; the launcher's until
    // then and after the launcher is released.
    archive_format::Semantics semantics = archive_format::Semantics::launcher;
    VALUE provided_at_start = Qnil;  // $" as the interpreter's start-up left it
    VALUE disk_load = Qundef;        // Kernel#load as the interpreter defines it
};

RequireState& require_state();

}  // namespace mx
