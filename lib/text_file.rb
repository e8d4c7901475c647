# The application's input files ("c0.6", "article.txt", "temp.txt") read as the platform's text
# mode reads them: bytes, each CR LF pair as LF (a lone CR stays), and without the UTF-8 byte
# order mark that some editors put at the start. A file that cannot be read raises the system's
# error for it with the name in double quotes, as the dictionary's errors name "ProDic",
# reported from the line that asked for the file. An input holds at most MOST_BYTES: more (an
# endless device, a runaway pipe) is the system's "File too large" error, which says the bound.
module TextFile
  BYTE_ORDER_MARK = "\xEF\xBB\xBF".b.freeze

  # Far beyond any article or dictionary source, and well within what a run can hold: the page
  # of an article costs several times its size.
  MOST_BYTES = 256 << 20
  # What an input of unknown size is read by.
  CHUNK = 1 << 20
  # How standard input is named in messages.
  STANDARD_INPUT = "standard input"

  module_function

  # `name` opened for reading bytes. A directory is refused here rather than at the first read.
  def open(name)
    file = File.open(name, "rb")
    if file.stat.directory?
      file.close
      raise Errno::EISDIR
    end
    file
  rescue SystemCallError => e
    raise named_error(e, name), cause: nil
  end

  # The whole text of `name`, line ends folded and the byte order mark dropped; the file is
  # closed again.
  def read(name)
    file = self.open(name)
    begin
      text = read_bounded(file, name)
    ensure
      file.close
    end
    fold_line_ends(without_byte_order_mark(text))
  end

  # The whole text of standard input, as `read` gives a file's.
  def read_standard_input
    $stdin.binmode
    fold_line_ends(without_byte_order_mark(read_bounded($stdin, STANDARD_INPUT)))
  end

  # What an action reads before it makes anything: the whole text of `name` (as `read` gives
  # it) when its size is unknown, a device or a pipe, so that an endless one is refused first;
  # nil for a regular file, which is only measured here (too large is refused) and read later,
  # and for a name that cannot be opened, which the later read reports. `as_read` keeps the
  # bytes as they were read, for a caller that reads them line by line.
  def read_ahead(name, as_read: false)
    file = File.open(name, "rb")
  rescue SystemCallError
    nil
  else
    begin
      info = file.stat
      if info.file?
        raise too_large(name) if info.size > MOST_BYTES
        nil
      elsif !info.directory?
        text = read_bounded(file, name)
        as_read ? text : fold_line_ends(without_byte_order_mark(text))
      end
    ensure
      file.close
    end
  end

  # At most MOST_BYTES of `file` (a regular file in one read of its size, anything else in
  # chunks), else the error that says the bound.
  def read_bounded(file, name)
    info = stat_of(file, name)
    raise too_large(name) if info.file? && info.size > MOST_BYTES
    text = (info.file? && info.size.positive? && read_part(file, info.size, nil, name)) || +"".b
    chunk = +"".b
    while read_part(file, CHUNK, chunk, name)
      raise too_large(name) if text.bytesize + chunk.bytesize > MOST_BYTES
      text << chunk
    end
    text
  end

  def stat_of(file, name)
    file.stat
  rescue SystemCallError => e
    raise named_error(e, name), cause: nil
  end

  def read_part(file, length, buffer, name)
    file.read(length, buffer)
  rescue SystemCallError => e
    raise named_error(e, name), cause: nil
  end

  # Each line of `file`, up to and including its LF, with a CR LF end read as LF.
  def each_line(file)
    file.each_line("\n") do |line|
      yield line.end_with?("\r\n") ? "#{line.byteslice(0, line.bytesize - 2)}\n" : line
    end
  end

  # `text` with each CR LF pair made LF; `text` itself when it holds none.
  def fold_line_ends(text)
    text.include?("\r\n") ? text.gsub("\r\n", "\n") : text
  end

  # `text` without the byte order mark at its start, if it has one.
  def without_byte_order_mark(text)
    text.start_with?(BYTE_ORDER_MARK) ? text.byteslice(3..) : text
  end

  # The system error of `error` for the file `name`, seen from the first caller outside this
  # file.
  def named_error(error, name)
    from_caller(SystemCallError.new(%("#{name}"), error.errno))
  end

  # The error for an input larger than MOST_BYTES, seen from the first caller outside this file.
  def too_large(name)
    from_caller(SystemCallError.new(
      %("#{name}" holds more than #{MOST_BYTES} bytes, the most one input may hold),
      Errno::EFBIG::Errno))
  end

  def from_caller(error)
    error.set_backtrace(caller_locations.drop_while { |place| place.path == __FILE__ }.map(&:to_s))
    error
  end
  private_class_method :named_error, :too_large, :from_caller, :stat_of, :read_part
end
