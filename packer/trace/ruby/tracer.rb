# Run by mxpack with -e in the machine's ruby, after the require follower: runs the traced
# program and reports what it loaded. Reports are records of NUL-ended fields, each record ended
# by one more NUL, so that any path travels unchanged.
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
library_roots = $LOAD_PATH.map { |dir| File.expand_path(dir.to_s) }
# The directories RUBYLIB adds are the user's, not the interpreter's own library.
user_roots = ENV.fetch("RUBYLIB", "").split(File::PATH_SEPARATOR).reject(&:empty?).map { |dir| File.expand_path(dir) }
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
# The Ruby processes the program starts are traced too, each by the child tracer, which their
# RUBYOPT requires; mxpack reads their reports beside this one.
child_tracer = ARGV.shift
script = ARGV.shift
script_path = File.realpath(script)  # as __dir__ sees it, before the program can change directory
arguments = ARGV.dup
# The gem machinery, below any directory of the load path: a packed program runs without it.
machinery = %r{\A(rubygems|did_you_mean|error_highlight|bundler)(\.rb\z|/)}
by_machinery = lambda do |path|
  library_roots.any? do |dir|
    path.start_with?("#{dir}/") && machinery.match?(path.delete_prefix("#{dir}/"))
  end
end
# Files the program reads or loads by hand: by where their names come from, mxpack tells data
# that belongs to the program from what the program finds in its working directory.
reads = []
cwd_loads = []
abs_loads = []
recording = false
note_read = lambda do |name, caller_path|
  next unless recording
  next if caller_path && by_machinery.(caller_path)
  next if name.is_a?(Integer) || name.is_a?(IO)
  name = name.to_path if name.respond_to?(:to_path)
  next unless name.is_a?(String) && !name.empty? && !name.start_with?("|")
  path = File.expand_path(name)
  next unless File.file?(path)
  how = if arguments.include?(name) || arguments.any? { |arg| File.expand_path(arg) == path }
          "argument"
        elsif name.start_with?("/", "~")
          "absolute"
        else
          "relative"
        end
  reads << [path, how]
rescue StandardError
  nil
end
writes = /[wa+]/
# The wrapped methods are defined from text, not blocks: a method defined with a block cannot
# be called from another Ractor. Only the main Ractor records; the others call through. Their
# frames are named "-e", as the tracer's own, which the report of an error leaves out.
MxpackTraceHooks = Module.new
MxpackTraceHooks.const_set(:MAIN, Ractor.current)
MxpackTraceHooks.define_singleton_method(:read, &note_read)
MxpackTraceHooks.define_singleton_method(:read_only?) do |args, options|
  mode = args[1].is_a?(Hash) ? nil : args[1]
  # match? leaves $~ alone: these blocks share it with the tracer's top level.
  read_only = mode.is_a?(Integer) ? (mode & (File::WRONLY | File::RDWR)).zero? : !writes.match?(mode.to_s)
  flags = options[:flags]
  read_only && !writes.match?(options[:mode].to_s) &&
    !(flags.is_a?(Integer) && (flags & (File::WRONLY | File::RDWR)).nonzero?)
end
main_only = "Ractor.current == MxpackTraceHooks::MAIN"
[File.singleton_class, IO.singleton_class].each do |klass|
  klass.prepend(Module.new do
    %i[read binread readlines foreach].each do |name|
      module_eval(<<~RUBY, "-e", 1)
        def #{name}(*args, **options, &block)
          MxpackTraceHooks.read(args[0], caller_locations(1, 1).first&.absolute_path) if #{main_only}
          super
        end
      RUBY
    end
  end)
end
File.prepend(Module.new do
  module_eval(<<~RUBY, "-e", 1)
    def initialize(*args, **options, &block)
      if #{main_only} && MxpackTraceHooks.read_only?(args, options)
        MxpackTraceHooks.read(args[0], caller_locations(1, 1).first&.absolute_path)
      end
      super
    end
  RUBY
end)
MxpackTraceHooks.define_singleton_method(:load) do |name|
  next unless recording && name.respond_to?(:to_str)
  text = name.to_str
  # As load looks: a bare name is searched on the load path before the working directory.
  searched = !text.start_with?("/", "~", "./", "../") &&
             $LOAD_PATH.any? { |dir| File.file?(File.expand_path(text, dir.to_s)) }
  if text.start_with?("/", "~")
    abs_loads << File.expand_path(text)
  elsif !searched
    cwd_loads << File.expand_path(text)
  end
end
load_hook = lambda do |private_method|
  Module.new do
    module_eval(<<~RUBY, "-e", 1)
      def load(name, *rest)
        MxpackTraceHooks.load(name) if #{main_only}
        super
      end
    RUBY
    private :load if private_method
  end
end
Kernel.prepend(load_hook.(true))
Kernel.singleton_class.prepend(load_hook.(false))
# Where the program's own code names a directory above (File.expand_path("..", __dir__)) or lists
# files (Dir.glob below __dir__), mxpack keeps those places in the tree. The libraries' calls
# are theirs.
dir_refs = []
globbed = []
own_code = lambda do |caller_path|
  caller_path && !by_machinery.(caller_path) &&
    library_roots.none? { |dir| caller_path.start_with?("#{dir}/") }
end
MxpackTraceHooks.define_singleton_method(:expanded) do |result, caller_path|
  next unless recording && result.is_a?(String) && own_code.(caller_path)
  dir_refs << [caller_path, result] if File.directory?(result)
rescue StandardError
  nil
end
MxpackTraceHooks.define_singleton_method(:globbed) do |results, base, absolute, caller_path|
  next unless recording && results.is_a?(Array) && (absolute || base) && own_code.(caller_path)
  results.each do |found|
    path = File.expand_path(found.to_s, base.to_s)
    globbed << [caller_path, path] if File.file?(path)
  end
rescue StandardError
  nil
end
File.singleton_class.prepend(Module.new do
  module_eval(<<~RUBY, "-e", 1)
    def expand_path(*args)
      result = super
      if #{main_only} && args[0].respond_to?(:to_str) && args[0].to_str.include?("..")
        MxpackTraceHooks.expanded(result, caller_locations(1, 1).first&.absolute_path)
      end
      result
    end
  RUBY
end)
Dir.singleton_class.prepend(Module.new do
  module_eval(<<~RUBY, "-e", 1)
    def glob(pattern, *rest, base: nil, **options, &block)
      return super unless #{main_only} && block.nil?
      result = super
      absolute = Array(pattern).all? { |text| text.to_s.start_with?("/") }
      MxpackTraceHooks.globbed(result, base, absolute, caller_locations(1, 1).first&.absolute_path)
      result
    end

    def [](*patterns, base: nil, **options)
      result = super
      if #{main_only}
        absolute = patterns.all? { |text| text.to_s.start_with?("/") }
        MxpackTraceHooks.globbed(result, base, absolute, caller_locations(1, 1).first&.absolute_path)
      end
      result
    end
  RUBY
end)
at_exit do
  next unless Process.pid == owner && !report.closed?
  tracer.disable
  recording = false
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
  library_roots.each { |dir| put.("libroot", dir) }
  user_roots.each { |dir| put.("userroot", dir) }
  MxpackRequires.gem_records(put)
  put.("defaultspecs", Gem.default_specifications_dir) if defined?(Gem) && Gem.respond_to?(:loaded_specs)
  reads.uniq.each { |path, how| put.("read", path, how) }
  cwd_loads.uniq.each { |path| put.("cwdload", path) }
  abs_loads.uniq.each { |path| put.("absload", path) }
  dir_refs.uniq.each { |from, dir| put.("dirref", from, dir) }
  globbed.uniq.each { |from, path| put.("globbed", from, path) }
  loaded = before + ($LOADED_FEATURES - before) + compiled
  # After the features are listed: the tracer's own are not the program's. A ruby without
  # Ripper still packs what its run loaded.
  ripper = begin
    require "ripper"
    true
  rescue LoadError
    false
  end
  found = { files: [], missing: [], optional: [], relative: [] }
  if ripper
    # An activated gem goes in whole, so all of its scripts are followed: an optional require
    # that the run did not take still finds the gem that would satisfy it.
    gem_sources = []
    if defined?(Gem) && Gem.respond_to?(:loaded_specs)
      Gem.loaded_specs.each_value do |spec|
        next if spec.default_gem?
        spec.full_require_paths.each do |dir|
          gem_sources.concat(Dir.glob("**/*.rb", base: dir).map { |file| File.join(dir, file) })
        end
      end
    end
    found = MxpackRequires.follow([script_path] + loaded.grep(%r{\A/}).reject(&by_machinery) - cwd_loads +
                                  gem_sources, &by_machinery)
  end
  if ripper
    # Files that the program's own scripts name by a literal below their own directory
    # (File.join(__dir__, "table.gz")) are its data, also where C code opens them and no File
    # method sees it.
    ([script_path] + compiled).uniq.each do |file|
      next unless own_code.(file) && File.file?(file)
      dir = File.dirname(file)
      Ripper.lex(File.binread(file).force_encoding(Encoding::UTF_8)).each do |(_, type, text)|
        # A file name with an extension, as data files have; not a command beside the script.
        next unless type == :on_tstring_content && text.size < 256 && !text.include?("\n")
        next if text.start_with?("/", "~") || !File.basename(text).include?(".") || text.match?(/[*?\[\]{}\\]/)
        # As named, or joined to a directory or two below (File.join(__dir__, "data", NAME)).
        candidates = [File.expand_path(text, dir)] +
                     Dir.glob("{*/,*/*/}#{text}", base: dir).map { |found| File.join(dir, found) }
        candidates.each do |path|
          next unless path.start_with?("#{dir}/") && File.file?(path) && !File.executable?(path)
          put.("read", path, "absolute") unless reads.include?([path, "absolute"])
        end
      end
    rescue StandardError
      nil
    end
  end
  MxpackRequires.found_records(put, found, loaded)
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
ENV["RUBYOPT"] = [ENV["RUBYOPT"], "-r#{child_tracer}"].compact.reject(&:empty?).join(" ") unless child_tracer.empty?
# Said before the program runs: mxpack tells a program that ran from one that could not start.
report.write("started\0\0")
report.flush
tracer.enable
recording = true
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
