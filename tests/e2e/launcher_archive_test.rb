# The appended archive as the launcher reads it: stored and compressed forms, fields the
# launcher ignores, the choice of the startup script, the character-code mode, and archives
# that are truncated or point outside themselves.
require_relative "launcher_support"

class LauncherArchiveTest < Minitest::Test
  include LauncherSupport

  SCRIPT = "p [$0, ARGV, __ENCODING__.name]\n"

  def test_stored_and_compressed_archives_run_alike
    archive = archive([[1, "main.rb"], [2, "lib.rb"]],
                      [[1, 1, "require 'lib'\n" + SCRIPT + "p lib_text"],
                       [2, 1, "def lib_text = 'lib ' + ('x' * 300).size.to_s"]])
    expected = ["[\"main.rb\", [\"a\"], \"ASCII-8BIT\"]\n\"lib 300\"\n", "", 0]
    assert_equal expected, join_and_run(archive, "a")
    assert_equal expected, join_and_run(archive, "a", compress: true)
  end

  def test_ignored_header_fields_and_row_rules
    cases = {
      "magic and time stamp" => script_archive(SCRIPT, header: { magic: "XXXX", stamp: 0 }),
      "options bits above 2" => script_archive(SCRIPT, header: { options: 0xfffffff8 }),
      "kind-2 rows first" => archive([[1, "x.so"], [2, "main.rb"]], [[1, 2, "\x7fELF"], [2, 1, SCRIPT]]),
      "startup row with id 0 skipped" =>
        archive([[1, "main.rb"]], [[0, 1, "raise 'id 0 ran'"], [1, 1, SCRIPT]]),
      "name rows after file rows' ids" =>
        archive([[9, "zz.rb"], [1, "main.rb"]], [[1, 1, SCRIPT], [9, 1, "raise 'no'"]]),
    }
    cases.each do |what, bytes|
      assert_equal ["[\"main.rb\", [], \"ASCII-8BIT\"]\n", "", 0], join_and_run(bytes), what
    end
  end

  def test_startup_script_without_a_name_row_has_an_empty_name
    out, err, status = join_and_run(archive([], [[1, 1, "p [$0, __FILE__]"]]))
    assert_equal ["[\"\", \"\"]\n", "", 0], [out, err, status]
  end

  def test_startup_replaced_by_a_later_module_row_runs_nothing
    bytes = archive([[1, "main.rb"]], [[1, 1, "raise 'ran'"], [1, 2, "module bytes"]])
    assert_equal ["", "", 0], join_and_run(bytes)
  end

  def test_no_startup_script_gives_message_three
    cases = {
      "file count 0" => archive([[1, "main.rb"]], [[1, 1, SCRIPT]], header: { file_count: 0 }),
      "file count 0, name table outside" =>
        archive([[1, "main.rb"]], [], header: { name_table: 0xfffffff0, name_count: 9 }),
      "only modules" => archive([[1, "a.so"], [2, "b.so"]], [[1, 2, "x"], [2, 2, "y"]]),
      "only id 0" => archive([[1, "main.rb"]], [[0, 1, SCRIPT]]),
    }
    cases.each do |what, bytes|
      assert_equal ["", MESSAGES[3], 1], join_and_run(bytes), what
    end
  end

  def test_unset_location_words_give_message_one
    bytes = script_archive(SCRIPT)
    core_size = File.size(TQ.mxcore)
    [[0, 0, 0], [core_size, 0, 0], [0, bytes.bytesize, 0], [0, 0, 5]].each do |words|
      assert_equal ["", MESSAGES[1], 1], join_and_run(bytes, words: words), words.inspect
    end
  end

  def test_unreadable_or_malformed_archives_give_message_two
    good = script_archive(SCRIPT)
    core_size = File.size(TQ.mxcore)
    deflated = Zlib::Deflate.deflate(good).bytesize
    name_row = 28
    file_row = 28 + 12 + "main.rb\0".bytesize
    patched = lambda do |at, value|
      bytes = good.dup
      bytes[at, 4] = [value].pack("V")
      bytes
    end
    cases = {
      "archive past the end of the file" => [good, { words: [core_size, good.bytesize + 1, 0] }],
      "offset past the end of the file" => [good, { words: [0xfffffff0, good.bytesize, 0] }],
      "compressed size past the end" =>
        [good, { compress: true, words: [core_size, good.bytesize, deflated + 1] }],
      "inflates short" => [good, { compress: true, words: [core_size, good.bytesize + 1, deflated] }],
      "inflates long" => [good, { compress: true, words: [core_size, good.bytesize - 1, deflated] }],
      "not a zlib stream" => [good, { words: [core_size, good.bytesize, 10] }],
      "shorter than a header" => [good[0, 20], {}],
      "name table outside" => [patched.(8, 0xffffff00), {}],
      "name count too large" => [patched.(12, 0x40000000), {}],
      "file table outside" => [patched.(16, good.bytesize), {}],
      "file count too large" => [patched.(20, 1000), {}],
      "name offset outside" => [patched.(name_row + 4, 0x7fffffff), {}],
      "data offset outside" => [patched.(file_row + 8, 0xfffffffe), {}],
      "data size outside" => [patched.(file_row + 12, good.bytesize), {}],
      "archive cut in its data" => [good[0, good.bytesize - 5], {}],
    }
    cases.each do |what, (bytes, options)|
      assert_equal ["", MESSAGES[2], 1], join_and_run(bytes, **options), what
    end
    # A name without its NUL: the name is the archive's last byte.
    bytes = archive([[1, "main.rb"]], [[1, 1, ""]])
    bytes[name_row + 4, 4] = [bytes.bytesize - 1 - 28].pack("V")
    bytes[-1] = "x"
    assert_equal ["", MESSAGES[2], 1], join_and_run(bytes), "name without NUL"
  end

  def test_character_code_mode_follows_options_bits
    script = "p [__ENCODING__.name, Encoding.default_external.name, \"\\u00e9\".encoding.name] rescue p $!\n" \
             "p \"caf\xC3\xA9\".bytesize, \"caf\xC3\xA9\".size\n"
    expectations = {
      0 => ["ASCII-8BIT", "ASCII-8BIT", 5],
      1 => ["EUC-JP", "EUC-JP", 4],
      2 => ["Windows-31J", "Windows-31J", 5],  # C3 and A9 are one-byte kana there
      3 => ["UTF-8", "UTF-8", 4],
      6 => ["Windows-31J", "Windows-31J", 5],
      7 => ["UTF-8", "UTF-8", 4],
    }
    expectations.each do |options, (script_encoding, external, chars)|
      out, err, status = join_and_run(script_archive(script, header: { options: options }))
      assert_equal ["", 0], [err, status], options.to_s
      lines = out.lines
      assert_includes lines[0], script_encoding.inspect, options.to_s
      assert_includes lines[0], external.inspect, options.to_s
      assert_equal "5\n#{chars}\n", lines[1..].join, options.to_s
    end
  end

  # Bit 2 of the options word chooses the names scripts run under: entry names (the launcher's
  # own semantics, bit 0) or paths in the archive tree (a general program's).
  def test_the_options_word_chooses_the_semantics
    script = "require 'lib/part'\np [$0, __FILE__, $:, $\".grep(/part/)]\nraise 'x'\n"
    part = "$part = __FILE__\n"
    archive = ->(options) { archive([[1, "main.rb"], [2, "lib/part.rb"]], [[1, 1, script], [2, 1, part]], header: { options: options }) }
    {
      0 => ["[\"main.rb\", \"main.rb\", [\".\"], [\"lib/part.rb\"]]\n", "main.rb:3:in `<main>': x (RuntimeError)\n"],
      4 => ["[\"/__moxel__/main.rb\", \"/__moxel__/main.rb\", [\"/__moxel__\"], [\"/__moxel__/lib/part.rb\"]]\n",
            "/__moxel__/main.rb:3:in `<main>': x (RuntimeError)\n"],
    }.each do |options, (out, err)|
      assert_equal [out, err, 1], join_and_run(archive.(options)), options.to_s
    end
  end

  def test_mode_leaves_the_load_path_alone
    out, err, status = join_and_run(script_archive("p $:, $\".grep(/enc/).size > 0", header: { options: 1 }))
    assert_equal ["[\".\"]\ntrue\n", "", 0], [out, err, status]
  end
end
