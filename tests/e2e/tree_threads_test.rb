# The tree answers a module's own native threads as it answers the interpreter's: while the
# interpreter reads, lists, loads and requires from the tree, native threads open, read and
# stat a tree file and load a tree module through the C library, each seeing the file's bytes.
require_relative "module_support"

class TreeThreadsTest < Minitest::Test
  include ModSupport

  # The readers go on until each has done `rounds` rounds (or the bound passes), while the
  # interpreter's thread does the same work with the tree's other calls.
  SCRIPT = <<~'RUBY'
    require "treethreads"
    words = File.join(__dir__, "data/words.txt")
    contents = File.binread(words)
    module_path = ENV["LOAD_MODULE"] == "1" ? File.join(__dir__, "natreq.so") : nil
    p TreeThreads.start_readers(words, contents, module_path)
    clock = -> { Process.clock_gettime(Process::CLOCK_MONOTONIC) }
    deadline = clock.() + 30
    own = 0
    until TreeThreads.reader_rounds >= Integer(ENV["ROUNDS"]) || clock.() > deadline
      own += 1 if File.binread(words) == contents
      own += 1 if Dir.children(File.join(__dir__, "data")).sort == ["more.txt", "words.txt"]
      load File.join(__dir__, "counted.rb")
      require "natreq" if module_path
    end
    rounds, failures = TreeThreads.stop_readers
    p failures, rounds >= 4 * Integer(ENV["ROUNDS"]), own > 0, $counted > 0
  RUBY

  def test_native_threads_read_the_tree_while_the_interpreter_runs
    words = (1..2000).map { |i| "word#{i} " * (i % 7 + 1) }.join("\n").b
    entries = {
      "treethreads.so" => { file: fixture("treethreads.so") },
      "natreq.so" => { file: fixture("natreq.so") },
      "data/words.txt" => words,
      "data/more.txt" => "more\n",
      "counted.rb" => "$counted = ($counted || 0) + 1\n",
    }
    [["0", "2000"], ["1", "300"]].each do |load_module, rounds|
      out, err, status = run_program(SCRIPT, entries,
                                     env: { "LOAD_MODULE" => load_module, "ROUNDS" => rounds })
      assert_equal ["4\n[]\ntrue\ntrue\ntrue\n", "", 0], [out, err, status],
                   "module loads by the readers: #{load_module}"
    end
  end
end
