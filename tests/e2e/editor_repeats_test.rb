# A word listed many times in "temp.txt": the dictionary grows by about what was added, however
# often the word repeats, and the report, which shows the word's final value in every row, is
# written piece by piece as it is made instead of being held whole.
require_relative "app_support"
require_relative "page_support"

class EditorRepeatsTest < Minitest::Test
  COUNT = 600
  ITEMS = (0...COUNT).map { |n| "t#{n}" }.freeze
  FINAL = ITEMS.join(",").freeze

  def list(items) = items.map { |item| "cat,#{item}\n" }.join

  # The size of a fresh dictionary that holds only `records`, stored directly.
  def seeded_size(records)
    App.in_dir do |dir|
      App.seed(dir, records)
      File.size(File.join(dir, "ProDic"))
    end
  end

  def test_add_grows_the_dictionary_by_what_was_added
    App.in_dir do |dir|
      File.binwrite(File.join(dir, "temp.txt"), list(ITEMS))
      out, err, status = App.run(dir, "-e", "add")
      assert_equal ["", 1], [err, status]
      assert_equal({ "CAT" => FINAL }, App.values(dir, ["CAT"]))
      row = "<tr><td>cat</td><td>#{FINAL}</td><td>t0</td><td>#{FINAL}</td></tr>"
      assert out.start_with?(App::TABLE_HEAD + row), "first row shows the final value"
      assert_equal COUNT, out.scan("<td>#{FINAL}</td><td>").size
      assert out.end_with?("</table>|" + "cat, #{FINAL}\n" * COUNT)
      size = File.size(File.join(dir, "ProDic"))
      limit = seeded_size({ "CAT" => FINAL }) + 4096
      assert_operator size, :<=, limit, "ProDic grew to #{size} bytes"
    end
  end

  def test_delete_grows_the_dictionary_by_no_more_than_one_value
    App.in_dir do |dir|
      App.seed(dir, { "CAT" => FINAL })
      before = File.size(File.join(dir, "ProDic"))
      File.binwrite(File.join(dir, "temp.txt"), list(ITEMS.reverse))
      out, err, status = App.run(dir, "-e", "delete")
      assert_equal ["", 1], [err, status]
      assert_equal({ "CAT" => "" }, App.values(dir, ["CAT"]))
      assert out.end_with?("</table>|" + "cat, \n" * COUNT)
      size = File.size(File.join(dir, "ProDic"))
      assert_operator size, :<=, before + 4096, "ProDic grew from #{before} to #{size} bytes"
    end
  end

  # The report reaches its output in pieces, a long value on its own, never copied into a row;
  # joined, they are the report that the operation returns when it is given no output.
  def test_report_is_written_as_it_is_made
    skip "gdbm.so is not built" unless PageSupport.modules_built?
    long = (0...2000).map { |n| "item#{n}" }.join(",")
    App.in_dir do |dir|
      App.seed(dir, { "CAT" => long })
      File.binwrite(File.join(dir, "temp.txt"), list(ITEMS.first(400)) + "dog\n")
      out, err, status = PageSupport.ruby(dir, <<~RUBY)
        require "PDE"
        pieces = []
        recorder = Object.new
        recorder.define_singleton_method(:<<) { |piece| pieces << piece.dup; recorder }
        editor = PDE.new
        returned = editor.checkDic(recorder)
        whole = editor.checkDic
        $stdout.binmode.write(Marshal.dump([pieces, returned.equal?(recorder), whole, PDE::LIST_HELD]))
      RUBY
      assert_equal 0, status, err
      pieces, returned_output, whole, held = Marshal.load(out)
      assert returned_output, "the operation returns its output"
      assert_equal whole, pieces.join
      assert_operator whole.bytesize, :>, 2 * held
      assert_operator pieces.size, :>, 200
      largest = pieces.map(&:bytesize).max
      assert_operator largest, :<=, [long.bytesize, held].max, "largest piece #{largest} bytes"
    end
  end
end
