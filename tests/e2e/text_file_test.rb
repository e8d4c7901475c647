# The library that reads the application's input files (lib/text_file.rb), run inside the packed
# interpreter: line ends and byte order marks, and how a file that cannot be read is reported.
require_relative "dict_support"

class TextFileTest < Minitest::Test
  # [what, file bytes, text read]
  CASES = [
    ["CR LF read as LF", "a\r\nb\r\n", "a\nb\n"],
    ["a lone CR stays", "a\rb\r", "a\rb\r"],
    ["CR before CR LF", "a\r\r\nb", "a\r\nb"],
    ["LF CR is no pair", "a\n\rb", "a\n\rb"],
    ["byte order mark at the start dropped", "\xEF\xBB\xBFa\r\n", "a\n"],
    ["byte order mark alone", "\xEF\xBB\xBF", ""],
    ["byte order mark later kept", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"],
    ["two byte order marks: the second kept", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"],
    ["part of a byte order mark kept", "\xEF\xBBa", "\xEF\xBBa"],
    ["0x1A and NUL are ordinary bytes", "a\x1A\0b", "a\x1A\0b"],
    ["empty file", "", ""],
  ].map { |what, bytes, text| [what, bytes.b, text.b] }.freeze

  def test_read_gives_the_text_as_text_mode_reads_it
    App.in_dir do |dir|
      CASES.each_with_index { |(_, bytes, _), i| File.binwrite(File.join(dir, "f#{i}"), bytes) }
      read = App.evaluate(dir, <<~'RUBY', CASES.size)
        require "text_file"
        (0...input).map { |i| text = TextFile.read("f#{i}"); [text, text.encoding.name] }
      RUBY
      failures = CASES.zip(read).filter_map do |(what, _bytes, text), (got, encoding)|
        "#{what}: #{got.inspect} (#{encoding})" unless got == text && encoding == "ASCII-8BIT"
      end
      assert_empty failures, failures.join("\n")
    end
  end

  # A file read line by line, as the dictionary builder reads "c0.6": each line's CR LF end
  # folded, the mark dropped from the first line only.
  def test_lines_folded_one_by_one
    App.in_dir do |dir|
      File.binwrite(File.join(dir, "c0.6"), "\xEF\xBB\xBFA\r\nB\r\r\n\xEF\xBB\xBFC")
      lines = App.evaluate(dir, <<~'RUBY')
        require "text_file"
        file = TextFile.open("c0.6")
        lines = []
        TextFile.each_line(file) { |line| lines << line }
        [file.binmode?, lines, TextFile.without_byte_order_mark("\xEF\xBB\xBFA".b)]
      RUBY
      assert_equal [true, ["\xEF\xBB\xBFA\n".b, "B\r\n", "\xEF\xBB\xBFC".b], "A"], lines
    end
  end

  # [what, how to make the file so, report]. The error names the file in double quotes and is
  # reported from the script's line that asked for it, not from inside the library.
  FAILURES = [
    ["missing", ->(_path) {}, %(No such file or directory - "in.txt" (Errno::ENOENT))],
    ["a directory", ->(path) { Dir.mkdir(path) }, %(Is a directory - "in.txt" (Errno::EISDIR))],
  ].freeze

  def test_a_file_that_cannot_be_read_is_named_from_the_callers_line
    FAILURES.each do |what, make, report|
      %w[open read].each do |function|
        App.in_dir do |dir|
          make.call(File.join(dir, "in.txt"))
          code = "require 'text_file'\n\nTextFile.#{function}('in.txt')\n"
          out, err, status = App.script(dir, code)
          assert_equal ["", 1], [out, status], "#{what}, #{function}"
          assert_equal "-e:3:in `<main>': #{report}\n", err.lines.first, "#{what}, #{function}"
        end
      end
    end
  end

  def test_an_unreadable_file_is_named
    App.in_dir do |dir|
      File.chmod(0o755, dir)
      File.binwrite(File.join(dir, "in.txt"), "x")
      File.chmod(0o000, File.join(dir, "in.txt"))
      code = <<~'RUBY'
        require 'text_file'
        begin
          TextFile.read('in.txt')
        rescue SystemCallError => e
          print e.class, ': ', e.message, ' @ ', e.backtrace.first, ' cause ', e.cause.inspect
        end
      RUBY
      result = Dict.run_unprivileged(App.script_runner, code, chdir: dir)
      skip "cannot drop root privileges here" unless result
      out, err, status = result
      assert_equal 0, status, err
      assert_equal %(Errno::EACCES: Permission denied - "in.txt" @ -e:3:in `<main>' cause nil), out
    end
  end
end
