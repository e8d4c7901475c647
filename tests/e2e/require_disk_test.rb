# require resolved on the load path ("." only): the feature name, dispatch by the found path's
# last extension, the search coming before the record check, and the unknown-type failures.
require_relative "module_support"

class RequireDiskTest < Minitest::Test
  include ModSupport

  # The launcher's own require, with its texts and recording, under the launcher's semantics.
  def run_program(startup, entries = {}, **options, &block)
    super(startup, entries, semantics: "launcher", **options, &block)
  end

  def test_disk_script_is_recorded_by_its_candidate_not_its_path
    out = run_ok(<<~'RUBY', files: { "foo.rb" => "puts __FILE__ == File.expand_path('foo.rb')" })
      p require("foo"), require("foo.rb"), require("./foo")
      p $".grep(/foo/)
    RUBY
    # "./foo" is another candidate name: it is searched, found and recorded anew.
    assert_equal "true\ntrue\ntrue\nfalse\ntrue\n[\"foo.rb\", \"./foo.rb\"]\n", out
  end

  def test_disk_script_runs_in_a_fresh_top_level_scope
    out = run_ok(<<~'RUBY', files: { "scope.rb" => "p defined?(local_of_startup)\n" })
      local_of_startup = 1
      require "scope"
    RUBY
    assert_equal "nil\n", out
  end

  def test_removed_file_is_searched_again_before_the_record_check
    out = run_ok(TRY + <<~'RUBY', files: { "gone.rb" => "puts 'gone ran'" })
      try "gone"
      File.delete("gone.rb")
      try "gone"
      p $".count("gone.rb")
    RUBY
    assert_equal "gone ran\ngone: true\ngone: LoadError No such file to load -- gone\n1\n", out
  end

  # Found paths whose last "." starts no ".rb", ".so" or ".dll": message 9 for the requested
  # name, and the feature stays recorded.
  def test_unknown_file_types_raise_message_9_and_stay_recorded
    files = { "data.txt" => "x", "d.x/plain" => "puts 'never'", "odd.rbx" => "x" }
    out = run_ok(TRY + <<~'RUBY', files: files)
      try "data.txt"
      try "d.x/plain"
      try "odd.rbx"
      try "d.x/plain"
      p $".grep(/data|plain|odd/)
    RUBY
    assert_equal <<~TEXT, out
      data.txt: LoadError Unknown file type -- data.txt
      d.x/plain: LoadError Unknown file type -- d.x/plain
      odd.rbx: LoadError Unknown file type -- odd.rbx
      d.x/plain: false
      ["data.txt", "d.x/plain", "odd.rbx"]
    TEXT
  end

  def test_extensions_compare_without_letter_case
    files = { "Up.RB" => "puts 'capital script'", "Mixed.Rb" => "puts 'mixed script'" }
    out = run_ok(<<~'RUBY', files: files) { |work| FileUtils.cp(fixture("capext.SO"), work) }
      p require("Up.RB"), require("Mixed.Rb")
      p require("capext.SO"), $capext_loaded
    RUBY
    assert_equal "capital script\nmixed script\ntrue\ntrue\ntrue\ntrue\n", out
  end

  def test_disk_modules_load_by_their_candidate_name
    out = run_ok(<<~'RUBY') { |work| FileUtils.cp(fixture("natreq.so"), work) }
      p require("natreq"), require("natreq.so"), NatReq.instance_of?(Module), $natreq_inits
      p $".grep(/natreq/)
    RUBY
    assert_equal "true\nfalse\ntrue\n1\n[\"natreq.so\"]\n", out
  end

  def test_disk_module_that_is_no_image_raises_message_4
    out = run_ok(TRY + 'try "fake"; try "fake"', files: { "fake.so" => "not an image" })
    assert_equal "fake: LoadError Fail to modify the import table.\nfake: false\n", out
  end

  def test_found_path_without_any_dot_has_no_extension
    Dir.mktmpdir("tqnodot") do |dir|
      skip "temporary directory #{dir} holds a dot" if dir.include?(".")
      plain = File.join(dir, "plainfile")
      File.write(plain, "puts 'never'")
      out = run_ok(TRY + "try #{plain.inspect}; p $\".include?(#{plain.inspect})")
      assert_equal "#{plain}: LoadError has not extension -- #{plain}\ntrue\n", out
    end
  end
end
