#!/usr/bin/env ruby
# The interpreter's own test files as the acceptance test of packed programs: each file of
# sample.txt is run by the machine's ruby, packed with one plain `mxpack --trace` of that same
# command, and run packed with Ruby hidden (the machine's Ruby library, gem directories,
# libruby, the ruby executables and the interpreter's source covered by empty bind mounts in a
# private mount namespace). Prints, per file, ruby's closing line and the packed run's
# ("N tests, N assertions, N failures, N errors, N skips"); exits 1 when any differ.
#
#   run.rb [--all] [--jobs N] [--build DIR] [--keep DIR] [FILE...]
#
# Without --all or FILEs, the files marked "ci" only. --keep DIR keeps each file's outputs
# there. Every run goes through the contain tool (../shared/tools/contain beside the checkout,
# or TQ_CONTAIN), which bounds its processes, memory and time. Needs root (unshare, mount).
require "open3"
require "tmpdir"
require "fileutils"
require "rbconfig"
require "optparse"

SOURCE_DIR = File.expand_path("../..", __dir__)

options = { all: false, jobs: 2, build: File.join(SOURCE_DIR, "build"), keep: nil }
files = OptionParser.new do |parser|
  parser.on("--all") { options[:all] = true }
  parser.on("--jobs N", Integer) { |n| options[:jobs] = n }
  parser.on("--build DIR") { |dir| options[:build] = File.expand_path(dir) }
  parser.on("--keep DIR") { |dir| options[:keep] = File.expand_path(dir) }
end.parse(ARGV)

def fail_with(message)
  warn "ruby_suite: #{message}"
  exit 2
end

# Where the suite cannot run at all (no root, no contain tool, no source): skipped, status 77.
def skip_with(message)
  warn "ruby_suite: skipped: #{message}"
  exit 77
end

contain = [ENV["TQ_CONTAIN"], File.join(SOURCE_DIR, "..", "shared", "tools", "contain"),
           File.join(SOURCE_DIR, "..", "..", "shared", "tools", "contain")]
          .compact.find { |path| File.executable?(path) }
skip_with("no contain tool beside the checkout (set TQ_CONTAIN)") unless contain
contain = File.expand_path(contain)
mxpack = File.join(options[:build], "mxpack")
fail_with("no #{mxpack}: build first") unless File.executable?(mxpack)
skip_with("needs root for its mount namespaces") unless Process.uid.zero?

# The interpreter's source, as the build took it from the cache.
deps, status = Open3.capture2(File.join(SOURCE_DIR, "scripts", "build-static-deps.sh"), err: File::NULL)
ruby_build = deps[/^ruby=(.*)$/, 1]
fail_with("scripts/build-static-deps.sh names no interpreter build") unless status.success? && ruby_build
SRC = File.join(ruby_build, "src")
skip_with("no test files in #{SRC}/test") unless File.directory?(File.join(SRC, "test", "lib"))

sample = File.readlines(File.join(__dir__, "sample.txt"), chomp: true)
             .reject { |line| line.strip.empty? || line.start_with?("#") }
             .map(&:split)
# A line's NAME=VALUE words set the environment of its three runs (a file that samples at
# random is told to take everything).
file_env = sample.to_h { |file, *words| [file, words.grep(/=/).to_h { |word| word.split("=", 2) }] }
files = if !files.empty? then files
        elsif options[:all] then sample.map(&:first)
        else sample.select { |_, *words| words.include?("ci") }.map(&:first)
        end

# What "Ruby hidden" covers: every directory the machine's ruby loads from or keeps gems in,
# its shared library and executables, and the interpreter builds of the cache with the source.
config = RbConfig::CONFIG
hidden = %w[rubylibprefix rubyarchprefix sitedir vendordir rubylibdir rubyarchdir]
         .map { |key| config[key] }
hidden += Gem.path if defined?(Gem)
hidden += %w[/usr/share/rubygems-integration /usr/lib/ruby /var/lib/gems]
hidden << File.join(config["libdir"], config["LIBRUBY_SO"]) if config["LIBRUBY_SO"]
hidden += [RbConfig.ruby, File.join(config["bindir"], "ruby")]
hidden += Dir.glob(File.join(config["libdir"], "*", "rubygems-integration"))
hidden << File.dirname(ruby_build)
hidden = hidden.compact.select { |path| File.exist?(path) }.map { |path| File.realpath(path) }.uniq
# A covered directory below another is covered already; the build must stay visible.
hidden = hidden.reject { |path| hidden.any? { |other| other != path && path.start_with?("#{other}/") } }
hidden.reject! { |path| options[:build].start_with?("#{path}/") || path == options[:build] }

HIDE = <<~'SH'
  set -e
  empty_dir=$1; empty_file=$2; shift 2
  while [ "$1" != "--" ]; do
    if [ -d "$1" ]; then mount --bind "$empty_dir" "$1"; else mount --bind "$empty_file" "$1"; fi
    shift
  done
  shift
  exec "$@"
SH

def run(command, chdir:, env: {}, timeout: 600)
  out, err, status = Open3.capture3(env, *command, chdir: chdir, stdin_data: "", binmode: true)
  [out, err, status.exitstatus || 128 + status.termsig.to_i]
end

def closing_line(out)
  out.scrub.scan(/^\d+ tests, \d+ assertions, \d+ failures, \d+ errors, \d+ skips$/).last || "(no closing line)"
end

work = Dir.mktmpdir("ruby-suite")
at_exit { FileUtils.rm_rf(work) }
# Reachable by every user, as ruby's own executable is: test_process starts RbConfig.ruby with
# another uid, which must be able to run the packed one from here.
File.chmod(0o755, work)
empty_dir = File.join(work, "empty")
empty_file = File.join(work, "empty-file")
FileUtils.mkdir_p(empty_dir)
File.write(empty_file, "")
File.chmod(0o644, empty_file)
hide = ["unshare", "-m", "--propagation", "private", "sh", "-c", HIDE, "sh", empty_dir, empty_file,
        *hidden, "--"]

# Hidden means hidden: the machine's ruby cannot start, and cannot be found, in there.
probe = run([contain, "-t", "30", "--", *hide, "sh", "-c", "ruby -e 'exit 0' || exit 9"], chdir: work)
fail_with("ruby still runs with the Ruby directories covered: #{probe.inspect}") unless probe[2] == 9

clean = { "RUBYLIB" => nil, "RUBYOPT" => nil, "GEM_HOME" => nil, "GEM_PATH" => nil,
          "LANG" => "C.UTF-8", "LC_ALL" => nil }
rubylib = "#{SRC}/tool/lib:#{SRC}/test/lib"
limits = ["-p", "300", "-m", "3000", "-t", "600", "--"]

results = {}
queue = Queue.new
files.each { |file| queue << file }
workers = Array.new([options[:jobs], files.size].min) do
  Thread.new do
    while (file = begin queue.pop(true) rescue nil end)
      test = File.join(SRC, "test", file)
      dir = File.join(work, file.tr("/", "_"))
      %w[ruby pack packed tmp-ruby tmp-pack tmp-packed].each { |d| FileUtils.mkdir_p(File.join(dir, d)) }
      exe = File.join(dir, "t")
      env = clean.merge(file_env.fetch(file, {}))
      ruby = run([contain, *limits, "ruby", test], chdir: File.join(dir, "ruby"),
                 env: env.merge("RUBYLIB" => rubylib, "TMPDIR" => File.join(dir, "tmp-ruby")))
      pack = run([contain, *limits, mxpack, "--trace", "-o", exe, "--", test], chdir: File.join(dir, "pack"),
                 env: env.merge("RUBYLIB" => rubylib, "TMPDIR" => File.join(dir, "tmp-pack")))
      packed = if File.exist?(exe)
                 run([contain, *limits, *hide, exe], chdir: File.join(dir, "packed"),
                     env: env.merge("TMPDIR" => File.join(dir, "tmp-packed")))
               else
                 ["", "", 1]
               end
      unless Dir.empty?(File.join(dir, "tmp-pack"))
        pack[1] += "ruby_suite: mxpack left files in its TMPDIR\n"
      end
      if options[:keep]
        keep = File.join(options[:keep], file.tr("/", "_"))
        FileUtils.mkdir_p(keep)
        { "ruby" => ruby, "pack" => pack, "packed" => packed }.each do |name, (out, err, code)|
          File.binwrite(File.join(keep, "#{name}.out"), out)
          File.binwrite(File.join(keep, "#{name}.err"), err + "exit status #{code}\n")
        end
      end
      results[file] = [closing_line(ruby[0]), File.exist?(exe) ? closing_line(packed[0]) : "(not packed: #{pack[1].lines.last&.chomp})"]
      FileUtils.rm_rf(dir)
    end
  end
end
workers.each(&:join)

# A file marked "timing" counts assertions in loops that run until a condition holds, or skips
# a test that times out: its result is the same when the tests, failures and errors agree. One
# marked "heap" makes an assertion for each object of a class in a child's heap, and a ruby
# built with shared extension libraries holds objects there that one with them linked in does
# not (an [path, nil] array for each library it loaded as a file): its result is the same when
# all but the assertion count agree.
timing = sample.select { |_, *words| words.include?("timing") }.map(&:first)
heap = sample.select { |_, *words| words.include?("heap") }.map(&:first)
without_assertions = ->(line) { line.sub(/\d+ assertions/, "") }
without_skips = ->(line) { without_assertions.(line).sub(/\d+ skips/, "") }
width = files.map(&:size).max
same = 0
files.each do |file|
  ruby, packed = results.fetch(file)
  varies = (timing.include?(file) && without_skips.(ruby) == without_skips.(packed)) ||
           (heap.include?(file) && without_assertions.(ruby) == without_assertions.(packed))
  agrees = ruby == packed || varies
  same += 1 if agrees && ruby.start_with?(/\d/)
  mark = if ruby == packed then ""
         elsif timing.include?(file) && agrees then "  (same; its assertion or skip count varies with timing)"
         elsif agrees then "  (same; its assertion count counts objects in a child's heap)"
         else "  DIFFERS"
         end
  puts format("%-#{width}s  ruby: %-52s  packed: %s%s", file, ruby, packed, mark)
end
puts "#{same} of #{files.size} files give ruby's result packed"
exit(same == files.size ? 0 : 1)
