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
end
