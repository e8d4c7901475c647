// The pronunciation guesser as an interpreter extension: G2P.guess(spelling) gives the
// pronunciation the built-in judge prefers among the built-in model's best candidates, as CMU
// phoneme symbols joined by blanks ("T AA1 N K W IH0 L"), or nil when the spelling has
// nothing the model can read; G2P.spellable?(spelling) tells whether it has something.
// G2P.guess_all(spellings) gives the same for each of an array of
// strings, as an array, guessed by as many threads as are worth it while other Ruby threads
// run.
#include <ruby.h>
#include <ruby/thread.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decoder.h"
#include "judge.h"
#include "model_blob.h"
#include "parallel.h"

namespace {

const g2p::Model* model = nullptr;
const g2p::Scorer* loaded_scorer = nullptr;
g2p::Judge* judge = nullptr;

// A thread starts for every this many words of a batch, each worth far more than a start.
constexpr size_t kWordsPerThread = 8;
constexpr size_t kMaxThreads = 8;

// What one thread guesses with: a judge of its own over the shared model, since decoders and
// scorers keep buffers of their own.
struct Context {
    g2p::Decoder decoder;
    g2p::Scorer scorer;
    g2p::Judge judge;
    Context(const g2p::Model& m, const g2p::Scorer& s)
        : decoder(m), scorer(s), judge(decoder, scorer) {}
};

// The words of a batch and their guesses, outside the interpreter's heap and kept between
// batches (as the threads' judges are), so that nothing needs destroying where the interpreter
// may jump.
struct Batch {
    std::mutex mutex;  // one batch at a time
    // What the threads' scorers are copied from: a copy of the loaded one made while no other
    // guess runs, since guessing writes into a scorer's buffers.
    std::unique_ptr<g2p::Scorer> scorer;
    std::vector<std::unique_ptr<Context>> contexts;
    std::vector<std::string> spellings, guesses;
    std::vector<char> found;
    bool failed = false;
};

Batch& batch() {
    static Batch instance;
    return instance;
}

void* guess_batch(void* data) {
    Batch& b = *static_cast<Batch*>(data);
    const std::lock_guard<std::mutex> lock(b.mutex);
    const size_t count = b.spellings.size();
    size_t workers = g2p::worker_count(count, kWordsPerThread, kMaxThreads);
    try {
        if (b.contexts.size() < workers) b.contexts.resize(workers);
    } catch (const std::exception&) {
        workers = std::max<size_t>(b.contexts.size(), 1);
        if (b.contexts.empty()) {
            b.failed = true;
            return nullptr;
        }
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    g2p::run_workers(workers, [&](size_t worker) {
        std::unique_ptr<Context>& context = b.contexts[worker];
        try {
            if (!context) context = std::make_unique<Context>(*model, *b.scorer);
        } catch (const std::exception&) {
            return;  // its words go to the others
        }
        for (size_t i; (i = next++) < count;) {
            try {
                b.found[i] = context->judge.guess(b.spellings[i], b.guesses[i]);
            } catch (const std::exception&) {
                failed = true;
            }
        }
    });
    b.failed = failed || next.load() < count;
    return nullptr;
}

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

VALUE guess_all(VALUE, VALUE spellings) {
    Check_Type(spellings, T_ARRAY);
    const long count = RARRAY_LEN(spellings);
    for (long i = 0; i < count; ++i) Check_Type(RARRAY_AREF(spellings, i), T_STRING);
    Batch& b = batch();
    bool failed = false;
    try {
        if (!b.scorer) b.scorer = std::make_unique<g2p::Scorer>(*loaded_scorer);
        b.spellings.resize(size_t(count));
        b.guesses.resize(size_t(count));
        b.found.assign(size_t(count), 0);
        for (long i = 0; i < count; ++i) {
            VALUE spelling = RARRAY_AREF(spellings, i);
            b.spellings[size_t(i)].assign(RSTRING_PTR(spelling), size_t(RSTRING_LEN(spelling)));
        }
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) rb_raise(rb_eNoMemError, "failed to allocate memory");
    b.failed = false;
    rb_thread_call_without_gvl(guess_batch, &b, nullptr, nullptr);
    if (b.failed) rb_raise(rb_eNoMemError, "failed to allocate memory");
    VALUE result = rb_ary_new_capa(count);
    for (long i = 0; i < count; ++i) {
        const std::string& guess = b.guesses[size_t(i)];
        rb_ary_push(result, b.found[size_t(i)]
                                ? rb_usascii_str_new(guess.data(), static_cast<long>(guess.size()))
                                : Qnil);
    }
    return result;
}

// As Decoder::letter_ids decides: a spelling of 1 to kMaxLetters bytes, each a letter of the
// model (a to z as A to Z).
VALUE spellable(VALUE, VALUE spelling) {
    StringValue(spelling);
    const long length = RSTRING_LEN(spelling);
    if (length == 0 || size_t(length) > g2p::Decoder::kMaxLetters) return Qfalse;
    const char* bytes = RSTRING_PTR(spelling);
    for (long i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 'a' && byte <= 'z') byte = static_cast<unsigned char>(byte - 'a' + 'A');
        if (model->letter_id(byte) == 0) return Qfalse;
    }
    return Qtrue;
}

// The model and the judge are checked once, as the module loads; a damaged one refuses to
// load.
bool load_model(std::string& problem) {
    try {
        static const g2p::Model model_instance(g2p::builtin_model());
        static g2p::Decoder decoder(model_instance);
        static g2p::Scorer scorer(g2p::builtin_scorer());
        static g2p::Judge instance(decoder, scorer);
        model = &model_instance;
        loaded_scorer = &scorer;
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
    rb_define_module_function(module, "guess_all", RUBY_METHOD_FUNC(guess_all), 1);
    rb_define_module_function(module, "spellable?", RUBY_METHOD_FUNC(spellable), 1);
}
