# Required through RUBYOPT by the Ruby processes that a traced program starts, after the require
# follower, from the directory that mxpack made for the run: reports what the process loaded
# into a file of its own there, "PID.report", in the records of the tracer's report. The
# process sees nothing of it but its RUBYOPT, which its own children inherit.
module MxpackChildTrace
  DIR = File.dirname(File.expand_path(__FILE__)).freeze
  OWNER = Process.pid
  COMPILED = []
  SCRIPT = begin
    name = $PROGRAM_NAME
    name != "-e" && name != "-" && File.file?(name) ? File.realpath(name) : nil
  rescue SystemCallError
    nil
  end
  # The code of -e options, from the command line as the system has it: its string-literal
  # requires name what a packed child's -e needs.
  CODE = begin
    args = File.binread("/proc/self/cmdline").split("\0").drop(1)
    codes = []
    until args.empty?
      arg = args.shift
      break if arg == "--" || !arg.start_with?("-") || arg == "-"
      if arg == "-e"
        codes << args.shift.to_s
      elsif arg.start_with?("-e")
        codes << arg[2..]
      elsif %w[-I -r -C -E].include?(arg)
        args.shift
      end
    end
    codes.freeze
  rescue SystemCallError, IOError
    [].freeze
  end
  MACHINERY = %r{/(rubygems|did_you_mean|error_highlight|bundler)(\.rb\z|/)}
  TRACER = TracePoint.new(:script_compiled) do |tp|
    path = tp.instruction_sequence.absolute_path
    COMPILED << path if path && tp.eval_script.nil? && !path.start_with?("#{DIR}/")
  end

  module_function

  def report
    TRACER.disable
    out = "".b
    put = lambda do |*fields|
      fields.each { |field| out << field.to_s.b << "\0" }
      out << "\0"
    end
    put.("started")
    put.("script", SCRIPT) if SCRIPT
    # All of them: the libraries of -r options were loaded before this file. The gem machinery
    # the packed program carries by its own rules.
    features = $LOADED_FEATURES.reject { |path| path.start_with?("#{DIR}/") || path.match?(MACHINERY) }
    features.each { |feature| put.("feature", feature) }
    COMPILED.each { |path| put.("file", path) }
    MxpackRequires.gem_records(put)
    loaded = ([SCRIPT] + features + COMPILED).compact.grep(%r{\A/})
    found = { files: [], missing: [], optional: [], relative: [] }
    begin
      require "ripper"
      found = MxpackRequires.follow(loaded, CODE.map { |code| ["-e", code] }) { |path| path.match?(MACHINERY) }
    rescue LoadError, StandardError
      nil  # no Ripper, or a process that froze $LOADED_FEATURES: what it loaded still counts
    end
    MxpackRequires.found_records(put, found, loaded)
    # A child that ran with RubyGems (ruby's default) needs it in the packed program too.
    put.("rubygems") if defined?(Gem::Specification)
    put.("end")
    # Written whole under a name of its own, then renamed: mxpack reads only finished reports.
    part = File.join(DIR, "#{Process.pid}.part")
    File.binwrite(part, out)
    File.rename(part, File.join(DIR, "#{Process.pid}.report"))
  rescue SystemCallError, IOError
    nil
  end
end
MxpackChildTrace::TRACER.enable
at_exit { MxpackChildTrace.report if Process.pid == MxpackChildTrace::OWNER }
