# Interpreter mode on Windows: a general program packed for Windows is the Ruby of its children
# as on Linux. RbConfig.ruby starts it as the interpreter, with ruby's command line over the tree
# (a few of the cases that tests/e2e/interpreter_mode_test.rb compares with ruby, here compared
# with the Linux ruby's results), also when the child is given an argv[0] of its own, which
# Windows keeps no other record of; started by its own name or path it stays the program. Every
# run may start copies of the executable, so each goes through the contain tool.
require_relative "win_support"

class WinInterpreterModeTest < Minitest::Test
  FIXTURE = File.join(TQ::SOURCE_DIR, "tests", "fixtures", "programs", "children")
  # Cases that need no shell, no env(1) and no drive-less path of the Linux side.
  CASES = ["-e", "-rset -e", "own file", "exit 3", "stdin -", "-I -r", "tree script",
           "uncaught error", "bad option", "argv[0] of its own", "grandchild"].freeze

  def setup = @dir = Dir.mktmpdir("tq-win")
  def teardown = FileUtils.rm_rf(@dir)

  # The fixture and `extra` files ({name => text}) packed for Windows with the Linux build's
  # mxpack and --trace, which runs the program under the Linux ruby.
  def packed(extra = {})
    dir = File.join(@dir, "children")
    FileUtils.cp_r(FIXTURE, dir)
    extra.each { |name, text| File.write(File.join(dir, name), text) }
    exe = File.join(dir, "app.exe")
    out, err, status = Packing.mxpack("--core", Win.mxcore, "-o", exe, "--trace", "--", "main.rb",
                                      chdir: dir, env: Win::ENGLISH)
    assert_equal ["", 0], [err, status], out
    [dir, exe]
  end

  def test_children_started_as_ruby_give_rubys_results
    dir, exe = packed
    expected, err, status = TQ.run("ruby", "main.rb", *CASES, chdir: dir, env: Win::ENGLISH)
    assert_equal ["", 0, CASES.size], [err, status, expected.lines.size]
    out, err, status = Win.run_contained(exe, *CASES, chdir: dir, env: Win::ENGLISH)
    assert_equal ["", 0], [err, status], out
    expected.lines.zip(out.lines).each { |want, got| assert_equal want, got }
    assert_equal expected.lines.size, out.lines.size
  end

  # The program's own children that start it by its path, relative or not, with or without its
  # suffix, are the program, with the marker inherited from it; so is a start from outside with
  # the marker of another executable. RbConfig.ruby's spelling, with an argv[0] of its own or
  # not, is the interpreter.
  def test_started_by_name_it_is_the_program
    exe = Win.pack(@dir, <<~'RUBY')
      if ARGV.first == "worker"
        puts "worker #{ARGV.drop(1).inspect} #{__FILE__ == $0}"
        exit
      end
      ruby = Moxel.ruby # the marker goes in the environment
      [[Moxel.filepath, "worker", "by path"], ["./app", "worker", "by name"],
       [".\\app.exe", "worker", "with suffix"], [ruby, "-e", "puts :interpreter"],
       [[ruby, "own"], "-e", "puts :interpreter"]].each { |command| print IO.popen(command, &:read) }
    RUBY
    out, err, status = Win.run_contained(exe, chdir: @dir, env: Win::ENGLISH)
    assert_equal [<<~TEXT, "", 0], [out, err, status]
      worker ["by path"] true
      worker ["by name"] true
      worker ["with suffix"] true
      interpreter
      interpreter
    TEXT
    marker = { "MOXEL_RUBY" => "C:\\elsewhere\\.\\app.exe" }
    out, err, status = Win.run_contained(exe, "worker", "y", chdir: @dir, env: Win::ENGLISH.merge(marker))
    assert_equal ["worker [\"y\"] true\n", "", 0], [out, err, status]
  end
end
