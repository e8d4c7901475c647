# TONQUILL: annotates English text with its IPA pronunciation. The usage text below says what
# the command line does. Every action ends with status 1, also on success; no action ends with
# status 0. Each action loads only the companion it runs, after the command line is read, and
# an empty command line, which selects nothing, needs no parser; no companion does any work
# when loaded, so what a run shows is the same as with all loaded first.

TONQUILL_VERSION = "1.0"

TONQUILL_USAGE = <<~'TEXT'
  Usage: tonquill -t N [FILE | -] [-g]
         tonquill -m
         tonquill -e check|add|delete|suggest

  Annotates English text with its pronunciation in the International Phonetic Alphabet.

    -t, --tonquill N   write FILE ("article.txt" when none is named, standard input for
                       "-") as an HTML page to standard output: each word above its IPA
                       transcriptions from ProDic, a new row once a row exceeds N bytes,
                       a horizontal rule for each line feed
    -g, --guess        with -t: a marked guess for each word ProDic lacks
    -m, --makedic      build ProDic from c0.6 (the CMU Pronouncing Dictionary), progress on
                       standard error; over an existing ProDic, a word gets only the
                       transcriptions it lacks
    -e, --editdic S    for the words listed in temp.txt: check (report), add or delete
                       their transcriptions and report, or suggest guesses for the words
                       ProDic lacks
    -h, --help         show this text
        --version      show the version of TONQUILL and of its Ruby interpreter

  Files, in the current directory: ProDic (the dictionary, a GDBM database), c0.6,
  article.txt and temp.txt (one word per line, optionally "," and transcriptions
  separated by ",", for example: cat, k&#230;&#769;t).

  Any number of -t, -e check and -e suggest runs read ProDic at once; -m, -e add and
  -e delete wait until they are done, and they wait for those. A run waits at most
  TONQUILL_LOCK_WAIT seconds (60 unless set) for another run's lock.

  Exit status: 1 after an action, also on success, and after an error; 0 when no
  action is given, and after --help and --version.
TEXT

# The options given, keyed by long name without its dashes; a later occurrence replaces an
# earlier one. An unknown option ends the run with status 1; a missing or needless argument is
# left to end the run as an uncaught error.
def parse_argv
  require "getoptlong"
  parser = GetoptLong.new(
    ["--tonquill", "-t", GetoptLong::REQUIRED_ARGUMENT],
    ["--makedic", "-m", GetoptLong::NO_ARGUMENT],
    ["--editdic", "-e", GetoptLong::REQUIRED_ARGUMENT],
    ["--guess", "-g", GetoptLong::NO_ARGUMENT],
    ["--help", "-h", GetoptLong::NO_ARGUMENT],
    ["--version", GetoptLong::NO_ARGUMENT])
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

options = ARGV.empty? ? {} : parse_argv

if options.key?(:help)
  $stdout.print(TONQUILL_USAGE)
  exit 0
end

if options.key?(:version)
  $stdout.print("TONQUILL #{TONQUILL_VERSION} (ruby #{RUBY_VERSION}p#{RUBY_PATCHLEVEL} [#{RUBY_PLATFORM}])\n")
  exit 0
end

if options.key?(:makedic)
  require "mkProDic.rb"
  makeProDic
  exit 1
end

if options.key?(:tonquill)
  require "main.rb"
  # The first word that is no option names the article; the others are ignored, as before.
  tonquill(options[:tonquill].to_i, options.key?(:guess), ARGV.first || "article.txt")
  exit 1
end

if options.key?(:editdic)
  require "PDE.rb"
  editor = PDE.new(read_only: !%w[add delete].include?(options[:editdic]))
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
