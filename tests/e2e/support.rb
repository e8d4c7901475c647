# Shared helpers for the end-to-end tests: run real processes, keep every run in its own
# temporary directory; packing small programs with build/mxpack is in packing_support.rb.
require "minitest/autorun"
require "open3"
require "tmpdir"
require "fileutils"
require "zlib"

module TQ
  # One unit of a test file split to run side by side (tests/CMakeLists.txt): TQ_TEST_SHARD
  # "k/n" runs the k-th of every n of each test class's methods in name order, in minitest's
  # own order.
  module Shard
    def runnable_methods
      unit, units = ENV.fetch("TQ_TEST_SHARD").split("/").map { |n| Integer(n, 10) }
      all = super
      share = all.sort.select.with_index { |_, i| i % units == unit - 1 }
      all & share
    end
  end
  Minitest::Test.singleton_class.prepend(Shard) if ENV["TQ_TEST_SHARD"]

  SOURCE_DIR = File.expand_path(ENV.fetch("TQ_SOURCE_DIR", File.join(__dir__, "..", "..")))
  BUILD_DIR = File.expand_path(ENV.fetch("TQ_BUILD_DIR", File.join(SOURCE_DIR, "build")))

  module_function

  def build_path(name) = File.join(BUILD_DIR, name)
  def mxcore = build_path("mxcore")
  def mxpack = build_path("mxpack")
  def tonquill = build_path("tonquill")

  # The environment every child starts from: English messages, no interpreter variables.
  def base_env
    { "LANG" => "C", "LC_ALL" => nil, "LC_MESSAGES" => nil, "LANGUAGE" => nil,
      "RUBYLIB" => nil, "RUBYOPT" => nil, "POSIXLY_CORRECT" => nil }
  end

  # The tool that bounds a process family (processes, memory, time): shared/tools/contain beside
  # the repository, or beside the directory of worktrees that holds it.
  def contain
    @contain ||= [File.join(SOURCE_DIR, "..", "shared", "tools", "contain"),
                  File.join(SOURCE_DIR, "..", "..", "shared", "tools", "contain")]
                 .find { |path| File.executable?(path) } or
      raise "shared/tools/contain not found beside #{SOURCE_DIR}"
  end

  # Runs a command that may start copies of itself as `run` does, its process family bounded.
  def run_contained(*cmd, **options)
    run(contain, "-p", "100", "-m", "2048", "-t", "120", "--", *cmd, **options)
  end

  # Runs a command; returns [stdout, stderr, exit status]. Output is binary.
  def run(*cmd, chdir: Dir.pwd, env: {}, stdin: "")
    out, err, status = Open3.capture3(base_env.merge(env), *cmd.map(&:to_s), chdir: chdir,
                                      stdin_data: stdin, binmode: true)
    [out, err, status.exitstatus || (128 + status.termsig.to_i)]
  end

  # File offset of a launcher image's .mxloc section, through the ELF64 section headers.
  def mxloc_offset(image)
    shoff = image[0x28, 8].unpack1("Q<")
    shentsize, shnum, shstrndx = image[0x3a, 6].unpack("v3")
    section = ->(i) { image[shoff + i * shentsize, 64].unpack("VVQ<Q<Q<Q<") }
    strings = section.(shstrndx)[4]
    shnum.times do |i|
      name, _type, _flags, _addr, offset, _size = section.(i)
      return offset if image[strings + name, 7] == ".mxloc\0"
    end
    raise "no .mxloc section in the image"
  end

  # A joined executable's bytes with the checksum word made again for its (changed) archive,
  # as the packer would have written it.
  def reseal(image)
    at = mxloc_offset(image)
    offset, size, compressed = image[at, 12].unpack("V3")
    crc = Zlib.crc32(image.byteslice(offset, compressed.zero? ? size : compressed))
    image[at + 12, 4] = [crc].pack("V")
    image
  end

  # Packing.pack (packing_support.rb), by the name the tests have always called it.
  def pack(...)
    require_relative "packing_support"
    Packing.pack(...)
  end
end
