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
# compositions that compete; it is made once at most.
def guess_transcription(key, composer = nil, as_written = nil)
  guessed = false
  model = nil
  by_model = -> { guessed ? model : (guessed = true; model = G2P.guess(key)) }
  phonemes = composer.letters(key) if composer && GuessComposer.spelt?(key, as_written)
  phonemes ||= composer&.compose(key, &by_model) || by_model.call
  return nil unless phonemes
  transcription = source_transcription(phonemes, GUESS_PHONEME_TABLE)
  transcription.empty? ? nil : transcription.b
end
