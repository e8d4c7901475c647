# The page template: the worked example byte for byte, the template source it is compiled
# from, value kinds, outputs and failures.
require_relative "page_support"

class PageTemplateTest < Minitest::Test
  # "Hello, xyzzy\n" at width 40, HELLO known and XYZZY not: lines 23 to 62 of the page.
  EXAMPLE_BODY_LINES = [
    "",
    "  <table rules=\"none\" frame=\"void\">",
    "    <tr valign=\"top\">",
    "      <td>",
    "<table>",
    "  <tr>",
    "    <th>Hello,</th>",
    "  </tr>",
    "  <tr>",
    "    <td class=\"ipa\">h&#601;lo&#769;u</td>",
    "  </tr><tr>",
    "    <td class=\"ipa\">helo&#769;u</td>",
    "  </tr>",
    "</table>",
    "       </td><td>",
    "<table>",
    "  <tr>",
    "    <th>xyzzy</th>",
    "  </tr>",
    "  ",
    "</table>",
    "       </td>",
    "    </tr>",
    "  </table>",
    "  ",
    "",
    "  <table rules=\"none\" frame=\"void\">",
    "    <tr valign=\"top\">",
    "      ",
    "    </tr>",
    "  </table>",
    "  <hr />",
    "",
    "  <table rules=\"none\" frame=\"void\">",
    "    <tr valign=\"top\">",
    "      ",
    "    </tr>",
    "  </table>",
    "  ",
    "",
  ].freeze

  def setup
    skip "gdbm.so and template.so are not built" unless PageSupport.modules_built?
  end

  def example_page
    PageSupport.page_head + EXAMPLE_BODY_LINES.map { |l| "#{l}\n" }.join.delete_suffix("\n") +
      PageSupport.page_tail
  end

  def test_worked_example_byte_for_byte
    page, err, status = PageSupport.annotate("Hello, xyzzy\n", { "HELLO" => PageSupport::HELLO }, 40)
    assert_equal 0, status, err
    assert_equal "", err
    assert_equal example_page, page
    lines = page.lines
    assert_equal "</style>\n", lines[21]
    assert_equal "<div class=\"footer\">\n", lines[62]
    assert_equal ["</body>\n", "</html>\n"], lines[-2..]
  end

  def test_worked_example_from_a_packed_executable
    skip "mxpack is not built" unless File.exist?(TQ.mxpack) && File.exist?(TQ.mxcore)
    PageSupport.with_files("Hello, xyzzy\n", { "HELLO" => PageSupport::HELLO }) do |dir|
      exe = PageSupport.pack_annotator
      page, err, status = TQ.run(exe, "40", chdir: dir)
      assert_equal 0, status, err
      assert_equal example_page, page
    end
  end

  # The page for the value true is the template as written, without ids and id-only spans.
  def test_compiled_from_the_template_source
    source = File.binread(PageSupport::TEMPLATE_HTML)
    %w[body row word IPAs IPA horizontalLine guessStyle guesses guess guessNote].each do |id|
      assert_includes source, " id=\"#{id}\""
    end
    expected = source.gsub(/ id="[^"]*"/n, "").gsub(%r{</?span>}n, "")
    assert_equal expected, PageSupport.expand("{ :body => true, :guessStyle => true, :guessNote => true }")
  end

  def items(*texts) = PageSupport.page_head + texts.join + PageSupport.page_tail

  # [what, data expression, expected page]
  def kind_cases
    s = PageSupport
    empty_item = s.body_item("")
    [
      ["no body", "{}", items("")],
      ["body nil", "{ :body => nil }", items("")],
      ["body false", "{ :body => false }", items("")],
      ["body Null", "{ :body => Amrita::Null }", items("")],
      ["empty body list", "{ :body => [] }", items("")],
      ["one empty row item", "{ :body => [{ :row => [] }] }", items(empty_item)],
      ["row item without cells", "{ :body => [{ :row => nil }] }", items(empty_item)],
      ["horizontal-line item", "{ :body => [{ :horizontalLine => true }] }",
       items(s.body_item("", rule: true))],
      ["both keys in one item", "{ :body => [{ :row => [{ :word => 'w', :IPAs => [] }], :horizontalLine => true }] }",
       items(s.body_item(s.cell("w", []), rule: true))],
      ["cell without IPAs key", "{ :body => [{ :row => [{ :word => 'w' }] }] }",
       items(s.body_item(s.cell("w", [])))],
      ["body as a string is escaped text", "{ :body => 'a<b>&c' }", items("a&lt;b&gt;&amp;c")],
      ["SanitizedString written as it is", "{ :body => Amrita::SanitizedString.new('<i>x</i>') }",
       items("<i>x</i>")],
      ["subclass of SanitizedString is escaped", "{ :body => Class.new(Amrita::SanitizedString).new('<i>') }",
       items("&lt;i&gt;")],
      ["row as a string", "{ :body => [{ :row => 'x' }] }", items(s.body_item("<td>x</td>"))],
      ["rule as a string", "{ :body => [{ :horizontalLine => 'x' }] }",
       items(s.body_item("").sub(/  \n\z/, "  <hr>x</hr>\n"))],
      ["number through the library's sanitising", "{ :body => [{ :row => [{ :word => 42, :IPAs => [] }] }] }",
       items(s.body_item(s.cell("42", [])))],
      ["symbol word escaped by the library", "{ :body => [{ :row => [{ :word => :'a<b', :IPAs => [] }] }] }",
       items(s.body_item(s.cell("a&lt;b", [])))],
      ["IPA value nil writes the cell only", "{ :body => [{ :row => [{ :word => 'w', :IPAs => [{ :IPA => nil }] }] }] }",
       items(s.body_item(s.cell("w", [""])))],
      ["IPAs true: row as in the template", "{ :body => [{ :row => [{ :word => 'w', :IPAs => true }] }] }",
       items(s.body_item(s.cell("w", ["h&#601;lo&#769;u"])))],
      ["dictionary looked into like a hash",
       "{ :body => [{ :row => [Amrita::AmritaDictionary.new(:word => 'd', :IPAs => [])] }] }",
       items(s.body_item(s.cell("d", [])))],
      ["enumerable taken item by item", "{ :body => [{ :row => [{ :word => 'x' }].each_entry }] }",
       items(s.body_item(s.cell("x", [])))],
      ["procedure's result", "{ :body => [{ :row => proc { [{ :word => 'p' }] } }] }",
       items(s.body_item(s.cell("p", [])))],
      ["node in a word span", "{ :body => [{ :row => [{ :word => Amrita::Element.new('b', 'x<y') }] }] }",
       items(s.body_item(s.cell("<b>x&lt;y</b>", [])))],
      ["list of other values in an id-only span", "{ :body => [{ :row => [{ :word => ['a', 1, 'b'] }] }] }",
       items(s.body_item(s.cell("a1b", [])))],
    ]
  end

  def test_value_kinds
    pages = PageSupport.expand_all(kind_cases.map { |_, data, _| data })
    failures = kind_cases.zip(pages).filter_map do |(what, _data, expected), got|
      "#{what}:\n  expected #{expected.inspect}\n  got      #{got.inspect}" unless got == expected
    end
    assert_empty failures, failures.join("\n")
  end

  # Every way of output receives the same bytes; the stack is left as it was found.
  def test_outputs_and_stack
    script = <<~'RUBY'
      require "amrita/cc"
      require "template"
      require "stringio"
      t = Tonquill::Templates["./tonquill.html"]
      data = { :body => [{ :row => [{ :word => "a<b", :IPAs => [{ :IPA => Amrita::SanitizedString.new("&#601;") }] }] }, { :horizontalLine => true }] }
      pieces = []
      shift = Object.new
      shift.define_singleton_method(:<<) { |text| pieces << text; self }
      t.expand(shift, data)
      io = StringIO.new(+"".b)
      t.expand(io, data)
      written = []
      file = File.open(File::NULL, "wb")
      file.define_singleton_method(:write) { |text| written << text; text.bytesize }
      t.expand(file, data)
      string = t.expand(+"".b, data)
      stack = [:mine]
      t.execute(data, stack, out = +"".b, Amrita::ExpandContext.new)
      dump = Marshal.dump([pieces.join, io.string, string, out, stack, pieces.size, pieces.any?(&:empty?), written.join])
      $stdout.binmode
      $stdout.write("#{dump.bytesize}\n", dump)
      t.expand($stdout, data)
    RUBY
    Dir.mktmpdir do |dir|
      out, err, status = PageSupport.ruby(dir, script)
      assert_equal 0, status, err
      size_line, rest = out.split("\n", 2)
      dumped_size = Integer(size_line)
      shifted, streamed, string, executed, stack, count, any_empty, own_write = Marshal.load(rest[0, dumped_size])
      assert_equal string, shifted
      assert_equal string, streamed
      assert_equal string, own_write, "a stream's own write is used"
      assert_equal string, executed
      assert_equal string, rest[dumped_size..]
      assert_includes string, "<th>a&lt;b</th>"
      assert_equal [:mine], stack
      assert_operator count, :>, 20, "each piece is handed over at once"
      refute any_empty, "no empty pieces"
    end
  end

  # A page streamed to a file writes a repeated word cell's text once made, but only for a cell
  # that cannot change: a frozen cell whose word changes between its uses, an unfrozen cell, and
  # a cell seen again after the page's lists changed all come out as the string output shows
  # them; so does every tag of an element processor of the caller's own, which is asked each time.
  def test_repeated_cells_streamed_to_a_file
    script = <<~'RUBY'
      require "amrita/cc"
      require "template"
      t = Tonquill::Templates["./tonquill.html"]
      ipa = Amrita::SanitizedString.new("k&#230;t").freeze
      fixed = { :word => "cat".freeze, :IPAs => [{ :IPA => ipa }.freeze].freeze }.freeze
      word = +"dog"
      changing = { :word => word, :IPAs => [].freeze }.freeze
      open_cell = { :word => "x<y".freeze, :IPAs => [{ :IPA => ipa }] }
      body = Enumerator.new do |y|
        3.times do |i|
          y << { :row => [fixed, changing, open_cell, fixed] }
          word << i.to_s
          open_cell[:IPAs] << { :IPA => Amrita::SanitizedString.new("v#{i}") }
          y << { :horizontalLine => true }
        end
      end
      data = -> { { :body => body } }
      File.open("page.html", "wb") { |f| t.expand(f, data.()) }
      streamed = File.binread("page.html")
      word.replace("dog")
      open_cell[:IPAs].replace([{ :IPA => ipa }])
      string = t.expand(+"".b, data.())
      asked = 0
      ep = Amrita::ElementProcessor.new
      ep.define_singleton_method(:format_start_tag) { |e| asked += 1; super(e) }
      word.replace("dog")
      open_cell[:IPAs].replace([{ :IPA => ipa }])
      File.open("own.html", "wb") { |f| t.execute(data.(), [], f, Amrita::ExpandContext.new(ep)) }
      $stdout.binmode.write(Marshal.dump([streamed, string, File.binread("own.html"), asked]))
    RUBY
    Dir.mktmpdir do |dir|
      out, err, status = PageSupport.ruby(dir, script)
      assert_equal 0, status, err
      streamed, string, own, asked = Marshal.load(out)
      assert_equal string, streamed
      assert_equal string, own
      %w[dog dog0 dog01].each { |w| assert_includes string, "<th>#{w}</th>" }
      assert_includes string, "<td class=\"ipa\">v1</td>"
      assert_equal 6 * 2 + (3 + 4 + 5) + 1 + 5, asked,
                   "every tag of the caller's processor is asked for"
    end
  end

  # An error while a page streams to a file: what came before it is in the file, and the error
  # that ended the page is the one raised.
  def test_an_error_part_way_through_a_page_to_a_file
    script = <<~'RUBY'
      require "amrita/cc"
      require "template"
      body = Enumerator.new do |y|
        y << { :row => [{ :word => "before".freeze, :IPAs => [].freeze }.freeze] }
        raise ArgumentError, "no more"
      end
      begin
        File.open("page.html", "wb") { |f| Tonquill::Templates["./tonquill.html"].expand(f, { :body => body }) }
      rescue ArgumentError => e
        print e.message, "|", File.binread("page.html")
      end
    RUBY
    Dir.mktmpdir do |dir|
      out, err, status = PageSupport.ruby(dir, script)
      assert_equal 0, status, err
      message, written = out.split("|", 2)
      assert_equal "no more", message
      assert written.start_with?("<html>\n<body>\n<style"), written
      assert written.end_with?("<th>before</th>\n  </tr>\n  \n</table>\n       </td>\n    </tr>\n  </table>\n  \n"), written
    end
  end

  # An output that fails part way: what was written stays, the error comes out, the stack is
  # restored.
  def test_failing_output_keeps_what_was_written
    script = <<~RUBY
      require "amrita/cc"
      require "template"
      written = +""
      out = Object.new
      out.define_singleton_method(:<<) { |text| raise IOError, "disk full" if written.include?("<td>"); written << text }
      stack = []
      begin
        Tonquill::Templates["./tonquill.html"].execute({ :body => [{ :row => [{ :word => "w" }] }] }, stack, out, Amrita::ExpandContext.new)
      rescue IOError => e
        print e.message, "|", stack.size, "|", written
      end
    RUBY
    Dir.mktmpdir do |dir|
      out, err, status = PageSupport.ruby(dir, script)
      assert_equal 0, status, err
      message, depth, written = out.split("|", 3)
      assert_equal "disk full", message
      assert_equal "0", depth
      assert written.start_with?("<html>\n<body>\n<style"), written
      assert written.end_with?("<td>\n<table>\n  <tr>\n    <th>"), written
    end
  end

  def test_registry_and_class
    script = <<~RUBY
      require "amrita/cc"
      require "template"
      t = Tonquill::Templates["./tonquill.html"]
      p [Tonquill::Templates.keys, t.class.name, t.class.superclass.name, t.amulet_specs, t.amulet_specs.equal?(t.amulet_specs)]
      p Tonquill::T001.new.expand(+"", { :body => true }) == t.expand(+"", { :body => true })
    RUBY
    Dir.mktmpdir do |dir|
      out, err, status = PageSupport.ruby(dir, script)
      assert_equal 0, status, err
      assert_equal "[[\"./tonquill.html\"], \"Tonquill::T001\", \"Amrita::CCompiledTemplate\", {}, false]\ntrue\n", out
    end
  end

  # Without the library on the load path the module does not load and nothing is registered.
  def test_module_needs_the_library
    Dir.mktmpdir do |dir|
      out, err, status = PageSupport.ruby(dir, "require 'template'", lib: false)
      refute_equal 0, status
      assert_equal "", out
      assert_match(/amrita\/accel \(LoadError\)/, err)
    end
  end
end
