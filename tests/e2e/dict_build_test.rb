# The dictionary builder, packed on its own (builder and its libraries, GDBM module), run on small
# sources: the records it leaves, its progress line, and how it stops on bad input.
require_relative "dict_support"

class DictBuildTest < Minitest::Test
  CAT = "k&#230;&#769;t"

  def setup
    @dir = Dir.mktmpdir("tq-dict-build")
    File.chmod(0o755, @dir)
    @prodic = File.join(@dir, "ProDic")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  def write_source(text) = File.binwrite(File.join(@dir, "c0.6"), text)

  def build(env: {})
    out, err, status = Dict.build(@dir, env: env)
    assert_equal "", out, "the builder writes nothing to standard output"
    [err, status]
  end

  # [what it shows, source, every record expected afterwards]
  CASES = [
    ["variants merged in source order", "WORD  AH0\nWORD(1)  B\nWORD(2)  K AE1 T\n",
     { "WORD" => "&#601;,b,#{CAT}" }],
    ["a variant without a main line starts the value", "ZED(1)  Z EH1 D\n",
     { "ZED" => "ze&#769;d" }],
    ["repeats are kept", "BIT  B IH0 T\nBIT(1)  B IY0 T\n", { "BIT" => "bit,bit" }],
    ["one blank after the word: mark kept, own key", "WORD  AH0\nWORD(1) B AE1\n",
     { "WORD" => "&#601;", "WORD(1)" => "b&#230;&#769;" }],
    ["a tab after the word replaces the value", "WORD  AH0\nWORD(1)  B\nWORD\tB AE1\n",
     { "WORD" => "b&#230;&#769;" }],
    ["a word alone on its line gets the empty value", "ALONE\nCAT  K AE1 T\nCAT\n",
     { "ALONE" => "", "CAT" => "" }],
    ["a main line after an empty value leaves an empty item", "W\nW(1)  B\n", { "W" => ",b" }],
    ["four blanks: empty phoneme field, the rest ignored", "FOUR    AH0 B\n", { "FOUR" => "" }],
    ["two blanks at the end: no phoneme field", "END  \n", { "END" => "" }],
    ["three blanks: the phonemes follow", "THREE   AH0 N\n", { "THREE" => "&#601;n" }],
    ["pieces after the phoneme field are ignored", "TAB  B\tAH0  K\n", { "TAB" => "b&#601;" }],
    ["unknown symbols contribute nothing", "ODD  B XX1 ah0 AH0 AH T\n", { "ODD" => "b&#601;t" }],
    ["every mark goes, wherever it stands", "A(1)B(2)  B\n", { "AB" => "b" }],
    ["only parenthesis, one digit, parenthesis is a mark", "X(12)  B\nX(A)  B\nX()  B\n",
     { "X(12)" => "b", "X(A)" => "b", "X()" => "b" }],
    ["punctuation inside the word stays", "A.'S  EY1 Z\n", { "A.'S" => "e&#769;&#618;z" }],
    ["skipped lines", ";;; comment\n\nlower  AH0\n1ST  F\n  LEAD  AH0\n\tTAB  B\n'BOUT  B AW1 T\n" \
                      "!BANG  B\n", {}],
    ["CR LF line ends are not part of the line", "CAT  K AE1 T\r\nCAT(1)  K AH0 T\r\nCR\r\n",
     { "CAT" => "#{CAT},k&#601;t", "CR" => "" }],
    ["a lone carriage return stays in the line", "CA\rT  B\nCAT  K AE1 T\r\r\n",
     { "CA\rT" => "b", "CAT" => CAT }],
    ["a last line without a line feed", "CAT  K AE1 T\nDOG  D AO1 G",
     { "CAT" => CAT, "DOG" => "d&#596;&#769;:g" }],
    ["a last word without a line feed or blank gets the empty value", "CAT  K AE1 T\nLAST",
     { "CAT" => CAT, "LAST" => "" }],
    ["an empty source stores nothing", "", {}],
    ["a byte order mark before the first line is skipped", "\xEF\xBB\xBFCAT  K AE1 T\nDOG  D AO1 G\n",
     { "CAT" => CAT, "DOG" => "d&#596;&#769;:g" }],
    ["a byte order mark before a later line is part of it", "CAT  K AE1 T\n\xEF\xBB\xBFDOG  D\n",
     { "CAT" => CAT }],
  ].freeze

  def test_records_from_small_sources
    CASES.each do |name, source, expected|
      File.delete(@prodic) if File.exist?(@prodic)
      write_source(source)
      err, status = build
      assert_equal 1, status, "#{name}: #{err}"
      assert_equal expected.transform_keys(&:b), Dict.records(@prodic), name
    end
  end

  # A rebuild adds to each key only the transcriptions it lacked before the run, in the source's
  # order after the ones it held; whatever else the dictionary holds stays.
  def test_a_second_run_adds_only_what_each_key_lacks_and_keeps_other_records
    Dict.store(@prodic, { "OTHER" => "kept", "A" => "k,x" })
    write_source("A  B\nA(1)  K\nX(1) B\n")
    assert_equal 1, build[1]
    expected = { "OTHER" => "kept", "A" => "k,x,b", "X(1)" => "b" }
    assert_equal expected, Dict.records(@prodic)
    assert_equal 1, build[1]
    assert_equal expected, Dict.records(@prodic)
  end

  # Every small source's dictionary, built twice, is the dictionary built once, byte for byte.
  def test_a_second_run_over_its_own_dictionary_changes_nothing
    CASES.each do |name, source, expected|
      File.delete(@prodic) if File.exist?(@prodic)
      write_source(source)
      2.times { assert_equal 1, build[1], name }
      assert_equal expected.transform_keys(&:b), Dict.records(@prodic), name
    end
  end

  def test_an_empty_prodic_file_becomes_the_dictionary
    File.binwrite(@prodic, "")
    write_source("CAT  K AE1 T\n")
    assert_equal 1, build[1]
    assert_equal({ "CAT" => CAT }, Dict.records(@prodic))
  end

  # Progress: 13, 25, 38 and 40 of 40 bytes; the skipped line and the word alone count too.
  def test_progress_line_byte_for_byte
    write_source("CAT  K AE1 T\n;;; comment\nDOG  D AO1 G\nX\n")
    err, = build
    expected = [32, 62, 95, 100].map { |p| Dict.drawing(p) }.join + Dict.drawing(100, ending: "\n")
    assert_equal expected, Dict.steady(err)
  end

  # A byte order mark counts with the first line: 16, 28, 41 and 43 of 43 bytes.
  def test_progress_line_with_a_byte_order_mark
    write_source("\xEF\xBB\xBFCAT  K AE1 T\n;;; comment\nDOG  D AO1 G\nX\n")
    err, = build
    expected = [37, 65, 95, 100].map { |p| Dict.drawing(p) }.join + Dict.drawing(100, ending: "\n")
    assert_equal expected, Dict.steady(err)
  end

  # With CR LF line ends the total (44 bytes) counts the carriage returns and the lines do not:
  # 13, 25, 38 and 40 of 44, so 100% only at the finish.
  def test_progress_line_with_crlf_line_ends
    write_source("CAT  K AE1 T\r\n;;; comment\r\nDOG  D AO1 G\r\nX\r\n")
    err, = build
    expected = [29, 56, 86, 90].map { |p| Dict.drawing(p) }.join + Dict.drawing(100, ending: "\n")
    assert_equal expected, Dict.steady(err)
  end

  def test_empty_source_shows_100_percent_at_once
    write_source("")
    err, status = build
    assert_equal 1, status
    assert_equal Dict.drawing(100, time: "ETA:  --:--:--") + Dict.drawing(100, ending: "\n"),
                 Dict.steady(err)
    assert File.exist?(@prodic), "the dictionary is opened and created"
  end

  # [what is wrong with c0.6, how to make it so, expected report]
  SOURCE_FAILURES = [
    ["missing", ->(_path) {}, %(No such file or directory - "c0.6" (Errno::ENOENT))],
    ["a directory", ->(path) { Dir.mkdir(path) }, %(Is a directory - "c0.6" (Errno::EISDIR))],
  ].freeze

  def test_a_source_that_cannot_be_read_stops_before_prodic_is_created
    SOURCE_FAILURES.each do |name, make, report|
      source = File.join(@dir, "c0.6")
      FileUtils.rm_rf(source)
      make.call(source)
      err, status = build
      assert_equal 1, status, name
      assert_match(/\AmkProDic\.rb:\d+:in `[^']+': #{Regexp.escape(report)}\n/, err, name)
      refute File.exist?(@prodic), "#{name}: ProDic must not be created"
    end
  end

  def test_an_unreadable_source_stops_before_prodic_is_created
    write_source("CAT  K AE1 T\n")
    File.chmod(0o000, File.join(@dir, "c0.6"))
    result = Dict.run_unprivileged(Dict.builder, chdir: @dir)
    skip "cannot drop root privileges here" unless result
    _out, err, status = result
    assert_equal 1, status
    assert_includes err, %(Permission denied - "c0.6" (Errno::EACCES))
    refute File.exist?(@prodic)
  end

  def test_prodic_that_is_not_a_database_stops_the_builder_untouched
    text = "not a database\n" * 300
    File.binwrite(@prodic, text)
    write_source("CAT  K AE1 T\n")
    err, status = build
    assert_equal 1, status
    assert_includes err, "Bad magic number (GDBMError)"
    assert_equal text, File.binread(@prodic)
  end

  def test_read_only_prodic_stops_at_the_first_store_and_loses_nothing
    Dict.store(@prodic, { "CAT" => "kept" })
    File.chmod(0o444, @prodic)
    write_source(";;; first a skipped line\nCAT  K AE1 T\nDOG  D AO1 G\n")
    result = Dict.run_unprivileged(Dict.builder, chdir: @dir)
    skip "cannot drop root privileges here" unless result
    _out, err, status = result
    assert_equal 1, status
    # The line of the skipped comment (25 of 51 bytes) was drawn; the report follows it.
    report = /\AmkProDic\.rb:\d+:in `\[\]=': Reader can't store \(GDBMError\)\n/
    progress, rest = Dict.steady(err).split(/(?<=\r)/, 2)
    assert_equal Dict.drawing(49), progress
    assert_match report, rest
    assert_equal({ "CAT" => "kept" }, Dict.records(@prodic))
  end

  def test_prodic_held_by_another_process_stops_the_builder_and_loses_nothing
    Dict.store(@prodic, { "CAT" => "kept" })
    write_source("CAT  K AE1 T\n")
    Dict.holding(@prodic) do
      err, status = build(env: { "TONQUILL_LOCK_WAIT" => "0" })
      assert_equal 1, status
      assert_includes err, %(Resource temporarily unavailable - "ProDic" (Errno::EAGAIN))
      refute_includes err, "progress:", "nothing is drawn before the dictionary opens"
    end
    assert_equal({ "CAT" => "kept" }, Dict.records(@prodic))
  end
end
