#include "page_output.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <ruby/encoding.h>
#include <ruby/io.h>

namespace tq {

namespace {

ID id_write() {
    static ID id = rb_intern("write");
    return id;
}

ID id_shift() {
    static ID id = rb_intern("<<");
    return id;
}

// The escaped form of one byte, or nullptr when the byte stands for itself.
const char* escape_of(unsigned char byte) {
    switch (byte) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        default:
            return nullptr;
    }
}

// True when bytes[at, size) begin with a decimal character reference, "&#" digits ";".
bool decimal_reference_at(const char* bytes, long at, long size) {
    if (at + 1 >= size || bytes[at] != '&' || bytes[at + 1] != '#') return false;
    long i = at + 2;
    while (i < size && bytes[i] >= '0' && bytes[i] <= '9') ++i;
    return i > at + 2 && i < size && bytes[i] == ';';
}

// The escaped form of the byte at `at`, or nullptr when it stands for itself: a reference's
// "&" does.
const char* escape_at(const char* bytes, long at, long size) {
    const char* replacement = escape_of(static_cast<unsigned char>(bytes[at]));
    if (replacement && bytes[at] == '&' && decimal_reference_at(bytes, at, size)) return nullptr;
    return replacement;
}

// True for an open stream whose `write` is the interpreter's own and that converts nothing on
// the way out: its buffer can take the bytes directly, with the same effect as `write`.
bool plain_stream(VALUE out) {
    if (!RB_TYPE_P(out, T_FILE) || !rb_method_basic_definition_p(CLASS_OF(out), id_write())) {
        return false;
    }
    rb_io_t* fptr = RFILE(out)->fptr;
    if (!fptr) return false;
    VALUE write_io = fptr->tied_io_for_writing;
    if (write_io) return false;
    return fptr->encs.enc == nullptr && fptr->encs.ecflags == 0 && fptr->writeconv == nullptr;
}

// The interpreter's mark on the standard streams (io.c's FMODE_SIGNAL_ON_EPIPE): a closed
// pipe there ends the process by SIGPIPE, quietly.
constexpr int kSignalOnClosedPipe = 1 << 17;

// Raises the failure of a write to the stream. A closed pipe on a standard stream is raised
// as the stream's own `write` raises it, which ends the process by SIGPIPE, quietly.
[[noreturn]] void raise_write_failure(VALUE out, int error) {
#ifdef SIGPIPE
    rb_io_t* fptr = RFILE(out)->fptr;
    if (error == EPIPE && fptr && (fptr->mode & kSignalOnClosedPipe) != 0) {
        VALUE exception = rb_syserr_new_str(error, fptr->pathv);
        rb_ivar_set(exception, rb_intern("signo"), INT2FIX(SIGPIPE));
        rb_exc_raise(exception);
    }
#else
    static_cast<void>(out);
#endif
    errno = error;
    rb_sys_fail(nullptr);
}

}  // namespace

// Gathered pieces go to the stream once they reach this size.
constexpr long kStaged = 64 * 1024;

void write_to_buffer(VALUE out, const char* bytes, long size) {
    if (rb_io_bufwrite(out, bytes, static_cast<size_t>(size)) < 0) raise_write_failure(out, errno);
}

OutputSink make_sink(VALUE out) {
    if (RB_TYPE_P(out, T_STRING)) return {out, SinkKind::append};
    if (plain_stream(out)) {
        VALUE staged = rb_str_buf_new(kStaged);
        return {out, SinkKind::buffer, staged};
    }
    if (rb_respond_to(out, id_write())) return {out, SinkKind::write};
    return {out, SinkKind::shift};
}

void put(const OutputSink& sink, VALUE text) {
    if (RSTRING_LEN(text) == 0) return;
    switch (sink.kind) {
        case SinkKind::append:
            rb_str_buf_append(sink.out, text);
            break;
        case SinkKind::buffer: {
            const long size = RSTRING_LEN(text);
            const long held = RSTRING_LEN(sink.staged);
            if (held + size > kStaged) {
                flush(sink);
                if (size >= kStaged) {
                    write_to_buffer(sink.out, RSTRING_PTR(text), size);
                    break;
                }
            }
            // The staged string was made with room for kStaged bytes and never holds more.
            const long now = RSTRING_LEN(sink.staged);
            std::memcpy(RSTRING_PTR(sink.staged) + now, RSTRING_PTR(text),
                        static_cast<size_t>(size));
            rb_str_set_len(sink.staged, now + size);
            break;
        }
        case SinkKind::write:
            rb_funcallv(sink.out, id_write(), 1, &text);
            break;
        case SinkKind::bytes:
            rb_str_cat(sink.out, RSTRING_PTR(text), RSTRING_LEN(text));
            break;
        case SinkKind::shift: {
            VALUE piece = OBJ_FROZEN(text) ? text : rb_str_dup(text);
            rb_funcallv(sink.out, id_shift(), 1, &piece);
            break;
        }
    }
}

void flush(const OutputSink& sink) {
    if (sink.kind != SinkKind::buffer || RSTRING_LEN(sink.staged) == 0) return;
    write_to_buffer(sink.out, RSTRING_PTR(sink.staged), RSTRING_LEN(sink.staged));
    rb_str_set_len(sink.staged, 0);
}

VALUE html_text(VALUE text) {
    const long size = RSTRING_LEN(text);
    long first = 0;
    while (first < size && !escape_at(RSTRING_PTR(text), first, size)) ++first;
    if (first == size) return text;

    // Built in an interpreter string, so nothing leaks if an allocation raises.
    VALUE escaped = rb_str_buf_new(size + 16);
    rb_str_buf_cat(escaped, RSTRING_PTR(text), first);
    long run = first;  // start of the bytes not yet copied
    for (long i = first; i < size; ++i) {
        const char* replacement = escape_at(RSTRING_PTR(text), i, size);
        if (!replacement) continue;
        rb_str_buf_cat(escaped, RSTRING_PTR(text) + run, i - run);
        rb_str_buf_cat_ascii(escaped, replacement);
        run = i + 1;
    }
    rb_str_buf_cat(escaped, RSTRING_PTR(text) + run, size - run);
    rb_enc_copy(escaped, text);
    return escaped;
}

}  // namespace tq
