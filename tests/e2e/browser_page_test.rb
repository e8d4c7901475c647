# The bundled sample article's page, opened in a real browser (headless Chromium): character
# references show as IPA characters and markup in the article shows as text.
require_relative "page_support"

class BrowserPageTest < Minitest::Test
  CHROMIUM = %w[chromium chromium-browser].map { |n| File.join("/usr/bin", n) }.find { |p| File.executable?(p) }
  ARTICLE = File.join(TQ::SOURCE_DIR, "data", "article.txt")
  DICTIONARY = {
    "THE" => "&#240;&#601;", "A" => "&#601;,e&#618;", "READING" => "&#633;&#712;i:d&#618;&#331;",
    "ALOUD" => "&#601;l&#712;a&#650;d", "WORDS" => "w&#604;:dz", "B" => "bi:",
  }.freeze

  def setup
    skip "gdbm.so and template.so are not built" unless PageSupport.modules_built?
    skip "chromium is not installed" unless CHROMIUM
  end

  # The page's DOM as the browser builds it.
  def rendered_dom(page)
    Dir.mktmpdir("tq-browser") do |dir|
      path = File.join(dir, "page.html")
      File.binwrite(path, page)
      profile = File.join(dir, "profile")
      out, err, status = TQ.run("timeout", "120", CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                                "--no-first-run", "--disable-background-networking",
                                "--disable-component-update", "--disable-sync",
                                "--user-data-dir=#{profile}", "--dump-dom", "file://#{path}",
                                env: { "HOME" => dir })
      assert_equal 0, status, err
      out.force_encoding(Encoding::UTF_8)
    end
  end

  def test_sample_page_in_the_browser
    page, err, status = PageSupport.annotate(File.binread(ARTICLE), DICTIONARY, 60)
    assert_equal 0, status, err
    assert_includes page, "&#601;"
    assert_includes page, "<th>&lt;b&gt;</th>"

    dom = rendered_dom(page)
    cells = dom.scan(%r{<th>(.*?)</th>}m).flatten
    assert_includes cells, "Reading"
    assert_includes cells, "&lt;b&gt;", "the word <b> is text in its cell"
    refute_match(/<b>/, dom, "no bold element was made from the article")

    ipa = dom.scan(%r{<td class="ipa">(.*?)</td>}m).flatten
    assert_includes ipa, "ðə", "references show as IPA characters"
    assert_includes ipa, "ɹˈi:dɪŋ"
    refute(ipa.any? { |t| t.include?("&#") }, "no reference is left as text")
    assert_equal page.scan("<hr />").size, dom.scan(/<hr>/).size, "one rule per line feed"
    assert_match(/TONQUILL<\/a> version 1\.0/, dom)
  end
end
