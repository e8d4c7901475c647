# Helpers for the dictionary tests: a small packed builder (startup script, the builder, the
# progress bar, the text-file library and the GDBM module, nothing else of the application),
# reading "ProDic" through the same GDBM module inside the packed interpreter, and a packed
# script that holds "ProDic" open.
require_relative "app_support"

module Dict
  module_function

  def source_path(*parts) = File.join(TQ::SOURCE_DIR, *parts)

  # The packed builder, made once per test process in its own directory.
  def builder
    @builder ||= App.pack_entries("require 'mkProDic.rb'\nmakeProDic\nexit 1\n",
                                  %w[mkProDic.rb progressbar.rb text_file.rb gdbm.so], "builder")
  end

  # Runs the builder in `dir`; returns [stdout, stderr, status].
  def build(dir, exe: builder, env: {})
    TQ.run(exe, chdir: dir, env: env)
  end

  # Every record of the database at `path`, as a hash of binary strings.
  def records(path) = App.records(path)

  # The stored value of each of `keys` (nil when absent).
  def values(path, *keys)
    App.evaluate(Dir.pwd, <<~RUBY, [path, keys.map(&:b)])
      require "gdbm"
      GDBM.open(input[0]) { |db| input[1].map { |key| db[key]&.b } }
    RUBY
  end

  # Stores `records` ({key => value}) into the database at `path`.
  def store(path, records) = App.store(path, records)

  # Starts a packed script that opens `path` with the GDBM module (for reading only with
  # `reader`), says "ready" and holds the file (and its lock) until its input closes. Yields the
  # holder's input, then ends it.
  def holding(path, reader: false)
    script = <<~RUBY
      require "gdbm"
      db = #{reader ? "GDBM.open(ARGV[0], GDBM::READER)" : "GDBM.open(ARGV[0])"}
      $stdout.puts "ready"; $stdout.flush
      $stdin.read
    RUBY
    Open3.popen2(TQ.base_env, App.script_runner, script, path) do |input, output, wait|
      raise "holder did not start" unless output.gets == "ready\n"
      begin
        yield input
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
