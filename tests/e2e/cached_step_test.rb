# The machine's cache of build steps (cmake/CachedStep.cmake, which trains the guessing model
# once for every build tree): a step runs once per key, its key follows its inputs' bytes but not
# the source folder's place, a failed or killed run leaves nothing taken for finished, and trees
# built at once run it once. The steps here are small shell commands of the test's own.
require_relative "support"

class CachedStepTest < Minitest::Test
  SCRIPT = File.join(TQ::SOURCE_DIR, "cmake", "CachedStep.cmake")

  def setup
    @dir = Dir.mktmpdir("tq-cached-step")
    @cache = File.join(@dir, "cache")
    @runs = File.join(@dir, "runs")  # one line per run of the step
    @source = source_dir("src")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  def source_dir(name)
    dir = File.join(@dir, name)
    FileUtils.mkdir_p(File.join(dir, "lib"))
    File.write(File.join(dir, "data.txt"), "words\n")
    File.write(File.join(dir, "lib", "a.h"), "// a\n")
    dir
  end

  # Runs the step `shell` (a command of sh in which $1 is the file to write) for the output
  # `output` below @dir; returns [stdout, stderr, status].
  def step(shell, output: "tree/out", source: @source, text: "opts", bind: nil)
    command = ["sh", "-c", "echo run >> #{@runs.dump}; #{shell}", "step", "@OUTPUT@"]
    args = ["-DNAME=thing", "-DCACHE_DIR=#{@cache}", "-DOUTPUT=#{File.join(@dir, output)}",
            "-DSOURCE_DIR=#{source}", "-DKEY_FILES=#{File.join(source, 'data.txt')}",
            "-DKEY_GLOBS=#{File.join(source, 'lib', '*.h')}", "-DKEY_TEXT=#{text}",
            "-P", SCRIPT, "--", *command]
    return TQ.run("cmake", *args) unless bind
    Process.spawn(TQ.base_env, "cmake", *args, %i[out err] => File::NULL).tap { |pid| bind << pid }
  end

  def runs = File.exist?(@runs) ? File.readlines(@runs).size : 0
  def entries = Dir.children(@cache).reject { |name| name.end_with?(".lock") }.sort
  def output(name = "tree/out") = File.binread(File.join(@dir, name))

  def test_a_step_runs_once_per_key_and_every_tree_gets_its_output
    _, err, status = step("printf made > \"$1\"")
    assert_equal 0, status, err
    assert_equal ["made", 1], [output, runs]
    [["tree2/out", @source], ["tree3/out", source_dir("clone")]].each do |out, source|
      _, err, status = step("printf again > \"$1\"", output: out, source: source)
      assert_equal 0, status, err
      assert_equal ["made", 1], [output(out), runs], "#{out} from #{source}"
    end
    assert_equal 1, entries.size, entries.inspect
  end

  def test_the_key_follows_every_input
    changes = {
      "the data's bytes" => -> { File.write(File.join(@source, "data.txt"), "other\n") },
      "a header's bytes" => -> { File.write(File.join(@source, "lib", "a.h"), "// b\n") },
      "a header added" => -> { File.write(File.join(@source, "lib", "b.h"), "// a\n") },
      "a header renamed" => -> { File.rename(File.join(@source, "lib", "b.h"), File.join(@source, "lib", "c.h")) },
    }
    assert_equal 0, step("printf 0 > \"$1\"")[2]
    changes.each_with_index do |(what, change), i|
      change.call
      _, err, status = step("printf #{i + 1} > \"$1\"")
      assert_equal 0, status, err
      assert_equal [(i + 1).to_s, i + 2], [output, runs], what
    end
    _, err, status = step("printf opts > \"$1\"", text: "other options")
    assert_equal 0, status, err
    assert_equal ["opts", changes.size + 2], [output, runs], "the options"
  end

  def test_a_failed_or_killed_step_leaves_no_entry_and_runs_again
    failures = {
      "a failing step" => "printf half > \"$1\"; exit 3",
      "a step that writes nothing" => "true",
      "a step whose run is killed" => "printf half > \"$1\"; kill -KILL $PPID",
    }
    failures.each do |what, shell|
      FileUtils.rm_f(File.join(@dir, "tree", "out"))
      _, _, status = step(shell)
      refute_equal 0, status, what
      refute File.exist?(File.join(@dir, "tree", "out")), "#{what} left an output"
      assert_empty entries.grep(/\.out\z/), "#{what} left an entry"
    end
    _, err, status = step("printf whole > \"$1\"")
    assert_equal 0, status, err
    assert_equal "whole", output
    # Nothing of the killed run is left beside the entry.
    assert_equal 1, entries.size, entries.inspect
    assert_equal [], Dir.children(File.join(@dir, "tree")) - ["out"]
  end

  def test_without_a_cache_to_write_the_step_makes_the_output_alone
    File.write(File.join(@dir, "file"), "")
    @cache = File.join(@dir, "file", "cache")  # below a file: never made
    2.times do |i|
      _, err, status = step("printf alone > \"$1\"")
      assert_equal 0, status, err
      assert_equal ["alone", i + 1], [output, runs]
    end
    _, _, status = step("exit 1")
    refute_equal 0, status
    assert_equal [], Dir.children(File.join(@dir, "tree")) - ["out"]
  end

  def test_trees_built_at_once_run_the_step_once
    pids = []
    6.times { |i| step("sleep 1; printf once > \"$1\"", output: "tree#{i}/out", bind: pids) }
    statuses = pids.map { |pid| Process.wait2(pid).last.exitstatus }
    assert_equal [0] * 6, statuses
    assert_equal 1, runs
    6.times { |i| assert_equal "once", output("tree#{i}/out") }
  end
end
