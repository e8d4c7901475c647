# Composed guesses: a word the dictionary lacks, built from words it holds (pieces between
# hyphens, underscores and apostrophes, inflections and derivations, prefixes, British
# spellings of American ones). Works on CMU phoneme symbols, read back from the dictionary's
# IPA text through the builder's own table, so that a composed guess reads exactly like the
# model's. Plain Ruby: the dictionary is anything answering `[]`.
require "strscan"

class GuessComposer
  VOWEL = /\A(AA|AE|AH|AO|AW|AY|EH|ER|EY|IH|IY|OW|OY|UH|UW)[0-2]\z/
  SIBILANTS = %w[S Z SH ZH CH JH].freeze
  VOICELESS = %w[P T K F TH].freeze

  # Endings as the dictionary's own inflected and derived words sound them: the spelling, the
  # phonemes it adds (or how they follow the stem's last sound), and how the stem may be spelt
  # before it (as it is, with a final "e" dropped, with its last consonant doubled, with "y"
  # turned to "i").
  SUFFIXES = [
    ["'S", :s, %i[plain]],
    ["'", :none, %i[plain_s]],
    ["S", :s, %i[plain]],
    ["ES", :s, %i[plain y_to_i]],
    ["ED", :ed, %i[plain e_dropped doubled y_to_i]],
    ["EST", %w[AH0 S T], %i[plain e_dropped doubled y_to_i]],
    ["LY", :ly, %i[plain y_to_i]],
    ["NESS", %w[N AH0 S], %i[plain y_to_i]],
    ["MENT", %w[M AH0 N T], %i[plain]],
    ["FUL", %w[F AH0 L], %i[plain y_to_i]],
    ["LESS", %w[L AH0 S], %i[plain y_to_i]],
    ["ABLE", %w[AH0 B AH0 L], %i[plain e_dropped doubled]],
    ["ISH", %w[IH0 SH], %i[plain e_dropped doubled]],
    ["ISM", %w[IH2 Z AH0 M], %i[plain e_dropped]],
    ["HOOD", %w[HH UH2 D], %i[plain]],
    ["SHIP", %w[SH IH2 P], %i[plain]],
  ].map { |spelling, sound, stems| [spelling.b.freeze, sound, stems].freeze }.freeze
  # The endings by their last letter, in the order above: a word is tried with the few that
  # can end it.
  SUFFIXES_BY_LAST = SUFFIXES.group_by { |spelling, _, _| spelling[-1] }.transform_values(&:freeze).freeze
  NO_SUFFIXES = [].freeze

  # Prefixes as the dictionary's prefixed words most often sound them, and whether the stem
  # keeps its primary stress (:stem) or yields it to the prefix as a compound's second part
  # does (:prefix).
  PREFIXES = [
    ["NON", %w[N AA0 N], :stem], ["PRE", %w[P R IY0], :stem], ["RE", %w[R IY0], :stem],
    ["UN", %w[AH0 N], :stem], ["SUPER", %w[S UW2 P ER0], :stem],
    ["OVER", %w[OW1 V ER0], :prefix], ["ANTI", %w[AE2 N T IY0], :stem],
    ["MIS", %w[M IH0 S], :stem], ["OUT", %w[AW1 T], :prefix],
    ["UNDER", %w[AH1 N D ER0], :prefix], ["INTER", %w[IH2 N T ER0], :stem],
    ["MULTI", %w[M AH2 L T IY0], :stem], ["SEMI", %w[S EH2 M IY0], :stem],
    ["MINI", %w[M IH1 N IY0], :prefix], ["MEGA", %w[M EH1 G AH0], :prefix],
    ["MICRO", %w[M AY1 K R OW0], :prefix], ["COUNTER", %w[K AW1 N T ER0], :prefix],
  ].map { |spelling, sound, stress| [spelling.b.freeze, sound.freeze, stress].freeze }.freeze

  # British spellings and the American ones the dictionary holds.
  SPELLINGS = [
    [/OUR/n, "OR"], [/IS(E|ED|ES|ING|ATIONS?|ER|ERS)\z/n, 'IZ\1'], [/YS(E|ED|ES|ING)\z/n, 'YZ\1'],
    [/TRES?\z/n, nil], [/OGUES?\z/n, nil], [/LL(ED|ING|ER|ERS)\z/n, 'L\1'], [/ENCES?\z/n, nil],
    [/AE/n, "E"],
  ].freeze
  AMERICAN = { "TRE" => "TER", "TRES" => "TERS", "OGUE" => "OG", "OGUES" => "OGS",
               "ENCE" => "ENSE", "ENCES" => "ENSES" }.freeze

  # Whether any prefix or spelling rule could apply at all: one match instead of a loop.
  ANY_PREFIX = Regexp.new("\\A(?:#{PREFIXES.map { |spelling, _, _| spelling }.join("|")})".b, Regexp::NOENCODING)
  ANY_SPELLING = Regexp.union(SPELLINGS.map(&:first))

  SEPARATORS = /[-_']/n
  DEMOTED = Hash.new { |h, p| h[p] = p.end_with?("1") ? p.sub(/1\z/, "2").freeze : p }
  UNSTRESSED = Hash.new { |h, p| h[p] = p.delete("0-9").freeze }
  # The longest word composed, as the model's longest: a longer one is no word, and cutting
  # it up would copy it over and over.
  MAX_LETTERS = 128
  # Letters a stem keeps at least beside an affix.
  MIN_PART = 3
  # Rules applied on the way to one word, at most; deeper compositions are rarely right.
  MAX_STEPS = 2
  # Readings kept for each word and part: the dictionary's transcriptions, the compositions.
  ALTERNATIVES = 4
  # Sounds, stress aside, in which a composition may differ from the model's guess: enough for
  # the dictionary's readings of the parts to win where the model misreads them, not for a
  # word that merely contains a held word.
  MAX_DISTANCE = 3
  # Dictionary answers kept between words; beyond it the store starts afresh.
  HELD_CACHE = 1 << 14

  # The rule that built the last composed guess (a suffix or prefix spelling, :pieces,
  # :spelling), to tell which rules pay.
  attr_reader :rule

  # `table` maps each phoneme symbol to its IPA text (the builder's table); `lookup` gives the
  # dictionary's value of a key, or nil.
  def initialize(table, &lookup)
    @lookup = lookup
    @symbol_of = {}
    table.each { |symbol, text| @symbol_of[text.b] ||= symbol }
    # The longest text at a place, as a tree of the texts' bytes: a list of the texts, longest
    # first, makes the matcher try each of them at every place.
    @unit = Regexp.new(tree_pattern(@symbol_of.keys).b, Regexp::NOENCODING)
    @held = {}
  end

  # Words read letter by letter: those without a vowel letter ("HTML", "NSFW"), and, as a page
  # writes them, short tokens in capitals ("IBM", "UN"), which are nearly always initials.
  NO_VOWEL_LETTER = /\A[B-DF-HJ-NP-TV-XZ]{2,10}\z/n
  SHORT_CAPITALS = /\A[A-Z]{2,3}\z/n

  WORD_SHAPE = /\A[A-Z][A-Z'_-]*\z/n
  # The bytes of such words.
  LETTERS = (("A".."Z").to_a.join + "'_-").b.freeze

  # Whether `key` has the shape of a word that compose can build at all.
  def self.composable?(key)
    key.bytesize <= MAX_LETTERS && key.match?(WORD_SHAPE)
  end

  # `as_written`: the token as the text has it, marks around the word included ("IBM,").
  def self.spelt?(key, as_written = nil)
    key.match?(NO_VOWEL_LETTER) ||
      (!as_written.nil? && key.match?(SHORT_CAPITALS) && as_written.b.include?(key.b))
  end

  # `key` spelt out, each letter as the dictionary says its name (its first reading, with its
  # own stress, as most of the dictionary's initials keep it), or nil when it lacks one.
  def letters(key)
    return nil unless key.match?(/\A[A-Z]+\z/n) && key.bytesize <= MAX_LETTERS
    key.b.each_char.flat_map { |letter| held(letter).first || (return nil) }.join(" ")
  end

  # The composed pronunciation of `key` (an upper-case dictionary key), as phoneme symbols
  # joined by blanks, or nil when no rule builds it from held words. Where several
  # compositions compete, the block gives the model's guess (symbols joined by blanks, or nil):
  # the composition whose sounds, stress aside, are nearest to it is taken, and none that
  # differs from it in more than MAX_DISTANCE of them. So the model judges between the
  # dictionary's readings of the parts and between splits, and runs only where it has to.
  # `candidates`, when given, are what compositions(key) gave for it.
  def compose(key, candidates = nil)
    return nil unless GuessComposer.composable?(key)
    candidates ||= compositions(key)
    found = candidates.size > 1 && block_given? ? nearest(candidates, yield) : candidates.first
    @rule = found && found[3]
    found && found[1].join(" ")
  end

  # The compositions of `key` within the rules, best first, that compose chooses among.
  def compositions(key)
    return [] unless GuessComposer.composable?(key)
    @readings = {}
    readings(key.b, MAX_STEPS)
  end

  # The phonemes of each of a dictionary value's transcriptions that the table reads whole
  # (word-final "i" taken as the unstressed vowel of "happy").
  def phonemes_of(value)
    value.b.split(",").filter_map do |text|
      scanner = StringScanner.new(text)
      symbols = []
      while (unit = scanner.scan(@unit))
        symbols << @symbol_of[unit]
      end
      next unless scanner.eos? && !symbols.empty?
      symbols[-1] = "IY0" if symbols[-1] == "IH0"
      symbols
    end.uniq.first(ALTERNATIVES)
  end

  private

  # A pattern that matches the longest of `texts` (distinct, none empty) that starts at a
  # place: one branch for each first byte, whose rest is the same for the texts' rests,
  # optional where a text ends there, so that the matcher prefers the longer.
  def tree_pattern(texts)
    texts.group_by { |text| text.byteslice(0, 1) }.sort.map do |first, members|
      rests = members.map { |text| text.byteslice(1..) }
      ends_here = rests.delete("")
      next Regexp.escape(first) if rests.empty?
      "#{Regexp.escape(first)}(?:#{tree_pattern(rests)})#{ends_here ? "?" : ""}"
    end.join("|")
  end

  # The candidate nearest in sounds to `reference`, within MAX_DISTANCE; without a reference,
  # the first.
  def nearest(candidates, reference)
    return candidates.first unless reference
    target = unstressed(reference.split)
    near = candidates.filter_map do |c|
      d = distance(unstressed(c[1]), target)
      [d, c] if d <= MAX_DISTANCE
    end
    near.min_by { |d, (used, _, shortest)| [d, used, -shortest] }&.last
  end

  # The readings of a held word (empty when the dictionary lacks it).
  def held(word)
    @held.fetch(word) do
      @held.clear if @held.size >= HELD_CACHE
      value = @lookup.call(word)
      @held[word] = value ? phonemes_of(value) : []
    end
  end

  # The compositions of `word` within `steps` rules, as [rules used, phonemes, shortest part,
  # rule], best first: fewest rules, then the longest shortest part. A held word is its own
  # readings, with no rule.
  def readings(word, steps)
    memo = (@readings[word] ||= {})
    memo.fetch(steps) do
      own = held(word)
      memo[steps] =
        if !own.empty? then own.map { |phonemes| [0, phonemes, word.bytesize, :held] }
        elsif steps.positive? then composed(word, steps - 1)
        else []
        end
    end
  end

  def composed(word, steps)
    candidates = []
    pieces(word, steps, candidates)
    suffixed(word, steps, candidates)
    prefixed(word, steps, candidates) if word.match?(ANY_PREFIX)
    respelt(word, steps, candidates) if word.match?(ANY_SPELLING)
    return candidates if candidates.empty?
    candidates.sort_by! { |used, _, shortest| [used, -shortest] }
    candidates.uniq { |c| c[1] }.first(ALTERNATIVES)
  end

  def add(candidates, rule, parts, phonemes)
    candidates << [parts.sum { |p| p[0] } + 1, phonemes, parts.map { |p| p[2] }.min, rule]
  end

  def pieces(word, steps, candidates)
    return unless word.match?(SEPARATORS)
    return if word.match?(/'S?\z/n)
    parts = word.split(SEPARATORS)
    return if parts.size < 2 || parts.any?(&:empty?)
    choices = parts.map do |part|
      found = readings(part, steps)
      # A prefix standing alone before a hyphen ("pre-order") reads as it does in a word.
      prefix = PREFIXES.find { |spelling, _, _| spelling == part } if found.empty?
      found = [[0, prefix[1], part.bytesize, :prefix]] if prefix
      return if found.empty?
      found.first(2)
    end
    choices[0].product(*choices[1..]).first(ALTERNATIVES).each do |found|
      add(candidates, :pieces, found, found.flat_map { |f| f[1] })
    end
  end

  def suffixed(word, steps, candidates)
    SUFFIXES_BY_LAST.fetch(word[-1], NO_SUFFIXES).each do |spelling, sound, stems|
      next unless word.end_with?(spelling) && word.bytesize >= spelling.bytesize + MIN_PART
      base = word.byteslice(0, word.bytesize - spelling.bytesize)
      stems.each do |form|
        stem = stem_spelling(base, form, spelling) or next
        readings(stem, steps).each do |found|
          # A final "e" dropped before the ending was silent.
          next if form == :e_dropped && found[1].last.match?(VOWEL)
          ending = ending_sound(sound, found[1]) or next
          add(candidates, spelling, [found], attach(found[1], ending))
        end
      end
    end
  end

  def stem_spelling(base, form, suffix)
    case form
    when :plain
      # A final "s" or "ss" is no plural of a word that ends in "s"; "-es" follows a hiss or
      # an "o".
      return nil if suffix == "S" && base.end_with?("S")
      return nil if suffix == "ES" && !base.match?(/(S|X|Z|CH|SH|O)\z/n)
      base
    when :plain_s then base.end_with?("S") ? base : nil
    when :e_dropped then base.match?(/[^AEIOU]\z/n) ? base + "E" : nil
    when :doubled then base.match?(/([B-DF-HJ-NP-TV-Z])\1\z/n) ? base.chop : nil
    when :y_to_i then base.end_with?("I") ? base.chop + "Y" : nil
    end
  end

  # The phonemes an ending adds after `stem`, nil when it cannot follow it.
  def ending_sound(sound, stem)
    last = stem.last
    case sound
    when Array then sound
    when :none then []
    when :s
      if SIBILANTS.include?(last) then %w[IH0 Z]
      elsif VOICELESS.include?(last) then %w[S]
      else %w[Z]
      end
    when :ed
      if %w[T D].include?(last) then %w[IH0 D]
      elsif VOICELESS.include?(last) || %w[S SH CH].include?(last) then %w[T]
      else %w[D]
      end
    when :ly then %w[L IY0]
    end
  end

  # The stem's phonemes and the ending's; "-ily" after the "y" of "happy" reads "-ily", and
  # "-ly" after an "l" ("-ally", "-fully") adds only its vowel.
  def attach(stem, ending)
    if ending == %w[L IY0]
      return stem[0..-2] + %w[AH0] + ending if stem.last == "IY0"
      return stem + %w[IY0] if stem.last == "L"
    end
    stem + ending
  end

  def prefixed(word, steps, candidates)
    PREFIXES.each do |spelling, sound, stress|
      next unless word.start_with?(spelling) && word.bytesize >= spelling.bytesize + MIN_PART
      readings(word.byteslice(spelling.bytesize..), steps).each do |found|
        add(candidates, spelling, [found], sound + (stress == :prefix ? demoted(found[1]) : found[1]))
      end
    end
  end

  def respelt(word, steps, candidates)
    SPELLINGS.each do |pattern, american|
      next unless word.match?(pattern)
      variant = word.sub(pattern) { american ? $~[0].sub(pattern, american) : AMERICAN.fetch($~[0]) }
      next if variant == word
      readings(variant, steps).each { |found| add(candidates, :spelling, [found], found[1]) }
    end
  end

  def demoted(phonemes)
    phonemes.map { |p| DEMOTED[p] }
  end

  def unstressed(phonemes)
    phonemes.map { |p| UNSTRESSED[p] }
  end

  # Edit distance between two lists of symbols, or MAX_DISTANCE + 1 when it is surely more.
  def distance(a, b)
    return MAX_DISTANCE + 1 if (a.size - b.size).abs > MAX_DISTANCE
    return 0 if a == b
    row = (0..b.size).to_a
    a.each_with_index do |x, i|
      diagonal = row[0]
      row[0] = i + 1
      b.each_with_index do |y, j|
        up = row[j + 1]
        best = x == y ? diagonal : diagonal + 1
        best = up + 1 if up + 1 < best
        best = row[j] + 1 if row[j] + 1 < best
        row[j + 1] = best
        diagonal = up
      end
    end
    row[b.size]
  end
end
