# Scores pronunciation guesses for the held-out words against the bundled dictionary, and
# makes espeak-ng's guesses for the same words comparable.
#
#   ruby g2p_score.rb espeak DICTIONARY GUESSES OUT   espeak-ng on the words of GUESSES, mapped
#                                                     to CMU phonemes, written to OUT
#   ruby g2p_score.rb score DICTIONARY NAME=FILE...   the scores of each file of guesses
#
# A file of guesses holds "WORD<TAB>PHONEMES" lines (CMU symbols with stress digits, empty
# when there is no guess). Scores: a guess is right when it equals one of the word's
# pronunciations; the phoneme error is the edit distance to the closest pronunciation over its
# length, summed over the words. Three ways of comparing: the IPA transcriptions the
# dictionary builder makes (its own table, loaded from app/mkProDic.rb: what TONQUILL shows),
# CMU symbols with stress, and CMU symbols without stress.
$LOAD_PATH.unshift(File.expand_path("../app", __dir__), File.expand_path("../lib", __dir__))
ENV["TQ_BUILD_DIR"] && $LOAD_PATH.unshift(ENV["TQ_BUILD_DIR"])
require "mkProDic.rb"

module G2pScore
  VOWELS = %w[AA AE AH AO AW AY EH ER EY IH IY OW OY UH UW].freeze

  # espeak-ng's English phoneme names (as `-x` writes them) and the CMU phonemes they stand
  # for. A stress mark before an espeak vowel (' primary, , secondary) goes to the first CMU
  # vowel of its mapping; vowels without one get stress 0. Names not listed count as wrong.
  ESPEAK_TO_CMU = {
    "a" => %w[AE], "aa" => %w[AE], "a#" => %w[AH], "A:" => %w[AA], "A@" => %w[AA R], "0" => %w[AA],
    "O:" => %w[AO], "O2" => %w[AO], "O@" => %w[AO R], "o@" => %w[AO R], "V" => %w[AH], "@" => %w[AH],
    "@2" => %w[AH], "@5" => %w[AH], "@-" => %w[AH], "@L" => %w[AH L], "3" => %w[ER], "3:" => %w[ER],
    "E" => %w[EH], "e@" => %w[EH R], "I" => %w[IH], "I#" => %w[IH], "I2" => %w[IH], "i" => %w[IY],
    "i:" => %w[IY], "i@" => %w[IH R], "i@3" => %w[IH], "U" => %w[UH], "u:" => %w[UW], "U@" => %w[UH R],
    "eI" => %w[EY], "aI" => %w[AY], "aI@" => %w[AY ER], "aI3" => %w[AY ER], "aU" => %w[AW],
    "aU@" => %w[AW ER], "OI" => %w[OY], "oU" => %w[OW], "n-" => %w[AH N], "r-" => %w[R],
    "p" => %w[P], "b" => %w[B], "t" => %w[T], "t#" => %w[T], "t2" => %w[T], "?" => %w[T], "d" => %w[D],
    "k" => %w[K], "g" => %w[G], "x" => %w[K], "f" => %w[F], "v" => %w[V], "T" => %w[TH], "D" => %w[DH],
    "s" => %w[S], "z" => %w[Z], "S" => %w[SH], "Z" => %w[ZH], "h" => %w[HH], "m" => %w[M], "n" => %w[N],
    "N" => %w[NG], "l" => %w[L], "l/" => %w[L], "r" => %w[R], "w" => %w[W], "j" => %w[Y], "tS" => %w[CH],
    "dZ" => %w[JH], ";" => [],
  }.freeze

  module_function

  # CMU phonemes of one espeak-ng word written with --sep=_ ("k_'a_t"). espeak-ng writes an r
  # after an r-coloured vowel only before another vowel ("'e@_r_@_n" for Aaron, "'e@" for
  # air); the dictionary has one R (or ER) either way, so such an r adds nothing.
  def from_espeak(word)
    word.split("_").each_with_object([]) do |name, phonemes|
      stress = { "'" => "1", "," => "2" }[name[0]] || "0"
      name = name[1..] if "',".include?(name[0])
      cmu = ESPEAK_TO_CMU[name] || ESPEAK_TO_CMU[name.delete("#")] || ["?#{name}"]
      next if cmu == %w[R] && phonemes.last&.match?(/\A(R|ER\d)\z/)
      marked = false
      cmu.each do |phoneme|
        if VOWELS.include?(phoneme)
          phoneme += marked ? "0" : stress
          marked = true
        end
        phonemes << phoneme
      end
    end
  end

  # espeak-ng's pronunciation of each word, one process per few hundred words. A word per
  # line, each ending a sentence, gives a line of output per word; a batch where that does
  # not hold is spoken again a word at a time.
  def espeak(words)
    words.each_slice(400).flat_map do |batch|
      lines = speak(batch.map { |w| "#{w.downcase}.\n" }.join).lines
      lines = batch.map { |w| speak("#{w.downcase}.\n").lines.join(" ") } if lines.size != batch.size
      lines.map { |line| line.split.flat_map { |w| from_espeak(w) }.join(" ") }
    end
  end

  def speak(text)
    IO.popen(%w[espeak-ng -q -x -v en-us --sep=_], "r+") do |io|
      io.write(text)
      io.close_write
      io.read
    end
  end

  def references(dictionary)
    refs = Hash.new { |h, k| h[k] = [] }
    File.foreach(dictionary, encoding: "BINARY") do |line|
      next unless line.match?(/\A[A-Z]/)
      word, phonemes = line.chomp.delete_suffix("\r").split("  ")
      refs[word.gsub(/\(\d\)/, "")] << phonemes.split if phonemes
    end
    refs
  end

  def distance(a, b)
    row = (0..b.size).to_a
    a.each_with_index do |x, i|
      diagonal = row[0]
      row[0] = i + 1
      b.each_with_index do |y, j|
        up = row[j + 1]
        row[j + 1] = [row[j + 1] + 1, row[j] + 1, diagonal + (x == y ? 0 : 1)].min
        diagonal = up
      end
    end
    row[b.size]
  end

  # [word error %, phoneme error %] of guesses ({word => phonemes}) under a way of comparing
  # (a lambda from a phoneme list to the units compared).
  def score(guesses, refs, units)
    wrong = edits = length = 0
    guesses.each do |word, guess|
      g = units.call(guess)
      candidates = refs.fetch(word).map { |r| units.call(r) }
      best = candidates.min_by { |r| [distance(g, r), -r.size] }
      d = distance(g, best)
      wrong += 1 unless d.zero?
      edits += d
      length += best.size
    end
    [100.0 * wrong / guesses.size, 100.0 * edits / length]
  end

  def read_guesses(path)
    File.foreach(path, encoding: "BINARY").to_h do |line|
      word, phonemes = line.chomp.split("\t", 2)
      [word, (phonemes || "").split]
    end
  end
end

table = cmut2IPA
ways = {
  "IPA, as shown" => ->(phonemes) { phonemes.map { |p| table[p] || "?#{p}" } },
  "CMU, stress" => ->(phonemes) { phonemes },
  "CMU, no stress" => ->(phonemes) { phonemes.map { |p| p.delete("0-9") } },
}

case ARGV.shift
when "espeak"
  dictionary, guesses, out = ARGV
  words = G2pScore.read_guesses(guesses).keys
  spoken = G2pScore.espeak(words)
  File.binwrite(out, words.zip(spoken).map { |w, s| "#{w}\t#{s}\n" }.join)
  unknown = spoken.join(" ").split.grep(/\A\?/).tally
  warn "g2p_score: espeak-ng names without a mapping: #{unknown.inspect}" unless unknown.empty?
when "score"
  refs = G2pScore.references(ARGV.shift)
  printf("%-16s %-16s %12s %14s\n", "guesses", "compared as", "word error", "phoneme error")
  ARGV.each do |named|
    name, path = named.split("=", 2)
    guesses = G2pScore.read_guesses(path)
    ways.each do |way, units|
      wer, per = G2pScore.score(guesses, refs, units)
      printf("%-16s %-16s %10.2f %% %12.2f %%\n", name, way, wer, per)
    end
  end
else
  abort "usage: g2p_score.rb espeak DICTIONARY GUESSES OUT | score DICTIONARY NAME=FILE..."
end
