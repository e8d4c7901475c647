# Words and values in the page and in the editor's report: a decimal character reference passes
# as it is, every other "&", "<" and ">" is escaped, so nothing from "temp.txt", the dictionary
# or the article becomes markup. The editor's fourth column keeps its own full escaping.
require_relative "app_support"
require_relative "page_support"
require "cgi"

class MarkupEscapingTest < Minitest::Test
  # [what, text, as written] for texts without white space, "," or "-", so that each is one
  # entry of "temp.txt", one stored transcription and one token of an article.
  CASES = [
    ["letters and colon", "ka:t", "ka:t"],
    ["decimal references", "k&#230;&#769;t", "k&#230;&#769;t"],
    ["many digits", "&#0000601;", "&#0000601;"],
    ["script element", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"],
    ["attribute breakout", "\"><imgsrc=xonerror=alert(1)>", "\"&gt;&lt;imgsrc=xonerror=alert(1)&gt;"],
    ["lone ampersand", "a&b", "a&amp;b"],
    ["named reference", "&amp;", "&amp;amp;"],
    ["hexadecimal reference", "&#x41;", "&amp;#x41;"],
    ["no digits", "&#;", "&amp;#;"],
    ["no semicolon", "&#65", "&amp;#65"],
    ["ampersand at the end", "a&", "a&amp;"],
    ["reference then markup", "&#601;<b", "&#601;&lt;b"],
    ["quotes and apostrophes stay", "'q\"", "'q\""],
    ["bytes above 0x7F", "caf\xC3\xA9&\xFF", "caf\xC3\xA9&amp;\xFF"],
  ].map { |what, text, written| [what, text.b, written.b] }.freeze

  def test_editor_report
    App.in_dir do |dir|
      File.binwrite(File.join(dir, "temp.txt"), CASES.map { |_, text, _| "#{text},#{text}\n" }.join)
      out, err, status = App.run(dir, "-e", "add")
      assert_equal ["", 1], [err, status]
      table, list = out.split("</table>|", 2)
      rows = table.scan(%r{<tr><td>.*?</tr>}n)
      assert_equal CASES.size, rows.size
      failures = CASES.zip(rows, list.lines).filter_map do |(what, text, written), row, line|
        fourth = CGI.escapeHTML(text).b.gsub("&#39;", "'")
        expected_row = "<tr><td>#{written}</td><td>#{written}</td><td>#{written}</td><td>#{fourth}</td></tr>".b
        next if row == expected_row && line == "#{written}, #{written}\n".b
        "#{what}:\n  row  #{row.inspect}\n  line #{line.inspect}"
      end
      assert_empty failures, failures.join("\n")
      values = App.values(dir, CASES.map { |_, text, _| text.tr("a-z", "A-Z") })
      assert_equal CASES.map { |_, text, _| text }, values.values, "values are stored as typed"
    end
  end

  def test_page_words_and_transcriptions
    skip "tonquill is not built" unless File.exist?(TQ.tonquill)
    keys = CASES.each_index.map { |i| "W#{i}" }
    article = (CASES.map { |_, text, _| text } + keys.map(&:downcase)).join(" ")
    dictionary = keys.zip(CASES.map { |_, text, _| text }).to_h
    PageSupport.with_files(article, dictionary) do |dir|
      page, err, status = TQ.run(TQ.tonquill, "-t", "100000", chdir: dir)
      assert_equal ["", 1], [err, status]
      words = page.scan(%r{<th>(.*?)</th>}nm).flatten
      transcriptions = page.scan(%r{<td class="ipa">(.*?)</td>}nm).flatten
      failures = CASES.each_with_index.filter_map do |(what, _text, written), i|
        next if words[i] == written && transcriptions[i] == written
        "#{what}: word #{words[i].inspect}, transcription #{transcriptions[i].inspect}"
      end
      assert_empty failures, failures.join("\n")
    end
  end
end
