# Programs that use RubyGems, packed with `mxpack --trace`: RubyGems, its helpers and a gem
# home come inside the archive tree, so a gem wrapper from /usr/bin, `gem`, Gem::Specification,
# Gem.loaded_specs and Gem::Version work in a chroot that holds only glibc's files, and no gem
# directory of the machine the program runs on is consulted, whatever its environment says.
require_relative "packing_support"
require_relative "chroot_support"

class PackerGemsTest < Minitest::Test
  include PackingSupport
  include ChrootSupport

  RAKE = "/usr/bin/rake"

  # Prints what a program sees of RubyGems that is the same under ruby and packed, then, after
  # a "--" line, where RubyGems looks, which differs.
  GEM_SCRIPT = <<~'RUBY'
    require "rubygems"
    gem "rake", ">= 10"
    require "rake"
    spec = Gem::Specification.find_by_name("rake")
    puts spec.full_name, Gem.loaded_specs.key?("rake"), Gem.loaded_specs["rake"].equal?(spec)
    puts Gem::Version.new(Rake::VERSION) >= Gem::Version.new("10.a")
    puts Gem::Requirement.new("~> 1.2").satisfied_by?(Gem::Version.new("1.9"))
    require "json"
    puts Gem.loaded_specs.key?("json"), Gem::Specification.find_by_name("json").default_gem?
    puts Gem::Specification.find_all_by_name("fakegem").size
    begin
      gem "fakegem"
    rescue Gem::MissingSpecError => e
      puts e.class
    end
    begin
      [1].frist
    rescue NoMethodError => e
      puts e.message.lines.grep(/Did you mean\?/).map(&:strip)
    end
    puts defined?(DidYouMean).inspect, defined?(ErrorHighlight).inspect
    puts "--", Gem.dir, Gem.path.inspect, Gem.user_dir, spec.full_gem_path, spec.loaded_from
  RUBY

  def pack(dir, *args)
    exe = File.join(@dir, "packed")
    out, err, status = mxpack("-o", exe, *args, chdir: dir)
    # Notes name the inputs that stay on the disk (the file a wrapper reads): nothing else.
    assert_equal ["", 0], [err.lines.reject { |l| l.start_with?("mxpack: note: ") }.join, status],
                 "mxpack #{args.join(' ')}: #{out}"
    assert_empty Dir.children(@tmp)
    exe
  end

  def ruby(dir, *args, env: {}) = TQ.run("ruby", *args, chdir: dir, env: UTF8.merge(env))

  # Runs the executable as /app in a chroot holding `files` ({name inside => path outside})
  # and the directories `dirs` ({name inside => directory outside}); in a sanitizer build, whose
  # runtimes are shared libraries, in a directory holding them, with `env`'s "/ROOT" standing
  # for that directory.
  def run_alone(exe, *args, files: {}, dirs: {}, env: {})
    unless only_glibc?(exe)
      return Dir.mktmpdir("tq-alone") do |root|
        lay_out(root, files.merge("app" => exe), dirs)
        TQ.run(File.join(root, "app"), *args, chdir: root,
               env: UTF8.merge(env.transform_values { |v| v.gsub("/ROOT", root) }))
      end
    end
    skip "needs root and unshare for a chroot" unless chroot_available?
    with_root(files.merge("app" => exe)) do |root|
      lay_out(root, {}, dirs)
      run_in_root(root, "app", *args,
                  env: UTF8.merge(env.transform_values { |v| v.gsub("/ROOT", "") }))
    end
  end

  def lay_out(root, files, dirs)
    files.each do |inside, outside|
      FileUtils.mkdir_p(File.dirname(File.join(root, inside)))
      FileUtils.cp(outside, File.join(root, inside))
    end
    dirs.each do |inside, outside|
      FileUtils.mkdir_p(File.dirname(File.join(root, inside)))
      FileUtils.cp_r(outside, File.join(root, inside))
    end
  end

  def listing(exe) = mxpack("--list", exe, chdir: @dir)[0].lines.map { |l| l.chomp.split(" ", 4) }

  ROUGIFY = "/usr/bin/rougify"
  SOURCES = { "a.rb" => "def hi(x)\n  puts \"hi \#{x}\" # c\nend\n",
              "b.py" => "def f(x):\n    return x + 1  # c\n",
              "c.json" => "{\"a\": [1, 2.5, null]}\n" }.freeze

  # A wrapper that RubyGems wrote in /usr/bin: `require "rubygems"`, Gem::Version, then
  # Gem.activate_bin_path. Traced on one file, run on others, in other languages and formats,
  # whose lexers and formatters the traced run never loaded.
  def test_gem_wrapper_packs_in_one_command_and_runs_other_input
    skip "#{ROUGIFY} is not installed (scripts/install-deps.sh test)" unless File.exist?(ROUGIFY)
    dir = File.join(@dir, "sources")
    FileUtils.mkdir_p(dir)
    SOURCES.each { |name, text| File.write(File.join(dir, name), text) }
    exe = pack(dir, "--trace", "--", ROUGIFY, "highlight", "a.rb")

    inputs = SOURCES.keys.to_h { |name| [name, File.join(dir, name)] }
    [%w[highlight b.py], %w[highlight -f html -l json c.json], %w[highlight --help],
     %w[style github], %w[list]].each do |args|
      expected = ruby(dir, ROUGIFY, *args)
      assert_equal expected, run_alone(exe, *args, files: inputs), "rougify #{args.join(' ')}"
    end

    entries = listing(exe)
    names = entries.map { |e| e[3].split("\t").first }
    spec = names.grep(%r{\Aspecifications/rouge-[\d.]+\.gemspec\z}).first
    refute_nil spec, "the activated gem's gemspec is in the tree"
    full_name = File.basename(spec, ".gemspec")
    # The gem comes whole (its program and files the traced run did not load) with RubyGems.
    %W[gems/#{full_name}/bin/rougify gems/#{full_name}/lib/rouge/lexers/python.rb rubygems.rb
       rubygems/specification.rb rubygems/commands/install_command.rb did_you_mean.rb
       error_highlight.rb].each { |name| assert_includes names, name }
    plan, = mxpack("--list", "--trace", "--", ROUGIFY, "highlight", "a.rb", chdir: dir)
    assert_includes plan.lines.grep(%r{ rubygems/defaults/operating_system\.rb\t}).join,
                    "\t(mxpack's RubyGems defaults) (RubyGems)\n", "the machine's own is replaced"
  end

  # The wrapper's own version argument ("_VERSION_") goes through Gem::Version and the
  # gemspecs of the tree: an installed version runs, another is not found there.
  def test_gem_wrapper_version_argument
    skip "#{RAKE} is not installed (scripts/install-deps.sh test)" unless File.exist?(RAKE)
    exe = pack(@dir, "--trace", "--", RAKE, "--version")
    version = ruby(@dir, RAKE, "--version")[0][/[\d.]+/]
    assert_equal ruby(@dir, RAKE, "_#{version}_", "--version"),
                 run_alone(exe, "_#{version}_", "--version")
    _, err, status = run_alone(exe, "_0.1_", "--version")
    assert_equal [1, "can't find gem rake (= 0.1) with executable rake"],
                 [status, err[/can't find gem [^\n(]*\([^)]*\)[^\n]*rake/]]
  end

  # A task runner in one command: its task file is the user's, read from the working
  # directory where it runs; another task file there, whose task requires what the traced run
  # never loaded, runs as under ruby.
  def test_task_runner_reads_the_task_file_where_it_runs
    skip "#{RAKE} is not installed (scripts/install-deps.sh test)" unless File.exist?(RAKE)
    traced = File.join(@dir, "traced")
    FileUtils.mkdir_p(traced)
    File.write(File.join(traced, "Rakefile"), "desc 'say hi'\ntask(:hi) { puts 'hi' }\n")
    exe = File.join(@dir, "packed")
    out, err, status = mxpack("-o", exe, "--trace", "--", RAKE, "-T", chdir: traced)
    assert_equal ["rake hi  # say hi\n", 0], [out, status], err
    assert_match(%r{\Amxpack: note: '#{traced}/Rakefile' }, err)

    other = File.join(@dir, "other")
    FileUtils.mkdir_p(other)
    rakefile = File.join(other, "Rakefile")
    File.write(rakefile, "desc 'count'\ntask(:count) { require 'set'; puts Set[1, 1, 2].size }\n")
    %w[-T count].each do |task|
      assert_equal ruby(other, RAKE, task), run_alone(exe, task, files: { "Rakefile" => rakefile }),
                   "rake #{task}"
    end
  end

  def test_rubygems_api_and_the_targets_gem_paths_ignored
    dir = File.join(@dir, "api")
    FileUtils.mkdir_p(dir)
    File.write(File.join(dir, "main.rb"), GEM_SCRIPT)
    expected = ruby(dir, "main.rb")
    assert_equal 0, expected[2], expected[1]
    exe = pack(dir, "--trace", "--", "main.rb")
    same, paths = expected[0].split("--\n")
    assert_match(/\Arake-[\d.]+\n(true\n){6}0\nGem::MissingSpecError\n/, same)
    assert_match(/first/, same, "did_you_mean hints")

    # A gem directory on the target with a fake gem, named by GEM_HOME, GEM_PATH and HOME's
    # ~/.gem: the packed program sees none of it.
    fake = File.join(@dir, "fake")
    %W[#{fake}/gems/fakegem-9.9/lib #{fake}/specifications].each { |d| FileUtils.mkdir_p(d) }
    File.write("#{fake}/gems/fakegem-9.9/lib/fakegem.rb", "FAKE = 1\n")
    File.write("#{fake}/specifications/fakegem-9.9.gemspec", <<~RUBY)
      Gem::Specification.new { |s| s.name = "fakegem"; s.version = "9.9"; s.files = ["lib/fakegem.rb"]; s.summary = "x"; s.authors = ["x"] }
    RUBY
    home_gems = File.join(@dir, "home", ".gem", "ruby", "3.1.0")
    FileUtils.mkdir_p(File.dirname(home_gems))
    FileUtils.cp_r(fake, home_gems)
    # The trailing ":" keeps the default directories, where ruby finds rake.
    with_fake = ruby(dir, "main.rb", env: { "GEM_HOME" => fake, "GEM_PATH" => "#{fake}:" })
    assert_match(/\n1\n/, with_fake[0], "the fake gem is one that ruby would find: #{with_fake}")

    tree = ["/__moxel__", '["/__moxel__"]', "/__moxel__", "/__moxel__/gems/#{same[/rake-[\d.]+/]}",
            "/__moxel__/specifications/#{same[/rake-[\d.]+/]}.gemspec"].join("\n") + "\n"
    [{}, { "GEM_HOME" => "/ROOT/fake", "GEM_PATH" => "/ROOT/fake:/ROOT/home/.gem/ruby/3.1.0:",
           "HOME" => "/ROOT/home", "GEM_SPEC_CACHE" => "/ROOT/cache" }].each do |env|
      out, err, status = run_alone(exe, dirs: { "fake" => fake, "home" => File.join(@dir, "home") },
                                        env: env)
      assert_equal [same + "--\n" + tree, expected[1], 0], [out, err, status], env.inspect
    end
    refute_equal tree, paths
  end

  # A program that never names RubyGems carries none of it, as before.
  def test_program_without_rubygems_carries_none
    dir = File.join(@dir, "plain")
    FileUtils.mkdir_p(dir)
    File.write(File.join(dir, "main.rb"), "require 'set'\nputs Set[1, 2].size\nputs defined?(Gem).inspect\n")
    exe = pack(dir, "--trace", "--", "main.rb")
    names = listing(exe).map { |e| e[3].split("\t").first }
    assert_empty names.grep(%r{\A(rubygems|did_you_mean|error_highlight|specifications)[/.]})
    assert_equal ["2\nnil\n", "", 0], run_alone(exe)
  end
end
