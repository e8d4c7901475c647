# The Windows launcher when the system takes a service away from a whole run, by cores of the
# test build that put one fault into the launcher's table of system calls: a disk that is full
# when a module image or a tree file's bytes are written to a temporary file, and no view of a
# file to be had when the archive is read. Each fails with its reason and leaves no file.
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
end
