# `tonquill -e suggest`: a line "word, guess" for each word of temp.txt that ProDic lacks, in
# temp.txt's own format, so that the lines go straight back in with `-e add`; and the guesses
# themselves, for spellings whose pronunciation a reader can check by hand.
require_relative "guess_support"

class GuessSuggestTest < Minitest::Test
  def setup
    skip "tonquill is not built" unless File.exist?(TQ.tonquill)
  end

  # Suggestions for `list` against a dictionary holding `records`: [stdout, stderr, status].
  def suggest(list, records = {})
    App.in_dir do |dir|
      App.seed(dir, records) unless records.empty?
      File.binwrite(File.join(dir, "temp.txt"), list)
      result = App.run(dir, "-e", "suggest")
      assert_equal list.b, File.binread(File.join(dir, "temp.txt")), "temp.txt is never written"
      yield dir if block_given?
      result
    end
  end

  # Words none of which the bundled dictionary holds; each guess as the page shows it, then
  # in plain IPA for the reader.
  SPELLINGS = {
    "tonquill" => "t&#593;&#769;&#331;kwil",       # tɑ́ŋkwil
    "cellphones" => "se&#769;lfo&#768;unz",         # sélfòunz
    "preseason" => "pris&#618;&#769;:z&#601;n",     # prisɪ́:zən
    "selfie" => "se&#769;lfi",                      # sélfi
    "unfriend" => "&#601;nfre&#769;nd",             # ənfrénd
    "smartphone" => "sm&#593;&#769;rtfo&#768;un",   # smɑ́rtfòun
    "vlogger" => "vl&#593;&#769;g&#601;r",          # vlɑ́gər
    "glamping" => "gl&#230;&#769;mpi&#331;",        # glǽmpiŋ
    "unzipping" => "&#601;nz&#618;&#769;pi&#331;",  # ənzɪ́piŋ
    "kitesurfing" => "ka&#769;its&#601;&#768;:rfi&#331;", # káitsə̀:rfiŋ
    "crowdfunding" => "kra&#769;udf&#652;&#768;ndi&#331;", # kráudfʌ̀ndiŋ
    "zipline" => "z&#618;&#769;pla&#768;in",        # zɪ́plàin
    "munchkins" => "m&#652;&#769;nt&#643;kinz",     # mʌ́ntʃkinz
    "frowny" => "fra&#769;uni",                     # fráuni
    "webinar" => "we&#769;bin&#601;r",              # wébinər
    "rebooted" => "ribu&#769;:tid",                 # ribú:tid
  }.freeze

  def test_guesses_a_reader_can_check
    list = SPELLINGS.keys.join("\n") + "\n"
    out, err, status = suggest(list)
    assert_equal [1, ""], [status, err]
    assert_equal SPELLINGS.map { |word, guess| "#{word}, #{guess}\n" }.join, out
  end

  # Initials as the list writes them: two or three capitals, or no vowel letter, spelt out with
  # the dictionary's letter names; "Mib" is a word.
  def test_initials_are_spelt_out
    letters = { "B" => "b&#618;&#769;:", "M" => "e&#769;m", "I" => "a&#769;i", "N" => "e&#769;n", "S" => "e&#769;s" }
    out, err, status = suggest("IBM\nNSMB\nMib\nMIB\n", letters)
    assert_equal [1, ""], [status, err]
    lines = out.lines
    assert_equal "IBM, a&#769;ib&#618;&#769;:e&#769;m\n", lines[0]
    assert_equal "NSMB, e&#769;ne&#769;se&#769;mb&#618;&#769;:\n", lines[1]
    assert_match(/\AMib, /, lines[2])
    refute_equal "Mib, e&#769;ma&#769;ib&#618;&#769;:\n", lines[2]
    assert_equal 3, lines.size, "MIB is Mib's key, already suggested"
  end

  def test_only_words_the_dictionary_lacks
    list = "cat, k&#230;&#769;t\n\ntonquill\nempty\nTonquill\n 1990 \nr2d2,x\ncat\nPreSeason\n".b
    out, err, status = suggest(list, { "CAT" => "k&#230;&#769;t", "EMPTY" => "" })
    assert_equal [1, ""], [status, err]
    guesses = GuessSupport.guesses(%w[TONQUILL PRESEASON]) if GuessSupport.modules_built?
    tonquill = guesses ? guesses["TONQUILL"] : SPELLINGS["tonquill"]
    preseason = guesses ? guesses["PRESEASON"] : SPELLINGS["preseason"]
    # Held words, an empty value too, and blank lines are left out; a word comes once, as
    # first typed; one the model cannot spell stands alone, which "add" passes over.
    assert_equal "tonquill, #{tonquill}\n1990\nr2d2\nPreSeason, #{preseason}\n", out
  end

  def test_nothing_to_suggest_writes_nothing
    ["", "\n\n", "cat\nCat\n"].each do |list|
      assert_equal ["", "", 1], suggest(list, { "CAT" => "k" }), list.inspect
    end
  end

  def test_missing_list
    App.in_dir do |dir|
      out, err, status = App.run(dir, "-e", "suggest")
      assert_equal ["", 1], [out, status]
      assert_match(/No such file or directory - "temp\.txt" \(Errno::ENOENT\)/, err)
      refute File.exist?(File.join(dir, "ProDic")), "the list is read before the dictionary is opened"
    end
  end

  # The suggestions, given to "add", put the guesses in the dictionary as they stand; a word
  # left without a guess stays absent; a second "suggest" has nothing left to say.
  def test_round_trip_through_add
    list = "tonquill\ncat\nselfie\nr2d2\n"
    suggest(list, { "CAT" => "k&#230;&#769;t" }) do |dir|
      suggestions, = App.run(dir, "-e", "suggest")
      File.binwrite(File.join(dir, "temp.txt"), suggestions)
      _, err, status = App.run(dir, "-e", "add")
      assert_equal [1, ""], [status, err]
      assert_equal({ "TONQUILL" => SPELLINGS["tonquill"], "SELFIE" => SPELLINGS["selfie"],
                     "CAT" => "k&#230;&#769;t", "R2D2" => nil },
                   App.values(dir, %w[TONQUILL SELFIE CAT R2D2]))
      File.binwrite(File.join(dir, "temp.txt"), list)
      assert_equal ["r2d2\n", "", 1], App.run(dir, "-e", "suggest")
    end
  end
end
