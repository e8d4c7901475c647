#include "page_walk.h"

#include <array>

#include "page_output.h"
#include "page_text.h"
#include "template_state.h"

namespace tq {

namespace {

struct Ids {
    ID aref = (rb_intern)("[]");
    ID aset = (rb_intern)("[]=");
    ID ep = (rb_intern)("ep");
    ID format_start_tag = (rb_intern)("format_start_tag");
    ID format_end_tag = (rb_intern)("format_end_tag");
    ID format_node = (rb_intern)("format_node");
    ID amrita_sanitize = (rb_intern)("amrita_sanitize");
    ID simplespan = (rb_intern)("simplespan_execute_func");
    ID to_a = (rb_intern)("to_a");
    ID each = (rb_intern)("each");
    ID new_ = (rb_intern)("new");
    ID push = (rb_intern)("<<");
    ID each_attr = (rb_intern)("each");
    VALUE sym_body = ID2SYM((rb_intern)("body"));
    VALUE sym_row = ID2SYM((rb_intern)("row"));
    VALUE sym_word = ID2SYM((rb_intern)("word"));
    VALUE sym_ipas = ID2SYM((rb_intern)("IPAs"));
    VALUE sym_ipa = ID2SYM((rb_intern)("IPA"));
    VALUE sym_rule = ID2SYM((rb_intern)("horizontalLine"));
    VALUE sym_guess_style = ID2SYM((rb_intern)("guessStyle"));
    VALUE sym_guesses = ID2SYM((rb_intern)("guesses"));
    VALUE sym_guess = ID2SYM((rb_intern)("guess"));
    VALUE sym_guess_note = ID2SYM((rb_intern)("guessNote"));
};

const Ids& ids() {
    static const Ids table;
    return table;
}

// The id each dynamic element looks its value up by.
VALUE id_key(Dyn dyn) {
    const Ids& i = ids();
    switch (dyn) {
        case kBody:
            return i.sym_body;
        case kRow:
            return i.sym_row;
        case kWord:
            return i.sym_word;
        case kIpas:
            return i.sym_ipas;
        case kIpa:
            return i.sym_ipa;
        case kRule:
            return i.sym_rule;
        case kGuessStyle:
            return i.sym_guess_style;
        case kGuesses:
            return i.sym_guesses;
        case kGuess:
            return i.sym_guess;
        case kGuessNote:
            return i.sym_guess_note;
        default:
            return Qnil;
    }
}

const char* element_name(Dyn dyn) {
    switch (dyn) {
        case kRow:
            return "td";
        case kIpas:
            return "tr";
        case kGuesses:
            return "tr";
        case kRule:
            return "hr";
        default:
            return "span";
    }
}

struct Walk {
    TemplateState& state;
    OutputSink sink;
    VALUE stack;
    VALUE ep;
    // With the library's own element processor, whose tags depend on the element alone, the
    // tags of each element with attributes are asked for once per page and kept here (Qnil until
    // then; the strings stay alive on this stack frame).
    bool plain_processor;
    std::array<VALUE, kTaggedCount> start_tags;
    std::array<VALUE, kTaggedCount> end_tags;
    // The text of each word cell already written, by the cell's identity, for the cells that can
    // never change (frozen throughout); nil when cells are not remembered. The hash holds the
    // cells too, so that none is freed and its address reused while it is remembered.
    VALUE cell_texts;
};

void put_piece(Walk& w, Piece piece) { put(w.sink, w.state.pieces[piece]); }

// A string value: exactly a SanitizedString as it is, any other string escaped for HTML text.
void put_text(Walk& w, VALUE text) {
    if (rb_obj_class(text) == library().sanitized_string) {
        put(w.sink, text);
    } else {
        put(w.sink, html_text(text));
    }
}

// The value under `key` in `current`: straight from a hash, through `[]` otherwise; nil when
// absent or when `current` cannot be looked into.
VALUE lookup(VALUE current, VALUE key) {
    if (RB_TYPE_P(current, T_HASH)) return rb_hash_lookup2(current, key, Qnil);
    if (!rb_respond_to(current, ids().aref)) return Qnil;
    return rb_funcallv(current, ids().aref, 1, &key);
}

// Writes the start tag of a copy of the element object for `tagged`, its attributes set from
// the template; returns the copy, whose end tag closes the element (or, once the tags are kept,
// the element's number, for the kept end tag).
VALUE open_tagged(Walk& w, Tagged tagged) {
    if (w.plain_processor && !NIL_P(w.end_tags[tagged])) {
        put(w.sink, w.start_tags[tagged]);
        return Qnil;
    }
    VALUE copy = rb_obj_clone(tagged_element(w.state, tagged));
    const TaggedDef& def = kTaggedDefs[tagged];
    for (int a = 0; a < def.attr_count; ++a) {
        VALUE args[2] = {w.state.attr_names[tagged][a], w.state.attr_values[tagged][a]};
        rb_funcallv(copy, ids().aset, 2, args);
    }
    VALUE tag = rb_funcallv(w.ep, ids().format_start_tag, 1, &copy);
    put(w.sink, tag);
    if (w.plain_processor && RB_TYPE_P(tag, T_STRING))
        w.start_tags[tagged] = rb_str_new_frozen(tag);
    return copy;
}

// Writes the end tag of the element that open_tagged opened as `copy` (nil: from the kept tags).
void close_tagged(Walk& w, Tagged tagged, VALUE copy) {
    if (NIL_P(copy)) {
        put(w.sink, w.end_tags[tagged]);
        return;
    }
    VALUE tag = rb_funcallv(w.ep, ids().format_end_tag, 1, &copy);
    put(w.sink, tag);
    if (w.plain_processor && RB_TYPE_P(tag, T_STRING) && !NIL_P(w.start_tags[tagged]))
        w.end_tags[tagged] = rb_str_new_frozen(tag);
}

void render(Walk& w, Dyn dyn, VALUE value, VALUE enclosing);

// The inner data of an element whose value is a hash (or looks like one): the dynamic
// elements inside it, with the fixed text between them.
void render_inner(Walk& w, Dyn dyn, VALUE current) {
    switch (dyn) {
        case kBody: {
            VALUE table = open_tagged(w, kOuterTable);
            put_piece(w, kTableToRow);
            VALUE row = open_tagged(w, kTopRow);
            put_piece(w, kRowToCells);
            render(w, kRow, lookup(current, id_key(kRow)), current);
            put_piece(w, kCellsToRowEnd);
            close_tagged(w, kTopRow, row);
            put_piece(w, kRowEndToTable);
            close_tagged(w, kOuterTable, table);
            put_piece(w, kTableToRule);
            render(w, kRule, lookup(current, id_key(kRule)), current);
            break;
        }
        case kRow:
            render(w, kWord, lookup(current, id_key(kWord)), current);
            put_piece(w, kWordToIpas);
            render(w, kIpas, lookup(current, id_key(kIpas)), current);
            render(w, kGuesses, lookup(current, id_key(kGuesses)), current);
            break;
        case kIpas: {
            VALUE cell = open_tagged(w, kIpaCell);
            render(w, kIpa, lookup(current, id_key(kIpa)), current);
            close_tagged(w, kIpaCell, cell);
            break;
        }
        case kGuesses: {
            VALUE cell = open_tagged(w, kGuessCell);
            render(w, kGuess, lookup(current, id_key(kGuess)), current);
            close_tagged(w, kGuessCell, cell);
            break;
        }
        case kGuessStyle: {
            VALUE style = open_tagged(w, kGuessStyleTag);
            put_piece(w, kGuessStyleText);
            close_tagged(w, kGuessStyleTag, style);
            break;
        }
        case kGuessNote: {
            put_piece(w, kGuessNoteLead);
            VALUE sample = open_tagged(w, kGuessSample);
            put_piece(w, kGuessSampleText);
            close_tagged(w, kGuessSample, sample);
            put_piece(w, kGuessNoteTail);
            break;
        }
        default:
            break;
    }
}

// A hash value: the element with its content, the dynamic elements inside taking their
// values from the hash. The enclosing value waits on the stack meanwhile.
void render_hash(Walk& w, Dyn dyn, VALUE hash, VALUE enclosing) {
    const DynStrings& s = w.state.dyn[dyn];
    if (dyn_text(dyn).empty) {
        put(w.sink, s.as_in_template);
        return;
    }
    rb_ary_push(w.stack, enclosing);
    put(w.sink, s.open_lead);
    render_inner(w, dyn, hash);
    put(w.sink, s.trail_close);
    rb_ary_pop(w.stack);
}

// Text in place of the element's content, between its tags.
void render_text(Walk& w, Dyn dyn, VALUE text) {
    const DynStrings& s = w.state.dyn[dyn];
    put(w.sink, s.open);
    put(w.sink, text);
    put(w.sink, s.close);
}

// An attribute array: the element with these attributes set, its content as in the template.
void render_attr_array(Walk& w, Dyn dyn, VALUE attrs) {
    VALUE element =
        rb_funcall(library().element, ids().new_, 1, rb_str_new_cstr(element_name(dyn)));
    VALUE list = rb_funcall(attrs, ids().to_a, 0);
    Check_Type(list, T_ARRAY);
    for (long i = 0; i < RARRAY_LEN(list); ++i) {
        VALUE attr = RARRAY_AREF(list, i);
        rb_funcallv(element, ids().push, 1, &attr);
    }
    put(w.sink, rb_funcallv(w.ep, ids().format_start_tag, 1, &element));
    put(w.sink, w.state.dyn[dyn].content);
    put(w.sink, rb_funcallv(w.ep, ids().format_end_tag, 1, &element));
}

bool is_other_kind(VALUE value) {
    switch (rb_type(value)) {
        case T_NIL:
        case T_FALSE:
        case T_TRUE:
        case T_STRING:
        case T_HASH:
        case T_ARRAY:
            return false;
        default:
            return true;
    }
}

// One item of a list: the element once more, by the item's kind. An id-only span leaves items
// of the library's own kinds to the library.
void render_item(Walk& w, Dyn dyn, VALUE item, VALUE enclosing) {
    if (dyn_text(dyn).id_only_span && is_other_kind(item) && item != library().null) {
        VALUE args[2] = {item, w.ep};
        put(w.sink, rb_funcallv(library().accelerator, ids().simplespan, 2, args));
        return;
    }
    render(w, dyn, item, enclosing);
}

void render_list(Walk& w, Dyn dyn, VALUE list, VALUE enclosing) {
    // The length is read again each time, so a list that shrinks meanwhile is never overrun.
    for (long i = 0; i < RARRAY_LEN(list); ++i)
        render_item(w, dyn, RARRAY_AREF(list, i), enclosing);
}

struct EachCall {
    Walk* walk;
    Dyn dyn;
    VALUE enclosing;
};

// The block given to an enumerable's `each`: one item, packed as `to_a` would hold it.
VALUE render_yielded(VALUE first, VALUE arg, int argc, const VALUE* argv, VALUE) {
    auto* call = reinterpret_cast<EachCall*>(arg);
    VALUE item = argc > 1 ? rb_ary_new_from_values(argc, argv) : argc == 1 ? first : Qnil;
    render_item(*call->walk, call->dyn, item, call->enclosing);
    return Qnil;
}

// An enumerable other than an array: each item written as `each` gives it, so items made on
// demand are never all held at once.
void render_each(Walk& w, Dyn dyn, VALUE value, VALUE enclosing) {
    EachCall call{&w, dyn, enclosing};
    rb_block_call(value, ids().each, 0, nullptr, render_yielded, reinterpret_cast<VALUE>(&call));
}

// Values that are none of the plain kinds, by class in the library's order.
void render_other(Walk& w, Dyn dyn, VALUE value, VALUE enclosing) {
    const Library& lib = library();
    if (RTEST(rb_obj_is_kind_of(value, lib.attr_array))) {
        render_attr_array(w, dyn, value);
    } else if (RTEST(rb_obj_is_kind_of(value, lib.amulet)) ||
               RTEST(rb_obj_is_kind_of(value, lib.dictionary))) {
        render_hash(w, dyn, value, enclosing);
    } else if (RTEST(rb_obj_is_kind_of(value, lib.node))) {
        render_text(w, dyn, rb_funcallv(w.ep, ids().format_node, 1, &value));
    } else if (value == lib.null) {
        return;
    } else if (RTEST(rb_obj_is_kind_of(value, rb_mEnumerable))) {
        render_each(w, dyn, value, enclosing);
    } else if (RTEST(rb_obj_is_kind_of(value, rb_cProc))) {
        VALUE result = rb_proc_call(value, rb_ary_new());
        if (RTEST(rb_obj_is_kind_of(result, rb_cProc))) {
            render_text(w, dyn, rb_funcallv(lib.amrita, ids().amrita_sanitize, 1, &result));
        } else {
            render(w, dyn, result, enclosing);
        }
    } else {
        render_text(w, dyn, rb_funcallv(lib.amrita, ids().amrita_sanitize, 1, &value));
    }
}

// At most this many word cells' texts are remembered; then they are forgotten and remembered
// afresh, as the annotator forgets its cells.
constexpr long kCellsRemembered = 1 << 14;

int all_frozen_pair(VALUE key, VALUE value, VALUE arg);

// True when nothing of `value` can change: it is frozen, and so is everything inside it, down
// to strings (at most `depth` levels of lists and hashes).
bool deep_frozen(VALUE value, int depth) {
    if (SPECIAL_CONST_P(value)) return true;
    if (!OBJ_FROZEN(value)) return false;
    switch (rb_type(value)) {
        case T_STRING:
            return true;
        case T_ARRAY:
            if (depth == 0) return false;
            for (long i = 0; i < RARRAY_LEN(value); ++i) {
                if (!deep_frozen(RARRAY_AREF(value, i), depth - 1)) return false;
            }
            return true;
        case T_HASH: {
            if (depth == 0) return false;
            int frozen_depth = depth - 1;
            rb_hash_foreach(value, all_frozen_pair, reinterpret_cast<VALUE>(&frozen_depth));
            return frozen_depth >= 0;
        }
        default:
            return false;
    }
}

int all_frozen_pair(VALUE key, VALUE value, VALUE arg) {
    int* depth = reinterpret_cast<int*>(arg);
    if (deep_frozen(key, *depth) && deep_frozen(value, *depth)) return ST_CONTINUE;
    *depth = -1;
    return ST_STOP;
}

void render_hash(Walk& w, Dyn dyn, VALUE hash, VALUE enclosing);

// A word cell that can never change is written once and its text kept: a repeated word costs a
// lookup. Its text is what render_hash writes for it.
void render_cell(Walk& w, VALUE cell, VALUE enclosing) {
    VALUE text = rb_hash_lookup2(w.cell_texts, cell, Qundef);
    if (text != Qundef) {
        put(w.sink, text);
        return;
    }
    if (!deep_frozen(cell, 4)) {
        render_hash(w, kRow, cell, enclosing);
        return;
    }
    const OutputSink page = w.sink;
    text = rb_str_buf_new(256);
    w.sink = OutputSink{text, SinkKind::bytes};
    render_hash(w, kRow, cell, enclosing);
    w.sink = page;
    put(w.sink, text);
    if (RHASH_SIZE(w.cell_texts) >= kCellsRemembered) rb_hash_clear(w.cell_texts);
    rb_hash_aset(w.cell_texts, cell, rb_str_freeze(text));
}

// One dynamic element for its value: kinds are told by type tag first.
void render(Walk& w, Dyn dyn, VALUE value, VALUE enclosing) {
    switch (rb_type(value)) {
        case T_NIL:
        case T_FALSE:
            return;
        case T_TRUE:
            put(w.sink, w.state.dyn[dyn].as_in_template);
            return;
        case T_STRING: {
            const DynStrings& s = w.state.dyn[dyn];
            put(w.sink, s.open);
            put_text(w, value);
            put(w.sink, s.close);
            return;
        }
        case T_HASH:
            if (dyn == kRow && !NIL_P(w.cell_texts)) {
                render_cell(w, value, enclosing);
            } else {
                render_hash(w, dyn, value, enclosing);
            }
            return;
        case T_ARRAY:
            render_list(w, dyn, value, enclosing);
            return;
        default:
            render_other(w, dyn, value, enclosing);
            return;
    }
}

void render_footer(Walk& w, VALUE data) {
    VALUE footer = open_tagged(w, kFooter);
    put_piece(w, kGeneratedBy);
    VALUE link = open_tagged(w, kLink1);
    put_piece(w, kLinkText1);
    close_tagged(w, kLink1, link);
    put_piece(w, kVersionPoweredBy);
    link = open_tagged(w, kLink2);
    put_piece(w, kLinkText2);
    close_tagged(w, kLink2, link);
    put_piece(w, kComma);
    link = open_tagged(w, kLink3);
    put_piece(w, kLinkText3);
    close_tagged(w, kLink3, link);
    put_piece(w, kCommaAnd);
    link = open_tagged(w, kLink4);
    put_piece(w, kLinkText4);
    close_tagged(w, kLink4, link);
    render(w, kGuessNote, lookup(data, id_key(kGuessNote)), data);
    put_piece(w, kBeforeFooterEnd);
    close_tagged(w, kFooter, footer);
}

struct PageCall {
    Walk* walk;
    VALUE data;
};

VALUE render_page(VALUE arg) {
    auto* call = reinterpret_cast<PageCall*>(arg);
    Walk& w = *call->walk;
    put_piece(w, kPageHead);
    VALUE style = open_tagged(w, kStyle);
    put_piece(w, kStyleText);
    close_tagged(w, kStyle, style);
    put_piece(w, kAfterStyle);
    render(w, kGuessStyle, lookup(call->data, id_key(kGuessStyle)), call->data);
    render(w, kBody, lookup(call->data, id_key(kBody)), call->data);
    put_piece(w, kAfterBody);
    render_footer(w, call->data);
    put_piece(w, kPageTail);
    return Qnil;
}

struct StackMark {
    VALUE stack;
    long depth;
    Walk* walk;
};

VALUE flush_walk(VALUE arg) {
    flush(reinterpret_cast<Walk*>(arg)->sink);
    return Qnil;
}

// After the page, also when it ends by an error: the stack as it was found, and what was
// gathered for the stream handed to it (a failure to do that is raised only after a page that
// ended normally, never in place of the error that ended it).
VALUE restore_stack(VALUE arg) {
    auto* mark = reinterpret_cast<StackMark*>(arg);
    if (RARRAY_LEN(mark->stack) > mark->depth) rb_ary_resize(mark->stack, mark->depth);
    const VALUE pending = rb_errinfo();
    int state = 0;
    rb_protect(flush_walk, reinterpret_cast<VALUE>(mark->walk), &state);
    if (mark->walk->sink.kind == SinkKind::buffer) rb_str_set_len(mark->walk->sink.staged, 0);
    if (state && NIL_P(pending)) rb_jump_tag(state);
    if (state) rb_set_errinfo(pending);
    return Qnil;
}

}  // namespace

// True when `ep` is the library's own element processor, whose tags are the element's own.
bool plain_processor(VALUE ep) {
    static const ID name = rb_intern("ElementProcessor");
    VALUE amrita = library().amrita;
    if (NIL_P(amrita) || !rb_const_defined(amrita, name)) return false;
    return CLASS_OF(ep) == rb_const_get(amrita, name);  // no singleton methods of its own
}

VALUE execute_page(VALUE self, VALUE data, VALUE stack, VALUE out, VALUE context) {
    TemplateState& state = template_state(self);
    Check_Type(stack, T_ARRAY);
    VALUE ep = rb_funcall(context, ids().ep, 0);
    Walk walk{state, make_sink(out), stack, ep, plain_processor(ep), {}, {}, Qnil};
    walk.start_tags.fill(Qnil);
    walk.end_tags.fill(Qnil);
    // Cells' texts are kept where the page goes to a stream as bytes and the tags are fixed.
    if (walk.plain_processor && walk.sink.kind == SinkKind::buffer) {
        walk.cell_texts = rb_hash_new();
        rb_funcall(walk.cell_texts, rb_intern("compare_by_identity"), 0);
    }
    PageCall call{&walk, data};
    StackMark mark{stack, RARRAY_LEN(stack), &walk};
    rb_ensure(render_page, reinterpret_cast<VALUE>(&call), restore_stack,
              reinterpret_cast<VALUE>(&mark));
    RB_GC_GUARD(walk.cell_texts);
    return out;
}

VALUE page_amulet_specs(VALUE) { return rb_hash_new(); }

}  // namespace tq
