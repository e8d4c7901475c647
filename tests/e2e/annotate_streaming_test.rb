# The annotator's memory: what is the same in the page data is one shared object, and the page
# is written while the article is being walked, so a long article is never held as page data.
require_relative "page_support"

class AnnotateStreamingTest < Minitest::Test
  def setup
    skip "gdbm.so and template.so are not built" unless PageSupport.modules_built?
  end

  # Rules, empty rows and the cells of a repeated word are each one object however often they
  # stand in the body list.
  def test_what_is_the_same_is_shared
    data = PageSupport.page_data("\n\n\na\n\nb a\n\n", { "A" => "x,y" }, 40)
    body = data[:body]
    assert_equal [[], :rule, :rule, :rule, [["a", ["x", "y"]]], :rule, :rule,
                  [["b", []], ["a", ["x", "y"]]], :rule, :rule, []], PageSupport.view(data)
    rules = body.select { |item| item.key?(:horizontalLine) }
    assert_equal 1, rules.map(&:object_id).uniq.size, "one rule item"
    empty_rows = body.select { |item| item[:row] && item[:row].empty? }
    assert_equal 2, empty_rows.size
    assert_equal 1, empty_rows.map(&:object_id).uniq.size, "one empty row item"
    cells = body.flat_map { |item| item[:row] || [] }.select { |cell| cell[:word] == "a" }
    assert_equal 1, cells.map(&:object_id).uniq.size, "one cell for a repeated word"
  end

  # Lookups and writes interleave: the first row is on the output before the last word of the
  # article has been looked up.
  def test_page_is_written_while_the_article_is_walked
    article = "first line\n" + "more words here\n" * 200 + "lastword\n"
    PageSupport.with_files(article, { "FIRST" => "f" }) do |dir|
      out, err, status = PageSupport.ruby(dir, <<~'RUBY')
        require "main"
        events = []
        GDBM.prepend(Module.new { define_method(:[]) { |key| events << [:lookup, key]; super(key) } })
        recorder = Object.new
        recorder.define_singleton_method(:write) { |text| events << [:write, text.dup]; text.bytesize }
        $stdout = recorder
        tonquill(40)
        $stdout = STDOUT
        first_cell = events.index { |kind, text| kind == :write && text.include?("first") }
        last_lookup = events.index { |kind, key| kind == :lookup && key == "LASTWORD" }
        page = events.select { |kind, _| kind == :write }.map(&:last).join
        STDOUT.binmode.write(Marshal.dump([first_cell, last_lookup, page]))
      RUBY
      assert_equal 0, status, err
      first_cell, last_lookup, page = Marshal.load(out)
      refute_nil first_cell
      refute_nil last_lookup
      assert_operator first_cell, :<, last_lookup, "the first row is written before the last lookup"
      expected, = PageSupport.annotate(article, { "FIRST" => "f" }, 40)
      assert_equal expected, page
    end
  end
end
