# The Windows launcher under Wine: the location words in the DOS header, start-up failures and
# error reports, the message table in English and Japanese, the runtime module's path, name and
# icon resources, and mxpack.exe packing on Windows.
require_relative "win_support"

class WinLauncherTest < Minitest::Test
  MESSAGE_1 = "The archive header was not found. The core that has not been joined with archive " \
              "was likely to be invoked."
  MESSAGE_1_JA = "アーカイブヘッダが見つかりません。アーカイブを結合していないコアを実行しようとしている可能性があります。"

  def setup = @dir = Dir.mktmpdir("tq-win")
  def teardown = FileUtils.rm_rf(@dir)

  def pack(startup, entries = {}, **options) = Win.pack(@dir, startup, entries, **options)
  def run_exe(exe, *args, env: {}) = Win.run(exe, *args, chdir: @dir, env: env)

  def test_the_packer_puts_the_location_words_in_the_dos_header
    exe = pack("exit 0\n")
    image = File.binread(exe)
    core = File.binread(Win.mxcore)
    assert_equal [0, 0, 0, 0], core[0x2C, 16].unpack("V4"), "an unjoined core holds zeros"
    crc, offset, size, compressed = image[0x2C, 16].unpack("V4")
    assert_equal core.bytesize, offset
    assert_equal image.bytesize - offset, size
    assert_equal 0, compressed
    assert_equal Zlib.crc32(image.byteslice(offset, size)), crc
    assert_equal "RUBY", image[offset, 4]
    assert_equal core[0x40..offset - 1], image[0x40..offset - 1], "the image after the header is the core's"
  end

  def test_start_up_failures_print_their_message_in_the_users_language
    damaged = File.join(@dir, "damaged.exe")
    image = File.binread(pack("exit 0\n"))
    offset = image[0x30, 4].unpack1("V")
    image.setbyte(offset + 40, image.getbyte(offset + 40) ^ 0xFF)
    File.binwrite(damaged, image)
    [[Win.mxcore, MESSAGE_1, MESSAGE_1_JA],
     [damaged, "Fail to read the archive.", "アーカイブの読み込みに失敗しました。"]].each do |exe, english, japanese|
      assert_equal ["", "#{english}\n".b, 1], run_exe(exe, "-t", "60"), File.basename(exe)
      assert_equal ["", "#{Win.japanese(japanese)}\n".b, 1],
                   run_exe(exe, env: Win::JAPANESE), "#{File.basename(exe)} in Japanese"
    end
  end

  def test_statuses_and_error_reports
    cases = {
      "exit 0\n" => ["", 0],
      "exit 3\n" => ["", 3],
      "puts 'out'\n" => ["", 0],
      "raise 'boom'\n" => ["/__moxel__/start.rb:1:in `<main>': boom (RuntimeError)\n", 1],
      "def a = raise(ArgumentError, 'deep')\ndef b = a\nb\n" =>
        ["/__moxel__/start.rb:1:in `a': deep (ArgumentError)\n\tfrom /__moxel__/start.rb:2:in `b'\n\tfrom /__moxel__/start.rb:3:in `<main>'\n", 1],
    }
    cases.each do |script, (report, status)|
      out, err, got = run_exe(pack(script))
      assert_equal status, got, script
      assert_equal report.b, err, script
      assert_equal(script.start_with?("puts") ? "out\n" : "", out, script)
    end
  end

  def test_arguments_reach_the_script_as_given
    exe = pack("print ARGV.join('|')\n")
    out, _, status = run_exe(exe, "-e", "a b", "C:\\x", "-I")
    assert_equal 0, status
    assert_equal "-e|a b|C:\\x|-I", out
  end

  # The launcher's own require words its message in the user's language; a general program's
  # is the interpreter's own.
  def test_messages_raised_by_require_in_both_languages
    script = "begin; require 'no/such/thing'; rescue LoadError => e; print e.message.b; end\n"
    exe = pack(script, options: ["--semantics", "launcher"])
    assert_equal ["No such file to load -- no/such/thing", "", 0], run_exe(exe)
    # The message in its true encoding, UTF-8, as on Linux: only the console's output converts.
    assert_equal ["ファイルが見つかりません。-- no/such/thing".b, "", 0], run_exe(exe, env: Win::JAPANESE)
    program = pack(script)
    assert_equal ["cannot load such file -- no/such/thing", "", 0], run_exe(program)
    assert_equal ["cannot load such file -- no/such/thing", "", 0], run_exe(program, env: Win::JAPANESE)
  end

  def test_runtime_module_paths_and_icons
    script = <<~RUBY
      def result(&block) = (block.call.inspect rescue "\#{$!.class}: \#{$!.message}")
      puts Moxel.runtime?
      puts Moxel.filename
      puts Moxel.filepath
      puts result { Moxel.loadicon(102).is_a?(Integer) && Moxel.loadicon(102) != 0 }
      puts result { Moxel.loadicon(103) == Moxel.loadicon(103 + 65536) }
      puts result { Moxel.loadicon("#103").is_a?(Integer) }
      puts result { Moxel.loadicon(1) }
      puts result { Moxel.loadicon("NOSUCH") }
      puts result { Moxel.loadcursor(102) }
      puts result { Moxel.loadicon(nil) }
      puts result { Moxel.loadicon(2**40) }
    RUBY
    out, err, status = run_exe(pack(script, name: "Launcher Test.exe"))
    assert_equal [0, ""], [status, err]
    lines = out.lines(chomp: true)
    assert_equal %w[true], lines[0, 1]
    assert_equal "Launcher Test.exe", lines[1]
    assert_match(/\A[A-Z]:\\.*\\Launcher Test\.exe\z/, lines[2])
    assert_equal %w[true true true], lines[3, 3]
    # The system's error numbers: 1813 no such resource type, 1812 no such resource.
    assert_match(/\ARuntimeError: Fail to load the icon resource -- Error\.18\d\d\z/, lines[6])
    assert_match(/\ARuntimeError: Fail to load the icon resource -- Error\.18\d\d\z/, lines[7])
    assert_match(/\ARuntimeError: Fail to load the cursor resource -- Error\.18\d\d\z/, lines[8])
    assert_equal ["ArgumentError: argument needs to be integer or string"] * 2, lines[9, 2]
  end

  def test_mxpack_exe_packs_on_windows
    File.binwrite(File.join(@dir, "hello.rb"), "require 'greeting'\nputs GREETING\nexit 5\n")
    File.binwrite(File.join(@dir, "greeting.rb"), "GREETING = 'packed on Windows'\n")
    out, err, status = run_exe(Win.mxpack, "-o", "hello.exe", "--core", Win.mxcore, "--compress",
                               "hello.rb=hello.rb", "greeting.rb=greeting.rb")
    assert_equal ["", "", 0], [out, err, status]
    assert_equal ["packed on Windows\n", "", 5], run_exe(File.join(@dir, "hello.exe"))
    out, _, status = run_exe(Win.mxpack, "--list", "hello.exe")
    assert_equal 0, status
    assert_match(/\A1 1 \d+ hello\.rb\r?\n2 1 \d+ greeting\.rb\r?\n\z/, out)
    assert_equal [], Dir.glob(File.join(@dir, "*.tmp")), "no temporary file stays beside the output"
    # The same from Linux, byte for byte.
    linux = File.join(@dir, "hello-linux.exe")
    Packing.mxpack("-o", linux, "--core", Win.mxcore, "--compress", "hello.rb=#{@dir}/hello.rb",
                   "greeting.rb=#{@dir}/greeting.rb", env: { "SOURCE_DATE_EPOCH" => "1700000000" })
    Win.run(Win.mxpack, "-o", "hello-win.exe", "--core", Win.mxcore, "--compress", "hello.rb=hello.rb",
            "greeting.rb=greeting.rb", chdir: @dir, env: { "SOURCE_DATE_EPOCH" => "1700000000" })
    assert_equal File.binread(linux), File.binread(File.join(@dir, "hello-win.exe"))
  end
end
