// The tracer and the gem finder, in Ruby. Their reports are records of NUL-ended fields, each
// record ended by one more NUL, so that any path travels unchanged.
#include "ruby_scripts.h"

namespace mxpack {

// Holds two Ruby programs as text for `ruby -e`. Both build records with a small `put` lambda,
// which writes each field and a NUL, then one more NUL, and both finish with an `end` record, so a
// reader can tell a whole report from one that stopped early. The first runs a program and reports
// what it loaded, on descriptor 3, so the program keeps its standard output. The second runs no
// program: it looks gems up by name and reports on standard output.
const char* const kTracerScript = R"RUBY(
report = IO.new(3, "wb")
report.close_on_exec = true
owner = Process.pid
if Process.respond_to?(:_fork)
  # A forked child must neither keep the report open nor write one of its own.
  Process.singleton_class.prepend(Module.new do
    define_method(:_fork) do
      pid = super()
      report.close if pid.zero? && !report.closed?
      pid
    end
  end)
end
before = $LOADED_FEATURES.dup
compiled = []
machinery = %r{/(rubygems|did_you_mean|error_highlight)(\.rb\z|/)}
# Code that names Gem, calls gem or requires "rubygems" needs RubyGems in the packed program.
gem_code = lambda do |node|
  next false unless node.is_a?(Array)
  head, operand = node
  next true if head == :getconstant && operand == :Gem
  next true if operand.is_a?(Hash) && operand[:mid] == :gem
  next true if (head == :putstring || head == :putobject) && operand == "rubygems"
  node.any? { |child| gem_code.(child) }
end
uses_gems = false
tracer = TracePoint.new(:script_compiled) do |tp|
  path = tp.instruction_sequence.absolute_path
  compiled << path if path && tp.eval_script.nil?
  uses_gems ||= path && !path.match?(machinery) && gem_code.(tp.instruction_sequence.to_a)
end
script = ARGV.shift
script_path = File.realpath(script)  # as __dir__ sees it, before the program can change directory
at_exit do
  next unless Process.pid == owner && !report.closed?
  tracer.disable
  out = "".b
  put = lambda do |*fields|
    fields.each { |field| out << field.to_s.b << "\0" }
    out << "\0"
  end
  put.("script", script_path)
  before.each { |feature| put.("before", feature) }
  # Features first: their paths are the ones require found below the load path.
  ($LOADED_FEATURES - before).each { |feature| put.("feature", feature) }
  compiled.each { |path| put.("file", path) }
  $LOAD_PATH.each { |dir| put.("root", File.expand_path(dir.to_s)) }
  if defined?(Gem) && Gem.respond_to?(:loaded_specs)
    Gem.loaded_specs.each_value do |spec|
      put.("gem", spec.name, spec.version, spec.full_gem_path, *spec.full_require_paths)
      put.("gemspec", spec.full_name, spec.loaded_from) if !spec.default_gem? && spec.loaded_from
    end
    put.("defaultspecs", Gem.default_specifications_dir)
  end
  $LOADED_FEATURES.grep(%r{/(rubygems|did_you_mean|error_highlight)\.rb\z}).each do |path|
    put.("machinery", path)
  end
  put.("rubygems") if uses_gems
  put.("end")
  report.write(out)
  report.close
end
source = File.binread(script).force_encoding(Encoding::UTF_8)
code = RubyVM::InstructionSequence.compile(source, script, script_path, 1)
uses_gems = gem_code.(code.to_a)
if (data_at = source.b =~ /^__END__\r?(\n|\z)/)
  data = File.open(script)
  data.seek(data_at + $~[0].bytesize)
  Object.const_set(:DATA, data)
end
$0 = script
tracer.enable
begin
  code.eval
rescue Exception => error
  # The report of an uncaught error shows the program's frames as ruby SCRIPT shows them.
  if (frames = error.backtrace)
    error.set_backtrace(frames.reject { |frame| frame.start_with?("-e:") }.map do |frame|
      frame.start_with?("#{script}:") ? frame.sub("<compiled>'", "<main>'") : frame
    end)
  end
  raise
end
)RUBY";

// Walks each named gem and its runtime dependencies depth first. A gem is marked seen before its
// dependencies are visited, so circular dependencies end. For a default gem with require path
// `lib`, the listed file `lib/json.rb` is tried as `lib/json.rb` and `json.rb` in both library
// directories, and only paths that exist are reported. A gem that cannot be found becomes a
// `missing` record and the walk goes on, so one run names all the missing ones.
const char* const kGemFinderScript = R"RUBY(
out = $stdout.binmode
put = lambda do |*fields|
  fields.each { |field| out << field.to_s.b << "\0" }
  out << "\0"
end
seen = {}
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
put.("defaultspecs", Gem.default_specifications_dir)
$LOADED_FEATURES.grep(%r{/(rubygems|did_you_mean|error_highlight)\.rb\z}).each do |path|
  put.("machinery", path)
end
put.("end")
)RUBY";

}  // namespace mxpack
