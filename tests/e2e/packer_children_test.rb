# The trace follows the Ruby processes a traced program starts: what only a child loads (an -r
# library, a worker script and its requires) is packed, and the packed program's children find
# it in the tree, also where nothing but glibc is on the machine.
require_relative "packing_support"
require_relative "chroot_support"

class PackerChildrenTest < Minitest::Test
  include PackingSupport
  include ChrootSupport

  def write(dir, name, text)
    FileUtils.mkdir_p(File.dirname(File.join(dir, name)))
    File.write(File.join(dir, name), text)
  end

  # Every run of a packed program that starts itself is bounded.
  def contained(*cmd, chdir: @tmp)
    TQ.run(contain, "-p", "60", "-m", "2000", "-t", "120", "--", *cmd, chdir: chdir, env: UTF8)
  end

  def run_in_chroot(exe)
    skip "needs root and unshare for a chroot" unless chroot_available?
    with_root("app" => exe) do |root|
      script = 'mount --bind /proc "$1/proc" && mount --rbind /dev "$1/dev" && ' \
               'root=$1 && shift && exec chroot "$root" "$@"'
      result = contained("unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                         root, "/app")
      assert_empty Dir.children(File.join(root, "tmp"))
      result
    end
  end

  def test_what_only_children_load_is_packed
    dir = File.join(@dir, "kids")
    write(dir, "main.rb", <<~'RUBY')
      require "rbconfig"
      print IO.popen([RbConfig.ruby, "-rpp", "-e", "pp({a: 1})"], &:read)
      print IO.popen([RbConfig.ruby, File.join(__dir__, "worker.rb"), "7"], &:read)
      system(RbConfig.ruby, "-e", "require 'shellwords'; p Shellwords.split('a b')")
      p $?.exitstatus
    RUBY
    write(dir, "worker.rb", <<~'RUBY')
      require_relative "lib/helper"
      require "ostruct"
      # A grandchild: traced as well.
      print IO.popen([RbConfig.ruby, "-rabbrev", "-e", "p %w[car cone].abbrev.size"], &:read)
      puts helper(OpenStruct.new(x: Integer(ARGV[0])).x)
    RUBY
    write(dir, "lib/helper.rb", "def helper(x) = x * 6\n")
    expected = TQ.run("ruby", "main.rb", chdir: dir, env: UTF8)
    assert_equal ["{:a=>1}\n5\n42\n[\"a\", \"b\"]\n0\n", "", 0], expected
    exe = File.join(@dir, "kids_packed")
    out, err, status = mxpack("-o", exe, "--trace", "--", "main.rb", chdir: dir)
    assert_equal [expected[0], "", 0], [out, err, status]
    assert_empty Dir.children(@tmp), "the children's reports are gone"
    names = mxpack("--list", exe)[0].lines.map { |line| line.split(" ", 4)[3].chomp }
    %w[pp.rb prettyprint.rb worker.rb lib/helper.rb ostruct.rb abbrev.rb shellwords.rb].each do |name|
      assert_includes names, name
    end
    assert_equal expected, contained(exe)
    assert_equal expected, run_in_chroot(exe)
  end
end
