# The working directory is on the load path, but never ahead of what is built in: a file there
# named after a linked-in library, a feature the interpreter provides or an archive entry is
# not what `require` takes. And File.open with a mode keyword on the disk.
require_relative "launcher_support"
require_relative "app_support"

class WorkingDirectoryTest < Minitest::Test
  def setup
    @dir = Dir.mktmpdir("tq-workdir")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  BUILTIN_NAMES = File.read(File.join(TQ::BUILD_DIR, "launcher", "mx_builtin_names.inc"))
                      .scan(/"([^"]+)"/).flatten.freeze
  PROVIDED = %w[thread enumerator rational complex fiber ruby2_keywords].freeze

  # A file that gives itself away if anything loads it, for every name `names`.
  def plant(dir, names)
    names.each do |name|
      %w[.rb .so].each do |suffix|
        path = File.join(dir, name + suffix)
        FileUtils.mkdir_p(File.dirname(path))
        File.write(path, "raise 'picked up #{name}#{suffix} from the working directory'\n")
      end
    end
  end

  def test_built_in_and_provided_libraries_come_before_the_working_directory
    script = "p [#{PROVIDED.map { |n| "require(#{n.dump})" }.join(', ')}]\n" \
             "p [require('zlib'), require('stringio'), require('digest/sha2')]\n" \
             "p [Zlib.crc32('a'), StringIO.new('x').read, Digest::SHA256.hexdigest('')[0, 8]]\n"
    exe = TQ.pack(@dir, script)
    run_dir = File.join(@dir, "run")
    FileUtils.mkdir_p(run_dir)
    plant(run_dir, PROVIDED + %w[zlib stringio digest/sha2 digest])
    ruby = TQ.run("ruby", "--disable-gems", File.join(@dir, "src", "main.rb"), chdir: run_dir)
    assert_equal "[false, false, false, false, false, false]\n[true, true, true]\n" \
                 "[3904355907, \"x\", \"e3b0c442\"]\n", ruby[0]
    assert_equal ruby, TQ.run(exe, chdir: run_dir)
  end

  def test_file_open_with_mode_keywords_on_the_disk
    script = <<~RUBY
      File.open("a.txt", mode: "w") { |f| f.write "a" }
      File.new("b.txt", mode: "w", encoding: "UTF-8").close
      File.open("c.txt", "w", perm: 0o600) { |f| f.write "c" }
      File.open("a.txt", mode: "a") { |f| f.write "!" }
      open("d.txt", mode: "w") { |f| f.write "d" }
      File.open("e.txt", flags: File::WRONLY | File::CREAT) { |f| f.write "e" }
      p [%w[a b c d e].map { |n| File.read("\#{n}.txt") }, File.stat("c.txt").mode & 0o777]
      p File.read(__FILE__, mode: "rb").bytesize == File.size(__FILE__)
    RUBY
    exe = TQ.pack(@dir, script)
    out, err, status = TQ.run(exe, chdir: @dir)
    assert_equal ["[[\"a!\", \"\", \"c\", \"d\", \"e\"], 384]\ntrue\n", "", 0], [out, err, status]
  end

  # TONQUILL run among files named after every library it requires, and every library the
  # interpreter links in, behaves as in a directory without them.
  def test_tonquill_among_files_named_after_its_libraries
    listing, = Packing.mxpack("--list", TQ.tonquill)
    entries = listing.lines.map { |line| line.split(" ", 4).last.chomp.sub(/\.(rb|so)\z/, "") }
    results = [false, true].map do |planted|
      App.in_dir do |dir|
        App.seed(dir, { "CAT" => "k&#230;&#769;t" })
        File.binwrite(File.join(dir, "article.txt"), "the cat\n")
        File.binwrite(File.join(dir, "temp.txt"), "cat\ndog\n")
        plant(dir, entries + BUILTIN_NAMES + PROVIDED) if planted
        [[], ["-t", "60"], ["-t", "60", "-g"], ["-e", "check"], ["-x"]].map do |args|
          TQ.run(TQ.tonquill, *args, chdir: dir)
        end
      end
    end
    assert_equal results[0], results[1]
  end
end
