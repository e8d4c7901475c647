// The fixed bytes of the page: markup between the data, the style sheet, the footer, and the
// tags with attributes. Kept apart from the code that walks the data.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tq {

// The footer's addresses.
inline constexpr std::string_view kHomePageAddress = "https://tonquill.example.org/";
inline constexpr std::string_view kRubyAddress = "https://www.ruby-lang.org/";
inline constexpr std::string_view kTemplateLibraryAddress = "https://tonquill.example.org/amrita/";
inline constexpr std::string_view kLauncherAddress = "https://tonquill.example.org/moxel/";

// Elements that carry attributes: their tags are formatted by the element processor.
enum Tagged {
    kStyle,
    kOuterTable,
    kTopRow,
    kIpaCell,
    kFooter,
    kLink1,
    kLink2,
    kLink3,
    kLink4,
    kGuessStyleTag,
    kGuessCell,
    kGuessSample,
    kTaggedCount
};

struct AttrDef {
    std::string_view name;  // as the template spells it
    std::string_view value;
};

struct TaggedDef {
    std::string_view name;
    std::array<AttrDef, 2> attrs;
    int attr_count;
};

extern const std::array<TaggedDef, kTaggedCount> kTaggedDefs;

// Elements that take a value from the data, by the id they carry.
// The guess elements are written only for data that holds their ids: a page without guesses
// is the same as before they existed.
enum Dyn {
    kBody,
    kRow,
    kWord,
    kIpas,
    kIpa,
    kRule,
    kGuessStyle,
    kGuesses,
    kGuess,
    kGuessNote,
    kDynCount
};

// Fixed pieces, each written with one call.
enum Piece {
    kPageHead,    // "<html>\n<body>\n"
    kStyleText,   // the style sheet between the style tags
    kAfterStyle,  // "\n" after </style>
    kAfterBody,   // "\n" before the footer
    kGeneratedBy,
    kLinkText1,  // "TONQUILL"
    kVersionPoweredBy,
    kLinkText2,
    kComma,
    kLinkText3,
    kCommaAnd,
    kLinkText4,
    kBeforeFooterEnd,
    kPageTail,         // "\n</body>\n</html>\n"
    kTableToRow,       // "\n    " between the outer table's and its row's start tags
    kRowToCells,       // "\n      "
    kCellsToRowEnd,    // "\n    "
    kRowEndToTable,    // "\n  "
    kTableToRule,      // "\n  "
    kWordToIpas,       // "</th>\n  </tr>\n  "
    kEmptyRule,        // "<hr />"
    kGuessStyleText,   // the style sheet of guesses, between its style tags
    kGuessNoteLead,    // the footer's line on guesses: before the sample...
    kGuessSampleText,  // ...the sample in the guess style...
    kGuessNoteTail,    // ...and after it
    kPieceCount
};

const std::string& piece_text(Piece piece);

// What each dynamic element writes around and inside its value: its start tag and the fixed
// content before the inner data ("open"/"lead"), after it ("trail"/"close"), and the whole
// element as in the template, for the value true.
struct DynText {
    std::string open, lead, trail, close;
    std::string as_in_template;  // tags and content, inner elements as in the template
    std::string content;         // the same without the element's own tags
    bool id_only_span;           // written without tags
    bool empty;                  // has no content at all
};

const DynText& dyn_text(Dyn dyn);

// The start tag of a tagged element as the template has it: "<name a=\"v\" ...>".
std::string fixed_start_tag(Tagged tagged);

}  // namespace tq
