# Helpers for the require, module and Moxel tests: the extension modules that the test build
# makes, packing and running small programs in scratch directories, and hand-made images.
require_relative "packing_support"

module ModSupport
  # A startup-script prelude: `try(name)` prints what require gives for `name`, or its LoadError.
  TRY = <<~'RUBY'
    def try(name)
      r = require(name)
      puts "#{name}: #{r}"
    rescue LoadError => e
      puts "#{name}: LoadError #{e.message}"
    end
  RUBY

  FIXTURE_DIR = File.join(TQ::BUILD_DIR, "fixtures", "ext_modules")

  module_function

  # Path of a fixture module built by the test build.
  def fixture(name)
    path = File.join(FIXTURE_DIR, name)
    raise "fixture #{path} is not built" unless File.file?(path)
    path
  end

  # The interpreter's own compiled string scanner.
  def strscan_so
    dir = `pkg-config --variable=rubyarchdir ruby-3.1`.strip
    dir = RbConfig::CONFIG["archdir"] if dir.empty?
    File.join(dir, "strscan.so")
  end

  # Packs `startup` with `entries` ({name => text or {file: path}}) into dir/name
  # (Packing.pack); returns the executable's path. A general program's archive, or with
  # semantics: "launcher" one that runs under the launcher's own require and its texts.
  def pack(dir, startup, entries = {}, name: "app", semantics: "program")
    Packing.pack(dir, startup, entries, options: ["--semantics", semantics], name: name)
  end

  # Packs and runs a program in a fresh scratch directory, whose working directory `files`
  # ({relative path => text}) are written to first. Yields the directory before the run when a
  # block is given. Returns [stdout, stderr, status].
  def run_program(startup, entries = {}, files: {}, env: {}, name: "app", semantics: "program")
    Dir.mktmpdir("tqmod") do |dir|
      exe = pack(dir, startup, entries, name: name, semantics: semantics)
      work = File.join(dir, "work")
      FileUtils.mkdir_p(work)
      files.each do |rel, text|
        path = File.join(work, rel)
        FileUtils.mkdir_p(File.dirname(path))
        File.binwrite(path, text)
      end
      yield work if block_given?
      TQ.run(exe, chdir: work, env: env)
    end
  end

  # Runs a program as run_program does and asserts a clean end (status 0, nothing on
  # standard error); returns its standard output.
  def run_ok(startup, entries = {}, **opts, &block)
    out, err, status = run_program(startup, entries, **opts, &block)
    assert_equal [0, ""], [status, err], "stdout: #{out}"
    out
  end

  # Replaces the NUL-terminated string `old` in an ELF image's bytes by `new` (not longer),
  # padding with NULs: enough to change what a DT_NEEDED entry names.
  def patch_string(bytes, old, new)
    raise ArgumentError, "replacement longer" if new.bytesize > old.bytesize
    at = bytes.index("\0#{old}\0".b) or raise "#{old} not found"
    patched = bytes.dup
    patched[at + 1, old.bytesize] = new.b + "\0".b * (old.bytesize - new.bytesize)
    patched
  end

  # A minimal PE32 image: one ".idata" section holding an import directory with one descriptor
  # that imports "rb_require" from `dll`. With import: false the import directory is empty.
  def pe_image(dll: "mswin32-ruby16.dll", import: true)
    section_rva = 0x1000
    raw = 0x200
    image = "\0".b * 0x400
    image[0, 2] = "MZ"
    image[0x3C, 4] = [0x40].pack("V")
    nt = 0x40
    image[nt, 4] = "PE\0\0"
    image[nt + 6, 2] = [1].pack("v")                     # NumberOfSections
    image[nt + 20, 2] = [224].pack("v")                  # SizeOfOptionalHeader
    image[nt + 24, 2] = [0x10B].pack("v")                # PE32 magic
    image[nt + 128, 4] = [import ? section_rva : 0].pack("V")
    image[nt + 132, 4] = [import ? 40 : 0].pack("V")
    sh = nt + 24 + 224
    image[sh, 8] = ".idata\0\0"
    image[sh + 8, 4] = [0x100].pack("V")                 # VirtualSize (used part)
    image[sh + 12, 4] = [section_rva].pack("V")
    image[sh + 16, 4] = [0x200].pack("V")                # SizeOfRawData: room after 0x100
    image[sh + 20, 4] = [raw].pack("V")
    rva = ->(offset) { offset - raw + section_rva }
    lookup = raw + 0x40
    hint_name = raw + 0x60
    name = raw + 0x80
    image[raw, 4] = [rva.(lookup)].pack("V")             # OriginalFirstThunk
    image[raw + 12, 4] = [rva.(name)].pack("V")          # Name
    image[raw + 16, 4] = [rva.(lookup)].pack("V")        # FirstThunk
    image[lookup, 4] = [rva.(hint_name)].pack("V")
    image[hint_name + 2, 11] = "rb_require\0"
    image[name, dll.bytesize + 1] = dll + "\0"
    image
  end

  # Sets the kind word of entry `name` in the archive appended to `exe` (stored uncompressed;
  # no entry may hold the text "RUBY", so the last one is the archive's magic), and makes its
  # checksum word again.
  def set_entry_kind(exe, name, kind)
    out, _err, status = Packing.mxpack("--list", exe)
    raise "mxpack --list failed" unless status.zero?
    id = out.lines.map(&:split).find { |row| row[3] == name }&.first&.to_i or raise "no #{name}"
    bytes = File.binread(exe)
    base = bytes.rindex("RUBY") or raise "no archive"
    table, count = bytes[base + 16, 8].unpack("VV")
    row = (0...count).map { |i| base + table + 16 * i }.find { |at| bytes[at, 4].unpack1("V") == id }
    raise "no row for #{name}" unless row
    bytes[row + 4, 4] = [kind].pack("V")
    File.binwrite(exe, TQ.reseal(bytes))
  end

  # Entries in /tmp and in `dir` whose names start with "ruby": what a module file left on
  # the disk would look like.
  def ruby_files(*dirs)
    dirs.flat_map { |d| Dir.children(d).grep(/\Aruby/).map { |n| File.join(d, n) } }.sort
  end
end
