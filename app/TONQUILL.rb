# TONQUILL: annotates English text with its IPA pronunciation.
#   -m, --makedic        build "ProDic" from "c0.6"
#   -t, --tonquill N     write "article.txt" as an HTML page, rows wrapped after N bytes
#   -g, --guess          with -t: show a marked guess for each word "ProDic" lacks
#   -e, --editdic S      check, add or delete the entries listed in "temp.txt", or suggest
#                        guesses for those "ProDic" lacks
# Every action ends with status 1, also on success; no action ends with status 0.
require "getoptlong"
require "mkProDic.rb"
require "main.rb"
require "PDE.rb"

# The options given, keyed by long name without its dashes; a later occurrence replaces an
# earlier one. An unknown option ends the run with status 1; a missing or needless argument is
# left to end the run as an uncaught error.
def parse_argv
  parser = GetoptLong.new(
    ["--tonquill", "-t", GetoptLong::REQUIRED_ARGUMENT],
    ["--makedic", "-m", GetoptLong::NO_ARGUMENT],
    ["--editdic", "-e", GetoptLong::REQUIRED_ARGUMENT],
    ["--guess", "-g", GetoptLong::NO_ARGUMENT])
  parser.ordering = GetoptLong::PERMUTE
  # The parser's own line says "invalid option" also where POSIX wants "illegal option", so
  # the lines are written here, in the parser's format.
  parser.quiet = true
  options = {}
  begin
    parser.each { |name, argument| options[name.sub(/\A--/, "").to_sym] = argument }
  rescue GetoptLong::Error => e
    $stderr.print("#{$0}: #{option_message(e)}\n")
    exit 1 if e.is_a?(GetoptLong::InvalidOption)
    raise
  end
  options
end

def option_message(error)
  message = error.message
  if error.is_a?(GetoptLong::InvalidOption) && ENV.include?("POSIXLY_CORRECT")
    message = message.sub(/\Ainvalid option -- /, "illegal option -- ")
  end
  message
end

options = parse_argv

if options.key?(:makedic)
  makeProDic
  exit 1
end

if options.key?(:tonquill)
  tonquill(options[:tonquill].to_i, options.key?(:guess))
  exit 1
end

if options.key?(:editdic)
  editor = PDE.new
  # The report goes out as it is made, so a long one is never held whole.
  report = PDE::Output.new($stdout)
  operation =
    case options[:editdic]
    when "check" then :checkDic
    when "add" then :addItem
    when "delete" then :deleteItem
    when "suggest" then :suggest
    end
  if operation
    editor.public_send(operation, report)
    # A report ends with a line feed; an empty one (nothing to suggest) stays empty.
    report << "\n" unless report.empty? || report.ends_with_line_feed?
    report.flush
  end
  exit 1
end
