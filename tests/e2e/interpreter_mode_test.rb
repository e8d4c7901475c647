# A general program's executable is the Ruby of its children: RbConfig.ruby (and Gem.ruby) start
# it as the interpreter, with ruby's own command line over the archive tree; started any other
# way (by name, by its path, with a stray marker) it is the program. Every packed run here may
# start copies of the executable, so each goes through the shared contain tool.
require_relative "packing_support"
require_relative "chroot_support"

class InterpreterModeTest < Minitest::Test
  include PackingSupport
  include ChrootSupport

  FIXTURE = File.join(TQ::SOURCE_DIR, "tests", "fixtures", "programs", "children")
  MARKER = "MOXEL_RUBY"

  def packed_children
    dir = File.join(@dir, "children")
    FileUtils.cp_r(FIXTURE, dir)
    exe = File.join(@dir, "packed")
    out, err, status = mxpack("-o", exe, "--trace", "--", "main.rb", chdir: dir)
    assert_equal ["", 0], [err, status], out
    [dir, exe]
  end

  def write(name, text)
    File.join(@dir, name).tap do |path|
      FileUtils.mkdir_p(File.dirname(path))
      File.write(path, text)
    end
  end

  def pack_script(name, text)
    script = write("src/#{name}.rb", text)
    exe = File.join(@dir, name)
    out, err, status = mxpack("-o", exe, "--trace", "--", script, chdir: File.dirname(script))
    assert_equal ["", 0], [err, status], out
    exe
  end

  def contained(*cmd, env: {}, chdir: @dir) = TQ.run_contained(*cmd, chdir: chdir, env: UTF8.merge(env))

  # The interpreter command: the executable's directory, ".", its name.
  def interpreter(exe) = File.join(File.dirname(File.realpath(exe)), ".", File.basename(exe))

  # Each way a program starts ruby gives what it gives under ruby, case by case.
  def test_children_started_as_ruby_give_rubys_results
    dir, exe = packed_children
    expected, err, status = TQ.run("ruby", "main.rb", chdir: dir, env: UTF8)
    assert_equal ["", 0], [err, status]
    actual, err, status = contained(exe)
    assert_equal ["", 0], [err, status]
    expected.lines.zip(actual.lines).each { |want, got| assert_equal want, got }
    assert_equal expected.lines.size, actual.lines.size
  end

  # Every case that needs no shell, also on a machine with nothing but glibc: what ruby gives
  # for the same cases.
  def test_children_in_a_chroot_without_ruby
    dir, exe = packed_children
    skip "a sanitizer build needs its runtimes" unless only_glibc?(exe)
    skip "needs root and unshare for a chroot" unless chroot_available?
    cases = TQ.run("ruby", "main.rb", chdir: dir, env: UTF8)[0].lines.map { |l| l[/\A(.*?): /, 1] }
    cases -= ["shell", "cleared environment"] # these need a shell or env(1)
    expected, err, status = TQ.run("ruby", "main.rb", *cases, chdir: dir, env: UTF8)
    assert_equal ["", 0, cases.size], [err, status, expected.lines.size]
    with_root("app" => exe) do |root|
      # As run_in_root does, with the process family bounded.
      script = 'mount --bind /proc "$1/proc" && mount --rbind /dev "$1/dev" && ' \
               'root=$1 && shift && exec chroot "$root" "$@"'
      out, err, status = TQ.run_contained("unshare", "-m", "--propagation", "private", "sh", "-c",
                                          script, "sh", root, "/app", *cases,
                                          env: UTF8.merge("PATH" => "/usr/sbin:/usr/bin:/sbin:/bin"))
      assert_equal [expected, "", 0], [out, err, status]
    end
  end

  # Started as the interpreter, the executable takes ruby's command line itself: tree paths as
  # scripts and in -I, the interpreter's messages and statuses, ARGV after the script.
  def test_the_interpreter_command_line_over_the_tree
    _, exe = packed_children
    ruby = interpreter(exe)
    env = { MARKER => ruby }
    assert_equal ["helper from lib", "", 0],
                 contained(ruby, "-I", "/__moxel__/lib", "-rhelper", "-e", "print Helper.name", env: env)
    assert_equal ["helper as a script: [\"1\", \"-e\"]\n", "", 0],
                 contained(ruby, "/__moxel__/lib/helper.rb", "1", "-e", env: env)
    out, err, status = contained(ruby, "-e", "p $0, __FILE__, $:", env: env)
    assert_equal [%("-e"\n"-e"\n["/__moxel__"]\n), "", 0], [out, err, status]
    assert_equal ["", "#{ruby}: No such file or directory -- nowhere.rb (LoadError)\n", 1],
                 contained(ruby, "nowhere.rb", env: env)
    out, err, status = contained(ruby, "-e", "require 'no_such_library'", env: env)
    assert_equal ["", 1], [out, status]
    assert_match(/cannot load such file -- no_such_library \(LoadError\)/, err)
    # -I puts a directory of the disk ahead of the tree, as it does ahead of ruby's library.
    write("disk/set.rb", "puts 'the disk set'\n")
    assert_equal ["the disk set\n", "", 0],
                 contained(ruby, "-I", File.join(@dir, "disk"), "-rset", "-e", "", env: env)
  end

  # By its own name through PATH, by its plain path, or with a marker that is not its own
  # spelling, the executable runs the program, also when the program starts it so.
  def test_started_by_name_it_is_the_program
    _, exe = packed_children
    ruby = interpreter(exe)
    path = "#{File.dirname(exe)}:#{ENV.fetch('PATH')}"
    worker = "worker [\"x\"] true\n"
    assert_equal [worker, "", 0], contained("packed", "worker", "x", env: { "PATH" => path })
    assert_equal [worker, "", 0],
                 contained("packed", "worker", "x", env: { "PATH" => path, MARKER => ruby })
    assert_equal [worker, "", 0], contained(exe, "worker", "x", env: { MARKER => ruby })
    # A stray marker: one naming another file.
    other = File.join(@dir, ".", "other")
    FileUtils.ln(exe, File.join(@dir, "other"))
    assert_equal [worker, "", 0], contained(ruby, "worker", "x", env: { MARKER => other })
    assert_equal [worker, "", 0], contained(other, "worker", "x", env: { MARKER => ruby })

    # The program starts itself by name, by its path and through a shell: each is the program,
    # with the marker that naming its interpreter put in the environment.
    exe = pack_script("selfstart", <<~'RUBY')
      require "rbconfig"
      RbConfig.ruby
      if ARGV.first == "again"
        puts "program again #{ENV.key?("MOXEL_RUBY")}"
      elsif defined?(Moxel)
        print IO.popen(["selfstart", "again"], &:read)
        print IO.popen([Moxel.filepath, "again"], &:read)
        print `selfstart again`
      end
    RUBY
    assert_equal ["program again true\n" * 3, "", 0],
                 contained(exe, env: { "PATH" => "#{@dir}:#{ENV.fetch('PATH')}" })
  end

  # A program that carries RubyGems: Gem.ruby is the same interpreter, which has RubyGems too.
  def test_gem_ruby_in_a_program_with_rubygems
    exe = pack_script("gems", <<~'RUBY')
      require "rubygems"
      puts Gem.ruby == RbConfig.ruby
      puts IO.popen([Gem.ruby, "-e", "print defined?(Gem::VERSION), ' ', Gem::VERSION"], &:read)
      puts IO.popen([Gem.ruby, "--disable=gems", "-e", "p defined?(Gem)"], &:read)
    RUBY
    require "rubygems"
    assert_equal ["true\nconstant #{Gem::VERSION}\nnil\n", "", 0], contained(exe)
  end

  # The launcher's semantics have no interpreter mode: no marker, no RbConfig, and a start
  # under any spelling with any marker runs the startup script.
  def test_launcher_semantics_stay_the_program
    src = write("src/main.rb", "p [ARGV, ENV['MOXEL_RUBY'], defined?(RbConfig), Moxel.ruby]\n")
    exe = File.join(@dir, "plain")
    _, err, status = mxpack("-o", exe, "--semantics", "launcher", "main.rb=#{src}")
    assert_equal ["", 0], [err, status]
    ruby = interpreter(exe)
    assert_equal [%([["-e", "1"], "#{ruby}", nil, nil]\n), "", 0],
                 contained(ruby, "-e", "1", env: { MARKER => ruby })
    assert_equal [%([[], nil, nil, nil]\n), "", 0], contained(exe, env: { MARKER => nil })
  end

  # Without /proc (unmounted in a private mount namespace), RbConfig.ruby and Moxel.filepath
  # still name the running executable, and the interpreter it names still starts.
  def test_without_proc_the_executable_still_knows_itself
    skip "needs root and unshare" unless Process.uid.zero?
    skip "a sanitizer build needs /proc" unless only_glibc?(TQ.mxcore)
    exe = pack_script("noproc", <<~'RUBY')
      require "rbconfig"
      if defined?(Moxel)
        puts RbConfig.ruby, Moxel.filepath, File.exist?("/proc/self/exe")
        print IO.popen([RbConfig.ruby, "-e", "print 6*7, ' ', Moxel.filepath"], &:read)
      end
    RUBY
    real = File.realpath(exe)
    out, err, status = TQ.run_contained("unshare", "-m", "--propagation", "private", "sh", "-c",
                                        'mount -t tmpfs none /proc && exec "$@"', "sh", exe,
                                        chdir: @dir, env: UTF8)
    assert_equal ["", 0], [err, status]
    assert_equal "#{interpreter(exe)}\n#{real}\nfalse\n42 #{real}", out
  end
end
