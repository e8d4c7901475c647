# The Windows build serves a general program's files below the interpreter too: File, Dir,
# Find, FileUtils, IO.copy_stream, the interpreter's own require and a C extension's own fopen,
# open, stat and directory listing see the tree. Each program prints, packed for Windows and run
# under Wine, what the machine's ruby prints for the same files on the disk, but for what
# Windows itself answers otherwise.
require_relative "win_support"

class WinTreeFilesTest < Minitest::Test
  PROGRAM = File.join(TQ::SOURCE_DIR, "tests", "fixtures", "programs", "treefiles")
  # The standard library's pure-Ruby files the program needs, as Debian's ruby has them.
  LIBRARY = "/usr/lib/ruby/3.1.0"

  def setup
    @dir = Dir.mktmpdir("tq-win-tree")
    FileUtils.rm_f(Win.module_files)
  end

  def teardown = FileUtils.rm_rf(@dir)

  # Packs `script` of the program for Windows with its libraries, its data and the C extension
  # built as a DLL; returns the executable's path.
  def pack(script)
    exe = File.join(@dir, "#{File.basename(script, ".rb")}.exe")
    entries = Dir.glob("lib/*.rb", base: PROGRAM).map { |name| "#{name}=#{File.join(PROGRAM, name)}" }
    args = ["-o", exe, "--core", Win.mxcore, File.join(PROGRAM, script), "--add", File.join(PROGRAM, "data"),
            "fileutils.rb=#{LIBRARY}/fileutils.rb", "find.rb=#{LIBRARY}/find.rb",
            "treeread.so=#{Win.fixture("treeread.dll")}", *entries]
    out, err, status = Packing.mxpack(*args)
    assert_equal 0, status, "#{out}#{err}"
    exe
  end

  # Windows' form of a path below the test's directory (Wine's Z: drive is the root).
  def windows_path(path) = "Z:#{path.tr("/", "\\")}"

  def run_windows(exe)
    out, err, status = Win.run(exe, chdir: @dir, env: Win::ENGLISH.merge("OUT" => windows_path(File.join(@dir, "win-out"))))
    [out.force_encoding(Encoding::UTF_8), status, err]
  end

  # The machine's ruby on a copy of the program with the C extension built for it.
  def ruby(script)
    copy = File.join(@dir, "program")
    unless File.directory?(copy)
      FileUtils.cp_r(PROGRAM, copy)
      FileUtils.cp(File.join(TQ::BUILD_DIR, "fixtures", "ext_modules", "debian", "treeread.so"), copy)
    end
    out, err, status = TQ.run("ruby", script, chdir: copy,
                              env: { "LANG" => "C.UTF-8", "OUT" => File.join(@dir, "ruby-out") })
    assert_equal 0, status, err
    out.force_encoding(Encoding::UTF_8)
  end

  def test_file_calls_on_tree_paths_answer_as_on_the_disk
    expected = ruby("main.rb")
    # Where Windows answers otherwise for any file: a read-only file is not writable (ruby runs
    # as a user who may write the file on the disk), and a directory does not open as a file.
    expected = expected.sub(/^stat: \[7, true, false, true, true\]$/, "stat: [7, true, false, true, false]")
                       .sub(/^open a directory: File$/, "open a directory: Errno::EISDIR")
    out, status, err = run_windows(pack("main.rb"))
    assert_equal [expected, 0], [out, status], err
    # Lines that would pass for the wrong reasons if both sides failed alike.
    assert_includes out, %(Dir.children: [["sub", "UTF-8"], ["x.txt", "UTF-8"], ["ü.txt", "UTF-8"]])
    assert_includes out, %(Dir.glob: ["/data/sub", "/data/sub/y.txt", "/data/x.txt", "/data/ü.txt"])
    assert_includes out, %(C fopen: "a--b--c")
    assert_includes out, %(C readdir: ["sub", "x.txt", "\\xC3\\xBC.txt"])
    assert_includes out, %(read a directory: Errno::EISDIR)
    assert_equal [], Win.module_files, "no file of the tree is left in the temporary folder"
  end

  # Each file in a scope of its own, top-level return, a retry after a failure, two threads
  # requiring one file, the interpreter's provided features, one file under several names.
  def test_scripts_load_through_the_interpreters_own_require
    expected = ruby("loading.rb")
    out, status, err = run_windows(pack("loading.rb"))
    assert_equal [expected.sub('"loading.rb"', '"loading"'), 0], [out, status], err
  end

  def test_ractor_and_thread_finish_cleanly
    expected = ruby("ractor.rb")
    out, status, err = run_windows(pack("ractor.rb"))
    assert_equal [expected, 0], [out, status], err
  end

  # Writes into the tree fail as on a read-only file system, from Ruby and from C alike; the
  # file's bytes stay as they were.
  def test_the_tree_refuses_writes
    script = File.join(PROGRAM, "writes.rb")
    exe = File.join(@dir, "writes.exe")
    out, err, status = Packing.mxpack("-o", exe, "--core", Win.mxcore, script,
                                      "treeread.so=#{Win.fixture("treeread.dll")}", "--add", File.join(PROGRAM, "data"))
    assert_equal 0, status, "#{out}#{err}"
    out, status, err = run_windows(exe)
    assert_equal ["Errno::EROFS\n" * 6 + "open failed: Read-only file system\na--b--c\n", 0],
                 [out.gsub("\r\n", "\n"), status], err
  end
  # A tree script is compiled from the archive's bytes, but for one whose bytes Windows' text
  # mode may change (a carriage return, ^Z), which the interpreter reads from a descriptor
  # opened in that mode, as it reads a file on the disk. Each script is loaded from the tree and from a copy on
  # the disk in one run: what it sees of its own lines must be the same both ways.
  def test_tree_scripts_compile_as_the_interpreter_reads_them_on_windows
    scripts = {
      "lf.rb" => "$seen << __LINE__\n$seen << <<~T\n  a\nT\n$seen << \"x\ny\"\n",
      "crlf.rb" => "$seen << __LINE__\r\n$seen << <<~T\r\n  a\r\nT\r\n$seen << \"x\r\ny\"\r\n",
      "lone_cr.rb" => "$seen << __LINE__ # \r$seen << :hidden\n$seen << :shown\n",
      "ctrl_z.rb" => "$seen << :before\n\x1a\n$seen << :after\n",
    }
    disk = File.join(@dir, "disk")
    FileUtils.mkdir_p(disk)
    scripts.each { |name, text| File.binwrite(File.join(disk, name), text) }
    File.write(File.join(@dir, "main.rb"), <<~'RUBY')
      SCRIPT_LINES__ = {}
      GC.disable
      report = ->(where, name, path) do
        $seen = []
        before = ObjectSpace.each_object(File).count
        load path
        opened = ObjectSpace.each_object(File).count - before
        lines = SCRIPT_LINES__.delete(SCRIPT_LINES__.keys.find { |key| key.end_with?(name) })
        puts "#{where} #{name} #{$seen.inspect} #{lines.inspect} #{opened}"
      end
      %w[lf.rb crlf.rb lone_cr.rb ctrl_z.rb].each do |name|
        report.("tree", name, File.join(__dir__, "lib", name))
        report.("disk", name, File.join(ENV.fetch("DISK"), name))
      end
    RUBY
    exe = File.join(@dir, "scripts.exe")
    entries = scripts.keys.map { |name| "lib/#{name}=#{File.join(disk, name)}" }
    out, err, status = Packing.mxpack("-o", exe, "--core", Win.mxcore, File.join(@dir, "main.rb"), *entries)
    assert_equal 0, status, "#{out}#{err}"
    out, err, status = Win.run(exe, chdir: @dir, env: Win::ENGLISH.merge("DISK" => windows_path(disk)))
    assert_equal 0, status, err
    rows = out.force_encoding(Encoding::UTF_8).gsub("\r\n", "\n").lines.map(&:split)
    tree = rows.select { |row| row[0] == "tree" }.to_h { |row| [row[1], row[2..]] }
    disk_rows = rows.select { |row| row[0] == "disk" }.to_h { |row| [row[1], row[2..]] }
    assert_equal scripts.keys, tree.keys, out
    scripts.each_key do |name|
      assert_equal disk_rows.fetch(name)[0..-2], tree.fetch(name)[0..-2], "#{name}: #{out}"
      assert_equal "1", disk_rows.fetch(name).last, out
    end
    # Only the scripts that text mode changes take a descriptor from the tree.
    assert_equal({ "lf.rb" => "0", "crlf.rb" => "1", "lone_cr.rb" => "1", "ctrl_z.rb" => "1" },
                 tree.transform_values(&:last))
  end
end
