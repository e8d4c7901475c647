# mxpack as a user runs it: reproducible output, --list, the default output name, and errors
# that leave nothing behind.
require_relative "launcher_support"
require_relative "packing_support"

class PackerCliTest < Minitest::Test
  def setup
    @dir = Dir.mktmpdir("tq-packer")
    @src = File.join(@dir, "src")
    FileUtils.mkdir_p(File.join(@src, "lib"))
    write("main.rb", "require 'amrita/cc'\nputs greet\n")
    write("lib/cc.rb", "def greet = 'hello'\n")
    write("mod.so", "\x7fELF not really a module")
    write("Zeta.rb", "")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  def write(name, text) = File.binwrite(File.join(@src, name), text)
  def src(name) = File.join(@src, name)
  def out(name = "app") = File.join(@dir, name)

  def mxpack(*args, env: {}, chdir: @dir) = Packing.mxpack(*args, env: env, chdir: chdir)

  def entries_args
    [src("main.rb"), "amrita/cc.rb=#{src('lib/cc.rb')}", src("mod.so"), src("Zeta.rb")]
  end

  def test_packs_runs_and_lists_in_both_forms
    [[], ["--compress"]].each do |form|
      result = mxpack("-o", out, *form, *entries_args)
      assert_equal ["", "", 0], result, form.inspect
      assert_equal ["hello\n", "", 0], TQ.run(out), form.inspect
      listing, err, status = mxpack("--list", out)
      assert_equal ["", 0], [err, status]
      # The startup script runs under the name the program is packed as.
      assert_equal "1 1 31 app\n2 1 0 Zeta.rb\n3 1 20 amrita/cc.rb\n4 2 24 mod.so\n", listing
      assert_equal 0o755, File.stat(out).mode & 0o777
    end
  end

  def test_output_is_reproducible_with_source_date_epoch
    env = { "SOURCE_DATE_EPOCH" => "1700000000" }
    2.times do |i|
      FileUtils.mkdir_p(out("a#{i}"))
      assert_equal 0, mxpack("-o", out("a#{i}/app"), "--compress", *entries_args, env: env)[2]
    end
    assert_equal File.binread(out("a0/app")), File.binread(out("a1/app"))
    mxpack("-o", out("plain"), *entries_args, env: env)
    archive = File.binread(out("plain"))[File.size(TQ.mxcore)..]
    assert_equal "RUBY", archive[0, 4]
    assert_equal 1_700_000_000, archive[4, 4].unpack1("V")
    # Order of the entries on the command line does not matter.
    reordered = [src("main.rb"), src("Zeta.rb"), src("mod.so"), "amrita/cc.rb=#{src('lib/cc.rb')}"]
    FileUtils.mkdir_p(out("b"))
    mxpack("-o", out("b/plain"), *reordered, env: env)
    assert_equal File.binread(out("plain")), File.binread(out("b/plain"))
  end

  def test_kcode_sets_the_options_word
    write("enc.rb", "puts __ENCODING__.name")
    { "none" => "ASCII-8BIT", "euc" => "EUC-JP", "sjis" => "Windows-31J", "utf8" => "UTF-8" }
      .each do |kcode, name|
      assert_equal 0, mxpack("-o", out, "--kcode", kcode, src("enc.rb"))[2]
      assert_equal ["#{name}\n", "", 0], TQ.run(out), kcode
    end
  end

  def test_default_output_is_the_startup_name_without_extension
    assert_equal ["", "", 0], mxpack(src("main.rb"), "amrita/cc.rb=#{src('lib/cc.rb')}")
    assert_equal ["hello\n", "", 0], TQ.run(File.join(@dir, "main"))
    help, _, status = mxpack("--help")
    assert_equal 0, status
    assert_match(/default: STARTUP's entry name\s+without its extension/, help)
  end

  def test_replaces_an_existing_output
    File.write(out, "old")
    assert_equal 0, mxpack("-o", out, src("Zeta.rb"))[2]
    assert_equal ["", "", 0], TQ.run(out)
  end

  # Each case: arguments, a pattern for the one line on stderr.
  def error_cases
    joined = out("joined")
    mxpack("-o", joined, src("Zeta.rb"))
    readonly = File.join(@dir, "ro")
    FileUtils.mkdir_p(readonly)
    File.chmod(0o555, readonly)
    [
      [[src("missing.rb")], /cannot open '.*missing\.rb': No such file/],
      [[src("main.rb"), src("Zeta.rb"), "Zeta.rb=#{src('main.rb')}"], /duplicate entry name 'Zeta\.rb'/],
      [["-o", File.join(@dir, "no/such/dir/app"), src("main.rb")], /cannot write/],
      [["--kcode", "latin1", src("main.rb")], /unknown --kcode 'latin1'/],
      [["--core", joined, src("main.rb")], /already joined/],
      [["--core", src("main.rb"), src("main.rb")], /not an ELF64 executable/],
      [["--core", "/bin/sh", src("main.rb")], /no \.mxloc section/],
      [["--core", src("missing-core"), src("main.rb")], /cannot open/],
      [[src("mod.so")], /startup script 'mod\.so' would be an extension module/],
      [["-o", src("main.rb"), src("main.rb")], /would replace the input/],
      [["-o", TQ.mxcore, src("main.rb")], /would replace the core/],
      [[@src], /not a regular file/],
      [[], /no startup script given/],
      [["--bogus", src("main.rb")], /unknown option '--bogus'/],
    ] + (Process.uid.zero? ? [] : [[["-o", File.join(readonly, "app"), src("main.rb")], /cannot write/]])
  end

  def test_errors_are_one_line_and_leave_nothing_behind
    error_cases.each do |args, pattern|
      before = Dir.glob("**/*", File::FNM_DOTMATCH, base: @dir).sort
      stdout, stderr, status = mxpack("-o", out("result"), *args)
      assert_equal "", stdout, args.inspect
      refute_equal 0, status, args.inspect
      assert_match(/\Amxpack: [^\n]*\n\z/, stderr, args.inspect)
      assert_match pattern, stderr, args.inspect
      assert_equal before, Dir.glob("**/*", File::FNM_DOTMATCH, base: @dir).sort, args.inspect
    end
  end

  # The descriptors of process `pid` that point into `dir`, outside its src directory.
  def files_written(pid, dir)
    Dir.children("/proc/#{pid}/fd").filter_map do |fd|
      target = File.readlink("/proc/#{pid}/fd/#{fd}")
      target if target.start_with?("#{dir}/") && !target.start_with?("#{@src}/")
    rescue SystemCallError
      nil
    end
  rescue SystemCallError
    []
  end

  # Killed while it writes the output, mxpack leaves neither the output nor a temporary file.
  def test_killed_while_writing_leaves_nothing
    File.open(src("big.bin"), "wb") { |f| 64.times { f.write("\xA5".b * (1 << 20)) } }
    caught = nil
    3.times do
      pid = Process.spawn(TQ.base_env, TQ.mxpack, "-o", out("big"), src("main.rb"), src("big.bin"),
                          out: File::NULL, err: File::NULL)
      caught = nil
      until caught || Process.wait(pid, Process::WNOHANG)
        caught = files_written(pid, @dir).first
      end
      next FileUtils.rm_f(out("big")) unless caught
      Process.kill(:KILL, pid)
      Process.wait(pid)
      break
    end
    skip "mxpack finished before it could be caught writing" unless caught
    assert_equal ["src"], Dir.children(@dir), "written at #{caught}"
  end

  def test_bad_source_date_epoch_is_refused
    ["abc", "-1", "4294967296", "12 "].each do |value|
      _, err, status = mxpack("-o", out, src("main.rb"), env: { "SOURCE_DATE_EPOCH" => value })
      refute_equal 0, status, value
      assert_match(/SOURCE_DATE_EPOCH/, err)
      refute File.exist?(out), value
    end
  end

  def test_list_refuses_files_that_are_not_joined_executables
    damaged = out("damaged")
    mxpack("-o", damaged, src("main.rb"))
    bytes = File.binread(damaged)
    File.binwrite(damaged, bytes[0, bytes.bytesize - 10])
    # strip keeps the program and its sections and drops what follows them: the archive.
    stripped = out("stripped")
    mxpack("-o", stripped, src("main.rb"))
    _, strip_err, strip_status = TQ.run("strip", stripped)
    assert_equal 0, strip_status, strip_err
    assert_equal ["", "Fail to read the archive.\n", 1], TQ.run(stripped)
    changed = out("changed")
    bytes.setbyte(bytes.bytesize - 3, bytes.getbyte(bytes.bytesize - 3) ^ 1)
    File.binwrite(changed, bytes)
    [
      [TQ.mxcore, /not a joined executable \(no archive\)/],
      [src("main.rb"), /not a joined executable/],
      ["/bin/sh", /not a joined executable/],
      [src("nothing"), /cannot open/],
      [damaged, /beyond the end of the file/],
      [changed, /damaged: its checksum does not match/],
      [stripped, /the archive lies beyond the end of the file: the file was cut after its program, as strip does/],
    ].each do |path, pattern|
      stdout, stderr, status = mxpack("--list", path)
      assert_equal "", stdout, path
      refute_equal 0, status, path
      assert_match(/\Amxpack: [^\n]*\n\z/, stderr, path)
      assert_match pattern, stderr, path
    end
  end
end
