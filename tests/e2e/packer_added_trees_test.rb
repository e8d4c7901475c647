# What --add takes from the disk: every directory of a tree, empty ones included, each file's
# bytes as reading gives them (not as stat sizes them), and refusals that come at once and name
# what is wrong: a FIFO, a name longer than a file name may be. Each packed run is compared with
# `ruby` running the same script over the same files.
require_relative "packing_support"

class PackerAddedTreesTest < Minitest::Test
  include PackingSupport

  # Lists what is below each added name as a script sees it: the tree's root when packed, the
  # directory of the originals under ruby.
  LISTER = <<~'RUBY'
    root = defined?(Moxel) ? Moxel.root : ARGV.shift
    ARGV.each do |name|
      path = File.join(root, name)
      kind = File.directory?(path) ? "dir" : File.file?(path) ? "file #{File.size(path)}" : "none"
      puts "#{name}: #{kind} exist=#{Dir.exist?(path)}"
      next unless File.directory?(path)
      puts "  children #{Dir.children(path).sort.inspect} empty=#{Dir.empty?(path)}"
      puts "  glob #{Dir.glob("**/*", base: path).sort.inspect}"
    end
  RUBY

  def write(relative, text = nil)
    path = File.join(@dir, relative)
    FileUtils.mkdir_p(text ? File.dirname(path) : path)
    File.write(path, text) if text
    path
  end

  # Packs the lister with `adds` (each an --add argument, relative to the scratch directory),
  # runs it over `names` and runs ruby over the same names below `root`.
  def packed_and_ruby(adds, names, root: @dir)
    script = write("lister.rb", LISTER)
    exe = File.join(@dir, "lister")
    out, err, status = mxpack("-o", exe, script, *adds.flat_map { |add| ["--add", add] })
    assert_equal ["", 0], [out, status], err
    packed = TQ.run(exe, *names)
    ruby = TQ.run("ruby", script, root, *names)
    [packed, ruby, err]
  end

  # Trees of empty directories, alone and among files; the same tree whatever holds it.
  TREES = [
    ["an empty directory alone", ["empty/"], %w[empty]],
    ["nested empty directories only", ["only/a/b/", "only/c/"], %w[only only/a only/a/b only/c]],
    ["empty directories among files",
     ["mixed/x.txt", "mixed/sub/y.txt", "mixed/hollow/", "mixed/sub/deeper/"],
     %w[mixed mixed/hollow mixed/sub mixed/sub/deeper mixed/sub/y.txt]],
    ["a directory whose one file is deeper", ["deep/a/b/c.txt"], %w[deep deep/a deep/a/b]],
    ["names with spaces and dots", ["odd/a dir/", "odd/.hidden/", "odd/..x/"],
     ["odd", "odd/a dir", "odd/.hidden", "odd/..x"]],
  ].freeze

  def test_every_directory_of_an_added_tree_is_packed
    TREES.each do |what, paths, names|
      FileUtils.rm_rf(Dir.glob(File.join(@dir, "*")) - [@tmp])
      paths.each { |path| path.end_with?("/") ? write(path) : write(path, "#{path}\n") }
      top = names.first
      packed, ruby, err = packed_and_ruby([top], names + ["#{top}/none"])
      assert_equal "", err, what
      assert_equal ruby, packed, what
      assert_equal 0, ruby[2], what
      refute_includes ruby[0], "none\n  children", what
    end
    assert_empty Dir.children(@tmp)
  end

  # Directories are written only where nothing else implies them, and listed as kind 6.
  def test_only_directories_that_hold_nothing_get_an_entry
    write("data/a.txt", "a")
    write("data/sub/b.txt", "b")
    write("data/hollow")
    write("data/sub/hollow/deeper")
    File.symlink("/nowhere", File.join(@dir, "data/sub/hollow/deeper/dangling"))
    out, err, status = mxpack("--list", "-o", "app", write("main.rb", "p 1\n"), "--add", "data",
                              "--add", "data/hollow=again")
    assert_equal 0, status, err
    rows = out.lines.map { |line| line.split("\t").first.split(" ") }
    assert_equal [%w[2 6 0 again], %w[3 3 1 data/a.txt], %w[4 6 0 data/hollow],
                  %w[5 3 1 data/sub/b.txt], %w[6 6 0 data/sub/hollow/deeper]], rows.drop(1)
    assert_equal "mxpack: note: skipped 'data/sub/hollow/deeper/dangling': a link that leads nowhere\n",
                 err
  end

  # A file whose stat size is 0 but that holds text, as /proc's do: packed as read.
  def test_files_are_packed_as_read_not_as_sized
    %w[/proc/version /proc/sys/kernel/osrelease].each do |source|
      assert_equal 0, File.size(source), source
      script = write("show.rb", 'print File.read(File.join(Moxel.root, "it"))' + "\n")
      exe = File.join(@dir, "show")
      out, err, status = mxpack("-o", exe, script, "--add", "#{source}=it")
      assert_equal ["", "", 0], [out, err, status], source
      assert_equal [File.read(source), "", 0], TQ.run(exe), source
      refute_empty File.read(source), source
    end
  end

  # Refused at once, with the name, and nothing written. A FIFO given by itself used to be
  # opened first, which waits for a writer: the run is bounded so a wait fails the test.
  def test_refusals_come_at_once_and_name_what_is_wrong
    File.mkfifo(File.join(@dir, "fifo"))
    write("tree/fifo-dir/x.txt", "x")
    File.mkfifo(File.join(@dir, "tree/fifo-dir/pipe"))
    script = write("main.rb", "p 1\n")
    long = "n" * 256
    longest = "m" * 255
    cases = [
      [["--add", "fifo"], 1, "mxpack: cannot read 'fifo': not a regular file\n"],
      [["--add", "#{@dir}/fifo=data/f"], 1, "mxpack: cannot read '#{@dir}/fifo': not a regular file\n"],
      [["pipe.rb=fifo"], 1, "mxpack: cannot read '#{@dir}/fifo': not a regular file\n"],
      [["--add", "tree"], 1, "mxpack: cannot read 'tree/fifo-dir/pipe': not a regular file\n"],
      [["--add", "main.rb=#{long}"], 2, /component of 256 bytes, more than the 255 a file name may have: '#{long}' \(in 'main.rb=#{long}'\)/],
      [["--add", "main.rb=a/#{long}/b.txt"], 2, /component of 256 bytes.*: '#{long}'/],
      [["#{long}.rb=main.rb"], 2, /component of 259 bytes.*: '#{long}.rb'/],
      [["lib/#{"\u00e9" * 128}.rb=main.rb"], 2, /component of 259 bytes/],
    ]
    cases.each do |args, status, message|
      before = Dir.children(@dir).sort
      out, err, code = TQ.run("timeout", "20", TQ.mxpack, "-o", "app", script, *args,
                              chdir: @dir, env: UTF8.merge("TMPDIR" => @tmp))
      err.force_encoding(Encoding::UTF_8)
      assert_equal ["", status], [out, code], "#{args.inspect}: #{err}"
      message.is_a?(Regexp) ? assert_match(message, err, args.inspect) : assert_equal(message, err)
      assert_equal 1, err.lines.size, args.inspect
      assert_equal before, Dir.children(@dir).sort, args.inspect
    end
    assert_empty Dir.children(@tmp)

    # As long as a file name may be: packed, and found under that name as ruby finds it.
    write("long/#{longest}", "edge\n")
    write("rubyroot/deep/#{longest}", "edge\n")
    packed, ruby, err = packed_and_ruby(["long/#{longest}=deep/#{longest}"], ["deep/#{longest}"],
                                        root: File.join(@dir, "rubyroot"))
    assert_equal ["deep/#{longest}: file 5 exist=false\n", "", 0], packed, err
    assert_equal ruby, packed
  end
end
