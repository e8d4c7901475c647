# The text annotator: "article.txt" as an HTML page, each word above its IPA transcriptions
# from "ProDic", rows wrapped by byte count, every line feed a horizontal rule.
require "gdbm"
require "strscan"
require "amrita/cc"
require "template"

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
# count exceeds turnupNumber. The dictionary is opened first and closed last. With `guess`,
# a word the dictionary lacks shows the model's guess, marked as one, and the page carries
# the style of guesses and a footer line explaining it; without, the page is as it always was.
def tonquill(turnupNumber, guess = false)
  dictionary = GDBM.open("ProDic")
  begin
    article = readArticle("article.txt")
    data = pageData(article, dictionary, turnupNumber, guess ? pageGuesser : nil)
    data.update(:guessStyle => true, :guessNote => true) if guess
    Tonquill::Templates["./tonquill.html"].expand($stdout, data)
  ensure
    dictionary.close
  end
end

# The guesser of a page: a key's guessed transcription or nil, each key guessed once. The
# model is loaded only when a page asks for guesses.
def pageGuesser
  require "guess.rb"
  guesses = {}
  lambda { |key| guesses.fetch(key) { guesses[key] = guessTranscription(key) } }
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
# `dictionary` (anything answering `[]` with a string or nil), or, for a key the dictionary
# lacks, what `guesser` (when given) guesses for it. Repeats of a token share one frozen word
# cell, so a long article costs one list slot per word.
def pageData(article, dictionary, turnupNumber, guesser = nil)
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
      row << (cells[token] ||= wordCell(token, dictionary, guesser))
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
# empty items at the end dropped, each item marked as HTML already. A key the dictionary lacks
# gets no IPA item but, when `guesser` has a guess for it, one guess item under :guesses.
# Frozen, since repeats of the token share it.
def wordCell(token, dictionary, guesser = nil)
  key = lookupKey(token)
  value = dictionary[key]
  transcriptions = value ? value.split(",") : []
  ipas = transcriptions.map { |t| { :IPA => Amrita::SanitizedString.new(t).freeze }.freeze }
  cell = { :word => token.dup.freeze, :IPAs => ipas.freeze }
  if value.nil? && guesser && (guess = guesser.call(key))
    cell[:guesses] = [{ :guess => Amrita::SanitizedString.new(guess).freeze }.freeze].freeze
  end
  cell.freeze
end
