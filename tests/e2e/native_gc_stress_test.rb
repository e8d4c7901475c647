# The native modules (the GDBM binding and the page template) hold pointers into the
# interpreter's strings across its calls. Run with the collector started at every allocation,
# each action must give exactly what it gives without: a pointer kept across a collection shows
# as a changed result, a crash, or, in the sanitizer build, a report.
require_relative "app_support"

class NativeGcStressTest < Minitest::Test
  ARTICLE = "Hello, a cat\n\nHello <b>x</b> four-year-old a\r\n  caf\xC3\xA9 don't &amp; \n".b * 3
  LIST = "cat,b\nhello\nnew,a,a\n\n  \ncat,k<&>t\nHELLO,helo&#769;u,z\n".b
  RECORDS = { "HELLO" => "h&#601;lo&#769;u,helo&#769;u", "A" => "x,,y", "CAT" => "k<&>t,b",
              "FOUR" => "f&#596;:r", "EMPTY" => "" }.freeze

  # Runs every action in a directory of its own, once as usual and once under GC.stress, and
  # returns both results.
  SCRIPT = <<~'RUBY'
    require "main"
    require "PDE"
    require "stringio"
    require "amrita/cc"
    require "template"
    article, list, prodic, template_data = Marshal.load($stdin.binmode.read)
    run = lambda do |stress, dir|
      Dir.mkdir(dir)
      Dir.chdir(dir) do
        File.binwrite("article.txt", article)
        File.binwrite("temp.txt", list)
        File.binwrite("ProDic", prodic)
        GC.stress = stress
        page = StringIO.new(+"".b)
        $stdout = page
        tonquill(10)
        $stdout = STDOUT
        editor = PDE.new
        reports = [editor.checkDic, editor.addItem, editor.deleteItem]
        db = editor.prnDic
        db.keys.each { |key| db[key] = db[key] + ",#{key.bytesize}" }
        records = db.keys.sort.to_h { |key| [key, db[key]] }
        db.close
        template = Tonquill::Templates["./tonquill.html"]
        pages = template_data.map { |data| template.expand(+"".b, eval(data)) }
        GC.stress = false
        [page.string, reports, records, pages]
      end
    end
    STDOUT.binmode.write(Marshal.dump([run.call(false, "plain"), run.call(true, "stressed")]))
  RUBY

  # Page data of every kind the template handles differently.
  TEMPLATE_DATA = [
    "{ :body => [{ :row => [{ :word => 'w<', :IPAs => [{ :IPA => Amrita::SanitizedString.new('&#601;') }, " \
    "{ :IPA => nil }] }] }, { :horizontalLine => true }] }",
    "{ :body => [{ :row => [Amrita::AmritaDictionary.new(:word => 'd', :IPAs => [])] }] }",
    "{ :body => [{ :row => proc { [{ :word => 'p' }] } }] }",
    "{ :body => [{ :row => [{ :word => Amrita::Element.new('b', 'x<y') }] }] }",
    "{ :body => [{ :row => [{ :word => ['a', 1, :b] }] }] }",
    "{ :body => true }",
    "{ :body => 'a<b>&c' }",
  ].freeze

  def test_actions_give_the_same_results_under_gc_stress
    App.in_dir do |dir|
      App.seed(dir, RECORDS)
      prodic = File.binread(File.join(dir, "ProDic"))
      input = Marshal.dump([ARTICLE, LIST, prodic, TEMPLATE_DATA])
      out, err, status = App.script(dir, SCRIPT, stdin: input)
      assert_equal [0, ""], [status, err]
      plain, stressed = Marshal.load(out)
      %w[page reports records template].each_with_index do |what, i|
        assert_equal plain[i], stressed[i], what
      end
      assert_includes plain[0], "<th>caf\xC3\xA9</th>".b
      assert_includes plain[1][1], "<tr><td>new</td><td>a,a</td>"
      assert_equal "h&#601;lo&#769;u,5", plain[2]["HELLO"], "added, then deleted, then marked"
    end
  end
end
