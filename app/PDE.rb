# The pronunciation dictionary editor: checks, adds and removes the transcriptions of the
# words listed in "temp.txt", and reports them as an HTML table followed by a plain list; or
# suggests guessed transcriptions for the listed words the dictionary lacks.
require "gdbm"
require "cgi/util"
require "html_text"
require "transcription_list"
require "text_file"

class PDE
  attr_reader :str, :prnDic

  # White space as the editor's list knows it: blank, tab, line feed, form feed, carriage
  # return. A vertical tab is kept.
  BLANKS = " \t\n\f\r"

  TABLE_START = '<table cellpadding="2" rules="all">'
  HEADER_ROW = "<tr><th>WORD</th><th>DICT</th><th>EDIT</th><th>IPA for HTML</th></tr>"

  # A value at least this long goes to the report's output as it is, not copied into its row.
  LONG_VALUE = 4096
  # At most this much of the report's list is held while the table is written.
  LIST_HELD = 4 << 20

  # Reads the whole list first (CR LF read as LF, a lone CR kept), then opens the dictionary,
  # so a missing list never touches "ProDic". An editor that only reads (`read_only`) shares
  # the dictionary with other readers; one that changes it waits for them.
  def initialize(read_only: false)
    @str = TextFile.read("temp.txt")
    @prnDic = read_only ? GDBM.open("ProDic", GDBM::READER) : GDBM.open("ProDic")
  end

  # The report for every listed word, as the dictionary holds it now, appended to `out` a row
  # or a list line at a time as it is made; returns `out`. A long value goes to `out` as it is,
  # never copied into its row, so it costs its own size only. The list's first lines are made
  # along with their rows, as far as LIST_HELD bytes, so that a short list needs no second
  # lookup. Words and values are written as HTML text that keeps character references
  # (HtmlText); the fourth cell shows the value's markup itself.
  def checkDic(out = +"".b)
    entries = PDE.entries(@str)
    shown = shown_values
    list = +"".b
    listed = 0
    out << TABLE_START + HEADER_ROW
    entries.each_with_index do |(word, ipa), i|
      value, markup = shown.call(word, true)
      shown_word = HtmlText.escape(word)
      PDE.put_row(out, shown_word, value, ipa ? HtmlText.escape(ipa) : "", markup)
      next unless listed == i && list.bytesize + shown_word.bytesize + value.to_s.bytesize < LIST_HELD
      PDE.put_list_line(list, shown_word, value)
      listed += 1
    end
    out << "</table>|" << list
    entries.drop(listed).each do |word, _|
      value, = shown.call(word, false)
      PDE.put_list_line(out, HtmlText.escape(word), value)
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
      current = changed.fetch(key) { look_up(word) }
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
      current = changed.fetch(key) { look_up(word) }
      next unless current
      changed[key] = PDE.list(current).remove(PDE.items(ipa))
    end
    store(changed)
    checkDic(out)
  end

  # Where a report goes when it is written to a stream: small pieces are gathered and written
  # together, a large one is written as it is. Remembers whether the report's last byte ended a
  # line, so the caller can end the report with a line feed; `flush` writes what is gathered.
  class Output
    GATHER = 16 * 1024

    def initialize(stream)
      @stream = stream
      @gathered = +"".b
      @last_byte = nil
    end

    def <<(piece)
      return self if piece.empty?
      @last_byte = piece.getbyte(-1)
      if piece.bytesize >= GATHER
        flush
        @stream.write(piece)
      else
        @gathered << piece
        flush if @gathered.bytesize >= GATHER
      end
      self
    end

    def flush
      return self if @gathered.empty?
      @stream.write(@gathered)
      @gathered.clear
      self
    end

    def ends_with_line_feed? = @last_byte == 10

    def empty? = @last_byte.nil?
  end

  # Writes to `out`, for each listed word the dictionary lacks, once, a line in the list's own
  # format with its guess ("word, guess"), composed from the dictionary's words where they
  # build it, else the model's; ready to review and give to addItem. A word with no guess gets
  # its line without a comma, which addItem skips. Words the dictionary holds, and empty
  # entries, are left out.
  def suggest(out)
    require "guess.rb"
    composer = guess_composer(@prnDic)
    seen = {}
    PDE.entries(@str).each do |word, _ipa|
      key = PDE.key(word)
      next if word.empty? || seen[key] || look_up(word)
      seen[key] = true
      guess = guess_transcription(key, composer, word)
      out << word
      out << ", " << guess if guess
      out << "\n"
    end
    out
  end

  private

  def look_up(word)
    value = @prnDic[PDE.key(word)]
    value && value.b
  end

  # A lookup of a word's value as the report shows it: [the value as HTML text, the value's
  # markup escaped (made only when `with_markup` asks for it)], or nil when the word is absent.
  # The last word's are kept, so a word listed many times is read and escaped once for each
  # run of its entries.
  def shown_values
    last_key = nil
    value = shown_value = markup = nil
    lambda do |word, with_markup|
      key = PDE.key(word)
      unless key == last_key
        last_key = key
        value = @prnDic[key]
        shown_value = value && HtmlText.escape(value).freeze
        markup = nil
      end
      return nil unless value
      markup ||= PDE.escape_html(value).freeze if with_markup
      [shown_value, markup]
    end
  end

  # Stores each changed word's value once, in the order of their first change.
  def store(changed)
    changed.each do |key, value|
      @prnDic[key] = value.is_a?(TranscriptionList) ? value.value : value
    end
  end

  class << self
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

    # Appends a report row: the word, the value as HTML text, the edit text and the value's
    # markup, all ready for HTML; three cells for an absent word (nil value).
    def put_row(out, word, value, edit, markup)
      if !value
        out << "<tr><td>#{word}</td><td></td><td>#{edit}</td></tr>"
      elsif value.bytesize + markup.bytesize < LONG_VALUE
        out << "<tr><td>#{word}</td><td>#{value}</td><td>#{edit}</td><td>#{markup}</td></tr>"
      else
        out << "<tr><td>#{word}</td><td>" << value << "</td><td>#{edit}</td><td>" << markup <<
          "</td></tr>"
      end
    end

    # Appends a report list line: "word, value" or, for an absent word, "word,".
    def put_list_line(out, word, value)
      if !value
        out << "#{word},\n"
      elsif value.bytesize < LONG_VALUE
        out << "#{word}, #{value}\n"
      else
        out << "#{word}, " << value << "\n"
      end
    end

    # The dictionary key of a typed word: only a to z are upper-cased.
    def key(word)
      word.tr("a-z", "A-Z")
    end

    # The value as text inside HTML. The interpreter's escaper also turns an apostrophe into
    # a reference; the report keeps apostrophes as they are. Every "&" of the value has
    # become "&amp;" by then, so each "&#39;" left stands for an apostrophe.
    def escape_html(value)
      CGI.escapeHTML(value).b.gsub("&#39;", "'")
    end
  end
end
