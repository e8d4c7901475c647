# The pronunciation dictionary editor: checks, adds and removes the transcriptions of the
# words listed in "temp.txt", and reports them as an HTML table followed by a plain list.
require "gdbm"
require "cgi/util"
require "html_text"
require "transcription_list"

class PDE
  attr_reader :str, :prnDic

  # White space as the editor's list knows it: blank, tab, line feed, form feed, carriage
  # return. A vertical tab is kept.
  BLANKS = " \t\n\f\r"

  TABLE_START = '<table cellpadding="2" rules="all">'
  HEADER_ROW = "<tr><th>WORD</th><th>DICT</th><th>EDIT</th><th>IPA for HTML</th></tr>"

  # Reads the whole list first (CR LF read as LF, a lone CR kept), then opens the dictionary,
  # so a missing list never touches "ProDic".
  def initialize
    @str = PDE.readText("temp.txt")
    @prnDic = GDBM.open("ProDic")
  end

  # The report for every listed word, as the dictionary holds it now, appended to `out` piece
  # by piece (a row or a list line at a time) as it is made; returns `out`. Words and values
  # are written as HTML text that keeps character references (HtmlText); the fourth cell shows
  # the value's markup itself.
  def checkDic(out = +"".b)
    entries = PDE.entries(@str)
    shown = shownValues
    out << TABLE_START + HEADER_ROW
    entries.each do |word, ipa|
      value, markup = shown.call(word)
      edit = ipa ? HtmlText.escape(ipa) : ""
      out <<
        if value
          "<tr><td>#{HtmlText.escape(word)}</td><td>#{value}</td><td>#{edit}</td><td>#{markup}</td></tr>"
        else
          "<tr><td>#{HtmlText.escape(word)}</td><td></td><td>#{edit}</td></tr>"
        end
    end
    out << "</table>|"
    entries.each do |word, _|
      value, = shown.call(word)
      out << (value ? "#{HtmlText.escape(word)}, #{value}\n" : "#{HtmlText.escape(word)},\n")
    end
    out
  end

  # Adds each entry's transcriptions to its word, stored ones first and without repeats; a
  # word not yet in the dictionary takes the listed text exactly as typed. Entries act one
  # after the other; each changed word is stored once, after the last entry. Then reports.
  def addItem(out = +"".b)
    changed = {}
    PDE.entries(@str).each do |word, ipa|
      next unless ipa
      key = PDE.key(word)
      current = changed.fetch(key) { lookUp(word) }
      changed[key] = current ? PDE.list(current).add(PDE.items(ipa)) : ipa
    end
    store(changed)
    checkDic(out)
  end

  # Removes each entry's transcriptions from its word. The word stays, with an empty value
  # once its last transcription is gone. Each changed word is stored once. Then reports.
  def deleteItem(out = +"".b)
    changed = {}
    PDE.entries(@str).each do |word, ipa|
      next unless ipa
      key = PDE.key(word)
      current = changed.fetch(key) { lookUp(word) }
      next unless current
      changed[key] = PDE.list(current).remove(PDE.items(ipa))
    end
    store(changed)
    checkDic(out)
  end

  # Where a report goes when it is written to a stream: each piece at once. Remembers whether
  # the last piece ended a line, so the caller can end the report with a line feed.
  class Output
    def initialize(stream)
      @stream = stream
      @lastByte = nil
    end

    def <<(piece)
      return self if piece.empty?
      @stream.write(piece)
      @lastByte = piece.getbyte(-1)
      self
    end

    def endsWithLineFeed? = @lastByte == 10
  end

  private

  def lookUp(word)
    value = @prnDic[PDE.key(word)]
    value && value.b
  end

  # A lookup of a word's value as the report shows it: [the value as HTML text, the value's
  # markup escaped], or nil when the word is absent. The last word's are kept, so a word
  # listed many times is read and escaped once for each run of its entries.
  def shownValues
    lastKey = nil
    last = nil
    lambda do |word|
      key = PDE.key(word)
      unless key == lastKey
        value = lookUp(word)
        last = value && [HtmlText.escape(value), PDE.escapeHTML(value)]
        lastKey = key
      end
      last
    end
  end

  # Stores each changed word's value once, in the order of their first change.
  def store(changed)
    changed.each do |key, value|
      @prnDic[key] = value.is_a?(TranscriptionList) ? value.value : value
    end
  end

  class << self
    # The whole file as bytes, each CR LF pair read as LF. A file that cannot be read raises
    # the system error with the name in double quotes, as the dictionary's errors show it.
    def readText(name)
      text =
        begin
          File.open(name, "rb") { |f| f.read }
        rescue SystemCallError => e
          raise SystemCallError.new(%("#{name}"), e.errno), cause: nil
        end
      text.gsub("\r\n", "\n")
    end

    # The entries of the list as [word, ipa] pairs, in file order; ipa is nil for an entry
    # without a comma. Empty pieces at the very end add no entry.
    def entries(text)
      text.b.split("\n").map do |line|
        rest = line.delete(BLANKS)
        comma = rest.index(",")
        comma ? [rest[0, comma], rest[comma + 1..]] : [rest, nil]
      end
    end

    # A transcription list as items: empty items at the end dropped, all others kept.
    def items(list)
      list.split(",")
    end

    # A word's value as a list to change: a stored value, or the list already being changed.
    def list(current)
      current.is_a?(TranscriptionList) ? current : TranscriptionList.new(current)
    end

    # The dictionary key of a typed word: only a to z are upper-cased.
    def key(word)
      word.tr("a-z", "A-Z")
    end

    # The value as text inside HTML. The interpreter's escaper also turns an apostrophe into
    # a reference; the report keeps apostrophes as they are. Every "&" of the value has
    # become "&amp;" by then, so each "&#39;" left stands for an apostrophe.
    def escapeHTML(value)
      CGI.escapeHTML(value).b.gsub("&#39;", "'")
    end
  end
end
