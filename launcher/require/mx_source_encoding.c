/* The source encoding that the interpreter's -K option (on its command line, in RUBYOPT or on
 * the startup script's #! line) sets for every file it loads after: kept in the VM, which only
 * the interpreter's own headers describe, so this one file is built against them. */
#include "mx_source_encoding.h"

#include "vm_core.h"

int mx_source_encoding_index(void) { return GET_VM()->src_encoding_index; }
