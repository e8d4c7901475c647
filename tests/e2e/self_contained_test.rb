# The executables need nothing but glibc: what they link, what they export, and runs inside a
# chroot that holds only glibc's files, compared with the same runs outside it.
require_relative "support"
require_relative "chroot_support"
require "set"
require "digest"

class SelfContainedTest < Minitest::Test
  include ChrootSupport

  GLIBC = Set["libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"].freeze
  LAUNCHER_EXPORTS = %w[MxMain MxGetSelfFileName mx_require mx_f_require].freeze
  MODULE_DIR = File.join(TQ::BUILD_DIR, "app")

  def needed(path)
    out, err, status = TQ.run("readelf", "-d", path)
    assert_equal 0, status, err
    out.scan(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/).flatten
  end

  # The modules that build/tonquill carries, as they were packed.
  def packed_modules
    Dir[File.join(MODULE_DIR, "*", "*.so")].reject { |p| p.include?("-unstripped") }
  end

  def test_executables_and_packed_modules_need_only_glibc
    files = [TQ.mxcore, TQ.mxpack, TQ.tonquill] + packed_modules
    assert_operator packed_modules.size, :>=, 4
    files.each do |path|
      extra = needed(path).reject { |name| GLIBC.include?(name) }
      assert_empty extra, "#{path} needs #{extra.join(', ')}"
    end
    # ldd agrees, the loader's own view included.
    [TQ.mxcore, TQ.tonquill].each do |path|
      out, = TQ.run("ldd", path)
      libraries = out.lines.map { |l| l.strip[/\A(\S+)/, 1] }.compact
      others = libraries.reject { |l| GLIBC.include?(File.basename(l)) || l.start_with?("linux-vdso") }
      assert_empty others, "#{path}: #{out}"
    end
  end

  def test_exports_are_the_interpreter_interface_and_the_launcher_functions
    out, err, status = TQ.run("nm", "-D", "--defined-only", TQ.mxcore)
    assert_equal 0, status, err
    exported = out.lines.map { |l| l.split.last }.to_set
    assert_operator exported, :superset?, (LAUNCHER_EXPORTS + %w[ruby_init rb_define_method
      rb_str_new rb_cObject rb_eLoadError rb_require rb_f_require rb_enc_find_index]).to_set
    # The interpreter's internals, our own functions and the linked extensions stay inside.
    stray = exported.select { |name| name.start_with?("_Z", "Init_") }
    assert_empty stray.to_a.sort.first(10)
  end

  def test_built_in_libraries_load_through_require_when_nothing_is_packed
    Dir.mktmpdir("tqself") do |dir|
      exe = TQ.pack(dir, <<~'RUBY')
        p require("zlib"), require("zlib"), Zlib.crc32("abc")
        p require("stringio.so"), StringIO.new("read back").read
        p require("digest/sha2"), Digest::SHA256.hexdigest("")[0, 8]
        begin
          require "no_such_builtin"
        rescue LoadError => e
          p e.message
        end
      RUBY
      out, err, status = TQ.run(exe, chdir: dir)
      assert_equal ["true\nfalse\n891568578\ntrue\n\"read back\"\ntrue\n\"e3b0c442\"\n" \
                    "\"cannot load such file -- no_such_builtin\"\n", "", 0], [out, err, status]
    end
  end

  # The archive still comes first: an entry named like a built-in library wins over it.
  def test_archive_entry_comes_before_a_built_in_library
    Dir.mktmpdir("tqself") do |dir|
      exe = TQ.pack(dir, 'p require("zlib"), defined?(Zlib::Inflate), $zlib_from', {
                      "zlib.rb" => "$zlib_from = :archive\n" })
      assert_equal ["true\nnil\n:archive\n", "", 0], TQ.run(exe, chdir: dir)
    end
  end

  # Encodings are linked in: a program in EUC-JP or Windows-31J mode never loads an encoding
  # library planted in its working directory.
  def test_planted_encoding_libraries_are_never_loaded
    Dir.mktmpdir("tqself") do |dir|
      %w[euc_jp windows_31j].each do |name|
        FileUtils.mkdir_p(File.join(dir, "enc"))
        File.write(File.join(dir, "enc", "#{name}.rb"), "File.write('planted', '#{name}')\n")
        File.write(File.join(dir, "enc", "#{name}.so"), "not a library")
      end
      { "euc" => "EUC-JP", "sjis" => "Windows-31J" }.each do |kcode, encoding|
        exe = TQ.pack(dir, "print Encoding.default_external.name, ' ', __ENCODING__.name\n",
                      options: ["--kcode", kcode], name: "app_#{kcode}")
        assert_equal ["#{encoding} #{encoding}", "", 0], TQ.run(exe, chdir: dir)
        refute File.exist?(File.join(dir, "planted")), kcode
      end
    end
  end

  TRANSCODING = <<~'RUBY'
    p "caf\u00e9".encode("ISO-8859-1").bytes
    p "\x80\x93".force_encoding("Windows-1252").encode("UTF-8")
    require "zlib"
    p Zlib::Inflate.inflate(Zlib::Deflate.deflate("zlib inside"))
    p ARGV[0].encoding.name, ARGV[0] == "caf\u00e9", ENV["TQ_WORD"] == "caf\u00e9"
  RUBY
  TRANSCODING_OUTPUT = "[99, 97, 102, 233]\n\"\u20ac\u201c\"\n\"zlib inside\"\n\"UTF-8\"\ntrue\ntrue\n"

  def test_packed_program_transcodes_and_sees_the_locale
    Dir.mktmpdir("tqself") do |dir|
      exe = TQ.pack(dir, TRANSCODING, options: ["--kcode", "utf8"])
      env = { "LANG" => "C.UTF-8", "TQ_WORD" => "caf\u00e9" }
      out, err, status = TQ.run(exe, "caf\u00e9", chdir: dir, env: env)
      assert_equal [TRANSCODING_OUTPUT, "", 0], [out.force_encoding("UTF-8"), err, status]
    end
  end

  # Arguments come in the character-code mode's encoding, as `ruby -K` gives them (bytes in
  # mode none, what the application relies on); the environment in the locale's.
  def test_arguments_take_the_mode_encoding_and_the_environment_the_locale
    Dir.mktmpdir("tqself") do |dir|
      script = "print ARGV[0].encoding, ' ', ARGV[0].bytesize, ' ', ENV['TQ_WORD'].encoding\n"
      { "none" => "ASCII-8BIT", "utf8" => "UTF-8", "euc" => "EUC-JP" }.each do |kcode, name|
        exe = TQ.pack(dir, script, options: ["--kcode", kcode], name: "app_#{kcode}")
        [["C.UTF-8", "UTF-8"], ["C", "US-ASCII"]].each do |lang, locale|
          out, err, status = TQ.run(exe, "caf\u00e9", chdir: dir,
                                    env: { "LANG" => lang, "TQ_WORD" => "x" })
          assert_equal ["#{name} 5 #{locale}", "", 0], [out, err, status], "#{kcode} #{lang}"
        end
      end
    end
  end

  APP_INPUTS = {
    "c0.6" => "cmudict-0.7a",
    "article.txt" => "article.txt",
  }.freeze

  # The application's actions in `dir`, in order: each one's stdout, stderr (the progress
  # bar's times taken out) and status, and a digest of the dictionary after it.
  def app_actions(dir)
    [["-m"], ["-t", "60"], ["-e", "check"], ["-e", "add"], ["-e", "check"]].map do |args|
      out, err, status = yield(args)
      err = err.gsub(/(ETA|Time): +[-0-9:]+/, '\\1')
      [args, Digest::SHA256.hexdigest(out), err, status,
       Digest::SHA256.file(File.join(dir, "ProDic")).hexdigest]
    end
  end

  def write_app_inputs(dir)
    APP_INPUTS.each do |name, source|
      FileUtils.cp(File.join(TQ::SOURCE_DIR, "data", source), File.join(dir, name))
    end
    File.binwrite(File.join(dir, "temp.txt"), "cat, k&#230;t\nzyzzyva, z&#618;z&#601;\nread\n")
  end

  def test_application_runs_alike_inside_a_chroot_with_only_glibc
    skip "needs root and unshare for a chroot" unless chroot_available?
    Dir.mktmpdir("tqroot") do |root|
      make_root(root)
      FileUtils.cp(TQ.tonquill, File.join(root, "tonquill"))
      write_app_inputs(root)
      inside = app_actions(root) { |args| run_in_root(root, "tonquill", *args) }

      Dir.mktmpdir("tqout") do |dir|
        write_app_inputs(dir)
        outside = app_actions(dir) { |args| TQ.run(TQ.tonquill, *args, chdir: dir) }
        inside.zip(outside).each do |(args, *got), (_, *expected)|
          assert_equal expected, got, args.join(" ")
        end
      end
      assert_equal [1, 1, 1, 1, 1], inside.map { |action| action[3] }
      assert_match(/\A(progress: +\d+% \|o* *\| (ETA|Time)\r?)+\n\z/, inside.first[2])
      assert_empty Dir.children(File.join(root, "tmp"))
    end
  end

  def test_packed_program_works_inside_a_chroot_with_only_glibc
    skip "needs root and unshare for a chroot" unless chroot_available?
    Dir.mktmpdir("tqroot") do |root|
      make_root(root)
      Dir.mktmpdir("tqsrc") do |dir|
        exe = TQ.pack(dir, TRANSCODING, options: ["--kcode", "utf8"])
        FileUtils.cp(exe, File.join(root, "app"))
      end
      env = { "LANG" => "C.UTF-8", "TQ_WORD" => "caf\u00e9" }
      out, err, status = run_in_root(root, "app", "caf\u00e9", env: env)
      assert_equal [TRANSCODING_OUTPUT, "", 0], [out.force_encoding("UTF-8"), err, status]
      assert_empty Dir.children(File.join(root, "tmp"))
    end
  end
end
