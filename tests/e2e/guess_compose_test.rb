# Composed guesses: words built from the words a small dictionary holds (stored as the builder
# stores them, in IPA text), by the composer the application packs, run inside the packed
# interpreter; then the same through `-e suggest` and the page, against a real ProDic.
require_relative "guess_support"

class GuessComposeTest < Minitest::Test
  # The dictionary, in CMU symbols for reading; stored as IPA text by the builder's table.
  WORDS = {
    "CAT" => ["K AE1 T"], "DOG" => ["D AO1 G"], "WATCH" => ["W AA1 CH"], "HORSE" => ["HH AO1 R S"],
    "BOX" => ["B AA1 K S"], "BABY" => ["B EY1 B IY0"], "JUMP" => ["JH AH1 M P"], "WANT" => ["W AA1 N T"],
    "PLAY" => ["P L EY1"], "HOPE" => ["HH OW1 P"], "STOP" => ["S T AA1 P"], "HAPPY" => ["HH AE1 P IY0"],
    "KIND" => ["K AY1 N D"], "CAREFUL" => ["K EH1 R F AH0 L"], "SNOW" => ["S N OW1"],
    "COVERED" => ["K AH1 V ER0 D"], "ORDER" => ["AO1 R D ER0"], "BOOT" => ["B UW1 T"],
    "FOODS" => ["F UW1 D Z"], "THINKING" => ["TH IH1 NG K IH0 NG"], "BLOGGER" => ["B L AO1 G ER0"],
    "COLOR" => ["K AH1 L ER0"], "COLORFUL" => ["K AH1 L ER0 F AH0 L"], "THEATER" => ["TH IY1 AH0 T ER0"],
    "ANALYZE" => ["AE1 N AH0 L AY2 Z"], "READ" => ["R IY1 D", "R EH1 D"], "LOAD" => ["L OW1 D"],
    "ABAS" => ["AA1 B AH0 Z"], "Y" * 127 => ["W AY1"], "Y" * 128 => ["W AY1"],
  }.freeze

  # Word => composed phonemes, with no model to judge (nil: nothing composes it).
  COMPOSED = {
    # plurals and possessives: -s voiced or not, -es after a hiss, "y" as "i", the plural's
    # apostrophe
    "CATS" => "K AE1 T S", "DOGS" => "D AO1 G Z", "WATCHES" => "W AA1 CH IH0 Z",
    "HORSES" => "HH AO1 R S IH0 Z", "BOXES" => "B AA1 K S IH0 Z", "BABIES" => "B EY1 B IY0 Z",
    "CAT'S" => "K AE1 T S", "HORSE'S" => "HH AO1 R S IH0 Z", "CATS'" => "K AE1 T S",
    "BLOGGER'S" => "B L AO1 G ER0 Z",
    # -ed as t, d or id; the stem's final "e" dropped, its consonant doubled, "y" as "i"
    "JUMPED" => "JH AH1 M P T", "WANTED" => "W AA1 N T IH0 D", "PLAYED" => "P L EY1 D",
    "HOPED" => "HH OW1 P T", "STOPPED" => "S T AA1 P T",
    # derivations
    "KINDNESS" => "K AY1 N D N AH0 S", "HAPPILY" => "HH AE1 P AH0 L IY0",
    "CAREFULLY" => "K EH1 R F AH0 L IY0", "KINDLY" => "K AY1 N D L IY0",
    # prefixes: the stem keeps its stress, or yields it to "over-"
    "REBOOTED" => "R IY0 B UW1 T IH0 D", "UNKIND" => "AH0 N K AY1 N D",
    "SUPERFOODS" => "S UW2 P ER0 F UW1 D Z", "OVERTHINKING" => "OW1 V ER0 TH IH2 NG K IH0 NG",
    "OVERLOAD" => "OW1 V ER0 L OW2 D",
    # pieces keep their own stresses
    "SNOW-COVERED" => "S N OW1 K AH1 V ER0 D", "PRE-ORDER" => "P R IY0 AO1 R D ER0",
    "CAT_DOG" => "K AE1 T D AO1 G",
    # British spellings
    "COLOURFUL" => "K AH1 L ER0 F AH0 L", "COLOURS" => "K AH1 L ER0 Z", "THEATRE" => "TH IY1 AH0 T ER0",
    "ANALYSE" => "AE1 N AH0 L AY2 Z",
    # nothing to build from: an unknown stem, a stem too short, a held word's false plural,
    # a piece the dictionary lacks, digits
    "TONQUILLS" => nil, "CATSS" => nil, "ABASS" => nil, "SNOW-TONQUILL" => nil, "CAT2" => nil,
    "XS" => nil, "" => nil,
    # words as long as the model takes, no longer
    "Y" * 127 + "S" => "W AY1 Z", "Y" * 128 + "S" => nil,
  }.freeze

  def setup
    skip "tonquill is not built" unless File.exist?(TQ.tonquill)
  end

  # Runs the composer over WORDS for each [word, the model's guess] of `cases`: [phonemes or
  # nil, rule, whether the model's guess was asked for].
  def compose(cases)
    App.in_dir do |dir|
      App.evaluate(dir, <<~RUBY, [WORDS, cases])
        require "mkProDic.rb"
        require "compose.rb"
        words, cases = input
        table = cmut2IPA
        values = words.to_h { |w, prons| [w.b, prons.map { |p| source_transcription(p, table) }.join(",").b] }
        composer = GuessComposer.new(table) { |key| values[key] }
        cases.map do |word, reference|
          asked = false
          phonemes = composer.compose(word.b) { asked = true; reference }
          [phonemes, composer.rule, asked]
        end
      RUBY
    end
  end

  def test_words_built_from_held_words
    results = compose(COMPOSED.keys.map { |word| [word, nil] })
    COMPOSED.keys.zip(results).each do |word, (phonemes, _rule)|
      expected = COMPOSED[word]
      expected ? assert_equal(expected, phonemes, word) : assert_nil(phonemes, word)
    end
  end

  # Where compositions compete, the model's guess judges: the one nearest to it in sounds is
  # taken, stress as the dictionary has it, and none that differs from it in more than three
  # sounds. A single composition needs no judge: the model is not asked.
  def test_the_model_judges
    cases = [
      ["REREAD", "R IY0 R EH1 D", "R IY0 R EH1 D"],       # the second reading is nearer
      ["REREAD", "R IY0 R IY1 D", "R IY0 R IY1 D"],
      ["REREAD", "R IY1 R IY0 D", "R IY0 R IY1 D"],       # the model's stress is not taken
      ["REREAD", "HH EY1 R EH2 T", "R IY0 R EH1 D"],      # three sounds apart
      ["REREAD", "HH EY1 L EH2 T", nil],                  # four
      ["REREAD", "B IY1 G M AH0 N", nil],                 # the lengths alone tell
      ["REREAD", nil, "R IY0 R IY1 D"],                   # no guess of the model: the first
      ["CATS", "G EY1 D Z", "K AE1 T S"],                 # one composition
      ["OVERTHINKING", "AA1", "OW1 V ER0 TH IH2 NG K IH0 NG"],
    ]
    results = compose(cases.map { |word, reference, _| [word, reference] })
    cases.zip(results).each do |(word, reference, expected), (phonemes, _, asked)|
      message = "#{word} against #{reference}"
      expected ? assert_equal(expected, phonemes, message) : assert_nil(phonemes, message)
      assert_equal word == "REREAD", asked, "#{message}: the model asked"
    end
  end

  # Every symbol of the builder's table reads back from its IPA text, whichever texts stand
  # beside it (a text may begin another: the longer is taken). Symbols sharing a text read as
  # the first of them; T before SH, and D before ZH, are written as CH and JH are, and read so.
  def test_reads_back_every_symbol
    App.in_dir do |dir|
      read, expected = App.evaluate(dir, <<~RUBY)
        require "mkProDic.rb"
        require "compose.rb"
        table = cmut2IPA
        composer = GuessComposer.new(table) { nil }
        first = {}
        table.each { |symbol, text| first[text.b] ||= symbol }
        symbols = table.keys
        orders = [symbols, symbols.reverse, symbols.each_slice(2).flat_map(&:reverse)]
        read = orders.map { |order| composer.phonemes_of(source_transcription((order + ["K"]).join(" "), table)) }
        expected = orders.map do |order|
          [(order + ["K"]).map { |s| first[table[s].b] }.join(" ").gsub("T SH", "CH").gsub("D ZH", "JH").split]
        end
        [read, expected]
      RUBY
      assert_equal expected, read
    end
  end

  # The rule that built a guess: fewest rules first ("rebooted" is a prefix on a held "booted"
  # when there is one, not a prefix on "boot" and an ending).
  def test_rules
    results = compose([["CATS", nil], ["REBOOTED", nil], ["SNOW-COVERED", nil], ["COLOURFUL", nil],
                       ["UNKIND", nil]])
    assert_equal ["S", "ED", :pieces, :spelling, "UN"], results.map { |_, rule, _| rule }
  end

  # Through the tool: ProDic as the user made it (a word added with -e add counts), the
  # guesses of -e suggest and of the page alike, marked as guesses.
  def test_suggest_and_page_use_the_dictionary
    App.in_dir do |dir|
      App.seed(dir, { "CAT" => "k&#230;&#769;t", "BLOGGER" => "bl&#596;&#769;:g&#601;r" })
      File.binwrite(File.join(dir, "temp.txt"), "snow, sno&#769;u\n")
      _, err, status = App.run(dir, "-e", "add")
      assert_equal [1, ""], [status, err]
      File.binwrite(File.join(dir, "temp.txt"), "cats\nblogger's\nsnows\ncat\n")
      out, err, status = App.run(dir, "-e", "suggest")
      assert_equal [1, ""], [status, err]
      assert_equal "cats, k&#230;&#769;ts\nblogger's, bl&#596;&#769;:g&#601;rz\nsnows, sno&#769;uz\n", out
      File.binwrite(File.join(dir, "article.txt"), "Cats and blogger's\n")
      page, err, status = App.run(dir, "-t", "60", "-g")
      assert_equal [1, ""], [status, err]
      assert_includes page, GuessSupport.guess_cell("Cats", "k&#230;&#769;ts")
      assert_includes page, GuessSupport.guess_cell("blogger's", "bl&#596;&#769;:g&#601;rz")
    end
  end
end
