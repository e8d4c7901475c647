# Run by mxpack with -e in the machine's ruby, before the tracer and the gem finder.
# The requires of the packed files whose names are string literals, followed through the files
# they find, as the traced ruby would find them: a run loads only what it took a path through.
module MxpackRequires
  module_function

  def literal(node)
    return unless node.is_a?(Array) && node[0] == :string_literal
    content = node[1]
    return unless content.is_a?(Array) && content[0] == :string_content && content.size == 2
    part = content[1]
    part[1] if part.is_a?(Array) && part[0] == :@tstring_content
  end

  def arguments(node)
    node = node[1] if node.is_a?(Array) && node[0] == :arg_paren
    node.is_a?(Array) && node[0] == :args_add_block && node[1].is_a?(Array) ? node[1] : []
  end

  # True for a rescue clause that catches a failed require (LoadError or an ancestor, or no
  # class named at all is StandardError, which does not).
  def rescues_load_error?(clause)
    return false unless clause.is_a?(Array) && clause[0] == :rescue
    names = []
    pending = [clause[1]]
    until pending.empty?
      node = pending.pop
      next unless node.is_a?(Array)
      names << node[1] if node[0] == :@const
      node.each { |child| pending.push(child) if child.is_a?(Array) }
    end
    names.any? { |name| %w[LoadError ScriptError Exception].include?(name) } || rescues_load_error?(clause[4])
  end

  # [[method, name, line, optional]] of require, require_relative and autoload calls without a
  # receiver; optional when a rescue of LoadError around it takes its failure.
  def calls(tree)
    found = []
    pending = [[tree, false]]
    until pending.empty?
      node, optional = pending.pop
      next unless node.is_a?(Array)
      ident, args = case node[0]
                    when :command then [node[1], node[2]]
                    when :method_add_arg then node[1].is_a?(Array) && node[1][0] == :fcall ? [node[1][1], node[2]] : nil
                    end
      if ident.is_a?(Array) && ident[0] == :@ident
        method = ident[1]
        list = arguments(args)
        name = case method
               when "require", "require_relative" then list.size == 1 ? literal(list[0]) : nil
               when "autoload" then list.size == 2 ? literal(list[1]) : nil
               end
        found << [method, name, ident[2][0], optional] if name && !name.empty?
      end
      guarded = node[0] == :bodystmt && rescues_load_error?(node[2])
      node.each_with_index do |child, index|
        pending.push([child, optional || (guarded && index == 1)]) if child.is_a?(Array)
      end
    end
    found
  end

  def with_extension(path)
    File.extname(path).then { |ext| ext == ".rb" || ext == ".so" } ? [path] : ["#{path}.rb", "#{path}.so", path]
  end

  def resolve(method, name, file)
    if method == "require_relative"
      base = File.expand_path(name, File.dirname(File.realpath(file)))
      return with_extension(base).find { |path| File.file?(path) }
    end
    return with_extension(File.expand_path(name)).find { |path| File.file?(path) } if name.start_with?("/", "~")
    with_extension(name).each do |candidate|
      $LOAD_PATH.each do |dir|
        path = File.expand_path(candidate, dir.to_s)
        return path if File.file?(path)
      end
    end
    nil
  end

  # True for a feature the interpreter holds without a file (enumerator, thread, fiber...).
  def provided?(name)
    $LOADED_FEATURES.any? { |feature| feature == name || feature == "#{name}.so" || feature == "#{name}.rb" }
  end

  # The name of an installed gem that is not active but holds `name`, or "".
  def installed_gem(name)
    return "" unless defined?(Gem::Specification) && Gem::Specification.respond_to?(:find_by_path)
    Gem::Specification.find_by_path(name)&.name.to_s
  rescue StandardError
    ""
  end

  # [NAME, VERSION, DIR, TREE] for a gem with compiled extensions: their directory, and its
  # place below the gem home, which the packed program's RubyGems derives from the gemspec's.
  def gem_extension(spec)
    return nil if spec.extensions.empty? || spec.default_gem? || !spec.respond_to?(:extension_dir)
    dir = spec.extension_dir
    base = "#{spec.base_dir}/"
    dir.start_with?(base) ? [spec.name, spec.version, dir, dir.delete_prefix(base)] : nil
  rescue StandardError
    nil
  end

  # The trace's records of the gems RubyGems activated: each gem, its compiled extensions and
  # its gemspec, each handed to `put` as its fields.
  def gem_records(put)
    return unless defined?(Gem) && Gem.respond_to?(:loaded_specs)
    Gem.loaded_specs.each_value do |spec|
      put.("gem", spec.name, spec.version, spec.full_gem_path, *spec.full_require_paths)
      gem_extension(spec)&.then { |fields| put.("gemext", *fields) }
      put.("gemspec", spec.full_name, spec.loaded_from) if !spec.default_gem? && spec.loaded_from
    end
  end

  # The trace's records of what following the requires `found` beyond what was `loaded`, and
  # of the gem machinery the run loaded.
  def found_records(put, found, loaded)
    found[:files].each { |path| put.("required", path) unless loaded.include?(path) }
    found[:relative].uniq.each { |from, to| put.("relative", from, to) }
    # An empty field would end the record: no gem, no field.
    found[:missing].each { |missing| put.("unfound", *missing.reject { |field| field == "" }) }
    found[:optional].each { |missing| put.("optunfound", *missing.reject { |field| field == "" }) }
    $LOADED_FEATURES.grep(%r{/(rubygems|did_you_mean|error_highlight)\.rb\z}).each do |path|
      put.("machinery", path)
    end
  end

  # `texts` are [LABEL, SOURCE] pairs of code that is no file (ruby -e): their requires are
  # followed, and a miss there says nothing.
  def follow(files, texts = [], &skip)
    seen = {}
    files.each { |path| seen[path] = true }
    queue = texts.map { |label, text| [label, text.dup.force_encoding(Encoding::UTF_8)] } +
            files.uniq.map { |path| [path, nil] }
    result = { files: [], missing: [], optional: [], relative: [] }
    until queue.empty?
      file, text = queue.shift
      next if text.nil? && (file.end_with?(".so") || !File.file?(file))
      source = text || File.binread(file).force_encoding(Encoding::UTF_8)
      tree = begin
        Ripper.sexp(source, file)
      rescue StandardError
        nil
      end
      next unless tree
      calls(tree).each do |method, name, line, optional|
        next if text && method == "require_relative"
        path = resolve(method, name, file)
        if path.nil?
          next if text || (method != "require_relative" && provided?(name))
          (optional ? result[:optional] : result[:missing]) << [file, line, name, installed_gem(name)]
          next
        end
        # Where a file reaches another relative to itself, the two keep their places.
        result[:relative] << [file, path] if method == "require_relative"
        next if seen[path] || skip.(path)
        seen[path] = true
        result[:files] << path
        queue << [path, nil]
      end
    end
    %i[missing optional].each do |list|
      order = result[list].map(&:first).uniq
      result[list].sort_by! { |file, line, *| [order.index(file), line] }
    end
    result
  end
end

