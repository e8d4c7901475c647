# Helpers for the launcher's end-to-end tests: archives built byte by byte (also malformed
# ones) and joined to the launcher core without the packer, so every field can be set.
require_relative "packing_support"
require "zlib"

module LauncherSupport
  module_function

  # An archive in the packed layout. names: [[id, name]], files: [[id, kind, data]].
  # header: overrides of header fields (:magic, :stamp, :name_table, :name_count, :file_table,
  # :file_count, :options).
  def archive(names, files, header: {})
    name_rows = +"".b
    name_bytes = +"".b
    offset = 12 * names.size
    names.each do |id, name|
      name_rows << [id, offset, name.bytesize].pack("V3")
      name_bytes << name.b << "\0"
      offset += name.bytesize + 1
    end
    file_rows = +"".b
    data_bytes = +"".b
    offset = 16 * files.size
    files.each do |id, kind, data|
      file_rows << [id, kind, offset, data.bytesize].pack("V4")
      data_bytes << data.b << "\0"
      offset += data.bytesize + 1
    end
    fields = { magic: "RUBY", stamp: 1_600_000_000, name_table: 28, name_count: names.size,
               file_table: 28 + name_rows.bytesize + name_bytes.bytesize,
               file_count: files.size, options: 0 }.merge(header)
    head = fields[:magic].b.ljust(4, "\0")[0, 4] +
           fields.values_at(:stamp, :name_table, :name_count, :file_table, :file_count,
                            :options).pack("V6")
    head + name_rows + name_bytes + file_rows + data_bytes
  end

  # An archive whose startup script "main.rb" is `script`.
  def script_archive(script, header: {})
    archive([[1, "main.rb"]], [[1, 1, script]], header: header)
  end

  def mxloc_offset(image) = TQ.mxloc_offset(image)

  # Writes the core followed by `archive` (deflated when compress) to dir/name, with the
  # location words set for it unless `words` gives the first three. The fourth, the CRC-32 of
  # the stored bytes, is made for whatever bytes the three words point at (0 when they point
  # outside the file) unless `crc` gives it. Returns the path.
  def join(dir, archive, compress: false, words: nil, crc: nil, name: "app")
    core = File.binread(TQ.mxcore)
    stored = compress ? Zlib::Deflate.deflate(archive) : archive
    words ||= [core.bytesize, archive.bytesize, compress ? stored.bytesize : 0]
    image = core + stored
    offset, size, compressed = words
    length = compressed.zero? ? size : compressed
    crc ||= offset + length <= image.bytesize ? Zlib.crc32(image.byteslice(offset, length)) : 0
    image[mxloc_offset(core), 16] = (words + [crc]).pack("V4")
    path = File.join(dir, name)
    File.binwrite(path, image)
    File.chmod(0o755, path)
    path
  end

  # Packs `script` as main.rb with mxpack in a fresh directory and runs it with `args`.
  # Returns [stdout, stderr, status].
  def pack_and_run(script, *args, entries: {}, options: [], env: {})
    Dir.mktmpdir("tq-launcher") do |dir|
      exe = TQ.pack(dir, script, entries, options: options)
      TQ.run(exe, *args, chdir: dir, env: env)
    end
  end

  # Joins `archive` in a fresh directory and runs it. Returns [stdout, stderr, status].
  def join_and_run(archive, *args, **join_options)
    Dir.mktmpdir("tq-launcher") do |dir|
      exe = join(dir, archive, **join_options)
      TQ.run(exe, *args, chdir: dir)
    end
  end

  MESSAGES = {
    1 => "The archive header was not found. The core that has not been joined with archive " \
         "was likely to be invoked.\n",
    2 => "Fail to read the archive.\n",
    3 => "The startup script was not found.\n",
  }.freeze
end
