# How a packed program ends, against the machine's ruby on the same script: the exit status
# that at-exit procedures settle, signals (the process dies by them, after its at-exit
# procedures), a closed pipe on standard output, and DATA where the parser ends the script.
require_relative "launcher_support"

class ProgramEndingTest < Minitest::Test
  RUBY = ENV.fetch("TQ_RUBY", "ruby")

  def setup
    @dir = Dir.mktmpdir("tq-ending")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  # Runs `script` packed and under ruby (each through `shell`, a bash command line that gets
  # the program as "$@", when given). Returns the two [stdout, stderr, status].
  def both(script, shell: nil)
    exe = TQ.pack(@dir, script)
    path = File.join(@dir, "src", "main.rb")
    [[exe], [RUBY, "--disable-gems", path]].map do |command|
      command = ["bash", "-c", shell, "bash", *command] if shell
      TQ.run(*command, chdir: @dir)
    end
  end

  def assert_like_ruby(script, stderr: :same_presence, shell: nil)
    packed, ruby = both(script, shell: shell)
    label = script.lines.first(3).join
    assert_equal ruby[2], packed[2], "status of:\n#{script}\n#{packed[1]}"
    assert_equal ruby[0], packed[0], "output of:\n#{script}"
    case stderr
    when :same then assert_equal ruby[1], packed[1], label
    when :same_presence then assert_equal ruby[1].empty?, packed[1].empty?, "#{label}\n#{packed[1]}"
    end
    packed
  end

  EXIT_CASES = [
    "at_exit { exit 3 }\n",
    "at_exit { exit(false) }\n",
    "at_exit { raise 'x' }\n",
    "at_exit { exit 5 }\nraise 'x'\n",
    "at_exit { exit 0 }\nexit 2\n",
    "at_exit { puts 'after' }\nexit 7\n",
    "at_exit { puts 'first' }\nat_exit { exit 9 }\nat_exit { puts 'second' }\n",
    "exit!(6)\n",
    "at_exit { exit 4 }\nThread.new { sleep }\n",
    # A Ractor and a Thread finish cleanly at exit.
    "pipe = Ractor.new { loop { Ractor.yield(Ractor.receive.to_s) } }\n" \
    "p 3.times.map { |i| pipe.send(i); pipe.take }\nt = Thread.new { 1 }\np t.value\n",
  ].freeze

  def test_exit_statuses_settle_after_the_at_exit_procedures
    EXIT_CASES.each { |script| assert_like_ruby(script) }
  end

  SIGNAL_CASES = [
    ["TERM", :same], ["HUP", :same], ["INT", :same_presence], ["USR1", :same],
  ].freeze

  def test_a_signal_ends_the_process_by_that_signal_after_the_at_exit_procedures
    SIGNAL_CASES.each do |signal, stderr|
      script = "at_exit { puts 'cleaned up' }\n$stdout.flush\n" \
               "Process.kill(#{signal.dump}, $$)\nsleep 5\nputs 'not reached'\n"
      packed = assert_like_ruby(script, stderr: stderr)
      assert_equal 128 + Signal.list.fetch(signal), packed[2], signal
    end
  end

  def test_a_trapped_signal_is_the_program_s_own
    assert_like_ruby("trap('TERM') { puts 'trapped'; exit 3 }\nProcess.kill('TERM', $$)\nsleep 5\n",
                     stderr: :same)
  end

  # The reader of standard output goes away: the writer ends by SIGPIPE and says nothing.
  def test_a_closed_pipe_ends_the_program_quietly
    shell = 'set -o pipefail; "$@" | head -c 10 >/dev/null; echo "status ${PIPESTATUS[0]}"'
    ["loop { puts 'x' * 100 }\n", "at_exit { $stdout.puts 'y' * 70000 }\n",
     "print 'z' * 70000\n"].each do |script|
      packed = assert_like_ruby(script, stderr: :same, shell: shell)
      assert_equal "status 141\n", packed[0], script
    end
  end

  DATA_CASES = [
    # The parser ends a script at the "__END__" line outside a heredoc, a string or a comment.
    "text = <<~T\n  __END__\nT\np text\np DATA.read\n__END__\nreal\n",
    "s = \"a\n__END__\nb\"\np s\np defined?(DATA)\n",
    "=begin\n__END__\n=end\np defined?(DATA)\n",
    "p defined?(DATA)\n# __END__\n",
    # The script's own encoding, its file's position, a rewind to the script's start.
    "# encoding: ascii-8bit\np DATA.read.encoding\n__END__\n\xC3\xA9\n",
    "p DATA.read.encoding\n__END__\nx\n",
    "p DATA.pos\nDATA.rewind\np DATA.gets\np DATA.read.bytesize\n__END__\nx\r\n",
    "p DATA.read\n__END__",
    "p DATA.read\n__END__\r\nwith CR LF\n",
    "__END__x = 1\np defined?(DATA)\n",
  ].freeze

  def test_data_is_where_the_parser_ends_the_script
    DATA_CASES.each { |script| assert_like_ruby(script, stderr: :same) }
  end
end
