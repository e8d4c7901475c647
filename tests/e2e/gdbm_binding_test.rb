# The GDBM module (build/gdbm.so) loaded into this interpreter: records, the three-step open,
# error forms, locking between processes and closing.
require_relative "dict_support"

class GdbmBindingTest < Minitest::Test
  # The library's standard 64-bit file format (no format extension).
  STANDARD_MAGIC = 0x13579acf

  def setup
    @dir = Dir.mktmpdir("tq-gdbm")
    @path = File.join(@dir, "ProDic")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  def test_open_creates_an_ordinary_database_with_2048_byte_blocks_and_mode_0666
    old_umask = File.umask(0)
    begin
      GDBM.open(@path).close
    ensure
      File.umask(old_umask)
    end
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
    GDBM.open(@path) { |db| RECORDS.each { |key, value| db[key] = value } }
    GDBM.open(@path) do |db|
      RECORDS.each do |key, value|
        got = db[key]
        assert_equal value.b, got, "value of #{key.inspect}"
        assert_equal Encoding::BINARY, got.encoding
      end
      assert_equal RECORDS.map { |key, _| key.b }.sort, db.keys.sort
    end
  end

  def test_lookups_match_keys_byte_for_byte
    GDBM.open(@path) do |db|
      db["CAT"] = "x"
      assert_equal "x", db["CAT"]
      ["Cat", "cat", "CAT ", " CAT", "CA", "CATS", "CAT\0"].each do |key|
        assert_nil db[key], "lookup of #{key.inspect}"
      end
    end
  end

  def test_empty_value_is_present_and_missing_key_is_nil
    GDBM.open(@path) do |db|
      db["E"] = ""
      assert_equal "", db["E"]
      assert_nil db["F"]
    end
  end

  def test_store_replaces_and_returns_the_value
    GDBM.open(@path) do |db|
      assert_equal "a", (db["K"] = "a")
      db["K"] = "bb,cc"
      assert_equal "bb,cc", db["K"]
      assert_equal ["K"], db.keys
    end
  end

  def test_many_records_survive_bucket_splits
    GDBM.open(@path) { |db| 3000.times { |i| db["WORD#{i}"] = "v#{i}," * (i % 7) } }
    GDBM.open(@path) do |db|
      assert_equal 3000, db.keys.size
      3000.times { |i| assert_equal "v#{i}," * (i % 7), db["WORD#{i}"] }
    end
  end

  def test_keys_and_values_must_be_strings
    GDBM.open(@path) do |db|
      [[1, "x"], ["x", 1], [nil, "x"], ["x", nil], [:sym, "x"]].each do |key, value|
        assert_raises(TypeError, "store #{key.inspect} => #{value.inspect}") { db[key] = value }
      end
      assert_raises(TypeError) { db[1] }
      assert_empty db.keys
    end
  end

  def test_a_closed_handle_refuses_every_access
    db = GDBM.open(@path)
    db["K"] = "v"
    db.close
    assert db.closed?
    [-> { db["K"] }, -> { db["K"] = "w" }, -> { db.close }, -> { db.keys }].each do |access|
      error = assert_raises(RuntimeError) { access.call }
      assert_equal "closed GDBM file", error.message
    end
    assert_equal ["v"], Dict.values(@path, "K")
  end

  def test_block_form_closes_the_handle_also_on_an_error
    kept = nil
    assert_equal 42, GDBM.open(@path) { |db| kept = db; 42 }
    assert kept.closed?
    assert_raises(ZeroDivisionError) { GDBM.open(@path) { |db| kept = db; db["K"] = "v"; 1 / 0 } }
    assert kept.closed?
    assert_equal ["v"], Dict.values(@path, "K")
  end

  def test_an_empty_file_becomes_an_empty_database
    File.binwrite(@path, "")
    GDBM.open(@path) do |db|
      assert_empty db.keys
      db["K"] = "v"
    end
    assert_equal({ "K" => "v" }, Dict.records(@path))
  end

  def test_a_file_that_is_not_a_database_is_refused_and_left_alone
    text = "CAT  K AE1 T\n" * 400
    File.binwrite(@path, text)
    error = assert_raises(GDBMError) { GDBM.open(@path) }
    assert_equal "Bad magic number", error.message
    assert_equal text, File.binread(@path)
  end

  def test_open_failures_on_the_file_itself_are_system_errors_naming_it
    missing = File.join(@dir, "no", "such", "dir", "ProDic")
    error = assert_raises(Errno::ENOENT) { GDBM.open(missing) }
    assert_equal %(No such file or directory - "#{missing}"), error.message
    refute File.exist?(File.dirname(missing))
  end

  def test_names_are_checked
    assert_raises(ArgumentError) { GDBM.open("Pro\0Dic") }
    assert_raises(TypeError) { GDBM.open(nil) }
    assert_raises(TypeError) { GDBM.open(12) }
  end

  def test_a_second_open_while_the_first_holds_the_lock_fails_without_waiting
    first = GDBM.open(@path)
    first["K"] = "kept"
    error = assert_raises(Errno::EAGAIN) { GDBM.open(@path) }
    assert_equal %(Resource temporarily unavailable - "#{@path}"), error.message
    assert_equal "kept", first["K"]
    first.close
    assert_equal ["kept"], Dict.values(@path, "K")
  end

  def test_another_process_holding_the_file_makes_open_fail_and_loses_nothing
    GDBM.open(@path) { |db| db["K"] = "before" }
    Dict.holding(@path) do
      error = assert_raises(Errno::EAGAIN) { GDBM.open(@path) }
      assert_match(/ - "#{Regexp.escape(@path)}"\z/, error.message)
    end
    assert_equal ["before"], Dict.values(@path, "K")
  end

  def test_a_handle_left_open_is_closed_when_the_interpreter_ends
    script = 'require "gdbm"; db = GDBM.open(ARGV[0]); db["K"] = "stored"; $keep = db'
    _out, err, status = TQ.run("ruby", "-I", TQ::BUILD_DIR, "-e", script, @path)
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
    out, err, status = TQ.run("ruby", "-I", TQ::BUILD_DIR, "-e", script, "ProDic", chdir: @dir)
    assert_equal 0, status, err
    assert_equal %(Errno::EFBIG: File too large - "ProDic"\nafter some stores\n), out
  end

  # With the file read-only, the open falls back to reading: lookups work, the first store is
  # refused with the library's text, and nothing stored before is lost.
  def test_a_read_only_file_opens_for_reading_and_refuses_stores
    GDBM.open(@path) { |db| db["K"] = "kept" }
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
    result = Dict.run_unprivileged("ruby", "-I", TQ::BUILD_DIR, "-e", script, chdir: @dir)
    skip "cannot drop root privileges here" unless result
    out, err, status = result
    assert_equal 0, status, err
    assert_equal %("kept"\nGDBMError: Reader can't store\n), out
    assert_equal ["kept"], Dict.values(@path, "K")
  end
end
