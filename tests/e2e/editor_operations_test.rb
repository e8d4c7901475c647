# The dictionary editor end to end: each case seeds "ProDic", writes "temp.txt", runs one
# operation of build/tonquill, and checks the whole report and the stored values afterwards.
require_relative "app_support"

class EditorOperationsTest < Minitest::Test
  # A row for a word the dictionary holds (value V), with its HTML-escaped fourth cell H.
  def self.known(word, value, edit = "", escaped = value)
    "<tr><td>#{word}</td><td>#{value}</td><td>#{edit}</td><td>#{escaped}</td></tr>"
  end

  # A row for a word the dictionary lacks.
  def self.unknown(word, edit = "")
    "<tr><td>#{word}</td><td></td><td>#{edit}</td></tr>"
  end

  CAT_IPA = "k&#230;&#769;t"
  CAT_HTML = "k&amp;#230;&amp;#769;t"

  # name => [operation, records before, temp.txt, report rows, report list, records after]
  CASES = {
    "the worked example" =>
      ["check", { "CAT" => CAT_IPA }, "cat, #{CAT_IPA}\ndog\n",
       known("cat", CAT_IPA, CAT_IPA, CAT_HTML) + unknown("dog"),
       "cat, #{CAT_IPA}\ndog,\n", { "CAT" => CAT_IPA, "DOG" => nil }],
    "an empty list" => ["check", {}, "", "", "", {}],
    "a list of line feeds only" => ["check", {}, "\n\n\n", "", "", {}],
    "blank lines between entries and blanks at the end" =>
      ["check", { "CAT" => "a" }, "cat\n\n \t \ndog\n  ",
       known("cat", "a") + unknown("") + unknown("") + unknown("dog") + unknown(""),
       "cat, a\n,\n,\ndog,\n,\n", {}],
    "CR LF ends a line, a lone CR does not and is removed as white space" =>
      ["check", { "DOGX" => "b" }, "cat,a\r\ndog\rx\r\n",
       unknown("cat", "a") + known("dogx", "b"), "cat,\ndogx, b\n", {}],
    "a vertical tab is part of the word" =>
      ["add", {}, "c\vat,a\n", known("c\vat", "a", "a"), "c\vat, a\n",
       { "C\vAT" => "a", "CAT" => nil }],
    "white space anywhere in an entry is ignored" =>
      ["add", {}, " c a\tt ,\tk a,  b \f\n", known("cat", "ka,b", "ka,b"), "cat, ka,b\n",
       { "CAT" => "ka,b" }],
    "the key is upper-cased, the word shown as typed" =>
      ["check", { "CAT" => "a" }, "Cat,x\n", known("Cat", "a", "x"), "Cat, a\n",
       { "CAT" => "a" }],
    "only a to z are upper-cased" =>
      ["add", {}, "caf\xC3\xA9,x\n", known("caf\xC3\xA9", "x", "x"), "caf\xC3\xA9, x\n",
       { "CAF\xC3\xA9" => "x" }],
    "HTML characters: markup escaped in the DICT cell and the list, fully in the fourth, apostrophe kept" =>
      ["check", { "Q" => "<b>&\"'" }, "q\n",
       known("q", "&lt;b&gt;&amp;\"'", "", "&lt;b&gt;&amp;&quot;'"), "q, &lt;b&gt;&amp;\"'\n", {}],
    "an empty stored value counts as present" =>
      ["check", { "CAT" => "" }, "cat\n", known("cat", ""), "cat, \n", { "CAT" => "" }],
    "a byte order mark at the start is skipped, elsewhere it is part of the word" =>
      ["add", { "CAT" => "a" }, "\xEF\xBB\xBFcat,b\n\xEF\xBB\xBFcat,c\n",
       known("cat", "a,b", "b") + known("\xEF\xBB\xBFcat", "c", "c"), "cat, a,b\n\xEF\xBB\xBFcat, c\n",
       { "CAT" => "a,b", "\xEF\xBB\xBFCAT" => "c" }],
    "check changes nothing" =>
      ["check", { "CAT" => "a,a" }, "cat,b\n", known("cat", "a,a", "b"), "cat, a,a\n",
       { "CAT" => "a,a" }],

    "add: a new word with an empty list is stored empty and counts as present" =>
      ["add", {}, "newword,\n", known("newword", ""), "newword, \n", { "NEWWORD" => "" }],
    "add: merge without repeats, stored items first" =>
      ["add", { "CAT" => "a,b" }, "cat,b,d,a\n", known("cat", "a,b,d", "b,d,a"), "cat, a,b,d\n",
       { "CAT" => "a,b,d" }],
    "add: a new word is stored as typed, repeats and all" =>
      ["add", {}, "cat,a,a\n", known("cat", "a,a", "a,a"), "cat, a,a\n", { "CAT" => "a,a" }],
    "add: a new word keeps empty items" =>
      ["add", {}, "cat,a,,b,\n", known("cat", "a,,b,", "a,,b,"), "cat, a,,b,\n",
       { "CAT" => "a,,b," }],
    "add: an entry without a comma is skipped" =>
      ["add", { "CAT" => "a,a" }, "cat\ndog\n", known("cat", "a,a") + unknown("dog"),
       "cat, a,a\ndog,\n", { "CAT" => "a,a", "DOG" => nil }],
    "add: nothing new still folds repeats and drops empty items at the end" =>
      ["add", { "CAT" => "a,a,b,," }, "cat,\n", known("cat", "a,b"), "cat, a,b\n",
       { "CAT" => "a,b" }],
    "add: a leading empty item stays" =>
      ["add", { "CAT" => ",a" }, "cat,b\n", known("cat", ",a,b", "b"), "cat, ,a,b\n",
       { "CAT" => ",a,b" }],
    "add: a word listed twice sees the first entry's result" =>
      ["add", {}, "cat,x\ncat,y\n", known("cat", "x,y", "x") + known("cat", "x,y", "y"),
       "cat, x,y\ncat, x,y\n", { "CAT" => "x,y" }],
    "add: HTML characters are stored as typed and shown as text" =>
      ["add", {}, "amp,&<>\"\n",
       known("amp", "&amp;&lt;&gt;\"", "&amp;&lt;&gt;\"", "&amp;&lt;&gt;&quot;"),
       "amp, &amp;&lt;&gt;\"\n", { "AMP" => "&<>\"" }],

    "delete: every occurrence goes, the rest is folded" =>
      ["delete", { "CAT" => "a,a,b" }, "cat,b\n", known("cat", "a", "b"), "cat, a\n",
       { "CAT" => "a" }],
    "delete: the last transcription leaves the word with an empty value" =>
      ["delete", { "CAT" => "a" }, "cat,a\n", known("cat", "", "a"), "cat, \n", { "CAT" => "" }],
    "delete: a word not in the dictionary stays absent" =>
      ["delete", {}, "dog,a\n", unknown("dog", "a"), "dog,\n", { "DOG" => nil }],
    "delete: an entry without a comma is skipped" =>
      ["delete", { "CAT" => "a,a" }, "cat\n", known("cat", "a,a"), "cat, a,a\n",
       { "CAT" => "a,a" }],
    "delete: nothing removed still folds the value" =>
      ["delete", { "CAT" => "a,a,b," }, "cat,x\n", known("cat", "a,b", "x"), "cat, a,b\n",
       { "CAT" => "a,b" }],
    "delete: a word listed twice sees the first entry's result" =>
      ["delete", { "CAT" => "a,b,c" }, "cat,a\ncat,b\n",
       known("cat", "c", "a") + known("cat", "c", "b"), "cat, c\ncat, c\n", { "CAT" => "c" }],
  }.freeze

  CASES.each_with_index do |(name, (operation, before, list, rows, lines, after)), i|
    define_method("test_#{format('%02d', i)}_#{name.gsub(/\W+/, '_')}") do
      App.in_dir do |dir|
        App.seed(dir, before) unless before.empty?
        File.binwrite(File.join(dir, "temp.txt"), list)
        out, err, status = App.run(dir, "-e", operation)
        assert_equal "", err, name
        assert_equal 1, status, name
        expected = App.report(rows, lines)
        expected << "\n" unless expected.end_with?("\n")
        assert_equal expected, out, name
        keys = (before.keys + after.keys).uniq
        expected_after = before.merge(after).transform_keys(&:b).transform_values { |v| v&.b }
        assert_equal expected_after, App.values(dir, keys.map(&:b)), name
        assert_equal list.b, File.binread(File.join(dir, "temp.txt")), "temp.txt is never written"
      end
    end
  end

  # The report's list lines are valid entries: adding them to an empty dictionary rebuilds the
  # same values (a word that was absent comes back present, with an empty value).
  def test_list_lines_round_trip
    App.in_dir do |src|
      App.seed(src, { "CAT" => "a,b", "DOG" => "", "EMU" => "x,,y" })
      File.binwrite(File.join(src, "temp.txt"), "cat\ndog\nemu\nfox\n")
      out, = App.run(src, "-e", "check")
      list = out.split("|", 2).last
      App.in_dir do |dst|
        File.binwrite(File.join(dst, "temp.txt"), list)
        App.run(dst, "-e", "add")
        assert_equal({ "CAT" => "a,b", "DOG" => "", "EMU" => "x,,y", "FOX" => "" },
                     App.values(dst, %w[CAT DOG EMU FOX]))
      end
    end
  end
end
