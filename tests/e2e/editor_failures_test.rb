# The editor when the dictionary cannot be changed or opened: the run ends with the launcher's
# report and status 1, writes no report, and the dictionary keeps what it held.
require_relative "app_support"

class EditorFailuresTest < Minitest::Test
  # Runs the editor while this process holds a lock of `kind` on dir/ProDic, waiting for it at
  # most `wait` seconds.
  def run_locked(dir, kind, operation, wait: 0)
    File.open(File.join(dir, "ProDic")) do |f|
      assert f.flock(kind | File::LOCK_NB), "lock taken"
      App.run(dir, "-e", operation, env: { "TONQUILL_LOCK_WAIT" => wait.to_s })
    end
  end

  # Another reader holds the dictionary and does not let go: "check" shares it, and "add" and
  # "delete", once they have waited as long as they may, open it read-only as before waiting
  # was, so their first store fails.
  def test_read_only_dictionary
    App.in_dir do |dir|
      App.seed(dir, { "CAT" => "a,b" })
      File.binwrite(File.join(dir, "temp.txt"), "cat,b\n")
      out, err, status = run_locked(dir, File::LOCK_SH, "check")
      assert_equal ["", 1], [err, status]
      assert_equal App.report("<tr><td>cat</td><td>a,b</td><td>b</td><td>a,b</td></tr>",
                              "cat, a,b\n"), out
      %w[add delete].each do |operation|
        out, err, status = run_locked(dir, File::LOCK_SH, operation)
        assert_equal ["", 1], [out, status], operation
        assert_match(/\APDE\.rb:\d+:in `[^']+': Reader can't store \(GDBMError\)\n\tfrom /, err,
                     operation)
        assert_equal({ "CAT" => "a,b" }, App.values(dir, ["CAT"]), operation)
      end
    end
  end

  # Another writer holds the dictionary and does not let go: once the wait is over, every open
  # fails, before any operation runs; a wait of over a second says so first, in one line.
  def test_dictionary_held_by_a_writer
    App.in_dir do |dir|
      App.seed(dir, { "CAT" => "a" })
      File.binwrite(File.join(dir, "temp.txt"), "cat,b\n")
      before = File.binread(File.join(dir, "ProDic"))
      %w[check add delete].each do |operation|
        out, err, status = run_locked(dir, File::LOCK_EX, operation)
        assert_equal ["", 1], [out, status], operation
        assert_match(/ - "ProDic" \(Errno::E\w+\)\n/, err.lines.first, operation)
      end
      out, err, status = run_locked(dir, File::LOCK_EX, "check", wait: 1.3)
      assert_equal ["", 1], [out, status]
      assert_equal %(TONQUILL.rb: waiting for "ProDic", which another process has open (at most 1.3 s)\n),
                   err.lines.first
      assert_match(/\APDE\.rb:\d+:in `[^']+': Resource temporarily unavailable - "ProDic" \(Errno::EAGAIN\)\n/,
                   err.lines[1])
      assert_equal before, File.binread(File.join(dir, "ProDic"))
    end
  end

  # A file that is no dictionary is refused and left as it was.
  def test_not_a_dictionary
    App.in_dir do |dir|
      File.binwrite(File.join(dir, "ProDic"), "CAT a\n" * 100)
      File.binwrite(File.join(dir, "temp.txt"), "cat,b\n")
      %w[check add].each do |operation|
        out, err, status = App.run(dir, "-e", operation)
        assert_equal ["", 1], [out, status], operation
        assert_match(/\(GDBMError\)\n/, err.lines.first, operation)
      end
      assert_equal "CAT a\n" * 100, File.binread(File.join(dir, "ProDic"))
    end
  end
end
