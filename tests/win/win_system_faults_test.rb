# The Windows launcher and mxpack.exe when the system takes a service away from a whole run, by
# cores and packers of the test build that put one fault into their table of system calls: a
# disk that is full when a module image, a tree file's bytes or the packed output is written to
# a temporary file, no view of a file to be had when the archive is read, and the complete
# output not to be moved into place. Each fails with its reason and leaves no file behind.
require_relative "win_support"

class WinSystemFaultsTest < Minitest::Test
  def setup
    @dir = Dir.mktmpdir("tq-win")
    FileUtils.rm_f(Win.module_files)
  end

  def teardown = FileUtils.rm_rf(@dir)

  def fault_core(name) = File.join(Win::BUILD_DIR, "fixtures", "faults", name)

  def pack(core, startup, entries = {}, semantics: "launcher")
    Packing.pack(@dir, startup, entries, options: ["--core", core, "--semantics", semantics],
                 name: "app.exe", startup_name: "start.rb")
  end

  # A module mapped from memory needs no file; one that goes through a file, and a tree file
  # opened for reading, fail with the full disk as their reason, for every folder tried.
  def test_a_full_disk_fails_the_files_and_leaves_none
    script = <<~'RUBY'
      require "natreq"
      print "mapped|"
      begin
        require "phi"
        print "loaded|"
      rescue LoadError => e
        print e.message, "|"
      end
      begin
        print File.read(File.expand_path("/__moxel__/data.txt"))
      rescue SystemCallError => e
        print e.class
      end
    RUBY
    entries = { "natreq.so" => { file: Win.fixture("natreq.dll") },
                "phi.so" => { file: Win.fixture("phi.dll") }, "data.txt" => "tree data\n" }
    exe = pack(fault_core("core_disk_full.exe"), script, entries)
    out, err, status = Win.run(exe, chdir: @dir)
    assert_equal ["", 0], [err, status]
    mapped, message, error = out.force_encoding("UTF-8").split("|", 3)
    assert_equal ["mapped", "Errno::ENOSPC"], [mapped, error]
    reasons = message.split("; ")
    refute_empty reasons
    reasons.each { |reason| assert_match(/\ANo space left on device -- [A-Z]:\\/, reason, message) }
    assert_equal [], Win.module_files

    # The same program on the shipped core loads both.
    exe = pack(Win.mxcore, script, entries)
    assert_equal ["mapped|loaded|tree data\n", "", 0], Win.run(exe, chdir: @dir)
  end

  def test_without_views_the_archive_cannot_be_read
    exe = pack(fault_core("core_without_views.exe"), "puts 'ran'\n")
    assert_equal ["", "Fail to read the archive.\n", 1], Win.run(exe, chdir: @dir)
  end

  # A failure to write the output names it with the system's reason (Wine words a full disk
  # "Disk full."); an old output keeps its bytes, and no temporary file stays beside it.
  def test_mxpack_exe_failures_leave_the_old_output
    File.binwrite(File.join(@dir, "hello.rb"), "puts 'new'\n")
    old = "old output\n"
    [["mxpack_disk_full.exe", /not enough space on the disk|Disk full/i],
     ["mxpack_move_refused.exe", /Access (is )?denied/i]].each do |packer, reason|
      [false, true].each do |existing|
        FileUtils.rm_f(File.join(@dir, "hello.exe"))
        File.binwrite(File.join(@dir, "hello.exe"), old) if existing
        out, err, status = Win.run(fault_core(packer), "-o", "hello.exe", "--core", Win.mxcore,
                                   "hello.rb=hello.rb", chdir: @dir)
        what = "#{packer}, #{existing ? "over an old output" : "a new output"}"
        assert_equal ["", 1], [out, status], what
        assert_match(/\Amxpack: cannot write 'hello\.exe': /, err, what)
        assert_match reason, err, what
        assert_equal(existing ? old : nil, (File.binread(File.join(@dir, "hello.exe")) rescue nil), what)
        assert_equal [], Dir.glob(File.join(@dir, "*.tmp")), what
      end
    end
  end
end
