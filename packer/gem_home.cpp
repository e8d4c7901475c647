// RubyGems inside the archive tree.
#include "gem_home.h"

namespace mxpack {

// Loaded at the end of RubyGems' start, after its own defaults. The root is found from this
// file's place, so nothing names the tree's root twice. Gem.paths is rebuilt from fixed
// values, also after Gem.clear_paths, so the environment never adds a directory; a program
// that sets paths itself still gets the tree's in what it leaves out.
const char* const kGemDefaultsScript = R"RUBY(# The gem home of a packed program: its archive tree.
class << Gem
  MXPACK_GEM_HOME = File.expand_path("../..", __dir__).freeze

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
)RUBY";

bool carries_rubygems(const RubyReport& trace, bool gems_given, bool program_semantics) {
    if (!program_semantics) return false;
    return gems_given || trace.uses_rubygems || !trace.gem_specs.empty();
}

std::string gem_spec_name(const std::string& full_name) {
    return "specifications/" + full_name + ".gemspec";
}

std::string default_spec_name(const std::string& file_name) {
    const std::string suffix = ".gemspec";
    if (file_name.size() <= suffix.size() || file_name.find('/') != std::string::npos ||
        file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return "";
    return "specifications/default/" + file_name;
}

std::string machinery_directory(const std::string& path) {
    if (path.size() <= 3 || path.compare(path.size() - 3, 3, ".rb") != 0) return "";
    return path.substr(0, path.size() - 3);
}

}  // namespace mxpack
