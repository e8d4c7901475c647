# Traced programs keep their own layout (bin/ and lib/ alike, data read beside them), leave
# what they take from the working directory on the disk, get the libraries their string-literal
# requires name although the run never took them, and find themselves through RbConfig.ruby.
require_relative "packing_support"

class PackerLayoutTest < Minitest::Test
  UTF8 = { "LANG" => "C.UTF-8" }.freeze

  def setup
    @dir = Dir.mktmpdir("tq-layout")
    @exe = File.join(@dir, "packed")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  def write(name, text)
    path = File.join(@dir, name)
    FileUtils.mkdir_p(File.dirname(path))
    File.write(path, text)
    path
  end

  def mxpack(*args, chdir:, env: {}) = Packing.mxpack(*args, chdir: chdir, env: UTF8.merge(env))
  def ruby(*args, chdir:) = TQ.run("ruby", *args, chdir: chdir, env: UTF8)
  def packed(*args, chdir:) = TQ.run(@exe, *args, chdir: chdir, env: UTF8)
  def dir(name) = File.join(@dir, name).tap { |path| FileUtils.mkdir_p(path) }

  # name => [kind, origin] of a pack's entries, from its listing (after the traced run's output).
  def plan(*args, chdir:, env: {})
    out, err, status = mxpack("--list", *args, chdir: chdir, env: env)
    assert_equal 0, status, err
    out.lines.grep(/\t/).to_h do |line|
      entry, source = line.chomp.split("\t")
      _id, kind, _size, name = entry.split(" ", 4)
      [name, [kind.to_i, source[/\(([^()]*)\)\z/, 1]]]
    end
  end

  def write_tool
    write("tool/bin/tool", <<~'RUBY')
      #!/usr/bin/env ruby
      $LOAD_PATH.unshift(File.expand_path("../lib", __dir__))
      require "tool"
      puts Tool.report(File.read(ARGV.fetch(0))) if __FILE__ == $0
      puts [__FILE__ == $0, File.basename($0), File.basename(__dir__)].inspect
    RUBY
    write("tool/lib/tool.rb", <<~'RUBY')
      require_relative "tool/words"
      module Tool
        VERSION = File.read(File.expand_path("../VERSION", __dir__)).strip
        LINE = File.open(File.join(__dir__, "../templates/line.txt"), "r:UTF-8", &:read)
        File.open(IO::NULL, mode: "w") { |null| null << LINE }  # a write is no read
        def self.report(text) = format(LINE, VERSION, Words.count(text))
      end
    RUBY
    write("tool/lib/tool/words.rb", "module Tool\n  module Words\n    def self.count(text) = text.split.size\n  end\nend\n")
    write("tool/VERSION", "1.4.2\n")
    write("tool/templates/line.txt", "tool %s: %d words\n")
    write("tool/README", "never read\n")
  end

  # A suite laid out as the interpreter's own: tests in test/csv/ and test/ruby/, helpers in
  # test/lib/ (also on RUBYLIB), the library under test two levels up. Files reached relative to
  # each other keep their places: test/lib becomes a load-path entry inside the tree, not a
  # second copy at its root, and what __dir__-based paths and globs find there is packed.
  def test_files_keep_their_relative_places
    write("src/test/lib/with_ofs.rb", "OFS = 'lib'\n")
    write("src/test/lib/envhelp.rb", "ENVHELP = 'by require'\n")
    write("src/test/ruby/ut_eof.rb", "UT = 'ut'\n")
    write("src/lib/a.rb", "")
    write("src/lib/net/b.rb", "")
    write("src/test/csv/helper.rb", "require_relative '../lib/with_ofs'\nrequire_relative '../ruby/ut_eof'\n")
    write("src/test/csv/t.rb", <<~'RUBY')
      require_relative "helper"
      require "envhelp"
      p [OFS, UT, ENVHELP]
      lib = File.expand_path("../../lib", __dir__)
      p Dir.glob(File.join(lib, "**/*.rb")).map { |path| path.delete_prefix("#{lib}/") }.sort
      p $LOADED_FEATURES.grep(/with_ofs/).map { |path| File.basename(File.dirname(path)) }
    RUBY
    env = { "RUBYLIB" => File.join(@dir, "src/test/lib") }
    src = File.join(@dir, "src")
    expected = TQ.run("ruby", "test/csv/t.rb", chdir: src, env: UTF8.merge(env))
    assert_equal ["[\"lib\", \"ut\", \"by require\"]\n[\"a.rb\", \"net/b.rb\"]\n[\"lib\"]\n", "", 0],
                 expected
    out, err, status = mxpack("-o", @exe, "--trace", "--", "test/csv/t.rb", chdir: src, env: env)
    assert_equal [expected[0], "", 0], [out, err, status]
    names = plan("--trace", "--", "test/csv/t.rb", chdir: src, env: env)
    assert_equal [1, "trace"], names["test/lib/with_ofs.rb"]
    assert_equal [4, "load path"], names["test/lib"]
    assert_nil names["with_ofs.rb"], "no second copy at the root"
    assert_equal [1, "glob"], names["lib/net/b.rb"]
    assert_equal expected, packed(chdir: dir("elsewhere"))
  end

  def test_bin_and_lib_program_keeps_its_layout
    write_tool
    @exe = File.join(dir("out"), "tool")  # packed as its user knows it, so $0 says "tool" too
    work = dir("work")
    write("work/in.txt", "one two three\n")
    out, err, status = mxpack("-o", @exe, "--trace", "--", "../tool/bin/tool", "in.txt", chdir: work)
    assert_equal ["tool 1.4.2: 3 words\n[true, \"tool\", \"bin\"]\n", 0], [out, status]
    assert_equal "mxpack: note: '#{work}/in.txt' was read from the working directory: not " \
                 "packed, the program reads it from the disk at run time\n", err

    elsewhere = dir("elsewhere")
    write("elsewhere/other.txt", "a b c d e\n")
    expected = ruby(File.join(@dir, "tool/bin/tool"), "other.txt", chdir: elsewhere)
    assert_equal "tool 1.4.2: 5 words\n[true, \"tool\", \"bin\"]\n", expected[0]
    assert_equal expected, packed("other.txt", chdir: elsewhere)

    entries = plan("--trace", "--", "../tool/bin/tool", "in.txt", chdir: work)
    assert_equal "bin/tool", entries.keys.first
    assert_equal({ "bin/tool" => [1, "trace"], "lib/tool.rb" => [1, "trace"],
                   "lib/tool/words.rb" => [1, "trace"], "VERSION" => [3, "read"],
                   "templates/line.txt" => [3, "read"], "lib" => [4, "load path"] },
                 entries.select { |name, _| !name.end_with?(".rb") || name.start_with?("lib/") })
  end

  # The script's directory is no limit: a file the program requires from beside it widens the
  # program's directory, so require_relative finds it as on the disk.
  def test_required_files_beside_the_script_directory
    write("prog/scripts/run.rb", "require_relative '../shared/util'\nputs Util.name, __dir__.end_with?('/scripts')\n")
    write("prog/shared/util.rb", "module Util; end\n")
    prog = File.join(@dir, "prog")
    out, err, status = mxpack("-o", @exe, "--trace", "--", "scripts/run.rb", chdir: prog)
    assert_equal ["Util\ntrue\n", "", 0], [out, err, status]
    assert_equal ["Util\ntrue\n", "", 0], packed(chdir: @dir)
  end

  def write_runner
    write("runner/bin/run", <<~'RUBY')
      TASKS = {}
      def task(name, &block) = TASKS[name] = block
      settings = File.join(ENV.fetch("RUN_SETTINGS"), "settings.rb")
      load settings if File.file?(settings)
      load "Tasks.rb"
      puts File.read("notes.txt") if File.file?("notes.txt")
      ARGV.each { |name| TASKS.fetch(name).call }
    RUBY
    write("settings/settings.rb", "SETTING = :from_settings\n")
  end

  # What the program loads or reads from its working directory, or loads from elsewhere by an
  # absolute path, stays on the disk: the packed program takes the working directory's.
  def test_task_runner_reads_its_tasks_from_the_working_directory
    write_runner
    project = dir("project")
    write("project/Tasks.rb", "task('build') { puts 'building', SETTING }\n")
    write("project/notes.txt", "traced notes\n")
    env = { "RUN_SETTINGS" => File.join(@dir, "settings") }
    out, err, status = mxpack("-o", @exe, "--trace", "--", "../runner/bin/run", "build",
                              chdir: project, env: env)
    assert_equal ["traced notes\nbuilding\nfrom_settings\n", 0], [out, status]
    assert_equal ["mxpack: note: '#{@dir}/settings/settings.rb' lies outside the program's " \
                  "directory '#{@dir}/runner/bin' and the load path: not packed, the program " \
                  "loads it from the disk at run time",
                  "mxpack: note: '#{project}/notes.txt' was read from the working directory: " \
                  "not packed, the program reads it from the disk at run time",
                  "mxpack: note: '#{project}/Tasks.rb' was loaded from the working directory: " \
                  "not packed, the program loads it from the disk at run time"], err.lines.map(&:chomp)
    names = plan("--trace", "--", "../runner/bin/run", "build", chdir: project, env: env).keys
    assert_empty names.grep(/Tasks|notes|settings/)

    other = dir("other")
    write("other/Tasks.rb", "task('test') { puts 'testing' }\ntask('build') { puts 'other', SETTING }\n")
    File.write(File.join(@dir, "settings/settings.rb"), "SETTING = :changed\n")
    expected = TQ.run("ruby", File.join(@dir, "runner/bin/run"), "test", "build", chdir: other,
                      env: UTF8.merge(env))
    assert_equal ["testing\nother\nchanged\n", "", 0], expected
    assert_equal expected, TQ.run(@exe, "test", "build", chdir: other, env: UTF8.merge(env))
  end

  LAZY = <<~'RUBY'
    # require "commented_out"
    name = "dynamic_name"
    require name if ARGV.include?("never")
    TEXT = <<~T
      require "in_heredoc"
    T
    QUOTED = 'require "in_string"'
    def later(words)
      require "set"
      require_relative "lib/counting"
      Set.new(words).size * Counting::FACTOR
    end
    def never
      require "no_such_library_here"
      require_relative "lib/no_such_sibling"
      require "yaml"
      require "prime"
    end
    puts ARGV.first == "later" ? later(ARGV.drop(1)) : "now"
  RUBY

  # A require in a method the traced run never called still finds its library; a literal name
  # that finds nothing is a warning with its file and line, and nothing else is.
  def test_requires_that_the_run_never_reached
    prog = dir("lazy")
    write("lazy/main.rb", LAZY)
    write("lazy/lib/counting.rb", "module Counting\n  FACTOR = 10\nend\n")
    out, err, status = mxpack("-o", @exe, "--trace", "--", "main.rb", chdir: prog)
    assert_equal ["now\n", 0], [out, status]
    assert_equal ["mxpack: warning: #{prog}/main.rb:14: 'no_such_library_here' is required " \
                  "there but not found: not packed",
                  "mxpack: warning: #{prog}/main.rb:15: 'lib/no_such_sibling' is required " \
                  "there but not found: not packed",
                  "mxpack: warning: #{prog}/main.rb:17: 'prime' is required there but not " \
                  "found: not packed (gem prime has it: --gem prime)"], err.lines.map(&:chomp)
    # Doing what the warning says: the gem goes in, and the warning goes.
    out, err, status = mxpack("-o", @exe, "--trace", "--gem", "prime", "--", "main.rb", chdir: prog)
    assert_equal ["now\n", 0], [out, status]
    assert_equal 2, err.lines.size, err
    refute_match(/prime/, err)

    entries = plan("--trace", "--", "main.rb", chdir: prog)
    assert_equal [1, "required"], entries["set.rb"]
    assert_equal [1, "required"], entries["lib/counting.rb"]
    assert_equal [1, "required"], entries["yaml.rb"]
    assert_equal [1, "required"], entries["psych.rb"], "followed through the standard library"

    args = %w[later a b a c]
    assert_equal ["30\n", "", 0], ruby("main.rb", *args, chdir: prog)
    assert_equal ["30\n", "", 0], packed(*args, chdir: @dir)
  end

  # RbConfig.ruby names the packed executable as the interpreter: the program's child runs the
  # program's own file as ruby does.
  def test_rbconfig_ruby_names_the_executable
    prog = dir("self")
    write("self/main.rb", <<~'RUBY')
      require "rbconfig"
      if ARGV.last == "child"
        puts "child #{File.basename(__FILE__)}"
      else
        puts RbConfig.ruby
        p RbConfig::CONFIG.values_at("bindir", "ruby_install_name", "RUBY_INSTALL_NAME", "EXEEXT")
        print IO.popen([RbConfig.ruby, __FILE__, "child"], &:read)
      end
    RUBY
    out, err, status = mxpack("-o", @exe, "--trace", "--", "main.rb", chdir: prog)
    assert_equal ["", 0], [err, status]
    assert_equal RbConfig.ruby, out.lines.first.chomp
    assert_equal "child main.rb\n", out.lines.last
    # The startup script runs under the name the program is packed as, and so does its child.
    real = File.realpath(@exe)
    bindir = File.join(File.dirname(real), ".")
    assert_equal ["#{File.join(bindir, 'packed')}\n#{[bindir, 'packed', 'packed', ''].inspect}\n" \
                  "child packed\n", "", 0],
                 TQ.run_contained(@exe, chdir: @dir, env: UTF8)
  end

  # Each refusal says what to do, and doing it packs.
  def test_refusals_name_what_works
    prog = dir("refused")
    write("refused/main.rb", "require 'x'\nputs :ok\n")
    write("refused/lib/x.rb", "")
    write("refused/other/x.rb", "")
    write("preload/pre.rb", "PRE = 1\n")
    pre = File.join(@dir, "preload/pre.rb")
    cases = [
      # a file the interpreter loaded before the script, from outside every root
      [["--trace", "--", "main.rb"], { "RUBYOPT" => "-r#{pre} -Ilib" },
       /'#{pre}' lies outside the program's directory '#{prog}', the load path and every gem: add it by name \(NAME=PATH\)/,
       ["--trace", "pre.rb=#{pre}", "--", "main.rb"]],
      [["--trace", "--add", "other/x.rb=lib/x.rb", "--", "main.rb"], { "RUBYLIB" => "lib" },
       /entry 'lib\/x.rb' would come from both .*: name one of them otherwise \(NAME=PATH or --add SRC=NAME\)/,
       ["--trace", "--add", "other/x.rb=other/x.rb", "--", "main.rb"]],
    ]
    cases.each do |args, env, message, remedy|
      out, err, status = mxpack("-o", @exe, *args, chdir: prog, env: env)
      assert_equal 1, status, args.inspect
      assert_match message, err, args.inspect
      refute File.exist?(@exe)
      out, err, status = mxpack("-o", @exe, *remedy, chdir: prog, env: env)
      assert_equal ["ok\n", "", 0], [out, err, status], remedy.inspect
      assert_equal ["ok\n", "", 0], packed(chdir: @dir)
      File.delete(@exe)
    end
  end
end
