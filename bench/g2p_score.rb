# Scores pronunciation guesses for the held-out words against the bundled dictionary, makes
# espeak-ng's guesses for the same words comparable, chooses the set of derived words, and
# composes guesses from the words left in the dictionary.
#
#   ruby g2p_score.rb espeak DICTIONARY GUESSES OUT   espeak-ng on the words of GUESSES, mapped
#                                                     to CMU phonemes, written to OUT
#   ruby g2p_score.rb score DICTIONARY NAME=FILE...   the scores of each file of guesses
#   ruby g2p_score.rb derived DICTIONARY OUT          the derived words held out (one a line)
#   ruby g2p_score.rb compose DICTIONARY GUESSES OUT  the guesses TONQUILL makes: composed from
#                                                     the words not in GUESSES (through their
#                                                     IPA values), else the model's from GUESSES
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
require "compose.rb"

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
      next if name.empty?  # around a hyphen or an apostrophe of the word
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

  PREFIXES = %w[NON PRE RE UN SUPER OVER ANTI].freeze
  BRITISH = [[/OUR/, "OR"], [/IS(E|ED|ES|ING|ATION)\z/, 'IZ\1'], [/YS(E|ED|ES|ING)\z/, 'YZ\1'],
             [/TRE(S?)\z/, 'TER\1'], [/OGUE(S?)\z/, 'OG\1']].freeze

  # What kind of derived word `word` is, or nil: pieces between hyphens, a plural or
  # possessive, a prefixed word, a two-part compound (both parts at least four letters), a
  # British spelling; judged by its spelling against the other words of `refs`, and by its
  # sounds (stress aside): a word whose spelling merely contains another's is no derived word.
  def derived_kind(word, refs)
    sounds = ->(w) { refs[w].map { |p| p.map { |s| s.delete("0-9") } } }
    own = sounds[word]
    held = ->(w) { w != word && !w.empty? && refs.key?(w) }
    joins = ->(parts) { parts.map(&sounds).reduce { |a, b| a.product(b).map { |x, y| x + y } }.intersect?(own) }
    starts = ->(stem) { sounds[stem].any? { |s| own.any? { |o| o.size > s.size && o[0, s.size] == s } } }
    ends = ->(stem) { sounds[stem].any? { |s| own.any? { |o| o.size > s.size && o[-s.size..] == s } } }
    pieces = word.split(/[-_']/)
    return :pieces if word.match?(/[-_]/) && pieces.size > 1 && pieces.all?(&held) && joins[pieces]
    [[/'S\z/, 2], [/S'\z/, 1], [/[^S]S\z/, 1], [/ES\z/, 2]].each do |ending, cut|
      stem = word[0...-cut]
      return :plural if word.match?(ending) && held[stem] && starts[stem]
    end
    return :plural if word.end_with?("IES") && held[word[0..-4] + "Y"]
    return nil unless word.match?(/\A[A-Z]+\z/)
    return :prefixed if PREFIXES.any? { |p| word.start_with?(p) && word.size >= p.size + 3 && held[word[p.size..]] && ends[word[p.size..]] }
    return :compound if (4..word.size - 4).any? { |i| held[word[0, i]] && held[word[i..]] && joins[[word[0, i], word[i..]]] }
    return :british if BRITISH.any? { |pattern, us| word.match?(pattern) && held[word.sub(pattern, us)] && sounds[word.sub(pattern, us)].intersect?(own) }
    nil
  end

  # The dictionary's values as TONQUILL's builder stores them, for the words not in `left_out`.
  def dictionary_values(refs, left_out, table)
    refs.each_with_object({}) do |(word, prons), values|
      next if left_out.include?(word)
      values[word.b] = prons.map { |p| source_transcription(p.join(" "), table) }.join(",").b
    end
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
when "derived"
  dictionary, out = ARGV
  refs = G2pScore.references(dictionary)
  kinds = Hash.new(0)
  words = refs.keys.select do |word|
    kind = G2pScore.derived_kind(word, refs)
    kinds[kind] += 1 if kind
    kind
  end
  File.binwrite(out, words.map { |w| "#{w}\n" }.join)
  puts "derived words held out: #{words.size} (#{kinds.map { |k, n| "#{k} #{n}" }.join(", ")})"
when "compose"
  dictionary, guesses_path, out = ARGV
  refs = G2pScore.references(dictionary)
  guesses = G2pScore.read_guesses(guesses_path)
  values = G2pScore.dictionary_values(refs, guesses, table)
  composer = GuessComposer.new(table) { |key| values[key] }
  composed = spelt = 0
  start = Process.clock_gettime(Process::CLOCK_MONOTONIC)
  lines = guesses.map do |word, model|
    # As guess.rb: a word without a vowel letter is spelt out (the test words have no written
    # form, so the rule for short capitals does not come in).
    phonemes = composer.letters(word.b) if GuessComposer.spelt?(word.b)
    spelt += 1 if phonemes
    phonemes ||= composer.compose(word.b) { model.empty? ? nil : model.join(" ") }
    composed += 1 if phonemes
    "#{word}\t#{phonemes || model.join(" ")}\n"
  end
  seconds = Process.clock_gettime(Process::CLOCK_MONOTONIC) - start
  File.binwrite(out, lines.join)
  printf("composed: %d of %d words (%.1f %%, %d of them spelt out); composing %.0f words/s (model guesses not included)\n",
         composed, guesses.size, 100.0 * composed / guesses.size, spelt, guesses.size / seconds)
else
  abort "usage: g2p_score.rb espeak DICTIONARY GUESSES OUT | score DICTIONARY NAME=FILE... | " \
        "derived DICTIONARY OUT | compose DICTIONARY GUESSES OUT"
end
