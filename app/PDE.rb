# The pronunciation dictionary editor: checks, adds and removes the transcriptions of the
# words listed in "temp.txt", and reports them as an HTML table followed by a plain list; or
# suggests guessed transcriptions for the listed words the dictionary lacks.
require "gdbm"
require "cgi/util"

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

  # The report for every listed word, as the dictionary holds it now.
  def checkDic
    entries = PDE.entries(@str)
    table = TABLE_START.b
    table << HEADER_ROW
    list = "".b
    entries.each do |word, ipa|
      value = lookUp(word)
      edit = ipa || ""
      if value
        table << "<tr><td>" << word << "</td><td>" << value << "</td><td>" << edit <<
          "</td><td>" << PDE.escapeHTML(value) << "</td></tr>"
        list << word << ", " << value << "\n"
      else
        table << "<tr><td>" << word << "</td><td></td><td>" << edit << "</td></tr>"
        list << word << ",\n"
      end
    end
    table << "</table>|" << list
  end

  # Adds each entry's transcriptions to its word, stored ones first and without repeats; a
  # word not yet in the dictionary takes the listed text exactly as typed.
  def addItem
    PDE.entries(@str).each do |word, ipa|
      next unless ipa
      value = lookUp(word)
      @prnDic[PDE.key(word)] = value ? (PDE.items(value) + PDE.items(ipa)).uniq.join(",") : ipa
    end
    checkDic
  end

  # Removes each entry's transcriptions from its word. The word stays, with an empty value
  # once its last transcription is gone.
  def deleteItem
    PDE.entries(@str).each do |word, ipa|
      next unless ipa
      value = lookUp(word)
      next unless value
      @prnDic[PDE.key(word)] = (PDE.items(value) - PDE.items(ipa)).uniq.join(",")
    end
    checkDic
  end

  # For each listed word the dictionary lacks, once, a line in the list's own format with the
  # model's guess ("word, guess"), ready to review and give to addItem. A word the model
  # cannot spell gets its line without a comma, which addItem skips. Words the dictionary
  # holds, and empty entries, are left out.
  def suggest
    require "guess.rb"
    seen = {}
    lines = "".b
    PDE.entries(@str).each do |word, _ipa|
      key = PDE.key(word)
      next if word.empty? || seen[key] || lookUp(word)
      seen[key] = true
      guess = guessTranscription(key)
      lines << word
      lines << ", " << guess if guess
      lines << "\n"
    end
    lines
  end

  private

  def lookUp(word)
    value = @prnDic[PDE.key(word)]
    value && value.b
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
