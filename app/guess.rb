# Pronunciation guesses for words the dictionary lacks: composed from the words it holds when
# they build the word, else the built-in model's; phonemes turned into IPA text by the
# dictionary builder's own table, so that a guess reads exactly like a stored transcription.
require "g2p"
require "mkProDic.rb"
require "compose.rb"

GUESS_PHONEME_TABLE = cmut2IPA.freeze

# The composer of guesses from the words of `dictionary` (anything answering `[]` with a
# value or nil), as the action has it open.
def guess_composer(dictionary)
  GuessComposer.new(GUESS_PHONEME_TABLE) { |key| dictionary[key] }
end

# The guessed transcription of a lookup key, or nil when neither `composer` builds it nor the
# model can spell it (digits, other characters, nothing at all). A word without a vowel
# letter, or written (`as_written`, the token as the text has it) as a short run of capitals,
# is spelt out with the dictionary's letter names. The model's guess also judges between
# compositions that compete; it is made once at most, or taken from `model_guesses` (the
# model's guesses by key, as G2P.guess_all made them) where that has it. `compositions`, when
# given, are what the composer's `compositions(key)` gave.
def guess_transcription(key, composer = nil, as_written = nil, model_guesses = nil, compositions = nil)
  # Neither the composer nor the model reads a key of other bytes.
  return nil unless GuessComposer.composable?(key) || G2P.spellable?(key)
  phonemes = composer.letters(key) if composer && GuessComposer.spelt?(key, as_written)
  unless phonemes
    # A plain block, not a lambda: the page asks this for every key, and a closure object each
    # time costs a twentieth of the page's guessing work in Ruby.
    asked = false
    model = nil
    phonemes = composer&.compose(key, compositions) { asked = true; model = model_guess(key, model_guesses) }
    phonemes ||= asked ? model : model_guess(key, model_guesses)
  end
  return nil unless phonemes
  transcription = source_transcription(phonemes, GUESS_PHONEME_TABLE)
  transcription.empty? ? nil : transcription.b
end

# The model's guess of `key`: from `model_guesses` where that has it.
def model_guess(key, model_guesses)
  model_guesses ? model_guesses.fetch(key) { G2P.guess(key) } : G2P.guess(key)
end

# Model guesses not made yet: asking for one ends the guess, as guess_without_model catches.
GUESS_NOT_MADE = Object.new.tap { |guesses| def guesses.fetch(_key) = throw(:model_guess) }.freeze

# As far as guess_transcription(key, composer, as_written) goes without the model: [true, its
# transcription or nil], or, when it asks the model, [false, the compositions it chooses among,
# for guess_transcription to take once the model's guess is there].
def guess_without_model(key, composer, as_written = nil)
  compositions = composer&.compositions(key)
  catch(:model_guess) do
    return [true, guess_transcription(key, composer, as_written, GUESS_NOT_MADE, compositions)]
  end
  [false, compositions]
end
