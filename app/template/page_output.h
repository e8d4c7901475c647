// Where a page goes: every piece of text is handed to the output at once, in page order.
#pragma once

#include <ruby.h>

namespace tq {

// How pieces reach the output: appended to a string, put straight into the buffer of a stream
// whose `write` is the interpreter's own, written with `write`, or given to `<<`; or their bytes
// gathered in a binary string, for text that goes to a stream's buffer later.
enum class SinkKind { append, buffer, write, shift, bytes };

// A stream's buffer is given the pieces gathered in `staged`, a binary string, some tens of KB
// at a time: the pieces are many and small, and each call into the stream costs more than its
// bytes.
struct OutputSink {
    VALUE out;
    SinkKind kind;
    VALUE staged = Qnil;
};

// Chooses the way for `out` once: a String is appended to, anything answering `write` (a file
// or stream) is written to, anything else receives `<<`.
OutputSink make_sink(VALUE out);

// Hands `text` (a String) to the output. Empty pieces are skipped. A string that the receiver
// of `<<` could keep is handed over as a copy.
void put(const OutputSink& sink, VALUE text);

// Hands what is gathered for a stream's buffer to it (nothing for the other kinds).
void flush(const OutputSink& sink);

// `text` ready for HTML text: a decimal character reference ("&#" digits ";") stays as it is,
// every other "&", "<" and ">" is escaped in a new string; `text` itself when nothing needs
// escaping. Never changes `text`.
VALUE html_text(VALUE text);

}  // namespace tq
