# A general program's require records and reports what ruby's does: a LoadError keeps the
# name's encoding, and the extensions linked into the executable are recorded by paths where the
# tree stands for ruby's library directories, so a program that builds -I from
# $LOADED_FEATURES hands its children a directory that works. Each script prints facts that do
# not depend on where ruby's library lies, and the packed run must print what ruby prints. The
# packed runs may start the executable as ruby, so they go through the contain tool.
require_relative "packing_support"

class ProgramRequireTest < Minitest::Test
  include PackingSupport

  def same_as_ruby(name, script)
    path = File.join(@dir, "src", "#{name}.rb")
    FileUtils.mkdir_p(File.dirname(path))
    File.write(path, script)
    expected, err, status = TQ.run("ruby", path, chdir: @dir, env: UTF8)
    assert_equal ["", 0], [err, status], expected
    exe = File.join(@dir, name)
    out, err, status = mxpack("-o", exe, "--trace", "--", path, chdir: @dir)
    assert_equal ["", 0], [err, status], out
    actual, err, status = TQ.run_contained(exe, chdir: @dir, env: UTF8)
    assert_equal [expected, "", 0], [actual, err, status]
    expected
  end

  # Under a default internal encoding the name is not converted on its way in: the message and
  # the path keep the caller's encoding (ruby's own test of non-ASCII names matches the message
  # with a regexp in that encoding).
  def test_load_error_keeps_the_names_encoding
    out = same_as_ruby("nonascii", <<~'RUBY')
      $VERBOSE = nil
      [["\u{221e}", "UTF-8"], ["\x82\xa0".force_encoding("cp932"), "Windows-31J"]].each do |name, internal|
        Encoding.default_internal = internal
        begin
          require name
        rescue LoadError => e
          facts = [e.message.encoding, e.path.encoding, e.path == name, (e.message =~ /#{name}\z/) ? true : false]
        end
        Encoding.default_internal = nil
        p facts
      end
    RUBY
    assert_equal "[#<Encoding:UTF-8>, #<Encoding:UTF-8>, true, true]\n" \
                 "[#<Encoding:Windows-31J>, #<Encoding:Windows-31J>, true, true]\n", out
  end

  # Linked-in extensions and encodings are recorded by full paths in a directory of the load
  # path, requiring them again finds them there, and a child given that directory with -I
  # loads one as ruby's child does (io/console's own tests build their -I so).
  def test_linked_in_extensions_are_recorded_where_the_library_stands
    out = same_as_ruby("features", <<~'RUBY')
      require "io/console"
      require "etc"
      "a".encode("EUC-JP")
      require "set"
      short = %w[io/console.so etc.so enc/euc_jp.so enc/encdb.so enc/trans/transdb.so set.rb]
      found = short.map { |name| $LOADED_FEATURES.grep(%r{\A(/.*)/#{Regexp.escape(name)}\z}) { $1 } }
      p found.map(&:size)
      p found.flatten.all? { |dir| $LOAD_PATH.include?(dir) }
      p [require("io/console"), require("io/console.so"), require("etc"), require("set")]
      dirs = $LOADED_FEATURES.grep(%r"/io/console(?:\.so|\.rb|/\w+\.rb)\z") { $` }.uniq
      code = "p IO.respond_to?(:console); p require('io/console')"
      print IO.popen([RbConfig.ruby, "-I#{dirs.join(File::PATH_SEPARATOR)}", "-rio/console", "-e", code], &:read)
      p $LOADED_FEATURES.include?("enumerator.so")
    RUBY
    assert_equal "[1, 1, 1, 1, 1, 1]\ntrue\n[false, false, false, false]\ntrue\nfalse\ntrue\n", out
  end

  # Two threads that convert to an encoding whose transcoder is not loaded yet both load it, and
  # two threads that require one linked-in library: the second of each once raised ENOENT naming
  # a garbage path (in about 4 and 12 % of the starts, so 200 starts show it), or a LoadError.
  # Each start is a new interpreter started as RbConfig.ruby; the trace starts one.
  def test_threads_loading_one_library
    path = File.join(@dir, "src", "transcoders.rb")
    FileUtils.mkdir_p(File.dirname(path))
    File.write(path, <<~'RUBY')
      code = 'r = Array.new(2) { Thread.new { "\u3042".encode("EUC-JP") } }.map(&:value); ' \
             'l = %w[etc etc].map { |n| Thread.new { require n } }.map { |t| t.value.to_s }; ' \
             'print r == ["\xa4\xa2".dup.force_encoding("EUC-JP")] * 2 && l.sort == %w[false true] ? ' \
             '"ok" : [r, l].inspect'
      failed = Integer(ARGV.fetch(0, "1")).times.map do
        IO.popen([RbConfig.ruby, "-e", code], err: %i[child out], &:read)
      end
      p failed.reject { |out| out == "ok" }.uniq.first(3)
    RUBY
    exe = File.join(@dir, "transcoders")
    out, err, status = mxpack("-o", exe, "--trace", "--", path, chdir: @dir)
    assert_equal ["[]\n", "", 0], [out, err, status]
    assert_equal ["[]\n", "", 0], TQ.run_contained(exe, "200", chdir: @dir, env: UTF8)
  end
end
