# The linked-in libraries whose Ruby part has their name (digest.rb loads digest.so): a pack of
# listed entries that requires one without its Ruby part is told so by mxpack, with the file and
# line and where the machine's ruby has the part; packed with it, or with --trace, the program
# prints what `ruby` prints.
require_relative "packing_support"

class PackerLinkedInPartsTest < Minitest::Test
  include PackingSupport

  LIB = "/usr/lib/ruby/3.1.0"

  # library, what shows its Ruby part, the Ruby part's files (relative to LIB)
  LIBRARIES = [
    ["digest", 'Digest::MD5.hexdigest("a")', %w[digest.rb digest/version.rb digest/loader.rb]],
    ["socket", "Socket.respond_to?(:tcp)", %w[socket.rb]],
    ["pathname", 'Pathname("/a").join("b").to_s', %w[pathname.rb]],
    ["monitor", "defined?(MonitorMixin).inspect", %w[monitor.rb]],
  ].freeze

  def script(library, probe)
    path = File.join(@dir, "#{library}_probe.rb")
    File.write(path, <<~RUBY)
      # uses #{library}
      require "#{library}"
      begin
        puts #{probe}
      rescue NameError => e
        puts e.class
      end
    RUBY
    path
  end

  def warning(path, library)
    "mxpack: warning: #{path}:2: '#{library}' is linked in without its Ruby part, which is not " \
      "packed: the program gets only what the compiled part defines (pack #{library}.rb, which " \
      "the machine's ruby loads from #{LIB}/#{library}.rb, with what it requires, or pack with " \
      "--trace)\n"
  end

  def test_a_missing_ruby_part_is_named_and_a_packed_one_runs_as_under_ruby
    LIBRARIES.each do |library, probe, files|
      path = script(library, probe)
      ruby = TQ.run("ruby", path)
      assert_equal 0, ruby[2], library
      exe = File.join(@dir, library)

      # Listed alone: the warning, and the compiled part alone at run time.
      out, err, status = mxpack("-o", exe, path)
      assert_equal ["", warning(path, library), 0], [out, err, status], library
      packed = TQ.run(exe)
      refute_equal ruby[0], packed[0], library

      # With its Ruby part: no warning, and ruby's output.
      parts = files.map { |file| "#{file}=#{LIB}/#{file}" }
      assert_equal ["", "", 0], mxpack("-o", exe, path, *parts), library
      assert_equal ruby, TQ.run(exe), library

      # Traced: the run loads the part, which goes in.
      out, err, status = mxpack("--trace", "-o", exe, "--", path)
      assert_equal [ruby[0], "", 0], [out, err, status], library
      assert_equal ruby, TQ.run(exe), library
    end
    assert_empty Dir.children(@tmp)
  end

  # The compiled part asked for by name, a library without a Ruby part of its name, and one
  # whose part is packed below a load-path directory give no warning; --list warns as a pack.
  def test_no_warning_where_nothing_is_missing
    main = File.join(@dir, "main.rb")
    File.write(main, "require 'digest.so'\nrequire 'zlib'\nrequire \"digest/md5\"\n" \
                     "require 'io/console'\n# require 'socket'\np Digest::MD5.hexdigest('')\n")
    out, err, status = mxpack("-o", File.join(@dir, "app"), main)
    assert_equal ["", "", 0], [out, err, status]
    assert_equal [TQ.run("ruby", "-e", "require 'digest'; p Digest::MD5.hexdigest('')")[0], "", 0],
                 TQ.run(File.join(@dir, "app"))

    File.write(main, "require 'psych'\n")
    out, err, status = mxpack("--list", "-o", "app", main)
    assert_equal 0, status, err
    assert err.start_with?("mxpack: warning: #{main}:1: 'psych' is linked in without its Ruby part"), err
    assert_equal 1, out.lines.size
  end
end
