# The Windows build of the application under Wine against the Linux build: the same output,
# status and dictionary bytes for building (-m), annotating (-t 60) and editing (-e check, add,
# delete), with inputs in LF and in CR LF, and dictionaries made by one read by the other.
require_relative "win_support"

class WinAppTest < Minitest::Test
  # The first lines of the bundled CMU dictionary: enough words for the article's commonest
  # ones, small enough to build in a moment under Wine.
  SOURCE_LINES = 6000

  def self.source_text
    @source_text ||= File.binread(File.join(TQ::SOURCE_DIR, "data", "cmudict-0.7a"))
                         .lines.first(SOURCE_LINES).join
  end

  def crlf(text) = text.gsub("\n", "\r\n")

  # A scratch directory with the given files ({name => bytes}).
  def scratch(files)
    dir = Dir.mktmpdir("tq-win")
    @dirs << dir
    files.each { |name, bytes| File.binwrite(File.join(dir, name), bytes) }
    dir
  end

  def setup = @dirs = []
  def teardown = @dirs.each { |dir| FileUtils.rm_rf(dir) }

  def linux(dir, *args) = TQ.run(TQ.tonquill, *args, chdir: dir)
  def windows(dir, *args) = Win.run(Win.tonquill, *args, chdir: dir)

  # The progress bar's times differ from run to run; everything else must not.
  def without_times(text) = text.b.gsub(/\d\d:\d\d:\d\d/, "hh:mm:ss")

  def prodic(dir) = File.binread(File.join(dir, "ProDic"))

  def assert_same_run(linux_result, windows_result, what)
    assert_equal linux_result[0], windows_result[0], "#{what}: standard output"
    assert_equal without_times(linux_result[1]), without_times(windows_result[1]),
                 "#{what}: standard error"
    assert_equal linux_result[2], windows_result[2], "#{what}: status"
  end

  # A dictionary built by the Linux build from the LF source, made once.
  def linux_prodic
    @@linux_prodic ||= begin
      dir = scratch("c0.6" => self.class.source_text)
      _, _, status = linux(dir, "-m")
      assert_equal 1, status
      prodic(dir)
    end
  end

  def test_building_gives_the_same_output_and_dictionary_from_lf_and_crlf_sources
    [["LF", self.class.source_text], ["CR LF", crlf(self.class.source_text)]].each do |name, text|
      lin = scratch("c0.6" => text)
      win = scratch("c0.6" => text)
      assert_same_run linux(lin, "-m"), windows(win, "-m"), "-m from a #{name} source"
      assert_equal prodic(lin), prodic(win), "ProDic from a #{name} source"
      assert_equal linux_prodic, prodic(win), "ProDic from a #{name} source against LF"
    end
  end

  def test_annotating_gives_the_same_page_from_lf_and_crlf_articles
    article = File.binread(File.join(TQ::SOURCE_DIR, "data", "article.txt"))
    lf_page = nil
    [["LF", article], ["CR LF", crlf(article)]].each do |name, text|
      lin = scratch("article.txt" => text, "ProDic" => linux_prodic)
      win = scratch("article.txt" => text, "ProDic" => linux_prodic)
      lin_result = linux(lin, "-t", "60")
      assert_same_run lin_result, windows(win, "-t", "60"), "-t 60 on a #{name} article"
      assert_includes lin_result[0], "&#"  # words were found and transcribed
      lf_page ||= lin_result[0]
      assert_equal lf_page, lin_result[0], "the #{name} article's page against the LF one"
      assert_equal linux_prodic, prodic(win), "the annotator leaves ProDic as it was"
    end
  end

  def test_editing_gives_the_same_report_and_dictionary
    list = File.binread(File.join(TQ::SOURCE_DIR, "data", "temp.txt"))
    %w[check add delete].each do |action|
      [["LF", list], ["CR LF", crlf(list)]].each do |name, text|
        lin = scratch("temp.txt" => text, "ProDic" => linux_prodic)
        win = scratch("temp.txt" => text, "ProDic" => linux_prodic)
        assert_same_run linux(lin, "-e", action), windows(win, "-e", action),
                        "-e #{action} with a #{name} list"
        assert_equal prodic(lin), prodic(win), "ProDic after -e #{action} with a #{name} list"
      end
    end
  end

  def test_a_dictionary_edited_on_windows_reads_the_same_on_linux_and_back
    article = File.binread(File.join(TQ::SOURCE_DIR, "data", "article.txt"))
    list = File.binread(File.join(TQ::SOURCE_DIR, "data", "temp.txt"))
    # Windows adds to the Linux dictionary; Linux reads it.
    win = scratch("temp.txt" => list, "ProDic" => linux_prodic, "article.txt" => article)
    lin = scratch("temp.txt" => list, "ProDic" => linux_prodic, "article.txt" => article)
    windows(win, "-e", "add")
    linux(lin, "-e", "add")
    FileUtils.cp(File.join(win, "ProDic"), File.join(lin, "ProDic.win"))
    File.rename(File.join(lin, "ProDic"), File.join(lin, "ProDic.linux"))
    File.rename(File.join(lin, "ProDic.win"), File.join(lin, "ProDic"))
    from_windows = linux(lin, "-e", "check")
    File.rename(File.join(lin, "ProDic.linux"), File.join(lin, "ProDic"))
    assert_equal linux(lin, "-e", "check"), from_windows
    # Linux deletes from it; Windows reads the result.
    linux(lin, "-e", "delete")
    FileUtils.cp(File.join(lin, "ProDic"), File.join(win, "ProDic"))
    assert_same_run linux(lin, "-t", "60"), windows(win, "-t", "60"), "-t 60 on Linux's ProDic"
    assert_same_run linux(lin, "-e", "check"), windows(win, "-e", "check"),
                    "-e check on Linux's ProDic"
  end

  # Yields while a packed script of one system (its core, its GDBM module, run with `runner`
  # before it: [] or Wine) holds `dir`/ProDic open and locked; returns what the block returns.
  def while_held(dir, packer_core, gdbm_module, runner, env)
    holder = File.join(dir, "holder.exe")
    script = File.join(dir, "holder.rb")
    File.binwrite(script, "require 'gdbm'\ndb = GDBM.open('ProDic')\n$stdout.puts 'ready'\n" \
                          "$stdout.flush\n$stdin.read\n")
    args = ["-o", holder, "holder.rb=#{script}", "gdbm.so=#{gdbm_module}"]
    args += ["--core", packer_core] if packer_core
    _, err, status = Packing.mxpack(*args)
    assert_equal 0, status, err
    Open3.popen2(env, *runner, holder, chdir: dir) do |input, output, wait|
      assert_equal "ready\n", output.gets
      result = yield
      input.close
      wait.value
      result
    end
  end

  def test_a_dictionary_held_by_another_process_is_refused_as_on_linux
    lin = scratch("article.txt" => "cat\n", "ProDic" => linux_prodic)
    win = scratch("article.txt" => "cat\n", "ProDic" => linux_prodic)
    linux_result = while_held(lin, nil, File.join(TQ::BUILD_DIR, "app", "gdbm_ext", "gdbm.so"),
                              [], TQ.base_env) { linux(lin, "-t", "60") }
    windows_result = while_held(win, Win.mxcore, File.join(Win::BUILD_DIR, "app", "gdbm_ext", "gdbm.dll"),
                                [Win::WINE], Win.env) { windows(win, "-t", "60") }
    assert_equal 1, linux_result[2]
    assert_includes linux_result[1], "ProDic"
    assert_same_run linux_result, windows_result, "-t 60 on a held ProDic"
  end

  def test_no_action_and_a_bad_option_give_the_same_messages_and_statuses
    [[], ["--bogus"], ["-t"], ["-e", "nonsense"]].each do |args|
      lin = scratch({})
      win = scratch({})
      assert_same_run linux(lin, *args), windows(win, *args), "arguments #{args.inspect}"
    end
  end
end
