# The annotator run as `tonquill -t N`: the page on standard output, status 1, and the
# failures that end a run before anything is written.
require_relative "page_support"

class AnnotateCliTest < Minitest::Test
  def setup
    skip "tonquill is not built" unless File.exist?(TQ.tonquill)
  end

  def run_tonquill(dir, *args) = TQ.run(TQ.tonquill, *args, chdir: dir)

  def test_page_on_standard_output
    PageSupport.with_files("Hello, xyzzy\n", { "HELLO" => PageSupport::HELLO }) do |dir|
      page, err, status = run_tonquill(dir, "-t", "40")
      assert_equal 1, status, err
      assert_equal "", err
      expected, = PageSupport.annotate("Hello, xyzzy\n", { "HELLO" => PageSupport::HELLO }, 40)
      assert_equal expected, page
      assert_includes page, "<th>Hello,</th>\n  </tr>\n  <tr>\n    <td class=\"ipa\">h&#601;lo&#769;u</td>"
    end
  end

  # Bytes travel unchanged: CR LF read as a line feed, bytes above 0x7F as they are, markup
  # in the article escaped.
  def test_bytes_through_the_packed_program
    article = "caf\xC3\xA9 <i>x</i>\r\nb\r".b
    PageSupport.with_files(article, { "CAF" => "k&#230;f", "I" => "a&#618;" }) do |dir|
      page, err, status = run_tonquill(dir, "--tonquill", "2")
      assert_equal 1, status, err
      cells = page.scan(%r{<th>(.*?)</th>}nm).flatten
      assert_equal ["caf\xC3\xA9".b, "&lt;i&gt;x&lt;/i&gt;", "b"], cells
      assert_equal 1, page.scan("<hr />").size
      assert_equal 4, page.scan("<table rules=\"none\" frame=\"void\">").size
    end
  end

  def test_missing_article
    PageSupport.with_files(nil, nil) do |dir|
      page, err, status = run_tonquill(dir, "-t", "40")
      assert_equal 1, status
      assert_equal "", page
      assert_match(/\Amain\.rb:\d+:in `[^']*': No such file or directory - "article\.txt" \(Errno::ENOENT\)\n/, err)
      assert File.exist?(File.join(dir, "ProDic")), "the dictionary is opened (and created) first"
    end
  end

  def test_dictionary_that_cannot_be_opened
    PageSupport.with_files("Hello\n", nil) do |dir|
      File.binwrite(File.join(dir, "ProDic"), "not a dictionary" * 100)
      page, err, status = run_tonquill(dir, "-t", "40")
      assert_equal 1, status
      assert_equal "", page
      assert_match(/Bad magic number|GDBMError/, err)
    end
  end

  # A file named after the width, or standard input for "-", gives the page that
  # "article.txt" holding the same text gives, byte for byte.
  def test_named_article_and_standard_input
    article = "Hello, xyzzy\r\n\xEF\xBB\xBFcaf\xC3\xA9 cat\n".b
    entries = { "HELLO" => PageSupport::HELLO, "CAT" => "k&#230;&#769;t" }
    PageSupport.with_files(article, entries) do |dir|
      expected, err, status = run_tonquill(dir, "-t", "40")
      assert_equal ["", 1], [err, status]
      File.rename(File.join(dir, "article.txt"), File.join(dir, "other text"))
      assert_equal [expected, "", 1], run_tonquill(dir, "-t", "40", "other text")
      assert_equal [expected, "", 1], run_tonquill(dir, "other text", "-t40", "ignored")
      assert_equal [expected, "", 1],
                   TQ.run(TQ.tonquill, "-t", "40", "-", chdir: dir, stdin: article)
      # From another directory, whose own ProDic is the one read.
      App.in_dir do |elsewhere|
        FileUtils.cp(File.join(dir, "ProDic"), elsewhere)
        assert_equal [expected, "", 1],
                     TQ.run(TQ.tonquill, "-t", "40", File.join(dir, "other text"), chdir: elsewhere)
      end
      empty, = run_tonquill(dir, "-t", "40", File::NULL)
      assert_equal empty, TQ.run(TQ.tonquill, "-t", "40", "-", chdir: dir).first
      assert_includes empty, "</html>\n"
    end
  end

  def test_missing_named_article
    PageSupport.with_files("cat\n", { "CAT" => "x" }) do |dir|
      page, err, status = run_tonquill(dir, "-t", "40", "no such.txt")
      assert_equal ["", 1], [page, status]
      assert_match(/\Amain\.rb:\d+:in `[^']*': No such file or directory - "no such\.txt" \(Errno::ENOENT\)\n/, err)
    end
  end
end
