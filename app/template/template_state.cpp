/*
 * Keeps the strings and element objects that rendering reuses, and ties their lifetime to a Ruby
 * object. Allocation wraps a null pointer, attaches a new state and then fills it with frozen
 * strings, which the collector reaches through the mark function. Element objects come later,
 * built on request from attribute strings already in the state. That step needs the shared class
 * record to be filled first.
 */
#include "template_state.h"

#include <string_view>

namespace tq {

Library& library() {
    static Library lib;
    return lib;
}

namespace {

VALUE frozen(std::string_view text) {
    return rb_obj_freeze(rb_str_new(text.data(), static_cast<long>(text.size())));
}

// Two pieces joined inside the interpreter's string: a C++ temporary holding the join would be
// live across the allocation, and a raise there skips its destructor.
VALUE frozen(std::string_view first, std::string_view second) {
    VALUE text = rb_str_buf_new(static_cast<long>(first.size() + second.size()));
    rb_str_cat(text, first.data(), static_cast<long>(first.size()));
    rb_str_cat(text, second.data(), static_cast<long>(second.size()));
    return rb_obj_freeze(text);
}

// rb_gc_mark also pins, so compaction cannot move these objects and leave stale values here. A
// VALUE field added to the state must be marked here as well.
void mark_state(void* ptr) {
    auto* state = static_cast<TemplateState*>(ptr);
    for (VALUE v : state->pieces) rb_gc_mark(v);
    for (const DynStrings& d : state->dyn) {
        for (VALUE v : {d.open_lead, d.trail_close, d.open, d.lead, d.trail, d.close,
                        d.as_in_template, d.content}) {
            rb_gc_mark(v);
        }
    }
    // An element with fewer than two attributes leaves Qnil in its spare slots, which marking
    // ignores.
    for (int t = 0; t < kTaggedCount; ++t) {
        for (VALUE v : state->attr_names[t]) rb_gc_mark(v);
        for (VALUE v : state->attr_values[t]) rb_gc_mark(v);
        rb_gc_mark(state->elements[t]);
    }
}

void free_state(void* ptr) { delete static_cast<TemplateState*>(ptr); }

size_t state_size(const void*) { return sizeof(TemplateState); }

// Fills `state` with its strings. Every slot holds a valid object before any allocation, so
// a collection in between finds nothing dangling.
void fill_state(TemplateState& state) {
    state.pieces.fill(Qnil);
    for (DynStrings& d : state.dyn) d = {Qnil, Qnil, Qnil, Qnil, Qnil, Qnil, Qnil, Qnil};
    for (auto& names : state.attr_names) names.fill(Qnil);
    for (auto& values : state.attr_values) values.fill(Qnil);
    // A zeroed slot reads as Qfalse, not Qnil, so without this fill tagged_element would return it
    // as a finished element.
    state.elements.fill(Qnil);

    for (int p = 0; p < kPieceCount; ++p)
        state.pieces[p] = frozen(piece_text(static_cast<Piece>(p)));
    for (int e = 0; e < kDynCount; ++e) {
        const DynText& t = dyn_text(static_cast<Dyn>(e));
        DynStrings& d = state.dyn[e];
        d.open_lead = frozen(t.open, t.lead);
        d.trail_close = frozen(t.trail, t.close);
        d.open = frozen(t.open);
        d.lead = frozen(t.lead);
        d.trail = frozen(t.trail);
        d.close = frozen(t.close);
        d.as_in_template = frozen(t.as_in_template);
        d.content = frozen(t.content);
    }
    for (int t = 0; t < kTaggedCount; ++t) {
        const TaggedDef& def = kTaggedDefs[t];
        for (int a = 0; a < def.attr_count; ++a) {
            state.attr_names[t][a] = frozen(def.attrs[a].name);
            state.attr_values[t][a] = frozen(def.attrs[a].value);
        }
    }
}

}  // namespace

// The type does not declare itself write-barrier protected, so plain assignments into the state
// are enough. Immediate freeing fits because free_state makes no interpreter calls.
const rb_data_type_t kTemplateStateType = {
    "Tonquill::TemplateState",
    {mark_state, free_state, state_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

VALUE allocate_template(VALUE klass) {
    // Wrapping first means a raise here has no state to leak. Attaching the state before filling
    // it lets the collector mark the strings made so far.
    VALUE self = TypedData_Wrap_Struct(klass, &kTemplateStateType, nullptr);
    auto* state = new TemplateState();
    DATA_PTR(self) = state;
    fill_state(*state);
    return self;
}

TemplateState& template_state(VALUE self) {
    TemplateState* state = nullptr;
    TypedData_Get_Struct(self, TemplateState, &kTemplateStateType, state);
    return *state;
}

VALUE tagged_element(TemplateState& state, Tagged tagged) {
    if (!NIL_P(state.elements[tagged])) return state.elements[tagged];
    static const ID id_new = rb_intern("new");
    static const ID id_push = rb_intern("<<");
    const TaggedDef& def = kTaggedDefs[tagged];
    VALUE name = frozen(def.name);
    VALUE element = rb_funcall(library().element, id_new, 1, name);
    for (int a = 0; a < def.attr_count; ++a) {
        VALUE attr = rb_funcall(library().attr, id_new, 2, state.attr_names[tagged][a],
                                state.attr_values[tagged][a]);
        rb_funcall(element, id_push, 1, attr);
    }
    // Stored only once complete: if a call above raises, the slot stays nil and the next request
    // starts over.
    state.elements[tagged] = element;
    return element;
}

}  // namespace tq
