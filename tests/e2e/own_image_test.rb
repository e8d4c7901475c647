# The executable reads its archive from the file that runs, whatever became of its path: a copy
# removed or replaced while it starts, a run through a descriptor, a mount namespace without
# /proc. And a run holds no descriptor per extension module.
require_relative "launcher_support"

class OwnImageTest < Minitest::Test
  def setup
    @dir = Dir.mktmpdir("tq-own-image")
    @app = TQ.pack(@dir, "puts 'ran from ' + File.basename($0)\nrequire 'zlib'\n")
    @other = TQ.pack(@dir, "puts 'the replacement'\n", name: "other")
    # TONQUILL loads four extension modules before it reads its command line.
    @tonquill = File.join(@dir, "tonquill")
    FileUtils.cp(TQ.tonquill, @tonquill)
    @tonquill_says = TQ.run(TQ.tonquill, chdir: @dir)
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  def sanitizer_build?
    out, = TQ.run("readelf", "-d", TQ.mxcore)
    out.match?(/Shared library: \[lib(a|ub)san/)
  end

  # Runs bash `script` with the arguments; the program is started from descriptor 3.
  def bash(script, *args) = TQ.run("bash", "-c", script, "bash", *args, chdir: @dir)

  RUN_FROM_DESCRIPTOR = 'exec 3<"$1"; %s; exec /proc/self/fd/3'

  def test_a_copy_removed_or_replaced_before_it_reads_its_archive
    [["removed", 'rm "$1"'], ["replaced", 'mv -f "$2" "$1"']].each do |what, change|
      program = File.join(@dir, "copy")
      FileUtils.cp(@app, program)
      out, err, status = bash(format(RUN_FROM_DESCRIPTOR, change), program, @other)
      assert_equal ["ran from main.rb\n", "", 0], [out, err, status], what
    end
  end

  def test_the_application_removed_while_it_runs_its_modules
    out, err, status = bash(format(RUN_FROM_DESCRIPTOR, 'rm "$1"'), @tonquill)
    assert_equal @tonquill_says, [out, err, status]
  end

  def test_without_proc
    skip "needs root for a mount namespace" unless Process.uid.zero?
    # A sanitizer's runtime reads /proc itself, before and after the program.
    skip "a sanitizer build needs /proc" if sanitizer_build?
    hide_proc = 'mount -t tmpfs none /proc && exec "$@"'
    [[@app, ["ran from main.rb\n", "", 0]], [@tonquill, @tonquill_says]].each do |program, expected|
      result = TQ.run("unshare", "-m", "--propagation", "private", "sh", "-c", hide_proc, "sh",
                      program, chdir: @dir)
      assert_equal expected, result, program
    end
  end

  # The run needs the descriptors the interpreter needs, and one more, whatever the number of
  # modules it loads.
  def test_modules_hold_no_descriptor
    limit = 'ulimit -n "$1" && shift && exec "$@"'
    ruby_needs = (3..20).find do |n|
      TQ.run("bash", "-c", limit, "bash", n.to_s, "ruby", "--disable-gems", "-e",
             "require 'zlib'; require 'stringio'", chdir: @dir)[2].zero?
    end
    out, err, status = TQ.run("bash", "-c", limit, "bash", (ruby_needs + 1).to_s, @tonquill,
                              chdir: @dir)
    assert_equal @tonquill_says, [out, err, status], "with #{ruby_needs + 1} descriptors"
  end
end
