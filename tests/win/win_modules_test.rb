# Extension modules as real DLLs under Wine: their import tables rewritten so that the
# interpreter's functions bind to the running executable, rb_require bound to the launcher's,
# imports from "ruby.exe" and "phi.so" renamed, a system DLL left alone; load failures with
# their messages; and no module file left in the temporary directory after normal runs,
# errors and kills.
require_relative "win_support"

class WinModulesTest < Minitest::Test
  def setup
    @dir = Dir.mktmpdir("tq-win")
    FileUtils.rm_f(Win.module_files)
  end

  def teardown = FileUtils.rm_rf(@dir)

  # The launcher's own require, with its texts, under the launcher's semantics; a general
  # program's modules load through the interpreter's require (`program: true`).
  def pack(startup, entries = {}, program: false, **options)
    options[:options] = ["--semantics", "launcher"] unless program
    Win.pack(@dir, startup, entries, **options)
  end
  def run_exe(exe, *args, env: {}) = Win.run(exe, *args, chdir: @dir, env: env)

  def assert_no_module_files(what)
    assert_equal [], Win.module_files, "module files left after #{what}"
  end

  # The free bytes at the end of the ".idata" section's data in the file.
  def idata_room(image)
    nt = image[0x3C, 4].unpack1("V")
    sections = image[nt + 6, 2].unpack1("v")
    table = nt + 24 + image[nt + 20, 2].unpack1("v")
    _, virtual_size, _, raw_size, = (0...sections).map { |i| image[table + 40 * i, 40].unpack("Z8VVVV") }
                                                   .find { |name, *| name.downcase == ".idata" }
    raw_size > virtual_size ? raw_size - virtual_size : 0
  end

  # Import descriptors of a PE32+ image: [DLL name, [imported names]].
  def imports(image)
    nt = image[0x3C, 4].unpack1("V")
    sections = image[nt + 6, 2].unpack1("v")
    table = nt + 24 + image[nt + 20, 2].unpack1("v")
    rva = image[nt + 144, 4].unpack1("V")
    header = (0...sections).map { |i| image[table + 40 * i, 40].unpack("a8VVVV") }
                           .find { |_, size, va, _, _| rva >= va && rva < va + size }
    difference = header[2] - header[4]
    cstr = ->(at) { image[at - difference..].unpack1("Z*") }
    (0..).lazy.map { |i| image[rva - difference + 20 * i, 20].unpack("V5") }
         .take_while { |d| d[3] != 0 }.map do |lookup, _, _, name, first|
      table_at = (lookup.zero? ? first : lookup) - difference
      names = (0..).lazy.map { |j| image[table_at + 8 * j, 8].unpack1("Q<") }.take_while(&:positive?)
                    .map { |e| e[63] == 1 ? "##{e & 0xFFFF}" : cstr.(e + 2) }.to_a
      [cstr.(name), names]
    end.to_a
  end

  def test_the_modules_are_pe_dlls_importing_the_interpreters_dll
    natreq = File.binread(Win.fixture("natreq.dll"))
    assert_equal "MZ", natreq[0, 2]
    dlls = imports(natreq).to_h
    assert_includes dlls.fetch("x64-msvcrt-ruby310.dll"), "rb_require"
    assert_includes dlls.fetch("x64-msvcrt-ruby310.dll"), "rb_f_require"
    assert_includes dlls.fetch("ruby.exe"), "mx_require"
    gdbm = File.binread(File.join(Win::BUILD_DIR, "gdbm.dll"))
    assert_includes imports(gdbm).to_h.keys, "x64-msvcrt-ruby310.dll"
  end

  def test_a_rewritten_module_binds_to_the_executable_and_requires_through_the_archive
    greeting = File.join(@dir, "greeting.rb")
    File.binwrite(greeting, "$greeting = (($greeting || 0) + 1)\n")
    script = <<~RUBY
      require "natreq"
      p NatReq.require("greeting")
      p NatReq.f_require(nil, "greeting")
      p NatReq.mx_require("greeting.rb")
      p $greeting
      p NatReq.self_name(260).unpack1("Z*")
    RUBY
    # A short executable name replaces "ruby.exe" and "x64-msvcrt-ruby310.dll" in place; one
    # longer than "ruby.exe" goes to the free room at the end of .idata, with its terminating
    # zero, in place of that name only while it is no longer than the interpreter's DLL name.
    room = idata_room(File.binread(Win.fixture("natreq.dll")))
    assert_operator room, :>, 9, "the linker leaves room for a name longer than ruby.exe"
    fits = "#{"n" * ([room - 1, 22].min - 4)}.exe"
    ["t.exe", fits].each do |name|
      exe = pack(script, { "natreq.so" => Win.fixture("natreq.dll"), "greeting.rb" => greeting },
                 name: name)
      out, err, status = run_exe(exe)
      assert_equal ["", 0], [err, status], name
      assert_equal "true\nfalse\nfalse\n1\n#{name.inspect}\n", out, name
    end
    too_long = pack(script, { "natreq.so" => Win.fixture("natreq.dll") }, name: "#{"n" * (room - 4)}.exe")
    assert_equal ["", "start.rb:1:in `require': Fail to modify the import table. exe file name is too " \
                      "long. (LoadError)\n\tfrom start.rb:1:in `<main>'\n", 1], run_exe(too_long)
    assert_no_module_files "normal runs and a refused module"
  end

  def test_phi_and_system_dlls
    script = <<~RUBY
      require "phi"
      require "usesphi"
      require "foreign"
      p [$phi_loaded, $usesphi_value, foreign_extension("archive.tar.gz")]
    RUBY
    exe = pack(script, { "phi.so" => Win.fixture("phi.dll"), "usesphi.so" => Win.fixture("usesphi.dll"),
                         "foreign.so" => Win.fixture("foreign.dll") })
    assert_equal ["[true, 42, \".gz\"]\n", "", 0], run_exe(exe)
    assert_no_module_files "a run with phi"
  end

  def test_a_module_on_the_disk_is_rewritten_and_loaded_too
    FileUtils.cp(Win.fixture("foreign.dll"), File.join(@dir, "foreign.dll"))
    exe = pack("require 'foreign'\nprint foreign_extension('x.txt')\n")
    assert_equal [".txt", "", 0], run_exe(exe)
    assert_no_module_files "a disk module"
  end

  def test_load_failures_and_their_messages
    cases = {
      "raising.so" => [Win.fixture("raising.dll"), "raising: initialisation failed (RuntimeError)"],
      "noinit.so" => [Win.fixture("noinit.dll"),
                      "Fail to get the address of initialization function. (LoadError)"],
      "text.so" => [__FILE__, "Fail to modify the import table. (LoadError)"],
      "elf.so" => [File.join(TQ::BUILD_DIR, "gdbm.so"), "Fail to call LoadLibraryEx function -- Error.193 (LoadError)"],
    }
    cases.each do |entry, (path, message)|
      exe = pack("require #{entry.inspect}\n", { entry => path })
      out, err, status = run_exe(exe)
      assert_equal ["", 1], [out, status], entry
      assert_includes err, message, entry
      assert_no_module_files "a failed load of #{entry}"
    end
    _, err, = run_exe(pack("require 'noinit.so'\n", { "noinit.so" => Win.fixture("noinit.dll") }),
                      env: Win::JAPANESE)
    assert_includes err, Win.japanese("初期化関数の関数アドレスの取得に失敗しました。")
  end

  # A general program's require is the interpreter's: it finds a module in the tree, which is
  # mapped from memory and binds to the executable as the launcher's require would have it; a
  # failure is worded as the interpreter's loader words one, naming the module's tree path.
  def test_modules_through_the_interpreters_own_require
    greeting = File.join(@dir, "greeting.rb")
    File.binwrite(greeting, "$greeting = (($greeting || 0) + 1)\n")
    script = <<~RUBY
      require "natreq"
      p NatReq.require("greeting"), $greeting, $LOADED_FEATURES.grep(/natreq|greeting/)
    RUBY
    exe = pack(script, { "natreq.so" => Win.fixture("natreq.dll"), "greeting.rb" => greeting }, program: true)
    assert_equal ["true\n1\n[\"Z:/__moxel__/natreq.so\", \"Z:/__moxel__/greeting.rb\"]\n", "", 0],
                 run_exe(exe)
    cases = {
      "raising.so" => [Win.fixture("raising.dll"), "raising: initialisation failed (RuntimeError)"],
      # The system's words for error 127 are the system's own.
      "noinit.so" => [Win.fixture("noinit.dll"), /: 127: [^\n]+ - Init_noinit\nZ:\/__moxel__\/noinit\.so \(LoadError\)/],
      "text.so" => [__FILE__, "Fail to modify the import table. - Z:/__moxel__/text.so (LoadError)"],
    }
    cases.each do |entry, (path, message)|
      out, err, status = run_exe(pack("require #{entry.inspect}\n", { entry => path }, program: true))
      assert_equal ["", 1], [out, status], entry
      message.is_a?(Regexp) ? assert_match(message, err, entry) : assert_includes(err, message, entry)
    end
    assert_no_module_files "modules loaded and refused through the interpreter's require"
  end

  def test_a_killed_process_leaves_no_module_file
    # Modules are mapped from memory and have no file; the phi module keeps one, which other
    # modules import from by its name.
    script = "require 'natreq'\nrequire 'foreign'\nrequire 'phi'\n$stdout.puts 'ready'\n$stdout.flush\nsleep 60\n"
    exe = pack(script, { "natreq.so" => Win.fixture("natreq.dll"), "foreign.so" => Win.fixture("foreign.dll"),
                         "phi.so" => Win.fixture("phi.dll") })
    Open3.popen2(Win.env, Win::WINE, exe, chdir: @dir) do |input, output, wait|
      input.close
      assert_equal "ready\n", output.gets
      files = Win.module_files.size
      Process.kill("KILL", wait.pid) unless files == 1
      assert_equal 1, files, "only the phi module's file exists while they run"
      Process.kill("KILL", wait.pid)
      wait.value
    end
    deadline = Time.now + 20
    sleep 0.2 until Win.module_files.empty? || Time.now > deadline
    assert_no_module_files "a kill"
  end
end
