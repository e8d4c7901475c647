# Tokenising, lookup keys and wrapping: each case's page data, and the page written for it.
require_relative "page_support"

class AnnotateTokensTest < Minitest::Test
  DICTIONARY = {
    "HELLO" => PageSupport::HELLO, "WORLD" => "w&#604;:ld", "FOUR" => "f&#596;:r",
    "YEAR" => "j&#618;r", "OLD" => "o&#650;ld", "TIS" => "t&#618;z", "U.S.A" => "ju:es&#712;ei",
    "A\vB" => "vt", "CAF" => "k&#230;f", "EMPTY" => "", "AB" => "a,,b", "LEAD" => ",a",
    "TRAIL" => "a,b,", "DON'T" => "do&#650;nt", "E" => "i:", "MAIL" => "me&#618;l",
    "THETA" => "&#952;", "MARK" => "<i>m</i>", "A" => "&#601;", "B" => "bi:", "C" => "si:",
  }.transform_keys(&:b).transform_values(&:b).freeze

  def self.w(word, *ipas) = [word.b, ipas.map(&:b)]

  HELLO_IPAS = ["h&#601;lo&#769;u", "helo&#769;u"].freeze
  A = w("a", "&#601;")
  B = w("b", "bi:")
  C = w("c", "si:")

  # [what, article, width, expected body: rows of cells, :rule for a horizontal-line item]
  CASES = [
    ["empty article", "", 40, [[]]],
    ["two words, no line feed", "Hello world", 40,
     [[w("Hello", *HELLO_IPAS), w("world", "w&#604;:ld")]]],
    ["trailing line feed", "a\n", 40, [[A], :rule, []]],
    ["leading line feed", "\na", 40, [[], :rule, [A]]],
    ["only a line feed", "\n", 40, [[], :rule, []]],
    ["paragraph gap", "a\n\nb", 40, [[A], :rule, :rule, [B]]],
    ["blanks around a CR LF", "a \r\n b", 40, [[A], :rule, [B]]],
    ["CR LF paragraph gap", "a\r\n\r\nb", 40, [[A], :rule, :rule, [B]]],
    ["blank lines with blanks", "  \n \n  ", 40, [[], :rule, :rule, []]],
    ["lone CR is white space", "a\rb", 40, [[A, B]]],
    ["CR before CR LF", "a\r\r\nb", 40, [[A], :rule, [B]]],
    ["tab and form feed", "a\tb\fc", 40, [[A, B, C]]],
    ["vertical tab is part of a word", "a\vb", 40, [[w("a\vb", "vt")]]],
    ["NUL is part of a word", "a\0b", 40, [[w("a\0b")]]],
    ["0x1A is an ordinary byte", "a\x1Ab c", 40, [[w("a\x1Ab"), C]]],
    ["width 10", "The cat sat on the mat", 10,
     [[w("The"), w("cat"), w("sat")], [w("on"), w("the"), w("mat")]]],
    ["width 3, long word stays", "a verylongword b", 3, [[A, w("verylongword")], [B]]],
    ["width 0", "a b c", 0, [[A], [B], [C]]],
    ["negative width", "a b\nc", -1, [[], [A], [B], :rule, [], [C]]],
    ["hyphens: counts 6, 6, 5", "four-year-old,", 6,
     [[w("four-", "f&#596;:r"), w("year-", "j&#618;r")], [w("old,", "o&#650;ld")]]],
    ["hyphen after one byte", "e-mail,", 40, [[w("e-", "i:"), w("mail,", "me&#618;l")]]],
    ["leading hyphen and double hyphen", "-abc --", 40, [[w("-abc"), w("--")]]],
    ["hyphens inside", "a--b ---", 40, [[w("a-", "&#601;"), w("-b", "bi:"), w("--"), w("-")]]],
    ["'Tis", "'Tis", 40, [[w("'Tis", "t&#618;z")]]],
    ["inner dots kept", "U.S.A.", 40, [[w("U.S.A.", "ju:es&#712;ei")]]],
    ["inner apostrophe kept", "Don't", 40, [[w("Don't", "do&#650;nt")]]],
    ["no word bytes: empty key, counted", "... x", 3, [[w("...")], [w("x")]]],
    ["bytes above 0x7F end the key; counted 5 + 1", "café x", 5, [[w("café", "k&#230;f")], [w("x")]]],
    ["bytes above 0x7F, width 6", "café x", 6, [[w("café", "k&#230;f"), w("x")]]],
    ["empty value", "empty", 40, [[w("empty")]]],
    ["empty item kept", "ab", 40, [[w("ab", "a", "", "b")]]],
    ["leading empty item", "lead", 40, [[w("lead", "", "a")]]],
    ["trailing empty items dropped", "trail", 40, [[w("trail", "a", "b")]]],
    ["lower case looked up in upper case", "hello HELLO", 40,
     [[w("hello", *HELLO_IPAS), w("HELLO", *HELLO_IPAS)]]],
    ["repeated words", "a a\na", 40, [[A, A], :rule, [A]]],
    ["markup in a word is data", "<b>&amp; mark", 40, [[w("<b>&amp;"), w("mark", "&lt;i&gt;m&lt;/i&gt;")]]],
    ["reference in a transcription", "theta", 40, [[w("theta", "&#952;")]]],
    ["byte order mark at the start is skipped", "\xEF\xBB\xBFa b", 40, [[A, B]]],
    ["byte order mark alone", "\xEF\xBB\xBF", 40, [[]]],
    ["byte order mark later is part of a word", "a \xEF\xBB\xBFb", 40, [[A, w("\xEF\xBB\xBFb", "bi:")]]],
  ].map { |what, article, width, body| [what, article.b, width, body] }.freeze

  def setup
    skip "gdbm.so and template.so are not built" unless PageSupport.modules_built?
    @results ||= self.class.results
  end

  def self.results
    @results ||= PageSupport.annotate_cases(DICTIONARY, CASES.map { |_, article, width, _| [article, width] })
  end

  def test_page_data_of_each_case
    failures = CASES.each_with_index.filter_map do |(what, article, width, body), i|
      got = PageSupport.view(@results[i][0])
      "#{what} (#{article.inspect}, width #{width}):\n  expected #{body.inspect}\n  got      #{got.inspect}" if got != body
    end
    assert_empty failures, failures.join("\n")
  end

  def test_page_of_each_case
    failures = CASES.each_with_index.filter_map do |(what, _article, _width, body), i|
      what unless @results[i][1] == PageSupport.page_for(body)
    end
    assert_empty failures, "pages differ for: #{failures.join(', ')}"
  end

  def test_words_keep_their_bytes_and_transcriptions_are_marked
    i = CASES.index { |c| c[0] == "markup in a word is data" }
    data = @results[i][0]
    cells = data[:body][0][:row]
    assert_equal "<b>&amp;".b, cells[0][:word]
    assert_instance_of Amrita::SanitizedString, cells[1][:IPAs][0][:IPA]
    page = @results[i][1]
    assert_includes page, "<th>&lt;b&gt;&amp;amp;</th>"
    assert_includes page, "<td class=\"ipa\">&lt;i&gt;m&lt;/i&gt;</td>"
    refute_includes page, "<b>"
    refute_includes page, "<i>"
  end
end

class AnnotateTokensRandomTest < Minitest::Test
  # The tokenising rule as the pattern "(?:\S+?-|\S+|\s+)" says it, white space being exactly
  # tab, line feed, form feed, carriage return and blank; and the lookup key by its definition.
  REFERENCE = /[^\t\n\f\r ]+?-|[^\t\n\f\r ]+|[\t\n\f\r ]+/n

  def self.reference_tokens(text) = text.scan(REFERENCE)

  def self.reference_key(token)
    token.sub(/\A[^A-Za-z0-9_]+/n, "").sub(/[^A-Za-z0-9_]+\z/n, "").tr("a-z", "A-Z")
  end

  # Random texts over the bytes that matter, and runs far longer than any word.
  def self.texts
    random = Random.new(7)
    alphabet = ["a", "B", "-", " ", "\n", "\t", "\v", "\r", ".", "\xC3".b, "_", "9"]
    Array.new(300) { Array.new(random.rand(0..30)) { alphabet.sample(random: random) }.join.b } +
      ["x" * 100_000, "-" * 100_000, "a-" * 50_000, "\n" * 100_000, " " * 100_000 + "z"]
  end

  # Every word token and lookup key that the annotator makes, in order, against the reference;
  # and the line feeds it turns into rules.
  def test_tokens_and_keys_match_the_reference
    skip "gdbm.so and template.so are not built" unless PageSupport.modules_built?
    texts = self.class.texts
    Dir.mktmpdir do |dir|
      out, err, status = PageSupport.ruby(dir, <<~'RUBY', stdin: Marshal.dump(texts))
        require "main"
        make_cell = ->(token) { { :word => token, :key => lookup_key(token) } }
        results = Marshal.load($stdin.binmode.read).map do |text|
          cells = []
          rules = 0
          Tonquill.scan_body_items(text, 1 << 40, TONQUILL_RULE, TONQUILL_EMPTY_ROW, nil,
                                   TONQUILL_NO_IPAS, make_cell) do |item|
            item.equal?(TONQUILL_RULE) ? rules += 1 : cells.concat(item[:row])
          end
          [cells.map { |c| c[:word] }, cells.map { |c| c[:key] }, rules]
        end
        $stdout.binmode.write(Marshal.dump(results))
      RUBY
      assert_equal 0, status, err
      failures = texts.zip(Marshal.load(out)).filter_map do |text, (tokens, keys, rules)|
        expected = self.class.reference_tokens(text).grep_v(/\A[\t\n\f\r ]/n)
        next if tokens == expected && keys == expected.map { |t| self.class.reference_key(t) } &&
                rules == text.count("\n")
        "#{text[0, 40].inspect}: #{tokens.first(5).inspect} #{keys.first(5).inspect} #{rules}"
      end
      assert_empty failures, failures.join("\n")
    end
  end

  # The cells the template module makes are word_cell's, value for value: values with empty
  # items, repeats, markup and references, an empty value, and absent keys.
  def test_native_cells_are_word_cells
    skip "gdbm.so and template.so are not built" unless PageSupport.modules_built?
    Dir.mktmpdir do |dir|
      out, err, status = PageSupport.ruby(dir, <<~'RUBY')
        require "main"
        values = { "A" => "x,,y", "B" => ",x", "C" => "x,y,,", "D" => "", "E" => ",,,",
                   "F" => "a&b,&#601;,<i>", "G" => "q,q", "A-B" => "z", "DON'T" => "d" }
        text = "a b. c, d e f g 'a-b' don't Don't h \xC3\xA9 ... -- a- -a\n\n f".b
        cells = []
        Tonquill.scan_body_items(text, 3, TONQUILL_RULE, TONQUILL_EMPTY_ROW, values,
                                 TONQUILL_NO_IPAS, nil) { |item| cells.concat(item[:row] || []) }
        reference = cells.map { |cell| word_cell(cell[:word], values) }
        frozen = cells.all? { |c| c.frozen? && c[:word].frozen? && c[:IPAs].frozen? && c[:IPAs].all?(&:frozen?) }
        classes = cells.flat_map { |c| c[:IPAs].map { |i| i[:IPA].class.name } }.uniq
        $stdout.binmode.write(Marshal.dump([cells == reference, cells.size, frozen, classes,
                                            cells.map { |c| c[:IPAs].map { |i| String.new(i[:IPA]) } }]))
      RUBY
      assert_equal 0, status, err
      same, count, frozen, classes, ipas = Marshal.load(out)
      assert same, "cells equal word_cell's"
      assert_equal 18, count
      assert frozen
      assert_equal ["Amrita::SanitizedString"], classes
      assert_equal [["x", "", "y"], ["", "x"], ["x", "y"], [], [], ["a&amp;b", "&#601;", "&lt;i&gt;"],
                    %w[q q], ["d"], ["x", "", "y"], []],
                   ipas.values_at(0, 1, 2, 3, 4, 5, 6, 9, 7, 11)
    end
  end
end
