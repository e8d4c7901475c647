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
  # A script of the tree is compiled from the archive's bytes, as a string, where ruby reads the
  # file: each case is a file the program requires or loads, and what it can observe of its own
  # compiling (its source encoding, __END__, a syntax error's message and path, a parse warning's
  # line, __FILE__ and __dir__, the lines Coverage and SCRIPT_LINES__ count, a wrapped load, the
  # end of input at NUL, ^D and ^Z, -K in a child) must be ruby's. Ruby compiles each of them
  # from a File it opens; the packed program opens none, except for an empty file, which it
  # leaves to the interpreter's own reading (a string would give it one empty line). Nor does
  # it need a descriptor to find or compile one: with none left, ruby cannot load a file, the
  # packed program loads it from the tree.
  TREE_SCRIPTS = {
    "utf8.rb" => "$seen << [__ENCODING__, \"\u00e9\".encoding, \"\u00e9\".bytesize]\n",
    "eucjp.rb" => "# -*- coding: euc-jp -*-\n$seen << [__ENCODING__, \"\xa4\xa2\".encoding, \"\xa4\xa2\".size]\n".b,
    "binary.rb" => "# encoding: binary\n$seen << [__ENCODING__, \"\xff\xfe\".valid_encoding?]\n".b,
    "end.rb" => "$seen << [defined?(DATA), __LINE__]\n__END__\n$seen << :after_end\nmore\n",
    "nul.rb" => "$seen << :before_nul\n\0$seen << :after_nul\n".b,
    "ctrl_d.rb" => "$seen << :before_ctrl_d\n\x04\n$seen << :after_ctrl_d\n",
    "ctrl_z.rb" => "$seen << :before_ctrl_z\n\x1a\n$seen << :after_ctrl_z\n",
    "syntax.rb" => "x = 1\ndef broken(\n  x +\n",
    "warning.rb" => "h = {\n  a: 1,\n  a: 2,\n}\n$seen << h\n",
    "where.rb" => "$seen << [__FILE__, __dir__, __LINE__, caller_locations(0, 1)[0].lineno]\n",
    "covered.rb" => "def covered(x)\n  if x\n    1\n  else\n    2\n  end\nend\ncovered(true)\n__END__\nnot code\n",
    "no_newline.rb" => "$seen << :no_newline",
    "crlf.rb" => "$seen << __LINE__\r\n$seen << <<~T\r\n  a\r\nT\r\n",
    "wrapped.rb" => "WRAPPED = 1\ndef wrapped_helper = 2\n$seen << [self.to_s, Module.nesting.size]\n",
    "compiled.rb" => "$seen << [:compiled, __FILE__.end_with?('compiled.rb')]\n",
    "kcode.rb" => "print __ENCODING__, ' ', \"\xa4\xa2\".size\n".b,
    "empty.rb" => "",
    "no_descriptor.rb" => "$no_descriptor = (defined?($no_descriptor) ? $no_descriptor + 1 : 1)\n",
  }.freeze

  def test_tree_scripts_compile_as_ruby_reads_their_files
    src = File.join(@dir, "src")
    FileUtils.mkdir_p(File.join(src, "lib"))
    TREE_SCRIPTS.each { |name, text| File.binwrite(File.join(src, "lib", name), text) }
    File.write(File.join(src, "main.rb"), <<~'RUBY')
      require "coverage"
      SCRIPT_LINES__ = {}
      Coverage.start(lines: true)
      $seen = []
      $warnings = []
      def Warning.warn(message) = $warnings << message
      root = __dir__
      lib = File.join(root, "lib")
      rel = ->(text) { text.to_s.gsub(root, "ROOT") }
      opened = {}
      GC.disable
      %w[utf8 eucjp binary end nul ctrl_d ctrl_z warning where covered no_newline crlf empty].each do |name|
        before = ObjectSpace.each_object(File).count
        require_relative "lib/#{name}"
        opened[name] = ObjectSpace.each_object(File).count - before
      end
      begin
        require File.join(lib, "syntax")
      rescue SyntaxError => e
        $seen << rel[e.message]
      end
      load File.join(lib, "wrapped.rb"), true
      $seen << [defined?(WRAPPED), respond_to?(:wrapped_helper, true)]
      RubyVM::InstructionSequence.compile_file(File.join(lib, "compiled.rb")).eval
      child = IO.popen([RbConfig.ruby, "-Ke", "-e", "load #{File.join(lib, "kcode.rb").dump}"], &:read)
      no_descriptor = File.join(lib, "no_descriptor.rb")
      load no_descriptor
      Process.setrlimit(:NOFILE, 64)
      held = []
      begin
        loop { held << File.open(File::NULL) }
      rescue Errno::EMFILE
      end
      without_descriptors = begin
        load no_descriptor
        $no_descriptor
      rescue LoadError, SystemCallError => e
        e.class
      end
      held.each(&:close)
      GC.enable
      $seen.each { |fact| puts rel[fact.inspect] }
      puts rel[$warnings.inspect], child
      Coverage.result.sort.each { |path, lines| puts "#{rel[path]} #{lines[:lines].inspect}" if path.start_with?(lib) }
      SCRIPT_LINES__.sort.each { |path, lines| puts "#{rel[path]} #{lines.size} #{lines.last.inspect}" if path.start_with?(lib) }
      $stderr.puts opened.inspect, without_descriptors.inspect
    RUBY
    main = File.join(src, "main.rb")
    expected, expected_opened, status = TQ.run("ruby", main, chdir: @dir, env: UTF8)
    assert_equal 0, status, expected_opened
    exe = File.join(@dir, "scripts")
    out, err, status = mxpack("-o", exe, "--trace", "--", main, chdir: @dir)
    assert_equal [expected_opened, 0], [err, status], out  # the traced run's own report
    actual, opened, status = TQ.run_contained(exe, chdir: @dir, env: UTF8)
    assert_equal [expected, 0], [actual, status]
    # The facts are ruby's, and none of them came from the disk's copy of a file.
    [":before_nul", "ROOT/lib/syntax.rb:3:", "ROOT/lib/warning.rb:2: warning: key :a is duplicated",
     "EUC-JP 1", "#<Encoding:EUC-JP>"].each do |fact|
      assert_includes expected, fact
    end
    refute_match(/^:after_/, expected)
    ruby_opened, ruby_without = expected_opened.lines.map { |line| eval(line) }
    assert ruby_opened.values.all?(1), expected_opened
    assert_equal LoadError, ruby_without
    assert_equal "#{ruby_opened.transform_values { 0 }.merge("empty" => 1).inspect}\n2\n", opened
  end
end
