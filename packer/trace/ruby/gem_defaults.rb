# The gem home of a packed program: its archive tree.
class << Gem
  MXPACK_GEM_HOME = File.expand_path("../..", __dir__).freeze

  # Replaced, not redefined: ruby -w says nothing of them, as of the system's own defaults.
  %i[default_dir default_path default_bindir default_spec_cache_dir user_dir paths paths=].each do |name|
    remove_method(name) if method_defined?(name, false) || private_method_defined?(name, false)
  end

  def default_dir
    MXPACK_GEM_HOME
  end

  def default_path
    [MXPACK_GEM_HOME]
  end

  def default_bindir
    File.join(MXPACK_GEM_HOME, "bin")
  end

  def default_spec_cache_dir
    File.join(MXPACK_GEM_HOME, "specs")
  end

  def user_dir
    MXPACK_GEM_HOME
  end

  def paths
    @paths ||= Gem::PathSupport.new(mxpack_gem_env)
  end

  def paths=(env)
    clear_paths
    given = env.to_h.transform_keys(&:to_s).slice("GEM_HOME", "GEM_PATH", "GEM_SPEC_CACHE")
    given["GEM_PATH"] = given["GEM_PATH"].join(path_separator) if given["GEM_PATH"].is_a?(Array)
    @paths = Gem::PathSupport.new(mxpack_gem_env.merge(given.compact))
    Gem::Specification.dirs = @paths.path
  end

  private

  def mxpack_gem_env
    { "GEM_HOME" => MXPACK_GEM_HOME, "GEM_PATH" => MXPACK_GEM_HOME,
      "GEM_SPEC_CACHE" => default_spec_cache_dir }
  end
end
