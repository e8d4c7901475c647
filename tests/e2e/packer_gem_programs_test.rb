# Real programs of Debian's gems and libraries, each packed in one plain `mxpack --trace`
# (--gem only where mxpack's warning asks for it), give ruby's output: RubyGems sees the packed
# gems activated and built, a library's directory comes whole, an optional require that an
# installed gem would satisfy is named at pack time.
require_relative "packing_support"
require_relative "chroot_support"

class PackerGemProgramsTest < Minitest::Test
  include PackingSupport
  include ChrootSupport

  def write(name, text)
    path = File.join(@dir, "prog", name)
    FileUtils.mkdir_p(File.dirname(path))
    File.write(path, text)
    path
  end

  def prog = File.join(@dir, "prog")
  def ruby(*args, stdin: "") = TQ.run("ruby", *args, chdir: prog, env: UTF8, stdin: stdin)

  def gem_installed?(name)
    TQ.run("ruby", "-e", "gem #{name.dump}")[2].zero?
  end

  # Packs with `args`; returns the executable, after checking the traced run's output and
  # mxpack's messages.
  def pack(*args, out:, err: "", name: "packed")
    exe = File.join(@dir, name)
    got_out, got_err, status = mxpack("-o", exe, *args, chdir: prog)
    assert_equal [out, 0], [got_out, status], got_err
    err.is_a?(Regexp) ? assert_match(err, got_err) : assert_equal(err, got_err)
    assert_empty Dir.children(@tmp)
    exe
  end

  # Runs the packed program with its inputs beside it: in a glibc-only root where it can, else
  # (a sanitizer build, no chroot) in a directory of its own.
  def run_alone(exe, *args, inputs: {})
    if only_glibc?(exe) && chroot_available?
      return with_root(inputs.merge("app" => exe)) { |root| run_in_root(root, "app", *args, env: UTF8) }
    end
    Dir.mktmpdir("tqalone") do |dir|
      inputs.each { |inside, outside| FileUtils.cp(outside, File.join(dir, inside)) }
      TQ.run(exe, *args, chdir: dir, env: UTF8)
    end
  end

  MSGPACK = <<~'RUBY'
    require "msgpack"
    p Gem.loaded_specs.keys.sort
    spec = Gem.loaded_specs.fetch("msgpack")
    p [spec.activated?, spec.missing_extensions?, File.file?(File.join(spec.extension_dir, "msgpack/msgpack.so"))]
    p MessagePack.unpack(MessagePack.pack({ "a" => [1, 2.5, nil] }))
  RUBY

  def test_msgpack_is_activated_and_built
    skip "gem msgpack is not installed (scripts/install-deps.sh test)" unless gem_installed?("msgpack")
    write("mp.rb", MSGPACK)
    expected = ruby("mp.rb")
    assert_equal ["[\"did_you_mean\", \"error_highlight\", \"msgpack\"]\n[true, false, true]\n" \
                  "{\"a\"=>[1, 2.5, nil]}\n", "", 0], expected
    exe = pack("--trace", "--", "mp.rb", out: expected[0])
    names = mxpack("--list", exe)[0].lines.map { |line| line.split(" ", 4)[3].chomp }
    assert names.any? { |n| n =~ %r{\Aextensions/[^/]+/[^/]+/msgpack-[\d.]+/msgpack/msgpack\.so\z} }, names.grep(/msgpack/).inspect
    assert_equal expected, run_alone(exe)
  end

  # ffi behind an optional require, as libraries load it: activated and built, never "Ignoring
  # ffi ... because its extensions are not built".
  def test_ffi_by_an_optional_require
    skip "gem ffi is not installed (scripts/install-deps.sh test)" unless gem_installed?("ffi")
    write("ffi.rb", <<~'RUBY')
      begin
        require "ffi"
      rescue LoadError
        puts "no ffi"
      end
      module LibC
        extend FFI::Library
        ffi_lib FFI::Library::LIBC
        attach_function :strlen, [:string], :size_t
      end
      p [LibC.strlen("packed"), Gem.loaded_specs["ffi"].missing_extensions?]
    RUBY
    expected = ruby("ffi.rb")
    assert_equal ["[6, false]\n", "", 0], expected
    exe = pack("--trace", "--", "ffi.rb", out: expected[0])
    assert_equal expected, TQ.run(exe, chdir: @tmp, env: UTF8)
  end

  # YAML first needed on a path the traced run did not take: psych's directory comes whole, so
  # psych/syntax_error, which psych's C code needs, is there.
  def test_psych_on_a_path_the_trace_did_not_take
    write("conf.rb", <<~'RUBY')
      if ARGV.empty?
        puts "no file"
      else
        require "yaml"
        begin
          p YAML.safe_load(File.read(ARGV[0]))
        rescue Psych::SyntaxError => e
          puts "#{e.class}: line #{e.line}"
        end
      end
    RUBY
    bad = write("bad.yml", "a: [1,\n")
    good = write("good.yml", "a: [1, 2]\n")
    exe = pack("--trace", "--", "conf.rb", out: "no file\n")
    names = mxpack("--list", exe)[0].lines.map { |line| line.split(" ", 4)[3].chomp }
    assert_includes names, "psych/syntax_error.rb"
    [[bad, "bad.yml"], [good, "good.yml"]].each do |path, name|
      expected = ruby("conf.rb", name)
      assert_equal 0, expected[2], expected[1]
      assert_equal expected, run_alone(exe, name, inputs: { name => path })
    end
  end

  KRAMDOWN = "/usr/bin/kramdown"

  # Traced on a document without code, kramdown never requires rouge: mxpack names the gem, and
  # with it the packed kramdown highlights as ruby's does.
  def test_kramdown_names_rouge_at_pack_time
    skip "#{KRAMDOWN} is not installed (scripts/install-deps.sh test)" unless File.exist?(KRAMDOWN)
    write("plain.md", "# Title\n\nSome *text*.\n")
    code = write("code.md", "# T\n\n~~~ ruby\ndef x; end\n~~~\n")
    plain = ruby(KRAMDOWN, "plain.md")
    warning = %r{\Amxpack: warning: [^\n]*/kramdown/converter/syntax_highlighter/rouge\.rb:\d+: 'rouge' is required there, on a path the traced run did not take: not packed \(gem rouge has it: --gem rouge\)\n\z}
    pack("--trace", "--", KRAMDOWN, "plain.md", out: plain[0], err: warning)
    exe = pack("--trace", "--gem", "rouge", "--", KRAMDOWN, "plain.md", out: plain[0], name: "kd")
    expected = ruby(KRAMDOWN, "code.md")
    assert_match %r{<span class="k">def</span>}, expected[0]
    assert_equal expected, run_alone(exe, "code.md", inputs: { "code.md" => code })
  end

  ERB = "/usr/bin/erb"

  # -o erb names a directory of the tree (erb/): mxpack says so and what works; both pack.
  def test_erb_named_like_its_library
    skip "#{ERB} is not installed" unless File.exist?(ERB)
    template = "<%= [1, 2].sum %> <%= 'a' * 2 %>\n"
    FileUtils.mkdir_p(prog)
    expected = ruby(ERB, stdin: template)
    assert_equal ["3 aa\n", "", 0], expected
    exe = File.join(@dir, "erb")
    out, err, status = mxpack("-o", exe, "--trace", "--", ERB, "--version", chdir: prog)
    assert_equal 0, status, err
    assert_equal ruby(ERB, "--version")[0], out  # erb says its version on stderr
    assert_match(/^mxpack: warning: the startup script cannot be named 'erb' after the output: the tree holds 'erb' already .*such as 'erb-packed'/, err)
    assert_equal expected, TQ.run(exe, chdir: @tmp, env: UTF8, stdin: template)
    exe = File.join(@dir, "erb-packed")
    _, err, status = mxpack("-o", exe, "--trace", "--", ERB, "--version", chdir: prog)
    assert_equal [ruby(ERB, "--version")[1], 0], [err, status]
    assert_equal expected, TQ.run(exe, chdir: @tmp, env: UTF8, stdin: template)
    # Its usage text names it as it is called.
    usage = TQ.run(exe, "-Z", chdir: @tmp, env: UTF8)
    assert_match(/^erb-packed \[switches\]/, usage[1])
  end
end
