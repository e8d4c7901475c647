# The cache of scripts/build-static-deps.sh: a build is reused only when every step of its
# builder succeeded. The script's functions are driven with builders of the test's own and the
# source fetching stood in for, so nothing is fetched or compiled.
require_relative "support"

class StaticDepsCacheTest < Minitest::Test
  SCRIPT = File.join(TQ::SOURCE_DIR, "scripts", "build-static-deps.sh")

  # Builders as the real ones are written: plain steps, relying on the script's `set -e`.
  BUILDERS = <<~'SH'
    fails_half_way() { echo one >"$1/first"; cp "$1/no-such-file" "$1/copy"; echo two >"$1/second"; }
    fails_in_a_pipe() { echo one >"$1/first"; false | cat; echo two >"$1/second"; }
    succeeds() { echo one >"$1/first"; echo two >"$1/second"; }
    export -f fails_half_way fails_in_a_pipe succeeds
  SH

  def setup
    @cache = Dir.mktmpdir("tq-deps-cache")
  end

  def teardown
    FileUtils.rm_rf(@cache)
  end

  # Runs bash with the script's functions, the cache in @cache and one source version "1.0"
  # whose fetch only makes the source directory; returns [stdout, stderr, status].
  def with_script(commands)
    script = <<~SH
      source #{SCRIPT.dump}
      cache_root=#{@cache.dump}
      source_versions() { echo 1.0; }
      fetch_source() { mkdir -p "$3/src"; }
      #{BUILDERS}
      #{commands}
    SH
    TQ.run("bash", "-c", script)
  end

  def build_dir = Dir[File.join(@cache, "pkg-1.0-*")].first

  def test_a_failing_step_fails_the_build_and_leaves_it_unfinished
    %w[fails_half_way fails_in_a_pipe].each do |builder|
      FileUtils.rm_rf(Dir[File.join(@cache, "*")])
      out, err, status = with_script(%(dir=$(cached_build pkg #{builder} --opt) || exit 7; echo "$dir"))
      assert_equal 7, status, "#{builder}: #{err}"
      assert_equal "", out, builder
      dir = build_dir
      assert File.exist?(File.join(dir, "first")), builder
      refute File.exist?(File.join(dir, "second")), "#{builder} went on after its failing step"
      refute File.exist?(File.join(dir, ".done")), "#{builder} was marked finished"
      assert_includes err, "build-static-deps: building #{dir} failed", builder
    end
  end

  def test_a_failed_build_is_built_again_and_then_reused
    _, _, status = with_script("cached_build pkg fails_half_way --opt")
    refute_equal 0, status
    out, err, status = with_script("cached_build pkg succeeds --opt")
    assert_equal 0, status, err
    dir = build_dir
    assert_equal "#{dir}\n", out
    assert File.exist?(File.join(dir, ".done"))
    # Finished, it is reused as it is: the builder does not run again.
    File.write(File.join(dir, "second"), "kept")
    out, = with_script("cached_build pkg fails_half_way --opt")
    assert_equal "#{dir}\n", out
    assert_equal "kept", File.read(File.join(dir, "second"))
  end

  def test_other_options_are_another_build
    out1, = with_script("cached_build pkg succeeds --opt")
    out2, = with_script("cached_build pkg succeeds --other")
    refute_equal out1, out2
    assert_equal 2, Dir[File.join(@cache, "pkg-1.0-*", ".done")].size
  end
end
