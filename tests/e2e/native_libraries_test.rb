# Extension modules that need shared libraries beyond glibc: mxpack packs the libraries, each
# named by its soname with the module that needs it, and the packed program loads them from
# memory where no copy of them is on the disk (a chroot that holds only glibc's files). A library
# that cannot be packed is named at pack time with its module, and nothing is written.
require_relative "packing_support"
require_relative "chroot_support"

class NativeLibrariesTest < Minitest::Test
  include PackingSupport
  include ChrootSupport

  NATIVE = File.join(TQ::BUILD_DIR, "fixtures", "ext_modules", "native")
  SQLITE = "/usr/lib/x86_64-linux-gnu/ruby/vendor_ruby/3.1.0/sqlite3/sqlite3_native.so"

  # Prints what the module computes with both libraries and what its Init_ read; where the
  # library and the module's table were mapped from only when asked, since that is what
  # differs.
  MAIN = <<~'RUBY'
    require_relative "tqfix"
    p TqFix.scaled_sum(2, 5), TqFix.greeting, TqFix.base_inits, TqFix.seen_at_init
    puts TqFix.table_file, TqFix.library_file if ENV["TQFIX_WHERE"]
  RUBY

  def ruby(dir, *args) = TQ.run("ruby", *args, chdir: dir, env: UTF8)

  def needed(path)
    out, = TQ.run("readelf", "-d", path)
    out.scan(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/).flatten
  end

  # The machine's ruby cannot load a module that brings a sanitizer's runtime, nor would its
  # runtime be packed as one of the libraries.
  def skip_unless_plain(path)
    skip "#{path} is not built" unless File.exist?(path)
    skip "#{path} is a sanitizer build's" if needed(path).any? { |name| name =~ /san/ }
  end

  # A copy of the fixture module with libs/ beside it, and the program that uses it.
  def program
    dir = File.join(@dir, "prog")
    FileUtils.cp_r(NATIVE, dir)
    File.write(File.join(dir, "main.rb"), MAIN)
    dir
  end

  # Runs the executable in a chroot with only glibc's files; nil when there can be none. A
  # sanitizer build's executable needs its runtimes: it runs from a directory of its own.
  def run_in_glibc_root(exe, env: {})
    unless (needed(exe) - %w[libc.so.6 libm.so.6 ld-linux-x86-64.so.2]).empty?
      return Dir.mktmpdir("tq-alone") do |dir|
        FileUtils.cp(exe, File.join(dir, "app"))
        TQ.run(File.join(dir, "app"), chdir: dir, env: UTF8.merge(env, "LD_LIBRARY_PATH" => nil))
      end
    end
    return nil unless chroot_available?
    with_root("app" => exe) do |root|
      result = run_in_root(root, "app", env: UTF8.merge(env))
      assert_empty Dir.children(File.join(root, "tmp"))
      result
    end
  end

  def test_module_with_its_libraries_runs_without_them_on_the_disk
    skip_unless_plain(File.join(NATIVE, "tqfix.so"))
    dir = program
    expected = ruby(dir, "main.rb")
    assert_equal ["21\n\"hello from libtqfix\"\n1\n4\n", "", 0], expected

    plan, err, status = mxpack("--list", "--trace", "--", "main.rb", chdir: dir)
    assert_equal ["", 0], [err, status]
    libs = File.realpath(File.join(dir, "libs"))
    assert_match(%r{^\d+ 5 \d+ libtqfix\.so\.1\t#{libs}/libtqfix\.so\.1 \(needed by tqfix\.so\)$},
                 plan)
    assert_match(%r{^\d+ 5 \d+ libtqfixbase\.so\.1\t#{libs}/libtqfixbase\.so\.1 \(needed by tqfix\.so\)$},
                 plan)

    exe = File.join(@dir, "packed")
    out, err, status = mxpack("-o", exe, "--trace", "--", "main.rb", chdir: dir)
    assert_equal [expected[0], "", 0], [out, err, status]
    listing = mxpack("--list", exe)[0].lines
    size = File.size(File.join(libs, "libtqfix.so.1"))
    assert_includes listing, "#{listing.index { |l| l.include?(' libtqfix.so.1') } + 1} 5 #{size} " \
                             "libtqfix.so.1\tneeded by tqfix.so\n"
    assert(listing.any? { |l| l =~ /\A\d+ 5 \d+ libtqfixbase\.so\.1\tneeded by tqfix\.so\n\z/ })
    # glibc's parts and the interpreter library stay out.
    assert_empty listing.grep(/\blib(c|m|ruby-3\.1)\.so/)
    # Each library and the module stand at a page boundary of the file, whose pages then serve
    # as their own.
    packed = File.binread(exe)
    %w[libs/libtqfix.so.1 libs/libtqfixbase.so.1 tqfix.so].each do |name|
      at = packed.index(File.binread(File.join(dir, name)))
      refute_nil at, name
      assert_equal 0, at % 4096, name
    end

    FileUtils.rm_rf(File.join(dir, "libs"))
    env = { "LD_LIBRARY_PATH" => nil }
    assert_equal expected, TQ.run(exe, chdir: @tmp, env: UTF8.merge(env))
    where, = TQ.run(exe, chdir: @tmp, env: UTF8.merge(env).merge("TQFIX_WHERE" => "1"))
    table_file, library_file = where.lines.last(2).map(&:chomp)
    assert_match(%r{\A/proc/self/fd/(\./)*\d+\z}, library_file, "loaded from a memory file")
    assert_equal File.realpath(exe), table_file, "the module's table lent by the executable"
    assert_empty Dir.children(@tmp)

    alone = run_in_glibc_root(exe)
    skip "needs root and unshare for a chroot" if alone.nil?
    assert_equal expected, alone
  end

  CORE_WITHOUT_LENT_PAGES = File.join(TQ::BUILD_DIR, "fixtures", "faults", "core_without_lent_pages")

  # Where the executable's pages cannot be mapped over a loaded image (a core whose table of
  # system calls refuses it), the pages its memory file left out are written into it before the
  # libraries' constructors and the module's Init_ run: the same output, the table now read
  # from the module's memory file.
  def test_left_out_pages_are_written_where_they_cannot_be_lent
    skip_unless_plain(File.join(NATIVE, "tqfix.so"))
    skip "#{CORE_WITHOUT_LENT_PAGES} is not built" unless File.exist?(CORE_WITHOUT_LENT_PAGES)
    dir = program
    expected = ruby(dir, "main.rb")
    exe = File.join(@dir, "packed")
    out, err, status = mxpack("-o", exe, "--core", CORE_WITHOUT_LENT_PAGES, "--trace", "--",
                              "main.rb", chdir: dir)
    assert_equal [expected[0], "", 0], [out, err, status]
    FileUtils.rm_rf(File.join(dir, "libs"))
    env = UTF8.merge("LD_LIBRARY_PATH" => nil)
    assert_equal expected, TQ.run(exe, chdir: @tmp, env: env)
    where, = TQ.run(exe, chdir: @tmp, env: env.merge("TQFIX_WHERE" => "1"))
    table_file, = where.lines.last(2).map(&:chomp)
    assert_match(%r{\A/memfd:ruby}, table_file, "the table written into the memory file")
    assert_empty Dir.children(@tmp)
  end

  def test_a_library_that_cannot_be_packed_is_named_with_its_module
    skip "#{NATIVE} is not built" unless File.exist?(File.join(NATIVE, "tqfix.so"))
    cases = [
      ["libs", /library 'libtqfix\.so\.1', needed by 'ext\/tqfix\.so', was not found/],
      ["libs/libtqfixbase.so.1",
       /library 'libtqfixbase\.so\.1', needed by 'libtqfix\.so\.1' for 'ext\/tqfix\.so', was not found/],
    ]
    cases.each do |removed, message|
      dir = program
      FileUtils.rm_rf(File.join(dir, removed))
      exe = File.join(@dir, "packed")
      [[], ["--list"]].each do |list|
        out, err, status = mxpack(*list, "-o", exe, "main.rb", "ext/tqfix.so=tqfix.so", chdir: dir)
        assert_equal ["", 1], [out, status], removed
        assert_match(/\Amxpack: #{message}.*LD_LIBRARY_PATH/, err, removed)
        refute File.exist?(exe), "nothing is written"
      end
      assert_empty Dir.children(@tmp)
      FileUtils.rm_rf(dir)
    end
  end

  # A library the loader refuses at run time: the LoadError names it with the loader's reason,
  # and the library both modules need is loaded once.
  def test_a_library_that_fails_to_load_is_named_at_run_time
    broken = File.join(NATIVE, "tqbroken.so")
    skip "#{broken} is not built" unless File.exist?(broken)
    dir = program
    File.write(File.join(dir, "main.rb"), <<~'RUBY')
      require "ext/tqfix"
      p TqFix.base_inits
      begin
        require "ext/tqbroken"
      rescue LoadError => e
        puts e.message
      end
      p TqFix.scaled_sum(1, 1), TqFix.base_inits
    RUBY
    exe = File.join(@dir, "packed")
    out, err, status = mxpack("-o", exe, "main.rb", "ext/tqfix.so=tqfix.so",
                              "ext/tqbroken.so=tqbroken.so", chdir: dir)
    assert_equal ["", "", 0], [out, err, status]
    listing = mxpack("--list", exe)[0]
    assert_match(/\tneeded by ext\/tqbroken\.so$/, listing)
    assert_match(/ libtqfixbase\.so\.1\tneeded by ext\/tqbroken\.so, ext\/tqfix\.so$/, listing)
    FileUtils.rm_rf(File.join(dir, "libs"))
    out, err, status = TQ.run(exe, chdir: @tmp, env: UTF8.merge("LD_LIBRARY_PATH" => nil))
    assert_equal ["", 0], [err, status]
    lines = out.lines
    assert_equal ["1\n", "6\n", "1\n"], lines.values_at(0, 2, 3), out
    # The interpreter's own load failure, as a general program's require gives it: the
    # library, the loader's reason, the module.
    assert_match(%r{\Alibtqbroken\.so\.1: .*tq_nowhere_defined - /__moxel__/ext/tqbroken\.so\n\z},
                 lines[1])
    assert_empty Dir.children(@tmp)
  end

  # A gem from Debian whose module needs a system library: the sqlite3 binding with libsqlite3.
  def test_debian_gem_with_a_system_library
    skip "ruby-sqlite3 is not installed (scripts/install-deps.sh test)" unless File.exist?(SQLITE)
    dir = File.join(@dir, "db")
    FileUtils.mkdir_p(dir)
    File.write(File.join(dir, "main.rb"), <<~'RUBY')
      require "sqlite3"
      db = SQLite3::Database.new(":memory:")
      db.execute("create table words (word text, sounds integer)")
      [["cat", 3], ["tonquill", 7]].each { |row| db.execute("insert into words values (?, ?)", row) }
      p db.execute("select word, sounds from words order by sounds desc")
      p SQLite3.libversion
    RUBY
    expected = ruby(dir, "main.rb")
    assert_equal 0, expected[2], expected[1]
    exe = File.join(@dir, "packed")
    out, err, status = mxpack("-o", exe, "--trace", "--", "main.rb", chdir: dir)
    assert_equal [expected[0], "", 0], [out, err, status]
    listing = mxpack("--list", exe)[0]
    assert_match(%r{^\d+ 5 \d+ libsqlite3\.so\.0\tneeded by sqlite3/sqlite3_native\.so$}, listing)
    alone = run_in_glibc_root(exe)
    skip "needs root and unshare for a chroot" if alone.nil?
    assert_equal expected, alone
  end
end
