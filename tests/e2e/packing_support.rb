# What the packer's end-to-end tests share: a scratch directory per test, and mxpack run with
# a TMPDIR of its own below it, which must stay empty.
require_relative "support"

module PackingSupport
  UTF8 = { "LANG" => "C.UTF-8" }.freeze

  def setup
    @dir = Dir.mktmpdir("tq-packing")
    @tmp = File.join(@dir, "tmp")  # TMPDIR of every mxpack run: it must stay empty
    FileUtils.mkdir_p(@tmp)
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  # True when `path` needs no shared library but glibc's: not so in a sanitizer build, whose
  # runtimes are shared libraries.
  def only_glibc?(path)
    out, = TQ.run("readelf", "-d", path)
    out.scan(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/).flatten.all? do |name|
      %w[libc.so.6 libm.so.6 ld-linux-x86-64.so.2].include?(name)
    end
  end

  # The bound for runs of programs that may start copies of themselves: beside the checkout
  # (../shared/tools), or TQ_CONTAIN.
  def contain
    candidates = [ENV["TQ_CONTAIN"], File.join(TQ::SOURCE_DIR, "..", "shared", "tools", "contain"),
                  File.join(TQ::SOURCE_DIR, "..", "..", "shared", "tools", "contain")]
    found = candidates.compact.find { |path| File.executable?(path) }
    found ? File.expand_path(found) : flunk("no contain tool beside the checkout (set TQ_CONTAIN)")
  end

  def mxpack(*args, chdir: @dir)
    TQ.run(TQ.mxpack, *args, chdir: chdir, env: UTF8.merge("TMPDIR" => @tmp))
  end
end
