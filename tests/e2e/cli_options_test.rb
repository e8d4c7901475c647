# The command line end to end with build/tonquill: which action runs, the option parser's
# lines on standard error, and the exit status.
#
# In an empty directory each action stops at its own input file, so the file named on standard
# error tells which one ran: "c0.6" the builder, "article.txt" the annotator, "temp.txt" the
# editor.
require_relative "app_support"

class CliOptionsTest < Minitest::Test
  ACTION_FILES = { builder: "c0.6", annotator: "article.txt", editor: "temp.txt" }.freeze

  # The action that ran, judged by the missing file the run reported.
  def action_of(err)
    ACTION_FILES.find { |_, file| err.include?(%(No such file or directory - "#{file}")) }&.first
  end

  # arguments => action that runs (status 1), or nil for none (status 0, nothing written)
  DISPATCH = {
    [] => nil,
    %w[-m -t 5] => :builder,
    %w[-t 5 -m] => :builder,
    %w[-mt5] => :builder,
    %w[-mt 5] => :builder,
    %w[-m -e check] => :builder,
    %w[-t 5 -e check] => :annotator,
    %w[-e check -t 5] => :annotator,
    %w[-t -m] => :annotator,          # -m is the wrap width here, not an option
    %w[-t --makedic] => :annotator,
    %w[-e check] => :editor,
    %w[-e nothing] => :editor,        # the editor is built whatever the argument
    %w[--editdic=check] => :editor,
    %w[--e check] => :editor,
    %w[--edit= ] => :editor,
    %w[--tonquill=7] => :annotator,
    %w[--mak] => :builder,
    %w[--m] => :builder,
    %w[foo -m] => :builder,
    %w[- -m bar] => :builder,
    %w[foo bar] => nil,
    %w[-] => nil,
    %w[--] => nil,
    %w[-- -m] => nil,
    %w[-- -x] => nil,
  }.freeze

  def test_dispatch
    App.in_dir do |dir|
      DISPATCH.each do |args, action|
        out, err, status = App.run(dir, *args)
        assert_equal "", out, args.inspect
        if action
          assert_equal 1, status, args.inspect
          assert_equal action, action_of(err), "#{args.inspect}: #{err}"
          assert_match(/\(Errno::ENOENT\)$/, err.lines.first, args.inspect)
        else
          assert_equal [0, ""], [status, err], args.inspect
        end
        FileUtils.rm_f(File.join(dir, "ProDic"))
      end
    end
  end

  # With POSIXLY_CORRECT set, parsing stops at the first word that is not an option.
  POSIX_DISPATCH = {
    %w[foo -m] => nil,
    %w[- -m] => nil,
    %w[-m foo] => :builder,
    %w[-e check foo -m] => :editor,
  }.freeze

  def test_dispatch_with_posixly_correct
    App.in_dir do |dir|
      POSIX_DISPATCH.each do |args, action|
        out, err, status = App.run(dir, *args, env: { "POSIXLY_CORRECT" => "1" })
        assert_equal "", out, args.inspect
        if action
          assert_equal [1, action], [status, action_of(err)], "#{args.inspect}: #{err}"
        else
          assert_equal [0, ""], [status, err], args.inspect
        end
      end
    end
  end

  # arguments, POSIXLY_CORRECT => the parser's line. These end the run at once with status 1,
  # nothing more written.
  UNKNOWN = {
    [%w[-x], false] => "TONQUILL.rb: invalid option -- x",
    [%w[-m -x], false] => "TONQUILL.rb: invalid option -- x",
    [%w[-x -m], false] => "TONQUILL.rb: invalid option -- x",
    [%w[-mx], false] => "TONQUILL.rb: invalid option -- x",
    [%w[-T 5], false] => "TONQUILL.rb: invalid option -- T",
    [%w[-x], true] => "TONQUILL.rb: illegal option -- x",
    [%w[-m -q], true] => "TONQUILL.rb: illegal option -- q",
    [%w[--foo], false] => "TONQUILL.rb: unrecognized option `--foo'",
    [%w[--foo=1], false] => "TONQUILL.rb: unrecognized option `--foo=1'",
    [%w[--makedics], false] => "TONQUILL.rb: unrecognized option `--makedics'",
    [%w[---m], false] => "TONQUILL.rb: unrecognized option `---m'",
    [%w[--foo], true] => "TONQUILL.rb: unrecognized option `--foo'",
  }.freeze

  def test_unknown_options
    App.in_dir do |dir|
      UNKNOWN.each do |(args, posix), line|
        env = posix ? { "POSIXLY_CORRECT" => "" } : {}
        out, err, status = App.run(dir, *args, env: env)
        assert_equal ["", "#{line}\n", 1], [out, err, status], args.inspect
        assert_equal [], Dir.children(dir), "#{args.inspect}: no action ran"
      end
    end
  end

  # arguments => [the parser's line, the error class the launcher then reports]
  BAD_ARGUMENTS = {
    %w[-t] => ["option requires an argument -- t", "GetoptLong::MissingArgument"],
    %w[-e] => ["option requires an argument -- e", "GetoptLong::MissingArgument"],
    %w[-m -t] => ["option requires an argument -- t", "GetoptLong::MissingArgument"],
    %w[-mt] => ["option requires an argument -- t", "GetoptLong::MissingArgument"],
    %w[--tonquill] => ["option `--tonquill' requires an argument", "GetoptLong::MissingArgument"],
    %w[--ed] => ["option `--ed' requires an argument", "GetoptLong::MissingArgument"],
    %w[--makedic=yes] => ["option `--makedic' doesn't allow an argument",
                          "GetoptLong::NeedlessArgument"],
    %w[--mak=] => ["option `--makedic' doesn't allow an argument", "GetoptLong::NeedlessArgument"],
  }.freeze

  def test_missing_and_needless_arguments
    App.in_dir do |dir|
      BAD_ARGUMENTS.each do |args, (message, error_class)|
        out, err, status = App.run(dir, *args)
        assert_equal "", out, args.inspect
        assert_equal 1, status, args.inspect
        lines = err.lines
        assert_equal "TONQUILL.rb: #{message}\n", lines[0], args.inspect
        assert_match(/\A\S+:\d+:in `[^']+': #{Regexp.escape(message)} \(#{error_class}\)\n\z/,
                     lines[1], args.inspect)
        assert lines[2..].all? { |l| l.start_with?("\tfrom ") }, "#{args.inspect}: #{err}"
        assert_equal [], Dir.children(dir), "#{args.inspect}: no action ran"
      end
    end
  end

  # A later occurrence replaces an earlier one: the editor runs the last operation named.
  def test_last_editor_operation_wins
    App.in_dir do |dir|
      File.binwrite(File.join(dir, "temp.txt"), "cat,a\n")
      out, err, status = App.run(dir, "-e", "check", "-e", "add")
      assert_equal ["", 1], [err, status]
      assert_equal App.report("<tr><td>cat</td><td>a</td><td>a</td><td>a</td></tr>", "cat, a\n"),
                   out
      assert_equal({ "CAT" => "a" }, App.values(dir, ["CAT"]))
    end
  end

  # Any argument other than "check", "add" or "delete" builds the editor (reading the list and
  # creating the dictionary) but runs no operation and writes nothing.
  def test_editor_argument_without_operation
    App.in_dir do |dir|
      File.binwrite(File.join(dir, "temp.txt"), "cat,a\n")
      ["Check", "list", "", "check ", "ADD"].each do |arg|
        FileUtils.rm_f(File.join(dir, "ProDic"))
        assert_equal ["", "", 1], App.run(dir, "-e", arg), arg.inspect
        assert File.exist?(File.join(dir, "ProDic")), "#{arg.inspect}: dictionary created"
        assert_equal({ "CAT" => nil }, App.values(dir, ["CAT"]), arg.inspect)
      end
    end
  end

  # The report ends with exactly one line feed: its own, or one added after it.
  def test_report_ends_with_one_line_feed
    App.in_dir do |dir|
      { "" => "", "\n\n" => "", "cat" => "cat,\n", "cat\n\n" => "cat,\n" }.each do |list, lines|
        File.binwrite(File.join(dir, "temp.txt"), list)
        out, _, status = App.run(dir, "-e", "check")
        expected = App.report(lines.empty? ? "" : "<tr><td>cat</td><td></td><td></td></tr>", lines)
        expected << "\n" if lines.empty?
        assert_equal [expected, 1], [out, status], list.inspect
      end
    end
  end

  # The wrap width is the argument read as a decimal number: leading blanks, one sign, digits
  # up to the first other character, underscores among them skipped; no digits give 0.
  WIDTHS = {
    "abc" => "0", "" => "0", "12px" => "12", " 12" => "12", "+12" => "12", "1_2" => "12",
    "12.9" => "12", "0x10" => "0", "-3" => "-3", " -3x" => "-3",
  }.freeze

  def test_wrap_width_conversion
    App.in_dir do |dir|
      File.binwrite(File.join(dir, "article.txt"),
                    "one two three four five six seven eight nine ten eleven twelve\n" \
                    "thirteen fourteen fifteen\n")
      File.binwrite(File.join(dir, "temp.txt"),
                    "one,w&#652;&#769;n\ntwo,tu&#769;:\nthree,&#952;r&#618;&#769;:\n")
      App.run(dir, "-e", "add")
      page = ->(width) { App.run(dir, "-t", width).first }
      assert_operator page["12"].length, :>, 0
      refute_equal page["0"], page["12"], "the width changes the page"
      WIDTHS.each do |text, number|
        assert_equal page[number], page[text], "-t #{text.inspect} is -t #{number}"
      end
      assert_equal page["12"], App.run(dir, "-t12").first
      assert_equal page["12"], App.run(dir, "--tonquill=12").first
      assert_equal page["12"], App.run(dir, "--to", "12").first
    end
  end

  # Help and version go to standard output and end with 0, whatever else the command line asks
  # for; nothing is read or made.
  def test_help_and_version
    App.in_dir do |dir|
      [%w[-h], %w[--help], %w[--he], %w[-m -h], %w[-h -t 60], %w[-e add --help]].each do |args|
        out, err, status = App.run(dir, *args)
        assert_equal ["", 0], [err, status], args.join(" ")
        assert_match(/\AUsage: tonquill -t N \[FILE \| -\]/, out, args.join(" "))
        %w[--tonquill --makedic --editdic --guess check add delete suggest ProDic c0.6
           article.txt temp.txt TONQUILL_LOCK_WAIT].each do |word|
          assert_includes out, word, "the usage names #{word}"
        end
        assert_match(/^Exit status: 1 after an action/, out)
      end
      [%w[--version], %w[--vers], %w[--version -m]].each do |args|
        out, err, status = App.run(dir, *args)
        assert_equal ["", 0], [err, status], args.join(" ")
        assert_match(/\ATONQUILL 1\.0 \(ruby 3\.1\.\d+p\d+ \[x86_64-linux\]\)\n\z/, out)
      end
      assert_equal [], Dir.children(dir)
      # Option errors keep their texts.
      assert_equal ["", "TONQUILL.rb: unrecognized option `--helpme'\n", 1], App.run(dir, "--helpme")
      assert_equal ["", "TONQUILL.rb: invalid option -- v\n", 1], App.run(dir, "-v")
      out, err, status = App.run(dir, "--help=x")
      assert_equal ["", 1], [out, status]
      assert_match(/\ATONQUILL.rb: option `--help' doesn't allow an argument\n/, err)
    end
  end
end
