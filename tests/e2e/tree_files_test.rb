# A packed general program's files are files to everything below the interpreter: File, Dir,
# Find, FileUtils, IO.copy_stream and a C extension's own fopen/open/stat/readdir see the tree,
# and the interpreter's own require loads from it. Each program prints, packed and run in a
# chroot holding only glibc, what the machine's ruby prints for the same files on the disk.
require_relative "packing_support"
require_relative "chroot_support"

class TreeFilesTest < Minitest::Test
  include ChrootSupport

  PROGRAM = File.join(TQ::SOURCE_DIR, "tests", "fixtures", "programs", "treefiles")
  TREEREAD = File.join(TQ::BUILD_DIR, "fixtures", "ext_modules", "debian", "treeread.so")
  UTF8 = { "LANG" => "C.UTF-8" }.freeze

  def setup
    @dir = Dir.mktmpdir("tq-treefiles")
    @program = File.join(@dir, "program")
    FileUtils.cp_r(PROGRAM, @program)
    FileUtils.cp(TREEREAD, @program)
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  # Packs `script` of the program with a traced run, its data directory added.
  def pack(script)
    exe = File.join(@dir, File.basename(script, ".rb"))
    env = UTF8.merge("OUT" => File.join(@dir, "traced-out"))
    out, err, status = Packing.mxpack("--trace", "-o", exe, "--add", "data", "--", script,
                                      chdir: @program, env: env)
    assert_equal 0, status, "#{out}#{err}"
    exe
  end

  # Runs the packed program in a glibc-only chroot where that can be made, else from an empty
  # directory. Returns [stdout, status].
  def run_packed(exe)
    if chroot_available?
      with_root("app" => exe) do |root|
        out, err, status = run_in_root(root, "app", env: UTF8.merge("OUT" => "/tmp/out"))
        return [out, status, err]
      end
    end
    Dir.mktmpdir("tq-empty") do |empty|
      out, err, status = TQ.run(exe, chdir: empty, env: UTF8.merge("OUT" => File.join(empty, "out")))
      [out, status, err]
    end
  end

  def ruby(script)
    out, err, status = TQ.run("ruby", script, chdir: @program,
                              env: UTF8.merge("OUT" => File.join(@dir, "ruby-out")))
    [out, status, err]
  end

  # The machine's ruby cannot load a module that brings a sanitizer's runtime.
  def sanitizer_build?(path)
    out, = TQ.run("readelf", "-d", path)
    out.scan(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/).flatten.any? { |name| name =~ /san/ }
  end

  def test_file_calls_on_tree_paths_answer_as_on_the_disk
    skip "#{TREEREAD} is a sanitizer build's" if sanitizer_build?(TREEREAD)
    expected, status, = ruby("main.rb")
    assert_equal 0, status
    out, status, err = run_packed(pack("main.rb"))
    assert_equal [expected, 0], [out, status], err
    # Lines that would pass for the wrong reasons if both sides failed alike.
    out = out.dup.force_encoding(Encoding::UTF_8)
    assert_includes out, %(Dir.children: [["sub", "UTF-8"], ["x.txt", "UTF-8"], ["ü.txt", "UTF-8"]])
    assert_includes out, %(C fopen: "a--b--c")
    assert_includes out, %(read a directory: Errno::EISDIR)
  end

  # The startup script runs under the name the program is packed as, which usage texts print.
  def test_scripts_load_through_the_interpreters_own_require
    expected, status, = ruby("loading.rb")
    assert_equal 0, status
    out, status, err = run_packed(pack("loading.rb"))
    assert_equal [expected.sub('"loading.rb"', '"loading"'), 0], [out, status], err
  end

  # A Ractor and a Thread in one program: the clean-up at exit waits for both, as ruby's does.
  def test_ractor_and_thread_finish_cleanly
    expected, status, = ruby("ractor.rb")
    assert_equal 0, status
    out, status, err = run_packed(pack("ractor.rb"))
    assert_equal [expected, 0], [out, status], err
    refute_match(/\[BUG\]/, err)
  end

  # Writes into the tree fail as on a read-only file system, from Ruby and from C alike.
  def test_the_tree_refuses_writes
    exe = File.join(@dir, "writes")
    out, err, status = Packing.mxpack("-o", exe, "writes.rb", "treeread.so", "--add", "data",
                                      chdir: @program)
    assert_equal 0, status, "#{out}#{err}"
    out, status, err = run_packed(exe)
    assert_equal ["Errno::EROFS\n" * 6 + "open failed: Read-only file system\na--b--c\n", 0],
                 [out, status], err
  end
end
