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

  def mxpack(*args, chdir: @dir)
    TQ.run(TQ.mxpack, *args, chdir: chdir, env: UTF8.merge("TMPDIR" => @tmp))
  end
end
