# The Windows build where paths and text leave the code page, under the English (1252) and the
# Japanese (932) setting: tonquill.exe in folders and under names outside the code page and
# under a path past 260 characters gives the Linux build's output; temporary folders named
# outside the code page, missing, read-only or no folder at all; the Japanese messages whole and
# in their true encoding, through a pipe and on a console; mxpack.exe with Windows paths.
require_relative "win_support"
require "pty"

class WinPathsTest < Minitest::Test
  SETTINGS = { "English" => Win::ENGLISH, "Japanese" => Win::JAPANESE }.freeze

  # Where the executable goes ([folder, file name]): folders and names outside 1252 (日本語,
  # 한글), outside 932 (Übung, €), and a full path past 260 characters.
  PLACES = [["日本語", "tonquill.exe"], ["Übung", "tonquill.exe"], [".", "日本語.exe"],
            [".", "t€st.exe"], [".", "한글.exe"], [(["d" * 100] * 3).join("/"), "tonquill.exe"]].freeze

  ARTICLE = "The cat sat on the mat.\nOn the mat, the cat.\n".freeze

  def setup = @dir = Dir.mktmpdir("tq-win")
  def teardown = FileUtils.rm_rf(@dir)

  # The Windows form of a path below the test's directory (Wine's Z: drive is the root).
  def windows_path(path) = "Z:#{path.tr("/", "\\")}"

  # A scratch directory with the article and a dictionary of its words made by the Linux build.
  def article_dir
    dir = File.join(@dir, "work")
    FileUtils.mkdir_p(dir)
    words = %w[THE CAT SAT ON MAT]
    source = File.foreach(File.join(TQ::SOURCE_DIR, "data", "cmudict-0.7a"), mode: "rb")
                 .select { |line| words.include?(line[/\A\S+/]) }.join
    File.binwrite(File.join(dir, "c0.6"), source)
    File.binwrite(File.join(dir, "article.txt"), ARTICLE)
    _, err, status = TQ.run(TQ.tonquill, "-m", chdir: dir)
    assert_equal 1, status, err
    dir
  end

  def test_tonquill_runs_from_any_folder_under_any_name_and_path_length
    dir = article_dir
    linux = TQ.run(TQ.tonquill, "-t", "60", chdir: dir)
    assert_includes linux[0], "&#"
    PLACES.each do |folder, name|
      exe = File.join(@dir, "places", folder, name)
      FileUtils.mkdir_p(File.dirname(exe))
      FileUtils.cp(Win.tonquill, exe)
      assert_operator windows_path(exe).length, :>, 300 if folder.length > 260
      SETTINGS.each do |setting, env|
        assert_equal linux, Win.run(exe, "-t", "60", chdir: dir, env: env), "#{setting}: #{folder}/#{name}"
      end
      FileUtils.rm_rf(File.join(@dir, "places"))
    end
    assert_equal [], Win.module_files
  end

  # A module that requires through the launcher binds to the executable whatever its name: by
  # the name where the loader can find it so, else bound by the launcher.
  def test_the_runtime_module_and_a_module_binding_under_names_outside_the_code_page
    greeting = File.join(@dir, "greeting.rb")
    File.binwrite(greeting, "$greeting = 'hello'\n")
    script = <<~RUBY
      require "natreq"
      p NatReq.require("greeting"), $greeting
      print Moxel.filename.encoding, "|", Moxel.filename, "|", Moxel.filepath.encoding, "|"
      print Moxel.filepath.end_with?("\\\\" + Moxel.filename), "|", File.file?(Moxel.filepath)
    RUBY
    built = Win.pack(@dir, script, { "natreq.so" => Win.fixture("natreq.dll"), "greeting.rb" => greeting })
    PLACES.each do |folder, name|
      exe = File.join(@dir, "places", folder, name)
      FileUtils.mkdir_p(File.dirname(exe))
      FileUtils.cp(built, exe)
      SETTINGS.each do |setting, env|
        out, err, status = Win.run(exe, chdir: @dir, env: env)
        assert_equal ["", 0], [err, status], "#{setting}: #{folder}/#{name}"
        assert_equal "true\n\"hello\"\nUTF-8|#{name}|UTF-8|true|true".b, out, "#{setting}: #{folder}/#{name}"
      end
      FileUtils.rm_rf(File.join(@dir, "places"))
    end
    assert_equal [], Win.module_files
  end

  # Temporary folders as the script sets TMP and TEMP before it loads a module that goes through
  # a file (the phi module, whose file name other modules import from; the others are mapped
  # from memory): [TMP, TEMP, the folder that holds the module file while it is loaded]. A folder
  # outside the code page is used as it is; a missing or read-only one, or a file, passes to the
  # next candidate, down to the user's local application data Temp.
  def test_temporary_folder_candidates
    root = File.join(Win::PREFIX, "drive_c", "tq-temp")
    FileUtils.mkdir_p([File.join(root, "日本語"), File.join(root, "Übung")])
    File.binwrite(File.join(root, "file.txt"), "not a folder\n")
    local = Dir.glob(File.join(Win::PREFIX, "drive_c", "users", "*", "AppData", "Local"))
               .reject { |d| d.include?("/Public/") }.first
    refute_nil local
    local_temp = File.join(local, "Temp")
    user = File.basename(File.dirname(File.dirname(local)))
    cases = [
      ['C:\\tq-temp\\日本語', 'C:\\tq-temp\\日本語', 'C:\\tq-temp\\日本語'],
      ['C:\\tq-temp\\Übung', 'C:\\tq-temp\\missing', 'C:\\tq-temp\\Übung'],
      ['C:\\tq-temp\\missing', 'C:\\tq-temp\\日本語', 'C:\\tq-temp\\日本語'],
      ['Z:\\sys', 'C:\\tq-temp\\file.txt', "C:\\users\\#{user}\\AppData\\Local\\Temp"],
    ]
    cases.each do |tmp, temp, expected|
      script = <<~RUBY
        ENV["TMP"] = #{tmp.inspect}
        ENV["TEMP"] = #{temp.inspect}
        require "phi"
        print Dir.children(#{expected.inspect}).grep(/\\Aruby.*\\.tmp\\z/).size
      RUBY
      exe = Win.pack(@dir, script, { "phi.so" => Win.fixture("phi.dll") })
      SETTINGS.each do |setting, env|
        assert_equal ["1", "", 0], Win.run(exe, chdir: @dir, env: env), "#{setting}: TMP #{tmp}, TEMP #{temp}"
      end
    end
    assert_equal [], Dir.glob(File.join(root, "*", "rub*.tmp")) + Dir.glob(File.join(local_temp, "rub*.tmp"))

    # When no candidate takes the file, the LoadError names every folder tried with its reason;
    # a module mapped from memory needs none of them.
    moved = "#{local_temp}.moved"
    File.rename(local_temp, moved) if File.exist?(local_temp)
    begin
      File.binwrite(local_temp, "not a folder either\n")
      script = <<~RUBY
        ENV["TMP"] = 'C:\\\\tq-temp\\\\missing'
        ENV["TEMP"] = 'Z:\\\\sys'
        require "natreq"
        print NatReq.self_name(260).unpack1("Z*") == Moxel.filename, "|"
        begin
          require "phi"
        rescue LoadError => e
          print e.message.encoding, "|", e.message
        end
      RUBY
      # The launcher's require ends with the folders; a general program's, the interpreter's,
      # names the module after them, as its loader names a module that failed.
      { "launcher" => "", "program" => " - Z:/__moxel__/phi.so" }.each do |semantics, ending|
        exe = Win.pack(@dir, script, { "phi.so" => Win.fixture("phi.dll"), "natreq.so" => Win.fixture("natreq.dll") },
                       options: ["--semantics", semantics])
        SETTINGS.each do |setting, env|
          what = "#{semantics}, #{setting}"
          out, err, status = Win.run(exe, chdir: @dir, env: env)
          assert_equal ["", 0], [err, status], what
          mapped, encoding, message = out.force_encoding("UTF-8").split("|", 3)
          assert_equal ["true", "UTF-8"], [mapped, encoding], what
          assert_match(/\ANo such file or directory -- C:\\tq-temp\\missing\\?; /, message, what)
          assert_match(/; Permission denied -- Z:\\sys\\?; /, message, what)
          assert_match(/; [^;]+ -- C:\\users\\#{Regexp.escape(user)}\\AppData\\Local\\Temp\\#{Regexp.escape(ending)}\z/,
                       message, what)
        end
      end
    ensure
      FileUtils.rm_f(local_temp)
      File.rename(moved, local_temp) if File.exist?(moved)
    end
    assert_equal [], Win.module_files
  ensure
    FileUtils.rm_rf(root)
  end

  # An uncaught Japanese LoadError: the report of the Linux build, in the code page through a pipe.
  # The launcher's own require gives the message, so both archives have the launcher's semantics.
  def test_messages_are_whole_and_in_their_true_encoding
    launcher = ["--semantics", "launcher"]
    reported = "require 'no/such/thing'\n"
    rescued = <<~RUBY
      begin
        require 'no/such/thing'
      rescue LoadError => e
        print e.message.encoding, "|", e.message.match?(/見つかりません|No such file/), "|", e.message
      end
    RUBY
    SETTINGS.each do |setting, env|
      linux_env = env
      [reported, rescued].each do |script|
        linux = TQ.run(TQ.pack(@dir, script, options: launcher, startup_name: "start.rb"),
                       env: linux_env)
        out, err, status = Win.run(Win.pack(@dir, script, options: launcher), chdir: @dir, env: env)
        decode = ->(bytes) { env == Win::ENGLISH ? bytes : bytes.dup.force_encoding("Windows-31J").encode("UTF-8").b }
        assert_equal linux, [out, decode.(err), status], "#{setting}: #{script.lines.first}"
      end
    end
  end

  # On a console (Wine's, on a terminal) the message arrives as characters, shown in the
  # terminal's UTF-8, never a byte at a time.
  def test_japanese_messages_on_a_console
    SETTINGS.each do |setting, env|
      text = env == Win::ENGLISH ? WinLauncherTestTexts::MESSAGE_1 : WinLauncherTestTexts::MESSAGE_1_JA
      output = +""
      PTY.spawn(Win.env(env), Win::WINE, Win.mxcore, chdir: @dir) do |reader, writer, pid|
        writer.close
        begin
          reader.each_char { |c| output << c }
        rescue Errno::EIO
          # the terminal closes with the program
        end
        Process.wait(pid)
      end
      # Wine's console draws on the terminal: escapes, and line breaks where a line wraps.
      shown = output.b.force_encoding("UTF-8").scrub.gsub(/\e\[[0-9;?]*[A-Za-z]|\e\][^\a]*\a|[\r\n]/, "")
      assert_includes shown, text, setting
    end
  end

  # Backslashes separate directories in every path mxpack.exe is given and never reach an
  # entry's name; without -o the output is the startup script's name with ".exe". Also in a
  # folder outside the code page.
  def test_mxpack_exe_with_windows_paths
    SETTINGS.each do |setting, env|
      ["plain", env == Win::ENGLISH ? "日本語" : "Übung"].each do |folder|
        dir = File.join(@dir, setting, folder)
        FileUtils.mkdir_p([File.join(dir, "src", "lib"), File.join(dir, "assets"), File.join(dir, "out")])
        File.binwrite(File.join(dir, "src", "main.rb"),
                      "require 'lib/helper'\nputs helper(File.read(File.join(__dir__, 'data.txt')))\n")
        File.binwrite(File.join(dir, "src", "lib", "helper.rb"), "def helper(text) = \"helper: \#{text}\"\n")
        File.binwrite(File.join(dir, "assets", "data.txt"), "data")
        entries = ['src\\main.rb', 'lib\\helper.rb=src\\lib\\helper.rb', "--add", 'assets\\data.txt']
        what = "#{setting} in #{folder}"
        assert_equal ["", "", 0], Win.run(Win.mxpack, "-o", 'out\\app.exe', *entries, chdir: dir, env: env), what
        assert_equal ["", "", 0], Win.run(Win.mxpack, *entries, chdir: dir, env: env), what
        ["out/app.exe", "main.exe"].each do |exe|
          assert_equal ["helper: data\n", "", 0], Win.run(File.join(dir, exe), chdir: dir, env: env), "#{what}: #{exe}"
          out, _, status = Win.run(Win.mxpack, "--list", exe.tr("/", "\\"), chdir: dir, env: env)
          assert_equal 0, status
          # The startup script runs under the name the program is packed as, without ".exe".
          startup = exe == "main.exe" ? "main.rb" : "app"
          assert_equal [startup, "data.txt", "lib/helper.rb"], out.lines.map { |line| line.split(" ", 4)[3].strip }, what
        end
        assert_equal %w[assets main.exe out src], Dir.children(dir).sort, "#{what}: nothing else written"
      end
    end
  end
end

# The texts of the unjoined core's message, as the launcher's tests know them.
module WinLauncherTestTexts
  MESSAGE_1 = "The archive header was not found. The core that has not been joined with archive " \
              "was likely to be invoked."
  MESSAGE_1_JA = "アーカイブヘッダが見つかりません。アーカイブを結合していないコアを実行しようとしている可能性があります。"
end
