// The pronunciation guesser as an interpreter extension: G2P.guess(spelling) gives the
// pronunciation the built-in judge prefers among the built-in model's best candidates, as CMU
// phoneme symbols joined by blanks ("T AA1 N K W IH0 L"), or nil when the spelling has
// nothing the model can read.
#include <ruby.h>

#include <exception>
#include <string>

#include "decoder.h"
#include "judge.h"
#include "model_blob.h"

namespace {

g2p::Judge* judge = nullptr;

// One result buffer, so that no C++ object needs destroying where the interpreter may jump.
std::string& phonemes_buffer() {
    static std::string buffer;
    return buffer;
}

VALUE guess(VALUE, VALUE spelling) {
    StringValue(spelling);
    bool found = false, failed = false;
    try {
        found = judge->guess({RSTRING_PTR(spelling), static_cast<size_t>(RSTRING_LEN(spelling))},
                             phonemes_buffer());
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) rb_raise(rb_eNoMemError, "failed to allocate memory");
    if (!found) return Qnil;
    return rb_usascii_str_new(phonemes_buffer().data(),
                              static_cast<long>(phonemes_buffer().size()));
}

// The model and the judge are checked once, as the module loads; a damaged one refuses to
// load.
bool load_model(std::string& problem) {
    try {
        static const g2p::Model model(g2p::builtin_model());
        static g2p::Decoder decoder(model);
        static g2p::Scorer scorer(g2p::builtin_scorer());
        static g2p::Judge instance(decoder, scorer);
        judge = &instance;
        return true;
    } catch (const std::exception& e) {
        problem = e.what();
        return false;
    }
}

}  // namespace

extern "C" TQ_INIT_EXPORT void Init_g2p(void) {
    static std::string problem;
    if (!load_model(problem)) rb_raise(rb_eLoadError, "%s", problem.c_str());
    VALUE module = rb_define_module("G2P");
    rb_define_module_function(module, "guess", RUBY_METHOD_FUNC(guess), 1);
}
