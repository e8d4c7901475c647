# Run by mxpack with -e in the machine's ruby, after the require follower: reports the gems
# asked for with --gem, as records like the tracer's.
out = $stdout.binmode
put = lambda do |*fields|
  fields.each { |field| out << field.to_s.b << "\0" }
  out << "\0"
end
seen = {}
packed_specs = []
libraries = [RbConfig::CONFIG["rubylibdir"], RbConfig::CONFIG["rubyarchdir"]]
visit = lambda do |spec|
  next if seen[spec.full_name]
  seen[spec.full_name] = true
  if spec.default_gem?
    # A default gem's files are part of the standard library; its list names them with or
    # without their require path in front.
    prefixes = spec.require_paths.map { |dir| dir.end_with?("/") ? dir : "#{dir}/" }
    spec.files.each do |file|
      names = [file] + prefixes.filter_map { |pre| file.delete_prefix(pre) if file.start_with?(pre) }
      names.uniq.product(libraries).each do |name, dir|
        path = File.join(dir, name)
        put.("gemfile", spec.full_name, path) if File.file?(path)
      end
    end
  else
    put.("gem", spec.name, spec.version, spec.full_gem_path, *spec.full_require_paths)
    MxpackRequires.gem_extension(spec)&.then { |fields| put.("gemext", *fields) }
    packed_specs << spec
    put.("gemspec", spec.full_name, spec.loaded_from) if spec.loaded_from
  end
  spec.runtime_dependencies.each do |dependency|
    visit.(dependency.to_spec)
  rescue Gem::LoadError
    put.("missing", "#{dependency} (needed by #{spec.full_name})")
  end
end
ARGV.each do |name|
  visit.(Gem::Specification.find_by_name(name))
rescue Gem::LoadError
  put.("missing", name)
end
$LOAD_PATH.each { |dir| put.("root", File.expand_path(dir.to_s)) }
# What the gems' literal requires name, as their ruby would find it with the gems active.
require_paths = []
sources = []
packed_specs.each do |spec|
  spec.full_require_paths.each do |dir|
    require_paths << dir
    sources.concat(Dir.glob("**/*.rb", base: dir).map { |file| File.join(dir, file) })
  end
end
begin
  require "ripper"
  $LOAD_PATH.unshift(*require_paths)
  (MxpackRequires.follow(sources) { false }[:files] - sources).each { |path| put.("required", path) }
rescue LoadError
  nil
end
put.("defaultspecs", Gem.default_specifications_dir)
$LOADED_FEATURES.grep(%r{/(rubygems|did_you_mean|error_highlight)\.rb\z}).each do |path|
  put.("machinery", path)
end
put.("end")
