# What every test that packs shares: build/mxpack run one way (Packing.mxpack), a small program
# packed from texts and files (Packing.pack), and for the packer's own tests a scratch directory
# per test with mxpack run with a TMPDIR of its own below it, which must stay empty
# (PackingSupport).
require_relative "support"

module Packing
  module_function

  # Runs build/mxpack with `args` in `chdir`, under `umask` when one is given; returns [stdout,
  # stderr, exit status].
  def mxpack(*args, chdir: Dir.pwd, env: {}, umask: nil)
    return TQ.run(TQ.mxpack, *args, chdir: chdir, env: env) unless umask
    TQ.run("sh", "-c", "umask #{umask} && exec \"$@\"", "sh", TQ.mxpack, *args, chdir: chdir,
           env: env)
  end

  # Packs `startup` (a script text, the entry `startup_name`) and `entries` ({name => text, or
  # {file: path} for a file packed as it is}) into an executable `name` in `dir`, `options` given
  # before them. Texts are written to files below dir/src. Returns the executable's path; raises
  # when mxpack fails.
  def pack(dir, startup, entries = {}, options: [], name: "app", startup_name: "main.rb")
    src = File.join(dir, "src")
    FileUtils.mkdir_p(src)
    startup_path = File.join(src, startup_name)
    File.binwrite(startup_path, startup)
    args = entries.each_with_index.map do |(entry, content), i|
      path = content.is_a?(Hash) ? content.fetch(:file) : File.join(src, "entry#{i}")
      File.binwrite(path, content) unless content.is_a?(Hash)
      "#{entry}=#{path}"
    end
    exe = File.join(dir, name)
    out, err, status = mxpack("-o", exe, *options, "#{startup_name}=#{startup_path}", *args)
    raise "mxpack failed (#{status}): #{out}#{err}" unless status.zero?
    exe
  end
end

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
    Packing.mxpack(*args, chdir: chdir, env: UTF8.merge("TMPDIR" => @tmp))
  end
end
