# The archive tree seen through File, IO, FileTest and Dir: the reading calls that programs and
# gems use find the archive's files under Moxel.root, and every call that would change the tree
# fails as on a read-only file system. Paths outside the tree go to the interpreter's own calls.
module Moxel
  module Tree
    ROOT = Moxel.root
    WRITE_FLAGS = File::WRONLY | File::RDWR | File::CREAT | File::APPEND | File::TRUNC

    class << self
      # The relative tree path of a path argument (a String or anything with to_path), nil for
      # any other path or object. A path relative to the working directory is never in the tree.
      def locate(path)
        path = path.to_path if !path.is_a?(String) && path.respond_to?(:to_path)
        # On Windows the root may come with a drive in front ("C:/__moxel__").
        return nil unless path.is_a?(String) && path.include?(ROOT)
        relative(path)
      end

      def absolute(relative)
        relative.empty? ? ROOT : "#{ROOT}/#{relative}"
      end

      # The file's text, or the error the system would give.
      def read_file(relative)
        text = read(relative)
        return text if text
        raise Errno::EISDIR, absolute(relative) if node(relative) == :directory
        raise Errno::ENOENT, absolute(relative)
      end

      # Yields each name and gives nil, or gives an enumerator without a block, as Dir does.
      def each_of(names, &block)
        return names.each unless block
        names.each(&block)
        nil
      end

      def read_only!(path)
        raise Errno::EROFS, path.to_s
      end

      def writing?(mode, options)
        mode = options[:mode] if options.key?(:mode)
        mode = options[:flags] | (mode.is_a?(Integer) ? mode : 0) if options[:flags]
        case mode
        when nil then false
        when Integer then (mode & WRITE_FLAGS) != 0
        else mode.to_s.split(":", 2).first.match?(/[wa+]/)
        end
      end

      # The text in the encoding a read with `mode` and `options` gives, as the interpreter's
      # own reading does: binary for "b" modes, else the external encoding asked for or the
      # default one, a byte-order mark dropped with "BOM|", converted to an internal encoding.
      def decoded(text, mode, options)
        mode = options[:mode] if options.key?(:mode)
        flags, encodings = mode.is_a?(String) ? mode.split(":", 2) : [nil, nil]
        binary = options[:binmode] || flags.to_s.include?("b")
        external, internal = encodings.to_s.split(":", 2)
        external = options[:external_encoding] || options[:encoding] || external
        internal = options[:internal_encoding] || internal
        external, internal = external.split(":", 2) if external.is_a?(String) && external.include?(":")
        bom = false
        if external.is_a?(String) && external.match?(/\Abom\|/i)
          bom = true
          external = external[4..]
        end
        encoding = if external && !external.to_s.empty? then Encoding.find(external.to_s)
                   elsif binary then Encoding::BINARY
                   else Encoding.default_external
                   end
        text = text.byteslice(3..) if bom && text.start_with?("\xEF\xBB\xBF".b)
        text = text.force_encoding(encoding)
        internal = Encoding.default_internal if internal.nil? && !binary
        internal && !internal.to_s.empty? && Encoding.find(internal.to_s) != encoding ?
          text.encode(internal) : text
      end

      # The class of the objects File.open gives for files of the tree: a read-only stream over
      # the file's text that answers for its path as a File does.
      def file_class
        @file_class ||= begin
          require "stringio"
          Class.new(StringIO) do
            def initialize(path, text)
              super(text, "r")
              @path = path
            end

            attr_reader :path
            alias_method :to_path, :path

            def mtime = Time.at(Moxel::Tree.time)
            def size = string.bytesize
            def inspect = "#<File:#{@path}>"
          end
        end
      end

      def open_file(relative, mode, options)
        text = decoded(read_file(relative), mode, options)
        file_class.new(absolute(relative), text)
      end

      # DATA for the startup script: its file, read up to just after the "__END__" line where
      # the parser ended it, in the script's encoding.
      def define_data(path, offset, encoding)
        relative = locate(path)
        text = relative && read(relative)
        return unless text
        data = file_class.new(path, text.dup.force_encoding(encoding))
        data.pos = offset
        Object.const_set(:DATA, data)
      end

      # The tree paths that `pattern` (absolute, in the tree) matches, in the order Dir.glob
      # gives: directory by directory, names sorted.
      def glob(pattern, flags)
        pattern = pattern.sub(/\A[A-Za-z]:/, "")
        only_directories = pattern.end_with?("/")
        pattern = pattern.chomp("/") if only_directories
        match_flags = File::FNM_PATHNAME | File::FNM_EXTGLOB |
                      (flags & (File::FNM_DOTMATCH | File::FNM_CASEFOLD | File::FNM_NOESCAPE))
        candidates = paths << ROOT
        found = candidates.select do |path|
          next false if only_directories && node(relative(path)) != :directory
          File.fnmatch?(pattern, path, match_flags)
        end
        found.sort_by! { |path| path.split("/") }
        only_directories ? found.map { |path| "#{path}/" } : found
      end
    end

    # IO.read and its kin, so File.read too.
    module IOReading
      def read(name, *args, **options)
        relative = Tree.locate(name)
        return super unless relative
        length, offset = args
        text = Tree.read_file(relative)
        text = text.byteslice(offset..) || "" if offset
        return text.byteslice(0, length) if length
        Tree.decoded(text, options[:mode] || "r", options)
      end

      def binread(name, length = nil, offset = nil)
        relative = Tree.locate(name)
        return super unless relative
        text = Tree.read_file(relative)
        text = text.byteslice(offset..) || "" if offset
        length ? text.byteslice(0, length) : text
      end

      def readlines(name, *args, **options)
        relative = Tree.locate(name)
        return super unless relative
        reading = options.slice(:mode, :encoding, :external_encoding, :internal_encoding, :binmode)
        Tree.open_file(relative, "r", reading).readlines(*args, **options.slice(:chomp))
      end

      def foreach(name, *args, **options, &block)
        relative = Tree.locate(name)
        return super unless relative
        return enum_for(:foreach, name, *args, **options) unless block
        reading = options.slice(:mode, :encoding, :external_encoding, :internal_encoding, :binmode)
        Tree.open_file(relative, "r", reading).each_line(*args, **options.slice(:chomp), &block)
        nil
      end

      def write(name, *args, **options)
        Tree.locate(name) ? Tree.read_only!(name) : super
      end

      def binwrite(name, *args, **options)
        Tree.locate(name) ? Tree.read_only!(name) : super
      end
    end
    IO.singleton_class.prepend(IOReading)

    # File.open and File.new give a read-only stream for a file of the tree. Other paths get
    # the arguments exactly as given: a default mode passed on would clash with `mode:`.
    module FileOpening
      def open(name, *rest, **options, &block)
        relative = Tree.locate(name)
        return super unless relative
        mode = rest.first || "r"
        Tree.read_only!(name) if Tree.writing?(mode, options)
        file = Tree.open_file(relative, mode, options)
        return file unless block
        begin
          yield file
        ensure
          file.close
        end
      end

      def new(name, *rest, **options)
        relative = Tree.locate(name)
        return super unless relative
        mode = rest.first || "r"
        Tree.read_only!(name) if Tree.writing?(mode, options)
        Tree.open_file(relative, mode, options)
      end
    end
    File.singleton_class.prepend(FileOpening)

    # Kernel#open of a path reads as File.open does.
    module KernelOpening
      def open(name, *rest, **options, &block)
        return super unless Tree.locate(name)
        File.open(name, *rest, **options, &block)
      end
    end
    Kernel.prepend(KernelOpening)
    Kernel.singleton_class.prepend(KernelOpening)

    # What File and FileTest tell of a path.
    module FileTests
      def exist?(name) = (relative = Tree.locate(name)) ? !Tree.node(relative).nil? : super
      def file?(name) = (relative = Tree.locate(name)) ? Tree.node(relative) == :file : super
      def readable?(name) = (relative = Tree.locate(name)) ? !Tree.node(relative).nil? : super

      def directory?(name)
        (relative = Tree.locate(name)) ? Tree.node(relative) == :directory : super
      end

      def size?(name)
        relative = Tree.locate(name)
        return super unless relative
        size = Tree.size(relative)
        size.nil? || size.zero? ? nil : size
      end

      def zero?(name) = (relative = Tree.locate(name)) ? Tree.size(relative) == 0 : super
      def empty?(name) = zero?(name)
      def writable?(name) = Tree.locate(name) ? false : super
    end
    File.singleton_class.prepend(FileTests)
    FileTest.singleton_class.prepend(FileTests)

    # What File tells of a file of the tree, and the calls that would change one.
    module FileFacts
      def size(name)
        relative = Tree.locate(name)
        return super unless relative
        Tree.size(relative) || (Tree.node(relative) ? 0 : raise(Errno::ENOENT, name.to_s))
      end

      def mtime(name)
        relative = Tree.locate(name)
        return super unless relative
        raise Errno::ENOENT, name.to_s unless Tree.node(relative)
        Time.at(Tree.time)
      end

      def ftype(name)
        relative = Tree.locate(name)
        return super unless relative
        case Tree.node(relative)
        when :file then "file"
        when :directory then "directory"
        else raise Errno::ENOENT, name.to_s
        end
      end

      def realpath(name, directory = nil)
        path = directory ? File.expand_path(name, directory) : name
        relative = Tree.locate(path)
        return super unless relative
        raise Errno::ENOENT, path.to_s unless Tree.node(relative)
        Tree.absolute(relative)
      end

      def realdirpath(name, directory = nil)
        path = directory ? File.expand_path(name, directory) : name
        relative = Tree.locate(path)
        relative ? Tree.absolute(relative) : super
      end

      %i[delete unlink].each do |call|
        define_method(call) do |*names|
          names.each { |name| Tree.read_only!(name) if Tree.locate(name) }
          super(*names)
        end
      end

      %i[chmod lchmod utime].each do |call|
        define_method(call) do |first, second, *names|
          names.each { |name| Tree.read_only!(name) if Tree.locate(name) }
          super(first, second, *names)
        end
      end

      %i[rename link symlink].each do |call|
        define_method(call) do |from, to|
          [from, to].each { |name| Tree.read_only!(name) if Tree.locate(name) }
          super(from, to)
        end
      end

      def truncate(name, length) = Tree.locate(name) ? Tree.read_only!(name) : super
    end
    File.singleton_class.prepend(FileFacts)

    # Dir's listings, tests and globs see the tree; making or removing a directory there fails.
    module DirListing
      def exist?(name) = (relative = Tree.locate(name)) ? Tree.node(relative) == :directory : super

      def children(name, **options)
        relative = Tree.locate(name)
        return super unless relative
        Tree.children(relative) || directory_error(relative)
      end

      def entries(name, **options)
        Tree.locate(name) ? [".", ".."] + children(name) : super
      end

      def each_child(name, **options, &block)
        Tree.locate(name) ? Tree.each_of(children(name), &block) : super
      end

      def foreach(name, **options, &block)
        Tree.locate(name) ? Tree.each_of(entries(name), &block) : super
      end

      def empty?(name) = Tree.locate(name) ? children(name).empty? : super

      def glob(pattern, *rest, base: nil, sort: true, **options, &block)
        flags = rest.first || options[:flags] || 0
        patterns = (pattern.is_a?(Array) ? pattern : [pattern]).map do |each|
          each.respond_to?(:to_path) ? each.to_path : each
        end
        base = base.to_path if base.respond_to?(:to_path)
        in_tree = ->(each) { Tree.locate(base && !each.start_with?("/") ? File.join(base, each) : each) }
        return super unless patterns.any? { |each| each.is_a?(String) && in_tree.(each) }
        found = patterns.flat_map do |each|
          next super(each, flags, base: base, sort: sort) unless in_tree.(each)
          if base && !each.start_with?("/")
            prefix = "#{File.expand_path(base).chomp('/')}/"
            Tree.glob(File.join(base, each), flags).map { |path| path.delete_prefix(prefix) }
          else
            Tree.glob(each, flags)
          end
        end
        return found unless block
        found.each(&block)
        nil
      end

      def [](*patterns, base: nil, sort: true)
        glob(patterns, 0, base: base, sort: sort)
      end

      %i[mkdir rmdir delete unlink].each do |call|
        define_method(call) do |name, *rest|
          Tree.locate(name) ? Tree.read_only!(name) : super(name, *rest)
        end
      end

      private

      def directory_error(relative)
        raise Errno::ENOTDIR, Tree.absolute(relative) if Tree.node(relative) == :file
        raise Errno::ENOENT, Tree.absolute(relative)
      end
    end
    Dir.singleton_class.prepend(DirListing)
  end
end
