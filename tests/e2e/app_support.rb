# Helpers for the tests of the packed application: run build/tonquill in a scratch directory,
# seed and read its dictionary through the project's GDBM module and the system interpreter.
require_relative "support"

module App
  module_function

  # A fresh scratch directory for the duration of the block.
  def in_dir
    Dir.mktmpdir("tq-app") { |dir| yield dir }
  end

  # Runs the application in `dir`; returns [stdout, stderr, status].
  def run(dir, *args, env: {})
    TQ.run(TQ.tonquill, *args, chdir: dir, env: env)
  end

  # Runs a short script under the system interpreter with the project's gdbm.so on its path.
  def ruby_with_gdbm(dir, script, input = "")
    out, err, status = TQ.run("ruby", "--disable-gems", "-I", TQ::BUILD_DIR, "-e",
                              "require 'gdbm'\n" + script, chdir: dir, stdin: input)
    raise "dictionary helper failed (#{status}): #{err}" unless status.zero?
    out
  end

  # Stores `records` ({key => value}, exact bytes) into dir/ProDic, creating it if needed.
  def seed(dir, records)
    ruby_with_gdbm(dir, <<~RUBY, Marshal.dump(records))
      db = GDBM.open("ProDic")
      Marshal.load($stdin.binmode.read).each { |k, v| db[k] = v }
      db.close
    RUBY
  end

  # The values stored under `keys` in dir/ProDic ({key => value or nil}).
  def values(dir, keys)
    out = ruby_with_gdbm(dir, <<~RUBY, Marshal.dump(keys))
      db = GDBM.open("ProDic")
      found = Marshal.load($stdin.binmode.read).to_h { |k| [k, db[k]&.b] }
      db.close
      $stdout.binmode.write(Marshal.dump(found))
    RUBY
    Marshal.load(out)
  end

  # The editor's report for a list, as bytes: table start, header row, the given rows, the
  # end tag, "|" and the list lines.
  TABLE_HEAD = '<table cellpadding="2" rules="all">' \
               "<tr><th>WORD</th><th>DICT</th><th>EDIT</th><th>IPA for HTML</th></tr>"

  def report(rows, list)
    (TABLE_HEAD + rows + "</table>|" + list).b
  end
end
