# Standard output that cannot be written (a full device): output still in the interpreter's
# buffer when the script ends is flushed before finalisation, and a failure is reported through
# the error report instead of being lost.
require_relative "launcher_support"
require_relative "app_support"

class OutputFailureTest < Minitest::Test
  include LauncherSupport

  FULL = "/dev/full"

  def setup
    skip "#{FULL} is not there" unless File.writable?(FULL)
  end

  # Runs `cmd` in `dir` with standard output on the full device. Returns [stderr, status].
  def run_to_full(*cmd, chdir:)
    err_read, err_write = IO.pipe
    pid = Process.spawn(TQ.base_env, *cmd, chdir: chdir, in: File::NULL, out: FULL, err: err_write)
    err_write.close
    err = err_read.read.b
    err_read.close
    _, status = Process.wait2(pid)
    [err, status.exitstatus || 128 + status.termsig.to_i]
  end

  NO_SPACE = /No space left on device.* \(Errno::ENOSPC\)\n/

  # [script, status expected, report expected]
  SCRIPTS = [
    ["print 'a short page'", 1, NO_SPACE],
    ["puts 'x'; exit 3", 3, NO_SPACE],
    ["$stdout.write('x' * 100); exit 1", 1, NO_SPACE],
    ["$stdout = STDERR.dup; STDOUT.print 'y'", 1, NO_SPACE],
    ["STDOUT.close", 0, nil],
    ["puts 'x'; STDOUT.close", 1, NO_SPACE],
    ["exit 2", 2, nil],
  ].freeze

  def test_packed_scripts
    SCRIPTS.each do |script, status, report|
      Dir.mktmpdir("tq-full-out") do |dir|
        exe = TQ.pack(dir, script)
        err, got = run_to_full(exe, chdir: dir)
        assert_equal status, got, script
        report ? assert_match(report, err, script) : assert_equal("", err, script)
        assert_equal 1, err.scan("ENOSPC").size, "#{script}: reported once" if report
      end
    end
  end

  # A reader that goes away (`| head`): the actions end by SIGPIPE, quietly, as under ruby, with
  # ProDic as it was.
  def test_a_closed_pipe_ends_the_actions_quietly
    App.in_dir do |dir|
      App.seed(dir, { "CAT" => "k&#230;&#769;t" })
      File.binwrite(File.join(dir, "article.txt"), "cat dog\n" * 20_000)
      File.binwrite(File.join(dir, "temp.txt"), "cat\n" * 20_000)
      before = File.binread(File.join(dir, "ProDic"))
      shell = 'set -o pipefail; "$@" | head -c 10 >/dev/null; echo "status ${PIPESTATUS[0]}"'
      [["-t", "60"], ["-t", "60", "-g"], ["-e", "check"]].each do |args|
        out, err, status = TQ.run("bash", "-c", shell, "bash", TQ.tonquill, *args, chdir: dir)
        assert_equal ["status 141\n", "", 0], [out, err, status], args.inspect
      end
      assert_equal before, File.binread(File.join(dir, "ProDic"))
    end
  end

  def test_editor_report_and_page
    App.in_dir do |dir|
      App.seed(dir, { "CAT" => "k&#230;&#769;t" })
      File.binwrite(File.join(dir, "temp.txt"), "cat,x\n")
      File.binwrite(File.join(dir, "article.txt"), "cat\n")
      [["-e", "add"], ["-e", "check"], ["-t", "60"]].each do |args|
        err, status = run_to_full(TQ.tonquill, *args, chdir: dir)
        assert_equal 1, status, args.inspect
        assert_match NO_SPACE, err, args.inspect
      end
    end
  end
end
