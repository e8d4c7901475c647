# The annotator with --guess: a word ProDic lacks shows the model's guess in a cell of its own
# class, the page carries the guess style and the footer line; without the option nothing of
# that is written and the page is what it always was.
require_relative "guess_support"

class GuessPageTest < Minitest::Test
  # Known (two transcriptions), absent and guessable, present with an empty value (no guess:
  # the dictionary holds the word), a number (nothing to guess), a repeat in another case
  # that shares the first one's guess.
  ARTICLE = "Hello, tonquill. Blank 1990\npreseason Tonquill!\n".b
  DICTIONARY = { "HELLO" => PageSupport::HELLO, "BLANK" => "" }.freeze

  def setup
    skip "tonquill is not built" unless File.exist?(TQ.tonquill)
    skip "the modules are not built" unless GuessSupport.modules_built?
  end

  def run_tonquill(dir, *args) = TQ.run(TQ.tonquill, *args, chdir: dir)

  def cells(guess)
    s = PageSupport
    g = GuessSupport.guesses(%w[TONQUILL PRESEASON])
    refute_nil g["TONQUILL"]
    refute_nil g["PRESEASON"]
    unknown = ->(word, key) { guess ? GuessSupport.guess_cell(word, g[key]) : s.cell(word, []) }
    [s.body_item(s.cell("Hello,", PageSupport::HELLO.split(",")) + unknown["tonquill.", "TONQUILL"] +
                 s.cell("Blank", []) + s.cell("1990", [])),
     s.body_item("", rule: true),
     s.body_item(unknown["preseason", "PRESEASON"] + unknown["Tonquill!", "TONQUILL"]),
     s.body_item("", rule: true),
     s.body_item("")].join
  end

  def test_guesses_are_marked_on_the_page
    PageSupport.with_files(ARTICLE, DICTIONARY) do |dir|
      page, err, status = run_tonquill(dir, "-t", "60", "--guess")
      assert_equal [1, ""], [status, err]
      assert_equal GuessSupport.page(cells(true)), page
      assert_equal 3, page.scan('<td class="ipa guess">').size
      assert_equal 2, page.scan('<td class="ipa">').size, "the dictionary's own transcriptions are as before"
    end
  end

  def test_without_the_option_the_page_is_as_before
    PageSupport.with_files(ARTICLE, DICTIONARY) do |dir|
      page, err, status = run_tonquill(dir, "-t", "60")
      assert_equal [1, ""], [status, err]
      assert_equal PageSupport.page_head + cells(false) + PageSupport.page_tail, page
      expected, = PageSupport.annotate(ARTICLE, DICTIONARY, 60)
      assert_equal expected, page
      refute_includes page, "guess"
    end
  end

  # Initials: a token of two or three capitals and a word without a vowel letter are spelt out
  # with the dictionary's own letter names (its first reading of each, with its stress); the
  # same letters in lower case are a word, which the model guesses; a letter the dictionary
  # lacks leaves the word to the model.
  def test_initials_are_spelt_with_the_dictionary_letter_names
    letters = { "B" => "b&#618;&#769;:", "M" => "e&#769;m", "I" => "a&#769;i,&#618;", "H" => "e&#769;&#618;t&#643;",
                "T" => "t&#618;&#769;:", "L" => "e&#769;l" }
    article = "IBM ibm HTML. Ibm BMX (IBM)\n".b
    PageSupport.with_files(article, letters) do |dir|
      page, err, status = run_tonquill(dir, "-t", "60", "--guess")
      assert_equal [1, ""], [status, err]
      guesses = page.scan(%r{<td class="ipa guess">([^<]*)</td>}).flatten
      model = GuessSupport.guesses(%w[IBM BMX])
      assert_equal ["a&#769;ib&#618;&#769;:e&#769;m", model["IBM"],
                    "e&#769;&#618;t&#643;t&#618;&#769;:e&#769;me&#769;l", model["IBM"], model["BMX"],
                    "a&#769;ib&#618;&#769;:e&#769;m"], guesses
      refute_equal guesses[0], guesses[1], "the lower-case word is not spelt out"
    end
  end

  # Every way of writing the option; alone it selects nothing.
  def test_option_forms
    PageSupport.with_files(ARTICLE, DICTIONARY) do |dir|
      guessed, = run_tonquill(dir, "-t", "60", "-g")
      [%w[-g -t 60], %w[-gt60], %w[-gt 60], %w[--tonquill=60 --gu], %w[-t 60 --guess -t 60]].each do |args|
        assert_equal [guessed, "", 1], run_tonquill(dir, *args), args.join(" ")
      end
      assert_equal ["", "", 0], run_tonquill(dir, "-g")
      assert_equal ["", "", 0], run_tonquill(dir, "--guess", "word")
      out, err, status = run_tonquill(dir, "--guess=yes", "-t", "60")
      assert_equal ["", 1], [out, status]
      assert_includes err, "TONQUILL.rb: option `--guess' doesn't allow an argument\n"
    end
  end

  # A page's guesses are kept as its word cells are, no more of them than TONQUILL_CELL_CACHE:
  # a repeat nearby is guessed once, one after that many other words again, the same way.
  def test_guesses_kept_are_bounded
    PageSupport.with_files(nil, {}) do |dir|
      out, err, status = PageSupport.ruby(dir, <<~RUBY)
        require "main"
        guesser = page_guesser({})
        $guessed = Hash.new(0)
        original = method(:guess_transcription)
        define_method(:guess_transcription) { |key, composer, as_written = nil, *more| $guessed[key] += 1; original.call(key, composer, as_written, *more) }
        first = guesser.call("TONQUILL")
        guesser.call("TONQUILL")
        others = ("AAAA".."ZZZZ").first(TONQUILL_CELL_CACHE)
        others.each { |key| guesser.call(key) }
        again = guesser.call("TONQUILL")
        print [$guessed["TONQUILL"], first == again, $guessed.size].inspect
      RUBY
      assert_equal [0, ""], [status, err]
      assert_equal "[2, true, #{16384 + 1}]", out
    end
  end

  # The page's guesses are asked for many at once and the model's made on several threads:
  # every cell is what it is when each word is guessed alone, in the same rows and rules, over
  # more waiting cells and items than one batch holds; words the dictionary holds, spelt
  # initials, repeats across batches and keys nothing can read among them.
  def test_guesses_made_together_are_those_made_alone
    random = Random.new(32)
    letters = ("A".."Z").to_a
    words = Array.new(2600) { Array.new(random.rand(3..11)) { letters.sample(random: random) }.join }
    extra = %w[tonquill Tonquill IBM ibm HTML hello 2.0 x1 a-b don't -- bmx-ray x_y e.g. _ caf\xC3\xA9] + ["Q" * 129]
    lines = words.each_slice(3).map { |slice| (slice + extra.sample(2, random: random)).join(" ") }
    article = (lines + lines.first(200) + [""] * 3).join("\n" * 8).b
    PageSupport.with_files(article, { "HELLO" => PageSupport::HELLO, "B" => "b&#618;&#769;:" }) do |dir|
      out, err, status = PageSupport.ruby(dir, <<~'RUBY')
        require "main"
        require "guess.rb"
        dictionary = GDBM.open("ProDic", GDBM::READER)
        article = TextFile.read("article.txt")
        together = pageData(article, dictionary, 60, page_guesser(dictionary))[:body]
        composer = guess_composer(dictionary)
        alone = pageData(article, dictionary, 60)[:body].map do |item|
          next item unless item[:row]
          { :row => item[:row].map { |cell| word_cell(cell[:word], dictionary, ->(key, token) { guess_transcription(key, composer, token) }) } }
        end
        keys = together.flat_map { |item| item[:row] || [] }.map { |cell| lookup_key(cell[:word]) }.uniq
        frozen = together.flat_map { |item| item[:row] || [] }.all? { |cell| cell.frozen? && (cell[:guesses].nil? || cell[:guesses].frozen?) }
        guessed = together.flat_map { |item| item[:row] || [] }.count { |cell| cell[:guesses] }
        $stdout.binmode.write(Marshal.dump([together == alone, together.size, guessed, frozen,
                                            G2P.guess_all(keys) == keys.map { |key| G2P.guess(key) }]))
      RUBY
      assert_equal [0, ""], [status, err]
      same, items, guessed, frozen, all_same = Marshal.load(out)
      assert same, "the cells made together equal those made alone"
      assert_operator items, :>, 8192, "more items than wait for one batch"
      assert_operator guessed, :>, 2048, "more guesses than one batch asks for"
      assert frozen
      assert all_same, "G2P.guess_all gives what G2P.guess gives, word for word"
    end
  end

  # G2P.guess_all takes an array of strings only; an empty one gives an empty array.
  def test_guess_all_takes_an_array_of_strings
    PageSupport.with_files(nil, nil) do |dir|
      out, err, status = PageSupport.ruby(dir, <<~'RUBY')
        require "g2p"
        errors = [nil, "WORD", ["WORD", nil], [:word]].map do |bad|
          G2P.guess_all(bad)
        rescue TypeError => e
          e.class
        end
        print [G2P.guess_all([]), errors, G2P.guess_all(["a", "", "9"]).map(&:nil?)].inspect
      RUBY
      assert_equal [0, ""], [status, err]
      assert_equal "[[], [TypeError, TypeError, TypeError, TypeError], [false, true, true]]", out
    end
  end

  # G2P.start_guessing returns at once; `value` gives what G2P.guess gives for each word, the
  # same array every time; batches overlap; a batch left unfinished does not hold up or break
  # the process's end.
  def test_started_guesses
    PageSupport.with_files(nil, nil) do |dir|
      out, err, status = PageSupport.ruby(dir, <<~'RUBY')
        require "g2p"
        words = %w[tonquill preseason zyxt a] * 40 + ["", "x1"]
        first = G2P.start_guessing(words)
        second = G2P.start_guessing(words.reverse)
        alone = words.map { |word| G2P.guess(word) }
        same = [first.value == alone, first.value.equal?(first.value), second.value == alone.reverse]
        G2P.start_guessing(words * 20)
        print same.inspect
      RUBY
      assert_equal [0, ""], [status, err]
      assert_equal "[true, true, true]", out
    end
  end

  # The model and the judge are made ready on threads of the module's own while the interpreter
  # goes on: a process that ends right after loading the module ends cleanly (the threads read
  # the module's bytes, which go away after the interpreter), and Ruby threads that ask at
  # once all wait for the same model.
  def test_model_made_ready_while_the_interpreter_goes_on
    PageSupport.with_files(nil, nil) do |dir|
      8.times do |i|
        _, err, status = PageSupport.ruby(dir, i.even? ? 'require "g2p"' : 'require "g2p"; exit 3')
        assert_equal [i.even? ? 0 : 3, ""], [status, err], "run #{i}"
      end
      out, err, status = PageSupport.ruby(dir, <<~'RUBY')
        require "g2p"
        asked = 6.times.map do |i|
          Thread.new { [G2P.letters, G2P.spellable?("WORD#{i}"), G2P.guess("tonquill"), G2P.guess_all(%w[zyxt])] }
        end
        answers = asked.map(&:value)
        print [answers.uniq { |a| [a[0], a[2], a[3]] }.size, answers.map { |a| a[1] }.uniq, answers[0][2] == G2P.guess("tonquill")].inspect
      RUBY
      assert_equal [0, ""], [status, err]
      assert_equal "[1, [false], true]", out
    end
  end

  # The guessing model is loaded only by a run that guesses: a page without guesses, or any
  # other action, leaves the module alone.
  def test_model_loaded_only_for_guesses
    PageSupport.with_files("tonquill\n", {}) do |dir|
      page, = run_tonquill(dir, "-t", "60")
      refute_includes page, "guess"
      script = <<~RUBY
        require "main"
        $stdout = File.open(File::NULL, "w")
        tonquill(60)
        $stderr.print $LOADED_FEATURES.grep(/g2p|guess/).size, " "
        tonquill(60, true)
        $stderr.print $LOADED_FEATURES.grep(/g2p|guess/).size
      RUBY
      _, err, status = PageSupport.ruby(dir, script)
      assert_equal [0, "0 2"], [status, err]
    end
  end
end
