# The linked-in libraries whose Ruby part has their name (digest.rb loads digest.so): a pack of
# listed entries that requires one brings the part along from the machine's ruby, as --trace
# does, and the program prints what `ruby` prints; where the machine has no such part, mxpack
# says so with the file and line.
require_relative "packing_support"
require_relative "chroot_support"

class PackerLinkedInPartsTest < Minitest::Test
  include PackingSupport
  include ChrootSupport

  LIB = "/usr/lib/ruby/3.1.0"

  # library, what shows its Ruby part, files of the part it must bring (relative to LIB)
  LIBRARIES = [
    ["digest", 'Digest::MD5.hexdigest("a")', %w[digest.rb digest/version.rb digest/loader.rb]],
    ["digest/sha2", "Digest::SHA2.new(384).hexdigest('')[0, 8]", %w[digest/sha2.rb digest.rb]],
    ["socket", "Socket.respond_to?(:tcp)", %w[socket.rb]],
    ["pathname", 'Pathname("/a").join("b").to_s', %w[pathname.rb]],
    ["monitor", "defined?(MonitorMixin).inspect", %w[monitor.rb]],
    # psych.so itself requires psych/syntax_error, which no Ruby file names.
    ["psych", 'Psych.dump({ "a" => [1, 2.5] }).inspect', %w[psych.rb psych/syntax_error.rb]],
  ].freeze

  def script(library, probe, dir: @dir)
    path = File.join(dir, "#{library.tr("/", "_")}_probe.rb")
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

  def entries(listing) = listing.lines.map { |line| line.split("\t").first.split(" ", 4).last }

  def test_a_listed_script_brings_the_ruby_part_and_runs_as_under_ruby
    LIBRARIES.each do |library, probe, files|
      path = script(library, probe)
      ruby = TQ.run("ruby", path)
      assert_equal 0, ruby[2], library
      exe = File.join(@dir, "probe")

      out, err, status = mxpack("--list", "-o", exe, path)
      assert_equal ["", 0], [err, status], library
      files.each do |file|
        assert_includes out, " #{file}\t#{File.realpath("#{LIB}/#{file}")} (Ruby part of ", library
      end
      assert_equal ["", "", 0], mxpack("-o", exe, path), library
      assert_equal ruby, TQ.run(exe), library

      # Its NAME.rb listed by hand, the part is the user's: nothing of it is added beside it
      # (what that file requires in turn is, as for any listed script).
      out, err, status = mxpack("--list", "-o", exe, path, "#{library}.rb=#{LIB}/#{library}.rb")
      assert_equal ["", 0], [err, status], library
      assert_includes entries(out), "#{library}.rb", library
      refute_includes out, "(Ruby part of #{library})", library

      # Traced: the run loads the part, which goes in.
      out, err, status = mxpack("--trace", "-o", exe, "--", path)
      assert_equal [ruby[0], "", 0], [out, err, status], library
      assert_equal ruby, TQ.run(exe), library
    end
    assert_empty Dir.children(@tmp)
  end

  # The compiled part asked for by name, a library without a Ruby part of its name, and one
  # required in a comment take nothing along.
  def test_nothing_is_added_where_nothing_is_missing
    main = File.join(@dir, "main.rb")
    File.write(main, "require 'digest.so'\nrequire 'zlib'\nrequire \"digest/md5\"\n" \
                     "require 'io/console'\n# require 'socket'\np Digest::MD5.hexdigest('')\n")
    out, err, status = mxpack("--list", "-o", "app", main)
    assert_equal ["", 0], [err, status]
    assert_equal ["app"], entries(out)
    assert_equal ["", "", 0], mxpack("-o", File.join(@dir, "app"), main)
    assert_equal [TQ.run("ruby", "-e", "require 'digest'; p Digest::MD5.hexdigest('')")[0], "", 0],
                 TQ.run(File.join(@dir, "app"))
  end

  # Where the machine has no ruby, the part cannot come along: mxpack says where it is required,
  # and the program gets the compiled part alone.
  def test_a_part_the_machine_lacks_is_named
    skip "needs root for a chroot" unless chroot_available?
    Dir.mktmpdir("tq-parts") do |src|
      path = script("digest", 'Digest::MD5.hexdigest("a")', dir: src)
      with_root("mxpack" => TQ.mxpack, "mxcore" => TQ.mxcore, "probe.rb" => path) do |root|
        out, err, status = run_in_root(root, "mxpack", "-o", "/probe", "/probe.rb")
        assert_equal ["", 0], [out, status], err
        assert_equal "mxpack: warning: /probe.rb:2: 'digest' is linked in without its Ruby part, " \
                     "which the machine's ruby does not have: the program gets only what the " \
                     "compiled part defines (pack digest.rb with what it requires)\n", err
        assert_equal ["NameError\n", "", 0], run_in_root(root, "probe")
      end
    end
  end
end
