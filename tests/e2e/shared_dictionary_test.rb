# Many runs on one ProDic at once, as a class's pages, a web front end or a corpus make them:
# readers share it, writers wait their turn, and every run writes what it writes alone. And a
# rebuild over an existing ProDic, which adds only what each word lacks.
require_relative "app_support"

class SharedDictionaryTest < Minitest::Test
  # A part of the bundled CMU dictionary: large enough that a build takes a while.
  SOURCE_LINES = 40_000

  def setup
    skip "tonquill is not built" unless File.exist?(TQ.tonquill)
    @dir = Dir.mktmpdir("tq-shared")
    source = File.foreach(File.join(TQ::SOURCE_DIR, "data", "cmudict-0.7a"), mode: "rb")
                 .first(SOURCE_LINES).join
    File.binwrite(path("c0.6"), source)
    File.binwrite(path("article.txt"), File.binread(File.join(TQ::SOURCE_DIR, "data", "article.txt")))
  end

  def teardown
    FileUtils.rm_rf(@dir) if @dir
  end

  def path(name) = File.join(@dir, name)

  def run_app(*args) = App.run(@dir, *args)

  # Starts `args` as a run of its own; returns [pid, stdout reader, stderr reader].
  def start(*args)
    out_r, out_w = IO.pipe
    err_r, err_w = IO.pipe
    pid = Process.spawn(TQ.base_env, TQ.tonquill, *args, chdir: @dir, out: out_w, err: err_w)
    [out_w, err_w].each(&:close)
    [pid, out_r, err_r]
  end

  # Waits for a run that `start` began: [stdout, stderr, status].
  def finish((pid, out_r, err_r))
    readers = [Thread.new { out_r.binmode.read }, Thread.new { err_r.binmode.read }]
    _, status = Process.wait2(pid)
    out, err = readers.map(&:value)
    [out_r, err_r].each(&:close)
    [out, err, status.exitstatus]
  end

  def build
    _out, err, status = run_app("-m")
    assert_equal 1, status, err
  end

  def test_sixteen_pages_at_once_are_each_the_lone_runs_page
    build
    alone, err, status = run_app("-t", "60")
    assert_equal ["", 1], [err, status]
    assert_includes alone, "</html>\n"
    runs = Array.new(16) { start("-t", "60") }.map { |run| finish(run) }
    runs.each_with_index do |(page, run_err, run_status), i|
      assert_equal [1, ""], [run_status, run_err.gsub(/^TONQUILL\.rb: waiting for .*\n/, "")], "run #{i}"
      assert_equal alone, page, "run #{i}: the page"
    end
  end

  # A page asked for while the builder writes ProDic waits for it and is the finished
  # dictionary's page, whole.
  def test_a_reader_started_during_a_build_writes_the_whole_page
    builder = start("-m")
    # The progress bar is drawn once the builder holds ProDic.
    progress = builder[2].readpartial(64)
    assert_includes progress, "progress:"
    reader = start("-t", "60")
    _, build_err, build_status = finish(builder)
    assert_equal 1, build_status, build_err
    page, err, status = finish(reader)
    assert_equal 1, status, err
    after, = run_app("-t", "60")
    assert_equal after, page
    assert_includes page, "</html>\n"
  end

  def test_eight_readers_beside_an_add_all_finish_and_the_word_is_added
    build
    alone, = run_app("-t", "60")
    File.binwrite(path("temp.txt"), "zyxwordq, z&#601;ks\n")
    readers = Array.new(8) { start("-t", "60") }
    adder = start("-e", "add")
    readers.each_with_index do |reader, i|
      page, err, status = finish(reader)
      assert_equal 1, status, "reader #{i}: #{err}"
      assert_equal alone, page, "reader #{i}"
    end
    out, err, status = finish(adder)
    assert_equal 1, status, err
    assert_includes out, "zyxwordq, z&#601;ks\n"
    assert_equal({ "ZYXWORDQ" => "z&#601;ks" }, App.values(@dir, ["ZYXWORDQ"]))
    check, err, status = finish(start("-e", "check"))
    assert_equal [1, ""], [status, err]
    assert_includes check, "<td>zyxwordq</td><td>z&#601;ks</td>"
  end

  # -m, -e add, -m: every record as one build leaves it, plus the words added, the added
  # transcription of a word the build knows included; and ProDic no larger than it needs.
  def test_a_second_build_after_an_add_repeats_nothing_and_keeps_the_added_words
    build
    once = App.records(path("ProDic"))
    size_once = File.size(path("ProDic"))
    File.binwrite(path("temp.txt"), "zyxwordq, z&#601;ks\ncat, kat\n")
    _out, err, status = run_app("-e", "add")
    assert_equal [1, ""], [status, err]
    build
    expected = once.merge("ZYXWORDQ" => "z&#601;ks", "CAT" => "#{once.fetch('CAT')},kat")
    assert_equal expected, App.records(path("ProDic"))
    assert_operator File.size(path("ProDic")), :<, size_once * 1.1
  end
end
