# The archive is checked against the CRC-32 stored with its location words before it is indexed:
# a damaged archive, also one whose damage lies inside a packed extension module, ends with
# message 2 and status 1 before anything runs, like any other unreadable archive.
require_relative "launcher_support"
require_relative "module_support"

class ArchiveChecksumTest < Minitest::Test
  include LauncherSupport

  SCRIPT = "puts 'ran'\n"

  # Every byte position class of the archive: header, name table, names, file table, data.
  def test_a_changed_archive_byte_gives_message_two
    good = archive([[1, "main.rb"], [2, "lib.rb"]], [[1, 1, SCRIPT], [2, 1, "x = 1\n"]])
    assert_equal ["ran\n", "", 0], join_and_run(good)
    [[0, "magic"], [5, "time stamp"], [26, "options word"], [30, "name row"], [53, "a name"],
     [good.bytesize - 4, "data"], [good.bytesize - 1, "the last NUL"]].each do |at, what|
      [false, true].each do |compress|
        Dir.mktmpdir("tq-crc") do |dir|
          exe = join(dir, good, compress: compress)
          image = File.binread(exe)
          at_in_file = File.size(TQ.mxcore) + (compress ? [at, image.bytesize - File.size(TQ.mxcore) - 5].min : at)
          image.setbyte(at_in_file, image.getbyte(at_in_file) ^ 0x20)
          File.binwrite(exe, image)
          assert_equal ["", MESSAGES[2], 1], TQ.run(exe, chdir: dir), "#{what}, compressed: #{compress}"
        end
      end
    end
  end

  def test_a_changed_checksum_word_gives_message_two
    good = script_archive(SCRIPT)
    [[0, "0"], [1, "off by one"]].each do |delta, what|
      crc = (Zlib.crc32(good) + delta) & 0xffffffff
      crc = 0 if what == "0"
      assert_equal ["", MESSAGES[2], 1], join_and_run(good, crc: crc), what
    end
  end

  # Damage in the ELF headers of a packed module: refused at start, never handed to the loader.
  def test_damaged_module_headers_never_reach_the_loader
    module_path = ModSupport.fixture("natreq.so")
    Dir.mktmpdir("tq-crc") do |dir|
      exe = ModSupport.pack(dir, "require 'natreq'\nputs 'loaded'\n", { "natreq.so" => { file: module_path } })
      image = File.binread(exe)
      start = image.index(File.binread(module_path)[0, 64])
      refute_nil start, "the module's bytes in the executable"
      random = Random.new(11)
      30.times do |round|
        damaged = image.dup
        at = start + random.rand(64)
        damaged.setbyte(at, damaged.getbyte(at) ^ (1 << random.rand(8)))
        File.binwrite(exe, damaged)
        assert_equal ["", MESSAGES[2], 1], TQ.run(exe, chdir: dir), "round #{round}, byte #{at - start}"
      end
    end
  end
end
