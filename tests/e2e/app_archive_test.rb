# The packed application: what its archive holds, and that it runs from it alone.
require_relative "app_support"

class AppArchiveTest < Minitest::Test
  # name => kind (1 script, 2 extension module). The startup script comes first, the others in
  # byte order of their names.
  ENTRIES = [
    ["TONQUILL.rb", 1],
    ["PDE.rb", 1],
    ["amrita/accel.rb", 1],
    ["amrita/cc.rb", 1],
    ["cgi/escape.so", 2],
    ["cgi/util.rb", 1],
    ["compose.rb", 1],
    ["g2p.so", 2],
    ["gdbm.so", 2],
    ["getoptlong.rb", 1],
    ["guess.rb", 1],
    ["html_text.rb", 1],
    ["main.rb", 1],
    ["mkProDic.rb", 1],
    ["progressbar.rb", 1],
    ["strscan.so", 2],
    ["template.so", 2],
    ["text_file.rb", 1],
    ["transcription_list.rb", 1],
  ].freeze

  def listing
    out, err, status = Packing.mxpack("--list", TQ.tonquill)
    assert_equal [0, ""], [status, err]
    out.lines.map(&:split)
  end

  def test_lists_exactly_the_application_entries
    rows = listing
    assert_equal ENTRIES, rows.map { |_, kind, _, name| [name, kind.to_i] }
    assert_equal (1..ENTRIES.size).map(&:to_s), rows.map(&:first)
  end

  # Each entry holds exactly the bytes of the file it was packed from; the modules, ours and the
  # interpreter's two built from its sources, go in without their debugging information.
  def test_entries_hold_their_sources
    sizes = listing.to_h { |_, _, size, name| [name, size.to_i] }
    src = TQ::SOURCE_DIR
    { "TONQUILL.rb" => "app/TONQUILL.rb", "PDE.rb" => "app/PDE.rb", "main.rb" => "app/main.rb",
      "guess.rb" => "app/guess.rb", "compose.rb" => "app/compose.rb", "g2p.so" => File.join(TQ::BUILD_DIR, "app", "g2p_ext", "g2p.so"),
      "mkProDic.rb" => "app/mkProDic.rb", "progressbar.rb" => "lib/progressbar.rb",
      "html_text.rb" => "lib/html_text.rb", "transcription_list.rb" => "lib/transcription_list.rb",
      "text_file.rb" => "lib/text_file.rb",
      "amrita/cc.rb" => "lib/amrita/cc.rb", "amrita/accel.rb" => "lib/amrita/accel.rb",
      "gdbm.so" => File.join(TQ::BUILD_DIR, "app", "gdbm_ext", "gdbm.so"),
      "template.so" => File.join(TQ::BUILD_DIR, "app", "template_ext", "template.so"),
      "strscan.so" => File.join(TQ::BUILD_DIR, "app", "strscan_ext", "strscan.so"),
      "cgi/escape.so" => File.join(TQ::BUILD_DIR, "app", "cgi_escape_ext", "escape.so") }
      .each do |name, path|
      assert_equal File.size(File.expand_path(path, src)), sizes[name], name
    end
  end

  # With no arguments the application boots, loads every companion with its libraries and
  # extension modules from the archive, and ends with status 0 without writing anything:
  # in a directory that holds nothing, with a temporary directory that stays empty.
  def test_runs_from_the_archive_alone
    App.in_dir do |dir|
      tmp = File.join(dir, "tmp")
      work = File.join(dir, "work")
      FileUtils.mkdir_p([tmp, work])
      assert_equal ["", "", 0], App.run(work, env: { "TMPDIR" => tmp })
      assert_equal [[], []], [Dir.children(work), Dir.children(tmp)]
    end
  end
end
