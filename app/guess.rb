# Pronunciation guesses for words the dictionary lacks: the built-in model's phonemes turned
# into IPA text by the dictionary builder's own table, so that a guess reads exactly like a
# stored transcription.
require "g2p"
require "mkProDic.rb"

GUESS_PHONEME_TABLE = cmut2IPA.freeze

# The guessed transcription of a lookup key, or nil when the model cannot spell the key
# (digits, other characters, nothing at all).
def guess_transcription(key)
  phonemes = G2P.guess(key)
  return nil unless phonemes
  transcription = source_transcription(phonemes, GUESS_PHONEME_TABLE)
  transcription.empty? ? nil : transcription.b
end
