# The GDBM module of the build, run inside the packed interpreter: records, the three-step
# open, error forms, locking between processes and closing.
require_relative "dict_support"

class GdbmBindingTest < Minitest::Test
  # The library's standard 64-bit file format (no format extension).
  STANDARD_MAGIC = 0x13579acf

  # Given to every script: the module loaded, `path` the database's path, `arg` the test's
  # argument, and `error_of { ... }`, the [class name, message] of what the block raises (nil
  # when it raises nothing).
  PRELUDE = <<~'RUBY'
    require "gdbm"
    path, arg = input
    def error_of
      yield
      nil
    rescue Exception => e
      [e.class.name, e.message]
    end
  RUBY

  def setup
    @dir = Dir.mktmpdir("tq-gdbm")
    @path = File.join(@dir, "ProDic")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  # The value of `code`'s last expression, run inside the packed interpreter in the test's
  # directory after PRELUDE.
  def inside(code, arg = nil) = App.evaluate(@dir, PRELUDE + code, [@path, arg])

  def test_open_creates_an_ordinary_database_with_2048_byte_blocks_and_mode_0666
    inside("File.umask(0)\nGDBM.open(path).close")
    magic, block_size = File.binread(@path, 8).unpack("L<L<")
    assert_equal STANDARD_MAGIC, magic
    assert_equal 2048, block_size
    assert_equal 0, File.size(@path) % 2048
    assert_equal 0o666, File.stat(@path).mode & 0o777
  end

  RECORDS = [
    ["CAT", "k&#230;&#769;t"],
    ["EMPTY", ""],
    ["NUL\0KEY", "value\0with\0nuls"],
    ["", "under the empty key"],
    ["HIGH\xFF".b, "\x80\xFE".b],
  ].freeze

  def test_records_round_trip_byte_for_byte_across_reopen
    values, keys = inside(<<~'RUBY', RECORDS)
      GDBM.open(path) { |db| arg.each { |key, value| db[key] = value } }
      GDBM.open(path) { |db| [arg.map { |key, _| [db[key], db[key].encoding.name] }, db.keys] }
    RUBY
    RECORDS.zip(values) do |(key, value), (got, encoding)|
      assert_equal value.b, got, "value of #{key.inspect}"
      assert_equal "ASCII-8BIT", encoding
    end
    assert_equal RECORDS.map { |key, _| key.b }.sort, keys.sort
  end

  def test_lookups_match_keys_byte_for_byte
    stored, others = inside(<<~'RUBY')
      GDBM.open(path) do |db|
        db["CAT"] = "x"
        others = ["Cat", "cat", "CAT ", " CAT", "CA", "CATS", "CAT\0"]
        [db["CAT"], others.to_h { |key| [key, db[key]] }]
      end
    RUBY
    assert_equal "x", stored
    others.each { |key, value| assert_nil value, "lookup of #{key.inspect}" }
  end

  def test_empty_value_is_present_and_missing_key_is_nil
    assert_equal ["", nil], inside('GDBM.open(path) { |db| db["E"] = ""; [db["E"], db["F"]] }')
  end

  def test_store_replaces_and_returns_the_value
    returned, value, keys = inside(<<~'RUBY')
      GDBM.open(path) do |db|
        returned = (db["K"] = "a")
        db["K"] = "bb,cc"
        [returned, db["K"], db.keys]
      end
    RUBY
    assert_equal ["a", "bb,cc", ["K"]], [returned, value, keys]
  end

  def test_many_records_survive_bucket_splits
    count, wrong = inside(<<~'RUBY')
      GDBM.open(path) { |db| 3000.times { |i| db["WORD#{i}"] = "v#{i}," * (i % 7) } }
      GDBM.open(path) do |db|
        [db.keys.size, (0...3000).reject { |i| db["WORD#{i}"] == "v#{i}," * (i % 7) }]
      end
    RUBY
    assert_equal 3000, count
    assert_empty wrong
  end

  def test_keys_and_values_must_be_strings
    stores, lookup, keys = inside(<<~'RUBY')
      GDBM.open(path) do |db|
        stores = [[1, "x"], ["x", 1], [nil, "x"], ["x", nil], [:sym, "x"]].map do |key, value|
          [[key, value].inspect, error_of { db[key] = value }&.first]
        end
        [stores, error_of { db[1] }&.first, db.keys]
      end
    RUBY
    stores.each { |what, error| assert_equal "TypeError", error, "store #{what}" }
    assert_equal "TypeError", lookup
    assert_empty keys
  end

  def test_a_closed_handle_refuses_every_access
    closed, errors = inside(<<~'RUBY')
      db = GDBM.open(path)
      db["K"] = "v"
      db.close
      accesses = [-> { db["K"] }, -> { db["K"] = "w" }, -> { db.close }, -> { db.keys }]
      [db.closed?, accesses.map { |access| error_of(&access) }]
    RUBY
    assert closed
    errors.each { |error| assert_equal ["RuntimeError", "closed GDBM file"], error }
    assert_equal ["v"], Dict.values(@path, "K")
  end

  def test_block_form_closes_the_handle_also_on_an_error
    result = inside(<<~'RUBY')
      kept = nil
      value = GDBM.open(path) { |db| kept = db; 42 }
      first_closed = kept.closed?
      error = error_of { GDBM.open(path) { |db| kept = db; db["K"] = "v"; 1 / 0 } }
      [value, first_closed, error&.first, kept.closed?]
    RUBY
    assert_equal [42, true, "ZeroDivisionError", true], result
    assert_equal ["v"], Dict.values(@path, "K")
  end

  def test_an_empty_file_becomes_an_empty_database
    File.binwrite(@path, "")
    keys = inside('GDBM.open(path) { |db| keys = db.keys; db["K"] = "v"; keys }')
    assert_empty keys
    assert_equal({ "K" => "v" }, Dict.records(@path))
  end

  def test_a_file_that_is_not_a_database_is_refused_and_left_alone
    text = "CAT  K AE1 T\n" * 400
    File.binwrite(@path, text)
    assert_equal ["GDBMError", "Bad magic number"], inside("error_of { GDBM.open(path) }")
    assert_equal text, File.binread(@path)
  end

  def test_open_failures_on_the_file_itself_are_system_errors_naming_it
    missing = File.join(@dir, "no", "such", "dir", "ProDic")
    assert_equal ["Errno::ENOENT", %(No such file or directory - "#{missing}")],
                 inside("error_of { GDBM.open(arg) }", missing)
    refute File.exist?(File.dirname(missing))
  end

  def test_names_are_checked
    errors = inside('["Pro\0Dic", nil, 12].map { |name| error_of { GDBM.open(name) }&.first }')
    assert_equal %w[ArgumentError TypeError TypeError], errors
  end

  # With no time to wait (TONQUILL_LOCK_WAIT=0), a lock that cannot be had fails the open at
  # once, as the library reports it.
  def test_a_second_open_while_the_first_holds_the_lock_fails_without_time_to_wait
    error, value = inside(<<~'RUBY')
      ENV["TONQUILL_LOCK_WAIT"] = "0"
      first = GDBM.open(path)
      first["K"] = "kept"
      error = error_of { GDBM.open(path) }
      value = first["K"]
      first.close
      [error, value]
    RUBY
    assert_equal ["Errno::EAGAIN", %(Resource temporarily unavailable - "#{@path}")], error
    assert_equal "kept", value
    assert_equal ["kept"], Dict.values(@path, "K")
  end

  def test_another_process_holding_the_file_makes_open_fail_once_the_wait_is_over_and_loses_nothing
    Dict.store(@path, { "K" => "before" })
    Dict.holding(@path) do
      started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
      error = inside(<<~'RUBY')
        ENV["TONQUILL_LOCK_WAIT"] = "0.4"
        [error_of { GDBM.open(path) }, error_of { GDBM.open(path, GDBM::READER) }]
      RUBY
      waited = Process.clock_gettime(Process::CLOCK_MONOTONIC) - started
      error.each do |(name, message)|
        assert_equal "Errno::EAGAIN", name
        assert_match(/ - "#{Regexp.escape(@path)}"\z/, message)
      end
      assert_operator waited, :>=, 0.8, "each open waited its 0.4 s"
    end
    assert_equal ["before"], Dict.values(@path, "K")
  end

  # Readers share the file with a reader that holds it; a writer waits for it, and once the wait
  # is over opens read-only, as the three-step rule always did, so its store is refused.
  def test_readers_share_the_file_and_a_writer_waits_for_them
    Dict.store(@path, { "K" => "v" })
    Dict.holding(@path, reader: true) do
      result = inside(<<~'RUBY')
        ENV["TONQUILL_LOCK_WAIT"] = "0.2"
        a = GDBM.open(path, GDBM::READER)
        b = GDBM.open(path, GDBM::READER)
        values = [a["K"], b["K"]]
        [a, b].each(&:close)
        [values, GDBM.open(path) { |db| error_of { db["K"] = "w" } }]
      RUBY
      assert_equal [%w[v v], ["GDBMError", "Reader can't store"]], result
    end
    assert_equal ["v"], Dict.values(@path, "K")
  end

  # A writer's lock is waited for: the open succeeds once the other process lets go, after a
  # notice on standard error once it has waited a second. A reader waits the same way.
  def test_an_open_waits_until_the_other_process_lets_go
    Dict.store(@path, { "K" => "v" })
    # The writer stores "w"; the reader then finds it.
    [["GDBM.open(ARGV[0])", true], ["GDBM.open(ARGV[0], GDBM::READER)", false]].each do |open, store|
      expected = "w"
      script = <<~RUBY
        require "gdbm"
        db = #{open}
        db["K"] = "w" if #{store}
        print db["K"]
      RUBY
      Dict.holding(@path) do |holder|
        releaser = Thread.new { sleep 1.5; holder.close }
        out, err, status = App.script(@dir, script, @path, env: { "TONQUILL_LOCK_WAIT" => "20" })
        releaser.join
        assert_equal [expected, 0], [out, status], "#{open}: #{err}"
        assert_equal %(start.rb: waiting for "#{@path}", which another process has open (at most 20 s)\n), err, open
      end
    end
  end

  def test_empty_tells_whether_any_record_is_held
    assert_equal [true, false, true], inside(<<~'RUBY')
      db = GDBM.open(path)
      result = [db.empty?]
      db["K"] = ""
      result << db.empty?
      db.close
      result << GDBM.open(path + ".other") { |other| other.empty? }
    RUBY
  end

  def test_a_mode_other_than_reader_or_wrcreat_is_refused
    assert_equal [2, 0, %w[ArgumentError]], inside(<<~'RUBY')
      [GDBM::WRCREAT, GDBM::READER, [error_of { GDBM.open(path, 1) }&.first]]
    RUBY
  end

  # A reader of a missing or empty file makes it an empty database, as every open does.
  def test_a_reader_of_a_missing_or_empty_file_makes_it_a_database
    assert_equal [nil, nil], inside(<<~'RUBY')
      first = GDBM.open(path, GDBM::READER) { |db| db["K"] }
      File.binwrite(path, "")
      [first, GDBM.open(path, GDBM::READER) { |db| db["K"] }]
    RUBY
    assert_equal({}, Dict.records(@path))
  end

  def test_a_handle_left_open_is_closed_when_the_interpreter_ends
    script = 'require "gdbm"; db = GDBM.open(ARGV[0]); db["K"] = "stored"; $keep = db'
    _out, err, status = App.script(@dir, script, @path)
    assert_equal 0, status, err
    assert_equal({ "K" => "stored" }, Dict.records(@path))
  end

  # A store the file system refuses (here: past the file size limit) is an error the script
  # sees, naming the file, not an end of the process.
  def test_a_refused_write_raises_the_system_error
    script = <<~'RUBY'
      require "gdbm"
      trap("XFSZ", "IGNORE")
      Process.setrlimit(:FSIZE, 64 * 1024)
      db = GDBM.open(ARGV[0])
      stored = 0
      begin
        loop { db["KEY#{stored}"] = "v" * 100; stored += 1 }
      rescue SystemCallError => e
        print e.class, ": ", e.message, "\n"
      end
      print "after ", stored > 0 ? "some" : "no", " stores\n"
    RUBY
    out, err, status = App.script(@dir, script, "ProDic")
    assert_equal 0, status, err
    assert_equal %(Errno::EFBIG: File too large - "ProDic"\nafter some stores\n), out
  end

  # With the file read-only, the open falls back to reading: lookups work, the first store is
  # refused with the library's text, and nothing stored before is lost.
  def test_a_read_only_file_opens_for_reading_and_refuses_stores
    Dict.store(@path, { "K" => "kept" })
    File.chmod(0o444, @path)
    File.chmod(0o755, @dir)
    script = <<~'RUBY'
      require "gdbm"
      db = GDBM.open("ProDic")
      print db["K"].inspect, "\n"
      begin
        db["K"] = "lost"
      rescue StandardError => e
        print e.class, ": ", e.message, "\n"
      end
    RUBY
    result = Dict.run_unprivileged(App.script_runner, script, chdir: @dir)
    skip "cannot drop root privileges here" unless result
    out, err, status = result
    assert_equal 0, status, err
    assert_equal %("kept"\nGDBMError: Reader can't store\n), out
    assert_equal ["kept"], Dict.values(@path, "K")
  end
end
