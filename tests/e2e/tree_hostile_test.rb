# The tree under descriptor games, locks, threads that fork, long listings, paths that meet the
# disk and low memory limits. Each program prints, packed, what the machine's ruby prints for
# the same files on a read-only bind mount. Runs that fork or may grow go through
# ../shared/tools/contain.
require_relative "support"
require_relative "chroot_support"

class TreeHostileTest < Minitest::Test
  include ChrootSupport

  PROGRAM = File.join(TQ::SOURCE_DIR, "tests", "fixtures", "programs", "treehostile")
  # Beside the repository, or beside the directory of work trees that holds this one.
  CONTAIN = ["../shared/tools/contain", "../../shared/tools/contain"]
            .map { |path| File.expand_path(path, TQ::SOURCE_DIR) }
            .find { |path| File.executable?(path) } || "../shared/tools/contain"

  UTF8 = { "LANG" => "C.UTF-8" }.freeze

  def setup
    @dir = Dir.mktmpdir("tq-hostile")
    @program = File.join(@dir, "program")
    FileUtils.cp_r(PROGRAM, @program)
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  def contained(*cmd, megabytes: 2048, seconds: 240, **options)
    skip "no #{CONTAIN}" unless File.executable?(CONTAIN)
    TQ.run(CONTAIN, "-m", megabytes.to_s, "-p", "300", "-t", seconds.to_s, "--", *cmd, **options)
  end

  def pack(script)
    exe = File.join(@dir, File.basename(script, ".rb"))
    out, err, status = TQ.run(TQ.mxpack, "-o", exe, script, "--add", "data", chdir: @program)
    assert_equal 0, status, "#{out}#{err}"
    exe
  end

  # ruby on the program's files bound read-only at `mount` (a fresh mount namespace, so
  # nothing stays mounted); skipped where that cannot be made.
  def ruby_read_only(script, *args, env: {}, mount: File.join(@dir, "ro"))
    skip "read-only bind mounts need root" unless Process.uid.zero?
    FileUtils.mkdir_p(mount)
    line = 'mount --bind "$1" "$2" && mount -o remount,bind,ro "$2" && shift 2 && exec "$@"'
    out, err, status = contained("unshare", "-m", "--propagation", "private", "sh", "-c", line,
                                 "sh", @program, mount, "ruby", File.join(mount, script), *args,
                                 env: UTF8.merge(env))
    skip "no read-only bind mount here: #{err}" if status != 0 && err =~ /mount/
    [out, status, err]
  end

  # Whether a memory file takes a user extended attribute, which labels need (Linux 6.6 on).
  def memory_files_take_labels?
    require "fiddle"
    libc = Fiddle.dlopen(nil)
    int, pointer = Fiddle::TYPE_INT, Fiddle::TYPE_VOIDP
    memfd = Fiddle::Function.new(libc["memfd_create"], [pointer, int], int)
    fsetxattr = Fiddle::Function.new(libc["fsetxattr"],
                                     [int, pointer, pointer, Fiddle::TYPE_SIZE_T, int], int)
    fd = memfd.call("label-probe", 1)
    return false if fd.negative?
    begin
      fsetxattr.call(fd, "user.probe", "1", 1, 0).zero?
    ensure
      IO.for_fd(fd).close
    end
  end

  def run_packed(exe, *args, env: {}, seconds: 240)
    out, err, status = contained(exe, *args, chdir: @dir, env: UTF8.merge(env), seconds: seconds)
    [out, status, err]
  end

  def test_descriptors_and_flags_answer_as_a_read_only_disk
    expected, status, err = ruby_read_only("descriptors.rb")
    assert_equal 0, status, err
    exe = pack("descriptors.rb")
    [{}, { "TMPDIR" => File.join(@dir, "missing") }].each do |env|
      out, status, err = run_packed(exe, env: env)
      assert_equal [expected, 0], [out, status], "#{env} #{err}"
    end
    # Lines that would pass for the wrong reasons if both sides failed alike.
    ["identical? of a dup: true", "F_GETFL access: 0", "syswrite: IOError",
     "directories distinct: false", "dup of sub is not data: false", "File#chmod: Errno::EROFS",
     "RDONLY|CREAT: \"x-bytes\\n\"", "O_PATH read: Errno::EBADF", "O_TMPFILE: Errno::EROFS",
     "File.open(dir).read: Errno::EISDIR"].each { |line| assert_includes expected, line }
  end

  def test_locks_exclude_as_on_a_file
    expected, status, err = ruby_read_only("locks.rb")
    assert_equal 0, status, err
    exe = pack("locks.rb")
    out, status, err = run_packed(exe)
    assert_equal [expected, 0], [out, status], err
    assert_includes out, "second opening: false"
    assert_includes out, "forked child: false"

    # Two running copies: the second is refused the lock the first holds.
    meet = File.join(@dir, "meet")
    FileUtils.mkdir_p(meet)
    holder = Thread.new { run_packed(exe, meet, "holder") }
    other, status, err = run_packed(exe, meet, "other")
    held, held_status, held_err = holder.value
    assert_equal [0, 0], [status, held_status], "#{err}#{held_err}"
    assert_equal "holder: 0", held.lines.last.chomp
    assert_equal "other copy: false", other.lines.last.chomp
  end

  # Two running copies: the first takes a lock and keeps it or gives it up (by LOCK_UN or by
  # closing the file), then the second tries, on the same entry or another, or waits while
  # the first closes. Each pair as two ruby processes on the read-only files.
  COPY_LOCKS = <<~'RUBY'
    meet, role, name, kind, release = ARGV
    file = "#{__dir__}/data/#{name}"
    lock = { "ex" => File::LOCK_EX, "sh" => File::LOCK_SH }.fetch(kind)
    wait_for = ->(mark) { sleep 0.02 until File.exist?("#{meet}/#{mark}") }
    if role == "holder"
      f = File.open(file)
      puts "holder: #{f.flock(lock | File::LOCK_NB).inspect}"
      f.close if release == "close"
      f.flock(File::LOCK_UN) if release == "unlock"
      File.write("#{meet}/held", "")
      if release == "close-later"
        wait_for.("waiting")
        sleep 0.3
        f.close
      end
      wait_for.("tried")
    else
      wait_for.("held")
      g = File.open(file)
      if release == "close-later"
        File.write("#{meet}/waiting", "")
        puts "other waited: #{g.flock(lock).inspect}"
      else
        puts "other: #{g.flock(lock | File::LOCK_NB).inspect}"
      end
      File.write("#{meet}/tried", "")
    end
  RUBY

  def test_locks_between_copies_are_per_entry_and_end_with_the_file
    File.write(File.join(@program, "copies.rb"), COPY_LOCKS)
    exe = pack("copies.rb")
    cases = [%w[x.txt ex hold sub/s1.txt ex], %w[x.txt ex close x.txt ex],
             %w[x.txt ex unlock x.txt ex], %w[x.txt ex hold x.txt ex], %w[x.txt sh hold x.txt sh],
             %w[x.txt sh hold x.txt ex], %w[x.txt ex hold x.txt sh],
             %w[x.txt ex close-later x.txt ex]]
    pair = lambda do |run, (file, kind, release, other_file, other_kind)|
      meet = Dir.mktmpdir("meet", @dir)
      holder = Thread.new { run.(meet, "holder", file, kind, release) }
      other = run.(meet, "other", other_file, other_kind, release)
      [holder.value, other].map { |out, status, err| [out, status, err.empty? ? "" : err] }
    end
    ruby = ->(*args) { ruby_read_only("copies.rb", *args) }
    packed = ->(*args) { run_packed(exe, *args) }
    cases.each do |row|
      expected = pair.(ruby, row)
      assert_equal [0, 0], expected.map { |_, status| status }, expected.inspect
      assert_equal expected, pair.(packed, row), row.join(" ")
    end
  end

  # Copies that try one lock at nearly the same moment (each waits until all are ready):
  # exactly one gets it, round after round, as under ruby.
  def test_copies_trying_one_lock_at_once_let_exactly_one_in
    File.write(File.join(@program, "race.rb"), <<~'RUBY')
      meet, me, count = ARGV[0], ARGV[1], Integer(ARGV[2])
      marks = ->(kind) { Dir.children(meet).count { |name| name.start_with?(kind) } }
      f = File.open("#{__dir__}/data/x.txt")
      File.write("#{meet}/ready-#{me}", "")
      sleep 0.0005 until marks.("ready-") == count
      got = f.flock(File::LOCK_EX | File::LOCK_NB)
      File.write("#{meet}/tried-#{me}", "")
      sleep 0.002 until marks.("tried-") == count
      puts got.inspect
    RUBY
    copies = 6
    round = lambda do |run|
      meet = Dir.mktmpdir("race", @dir)
      Array.new(copies) { |i| Thread.new { run.(meet, i.to_s, copies.to_s) } }.map(&:value)
    end
    ruby = round.(->(*args) { ruby_read_only("race.rb", *args) })
    assert_equal [0] * copies, ruby.map { |_, status| status }, ruby.inspect
    assert_equal ["0\n"], ruby.map(&:first).reject { |out| out == "false\n" }
    exe = pack("race.rb")
    8.times do |i|
      outs = round.(->(*args) { run_packed(exe, *args) })
      assert_equal [0] * copies, outs.map { |_, status| status }, outs.inspect
      assert_equal ["0\n"], outs.map(&:first).reject { |out| out == "false\n" }, "round #{i}"
    end
  end

  # Thousands of forks while 32 threads open the program's files: no child hangs.
  def test_forks_of_a_threaded_program_never_hang
    exe = pack("fork.rb")
    # A few seconds on many cores; a small machine takes minutes.
    out, status, err = run_packed(exe, "2000", seconds: 540)
    assert_equal ["forks: 2000, hung: 0\n", 0], [out, status], err
  end

  def test_directory_streams_count_and_stay_small
    many = File.join(@program, "data", "many")
    FileUtils.mkdir_p(many)
    10_000.times { |i| FileUtils.touch(File.join(many, format("f%05d.txt", i))) }
    expected, status, err = ruby_read_only("listings.rb")
    assert_equal 0, status, err
    out, status, err = run_packed(pack("listings.rb"))
    assert_equal [expected, 0], [out, status], err
    assert_includes out, "EMFILE after 200-255 streams"
    assert_includes out, "peak below 300 MB: true"
  end

  def test_working_directory_and_links_into_the_tree
    link = File.join(@dir, "link")
    FileUtils.ln_s(File.join(@dir, "ro", "data"), link)
    expected, status, err = ruby_read_only("paths.rb", env: { "LINK" => link })
    assert_equal 0, status, err
    exe = pack("paths.rb")
    FileUtils.rm(link)
    FileUtils.ln_s("/__moxel__/data", link)
    out, status, err = run_packed(exe, env: { "LINK" => link })
    assert_equal [expected, 0], [out, status], err
    assert_includes out, "read through a link: \"x-bytes\\n\""

    # A disk directory where the tree stands changes nothing: the tree is the tree.
    skip "no chroot here" unless chroot_available?
    with_root("app" => exe) do |root|
      FileUtils.mkdir_p(File.join(root, "__moxel__", "data"))
      File.write(File.join(root, "__moxel__", "data", "x.txt"), "the disk's\n")
      FileUtils.ln_s("/__moxel__/data", File.join(root, "link"))
      out, err, status = run_in_root(root, "app", env: UTF8.merge("LINK" => "/link"))
      assert_equal [expected, 0], [out, status], err
    end
  end

  # An address-space limit too low for the interpreter and the archive is said as such, with
  # status 1; never an abort, a crash, or "Fail to read the archive." for a sound archive.
  def test_low_address_space_limits_are_said_clearly
    # The sanitizers' runtimes reserve more address space than the lowest limits leave.
    skip "a sanitizer build needs its runtimes" if TQ.run("readelf", "-d", TQ.mxcore)[0].match?(/lib(a|ub)san/)
    exe = File.join(@dir, "empty")
    File.write(File.join(@program, "empty.rb"), "puts :ran\n")
    _, err, status = TQ.run(TQ.mxpack, "-o", exe, "empty.rb", chdir: @program)
    assert_equal 0, status, err
    limit = 'ulimit -v "$1" && shift && exec "$@"'
    [[exe, "ran\n"], [TQ.tonquill, nil]].each do |program, ran|
      [20_000, 50_000, 60_000, 70_000, 80_000, 200_000].each do |kilobytes|
        out, err, status = TQ.run("bash", "-c", limit, "bash", kilobytes.to_s, program, chdir: @dir)
        refute_includes err, "Fail to read the archive.", "#{program} at #{kilobytes} KB"
        case status
        when 0
          assert_equal ran, out, "#{program} at #{kilobytes} KB" if ran
        when 1
          said = err.start_with?("Not enough memory to start") ||
                 err.include?("failed to allocate memory (NoMemoryError)")
          assert said, "#{program} at #{kilobytes} KB: #{err[0, 200].inspect}"
        else
          flunk "#{program} at #{kilobytes} KB: status #{status}: #{err[0, 200].inspect}"
        end
      end
    end
  end

  # A large entry is filled as it is read: every way of reading a descriptor, handing it to a
  # child or copying from it gives the disk's bytes, while a first short read writes almost
  # nothing of the entry (the memory file's blocks, seen by its /proc name). Each way that
  # hands a descriptor on reads an entry of its own, untouched before, past the first fill.
  def test_a_large_entry_filled_as_read_reads_as_on_a_disk
    data = File.join(@program, "data")
    File.binwrite(File.join(data, "big.bin"), Random.new(2).bytes(50 << 20))
    8.times { |i| File.binwrite(File.join(data, "e#{i}.bin"), Random.new(10 + i).bytes(4 << 20)) }
    File.write(File.join(@program, "lazy.rb"), <<~'RUBY')
      big = "#{__dir__}/data/big.bin"
      entry = ->(i) { "#{__dir__}/data/e#{i}.bin" }
      hex = ->(bytes) { bytes.unpack1("H*") }
      MB = 1 << 20
      at = 3 * MB
      f = File.open(big)
      rows = [["first 16 bytes", hex.(f.read(16))]]
      if __dir__.start_with?("/__moxel__")
        blocks = File.stat("/proc/self/fd/#{f.fileno}").blocks * 512
        puts "filled after a short read below 2 MB: #{blocks < 2 * MB}"
      end
      rows << ["pread at 40 MB", hex.(f.pread(16, 40 * MB))]
      rows << ["position after pread", f.pos]
      f.seek(-16, IO::SEEK_END)
      rows << ["last 16 bytes", hex.(f.read)]
      whole = File.binread(big)
      rows << ["whole read", [whole.bytesize, hex.(whole[12 * MB, 16])]]

      rows << ["dup's pread", hex.(File.open(entry.(0)) { |e| e.read(1); e.dup.pread(16, at) })]
      rows << ["by /proc name",
               hex.(File.open(entry.(1)) { |e| File.binread("/proc/self/fd/#{e.fileno}", 16, at) })]
      g = File.open(entry.(2))
      rows << ["SEEK_DATA, SEEK_HOLE", [g.seek(0, IO::SEEK_DATA), g.pos, g.seek(0, IO::SEEK_HOLE), g.pos]]
      rows << ["after SEEK_HOLE, by /proc name", hex.(File.binread("/proc/self/fd/#{g.fileno}", 16, at))]
      r, w = IO.pipe
      pid = fork { w.write(hex.(File.open(entry.(3)) { |c| c.pread(16, at) })); exit!(0) }
      w.close
      Process.wait(pid)
      rows << ["forked child", r.read]
      od = ["od", "-An", "-tx1", "-N16", "-j", at.to_s]
      rows << ["spawned child's stdin", IO.popen(od, in: File.open(entry.(4)), &:read).split.join]
      h = File.open(entry.(5))
      h.read(16)
      h.close_on_exec = false
      rows << ["inherited descriptor",
               IO.popen(od + ["/dev/fd/#{h.fileno}"], close_others: false, &:read).split.join]
      out = File.join(ENV.fetch("OUT"), "copy.bin")
      IO.copy_stream(File.open(entry.(6)), out, 16, at)
      rows << ["copy_stream", hex.(File.binread(out))]
      k = File.open(entry.(7))
      k.read(16)
      k.seek(at)
      IO.copy_stream(k, out, 16)
      rows << ["copy_stream from the position", hex.(File.binread(out))]
      rows.each { |name, value| puts "#{name}: #{value.inspect}" }
    RUBY
    out_dir = File.join(@dir, "out")
    FileUtils.mkdir_p(out_dir)
    expected, status, err = ruby_read_only("lazy.rb", env: { "OUT" => out_dir })
    assert_equal 0, status, err
    out, status, err = run_packed(pack("lazy.rb"), env: { "OUT" => out_dir })
    assert_equal 0, status, err
    assert_equal "filled after a short read below 2 MB: true\n", out.lines.first
    assert_equal expected, out.lines.drop(1).join
    assert_includes expected, "SEEK_DATA, SEEK_HOLE: [0, 0, 0, #{4 << 20}]"
  end

  # A mapping of a large entry past what was read shows the entry's bytes (the C library's
  # mmap called through fiddle, which the trace packs).
  def test_a_large_entry_maps_as_on_a_disk
    File.binwrite(File.join(@program, "data", "mapped.bin"), Random.new(5).bytes(4 << 20))
    File.write(File.join(@program, "mmap.rb"), <<~'RUBY')
      require "fiddle"
      types = [Fiddle::TYPE_VOIDP, Fiddle::TYPE_SIZE_T, Fiddle::TYPE_INT, Fiddle::TYPE_INT,
               Fiddle::TYPE_INT, Fiddle::TYPE_LONG]
      mmap = Fiddle::Function.new(Fiddle::Handle::DEFAULT["mmap"], types, Fiddle::TYPE_VOIDP)
      f = File.open("#{__dir__}/data/mapped.bin")
      f.read(16)
      mb = 1 << 20
      view = mmap.call(nil, 2 * mb, 1, 2, f.fileno, 2 * mb)  # PROT_READ, MAP_PRIVATE
      puts "mapped at 2 MB: #{view[0, 16].unpack1("H*")} #{view[2 * mb - 16, 16].unpack1("H*")}"
    RUBY
    expected, status, err = ruby_read_only("mmap.rb")
    assert_equal 0, status, err
    exe = File.join(@dir, "mmap")
    _, err, status = contained(TQ.mxpack, "-o", exe, "--add", "data", "--trace", "--", "mmap.rb",
                               chdir: @program)
    assert_equal 0, status, err
    assert_equal [expected, 0], run_packed(exe).first(2)
  end

  # Opening until the descriptor limit refuses gets as far as under ruby, after a walk that
  # leaves the tree's kept descriptors (directories' stand-ins, large entries' memory files).
  def test_the_descriptor_limit_counts_what_the_program_holds
    data = File.join(@program, "data")
    12.times { |i| FileUtils.mkdir_p(File.join(data, "walk", "d#{i}")) }
    2.times { |i| File.binwrite(File.join(data, "large#{i}.bin"), Random.new(i).bytes(2 << 20)) }
    File.write(File.join(@program, "limit.rb"), <<~'RUBY')
      Process.setrlimit(Process::RLIMIT_NOFILE, 64)
      d = "#{__dir__}/data"
      12.times { |i| Dir.children("#{d}/walk/d#{i}") }
      2.times { |i| File.open("#{d}/large#{i}.bin", &:getc) }
      n = 0
      kinds = { "tree files" => -> { File.open("#{d}/x.txt") },
                "large files in turn" => -> { File.open("#{d}/large#{(n += 1) % 2}.bin") },
                "tree directories" => -> { Dir.open("#{d}/walk/d0") },
                "disk files" => -> { File.open("/dev/null") }, "pipes" => -> { IO.pipe },
                "dups" => -> { $stdout.dup } }
      kinds.each do |name, open|
        held = []
        begin
          loop { held << open.() }
        rescue Errno::EMFILE
        end
        puts "#{name}: #{held.flatten.size}"
        held.flatten.each(&:close)
      end
    RUBY
    expected, status, err = ruby_read_only("limit.rb")
    assert_equal 0, status, err
    out, status, err = run_packed(pack("limit.rb"))
    assert_equal [expected, 0], [out, status], err
  end

  # Without /proc a tree file opens again by its handle where the process may (as root): one
  # shared read-only file, as on a disk. Where it may not, each opening is a private copy that
  # still says it is read-only (only the lock between two openings then differs from ruby).
  def test_without_proc_openings_are_read_only_and_shared
    skip "needs root for a mount namespace" unless Process.uid.zero?
    # A sanitizer's runtime reads /proc itself, before and after the program.
    skip "a sanitizer build needs /proc" if TQ.run("readelf", "-d", TQ.mxcore)[0]
                                            .match?(/Shared library: \[lib(a|ub)san/)
    File.binwrite(File.join(@program, "data", "large.bin"), Random.new(3).bytes(3 << 20))
    File.write(File.join(@program, "noproc.rb"), <<~'RUBY')
      x = "#{__dir__}/data/x.txt"
      a = File.open(x)
      b = File.open(x)
      puts "F_GETFL access: #{a.fcntl(3) & 3}"  # F_GETFL, O_ACCMODE
      begin
        IO.for_fd(b.fileno, autoclose: false).syswrite("z")
      rescue IOError, SystemCallError => e
        puts "syswrite through for_fd: #{e.class}"
      end
      puts "reads: #{[a.read(2), b.read(3), a.read, b.pread(4, 1)].inspect}"
      large = File.open("#{__dir__}/data/large.bin")
      puts "large: #{[large.read(4), large.pread(4, 2 << 20), File.binread(large.path)[-4..]].map { _1.unpack1("H*") }}"
      puts "second opening's lock: #{a.flock(File::LOCK_EX) && b.flock(File::LOCK_EX | File::LOCK_NB).inspect}"
      d = File.open("#{__dir__}/data")
      puts "directory F_GETFL access: #{d.fcntl(3) & 3}"
      puts "directory read: #{begin; d.read; rescue SystemCallError => e; e.class; end} #{Dir.children(d.path).sort}"
    RUBY
    expected, status, err = ruby_read_only("noproc.rb")
    assert_equal 0, status, err
    ["F_GETFL access: 0", "syswrite through for_fd: IOError", "second opening's lock: false",
     "directory F_GETFL access: 0", "directory read: Errno::EISDIR"]
      .each { |line| assert_includes expected, line }
    exe = pack("noproc.rb")
    FileUtils.chmod(0o755, @dir)
    hide_proc = 'mount -t tmpfs none /proc && exec "$@"'
    [[[], expected],
     [%w[setpriv --reuid=65534 --regid=65534 --clear-groups],
      expected.sub("second opening's lock: false", "second opening's lock: 0")]].each do |user, lines|
      out, err, status = contained("unshare", "-m", "--propagation", "private", "sh", "-c",
                                   hide_proc, "sh", *user, exe, chdir: @dir, env: UTF8)
      assert_equal [lines, 0], [out, status], "#{user.inspect} #{err}"
    end
  end

  # A child copy of the program (its own Ruby) started in a tree directory, or handed a tree
  # file's descriptor, knows them by their kernel files' labels: it works there and reads
  # the descriptor as ruby's child does on the disk.
  def test_a_child_copy_knows_the_tree_it_inherits
    skip "this kernel keeps no user attributes on memory files" unless memory_files_take_labels?
    File.write(File.join(@program, "child.rb"), <<~'RUBY')
      require "rbconfig"
      data = "#{__dir__}/data"
      x = "#{data}/x.txt"
      f = File.open(x)
      f.close_on_exec = false
      child = <<~'CHILD'
        io = IO.for_fd(Integer(ARGV[0]))
        puts "started in: #{File.basename(Dir.pwd)} #{Dir.children(".").sort} #{File.read("x.txt").inspect}"
        puts "inherited file: #{[io.stat.file?, io.stat.size, File.identical?(io, ARGV[1]), io.read]}"
      CHILD
      Dir.chdir(data) { system(RbConfig.ruby, "-e", child, f.fileno.to_s, x) }
      system(RbConfig.ruby, "-e", 'puts "spawned in: #{File.basename(Dir.pwd)} #{Dir.children(".")}"',
             chdir: "#{data}/sub")
      # Descriptors that become inheritable only after they were opened close-on-exec: by
      # clearing the flag, and by a spawn's redirection (a dup2 in the child).
      d = File.open(__dir__)  # a directory no call above needed the kernel to see
      Dir.glob("#{__dir__}/**/*")
      copy = d.dup
      puts "read a copy of a directory: #{begin; copy.read; rescue SystemCallError => e; e.class; end}"
      copy.close
      d.close_on_exec = false
      sub = File.open("#{data}/sub")
      late = <<~'CHILD'
        d, sub, x = IO.for_fd(Integer(ARGV[0])), IO.for_fd(3), IO.for_fd(4)
        puts "inherited directory: #{[d.stat.directory?, File.identical?(d, ARGV[1])]}"
        puts "redirected: #{[sub.stat.directory?, File.identical?(sub, ARGV[2]), x.read]}"
      CHILD
      system(RbConfig.ruby, "-e", late, d.fileno.to_s, __dir__, "#{data}/sub",
             3 => sub, 4 => File.open(x))
      # A program that is no copy sees a directory where the tree has one.
      system("sh", "-c", 'test -d /dev/fd/$1 && test -d /dev/fd/3 && echo "sh: directories"',
             "sh", d.fileno.to_s, 3 => sub)
      # A spawn from C with a tree directory's descriptor as the working directory.
      require_relative "treespawn"
      puts "posix_spawn in a directory: #{TreeSpawn.spawn_in(File.open("#{data}/sub").fileno, "/bin/sh")}"
    RUBY
    FileUtils.cp(File.join(TQ::BUILD_DIR, "fixtures", "ext_modules", "debian", "treespawn.so"),
                 @program)
    expected, status, err = ruby_read_only("child.rb")
    assert_equal 0, status, err
    assert_includes expected, "inherited file: [true, 8, true, \"x-bytes\\n\"]"
    assert_includes expected, "redirected: [true, true, \"x-bytes\\n\"]"
    assert_includes expected, "sh: directories"
    assert_includes expected, "inherited directory: [true, true]"
    assert_includes expected, "posix_spawn in a directory: 0"
    assert_includes expected, "read a copy of a directory: Errno::EISDIR"
    exe = File.join(@dir, "child")
    _, err, status = contained(TQ.mxpack, "-o", exe, "--add", "data", "--trace", "--", "child.rb",
                               chdir: @program)
    assert_equal 0, status, err
    assert_equal [expected, 0], run_packed(exe).first(2)
  end

  # 30 opens of a 50 MB entry held at once are openings of one kernel file, each with its own
  # offset (the kernel's inode numbers in fdinfo), within a memory bound that 30 copies pass.
  def test_a_large_entry_costs_its_bytes_once
    File.binwrite(File.join(@program, "data", "big.bin"), Random.new(1).bytes(50 << 20))
    File.write(File.join(@program, "big.rb"), <<~'RUBY')
      big = "#{__dir__}/data/big.bin"
      held = Array.new(30) { File.open(big) }
      inodes = held.map { |f| File.read("/proc/self/fdinfo/#{f.fileno}")[/^ino:\s*(\d+)/, 1] }
      heads = held.map { |f| f.read(16) }.uniq.size
      held.last.seek(-16, IO::SEEK_END)
      tail = held.last.read.b == File.binread(big, 16, (50 << 20) - 16)
      puts [inodes.uniq.size, heads, tail, held.first.pos].inspect
    RUBY
    exe = pack("big.rb")
    out, err, status = contained(exe, megabytes: 600, chdir: @dir)
    assert_equal ["[1, 1, true, 16]\n", 0], [out, status], err
  end
end
