# Module images live in memory files: nothing reaches /tmp or $TMPDIR during a run, after it,
# after a failed load, or after the process is killed in the middle of one.
require_relative "module_support"

class ModuleFilesTest < Minitest::Test
  include ModSupport

  # The launcher's own require, with its texts and recording, under the launcher's semantics.
  def run_program(startup, entries = {}, **options, &block)
    super(startup, entries, semantics: "launcher", **options, &block)
  end

  def setup
    @tmpdir = Dir.mktmpdir("tqmodtmp")
    @tmp_before = ruby_files("/tmp")
  end

  def teardown
    FileUtils.rm_rf(@tmpdir)
  end

  def assert_nothing_left
    assert_empty Dir.children(@tmpdir), "files left in TMPDIR"
    assert_empty ruby_files("/tmp") - @tmp_before, "module files left in /tmp"
  end

  def entries
    {
      "natreq.so" => { file: fixture("natreq.so") },
      "noinit.so" => { file: fixture("noinit.so") },
      "raising.so" => { file: fixture("raising.so") },
      "pe.so" => pe_image,
    }
  end

  def test_loaded_modules_are_memory_files_and_failures_leave_nothing
    out, err, status = run_program(<<~'RUBY', entries, env: { "TMPDIR" => @tmpdir })
      %w[noinit raising pe].each do |n|
        begin
          require n
        rescue LoadError, RuntimeError
        end
      end
      require "natreq"
      maps = File.readlines("/proc/self/maps").grep(/natreq|ruby/)
      p maps.any? { |l| l.include?("/memfd:ruby (deleted)") }
    RUBY
    assert_equal ["true\n", "", 0], [out, err, status]
    assert_nothing_left
  end

  def test_kill_in_the_middle_of_a_run_leaves_nothing
    Dir.mktmpdir("tqkill") do |dir|
      exe = pack(dir, <<~'RUBY', entries)
        require "natreq"
        STDOUT.puts "loaded"
        STDOUT.flush
        sleep 60
      RUBY
      env = TQ.base_env.merge("TMPDIR" => @tmpdir)
      IO.popen(env, [exe], chdir: dir) do |io|
        assert_equal "loaded\n", io.gets
        maps = File.read("/proc/#{io.pid}/maps")
        assert_includes maps, "/memfd:ruby"
        assert_empty Dir.children(@tmpdir)
        Process.kill(:KILL, io.pid)
      end
      assert_equal "KILL", Signal.signame($?.termsig)
    end
    assert_nothing_left
  end

  CORE_WITHOUT_MEMFD = File.join(TQ::BUILD_DIR, "fixtures", "faults", "core_without_memfd")

  # Without memory files (a core whose table of system calls refuses them) a module goes through
  # a private temporary file, removed at once; when that file cannot be made, the LoadError
  # names the temporary directory that failed.
  def test_without_memory_files
    script = <<~'RUBY'
      begin
        require "natreq"
        puts "loaded"
        p File.readlines("/proc/self/maps").any? { |l| l.include?("memfd:") }
        p File.read("/__moxel__/data.txt")
      rescue LoadError => e
        puts e.message
      end
    RUBY
    missing = File.join(@tmpdir, "no", "such", "dir")
    Dir.mktmpdir("tqnomemfd") do |dir|
      exe = Packing.pack(dir, script, { "natreq.so" => { file: fixture("natreq.so") }, "data.txt" => "tree data\n" },
                         options: ["--semantics", "launcher", "--core", CORE_WITHOUT_MEMFD])
      out, err, status = TQ.run(exe, chdir: dir, env: { "TMPDIR" => @tmpdir })
      assert_equal ["loaded\nfalse\n\"tree data\\n\"\n", "", 0], [out, err, status]
      assert_nothing_left

      out, err, status = TQ.run(exe, chdir: dir, env: { "TMPDIR" => missing })
      assert_equal ["No such file or directory -- #{missing}\n", "", 0], [out, err, status]
      assert_nothing_left
    end
  end
end
