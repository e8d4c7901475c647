// The interpreter's source encoding for the files it loads: the index of the encoding -K set,
// or -1 where none was set (the files are then UTF-8).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int mx_source_encoding_index(void);

#ifdef __cplusplus
}
#endif
