// The annotator's walk over an article, in native code: its tokens, rows and rules, the
// body items of the page data made as the annotator's rules make them.
#pragma once

#include <ruby.h>

namespace tq {

// Tonquill.scan_body_items(article, turnupNumber, rule, empty_row, cells, make_cell) { |item| }:
// cuts `article` into tokens (a word token is a run of non-white-space bytes cut after each "-"
// that has a byte before it; white space is tab, line feed, form feed, carriage return and
// blank), and yields each body item once it is complete: {:row => [word cells]} (`empty_row`
// for a row without cells) and `rule` for each line feed. A new row starts before a word once
// the row's count (each token's byte length plus 1) exceeds turnupNumber, and at every run of
// white space that holds a line feed. A token's cell is taken from the hash `cells` (token =>
// cell), or made by `make_cell.call(token)` and kept there; `cells` starts afresh once it holds
// 16,384 cells. Returns nil.
VALUE scan_body_items(VALUE self, VALUE article, VALUE turnup, VALUE rule, VALUE empty_row,
                      VALUE cells, VALUE make_cell);

}  // namespace tq
