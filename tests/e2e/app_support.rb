# Helpers for the tests of the packed application: run build/tonquill in a scratch directory,
# and run small scripts inside the packed interpreter with the application's scripts, libraries
# and modules of the build under test, which is how the tests seed and read dictionaries. The
# modules are never loaded into the system's interpreter: a sanitizer build's modules can only
# run inside that build's executable.
require_relative "packing_support"

module App
  # The startup script of the script runner: the first argument is a script, evaluated at the
  # top level as `ruby -e` would, and the other arguments are left in ARGV.
  SCRIPT_STARTUP = "eval(ARGV.shift, TOPLEVEL_BINDING, \"-e\", 1)\n"

  module_function

  # A fresh scratch directory for the duration of the block.
  def in_dir
    Dir.mktmpdir("tq-app") { |dir| yield dir }
  end

  # Runs the application in `dir`; returns [stdout, stderr, status].
  def run(dir, *args, env: {})
    TQ.run(TQ.tonquill, *args, chdir: dir, env: env)
  end

  # The entries of build/tonquill's archive as the build lists them: [name, path] in packing
  # order, the startup script first.
  def archive_entries
    list = File.join(TQ::BUILD_DIR, "app", "archive_entries.txt")
    @archive_entries ||= File.readlines(list, chomp: true).map { |line| line.split("=", 2) }
  end

  # The path that the archive entry `name` is packed from.
  def entry_path(name)
    archive_entries.assoc(name)&.last or raise "build/tonquill carries no #{name}"
  end

  # Packs `startup` (a script text) with the archive entries `names` into an executable of its
  # own directory, which lives as long as this test process and can be run by any user.
  # Returns its path.
  def pack_entries(startup, names, exe_name)
    dir = Dir.mktmpdir("tq-#{exe_name}")
    File.chmod(0o755, dir)
    Minitest.after_run { FileUtils.rm_rf(dir) }
    entries = names.to_h { |name| [name, { file: entry_path(name) }] }
    # Under the application's own semantics, as build/tonquill is packed.
    Packing.pack(dir, startup, entries, options: ["--semantics", "launcher"], name: exe_name,
                 startup_name: "start.rb")
  end

  # The script runner: every entry of the application but its startup script, less `without`.
  # Made once per test process for each `without`.
  def script_runner(without: [])
    (@script_runners ||= {})[without.sort] ||= begin
      names = archive_entries.map(&:first) - ["TONQUILL.rb"] - without
      pack_entries(SCRIPT_STARTUP, names, "script")
    end
  end

  # Runs the script text `code` in the script runner in `dir`, `args` in its ARGV; returns
  # [stdout, stderr, status].
  def script(dir, code, *args, stdin: "", without: [], env: {})
    TQ.run(script_runner(without: without), code, *args, chdir: dir, stdin: stdin, env: env)
  end

  # Runs `code` (which may use `input`, the Marshal-loaded `input` argument) in the script
  # runner in `dir` and returns the value of its last expression, passed back through Marshal.
  def evaluate(dir, code, input = nil)
    wrapped = "input = Marshal.load($stdin.binmode.read)\n" \
              "result = begin\n#{code}\nend\n$stdout.binmode.write(Marshal.dump(result))\n"
    out, err, status = script(dir, wrapped, stdin: Marshal.dump(input))
    raise "script failed (#{status}): #{err}" unless status.zero?
    Marshal.load(out)
  end

  # Stores `records` ({key => value}, exact bytes) into the dictionary `path`, creating it if
  # needed.
  def store(path, records)
    evaluate(Dir.pwd, <<~RUBY, [path, records])
      require "gdbm"
      GDBM.open(input[0]) { |db| input[1].each { |key, value| db[key] = value } }
      nil
    RUBY
  end

  # Every record of the dictionary `path`, as a hash of binary strings.
  def records(path)
    evaluate(Dir.pwd, <<~RUBY, path)
      require "gdbm"
      GDBM.open(input) { |db| db.keys.to_h { |key| [key.b, db[key].b] } }
    RUBY
  end

  # The values stored under `keys` in the dictionary `path` ({key => value or nil}).
  def lookup(path, keys)
    evaluate(Dir.pwd, <<~RUBY, [path, keys])
      require "gdbm"
      GDBM.open(input[0]) { |db| input[1].to_h { |key| [key, db[key]&.b] } }
    RUBY
  end

  # Stores `records` into dir/ProDic.
  def seed(dir, records) = store(File.join(dir, "ProDic"), records)

  # The values stored under `keys` in dir/ProDic ({key => value or nil}).
  def values(dir, keys) = lookup(File.join(dir, "ProDic"), keys)

  # The editor's report for a list, as bytes: table start, header row, the given rows, the
  # end tag, "|" and the list lines.
  TABLE_HEAD = '<table cellpadding="2" rules="all">' \
               "<tr><th>WORD</th><th>DICT</th><th>EDIT</th><th>IPA for HTML</th></tr>"

  def report(rows, list)
    (TABLE_HEAD + rows + "</table>|" + list).b
  end
end
