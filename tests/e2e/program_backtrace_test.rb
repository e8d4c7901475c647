# A general program's startup script runs as the interpreter's main program: `caller` and
# backtraces end with the script's own `<main>` frame, as under ruby, with nothing of the
# launcher below it; the launcher's semantics keep their own frames.
require_relative "packing_support"

class ProgramBacktraceTest < Minitest::Test
  include PackingSupport

  SCRIPT = <<~'RUBY'
    require_relative "lib/part"
    def outer = Part.inner
    p outer
    begin
      outer.fetch(:missing)
    rescue TypeError => e
      p e.backtrace
    end
    x = 5
    p TOPLEVEL_BINDING.local_variable_get(:x), __FILE__ == $0
    return if ARGV.first == "return"
    raise "at the end"
  RUBY
  PART = "module Part\n  def self.inner = caller\nend\n"

  def pack_program(*options)
    dir = File.join(@dir, "prog")
    FileUtils.mkdir_p(File.join(dir, "lib"))
    File.write(File.join(dir, "main.rb"), SCRIPT)
    File.write(File.join(dir, "lib", "part.rb"), PART)
    exe = File.join(@dir, "packed")
    _, err, status = mxpack("-o", exe, *options, "main.rb=#{dir}/main.rb", "lib/part.rb=#{dir}/lib/part.rb")
    assert_equal ["", 0], [err, status]
    exe
  end

  def test_program_frames_end_with_main
    exe = pack_program
    out, err, status = TQ.run(exe, "return", env: UTF8)
    assert_equal [<<~OUT, "", 0], [out, err, status]
      ["/__moxel__/main.rb:2:in `outer'", "/__moxel__/main.rb:3:in `<main>'"]
      ["/__moxel__/main.rb:5:in `fetch'", "/__moxel__/main.rb:5:in `<main>'"]
      5
      true
    OUT
    _, err, status = TQ.run(exe, env: UTF8)
    assert_equal ["/__moxel__/main.rb:12:in `<main>': at the end (RuntimeError)\n", 1], [err, status]
  end

  # The launcher's semantics: the same script's frames are named by entry names, and the
  # evaluation step's own frame stays where it was.
  def test_launcher_frames_unchanged
    exe = pack_program("--semantics", "launcher")
    out, = TQ.run(exe, "return", env: UTF8)
    assert_equal %(["main.rb:2:in `outer'", "main.rb:3:in `<main>'", "main.rb:in `eval'"]\n),
                 out.lines.first
  end
end
