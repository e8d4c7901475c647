# mxpack at its edges: empty option values, the umask, names from two files, symbolic links in
# an added directory, and names that would break a listing.
require_relative "launcher_support"
require_relative "packing_support"

class PackerEdgesTest < Minitest::Test
  def setup
    @dir = Dir.mktmpdir("tq-packer-edges")
    @src = File.join(@dir, "src")
    FileUtils.mkdir_p([File.join(@src, "a"), File.join(@src, "b")])
    File.write(File.join(@src, "main.rb"), "puts Dir.children(Moxel.root).sort.inspect\n")
    File.write(File.join(@src, "a", "x.rb"), "")
    File.write(File.join(@src, "b", "x.rb"), "")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  def mxpack(*args, umask: nil) = Packing.mxpack(*args, chdir: @dir, umask: umask)

  def src(name) = File.join(@src, name)

  REFUSED = [
    [["--list", ""], "mxpack: --list needs an executable\n", 2],
    [["-o", "", "src/main.rb"], "mxpack: -o needs a file name\n", 2],
    [["--output=", "src/main.rb"], "mxpack: --output needs a file name\n", 2],
    [["-o", "out", "src/main.rb", "src/a/x.rb", "src/b/x.rb"],
     "mxpack: duplicate entry name 'x.rb' (from 'src/a/x.rb' and 'src/b/x.rb')\n", 2],
  ].freeze

  def test_refusals_say_what_is_wrong_and_write_nothing
    REFUSED.each do |args, message, status|
      before = Dir.children(@dir).sort
      assert_equal ["", message, status], mxpack(*args), args.inspect
      assert_equal before, Dir.children(@dir).sort, args.inspect
    end
  end

  def test_the_output_mode_follows_the_umask
    { "022" => 0o755, "077" => 0o700, "002" => 0o775 }.each do |umask, mode|
      out = File.join(@dir, "app-#{umask}")
      assert_equal ["", "", 0], mxpack("-o", out, src("main.rb"), umask: umask)
      assert_equal mode, File.stat(out).mode & 0o777, umask
    end
  end

  # An added directory's links: followed inside it, skipped (with a note) out of it, to nothing
  # or back up.
  def test_links_in_an_added_directory
    data = File.join(@dir, "data")
    FileUtils.mkdir_p(File.join(data, "sub"))
    File.write(File.join(data, "a.txt"), "a")
    File.write(File.join(data, "sub", "b.txt"), "b")
    outside = File.join(@dir, "outside.txt")
    File.write(outside, "secret")
    {
      "in.txt" => "a.txt", "sublink" => "sub", "out.txt" => outside, "outdir" => @src,
      "nowhere" => "missing", "up" => "..",
      "sub/back" => "..",
    }.each { |link, target| File.symlink(target, File.join(data, link)) }

    out, err, status = mxpack("--list", "-o", "app", src("main.rb"), "--add", "data")
    assert_equal 0, status, err
    names = out.lines.map { |line| line.split("\t").first.split(" ", 4).last }
    assert_equal %w[app data/a.txt data/in.txt data/sub/b.txt data/sublink/b.txt], names.sort
    assert_equal <<~NOTES, err.lines.sort.join
      mxpack: note: skipped 'data/nowhere': a link that leads nowhere
      mxpack: note: skipped 'data/out.txt': a link out of 'data' (add its target by itself if it belongs)
      mxpack: note: skipped 'data/outdir': a link out of 'data' (add its target by itself if it belongs)
      mxpack: note: skipped 'data/sub/back': a link back to a directory it lies in
      mxpack: note: skipped 'data/sublink/back': a link back to a directory it lies in
      mxpack: note: skipped 'data/up': a link out of 'data' (add its target by itself if it belongs)
    NOTES

    assert_equal 0, mxpack("-o", "app", src("main.rb"), "--add", "data")[2]
    assert_equal ["[\"app\", \"data\"]\n", "", 0], TQ.run(File.join(@dir, "app"))
  end

  def test_names_that_would_break_a_listing_are_refused
    data = File.join(@dir, "data")
    FileUtils.mkdir_p(data)
    File.write(File.join(data, "two\nlines.txt"), "x")
    out, err, status = mxpack("-o", "app", src("main.rb"), "--add", "data")
    assert_equal ["", 1], [out, status]
    assert_match(/holds a control character/, err)
    refute File.exist?(File.join(@dir, "app"))
  end
end
