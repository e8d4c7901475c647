# The text annotator: "article.txt" (or another file, or standard input) as an HTML page, each
# word above its IPA transcriptions from "ProDic", rows wrapped by byte count, every line feed a
# horizontal rule.
require "gdbm"
require "strscan"
require "amrita/cc"
require "template"
require "html_text"
require "text_file"

# A word byte: the lookup key runs from the first to the last.
TONQUILL_WORD_BYTE = /[A-Za-z0-9_]/n

# The body items that are the same wherever they stand: a rule, and an empty row.
TONQUILL_RULE = { :horizontalLine => true }.freeze
TONQUILL_EMPTY_ROW = { :row => [].freeze }.freeze
TONQUILL_NO_IPAS = [].freeze

# At most this many word cells are kept for reuse; beyond it the cache starts afresh.
TONQUILL_CELL_CACHE = 1 << 14

# Writes the annotated page of `article_name` ("article.txt" unless named, "-" for standard
# input) to standard output, wrapping rows once their count exceeds turnupNumber. The
# dictionary is opened for reading first, so that any number of pages are made from it at once,
# and closed last; only an input of unknown size (standard input, a device, a pipe) is read
# before it, so that an endless one is refused before anything is made. The page is
# written while the article is walked, so the page data is never held whole. With `guess`, a
# word the dictionary lacks shows the model's guess, marked as one, and the page carries the
# style of guesses and a footer line explaining it; without, the page is as it always was.
def tonquill(turnupNumber, guess = false, article_name = "article.txt")
  article = article_name == "-" ? TextFile.read_standard_input : TextFile.read_ahead(article_name)
  dictionary = GDBM.open("ProDic", GDBM::READER)
  begin
    article ||= TextFile.read(article_name)
    body = to_enum(:each_body_item, article, dictionary, turnupNumber, guess ? page_guesser(dictionary) : nil)
    data = { :body => body }
    data.update(:guessStyle => true, :guessNote => true) if guess
    Tonquill::Templates["./tonquill.html"].expand($stdout, data)
  ensure
    dictionary.close
  end
end

# The guesser of a page: a key's guessed transcription or nil, composed from the words of
# `dictionary` where they build it. The model is loaded only when a page asks for guesses.
def page_guesser(dictionary)
  require "guess.rb"
  PageGuesser.new(guess_composer(dictionary))
end

# A key is guessed once while it stays among the last guesses kept, which are bounded as the
# word cells are.
class PageGuesser
  def initialize(composer)
    @composer = composer
    @guesses = {}
    @started = {}
    @finished = nil
  end

  # The bytes a key may hold and still have a guess: one with any other byte, or none, has none.
  def letters
    @letters ||= (GuessComposer::LETTERS + G2P.letters).b.freeze
  end

  # The guess of `key`, as `token` writes it when given.
  def call(key, token = nil)
    guess(key, token, nil)
  end

  # The guesses of `keys`, each as the token of the same place writes it: what `call` gives for
  # each in turn, with the model's guesses of all those the composer leaves to it made at once.
  def guesses(keys, tokens)
    finish(start(keys, tokens))
  end

  # Starts the model's guesses that `guesses(keys, tokens)` needs and returns at once, what
  # `finish` takes to give the guesses. The batch started last may still be open: its words
  # are not guessed again.
  def start(keys, tokens)
    wanted = []
    compositions = {}
    places = keys.each_index.map do |i|
      key = keys[i]
      place = place(key, tokens[i])
      next place if @guesses.include?(place)
      made, found = guess_without_model(key, @composer, tokens[i])
      if made
        keep(place, found)
      else
        compositions[key] = found
        wanted << key unless @started.include?(key)
      end
      place
    end
    wanted.uniq!
    @started = wanted.to_h { |key| [key, true] }
    [keys, tokens, places, compositions, wanted, G2P.start_guessing(wanted)]
  end

  def finish(started)
    keys, tokens, places, compositions, wanted, batch = started
    model = wanted.zip(batch.value).to_h
    # The words left to the batch before are guessed there.
    known = @finished ? @finished.merge(model) : model
    @finished = model
    keys.each_index.map do |i|
      key = keys[i]
      @guesses.fetch(places[i]) do
        keep(places[i], guess_transcription(key, @composer, tokens[i], known, compositions[key]))
      end
    end
  end

  private

  # A short token in capitals is spelt out: its guess is not the same key's in lower case.
  def place(key, token)
    token && GuessComposer.spelt?(key, token) ? [key] : key
  end

  def guess(key, token, model)
    place = place(key, token)
    @guesses.fetch(place) { keep(place, guess_transcription(key, @composer, token, model)) }
  end

  def keep(place, guess)
    @guesses.clear if @guesses.size >= TONQUILL_CELL_CACHE
    @guesses[place] = guess
  end
end

# The page data of `article`: {:body => [row items and horizontal-line items]}. A word cell
# holds the token as in the article and the transcriptions found under its key in
# `dictionary` (anything answering `[]` with a string or nil), or, for a key the dictionary
# lacks, what `guesser` (when given) guesses for it.
def pageData(article, dictionary, turnupNumber, guesser = nil)
  { :body => to_enum(:each_body_item, article, dictionary, turnupNumber, guesser).to_a }
end

# Yields the body items of `article` in order, each once it is complete. What is the same is
# shared: every rule is one item, every empty row another, and the repeats of a token share
# one frozen word cell, so a long article costs little more than its own bytes. A word token is
# a piece of non-white-space bytes cut after each "-" that has a byte before it, else the whole
# non-white-space run; white space is exactly tab, line feed, form feed, carriage return and
# blank (a vertical tab is not). A row ends before a word once its count (each token's bytes
# plus 1) exceeds turnupNumber, and at each run of white space that holds a line feed, which
# gives one rule for each line feed. The walk over the bytes is the template module's, in
# native code, and so is the making of a token's first cell, as word_cell makes it, asking
# `guesser` (a PageGuesser) for the guesses of the keys the dictionary lacks, many at once.
def each_body_item(article, dictionary, turnupNumber, guesser = nil, &block)
  Tonquill.scan_body_items(article, turnupNumber, TONQUILL_RULE, TONQUILL_EMPTY_ROW, dictionary,
                           TONQUILL_NO_IPAS, nil, guesser, &block)
end

# The row item for the word cells of `row`.
def row_item(row)
  row.empty? ? TONQUILL_EMPTY_ROW : { :row => row }
end

# The key a word token is looked up by: without its leading and trailing non-word bytes, a to z
# upper-cased, every other byte kept.
def lookup_key(token)
  first = token.index(TONQUILL_WORD_BYTE)
  return +"" unless first
  token[first..token.rindex(TONQUILL_WORD_BYTE)].upcase(:ascii)
end

# The word cell of a token: the token and its IPA items, the dictionary value split at ",",
# empty items at the end dropped, each item made HTML text that keeps its character references
# and marked as HTML. A key the dictionary lacks gets no IPA item but, when `guesser` has a
# guess for it, one guess item under :guesses. Frozen, since repeats of the token share it.
def word_cell(token, dictionary, guesser = nil)
  key = lookup_key(token)
  value = dictionary[key]
  transcriptions = value ? value.split(",") : []
  ipas = transcriptions.map { |t| { :IPA => Amrita::SanitizedString.new(HtmlText.escape(t)).freeze }.freeze }
  cell = { :word => token.dup.freeze, :IPAs => ipas.empty? ? TONQUILL_NO_IPAS : ipas.freeze }
  if value.nil? && guesser && (guess = guesser.call(key, token))
    cell[:guesses] = [{ :guess => Amrita::SanitizedString.new(HtmlText.escape(guess)).freeze }.freeze].freeze
  end
  cell.freeze
end
