# An action whose input file is missing (or is a directory) stops with the launcher's report
# naming that file and status 1; it writes nothing on standard output and leaves the
# dictionary as it was.
require_relative "app_support"

class CliMissingFilesTest < Minitest::Test
  INPUTS = {
    "c0.6" => ["-m"],
    "article.txt" => ["-t", "60"],
    "temp.txt" => ["-e", "add"],
  }.freeze

  # Every input file present except `missing`, and a dictionary that holds one record.
  def prepare(dir, missing)
    App.seed(dir, { "CAT" => "a" })
    files = { "c0.6" => "DOG  D AO1 G\n", "article.txt" => "dog\n", "temp.txt" => "dog,b\n" }
    files.each { |name, text| File.binwrite(File.join(dir, name), text) unless name == missing }
  end

  def test_missing_input_file
    INPUTS.each do |file, args|
      App.in_dir do |dir|
        prepare(dir, file)
        before = File.binread(File.join(dir, "ProDic"))
        out, err, status = App.run(dir, *args)
        assert_equal ["", 1], [out, status], file
        assert_match(/\A\S+:\d+:in `[^']+': No such file or directory - "#{Regexp.escape(file)}" \(Errno::ENOENT\)\n/,
                     err, file)
        assert_equal before, File.binread(File.join(dir, "ProDic")), "#{file}: dictionary untouched"
        assert_equal({ "CAT" => "a", "DOG" => nil }, App.values(dir, %w[CAT DOG]), file)
      end
    end
  end

  def test_input_that_is_a_directory
    INPUTS.each do |file, args|
      App.in_dir do |dir|
        prepare(dir, file)
        Dir.mkdir(File.join(dir, file))
        out, err, status = App.run(dir, *args)
        assert_equal ["", 1], [out, status], file
        assert_match(/: Is a directory - "#{Regexp.escape(file)}" \(Errno::EISDIR\)\n/, err, file)
        assert_equal({ "CAT" => "a", "DOG" => nil }, App.values(dir, %w[CAT DOG]), file)
      end
    end
  end

  # A missing list is found before the dictionary is opened, so none is created.
  def test_missing_list_creates_no_dictionary
    App.in_dir do |dir|
      out, err, status = App.run(dir, "-e", "check")
      assert_equal ["", 1], [out, status]
      assert_match(/No such file or directory - "temp.txt" \(Errno::ENOENT\)/, err)
      assert_equal [], Dir.children(dir)
    end
  end

  ENDLESS = /\A\S+:\d+:in `[^']+': File too large - "(?<name>[^"]+)" holds more than 268435456 bytes, the most one input may hold \(Errno::EFBIG\)\n/

  # An endless input is refused with status 1, in a message that gives the bound, before
  # anything is made: no dictionary is created where there was none, and one that exists is
  # left as it was.
  def test_endless_input
    INPUTS.each do |file, args|
      [false, true].each do |with_dictionary|
        App.in_dir do |dir|
          prepare(dir, file)
          FileUtils.rm_f(File.join(dir, "ProDic")) unless with_dictionary
          File.symlink("/dev/zero", File.join(dir, file))
          before = Dir.children(dir).sort.to_h { |name| [name, File.lstat(File.join(dir, name)).size] }
          out, err, status = App.run(dir, *args)
          assert_equal ["", 1], [out, status], file
          assert_equal file, err[ENDLESS, :name], "#{file}: #{err}"
          after = Dir.children(dir).sort.to_h { |name| [name, File.lstat(File.join(dir, name)).size] }
          assert_equal before, after, "#{file}: nothing made or changed"
        end
      end
    end
  end

  # Standard input that never ends, and an article that is a regular file larger than the bound
  # (a sparse one), are refused the same way.
  def test_endless_standard_input_and_too_large_file
    App.in_dir do |dir|
      out, err, status = TQ.run("sh", "-c", 'yes | "$0" -t 5 -', TQ.tonquill, chdir: dir)
      assert_equal ["", 1], [out, status]
      assert_equal "standard input", err[ENDLESS, :name], err
      File.open(File.join(dir, "big.txt"), "wb") { |f| f.truncate((256 << 20) + 1) }
      out, err, status = App.run(dir, "-t", "5", "big.txt")
      assert_equal ["", 1], [out, status]
      assert_equal "big.txt", err[ENDLESS, :name], err
      assert_equal ["big.txt"], Dir.children(dir)
    end
  end
end
