# The runtime module Moxel: what it reports about the executable, and loading its icons and
# (absent) cursors by a resource id.
require_relative "module_support"

class MoxelRuntimeTest < Minitest::Test
  include ModSupport

  def test_module_shape_and_runtime_flag_in_every_script
    out = run_ok(<<~'RUBY', { "other.rb" => "p Moxel.runtime?" })
      p Moxel.instance_of?(Module), Moxel.runtime?
      p %i[runtime? filepath filename loadicon loadcursor].map { |m| Moxel.method(m).arity }
      require "other"
    RUBY
    assert_equal "true\ntrue\n[0, 0, 0, 1, 1]\ntrue\n", out
  end

  def test_filepath_and_filename_name_the_executable
    Dir.mktmpdir("tqmoxel") do |dir|
      exe = pack(dir, <<~'RUBY', name: "moxel_named")
        puts Moxel.filepath, Moxel.filename
        p Moxel.filename == File.basename(Moxel.filepath)
      RUBY
      link = File.join(dir, "via_link")
      File.symlink(exe, link)
      [exe, link].each do |cmd|
        out, err, status = TQ.run(cmd, chdir: dir)
        assert_equal ["#{File.realpath(exe)}\nmoxel_named\ntrue\n", "", 0], [out, err, status]
      end
    end
  end

  # MxGetSelfFileName as an extension module sees it: cut to `size` without a terminating zero,
  # or zero-padded up to `size`; nothing beyond `size` is written.
  def test_self_file_name_cut_and_padding
    out = run_ok(<<~'RUBY', { "natreq.so" => { file: fixture("natreq.so") } }, name: "elevenchars")
      require "natreq"
      [0, 4, 10, 11, 12, 20].each { |n| p NatReq.self_name(n) }
    RUBY
    assert_equal <<~TEXT, out
      "XXXX"
      "elevXXXX"
      "elevencharXXXX"
      "elevencharsXXXX"
      "elevenchars\\x00XXXX"
      "elevenchars\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00XXXX"
    TEXT
  end

  # Each row: the id expression and the handle it must give (the name of another row whose
  # handle it shares) or the error it must raise.
  ICON_ROWS = [
    ["102", :icon102],
    ["103", :icon103],
    ["102 + 65536", :icon102],
    ["102 - 65536", :icon102],
    ["'#102'", :icon102],
    ["\"#103\\0trailing\"", :icon103],
    ["Class.new(String).new('#103')", :icon103],
    ["1", "RuntimeError: Fail to load the icon resource -- Error.2"],
    ["0", "RuntimeError: Fail to load the icon resource -- Error.2"],
    ["'ICON'", "RuntimeError: Fail to load the icon resource -- Error.2"],
    ["''", "RuntimeError: Fail to load the icon resource -- Error.2"],
    ["\"\\0#102\"", "RuntimeError: Fail to load the icon resource -- Error.2"],
    ["nil", "ArgumentError: argument needs to be integer or string"],
    ["true", "ArgumentError: argument needs to be integer or string"],
    ["false", "ArgumentError: argument needs to be integer or string"],
    [":icon", "ArgumentError: argument needs to be integer or string"],
    ["1.0", "ArgumentError: argument needs to be integer or string"],
    ["2**40 * 2**40", "ArgumentError: argument needs to be integer or string"],
    ["Object.new", "ArgumentError: argument needs to be integer or string"],
  ].freeze

  CURSOR_ROWS = [
    ["1", "RuntimeError: Fail to load the cursor resource -- Error.2"],
    ["102", "RuntimeError: Fail to load the cursor resource -- Error.2"],
    ["'#102'", "RuntimeError: Fail to load the cursor resource -- Error.2"],
    ["nil", "ArgumentError: argument needs to be integer or string"],
    [":cursor", "ArgumentError: argument needs to be integer or string"],
  ].freeze

  def outcome_program(method, rows)
    rows.map do |expr, _|
      <<~RUBY
        begin
          h = Moxel.#{method}(#{expr})
          puts(h.is_a?(Integer) && h != 0 ? "handle \#{h}" : "bad handle \#{h.inspect}")
        rescue ArgumentError => e
          puts "ArgumentError: \#{e.message}"
        rescue RuntimeError => e
          puts "RuntimeError: \#{e.message}"
        end
      RUBY
    end.join
  end

  def test_loadicon_rows
    lines = run_ok(outcome_program("loadicon", ICON_ROWS)).lines.map(&:chomp)
    handles = {}
    ICON_ROWS.zip(lines).each do |(expr, want), got|
      if want.is_a?(Symbol)
        assert_match(/\Ahandle \d+\z/, got, expr)
        handles[want] ||= got
        assert_equal handles[want], got, "#{expr} gives the same handle as #{want}"
      else
        assert_equal want, got, expr
      end
    end
    refute_equal handles[:icon102], handles[:icon103]
  end

  def test_loadcursor_rows
    lines = run_ok(outcome_program("loadcursor", CURSOR_ROWS)).lines.map(&:chomp)
    assert_equal CURSOR_ROWS.map(&:last), lines
  end
end
