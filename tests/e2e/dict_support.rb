# Helpers for the dictionary tests: a small packed builder (startup script, the builder, the
# progress bar and the GDBM module, nothing else of the application), reading "ProDic" in this
# process through the same GDBM module, and a child interpreter that holds "ProDic" open.
require_relative "support"

$LOAD_PATH.unshift(TQ::BUILD_DIR) unless $LOAD_PATH.include?(TQ::BUILD_DIR)
require "gdbm"

module Dict
  module_function

  def source_path(*parts) = File.join(TQ::SOURCE_DIR, *parts)

  # The packed builder, made once per test process in its own directory.
  def builder
    @builder ||= begin
      dir = Dir.mktmpdir("tq-dict-builder")
      File.chmod(0o755, dir) # an unprivileged run must reach it too
      Minitest.after_run { FileUtils.rm_rf(dir) }
      TQ.pack(dir, "require 'mkProDic.rb'\nmakeProDic\nexit 1\n",
              { "mkProDic.rb" => File.binread(source_path("app", "mkProDic.rb")),
                "progressbar.rb" => File.binread(source_path("lib", "progressbar.rb")),
                "gdbm.so" => File.binread(TQ.build_path("gdbm.so")) },
              name: "builder")
    end
  end

  # Runs the builder in `dir`; returns [stdout, stderr, status].
  def build(dir, exe: builder)
    TQ.run(exe, chdir: dir)
  end

  # Every record of the database at `path`, as a hash of binary strings.
  def records(path)
    GDBM.open(path) { |db| db.keys.to_h { |key| [key, db[key]] } }
  end

  # The stored value of each of `keys` (nil when absent).
  def values(path, *keys)
    GDBM.open(path) { |db| keys.map { |key| db[key.b] } }
  end

  # Starts a child interpreter that opens `path` with the GDBM module, says "ready" and holds
  # the file (and its lock) until its input closes. Yields, then ends the child.
  def holding(path)
    script = <<~RUBY
      require "gdbm"
      db = GDBM.open(ARGV[0])
      $stdout.puts "ready"; $stdout.flush
      $stdin.read
    RUBY
    Open3.popen2(TQ.base_env, "ruby", "-I", TQ::BUILD_DIR, "-e", script, path) do |input, output, wait|
      raise "holder did not start" unless output.gets == "ready\n"
      begin
        yield
      ensure
        input.close
        wait.value
      end
    end
  end

  # Runs `cmd` as an unprivileged user when this process is root (so that file permissions
  # apply), else as it is. Returns TQ.run's result, or nil when that is impossible here.
  def run_unprivileged(*cmd, chdir:)
    return TQ.run(*cmd, chdir: chdir) unless Process.uid.zero?
    setpriv = %w[/usr/bin/setpriv /bin/setpriv].find { |p| File.executable?(p) }
    return nil unless setpriv
    TQ.run(setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", *cmd, chdir: chdir)
  end

  # The progress line with its time fields made constant, for byte-for-byte comparison.
  def steady(progress)
    progress.gsub(/(ETA:  |Time: )\d\d+:\d\d:\d\d/) { "#{$1}HH:MM:SS" }
  end

  # The drawing the progress bar makes for `percent`, with its time field made constant unless
  # the count is still 0.
  def drawing(percent, ending: "\r", time: nil)
    filled = percent * 40 / 100
    time ||= ending == "\n" ? "Time: HH:MM:SS" : "ETA:  HH:MM:SS"
    format("%-14s %3d%% |%s%s| %s%s", "progress:", percent, "o" * filled, " " * (40 - filled),
           time, ending)
  end
end
