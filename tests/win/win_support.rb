# Helpers for the tests of the Windows build: run build-win's executables under Wine in a
# prefix made once per test run, and compare with the Linux build.
require_relative "../e2e/packing_support"
require "etc"

module Win
  BUILD_DIR = File.expand_path(ENV.fetch("TQ_WIN_BUILD_DIR", File.join(TQ::SOURCE_DIR, "build-win")))
  PREFIX = File.expand_path(ENV.fetch("TQ_WINEPREFIX", File.join(BUILD_DIR, "wineprefix")))
  # Each test file runs in a copy of the prefix the run made, with a Wine server of its own, so
  # none sees what another left there.
  if (base = ENV["TQ_WINEPREFIX_BASE"]) && File.expand_path(base) != PREFIX
    FileUtils.rm_rf(PREFIX)
    FileUtils.cp_r(base, PREFIX, preserve: true)
  end
  WINE = ENV["TQ_WINE"] || ["/usr/lib/wine/wine64", "wine64", "wine"].find do |candidate|
    candidate.include?("/") ? File.executable?(candidate) : system("command -v #{candidate} >/dev/null")
  end

  module_function

  # A Wine server that ends when its last process has gone can be on its way out as the next
  # process connects, which then dies with "wine client error" in place of its own output. One
  # server kept for the whole test file, and ended with it, closes that window.
  def keep_server
    server = File.join(File.dirname(File.realpath(WINE)), "wineserver")
    server = "wineserver" unless File.executable?(server)
    server_env = { "WINEPREFIX" => PREFIX }
    return unless system(server_env, server, "-p", %i[out err] => File::NULL)

    # The services the first process starts live as long as the server, and would hold that
    # process's output pipes open: a first process of its own, with nothing to hold, starts them.
    system(env, WINE, "cmd.exe", "/c", "exit", %i[in out err] => File::NULL)
    # After the tests, which minitest runs from an exit handler of its own.
    Minitest.after_run { system(server_env, server, "-k", %i[out err] => File::NULL) }
  end

  def build_path(name) = File.join(BUILD_DIR, name)
  def mxcore = build_path("mxcore.exe")
  def mxpack = build_path("mxpack.exe")
  def tonquill = build_path("tonquill.exe")
  def fixture(name) = File.join(BUILD_DIR, "fixtures", "pe_modules", name)

  # Wine's desktop process and its device bus, which without a display only fail to start or
  # crash now and then (writing "wine: Unhandled page fault" to the standard error they share
  # with the program that started them); a console program needs neither.
  HEADLESS = "explorer.exe,winebus.sys=d".freeze

  # The environment of every Windows process: English, the test run's prefix, no Wine chatter.
  def env(extra = {})
    TQ.base_env.merge("WINEPREFIX" => PREFIX, "WINEDEBUG" => "-all", "WINEDLLOVERRIDES" => HEADLESS,
                      "DISPLAY" => nil, "WAYLAND_DISPLAY" => nil).merge(extra)
  end

  JAPANESE = { "LANG" => "ja_JP.UTF-8", "LC_ALL" => "ja_JP.UTF-8" }.freeze
  # English (code page 1252) with the Unix side's file names in UTF-8: Wine reads them in the
  # locale's character set, and under plain "C" a name beyond ASCII would not reach Windows whole.
  ENGLISH = { "LANG" => "C.UTF-8", "LC_ALL" => "C.UTF-8" }.freeze

  # Wine's own report of a helper process of its that crashed (seen now and then under the
  # Japanese setting, with the program's output and status as they should be), written to the
  # standard error the helper shares with the program. Not the program's.
  WINE_HELPER_CRASH = /^wine: Unhandled page fault on read access to 0+8 at address \h+ \(thread \h+\), starting debugger\.\.\.\r?\n/

  # Runs a Windows executable under Wine; returns [stdout, stderr, status], output binary.
  def run(exe, *args, chdir: Dir.pwd, env: {}, stdin: "", contained: false)
    command = [WINE, exe, *args.map(&:to_s)]
    command = [TQ.contain, "-p", "100", "-m", "2048", "-t", "120", "--", *command] if contained
    out, err, status = Open3.capture3(env(env), *command, chdir: chdir, stdin_data: stdin,
                                      binmode: true)
    [out, err.gsub(WINE_HELPER_CRASH, ""),
     status.exitstatus || (128 + status.termsig.to_i)]
  end

  # Runs a Windows executable that may start copies of itself as `run` does, its process family
  # bounded by the contain tool (the program's children are Wine processes that it starts).
  def run_contained(exe, *args, **options) = run(exe, *args, contained: true, **options)

  # The prefix's temporary directory, where the launcher writes its module files.
  def temp_dir
    users = File.join(PREFIX, "drive_c", "users")
    dirs = Dir.glob(File.join(users, "*", "Temp")) - [File.join(users, "Public", "Temp")]
    dirs.first || File.join(users, Etc.getpwuid.name, "Temp")
  end

  # The module files ("ruby*.tmp") in the temporary directory.
  def module_files = Dir.glob(File.join(temp_dir, "rub*.tmp"))

  # Packs `startup` (a script text) and `entries` ({name => path of a file}) with the Linux
  # build's mxpack (Packing.pack) into the Windows executable `name` in `dir`; returns its path.
  def pack(dir, startup, entries = {}, name: "app.exe", compress: false, options: [])
    options = ["--core", mxcore, *options, *("--compress" if compress)]
    Packing.pack(dir, startup, entries.transform_values { |path| { file: path } }, options: options,
                 name: name, startup_name: "start.rb")
  end

  # The Japanese texts as the Windows build writes them to a pipe: in the code page of the
  # Japanese setting.
  def japanese(text) = text.encode("Windows-31J").b
end

Win.keep_server if Win::WINE
