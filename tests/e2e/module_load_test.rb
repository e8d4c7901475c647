# Extension modules loaded from the archive: the interpreter's own strscan.so, the Init_ name,
# the failures of each step (messages 4 to 7), initialisation errors, the phi library, loading
# twice, and the unloading at exit, last loaded first.
require_relative "module_support"

class ModuleLoadTest < Minitest::Test
  include ModSupport

  # The launcher's own require, with its texts and recording, under the launcher's semantics
  # unless told otherwise.
  def run_program(startup, entries = {}, **options, &block)
    super(startup, entries, **{ semantics: "launcher" }.merge(options), &block)
  end

  def test_interpreter_strscan_loads_from_the_archive
    out = run_ok(<<~'RUBY', { "strscan.so" => { file: strscan_so } })
      p require("strscan")
      s = StringScanner.new("word 42")
      p s.scan(/\w+/), s.scan(/\s+/), s.scan(/\d+/), s.eos?
      p $".include?("strscan.so")
    RUBY
    assert_equal "true\n\"word\"\n\" \"\n\"42\"\ntrue\ntrue\n", out
  end

  def test_init_name_comes_from_the_feature_base_name
    entries = { "sub/dir/natreq.so" => { file: fixture("natreq.so") } }
    out = run_ok('p require("sub/dir/natreq"), NatReq.instance_of?(Module)', entries)
    assert_equal "true\ntrue\n", out
  end

  # Each row: the entry's bytes (a path or a block making them) and the message expected.
  def test_refused_modules_raise_their_message
    natreq = File.binread(fixture("natreq.so"))
    rows = {
      "text.so" => ["not a module at all", "Fail to modify the import table."],
      "empty_elf.so" => ["\x7FELF".b, "Fail to modify the import table."],
      "cut_elf.so" => [natreq[0, 200], "Fail to modify the import table."],
      "pe_noimport.so" => [pe_image(import: false), "Fail to modify the import table."],
      "noinit.so" => [File.binread(fixture("noinit.so")),
                      "Fail to get the address of initialization function."],
    }
    startup = TRY + rows.keys.map { |n| "try #{File.basename(n, '.so').inspect}\n" }.join +
              "p defined?(NatReq), $noinit_called, $\".grep(/text|elf|pe_|noinit/).size\n"
    out = run_ok(startup, rows.transform_values(&:first))
    expected = rows.map { |n, (_, msg)| "#{File.basename(n, '.so')}: LoadError #{msg}\n" }.join
    assert_equal expected + "nil\nnil\n5\n", out
  end

  # A general program's require is the interpreter's, whose loader meets a tree module through
  # dlopen and adds the module's tree path to the failure: the launcher's own messages for what
  # it refuses, the system loader's own words for what that refuses, as for any module the
  # interpreter loads.
  def test_refusals_through_the_interpreters_loader
    rows = {
      "text.so" => ["not a module at all", /\Atext: LoadError Fail to modify the import table\. - \/__moxel__\/text\.so\n\z/],
      "pe.so" => [pe_image(dll: "MSWIN32-Ruby16.DLL"),
                  /\Ape: LoadError (?!Fail)\S.* - \/__moxel__\/pe\.so\n\z/],
    }
    rows.each do |entry, (bytes, message)|
      out = run_ok(TRY + "try #{File.basename(entry, '.so').inspect}\n", { entry => bytes }, semantics: "program")
      assert_match message, out, entry
    end
  end

  # A PE image is rewritten and then refused by this platform's loader, with its reason.
  def test_pe_module_is_refused_by_the_loader
    out = run_ok(TRY + 'try "pe"; try "pe"', { "pe.so" => pe_image(dll: "MSWIN32-Ruby16.DLL") })
    lines = out.lines
    assert_match(/\Ape: LoadError Fail to call dlopen function -- \S.*\n\z/, lines[0])
    assert_equal "pe: false\n", lines[1]
  end

  # A module built against Debian's shared interpreter names it in DT_NEEDED, in whatever form:
  # the entry is taken out and the module binds to the executable, which carries the
  # interpreter, so no interpreter library is ever looked for.
  def test_module_naming_an_interpreter_library_binds_to_the_executable
    debian = File.binread(fixture("debian/natreq.so"))
    assert_includes debian, "libruby-3.1.so.3.1"
    rows = { "as built" => debian,
             "in capitals" => patch_string(debian, "libruby-3.1.so.3.1", "LIBRUBY-3.1.SO.3.1"),
             "shorter" => patch_string(debian, "libruby-3.1.so.3.1", "libRuby.so") }
    rows.each do |what, image|
      out, err, status = run_program(<<~'RUBY', { "natreq.so" => image })
        p require("natreq"), $natreq_inits, NatReq.respond_to?(:mx_require)
        maps = File.read("/proc/self/maps")
        p maps.include?("libruby"), maps.include?("memfd:ruby")
      RUBY
      assert_equal ["true\n1\ntrue\nfalse\ntrue\n", "", 0], [out, err, status], what
    end
  end

  def test_raising_initialisation_passes_the_error_and_stays_recorded
    out = run_ok(<<~'RUBY', { "raising.so" => { file: fixture("raising.so") } })
      begin
        require "raising"
      rescue RuntimeError => e
        puts e.message
      end
      p $raising_started, $".include?("raising.so"), require("raising")
    RUBY
    assert_equal "raising: initialisation failed\ntrue\ntrue\nfalse\n", out
  end

  # Loading an entry again after its feature was taken out of $" makes a second copy in its
  # own memory file.
  def test_same_entry_loaded_twice_makes_two_copies
    out = run_ok(<<~'RUBY', { "natreq.so" => { file: fixture("natreq.so") } })
      require "natreq"
      $".delete("natreq.so")
      p require("natreq"), $natreq_inits
      maps = File.readlines("/proc/self/maps").grep(%r{/memfd:ruby})
      p maps.map { |l| l.split[4] }.uniq.size
    RUBY
    assert_equal "true\n2\n2\n", out
  end

  # The launcher's semantics unload the modules after the interpreter's clean-up, last loaded
  # first; a general program's stay loaded to the process's exit, as ruby's extensions do, and
  # the C library's exit runs their destructors in its own order, as under ruby (first loaded
  # first here). In both, after the at-exit handlers.
  def test_unloading_at_exit_is_last_loaded_first_after_at_exit_handlers
    entries = {
      "order_a.so" => { file: fixture("order_a.so") },
      "order_b.so" => { file: fixture("order_b.so") },
      "late.rb" => "STDERR.puts 'late script'",
    }
    { "launcher" => %w[order_b order_a], "program" => %w[order_a order_b] }.each do |semantics, order|
      out, err, status = run_program(<<~'RUBY', entries, semantics: semantics)
        at_exit do
          require "late"
          STDERR.puts "at_exit calls #{order_a} and #{order_b}"
          STDERR.flush
        end
        require "order_a"
        require "order_b"
      RUBY
      assert_equal ["", 0], [out, status], semantics
      assert_equal <<~TEXT, err, semantics
        loaded order_a
        loaded order_b
        late script
        at_exit calls order_a and order_b
        unloaded #{order[0]}
        unloaded #{order[1]}
      TEXT
    end
  end

  # "phi.so" in DT_NEEDED stays as it is: before a "phi.so" module has loaded, the system loader
  # looks for the library (on the library path, or refuses naming it); after, it binds to the
  # phi module loaded from the archive, by that module's own name, and looks for no file.
  def test_phi_library_before_and_after_a_phi_module
    entries = {
      "phi.so" => { file: fixture("phi.so") },
      "usesphi.so" => { file: fixture("usesphi.so") },
    }
    startup = TRY + <<~'RUBY'
      try "usesphi"
      try "phi"
      $".delete("usesphi.so")
      try "usesphi"
      p $usesphi_value
      p File.read("/proc/self/maps").include?("ext_modules/phi.so")
    RUBY
    out = run_ok(startup, entries, env: { "LD_LIBRARY_PATH" => nil })
    lines = out.lines
    assert_match(/\Ausesphi: LoadError Fail to call dlopen function -- .*phi\.so/, lines[0])
    assert_equal ["phi: true\n", "usesphi: true\n", "42\n", "false\n"], lines[1..]
    # Found on the library path before: the module loads and binds to the library on the disk.
    out = run_ok(TRY + "try 'usesphi'\np $usesphi_value\n", entries,
                 env: { "LD_LIBRARY_PATH" => FIXTURE_DIR })
    assert_equal "usesphi: true\n42\n", out
  end
end
