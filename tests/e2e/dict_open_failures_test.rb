# When "ProDic" cannot be made: the run reports the failure that stopped it (a full disk, a
# directory it may not write), not what the later open attempts met, and leaves no dictionary
# file behind that it created and could not initialise.
require_relative "app_support"
require_relative "dict_support"

class DictOpenFailuresTest < Minitest::Test
  # [action arguments, input file it reads first]
  ACTIONS = [
    [["-t", "60"], "article.txt"],
    [["-e", "check"], "temp.txt"],
    [["-m"], "c0.6"],
  ].freeze

  INPUTS = { "article.txt" => "Hello\n", "temp.txt" => "cat\n", "c0.6" => "CAT  K AE1 T\n" }.freeze

  # Runs tonquill with `args` in a fresh file system of its own that holds the inputs and, when
  # `prodic` is :empty, an empty ProDic, and is full otherwise. Returns
  # [stdout, stderr, status, names left in it, ProDic's size or nil].
  def run_on_full_disk(args, prodic: nil)
    script = <<~'SH'
      dir=$1; shift
      mount -t tmpfs -o size=128k tonquill-test "$dir" || exit 90
      cd "$dir" || exit 90
      printf 'Hello\n' > article.txt; printf 'cat\n' > temp.txt; printf 'CAT  K AE1 T\n' > c0.6
      if [ "$PRODIC" = empty ]; then : > ProDic; fi
      dd if=/dev/zero of=filler bs=4096 2>/dev/null
      # Its output goes outside, where there is room.
      "$@" > "$OUT/out" 2> "$OUT/err"
      echo "$?" > "$OUT/status"
      rm -f filler
      ls > "$OUT/names"
      if [ -e ProDic ]; then stat -c %s ProDic > "$OUT/size"; fi
      exit 0
    SH
    Dir.mktmpdir("tq-full") do |base|
      dir = File.join(base, "fs")
      results = File.join(base, "results")
      FileUtils.mkdir_p([dir, results])
      out, err, status = TQ.run("unshare", "--mount", "sh", "-c", script, "sh", dir, TQ.tonquill, *args,
                                env: { "PRODIC" => prodic.to_s, "OUT" => results })
      skip "no file system of its own here (#{status}): #{out}#{err}" unless status.zero?
      read = ->(name) { File.binread(File.join(results, name)) }
      size = File.exist?(File.join(results, "size")) ? Integer(read.("size")) : nil
      [read.("out"), read.("err"), Integer(read.("status")), read.("names").split, size]
    end
  end

  def test_full_disk_without_prodic_reports_no_space_and_leaves_nothing
    skip "needs root for a file system of its own" unless Process.uid.zero?
    ACTIONS.each do |args, _input|
      out, err, status, names, = run_on_full_disk(args)
      assert_equal ["", 1], [out, status], args.inspect
      assert_match(/: No space left on device - "ProDic" \(Errno::ENOSPC\)\n/, err, args.inspect)
      refute_includes names, "ProDic", "#{args.inspect}: the file this run made is removed"
    end
  end

  # An empty ProDic that was there before stays, and the full disk is still what is reported.
  def test_full_disk_with_an_empty_prodic_reports_no_space_and_keeps_it
    skip "needs root for a file system of its own" unless Process.uid.zero?
    out, err, status, names, size = run_on_full_disk(["-t", "60"], prodic: :empty)
    assert_equal ["", 1], [out, status]
    assert_match(/: No space left on device - "ProDic" \(Errno::ENOSPC\)\n/, err)
    assert_includes names, "ProDic"
    assert_equal 0, size
  end

  # A directory the run may not write, without ProDic: the refusal to create it is reported,
  # not that the file is missing.
  def test_read_only_directory_without_prodic_reports_permission_denied
    ACTIONS.each do |args, input|
      App.in_dir do |dir|
        File.binwrite(File.join(dir, input), INPUTS[input])
        File.chmod(0o555, dir)
        result = Dict.run_unprivileged(TQ.tonquill, *args, chdir: dir)
        skip "cannot drop root privileges here" unless result
        out, err, status = result
        assert_equal ["", 1], [out, status], args.inspect
        assert_match(/: Permission denied - "ProDic" \(Errno::EACCES\)\n/, err, args.inspect)
        assert_equal [input], Dir.children(dir), args.inspect
      ensure
        File.chmod(0o755, dir)
      end
    end
  end
end
