#include "page_tokens.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include <ruby/encoding.h>

#include "page_output.h"
#include "template_state.h"

namespace tq {

namespace {

// At most this many word cells are kept for reuse; beyond it the cache starts afresh.
constexpr long kCellCache = 1 << 14;
// Items and cells waiting for guesses at most: enough words for the guesser to share among its
// threads, few enough items to hold.
constexpr long kWaitingItems = 1 << 13;
constexpr long kWaitingGuesses = 1 << 9;

bool white_space(unsigned char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

// The wrap width as a long; a width beyond a long's range behaves as the range's end, since no
// row's count comes near it.
long width_of(VALUE turnup) {
    if (FIXNUM_P(turnup)) return FIX2LONG(turnup);
    if (RB_TYPE_P(turnup, T_BIGNUM)) return RBIGNUM_POSITIVE_P(turnup) ? LONG_MAX : LONG_MIN;
    return NUM2LONG(turnup);
}

bool word_byte(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '_';
}

// The lookup key of a token.
VALUE lookup_key(VALUE token) {
    const char* bytes = RSTRING_PTR(token);
    long first = 0, last = RSTRING_LEN(token);
    while (first < last && !word_byte(static_cast<unsigned char>(bytes[first]))) ++first;
    while (last > first && !word_byte(static_cast<unsigned char>(bytes[last - 1]))) --last;
    VALUE key = rb_str_new(bytes + first, last - first);
    char* k = RSTRING_PTR(key);
    for (long i = 0; i < last - first; ++i) {
        if (k[i] >= 'a' && k[i] <= 'z') k[i] = static_cast<char>(k[i] - 'a' + 'A');
    }
    return key;
}

// The frozen IPA item of one transcription.
VALUE ipa_item(VALUE transcription) {
    static const VALUE ipa_key = ID2SYM(rb_intern("IPA"));
    VALUE text = html_text(transcription);
    VALUE marked = rb_class_new_instance(1, &text, library().sanitized_string);
    VALUE item = rb_hash_new();
    rb_hash_aset(item, ipa_key, rb_obj_freeze(marked));
    return rb_obj_freeze(item);
}

// The frozen guesses item of a cell: one guess, as HTML text, marked.
VALUE guesses_item(VALUE guess) {
    static const VALUE guess_key = ID2SYM(rb_intern("guess"));
    StringValue(guess);
    VALUE text = html_text(guess);
    VALUE marked = rb_class_new_instance(1, &text, library().sanitized_string);
    VALUE item = rb_hash_new();
    rb_hash_aset(item, guess_key, rb_obj_freeze(marked));
    rb_obj_freeze(item);
    return rb_obj_freeze(rb_ary_new_from_values(1, &item));
}

// The word cell of a token from the dictionary's value for its key, not yet frozen; `key`
// receives the key and `missing` whether the dictionary lacks it.
VALUE native_cell(VALUE token, VALUE dictionary, VALUE no_ipas, VALUE& key, bool& missing) {
    static const ID aref = rb_intern("[]");
    static const VALUE word_key = ID2SYM(rb_intern("word"));
    static const VALUE ipas_key = ID2SYM(rb_intern("IPAs"));
    key = lookup_key(token);
    VALUE value = rb_funcallv(dictionary, aref, 1, &key);
    missing = NIL_P(value);
    VALUE ipas = no_ipas;
    if (!missing) {
        StringValue(value);
        VALUE items = rb_ary_new();
        long end = RSTRING_LEN(value);
        while (end > 0 && RSTRING_PTR(value)[end - 1] == ',') --end;
        long start = 0;
        while (start < end) {
            const char* bytes = RSTRING_PTR(value);
            const char* comma = static_cast<const char*>(
                memchr(bytes + start, ',', static_cast<size_t>(end - start)));
            const long stop = comma ? comma - bytes : end;
            rb_ary_push(items, ipa_item(rb_str_subseq(value, start, stop - start)));
            start = stop + 1;
        }
        if (RARRAY_LEN(items) > 0) ipas = rb_obj_freeze(items);
    }
    VALUE cell = rb_hash_new();
    rb_hash_aset(cell, word_key, token);
    rb_hash_aset(cell, ipas_key, ipas);
    return cell;
}

// Where the word token that starts at `at` (not white space) ends.
long token_end(const char* bytes, long size, long at) {
    long end = at + 1;
    while (end < size && bytes[end] != '-' && !white_space(static_cast<unsigned char>(bytes[end])))
        ++end;
    if (end < size && bytes[end] == '-') ++end;
    return end;
}

uint64_t token_hash(const char* bytes, long length) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (long i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The cells made so far, by their tokens' bytes: an open-addressing table in the bytes of an
// interpreter string (so nothing of it outlives an error), twice as many slots as cells are
// kept. The tokens and cells it points to are kept alive by `kept`.
struct CellTable {
    struct Slot {
        uint64_t hash;
        VALUE token;  // 0 for an empty slot
        VALUE cell;
    };
    static constexpr long kSlots = 2 * kCellCache;

    VALUE slots = rb_str_new(nullptr, kSlots* static_cast<long>(sizeof(Slot)));
    VALUE kept = rb_ary_new();
    long count = 0;

    CellTable() { std::memset(RSTRING_PTR(slots), 0, kSlots * sizeof(Slot)); }

    Slot* table() const { return reinterpret_cast<Slot*>(RSTRING_PTR(slots)); }

    // The cell of the token bytes[0, length), or Qundef.
    VALUE find(uint64_t hash, const char* bytes, long length) const {
        const Slot* t = table();
        for (long i = static_cast<long>(hash & (kSlots - 1));; i = (i + 1) & (kSlots - 1)) {
            const Slot& slot = t[i];
            if (slot.token == 0) return Qundef;
            if (slot.hash == hash && RSTRING_LEN(slot.token) == length &&
                std::memcmp(RSTRING_PTR(slot.token), bytes, static_cast<size_t>(length)) == 0)
                return slot.cell;
        }
    }

    void add(uint64_t hash, VALUE token, VALUE cell) {
        rb_ary_push(kept, token);
        rb_ary_push(kept, cell);
        Slot* t = table();
        long i = static_cast<long>(hash & (kSlots - 1));
        while (t[i].token != 0) i = (i + 1) & (kSlots - 1);
        t[i] = Slot{hash, token, cell};
        ++count;
    }

    void clear() {
        std::memset(RSTRING_PTR(slots), 0, kSlots * sizeof(Slot));
        rb_ary_clear(kept);
        count = 0;
    }
};

VALUE row_item(VALUE row, VALUE empty_row) {
    static const VALUE row_key = ID2SYM(rb_intern("row"));
    if (RARRAY_LEN(row) == 0) return empty_row;
    VALUE item = rb_hash_new();
    rb_hash_aset(item, row_key, row);
    return item;
}

// With a guesser, the items made since the last guesses, and the cells of keys the dictionary
// lacks among them, which wait for their guesses unfrozen. The guesser is asked for many at
// once, and while it guesses one batch (`guesser.start(keys, tokens)`) the walk goes on making
// the next; the items of a batch are yielded once its guesses are in (`guesser.finish`), in
// order, before any later item.
struct Guessing {
    VALUE guesser;
    VALUE items = rb_ary_new();
    VALUE cells = rb_ary_new(), keys = rb_ary_new(), tokens = rb_ary_new();
    // The batch being guessed: what `start` gave, its cells and its items.
    VALUE started = Qnil, started_cells = Qnil, started_items = Qnil;

    // The bytes a key the guesser can guess may hold (`guesser.letters`): a key with another
    // byte, or none, gets no guess, and is not asked for.
    bool letter[256] = {};

    explicit Guessing(VALUE guesser) : guesser(guesser) {
        if (NIL_P(guesser)) return;
        VALUE letters = rb_funcall(guesser, rb_intern("letters"), 0);
        StringValue(letters);
        for (long i = 0; i < RSTRING_LEN(letters); ++i)
            letter[static_cast<unsigned char>(RSTRING_PTR(letters)[i])] = true;
        RB_GC_GUARD(letters);
    }

    bool guessable(VALUE key) const {
        const char* bytes = RSTRING_PTR(key);
        const long length = RSTRING_LEN(key);
        for (long i = 0; i < length; ++i)
            if (!letter[static_cast<unsigned char>(bytes[i])]) return false;
        return length > 0;
    }

    void emit(VALUE item) {
        if (NIL_P(guesser)) {
            rb_yield(item);
            return;
        }
        rb_ary_push(items, item);
        if (RARRAY_LEN(items) >= kWaitingItems) next_batch();
    }

    // Keeps a cell for its guess, or freezes it now.
    VALUE add(VALUE cell, VALUE key, VALUE token, bool missing) {
        if (NIL_P(guesser) || !missing || !guessable(key)) return rb_obj_freeze(cell);
        rb_ary_push(cells, cell);
        rb_ary_push(keys, key);
        rb_ary_push(tokens, token);
        if (RARRAY_LEN(cells) >= kWaitingGuesses) next_batch();
        return cell;
    }

    // Starts guessing what waits, then finishes the batch before and yields its items.
    void next_batch() {
        static const ID start = rb_intern("start");
        VALUE batch = RARRAY_LEN(cells) == 0 ? Qnil : rb_funcall(guesser, start, 2, keys, tokens);
        VALUE batch_cells = cells, batch_items = items;
        cells = rb_ary_new();
        keys = rb_ary_new();
        tokens = rb_ary_new();
        items = rb_ary_new();
        finish();
        started = batch;
        started_cells = batch_cells;
        started_items = batch_items;
    }

    // Gives the started batch's cells their guesses, freezes them and yields its items.
    void finish() {
        static const ID finish_id = rb_intern("finish");
        static const VALUE guesses_key = ID2SYM(rb_intern("guesses"));
        if (NIL_P(started_items)) return;
        VALUE batch = started, batch_cells = started_cells, batch_items = started_items;
        started = started_cells = started_items = Qnil;
        if (!NIL_P(batch)) {
            VALUE guesses = rb_funcall(guesser, finish_id, 1, batch);
            Check_Type(guesses, T_ARRAY);
            const long count = RARRAY_LEN(batch_cells);
            if (RARRAY_LEN(guesses) != count)
                rb_raise(rb_eArgError, "%ld guesses for %ld words", RARRAY_LEN(guesses), count);
            for (long i = 0; i < count; ++i) {
                VALUE cell = RARRAY_AREF(batch_cells, i);
                VALUE guess = RARRAY_AREF(guesses, i);
                if (RTEST(guess)) rb_hash_aset(cell, guesses_key, guesses_item(guess));
                rb_obj_freeze(cell);
            }
        }
        for (long i = 0; i < RARRAY_LEN(batch_items); ++i) rb_yield(RARRAY_AREF(batch_items, i));
        RB_GC_GUARD(batch);
        RB_GC_GUARD(batch_cells);
        RB_GC_GUARD(batch_items);
    }

    // At the article's end: every item out.
    void flush() {
        if (NIL_P(guesser)) return;
        next_batch();
        finish();
    }

    void keep_alive() {
        RB_GC_GUARD(guesser);
        RB_GC_GUARD(items);
        RB_GC_GUARD(cells);
        RB_GC_GUARD(keys);
        RB_GC_GUARD(tokens);
        RB_GC_GUARD(started);
        RB_GC_GUARD(started_cells);
        RB_GC_GUARD(started_items);
    }
};

}  // namespace

VALUE scan_body_items(int argc, VALUE* argv, VALUE) {
    rb_check_arity(argc, 7, 8);
    VALUE article = argv[0], turnup = argv[1], rule = argv[2], empty_row = argv[3],
          dictionary = argv[4], no_ipas = argv[5], make_cell = argv[6];
    Guessing guessing(argc > 7 && NIL_P(make_cell) ? argv[7] : Qnil);
    StringValue(article);
    const long width = width_of(turnup);
    static const ID call = rb_intern("call");
    CellTable cells;
    VALUE row = rb_ary_new();
    long count = 0;
    long at = 0;
    // The article's bytes are read afresh after every call that runs Ruby code.
    while (at < RSTRING_LEN(article)) {
        const long size = RSTRING_LEN(article);
        const char* bytes = RSTRING_PTR(article);
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (!white_space(byte)) {
            const long end = token_end(bytes, size, at);
            const long length = end - at;
            if (count > width) {
                guessing.emit(row_item(row, empty_row));
                row = rb_ary_new();
                count = 0;
            }
            if (cells.count >= kCellCache) cells.clear();
            const uint64_t hash = token_hash(bytes + at, length);
            VALUE cell = cells.find(hash, bytes + at, length);
            if (cell == Qundef) {
                VALUE token = rb_obj_freeze(rb_str_subseq(article, at, length));
                if (NIL_P(make_cell)) {
                    VALUE key;
                    bool missing;
                    cell = native_cell(token, dictionary, no_ipas, key, missing);
                    cell = guessing.add(cell, key, token, missing);
                } else {
                    cell = rb_funcallv(make_cell, call, 1, &token);
                }
                cells.add(hash, token, cell);
            }
            rb_ary_push(row, cell);
            count += length + 1;
            at = end;
            continue;
        }
        long line_feeds = 0;
        while (at < size && white_space(static_cast<unsigned char>(bytes[at]))) {
            if (bytes[at] == '\n') ++line_feeds;
            ++at;
        }
        if (line_feeds == 0) continue;
        guessing.emit(row_item(row, empty_row));
        row = rb_ary_new();
        count = 0;
        for (long i = 0; i < line_feeds; ++i) guessing.emit(rule);
    }
    guessing.emit(row_item(row, empty_row));
    guessing.flush();
    guessing.keep_alive();
    RB_GC_GUARD(cells.slots);
    RB_GC_GUARD(cells.kept);
    RB_GC_GUARD(article);
    return Qnil;
}

}  // namespace tq
