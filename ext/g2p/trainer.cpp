/*
 * Turns dictionary entries into the bytes of a guessing model. train_model filters the words,
 * numbers their letters and phonemes from 1 and hands each spelling with one pronunciation to
 * align as id sequences. compile then numbers the graphones found in the resulting cuts, estimates
 * the n-gram model over them and adds the automaton to the contents that already hold the letters
 * and phonemes. The report is filled along the way, so an exception leaves it partly set.
 */
#include "trainer.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "model_builder.h"

namespace g2p {

// Lower case fails, so spellings must arrive in upper case. At most 30 bytes pass (26 letters and
// 4 marks), which keeps letter ids well inside uint8_t.
bool is_spelling_byte(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || byte == '\'' || byte == '.' || byte == '-' ||
           byte == '_';
}

namespace {

// The model of graphone sequences (an empty one is a pronunciation no cut fits), with the
// letters and phonemes of `base`.
std::vector<uint8_t> compile(const ModelContents& base,
                             const std::vector<std::vector<Graphone>>& cuts,
                             const NgramOptions& options, TrainingReport& r) {
    ModelContents contents = base;
    // Graphone tokens in graphone order, so the automaton's arcs group by letters.
    std::map<Graphone, Token> token_of;
    for (const auto& sequence : cuts)
        for (const Graphone& g : sequence) token_of.emplace(g, 0);
    // The begin token is one above the last graphone: at most 0xFFFD graphones pass, so it is at
    // most 0xFFFE and fits the 16-bit Token.
    if (token_of.size() >= 0xFFFE) throw std::invalid_argument("too many graphones");
    // Index 0 is a filler, because token 0 ends a sequence; the graphone of token t then stands at
    // index t.
    contents.graphones.assign(1, Graphone{});
    for (auto& [g, token] : token_of) {
        token = Token(contents.graphones.size());
        contents.graphones.push_back(g);
    }
    r.graphones = token_of.size();

    std::vector<TokenSequence> sequences;
    r.unaligned = 0;
    for (const auto& sequence : cuts) {
        if (sequence.empty()) {
            ++r.unaligned;
            continue;
        }
        TokenSequence tokens;
        for (const Graphone& g : sequence) tokens.push_back(token_of.at(g));
        sequences.push_back(std::move(tokens));
    }
    r.pronunciations = sequences.size();
    if (sequences.empty()) throw std::invalid_argument("no pronunciation could be aligned");

    NgramModel ngram = estimate_ngram(sequences, Token(token_of.size()), options);
    build_automaton(ngram, contents);
    r.states = contents.backoff_code.size();
    r.arcs = contents.arc_graphone.size();
    return serialize(contents);
}

}  // namespace

std::vector<uint8_t> train_model(const std::vector<LexiconEntry>& entries,
                                 const TrainerOptions& options, TrainingReport* report) {
    TrainingReport local;
    // Callers may pass no report; the counts then go to a local one.
    TrainingReport& r = report ? *report : local;
    r = {};

    std::vector<const LexiconEntry*> words;
    for (const LexiconEntry& e : entries) {
        if (options.hold_out && is_held_out(e.word)) continue;
        if (options.held_out_words.count(e.word)) continue;
        // all_of accepts an empty word, hence the separate test.
        if (e.word.empty() || !std::all_of(e.word.begin(), e.word.end(),
                                           [](unsigned char b) { return is_spelling_byte(b); }))
            continue;
        words.push_back(&e);
    }
    if (words.empty()) throw std::invalid_argument("no words to train on");
    r.words = words.size();

    // Letters and phonemes numbered in byte and symbol order, so ids depend on the set only.
    std::vector<bool> has_letter(256, false);
    std::map<std::string, uint8_t> phoneme_ids;
    for (const LexiconEntry* e : words) {
        for (unsigned char b : e->word) has_letter[b] = true;
        for (const auto& pron : e->pronunciations)
            for (const std::string& p : pron) phoneme_ids.emplace(p, 0);
    }
    ModelContents contents;
    std::vector<uint8_t> letter_id(256, 0);
    for (int b = 0; b < 256; ++b) {
        if (!has_letter[b]) continue;
        contents.letters.push_back(uint8_t(b));
        // Taken after the push, so ids start at 1: training on CAB alone gives A, B, C the ids 1,
        // 2, 3 and the spelling becomes 3, 1, 2.
        letter_id[b] = uint8_t(contents.letters.size());
    }
    // Ids are uint8_t and start at 1, so 255 is the last that fits.
    if (phoneme_ids.size() > 255) throw std::invalid_argument("more than 255 phoneme symbols");
    for (auto& [symbol, id] : phoneme_ids) {
        contents.phonemes.push_back(symbol);
        id = uint8_t(contents.phonemes.size());
    }

    std::vector<AlignmentPair> pairs;
    for (const LexiconEntry* e : words) {
        // A word with two pronunciations gives two pairs with the same letters.
        for (const auto& pron : e->pronunciations) {
            AlignmentPair pair;
            for (unsigned char b : e->word) pair.letters.push_back(letter_id[b]);
            for (const std::string& p : pron) pair.phonemes.push_back(phoneme_ids.at(p));
            pairs.push_back(std::move(pair));
        }
    }
    AlignmentResult aligned =
        align(pairs, int(contents.letters.size()), int(contents.phonemes.size()), options.aligner);
    r.iterations = aligned.iterations;
    return compile(contents, aligned.sequences, options.ngram, r);
}

}  // namespace g2p
