// The annotator's walk over an article, in native code: its tokens, rows and rules, the
// body items of the page data made as the annotator's rules make them.
#pragma once

#include <ruby.h>

namespace tq {

// Tonquill.scan_body_items(article, turnupNumber, rule, empty_row, dictionary, no_ipas,
// make_cell[, guesser]) { |item| }:
// cuts `article` into tokens (a word token is a run of non-white-space bytes cut after each "-"
// that has a byte before it; white space is tab, line feed, form feed, carriage return and
// blank), and yields each body item once it is complete: {:row => [word cells]} (`empty_row`
// for a row without cells) and `rule` for each line feed. A new row starts before a word once
// the row's count (each token's byte length plus 1) exceeds turnupNumber, and at every run of
// white space that holds a line feed. A token's cell is the one made for the same token before,
// or made now and kept; the cells kept start afresh once they are 16,384. A cell is
// made by `make_cell.call(token)` when `make_cell` is given, else here: {:word => the token,
// :IPAs => [{:IPA => item}, ...]}, each item of the value `dictionary[key]` (split at ",", empty
// items at the end dropped) as HTML text that keeps character references, marked
// Amrita::SanitizedString; `no_ipas` for none; everything frozen. With `guesser` (and no
// `make_cell`), a cell whose key the dictionary lacks also holds :guesses => [{:guess => item}],
// its guess as such an item, unless the guess is nil; a key that is empty or holds a byte
// outside `guesser.letters` has none and is not asked for. The guesses of many cells are asked
// for at once (at most 2,048 cells, of at most 8,192 items): `guesser.start(keys, tokens)`
// starts them and `guesser.finish(what start gave)` gives them, in order; the walk goes on
// while they are made, and yields the items of a batch once it has its guesses. The key is the
// token without its leading and trailing non-word bytes (word bytes: A-Z, a-z, 0-9, "_"), a-z
// upper-cased. Returns nil.
VALUE scan_body_items(int argc, VALUE* argv, VALUE self);

}  // namespace tq
