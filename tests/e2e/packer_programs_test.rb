# Real programs packed in one command and run in a chroot that holds only glibc's files: each
# prints what the machine's ruby prints for the same input. And the ways packing them fails:
# a failing traced run, collisions, gems that are not installed, files outside every root.
require_relative "packing_support"
require_relative "chroot_support"

class PackerProgramsTest < Minitest::Test
  include PackingSupport
  include ChrootSupport

  FIXTURES = File.join(TQ::SOURCE_DIR, "tests", "fixtures", "programs")

  # A fresh copy of the fixture program `name`; returns its directory.
  def program(name)
    FileUtils.cp_r(File.join(FIXTURES, name), File.join(@dir, name))
    File.join(@dir, name)
  end

  # Packs with `args` in `dir`, checks that the traced run printed what the program prints, that
  # mxpack said `notes` and that nothing but the executable was written. Returns its path.
  def pack(dir, *args, expected_output: nil, notes: "")
    before = Dir.glob("**/*", File::FNM_DOTMATCH, base: dir).sort
    exe = File.join(@dir, "packed")
    out, err, status = mxpack("-o", exe, *args, chdir: dir)
    assert_equal [notes, 0], [err, status], "mxpack #{args.join(' ')}"
    assert_equal expected_output, out if expected_output
    assert_equal before, Dir.glob("**/*", File::FNM_DOTMATCH, base: dir).sort
    assert_empty Dir.children(@tmp)
    exe
  end

  def ruby(dir, *args) = TQ.run("ruby", *args, chdir: dir, env: UTF8)

  def only_glibc_and_ruby?(path)
    out, = TQ.run("readelf", "-d", path)
    out.scan(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/).flatten.none? { |name| name =~ /san/ }
  end

  # Runs the executable in a chroot with `inputs` ({name => path}) beside it; in a sanitizer
  # build, in a directory that holds only them.
  def run_alone(exe, *args, inputs: {})
    files = inputs.merge("app" => exe)
    unless only_glibc?(exe)
      return Dir.mktmpdir("tq-alone") do |dir|
        files.each { |name, path| FileUtils.cp(path, File.join(dir, name)) }
        TQ.run(File.join(dir, "app"), *args, chdir: dir, env: UTF8)
      end
    end
    skip "needs root and unshare for a chroot" unless chroot_available?
    with_root(files) do |root|
      result = run_in_root(root, "app", *args, env: UTF8)
      assert_empty Dir.children(File.join(root, "tmp"))
      result
    end
  end

  def listing(exe) = mxpack("--list", exe, chdir: @dir)[0]

  def test_multi_file_program
    dir = program("multi")
    expected = ruby(dir, "main.rb")
    assert_equal 0, expected[2], expected[1]
    exe = pack(dir, "--trace", "--add", "data", "--add", "extra", "--", "main.rb",
               expected_output: expected[0])
    assert_equal expected, run_alone(exe)
    assert_equal expected, TQ.run(exe, chdir: @tmp, env: UTF8)

    entries = listing(exe).lines.to_h { |l| l.split(" ", 4).values_at(3, 1) }.transform_keys(&:chomp)
    assert_equal({ "packed" => "1", "lib/app/core.rb" => "1", "lib/app/words.rb" => "1",
                   "lib/app/version.rb" => "1", "lib/app/lazy.rb" => "1",
                   "lib/app/plugin.rb" => "1", "data/words.txt" => "3", "extra/a.txt" => "3",
                   "extra/deep/notes.txt" => "3", "lib" => "4" },
                 entries.slice(*%w[packed lib/app/core.rb lib/app/words.rb lib/app/version.rb
                                   lib/app/lazy.rb lib/app/plugin.rb data/words.txt extra/a.txt
                                   extra/deep/notes.txt lib]))
    # The gem machinery stays out; what the interpreter loaded before the script comes in.
    assert_empty entries.keys.grep(%r{\A(rubygems|did_you_mean|error_highlight)[/.]})
    assert_includes entries.keys, "rbconfig.rb"
  end

  def test_standard_library_script
    dir = program("stdlib")
    expected = ruby(dir, "tool.rb", "-n", "2", "in.csv")
    assert_equal 0, expected[2], expected[1]
    exe = pack(dir, "--trace", "--", "tool.rb", "-n", "2", "in.csv", expected_output: expected[0],
               notes: "mxpack: note: '#{dir}/in.csv' was read from the working directory: not " \
                      "packed, the program reads it from the disk at run time\n")
    assert_equal expected, run_alone(exe, "-n", "2", "in.csv",
                                     inputs: { "in.csv" => File.join(dir, "in.csv") })
    names = listing(exe).lines.map { |l| l.split(" ", 4)[3].chomp }
    assert_includes names, "psych/syntax_error.rb"
    assert_includes names, "csv/parser.rb"
    # Linked into the launcher, never packed.
    assert_empty names.grep(/\.so\z/)
  end

  NATIVE = File.join(TQ::BUILD_DIR, "fixtures", "ext_modules", "debian", "natreq.so")

  # An extension module of the program's own, built against Debian's interpreter, goes in as a
  # module and loads from the archive.
  def test_program_with_its_own_extension_module
    skip "#{NATIVE} is not built" unless File.exist?(NATIVE)
    # The machine's ruby cannot load a module that brings a sanitizer's runtime.
    skip "#{NATIVE} is a sanitizer build's" unless only_glibc_and_ruby?(NATIVE)
    dir = File.join(@dir, "native")
    FileUtils.mkdir_p(File.join(dir, "lib"))
    FileUtils.cp(NATIVE, File.join(dir, "lib"))
    File.write(File.join(dir, "main.rb"), "require_relative 'lib/natreq'\np NatReq.require('set'), Set.name\n")
    expected = ruby(dir, "main.rb")
    assert_equal ["true\n\"Set\"\n", "", 0], expected
    exe = pack(dir, "--trace", "--", "main.rb", expected_output: expected[0])
    assert_includes listing(exe).lines, "2 2 #{File.size(NATIVE)} lib/natreq.so\n"
    assert_equal expected, run_alone(exe)
  end

  KRAMDOWN = "/usr/bin/kramdown"

  def test_kramdown_with_highlighting
    skip "#{KRAMDOWN} is not installed (scripts/install-deps.sh test)" unless File.exist?(KRAMDOWN)
    dir = program("markdown")
    expected = ruby(dir, KRAMDOWN, "doc.md")
    assert_equal 0, expected[2], expected[1]
    assert_match %r{<span class="k">def</span>}, expected[0], "rouge highlights the block"
    exe = pack(dir, "--trace", "--gem", "kramdown", "--", KRAMDOWN, "doc.md",
               expected_output: expected[0])
    assert_equal expected, run_alone(exe, "doc.md", inputs: { "doc.md" => File.join(dir, "doc.md") })

    lines = listing(exe).lines
    # The startup script runs under the name the program is packed as.
    assert_equal "1 1 #{File.size(KRAMDOWN)} packed\n", lines.first
    # RubyGems activates the gems from their gemspecs, as under ruby, and puts their
    # directories on the load path then: the tree has no load-path entries of its own for them.
    names = lines.map { |l| l.split(" ", 4)[3].chomp }
    assert names.any? { |name| name =~ %r{\Aspecifications/kramdown-[\d.]+\.gemspec\z} }
    assert names.any? { |name| name =~ %r{\Aspecifications/rouge-[\d.]+\.gemspec\z} }
    dirs = lines.filter_map { |l| l.split(" ", 4)[3].chomp if l.split[1] == "4" }
    assert_empty dirs.grep(%r{\Agems/})
    # --gem brings the whole gem, the files no run loaded included.
    assert lines.any? { |l| l =~ %r{ gems/kramdown-[\d.]+/lib/kramdown/converter/latex\.rb$} }
  end

  # --list with packing inputs: every entry with its source and origin; nothing is written.
  def test_list_shows_sources_and_writes_nothing
    dir = program("multi")
    out, err, status = mxpack("--list", "--trace", "--add", "data", "--add", "extra",
                              "notes/words=data/words.txt", "--", "main.rb", chdir: dir)
    assert_equal ["", 0], [err, status]
    rows = out.lines.grep(/\t/)
    assert_equal "1 1 #{File.size(File.join(dir, 'main.rb'))} main.rb\t#{dir}/main.rb (trace)\n",
                 rows.first
    assert_includes rows, "2 3 11 data/words.txt\t#{dir}/data/words.txt (--add)\n"
    assert rows.any? { |r| r.end_with?(" 1 11 notes/words\t#{dir}/data/words.txt (command line)\n") }
    assert rows.any? { |r| r.start_with?("#{rows.size} 4 0 lib\t#{dir}/lib (load path)") }, rows.last
    refute File.exist?(File.join(dir, "main"))
    assert_empty Dir.children(@tmp)

    # A default gem lives in the standard library: its files by their library paths, the
    # extensions linked into the launcher left out.
    out, err, status = mxpack("--list", "--gem", "csv", "--gem", "json", "main.rb", chdir: dir)
    assert_equal ["", 0], [err, status]
    assert_match %r{^\d+ 1 \d+ csv/parser\.rb\t\S+/csv/parser\.rb \(gem csv-[\d.]+\)$}, out
    assert_match %r{^\d+ 1 \d+ json/common\.rb\t}, out
    refute_match(/\.so\t/, out)
  end

  # A directory added as data: files by their paths below it, links followed, a link back up
  # read once, a dangling link refused.
  # Links inside an added tree are followed; one back up or to nothing is skipped with a note
  # (packer_edges_test has the whole rule).
  def test_added_tree_follows_links_inside_it
    dir = File.join(@dir, "add")
    write(dir, "main.rb", "puts Dir.glob('**/*', base: File.join(__dir__, 'tree')).sort, " \
                          "File.read(File.join(__dir__, 'tree/link.txt'))\n")
    write(dir, "tree/a.txt", "text\n")
    write(dir, "tree/sub/b.txt", "")
    File.symlink("a.txt", File.join(dir, "tree/link.txt"))
    exe = pack(dir, "--add", "tree", "main.rb")
    assert_equal ["a.txt\nlink.txt\nsub\nsub/b.txt\ntext\n", "", 0], TQ.run(exe, env: UTF8)
    File.symlink("..", File.join(dir, "tree/sub/up"))
    File.symlink("missing", File.join(dir, "tree/dangling"))
    out, err, status = mxpack("-o", exe, "--add", "tree", "main.rb", chdir: dir)
    assert_equal ["", 0], [out, status]
    assert_equal "mxpack: note: skipped 'tree/dangling': a link that leads nowhere\n" \
                 "mxpack: note: skipped 'tree/sub/up': a link back to a directory it lies in\n", err
    assert_equal ["a.txt\nlink.txt\nsub\nsub/b.txt\ntext\n", "", 0], TQ.run(exe, env: UTF8)
  end

  # The interpreter records a file by its real path: a load-path directory that is a link, and
  # a script run through a link, still give a program that finds its files.
  def test_linked_directories_and_script
    dir = File.join(@dir, "linked")
    write(dir, "real_lib/a.rb", "A = :a\n")
    write(dir, "app/real.rb", "$LOAD_PATH.unshift(File.join(__dir__, 'lib'))\nrequire 'a'\n" \
                              "require_relative 'b'\np A, B, File.read(File.join(__dir__, 'c.txt'))\n")
    write(dir, "app/b.rb", "B = :b\n")
    write(dir, "app/c.txt", "c")
    File.symlink("../real_lib", File.join(dir, "app/lib"))
    File.symlink("app/real.rb", File.join(dir, "main.rb"))
    expected = ruby(dir, "main.rb")
    assert_equal [":a\n:b\n\"c\"\n", "", 0], expected
    exe = pack(dir, "--trace", "--add", "app/c.txt", "--", "main.rb", expected_output: expected[0])
    assert_equal expected, TQ.run(exe, chdir: @tmp, env: UTF8)
  end

  # A run that ended with any status packs, and mxpack says how it ended; the packed program
  # ends the same way.
  def test_a_run_that_failed_packs
    dir = File.join(@dir, "failing")
    write(dir, "fails.rb", "require_relative 'lib/usage'\nputs usage\nexit 3\n")
    write(dir, "lib/usage.rb", "def usage = 'usage: fails FILE'\n")
    write(dir, "raises.rb", "require 'set'\nraise 'boom' if Set[1].size == 1\n")
    [["fails.rb", 3, "usage: fails FILE\n", ""], ["raises.rb", 1, "", /boom \(RuntimeError\)/]]
      .each do |script, status, out, err|
      exe = File.join(@dir, File.basename(script, ".rb"))
      traced_out, traced_err, code = mxpack("-o", exe, "--trace", "--", script, chdir: dir)
      assert_equal [out, 0], [traced_out, code], script
      assert_match(/^mxpack: note: the traced run exited with status #{status}\n\z/, traced_err)
      got_out, got_err, got = TQ.run(exe, chdir: @tmp, env: UTF8)
      assert_equal [out, status], [got_out, got], script
      err.is_a?(Regexp) ? assert_match(err, got_err) : assert_equal(err, got_err)
    end
  end

  # The tracer's wrapped file methods are called from other Ractors too.
  def test_ractor_program
    dir = File.join(@dir, "ractor")
    write(dir, "ractor.rb", <<~'RUBY')
      Warning[:experimental] = false
      r = Ractor.new { File.read(__FILE__).empty? ? 0 : 80 + Ractor.receive }
      r.send(5)
      puts r.take
    RUBY
    expected = ruby(dir, "ractor.rb")
    assert_equal ["85\n", "", 0], expected
    exe = pack(dir, "--trace", "--", "ractor.rb", expected_output: "85\n")
    assert_equal expected, TQ.run(exe, chdir: @tmp, env: UTF8)
  end

  # An output named like a directory at the top of the tree: the script keeps its own name,
  # and mxpack says so and what names it.
  def test_output_named_like_a_directory_of_the_tree
    dir = File.join(@dir, "named")
    write(dir, "tool.rb", "require_relative 'tool/version'\nputs File.basename($0), VERSION\n")
    write(dir, "tool/version.rb", "VERSION = '1.2'\n")
    exe = File.join(@dir, "tool")
    out, err, status = mxpack("-o", exe, "--trace", "--", "tool.rb", chdir: dir)
    assert_equal ["tool.rb\n1.2\n", 0], [out, status]
    assert_match(/\Amxpack: warning: the startup script cannot be named 'tool' after the output: the tree holds 'tool' already .* keeps its name 'tool.rb'.*such as 'tool-packed'/, err)
    assert_equal ["tool.rb\n1.2\n", "", 0], TQ.run(exe, chdir: @tmp, env: UTF8)
    exe = File.join(@dir, "tool-packed")
    out, err, status = mxpack("-o", exe, "--trace", "--", "tool.rb", chdir: dir)
    assert_equal ["tool.rb\n1.2\n", "", 0], [out, err, status]
    assert_equal ["tool-packed\n1.2\n", "", 0], TQ.run(exe, chdir: @tmp, env: UTF8)
  end

  # A data file that C code opens (no File method sees it) goes in where the program's own
  # script names it by a literal below its directory; a command beside it does not.
  def test_data_named_by_a_literal_goes_in
    dir = File.join(@dir, "gz")
    write(dir, "main.rb", <<~'RUBY')
      require "zlib"
      Zlib::GzipReader.open(File.join(__dir__, "data", "words.gz")) { |gz| print gz.read }
      puts File.exist?(File.join(__dir__, "tool")) ? "tool" : "no tool"
    RUBY
    Zlib::GzipWriter.open(File.join(dir, "data", "words.gz").tap { |p| FileUtils.mkdir_p(File.dirname(p)) }) { |gz| gz.write("alpha\n") }
    write(dir, "tool", "#!/bin/sh\n")
    File.chmod(0o755, File.join(dir, "tool"))
    expected = ruby(dir, "main.rb")
    assert_equal ["alpha\ntool\n", "", 0], expected
    exe = pack(dir, "--trace", "--", "main.rb", expected_output: expected[0])
    names = listing(exe).lines.map { |line| line.split(" ", 4)[3].chomp }
    assert_includes names, "data/words.gz"
    refute_includes names, "tool"
    assert_equal ["alpha\nno tool\n", "", 0], run_alone(exe)
  end

  def write(dir, name, text)
    FileUtils.mkdir_p(File.dirname(File.join(dir, name)))
    File.write(File.join(dir, name), text)
  end

  # Each case: files of the program, mxpack's arguments, the status, and a pattern for stderr.
  def test_failures_write_nothing
    dir = File.join(@dir, "bad")
    write(dir, "broken.rb", "puts 'never'\ndef (\n")
    write(dir, "ok.rb", "require_relative 'lib/a'\n")
    write(dir, "lib/a.rb", "")
    write(dir, "other/a.rb", "")
    write(dir, "exits.rb", "exit!(0)\n")
    write(dir, "marks.rb", "File.write(File.join(__dir__, 'ran'), '')\n")
    cases = [
      [%w[--trace -- broken.rb], 1,
       /syntax error.*\n.*the traced program could not start \(exit status 1\): nothing was written/m],
      [%w[--trace -- exits.rb], 1, /ended without its report/],
      [%w[--trace --add other/a.rb=lib/a.rb -- ok.rb], 1,
       %r{entry 'lib/a.rb' would come from both '#{dir}/lib/a.rb' \(trace\) and '#{dir}/other/a.rb' \(--add\)}],
      [%w[--trace --gem no_such_gem_here -- ok.rb], 1, /gem no_such_gem_here is not installed/],
      [%w[--trace -- missing.rb], 1, /cannot open 'missing.rb'/],
      [%w[--trace --ruby /no/such/ruby -- ok.rb], 1, %r{cannot run '/no/such/ruby'}],
      [%w[--add /no/such/dir ok.rb], 1, %r{cannot open '/no/such/dir'}],
      # Checked before the program runs for nothing: it leaves no mark.
      [%w[--core /no/such/core --trace -- marks.rb], 1, %r{cannot open '/no/such/core'}],
    ]
    cases.each do |args, code, pattern|
      before = Dir.glob("**/*", base: @dir).sort
      out, err, status = mxpack("-o", File.join(@dir, "never"), *args, chdir: dir)
      assert_equal code, status, args.join(" ")
      assert_match pattern, err, args.join(" ")
      assert_match(/\Amxpack: [^\n]*\n\z/, err.lines.last, args.join(" "))
      assert_equal "", out, args.join(" ")
      assert_equal before, Dir.glob("**/*", base: @dir).sort, args.join(" ")
    end
  end
end
