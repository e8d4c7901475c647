# require resolved against the archive: candidate names, exact names, recording in $", where
# script entries run, and the same resolution reached from native code.
require_relative "module_support"

class RequireArchiveTest < Minitest::Test
  include ModSupport

  # The launcher's own require, with its texts and recording, under the launcher's semantics.
  def run_program(startup, entries = {}, **options, &block)
    super(startup, entries, semantics: "launcher", **options, &block)
  end

  # Each row: requested names in order, the entries packed, and the results, outputs and
  # recorded features expected (recorded under their paths in the archive tree).
  CANDIDATE_CASES = [
    ["second candidate, recorded once", %w[English English.rb English],
     { "English.rb" => "puts 'E'" }, [true, false, false], "E\n", ["English.rb"]],
    ["first candidate wins over .rb", %w[x x.rb],
     { "x" => "puts 'bare'", "x.rb" => "puts 'rb'" }, [true, true], "bare\nrb\n", %w[x x.rb]],
    [".rb is appended to a name that has one", %w[y.rb],
     { "y.rb.rb" => "puts 'double'" }, [true], "double\n", ["y.rb.rb"]],
    ["fourth candidate", %w[z],
     { "z.dll" => "puts 'dll script'" }, [true], "dll script\n", ["z.dll"]],
    ["directory part is part of the name", %w[amrita/accel amrita_accel],
     { "amrita/accel.rb" => "puts 'dir'", "amrita_accel.rb" => "puts 'flat'" },
     [true, true], "dir\nflat\n", %w[amrita/accel.rb amrita_accel.rb]],
    ["size-0 entry is recorded, runs nothing", %w[empty empty.rb],
     { "empty.rb" => "" }, [true, false], "", ["empty.rb"]],
  ].freeze

  def test_candidate_names_and_recording
    CANDIDATE_CASES.each do |label, names, entries, results, output, features|
      startup = <<~RUBY
        before = $".dup
        r = #{names.inspect}.map { |n| require n }
        STDOUT.puts "results=" + r.inspect
        STDOUT.puts "features=" + ($" - before).inspect
      RUBY
      out = run_ok(startup, entries)
      expected = "#{output}results=#{results.inspect}\nfeatures=#{features.inspect}\n"
      assert_equal expected, out, label
    end
  end

  # A kind word other than script or module: recorded, true, nothing run.
  def test_entries_of_other_kinds_are_recorded_without_running
    Dir.mktmpdir("tqkind") do |dir|
      exe = pack(dir, 'p require("odd"), require("odd.rb"), $".include?("odd.rb")',
                 { "odd.rb" => "puts 'odd ran'", "zero.so" => "not run either" },
                 semantics: "launcher")
      set_entry_kind(exe, "odd.rb", 7)
      out, err, status = TQ.run(exe, chdir: dir)
      assert_equal ["true\nfalse\ntrue\n", "", 0], [out, err, status]
      set_entry_kind(exe, "odd.rb", 0)
      assert_equal ["true\nfalse\ntrue\n", "", 0], TQ.run(exe, chdir: dir)
    end
  end

  def test_names_are_case_sensitive_and_missing_ones_raise_message_8
    out = run_ok(<<~'RUBY', { "English.rb" => "puts 'E'" })
      ["english", "ENGLISH.rb", "a%sb%d", "amrita/English"].each do |n|
        begin
          require n
          puts "loaded #{n}"
        rescue LoadError => e
          puts "LoadError: #{e.message}"
        end
      end
      p $".grep(/nglish/i)
    RUBY
    assert_equal <<~TEXT, out
      LoadError: No such file to load -- english
      LoadError: No such file to load -- ENGLISH.rb
      LoadError: No such file to load -- a%sb%d
      LoadError: No such file to load -- amrita/English
      []
    TEXT
  end

  def test_messages_follow_the_language_of_the_environment
    startup = 'begin; require "nothere"; rescue LoadError => e; puts e.message; end'
    out = run_ok(startup, env: { "LANG" => "ja_JP.UTF-8" })
    assert_equal "ファイルが見つかりません。-- nothere\n".b, out
  end

  # Japanese messages are UTF-8 text: a UTF-8 program can join them with its own strings.
  def test_japanese_messages_are_utf8_text
    script = <<~'RUBY'
      [-> { require "nothere" }, -> { require "pe" }, -> { Moxel.loadcursor(1) }].each do |failing|
        failing.call
      rescue LoadError, RuntimeError => e
        text = "エラー: " + e.message
        puts [e.message.encoding, text.valid_encoding?, text].join(" ")
      end
    RUBY
    Dir.mktmpdir("tqja") do |dir|
      exe = TQ.pack(dir, script, { "pe.so" => pe_image(import: false) },
                    options: ["--kcode", "utf8", "--semantics", "launcher"])
      out, err, status = TQ.run(exe, chdir: dir, env: { "LANG" => "ja_JP.UTF-8" })
      assert_equal ["", 0], [err, status]
      assert_equal <<~TEXT, out.force_encoding(Encoding::UTF_8)
        UTF-8 true エラー: ファイルが見つかりません。-- nothere
        UTF-8 true エラー: インポートテーブルの修正に失敗しました。
        UTF-8 true エラー: カーソルリソースの読み込みに失敗しました。-- Error.2
      TEXT
    end
  end

  def test_archive_entry_shadows_a_file_on_the_disk
    out = run_ok('p require("lib.rb"), require("lib")', { "lib.rb" => "puts 'archive'" },
                 files: { "lib.rb" => "puts 'disk'" })
    assert_equal "archive\ntrue\nfalse\n", out
  end

  def test_script_entry_runs_in_the_top_level_binding_under_its_name
    out = run_ok(<<~'RUBY', { "peek.rb" => "puts shared\nputs __FILE__\nadded = 2\ndef helper = :h\n" })
      shared = "startup local"
      require "peek"
      p eval("added", TOPLEVEL_BINDING), helper, self.to_s
    RUBY
    assert_equal "startup local\npeek.rb\n2\n:h\n\"main\"\n", out
  end

  def test_error_in_a_script_entry_names_the_entry_and_keeps_it_recorded
    out = run_ok(<<~'RUBY', { "boom.rb" => "x = 1\nraise ArgumentError, 'boom'\n" })
      begin
        require "boom"
      rescue ArgumentError => e
        puts e.message, e.backtrace.first[/\A[^:]+:\d+/]
      end
      p $".include?("boom.rb"), require("boom")
    RUBY
    assert_equal "boom\nboom.rb:2\ntrue\nfalse\n", out
  end

  def test_self_requiring_and_cyclic_scripts_get_false_inside
    entries = {
      "selfreq.rb" => "$inner = require 'selfreq'\n",
      "a.rb" => "$log << :a_start\n$log << require('b')\n$log << :a_end\n",
      "b.rb" => "$log << :b_start\n$log << require('a')\n$log << :b_end\n",
    }
    out = run_ok(<<~'RUBY', entries)
      $log = []
      p require("selfreq"), $inner
      p require("a"), $log
    RUBY
    assert_equal "true\nfalse\ntrue\n[:a_start, :b_start, false, :b_end, true, :a_end]\n", out
  end

  def test_feature_removed_from_the_list_loads_again
    out = run_ok(<<~'RUBY', { "count.rb" => "$n = ($n || 0) + 1\n" })
      require "count"
      $".delete("count.rb")
      p require("count"), $n, $".count("count.rb")
    RUBY
    assert_equal "true\n2\n1\n", out
  end

  def test_non_string_names_raise_type_error
    out = run_ok(<<~'RUBY')
      [nil, 1, :sym, ["a"]].each do |v|
        begin
          require v
        rescue TypeError => e
          puts e.message
        end
      end
    RUBY
    assert_equal <<~TEXT, out
      wrong argument type nil (expected String)
      wrong argument type Integer (expected String)
      wrong argument type Symbol (expected String)
      wrong argument type Array (expected String)
    TEXT
  end

  def test_at_exit_handlers_still_require_from_the_archive
    out = run_ok('at_exit { p require("late") }', { "late.rb" => "puts 'late ran'" })
    assert_equal "late ran\ntrue\n", out
  end

  # Native code: rb_require and rb_f_require (bound to the launcher's by the rewriting) and the
  # launcher's mx_require export resolve through the archive; the receiver is ignored.
  def test_native_requires_go_through_the_archive
    entries = {
      "natreq.so" => { file: fixture("natreq.so") },
      "getoptlong.rb" => "puts 'archived getoptlong'",
      "other.rb" => "puts 'other'",
      "third.rb" => "puts 'third'",
    }
    out = run_ok(<<~'RUBY', entries)
      require "natreq"
      p NatReq.require("getoptlong"), NatReq.require("getoptlong.rb")
      p NatReq.f_require(Object.new, "other"), NatReq.f_require(nil, "other.rb")
      p NatReq.mx_require("third"), NatReq.mx_require("third")
      begin
        NatReq.require("nowhere")
      rescue LoadError => e
        puts e.message
      end
      begin
        NatReq.f_require(nil, 42)
      rescue TypeError => e
        puts "TypeError"
      end
      p $".grep(/getoptlong|other|third/)
    RUBY
    assert_equal <<~TEXT, out
      archived getoptlong
      true
      false
      other
      true
      false
      third
      true
      false
      No such file to load -- nowhere
      TypeError
      ["getoptlong.rb", "other.rb", "third.rb"]
    TEXT
  end

  # Initialisation functions that require a companion that exists only in the archive.
  def test_init_functions_require_through_the_archive
    entries = {
      "initreq.so" => { file: fixture("initreq.so") },
      "initfreq.so" => { file: fixture("initfreq.so") },
      "initreq_helper.rb" => "puts 'helper one from the archive'",
      "initfreq_helper.rb" => "puts 'helper two from the archive'",
    }
    out = run_ok(<<~'RUBY', entries)
      p require("initreq"), $initreq_results
      p require("initfreq"), $initfreq_results
    RUBY
    assert_equal <<~TEXT, out
      helper one from the archive
      true
      [true, false]
      helper two from the archive
      true
      [true, false]
    TEXT
  end

  # The extensions linked into the executable load their Ruby companions with the interpreter's
  # rb_require (json's parser needs json/common, String#unicode_normalize its tables): those
  # calls look in the archive first too, so the machine's library files packed are enough.
  def test_linked_in_extensions_require_from_the_archive
    library = "/usr/lib/ruby/3.1.0"
    names = %w[json.rb json/version.rb json/common.rb json/generic_object.rb json/ext.rb ostruct.rb
               unicode_normalize/normalize.rb unicode_normalize/tables.rb]
    skip "no Ruby library directory here" unless names.all? { |n| File.file?(File.join(library, n)) }
    entries = names.to_h { |n| [n, File.binread(File.join(library, n))] }
    out = run_ok(<<~'RUBY', entries)
      require "json"
      puts JSON.generate({ "a" => [1, nil] }), JSON.parse('{"b": 2}')["b"]
      p "e\u0301".unicode_normalize(:nfc) == "\u00e9", $".grep(/common|tables/)
    RUBY
    assert_equal "{\"a\":[1,null]}\n2\ntrue\n" \
                 "[\"json/common.rb\", \"unicode_normalize/tables.rb\"]\n", out
  end
end
