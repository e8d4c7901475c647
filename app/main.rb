# The text annotator: "article.txt" as an HTML page, each word above its IPA transcriptions
# from "ProDic", rows wrapped by byte count, every line feed a horizontal rule.
require "gdbm"
require "strscan"
require "amrita/cc"
require "template"
require "html_text"

# A word token: a piece of non-white-space bytes cut after each "-" that has a byte before it,
# else the whole non-white-space run. White space is exactly tab, line feed, form feed, carriage
# return and blank (a vertical tab is not).
TONQUILL_WORD = /[^\t\n\f\r ]+?-|[^\t\n\f\r ]+/n

# White space without a line feed, and a run of white space (which then starts with one).
TONQUILL_BLANKS = /[\t\f\r ]+/n
TONQUILL_WHITE_SPACE = /[\t\n\f\r ]+/n

# The lookup key's span: from the first word byte to the last.
TONQUILL_KEY_SPAN = /[A-Za-z0-9_](?:.*[A-Za-z0-9_])?/mn

# Writes the annotated page of "article.txt" to standard output, wrapping rows once their
# count exceeds turnupNumber. The dictionary is opened first and closed last.
def tonquill(turnupNumber)
  dictionary = GDBM.open("ProDic")
  begin
    article = readArticle("article.txt")
    data = pageData(article, dictionary, turnupNumber)
    Tonquill::Templates["./tonquill.html"].expand($stdout, data)
  ensure
    dictionary.close
  end
end

# The whole file as bytes, each CR LF pair read as one line feed (a lone CR stays). The file is
# left open to the end of the run. A file that cannot be read raises the system error for it,
# naming the file in double quotes.
def readArticle(name)
  file = File.open(name, "rb")
  text = file.read
  text.gsub!("\r\n", "\n")
  text
rescue SystemCallError => e
  raise SystemCallError.new("\"#{name}\"", e.errno)
end

# The page data of `article`: {:body => [row items and horizontal-line items]}. A word cell
# holds the token as in the article and the transcriptions found under its key in
# `dictionary` (anything answering `[]` with a string or nil). Repeats of a token share one
# frozen word cell, so a long article costs one list slot per word.
def pageData(article, dictionary, turnupNumber)
  body = []
  row = []
  charLength = 0
  cells = {}
  scanner = StringScanner.new(article)
  until scanner.eos?
    if (token = scanner.scan(TONQUILL_WORD))
      if charLength > turnupNumber
        body << { :row => row }
        row = []
        charLength = 0
      end
      row << (cells[token] ||= wordCell(token, dictionary))
      charLength += token.bytesize + 1
    elsif !scanner.skip(TONQUILL_BLANKS)
      # The rest of a white-space run, from its first line feed: it ends the row once and
      # gives one rule for each line feed.
      lineFeeds = scanner.scan(TONQUILL_WHITE_SPACE).count("\n")
      body << { :row => row }
      row = []
      charLength = 0
      lineFeeds.times { body << { :horizontalLine => true } }
    end
  end
  body << { :row => row }
  { :body => body }
end

# The key a word token is looked up by: without its leading and trailing non-word bytes, a to z
# upper-cased, every other byte kept.
def lookupKey(token)
  span = token[TONQUILL_KEY_SPAN]
  span ? span.upcase(:ascii) : +""
end

# The word cell of a token: the token and its IPA items, the dictionary value split at ",",
# empty items at the end dropped, each item made HTML text that keeps its character references
# and marked as HTML. Frozen, since repeats of the token share it.
def wordCell(token, dictionary)
  value = dictionary[lookupKey(token)]
  transcriptions = value ? value.split(",") : []
  ipas = transcriptions.map { |t| { :IPA => Amrita::SanitizedString.new(HtmlText.escape(t)).freeze }.freeze }
  { :word => token.dup.freeze, :IPAs => ipas.freeze }.freeze
end
