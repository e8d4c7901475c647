# The dictionary builder: turns the CMU Pronouncing Dictionary in "c0.6" into "ProDic", every
# word (upper case, variant marks removed) mapped to the IPA transcriptions of all its
# pronunciations, joined with "," in the order of the source.
require "gdbm"
require "progressbar"
require "text_file"

# The CMU phoneme symbols and their IPA text: plain ASCII, with HTML character references for
# the IPA letters and for the stress accents (acute primary, grave secondary), which follow the
# first letter of the vowel they mark and come before any length mark.
def cmut2IPA
  {
    "AA0" => "&#593;", "AA1" => "&#593;&#769;", "AA2" => "&#593;&#768;",
    "AE0" => "&#230;", "AE1" => "&#230;&#769;", "AE2" => "&#230;&#768;",
    "AH0" => "&#601;", "AH1" => "&#652;&#769;", "AH2" => "&#652;&#768;",
    "AO0" => "&#596;:", "AO1" => "&#596;&#769;:", "AO2" => "&#596;&#768;:",
    "AW0" => "au", "AW1" => "a&#769;u", "AW2" => "a&#768;u",
    "AY0" => "ai", "AY1" => "a&#769;i", "AY2" => "a&#768;i",
    "B" => "b",
    "CH" => "t&#643;",
    "D" => "d",
    "DH" => "&#240;",
    "EH0" => "e", "EH1" => "e&#769;", "EH2" => "e&#768;",
    "ER0" => "&#601;r", "ER1" => "&#601;&#769;:r", "ER2" => "&#601;&#768;:r",
    "EY0" => "e&#618;", "EY1" => "e&#769;&#618;", "EY2" => "e&#768;&#618;",
    "F" => "f",
    "G" => "g",
    "HH" => "h",
    "IH0" => "i", "IH1" => "&#618;&#769;", "IH2" => "&#618;&#768;",
    "IY0" => "i", "IY1" => "&#618;&#769;:", "IY2" => "&#618;&#768;:",
    "JH" => "d&#658;",
    "K" => "k",
    "L" => "l",
    "M" => "m",
    "N" => "n",
    "NG" => "&#331;",
    "OW0" => "ou", "OW1" => "o&#769;u", "OW2" => "o&#768;u",
    "OY0" => "&#596;&#618;", "OY1" => "&#596;&#769;&#618;", "OY2" => "&#596;&#768;&#618;",
    "P" => "p",
    "R" => "r",
    "S" => "s",
    "SH" => "&#643;",
    "T" => "t",
    "TH" => "&#952;",
    "UH0" => "u", "UH1" => "u&#769;", "UH2" => "u&#768;",
    "UW0" => "u:", "UW1" => "u&#769;:", "UW2" => "u&#768;:",
    "V" => "v",
    "W" => "w",
    "Y" => "j",
    "Z" => "z",
    "ZH" => "&#658;",
  }
end

# Reads "c0.6" line by line into "ProDic", showing progress on standard error. A missing,
# unreadable or too large source stops the run before "ProDic" is opened or created (a source of
# unknown size, a device or a pipe, is read whole first for that). Existing records are kept,
# and a word gets only the transcriptions it lacked before this run: a rebuild repeats nothing.
def makeProDic
  table = cmut2IPA
  source = TextFile.open("c0.6")
  whole = TextFile.read_ahead("c0.6", as_read: true)
  dic = GDBM.open("ProDic")
  bar = ProgressBar.new("progress", whole ? whole.bytesize : source.size)
  first_line = true
  # What the words held before this run is remembered only where they held anything.
  before = dic.empty? ? nil : {}
  # Text mode: the carriage return of a CR LF line end is not part of the line.
  TextFile.each_line(whole || TextFile.open("c0.6")) do |line|
    # A byte order mark before the first line is no part of it, though its bytes are read.
    text = first_line ? TextFile.without_byte_order_mark(line) : line
    first_line = false
    first = text.getbyte(0)
    if first && first >= 65 && first <= 90 # A to Z
      store_source_line(dic, text, table, before)
    end
    bar.inc(line.bytesize)
  end
  bar.finish
  nil
end

# Stores what one source line that begins with a capital letter says. `before` keeps, for each
# key this run has met, what the key held before the run (nil for none), so that the run adds
# only what was lacking; for a dictionary that was empty it is nil, and the line is stored as
# the source says it.
def store_source_line(dic, line, table, before = nil)
  word, phonemes = line.delete_suffix("\n").split("  ") # empty pieces at the end are dropped
  if phonemes
    # Main case: the word's variant marks go, and its transcriptions are joined in order.
    key = word.include?("(") ? word.gsub(/\(\d\)/, "") : word
    transcription = source_transcription(phonemes, table)
    old = dic[key]
    held = before&.fetch(key) { before[key.freeze] = held_transcriptions(old) }
    return if held&.include?(transcription)
    dic[key] = old ? "#{old},#{transcription}" : transcription
  else
    # No pair of blanks after the word: the key is everything up to the first white space,
    # mark included, and the line replaces what this run stored under the key before.
    key, rest = line.split(/\s/, 2)
    transcription = source_transcription(rest || "", table)
    held = before&.fetch(key) { before[key.freeze] = held_transcriptions(dic[key]) }
    dic[key] = if held.nil? then transcription
               elsif held.include?(transcription) then held.join(",")
               else "#{held.join(",")},#{transcription}"
               end
  end
end

# The transcriptions a stored value holds, every one (an empty value holds the empty one), or
# nil for an absent key; frozen, as the run keeps them.
def held_transcriptions(value)
  return nil unless value
  (value.empty? ? [""] : value.split(",", -1)).freeze
end

# The IPA text of the symbols in `field`, separated by runs of white space; a symbol missing
# from the table contributes nothing.
def source_transcription(field, table)
  table.values_at(*field.split).join # nil for an unknown symbol joins as nothing
end
