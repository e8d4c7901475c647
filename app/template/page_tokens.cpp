#include "page_tokens.h"

#include <climits>

#include <ruby/encoding.h>

namespace tq {

namespace {

// At most this many word cells are kept for reuse; beyond it the cache starts afresh.
constexpr long kCellCache = 1 << 14;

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

VALUE row_item(VALUE row, VALUE empty_row) {
    static const VALUE row_key = ID2SYM(rb_intern("row"));
    if (RARRAY_LEN(row) == 0) return empty_row;
    VALUE item = rb_hash_new();
    rb_hash_aset(item, row_key, row);
    return item;
}

}  // namespace

VALUE scan_body_items(VALUE, VALUE article, VALUE turnup, VALUE rule, VALUE empty_row, VALUE cells,
                      VALUE make_cell) {
    StringValue(article);
    Check_Type(cells, T_HASH);
    const long width = width_of(turnup);
    static const ID call = rb_intern("call");
    // A token is looked up through one reused string, so that a token seen before costs no
    // new object.
    VALUE probe = rb_str_buf_new(64);
    rb_enc_copy(probe, article);  // a key's hash counts its encoding
    VALUE row = rb_ary_new();
    long count = 0;
    long at = 0;
    // The article's bytes are read afresh after every call that runs Ruby code.
    while (at < RSTRING_LEN(article)) {
        const long size = RSTRING_LEN(article);
        const char* bytes = RSTRING_PTR(article);
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (!white_space(byte)) {
            long end = at + 1;
            while (end < size && bytes[end] != '-' &&
                   !white_space(static_cast<unsigned char>(bytes[end])))
                ++end;
            if (end < size && bytes[end] == '-') ++end;
            const long length = end - at;
            if (count > width) {
                rb_yield(row_item(row, empty_row));
                row = rb_ary_new();
                count = 0;
            }
            if (static_cast<long>(RHASH_SIZE(cells)) >= kCellCache) rb_hash_clear(cells);
            rb_str_resize(probe, 0);
            rb_str_cat(probe, RSTRING_PTR(article) + at, length);
            VALUE cell = rb_hash_lookup2(cells, probe, Qundef);
            if (cell == Qundef) {
                VALUE token = rb_str_subseq(article, at, length);
                cell = rb_funcallv(make_cell, call, 1, &token);
                rb_hash_aset(cells, token, cell);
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
        rb_yield(row_item(row, empty_row));
        row = rb_ary_new();
        count = 0;
        for (long i = 0; i < line_feeds; ++i) rb_yield(rule);
    }
    rb_yield(row_item(row, empty_row));
    RB_GC_GUARD(probe);
    RB_GC_GUARD(article);
    return Qnil;
}

}  // namespace tq
