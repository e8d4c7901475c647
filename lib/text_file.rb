# The application's input files ("c0.6", "article.txt", "temp.txt") read as the platform's text
# mode reads them: bytes, each CR LF pair as LF (a lone CR stays), and without the UTF-8 byte
# order mark that some editors put at the start. A file that cannot be read raises the system's
# error for it with the name in double quotes, as the dictionary's errors name "ProDic",
# reported from the line that asked for the file.
module TextFile
  BYTE_ORDER_MARK = "\xEF\xBB\xBF".b.freeze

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
      text = file.read
    rescue SystemCallError => e
      raise named_error(e, name), cause: nil
    ensure
      file.close
    end
    fold_line_ends(without_byte_order_mark(text))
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
    named = SystemCallError.new(%("#{name}"), error.errno)
    named.set_backtrace(caller_locations.drop_while { |place| place.path == __FILE__ }.map(&:to_s))
    named
  end
  private_class_method :named_error
end
