// The routines that print a message or raise it as an interpreter exception; the table itself
// is the platform's (mx_message_table*.cpp).
#include "mx_messages.h"

#include <ruby/encoding.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mx_state.h"

namespace mx {

namespace {

constexpr size_t kMessageBufferSize = 1024;

// Copies the text of `id` into `buffer` (at most size - 1 bytes, always terminated).
void load_message(int id, char* buffer, size_t size) {
    snprintf(buffer, size, "%s", message_text(id));
}

// True when the table text of `id` holds bytes beyond ASCII: the Japanese texts, which are
// UTF-8.
bool beyond_ascii(int id) {
    for (const char* c = message_text(id); *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) >= 0x80) return true;
    }
    return false;
}

// The exception of `klass` with `text` as its message, tagged with the table's encoding when
// the message is one of the Japanese texts, so that a program can join it with its own strings.
VALUE message_exception(VALUE klass, int id, const char* text) {
    VALUE message = beyond_ascii(id)
                        ? rb_enc_str_new_cstr(text, rb_enc_from_index(message_encoding_index()))
                        : rb_str_new_cstr(text);
    return rb_exc_new_str(klass, message);
}

}  // namespace

bool format_message(char* buffer, size_t size, int id, ...) {
    char format[kMessageBufferSize];
    load_message(id, format, sizeof format);
    va_list args;
    va_start(args, id);
    // The format is our own table text; the arguments are only ever substituted into it.
    vsnprintf(buffer, size, format, args);
    va_end(args);
    return beyond_ascii(id);
}

void print_message(int id) {
    char buffer[kMessageBufferSize];
    load_message(id, buffer, sizeof buffer);
    if (core_state().on_message != nullptr) core_state().on_message(buffer);
}

void raise_message(VALUE klass, int id) {
    char buffer[kMessageBufferSize];
    load_message(id, buffer, sizeof buffer);
    rb_exc_raise(message_exception(klass, id, buffer));
}

void raise_formatted_message(VALUE klass, int id, ...) {
    char format[kMessageBufferSize];
    char text[kMessageBufferSize];
    load_message(id, format, sizeof format);
    va_list args;
    va_start(args, id);
    // The format is our own table text; the arguments are only ever substituted into it.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Built as a plain string, never passed through a format again, so a "%" from an
    // argument stays as it is.
    rb_exc_raise(message_exception(klass, id, text));
}

namespace {

// `message` followed by the pack hint for a library the machine's Ruby has at `found_at`.
VALUE with_pack_hint(VALUE message, bool message_beyond_ascii, const char* found_at) {
    char format[kMessageBufferSize];
    char hint[kMessageBufferSize];
    load_message(kMsgPackHint, format, sizeof format);
    snprintf(hint, sizeof hint, format, found_at);
    rb_str_cat_cstr(message, hint);
    if (message_beyond_ascii || beyond_ascii(kMsgPackHint))
        rb_enc_associate_index(message, message_encoding_index());
    return message;
}

}  // namespace

void raise_not_found_with_hint(const char* name, const char* found_at) {
    char format[kMessageBufferSize];
    char text[kMessageBufferSize];
    load_message(kMsgNoSuchFile, format, sizeof format);
    snprintf(text, sizeof text, format, name);
    VALUE message = with_pack_hint(rb_str_new_cstr(text), beyond_ascii(kMsgNoSuchFile), found_at);
    rb_exc_raise(rb_exc_new_str(rb_eLoadError, message));
}

VALUE with_pack_hint(VALUE message, const char* found_at) {
    return with_pack_hint(rb_str_dup(message), false, found_at);
}

}  // namespace mx
