# Start-up and exit of a packed program: the exit status of each way a startup script can
# end, the console error report, the interpreter's arguments and load path, finalisation.
require_relative "launcher_support"

class LauncherStartupTest < Minitest::Test
  include LauncherSupport

  def test_unjoined_core_prints_message_one_in_the_asked_language
    japanese = "アーカイブヘッダが見つかりません。アーカイブを結合していないコアを実行しようとしている" \
               "可能性があります。\n".b
    cases = [
      [{}, MESSAGES[1]],
      [{ "LANG" => "ja_JP.UTF-8" }, japanese],
      [{ "LANG" => "C", "LC_MESSAGES" => "ja_JP.eucJP" }, japanese],
      [{ "LANG" => "ja_JP.UTF-8", "LC_ALL" => "C" }, MESSAGES[1]],
      [{ "LANG" => "ja_JP.UTF-8", "LC_ALL" => "", "LC_MESSAGES" => "" }, japanese],
      [{ "LANG" => "en_US.UTF-8", "LC_MESSAGES" => "ja" }, japanese],
      [{ "LANG" => "jp" }, MESSAGES[1]],
    ]
    cases.each do |env, expected|
      out, err, status = TQ.run(TQ.mxcore, "-e", "puts 1", env: env)
      assert_equal ["", expected.b, 1], [out, err, status], env.inspect
    end
  end

  # [script, args, stdout, stderr, status]
  STATUS_CASES = [
    ["puts 'ok'", [], "ok\n", "", 0],
    ["exit 3", [], "", "", 3],
    ["exit", [], "", "", 0],
    ["exit false", [], "", "", 1],
    ["exit! 4", [], "", "", 4],
    ["raise SystemExit.new(6, 'bye')", [], "", "", 6],
    ["exit(-1)", [], "", "", 255],
    ["abort", [], "", "", 1],
    ["return\nputs 'after'", [], "", "", 0],
    ["[1].each { return }\nputs 'after'", [], "", "", 0],
    ["def m = (return 5)\nputs m", [], "5\n", "", 0],
    ["print 'no newline'", [], "no newline", "", 0],
  ].freeze

  def test_exit_status_of_each_ending
    STATUS_CASES.each do |script, args, out, err, status|
      assert_equal [out, err, status], pack_and_run(script, *args), script
    end
  end

  # A `return` at the startup script's top level: a general program ends there as under the
  # interpreter's own front end; under the launcher's semantics the run ends abnormally.
  def test_top_level_return_under_the_launchers_semantics
    ["return\nputs 'after'", "[1].each { return }\nputs 'after'"].each do |script|
      assert_equal ["", "", 1], pack_and_run(script, options: ["--semantics", "launcher"]), script
    end
  end

  # [script, the report on stderr]
  REPORT_CASES = [
    ["x = 1\nraise 'boom'", "/__moxel__/main.rb:2:in `<main>': boom (RuntimeError)\n"],
    ["def inner = raise(ArgumentError, 'deep')\ndef outer = inner\nouter",
     "/__moxel__/main.rb:1:in `inner': deep (ArgumentError)\n\tfrom /__moxel__/main.rb:2:in `outer'\n" \
     "\tfrom /__moxel__/main.rb:3:in `<main>'\n"],
    ["raise ''", "/__moxel__/main.rb:1:in `<main>':  (RuntimeError)\n"],
    ["raise \"two\\nlines\"", "/__moxel__/main.rb:1:in `<main>': two\nlines (RuntimeError)\n"],
    ["raise '100% %s %d'", "/__moxel__/main.rb:1:in `<main>': 100% %s %d (RuntimeError)\n"],
    ["nil.upcase", "/__moxel__/main.rb:1:in `<main>': undefined method `upcase' for nil:NilClass " \
                   "(NoMethodError)\n"],
    ["def (", "/__moxel__/main.rb:1: syntax error, unexpected end-of-input\ndef (\n     ^\n (SyntaxError)\n"],
    ["break", nil],  # a SyntaxError in this interpreter: an ordinary report
    ["class E < StandardError; def backtrace = nil; end\nraise E, 'no trace'",
     "no trace (E)\n"],
    ["class E < StandardError; def backtrace = []; end\nraise E, 'empty trace'",
     "empty trace (E)\n"],
    ["class E < StandardError; def message = 42; end\nraise E",
     "/__moxel__/main.rb:2:in `<main>': 42 (E)\n"],
    ["class E < StandardError; def message = raise('again'); end\nraise E",
     "/__moxel__/main.rb:2:in `<main>':  (E)\n"],
    ["class E < StandardError; def backtrace = [:a, 'b']; end\nraise E, 'odd'",
     ":a: odd (E)\n\tfrom b\n"],
    ["raise Class.new(StandardError), 'anon'", /\A\/__moxel__\/main\.rb:1:in `<main>': anon \(#<Class:0x\h+>\)\n\z/],
    ["throw :nowhere", "/__moxel__/main.rb:1:in `throw': uncaught throw :nowhere (UncaughtThrowError)\n" \
                       "\tfrom /__moxel__/main.rb:1:in `<main>'\n"],
  ].freeze

  def test_uncaught_exception_report
    REPORT_CASES.each do |script, report|
      out, err, status = pack_and_run(script)
      assert_equal ["", 1], [out, status], script
      case report
      when nil then assert_match(/\(SyntaxError\)\n\z/, err, script)
      when Regexp then assert_match(report, err, script)
      else assert_equal report, err, script
      end
    end
  end

  def test_report_is_english_whatever_the_language
    out, err, status = pack_and_run("raise 'x'", env: { "LANG" => "ja_JP.UTF-8" })
    assert_equal ["", "/__moxel__/main.rb:1:in `<main>': x (RuntimeError)\n", 1], [out, err, status]
  end

  def test_formatted_messages_keep_a_percent_from_their_argument
    script = "begin\n  require 'no%sfile%d%n'\nrescue LoadError => e\n  puts e.message\nend"
    launcher = ["--semantics", "launcher"]
    assert_equal ["No such file to load -- no%sfile%d%n\n", "", 0],
                 pack_and_run(script, options: launcher)
    assert_equal ["ファイルが見つかりません。-- no%sfile%d%n\n".b, "", 0],
                 pack_and_run(script, options: launcher, env: { "LC_ALL" => "ja_JP.UTF-8" })
    assert_equal ["cannot load such file -- no%sfile%d%n\n", "", 0], pack_and_run(script)
  end

  def test_arguments_reach_argv_unchanged
    args = ["-e", "puts 'evil'", "-I", "/tmp", "--", "-rjson", "", "a b", "*", "ü"]
    out, err, status = pack_and_run("ARGV.each { |a| puts a.inspect }", *args,
                                    options: ["--kcode", "none"])
    assert_equal ["", 0], [err, status]
    assert_equal args.map { |a| a.b.inspect + "\n" }.join, out
  end

  def test_interpreter_environment_is_only_the_archive
    script = <<~RUBY
      p $:, $0, __FILE__, $0 == __FILE__, $PROGRAM_NAME, __LINE__
      p defined?(Gem), defined?(DidYouMean), Encoding.default_external, __ENCODING__
    RUBY
    env = { "RUBYLIB" => "/tmp/rubylib", "RUBYOPT" => "-rset -w" }
    out, err, status = pack_and_run(script, env: env, options: ["--kcode", "none"])
    assert_equal ["", 0], [err, status]
    assert_equal "[\"/__moxel__\"]\n\"/__moxel__/main.rb\"\n\"/__moxel__/main.rb\"\ntrue\n\"/__moxel__/main.rb\"\n1\n" \
                 "nil\nnil\n#<Encoding:ASCII-8BIT>\n#<Encoding:ASCII-8BIT>\n", out
  end

  # The interpreter's own set-up is complete although its option processing reads nothing
  # from the environment: methods it defines in Ruby, the encoding list, no gems.
  def test_interpreter_builtins_are_all_there
    script = <<~RUBY
      p 1.class, [65].pack("C"), "A".unpack1("C"), 1.then { |x| x + 1 }, "a".frozen?
      p Encoding::UTF_8, Encoding.find("binary"), "\xE3\x81\x82".force_encoding("UTF-8").length
      p $".grep(/gems|did_you_mean|error_highlight/)
    RUBY
    out, err, status = pack_and_run(script, env: { "RUBYOPT" => "-rset -w" })
    assert_equal ["", 0], [err, status]
    assert_equal "Integer\n\"A\"\n65\n2\nfalse\n#<Encoding:UTF-8>\n#<Encoding:ASCII-8BIT>\n1\n[]\n", out
  end

  def test_startup_entry_name_names_the_script
    Dir.mktmpdir do |dir|
      File.write(File.join(dir, "start.rb"), "p [$0, __FILE__]\nraise 'x'")
      exe = File.join(dir, "app")
      _, err, status = Packing.mxpack("-o", exe, "bin/START.rb=#{dir}/start.rb")
      assert_equal ["", 0], [err, status]
      out, err, status = TQ.run(exe)
      assert_equal ["[\"/__moxel__/bin/START.rb\", \"/__moxel__/bin/START.rb\"]\n",
                    "/__moxel__/bin/START.rb:2:in `<main>': x (RuntimeError)\n", 1], [out, err, status]
    end
  end

  def test_scripts_share_the_top_level_binding
    script = "SHARED = 5\nlocal = 1\nrequire 'second'\np [SHARED, self.to_s, $from_second]"
    out, err, status = pack_and_run(script, entries: { "second.rb" => "$from_second = [self.to_s, SHARED]" })
    assert_equal ["[5, \"main\", [\"main\", 5]]\n", "", 0], [out, err, status]
  end

  # As under the interpreter, the at-exit procedures run after the script, and the status is
  # settled after them: an exit or an error there changes it.
  def test_at_exit_runs_after_the_script_and_may_change_the_status
    cases = [
      ["at_exit { puts 'bye'; exit 7 }\nexit 3", "bye\n", "", 7],
      ["at_exit { puts 'bye'; exit 7 }", "bye\n", "", 7],
      ["at_exit { puts 'bye' }\nexit 3", "bye\n", "", 3],
      ["at_exit { puts 'second' }\nat_exit { puts 'first' }\nraise 'x'", "first\nsecond\n",
       "/__moxel__/main.rb:3:in `<main>': x (RuntimeError)\n", 1],
      ["END { puts 'end block' }\nputs 'body'", "body\nend block\n", "", 0],
    ]
    cases.each do |script, out, err, status|
      assert_equal [out, err, status], pack_and_run(script), script
    end
    # An error in an at-exit block is reported by the interpreter and fails the run.
    out, err, status = pack_and_run("at_exit { raise 'late' }\nputs 'done'")
    assert_equal ["done\n", 1], [out, status]
    assert_match(/late \(RuntimeError\)/, err)
  end

  def test_at_exit_can_still_require_archive_entries
    out, err, status = pack_and_run("at_exit { require 'late'; puts late_value }",
                                    entries: { "late.rb" => "def late_value = 'from archive'" })
    assert_equal ["from archive\n", "", 0], [out, err, status]
  end

  def test_finalisation_closes_files_and_runs_finalisers
    Dir.mktmpdir do |dir|
      script = <<~RUBY
        f = File.open("kept.txt", "w")
        f.write("unflushed data")
        ObjectSpace.define_finalizer(Object.new, proc { $stderr.print "finalised" })
        $stdout.sync = false
        print "buffered"
      RUBY
      exe = TQ.pack(dir, script)
      out, err, status = TQ.run(exe, chdir: dir)
      assert_equal ["buffered", "finalised", 0], [out, err, status]
      assert_equal "unflushed data", File.binread(File.join(dir, "kept.txt"))
    end
  end
end
