// The launcher's message table (English and Japanese) and the three message routines.
#pragma once

#include <cstddef>

#include <ruby.h>

namespace mx {

enum MessageId {
    kMsgNoArchive = 1,       // archive header not found (unjoined core)
    kMsgReadFailed = 2,      // archive unreadable or malformed
    kMsgNoStartup = 3,       // no startup script
    kMsgImportTable = 4,     // import table could not be rewritten
    kMsgNameTooLong = 5,     // replacement name does not fit
    kMsgNoInitFunction = 6,  // Init_ function not exported
    kMsgLoadFailed = 7,      // the loader failed: "%s" is its reason (Windows: the error number)
    kMsgNoSuchFile = 8,      // "%s" is the requested name
    kMsgUnknownType = 9,     // "%s" is the requested name
    kMsgIconFailed = 10,     // "%i" is the error code
    kMsgCursorFailed = 11,   // "%i" is the error code
    kMsgPackHint = 12,       // appended to message 8: "%s" is where the machine's Ruby finds it
    kMsgNoMemory = 13,       // the address space left cannot hold the interpreter and archive
};

// Text of `id` in the user's language, English or Japanese; "" for an unknown id. The
// compiled-in table takes Japanese when the first set, non-empty one of LC_ALL, LC_MESSAGES,
// LANG starts with "ja"; on Windows the system picks among the string resources, taken in UTF-8.
// The text stays valid until the next call.
const char* message_text(int id);

// The encoding of the texts beyond ASCII: UTF-8, for the compiled-in table and for the string
// resources as message_text() gives them.
int message_encoding_index();

// The text of `id` formatted with the printf-style arguments into buffer[0, size) (cut to
// size - 1 bytes, always terminated). True when the table's text of `id` holds bytes beyond
// ASCII (the Japanese texts, in the encoding of message_encoding_index()).
bool format_message(char* buffer, size_t size, int id, ...);

// Hands the text of `id` to the message callback.
void print_message(int id);

// Raises an exception of `klass` whose message is the text of `id`.
[[noreturn]] void raise_message(VALUE klass, int id);

// Raises an exception of `klass` whose message is the text of `id` formatted with the
// printf-style arguments (at most 1023 bytes); the result is never taken as a format again.
[[noreturn]] void raise_formatted_message(VALUE klass, int id, ...);

// Raises LoadError with message 8 for `name`, followed by message 12 for `found_at`.
[[noreturn]] void raise_not_found_with_hint(const char* name, const char* found_at);

// A copy of the interpreter's LoadError message `message` with the same pack hint after it.
VALUE with_pack_hint(VALUE message, const char* found_at);

}  // namespace mx
