// The pronunciation guesser as an interpreter extension: G2P.guess(spelling) gives the
// pronunciation the built-in judge prefers among the built-in model's best candidates, as CMU
// phoneme symbols joined by blanks ("T AA1 N K W IH0 L"), or nil when the spelling has
// nothing the model can read; G2P.spellable?(spelling) tells whether it has something, and
// G2P.letters which bytes it reads.
// G2P.guess_all(spellings) gives the same for each of an array of strings, as an array, guessed
// by as many threads of the module's own as are worth it while other Ruby threads run; and
// G2P.start_guessing(spellings) starts the same and returns at once, a G2P::Guesses whose
// `value` waits for that array, so that the caller works on meanwhile.
#include <ruby.h>
#include <ruby/thread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "decoder.h"
#include "judge.h"
#include "model_blob.h"
#include "parallel.h"

namespace {

const g2p::Model* model = nullptr;
// The model's letters, read as the module loads: which spellings it reads is known at once.
std::array<uint8_t, 256> letter_ids{};
const g2p::Scorer* loaded_scorer = nullptr;
g2p::Judge* judge = nullptr;

// A thread starts for every this many words of a batch, each worth far more than a start.
constexpr size_t kWordsPerThread = 8;
constexpr size_t kMaxThreads = 8;

// The model and the judge's weights are checked and unpacked once, on threads of their own
// while the interpreter goes on loading and starting the page (some milliseconds each); what
// needs them waits for them (`ready`). A damaged one gives its LoadError there, or as the
// module loads where no thread can be started.
struct Loading {
    g2p::Background model_thread, scorer_thread;
    const g2p::Model* model = nullptr;
    g2p::Decoder* decoder = nullptr;
    g2p::Scorer* scorer = nullptr;
    std::string model_problem, scorer_problem, problem;
    enum class State { running, joining, done } state = State::running;
};

// Never destroyed: a thread still loading as the process exits writes into it.
Loading& loading() {
    static Loading& instance = *new Loading;
    return instance;
}

void load_model(Loading& l) {
    try {
        // Never destroyed: a batch still running as the process exits uses them.
        const g2p::Model* m = new g2p::Model(g2p::builtin_model());
        l.decoder = new g2p::Decoder(*m);
        l.model = m;
    } catch (const std::exception& e) {
        l.model_problem = e.what();
    }
}

void load_scorer(Loading& l) {
    try {
        l.scorer = new g2p::Scorer(g2p::builtin_scorer());
    } catch (const std::exception& e) {
        l.scorer_problem = e.what();
    }
}

// Joins the loading threads and makes the judge; what went wrong, empty when nothing did.
void finish_loading(Loading& l) {
    l.model_thread.join();
    l.scorer_thread.join();
    l.problem = !l.model_problem.empty() ? l.model_problem : l.scorer_problem;
    if (!l.problem.empty()) return;
    try {
        judge = new g2p::Judge(*l.decoder, *l.scorer);
        model = l.model;
        loaded_scorer = l.scorer;
    } catch (const std::exception& e) {
        l.problem = e.what();
    }
}

void* finish_loading_here(void*) {
    finish_loading(loading());
    return nullptr;
}

// Waits for the loading, once, without the interpreter's lock.
void wait_loaded() {
    Loading& l = loading();
    if (l.state == Loading::State::running) {
        l.state = Loading::State::joining;
        rb_thread_call_without_gvl(finish_loading_here, nullptr, nullptr, nullptr);
        l.state = Loading::State::done;
    }
    while (l.state == Loading::State::joining) rb_thread_schedule();  // another Ruby thread's
}

// The same, raising the loading's LoadError.
void ready() {
    wait_loaded();
    if (!loading().problem.empty()) rb_raise(rb_eLoadError, "%s", loading().problem.c_str());
}

// As the interpreter ends: the loading threads read the module's own bytes, which go away with
// the module after the interpreter.
void wait_loaded_at_exit(VALUE) { wait_loaded(); }

// Starts the loading; false when it was done here, no thread to be had, and failed.
bool start_loading() {
    Loading& l = loading();
    const bool model_started = l.model_thread.start([&l] { load_model(l); });
    if (!model_started) load_model(l);
    const bool scorer_started = l.scorer_thread.start([&l] { load_scorer(l); });
    if (!scorer_started) load_scorer(l);
    if (model_started || scorer_started) {
        rb_set_end_proc(wait_loaded_at_exit, Qnil);
        return true;
    }
    finish_loading(l);
    l.state = Loading::State::done;
    return l.problem.empty();
}

// What one thread guesses with: a judge of its own over the shared model and the shared
// weights, since decoders and scorers keep buffers of their own.
struct Context {
    g2p::Decoder decoder;
    g2p::Scorer scorer;
    g2p::Judge judge;
    Context(const g2p::Model& m, const g2p::Scorer& s)
        : decoder(m), scorer(s), judge(decoder, scorer) {}
};

// What every batch shares, made once and never destroyed, so that a batch still running as
// the process exits finds it.
struct Shared {
    std::vector<std::unique_ptr<Context>> contexts;
};

Shared& shared() {
    static Shared& instance = *new Shared;
    return instance;
}

// The words of one batch and their guesses, outside the interpreter's heap, so that nothing
// needs destroying where the interpreter may jump; owned by its G2P::Guesses.
struct Batch {
    std::vector<std::string> spellings, guesses;
    std::vector<char> found;
    bool failed = false;
    g2p::Background thread;  // guessing, until `value` or the object's end joins it
    VALUE result = Qnil;
};

// One batch at a time: the threads' judges are shared.
void guess_batch(Batch& b) {
    Shared& s = shared();
    const std::lock_guard lock(g2p::batch_mutex);
    const size_t count = b.spellings.size();
    size_t workers = g2p::worker_count(count, kWordsPerThread, kMaxThreads);
    try {
        if (s.contexts.size() < workers) s.contexts.resize(workers);
    } catch (const std::exception&) {
        workers = std::max<size_t>(s.contexts.size(), 1);
        if (s.contexts.empty()) {
            b.failed = true;
            return;
        }
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    g2p::run_workers(workers, [&](size_t worker) {
        std::unique_ptr<Context>& context = s.contexts[worker];
        try {
            // A copy reads none of what a guess on the interpreter's thread writes.
            if (!context) context = std::make_unique<Context>(*model, *loaded_scorer);
        } catch (const std::exception&) {
            return;  // its words go to the others
        }
        // A few words at a time, whose judging reads the judge's weights once.
        constexpr size_t kWordsTogether = 16;
        std::string_view spellings[kWordsTogether];
        bool found[kWordsTogether];
        for (size_t i; (i = next.fetch_add(kWordsTogether)) < count;) {
            const size_t n = std::min(kWordsTogether, count - i);
            try {
                for (size_t k = 0; k < n; ++k) spellings[k] = b.spellings[i + k];
                context->judge.guess_many({spellings, n}, {b.guesses.data() + i, n}, {found, n});
                for (size_t k = 0; k < n; ++k) b.found[i + k] = found[k];
            } catch (const std::exception&) {
                failed = true;
            }
        }
    });
    b.failed = failed || next.load() < count;
}

void* guess_here(void* data) {
    Batch& b = *static_cast<Batch*>(data);
    try {
        guess_batch(b);
    } catch (const std::exception&) {
        b.failed = true;
    }
    return nullptr;
}

void* join_batch(void* data) {
    static_cast<Batch*>(data)->thread.join();
    return nullptr;
}

void mark_batch(void* data) {
    if (data) rb_gc_mark(static_cast<Batch*>(data)->result);
}

void free_batch(void* data) {
    delete static_cast<Batch*>(data);  // which joins its thread
}

size_t batch_size(const void* data) {
    const Batch* b = static_cast<const Batch*>(data);
    if (!b) return 0;
    size_t size = sizeof *b;
    for (const std::string& s : b->spellings) size += s.capacity();
    for (const std::string& s : b->guesses) size += s.capacity();
    return size;
}

const rb_data_type_t batch_type = {
    "G2P::Guesses", {mark_batch, free_batch, batch_size, nullptr, {nullptr}}, nullptr, nullptr, 0};

VALUE guesses_class = Qnil;

// A G2P::Guesses of `spellings` (an array of strings), guessing on a thread of its own.
VALUE start_guessing(VALUE, VALUE spellings) {
    ready();
    Check_Type(spellings, T_ARRAY);
    const long count = RARRAY_LEN(spellings);
    for (long i = 0; i < count; ++i) Check_Type(RARRAY_AREF(spellings, i), T_STRING);
    VALUE object = TypedData_Wrap_Struct(guesses_class, &batch_type, nullptr);
    Batch* b = nullptr;
    bool started = false;
    try {
        b = new Batch;
        DATA_PTR(object) = b;
        b->spellings.resize(size_t(count));
        b->guesses.resize(size_t(count));
        b->found.assign(size_t(count), 0);
        for (long i = 0; i < count; ++i) {
            VALUE spelling = RARRAY_AREF(spellings, i);
            b->spellings[size_t(i)].assign(RSTRING_PTR(spelling), size_t(RSTRING_LEN(spelling)));
        }
        // Without a thread to spare, the batch is guessed here and now.
        started = b->thread.start([b] { guess_here(b); });
    } catch (const std::exception&) {
        if (b) b->failed = true;
    }
    if (!b) rb_raise(rb_eNoMemError, "failed to allocate memory");
    if (!started && !b->failed) rb_thread_call_without_gvl(guess_here, b, nullptr, nullptr);
    return object;
}

// The guesses, in order: a string or nil for each spelling; waits for them the first time.
VALUE guesses_value(VALUE object) {
    Batch* b = static_cast<Batch*>(rb_check_typeddata(object, &batch_type));
    if (!NIL_P(b->result)) return b->result;
    rb_thread_call_without_gvl(join_batch, b, nullptr, nullptr);
    if (b->failed) rb_raise(rb_eNoMemError, "failed to allocate memory");
    const long count = static_cast<long>(b->spellings.size());
    VALUE result = rb_ary_new_capa(count);
    for (long i = 0; i < count; ++i) {
        const std::string& guess = b->guesses[size_t(i)];
        rb_ary_push(result, b->found[size_t(i)]
                                ? rb_usascii_str_new(guess.data(), static_cast<long>(guess.size()))
                                : Qnil);
    }
    b->result = rb_obj_freeze(result);
    return result;
}

// One result buffer, so that no C++ object needs destroying where the interpreter may jump.
std::string& phonemes_buffer() {
    static std::string buffer;
    return buffer;
}

VALUE guess(VALUE, VALUE spelling) {
    ready();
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

VALUE guess_all(VALUE self, VALUE spellings) {
    return rb_ary_dup(guesses_value(start_guessing(self, spellings)));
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
        if (letter_ids[byte] == 0) return Qfalse;
    }
    return Qtrue;
}

// Every byte that spellable? takes as a letter.
VALUE letters(VALUE) {
    char bytes[256];
    long count = 0;
    for (int byte = 1; byte < 256; ++byte) {
        const int upper = byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte;
        if (letter_ids[static_cast<unsigned char>(upper)] != 0)
            bytes[count++] = static_cast<char>(byte);
    }
    return rb_obj_freeze(rb_str_new(bytes, count));
}

}  // namespace

extern "C" TQ_INIT_EXPORT void Init_g2p(void) {
    static std::string problem;
    try {
        letter_ids = g2p::model_letter_ids(g2p::builtin_model());
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (!problem.empty()) rb_raise(rb_eLoadError, "%s", problem.c_str());
    if (!start_loading()) ready();  // which raises
    VALUE module = rb_define_module("G2P");
    rb_define_module_function(module, "guess", RUBY_METHOD_FUNC(guess), 1);
    rb_define_module_function(module, "guess_all", RUBY_METHOD_FUNC(guess_all), 1);
    rb_define_module_function(module, "spellable?", RUBY_METHOD_FUNC(spellable), 1);
    rb_define_module_function(module, "letters", RUBY_METHOD_FUNC(letters), 0);
    rb_define_module_function(module, "start_guessing", RUBY_METHOD_FUNC(start_guessing), 1);
    guesses_class = rb_define_class_under(module, "Guesses", rb_cObject);
    rb_gc_register_mark_object(guesses_class);
    rb_undef_alloc_func(guesses_class);
    rb_define_method(guesses_class, "value", RUBY_METHOD_FUNC(guesses_value), 0);
}
