# The archive as a read-only directory tree under Moxel.root: script paths, require_relative,
# load, DATA, load-path directories, data files, the reading calls of File, IO and Dir, and the
# writes they refuse. Archives are built byte by byte, so every entry kind can be placed.
require_relative "launcher_support"
require "minitest/autorun"

class ArchiveTreeTest < Minitest::Test
  include LauncherSupport

  ROOT = "/__moxel__"
  STAMP = 1_600_000_000
  SCRIPT, MODULE, DATA_FILE, LOAD_PATH = 1, 2, 3, 4

  # Runs an archive of [name, kind, text] rows, the first the startup script, with options
  # word 7 (UTF-8, a general program's semantics) unless given. Returns [stdout, stderr, status].
  def run_tree(rows, *args, options: 7, env: {})
    names = rows.each_with_index.map { |(name, _, _), i| [i + 1, name] }
    files = rows.each_with_index.map { |(_, kind, text), i| [i + 1, kind, text] }
    Dir.mktmpdir("tq-tree") do |dir|
      exe = join(dir, archive(names, files, header: { options: options }))
      TQ.run(exe, *args, chdir: dir, env: env)
    end
  end

  def assert_runs(expected, rows, **options)
    out, err, status = run_tree(rows, **options)
    assert_equal ["", 0], [err, status], out
    assert_equal expected, out
  end

  def test_scripts_know_where_they_are_and_find_each_other
    rows = [
      ["bin/main.rb", SCRIPT, <<~'RUBY'],
        p __FILE__, $0 == __FILE__, __dir__, Moxel.root
        require_relative "../lib/app"
        require_relative "../lib/app.rb"
        require "lib/app"
        require "pathname"
        require Pathname("#{__dir__}/../lib/app")
        p App.where, File.expand_path("../lib/app.rb", __dir__)
        load "lib/plugin.rb"
        load "#{Moxel.root}/lib/plugin.rb"
        Kernel.load File.join(Moxel.root, "lib", "plugin.rb")
        p $".grep(/moxel/)
      RUBY
      ["lib/app.rb", SCRIPT, "module App; def self.where = [__FILE__, __dir__]; end\nputs 'app'\n"],
      ["lib/plugin.rb", DATA_FILE, 'puts "plugin #{__FILE__}"' + "\n"],
    ]
    assert_runs(<<~TEXT, rows)
      "#{ROOT}/bin/main.rb"
      true
      "#{ROOT}/bin"
      "#{ROOT}"
      app
      ["#{ROOT}/lib/app.rb", "#{ROOT}/lib"]
      "#{ROOT}/lib/app.rb"
      plugin #{ROOT}/lib/plugin.rb
      plugin #{ROOT}/lib/plugin.rb
      plugin #{ROOT}/lib/plugin.rb
      ["#{ROOT}/enc/encdb.so", "#{ROOT}/enc/trans/transdb.so", "#{ROOT}/lib/app.rb", "#{ROOT}/pathname.so"]
    TEXT
  end

  def test_data_after_end_of_the_startup_script
    assert_runs("\"one\\ntwo\\n\"\n#{ROOT}/main.rb\nUTF-8\n",
                [["main.rb", SCRIPT, "p DATA.read\nputs DATA.path, DATA.read.encoding\n__END__\none\ntwo\n"]])
    assert_runs("nil\n", [["main.rb", SCRIPT, "p defined?(DATA)\n# __END__ in a comment\n"]])
    assert_runs("\"\"\n", [["main.rb", SCRIPT, "p DATA.read\n__END__"]])
  end

  # The startup script is no library: a library of its name loads although both share it.
  def test_startup_script_is_kept_apart_from_library_names
    rows = [["kramdown", SCRIPT, "p require('kramdown'), Lib.name\n"],
            ["kramdown.rb", SCRIPT, "module Lib; end\n"]]
    assert_runs("true\n\"Lib\"\n", rows)
    out, err, status = run_tree([["solo", SCRIPT, "require 'solo'\n"]])
    assert_equal ["", 1], [out, status]
    assert_match(/cannot load such file -- solo \(LoadError\)/, err)
  end

  # A gem keeps its own layout: its lib directory is a load-path entry, and its data stays
  # where its code looks for it.
  def test_load_path_directories_and_gem_layout
    rows = [
      ["main.rb", SCRIPT, "require 'gemlib'\nrequire 'gemlib/part'\np GemLib.data, $\".grep(/gemlib/)\n"],
      ["gems/gemlib-1.0/lib", LOAD_PATH, ""],
      ["gems/gemlib-1.0/lib/gemlib.rb", SCRIPT,
       "module GemLib\n  def self.data = File.read(File.expand_path('../data/words.txt', __dir__))\nend\n"],
      ["gems/gemlib-1.0/lib/gemlib/part.rb", SCRIPT, "puts 'part'\n"],
      ["gems/gemlib-1.0/data/words.txt", DATA_FILE, "alpha\n"],
    ]
    assert_runs("part\n\"alpha\\n\"\n[\"#{ROOT}/gems/gemlib-1.0/lib/gemlib.rb\", " \
                "\"#{ROOT}/gems/gemlib-1.0/lib/gemlib/part.rb\"]\n", rows)
  end

  # An autoloaded constant whose file is also required directly, as libraries do: the
  # interpreter sees the file recorded, so the constant is defined once, by that file.
  def test_autoload_and_a_direct_require_of_its_file
    rows = [
      ["main.rb", SCRIPT, <<~'RUBY'],
        module Lib
          autoload :Conf, "lib/conf"
          autoload :Lazy, "#{__dir__}/lib/lazy"
        end
        require "lib/conf"
        p Lib::Conf.name, Lib::Lazy.value, $".grep(/lib/).size
      RUBY
      ["lib/conf.rb", SCRIPT, "module Lib\n  module Conf; end\nend\n"],
      ["lib/lazy.rb", SCRIPT, "module Lib\n  module Lazy; def self.value = :lazy; end\nend\n"],
    ]
    assert_runs("\"Lib::Conf\"\n:lazy\n2\n", rows)
  end

  # Data files are required by their extension, as files on the disk would be: a text file is no
  # library.
  def test_data_files_required_by_their_extension
    rows = [["main.rb", SCRIPT, <<~'RUBY'],
              p require("helper")
              begin
                require "words.txt"
              rescue LoadError => e
                p e.message
              end
            RUBY
            ["helper.rb", DATA_FILE, "puts 'helper ran'\n"],
            ["words.txt", DATA_FILE, "words\n"]]
    assert_runs("helper ran\ntrue\n\"cannot load such file -- words.txt\"\n", rows)
  end

  READING = <<~'RUBY'
    dir = File.join(__dir__, "data")
    words = File.join(dir, "words.txt")
    p File.read(words), IO.read(words), File.read(words, 3, 2), File.binread(words).encoding
    p File.read(words).encoding, File.read(words, mode: "rb").encoding
    p File.read(File.join(dir, "bom.txt"), mode: "r:bom|utf-8")
    p File.readlines(words), File.readlines(words, chomp: true), File.foreach(words).to_a
    File.open(words) { |f| p f.gets, f.path, f.read }
    f = File.new(words, "rb")
    p f.read(3), f.size, f.mtime.to_i
    f.close
    p open(words, &:readline)
    p [File.exist?(words), File.file?(words), File.directory?(words), File.size(words)]
    p [File.exist?(dir), File.file?(dir), File.directory?(dir), Dir.exist?(dir), Dir.exist?(words)]
    p [File.exist?("#{dir}/none"), File.size?(File.join(dir, "empty")), File.zero?(File.join(dir, "empty"))]
    p File.mtime(words).to_i, File.ftype(dir), File.realpath("#{dir}/../data/./words.txt")
    p Dir.children(dir), Dir.entries(Moxel.root), Dir.empty?(dir)
    p Dir.each_child(dir).to_a.size, Dir.foreach(Moxel.root).first(2), Dir.each_child(dir) { |n| print n[0] }
    p Dir.glob("#{Moxel.root}/**/*.txt"), Dir["#{dir}/*"], Dir.glob("*.{txt,rb}", base: dir)
    p Dir.glob("#{Moxel.root}/*/"), Dir.glob(["#{dir}/w*", "#{dir}/e*"])
    require "pathname"
    p Pathname(words).read, Pathname(words).exist?, Pathname(dir).directory?
  RUBY

  def test_reading_calls_see_the_tree
    rows = [["main.rb", SCRIPT, READING],
            ["data/words.txt", DATA_FILE, "one\ntwo\n"],
            ["data/bom.txt", DATA_FILE, "\xEF\xBB\xBFmarked"],
            ["data/empty", DATA_FILE, ""],
            ["data/sub/deep.txt", DATA_FILE, "deep"]]
    assert_runs(<<~TEXT, rows)
      "one\\ntwo\\n"
      "one\\ntwo\\n"
      "e\\nt"
      #<Encoding:ASCII-8BIT>
      #<Encoding:UTF-8>
      #<Encoding:ASCII-8BIT>
      "marked"
      ["one\\n", "two\\n"]
      ["one", "two"]
      ["one\\n", "two\\n"]
      "one\\n"
      "#{ROOT}/data/words.txt"
      "two\\n"
      "one"
      8
      #{STAMP}
      "one\\n"
      [true, true, false, 8]
      [true, false, true, true, false]
      [false, nil, true]
      #{STAMP}
      "directory"
      "#{ROOT}/data/words.txt"
      ["bom.txt", "empty", "sub", "words.txt"]
      [".", "..", "data", "main.rb"]
      false
      besw4
      [".", ".."]
      nil
      ["#{ROOT}/data/bom.txt", "#{ROOT}/data/sub/deep.txt", "#{ROOT}/data/words.txt"]
      ["#{ROOT}/data/bom.txt", "#{ROOT}/data/empty", "#{ROOT}/data/sub", "#{ROOT}/data/words.txt"]
      ["bom.txt", "words.txt"]
      ["#{ROOT}/data/"]
      ["#{ROOT}/data/words.txt", "#{ROOT}/data/empty"]
      "one\\ntwo\\n"
      true
      true
    TEXT
  end

  # Paths outside the tree are the disk's, whatever the call.
  def test_disk_paths_are_untouched
    script = <<~'RUBY'
      File.write("here.txt", "on disk")
      p File.read("here.txt"), Dir.glob("*.txt"), File.exist?("here.txt"), Dir.exist?(".")
      File.open("here.txt", "a") { |f| f << "!" }
      p IO.read("#{Dir.pwd}/here.txt"), File.readlines("here.txt")
      File.delete("here.txt")
      p File.exist?("here.txt")
    RUBY
    assert_runs("\"on disk\"\n[\"here.txt\"]\ntrue\ntrue\n\"on disk!\"\n[\"on disk!\"]\nfalse\n",
                [["main.rb", SCRIPT, script]])
  end

  def test_the_tree_is_read_only_and_missing_files_fail_as_on_the_disk
    script = <<~'RUBY'
      words = File.join(Moxel.root, "words.txt")
      calls = {
        "File.write" => -> { File.write(words, "x") },
        "IO.write new" => -> { IO.write(File.join(Moxel.root, "new.txt"), "x") },
        "File.open w" => -> { File.open(words, "w") },
        "File.open a+" => -> { File.open(words, "a+") {} },
        "File.new flags" => -> { File.new(words, File::WRONLY) },
        "File.open mode:" => -> { File.open(words, mode: "w") },
        "File.delete" => -> { File.delete(words) },
        "File.rename" => -> { File.rename(words, "/tmp/elsewhere") },
        "Dir.mkdir" => -> { Dir.mkdir(File.join(Moxel.root, "d")) },
        "File.read missing" => -> { File.read(File.join(Moxel.root, "none")) },
        "File.read directory" => -> { File.read(Moxel.root) },
        "Dir.children of a file" => -> { Dir.children(words) },
        "File.size missing" => -> { File.size(File.join(Moxel.root, "none")) },
      }
      calls.each do |what, call|
        call.call
        puts "#{what}: no error"
      rescue SystemCallError => e
        puts "#{what}: #{e.class}"
      end
      p File.read(words)
    RUBY
    assert_runs(<<~TEXT, [["main.rb", SCRIPT, script], ["words.txt", DATA_FILE, "kept"]])
      File.write: Errno::EROFS
      IO.write new: Errno::EROFS
      File.open w: Errno::EROFS
      File.open a+: Errno::EROFS
      File.new flags: Errno::EROFS
      File.open mode:: Errno::EROFS
      File.delete: Errno::EROFS
      File.rename: Errno::EROFS
      Dir.mkdir: Errno::EROFS
      File.read missing: Errno::ENOENT
      File.read directory: Errno::EISDIR
      Dir.children of a file: Errno::ENOTDIR
      File.size missing: Errno::ENOENT
      "kept"
    TEXT
  end

  # A library the packed program lacks but the machine's Ruby has: the LoadError says where it
  # is, in the user's language, and stays a LoadError.
  def test_load_error_hints_at_what_to_pack
    skip "no Ruby library directory here" unless File.file?("/usr/lib/ruby/3.1.0/set.rb")
    script = <<~'RUBY'
      %w[set no_such_library_anywhere ./set].each do |name|
        require name
      rescue LoadError => e
        puts e.message
      end
    RUBY
    rows = [["main.rb", SCRIPT, script]]
    assert_runs(<<~TEXT, rows)
      cannot load such file -- set (the machine's ruby loads it from /usr/lib/ruby/3.1.0/set.rb: pack it with mxpack)
      cannot load such file -- no_such_library_anywhere
      cannot load such file -- ./set
    TEXT
    out, = run_tree(rows, env: { "LANG" => "ja_JP.UTF-8" })
    assert_includes out.force_encoding("UTF-8"),
                    "cannot load such file -- set（このマシンの ruby は /usr/lib/ruby/3.1.0/set.rb から読み込みます。"
  end

  # The hint is looked for when the message is first read, by whatever reads it: the same
  # error object that the interpreter raised, its path the name, every way of reading it
  # alike, also after a Marshal round trip; and the report of an error nobody rescued.
  def test_load_error_hint_whichever_way_the_message_is_read
    skip "no Ruby library directory here" unless File.file?("/usr/lib/ruby/3.1.0/set.rb")
    hint = "cannot load such file -- set (the machine's ruby loads it from " \
           "/usr/lib/ruby/3.1.0/set.rb: pack it with mxpack)"
    script = <<~'RUBY'
      begin
        require "set"
      rescue LoadError => e
        p e.class, e.path
        texts = [e.message, e.to_s, e.message, e.inspect, e.full_message(highlight: false)]
        copy = Marshal.load(Marshal.dump(e))
        texts << copy.message
        puts texts
      end
      require "set"
    RUBY
    out, err, status = run_tree([["main.rb", SCRIPT, script]])
    lines = out.lines(chomp: true)
    assert_equal ["LoadError", '"set"', hint, hint, hint, "#<LoadError: #{hint}>"], lines.first(6)
    assert_includes lines[6], hint
    assert_equal hint, lines.last
    assert_equal 1, status
    assert_includes err, hint
  end
end
