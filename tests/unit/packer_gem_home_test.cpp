// RubyGems in the archive tree: when a packed program carries it, the report records that
// tell, and where the gem home's files go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gem_home.h"
#include "pack_error.h"
#include "trace_report.h"

namespace {

// Every field ends in a NUL and one more NUL closes the record, so {"end"} becomes "end" and two
// NULs. The NUL is appended as a char; as a string literal it would count as empty and vanish.
std::string record(const std::vector<std::string>& fields) {
    std::string out;
    for (const std::string& field : fields) out += field + '\0';
    return out + '\0';
}

TEST(PackerGemHome, ReadsRubyGemsRecords) {
    // /v/rubygems.rb is reported twice but expected once below: repeats are dropped and first-seen
    // order is kept.
    const mxpack::RubyReport report = mxpack::read_report(
        record({"gemspec", "rake-13.0.6", "/s/rake-13.0.6.gemspec"}) +
        record({"machinery", "/v/rubygems.rb"}) + record({"machinery", "/v/rubygems.rb"}) +
        record({"machinery", "/l/did_you_mean.rb"}) + record({"defaultspecs", "/s/default"}) +
        record({"rubygems"}) + record({"end"}));
    // ASSERT rather than EXPECT, because the next lines index element 0, which an empty vector
    // does not have.
    ASSERT_EQ(report.gem_specs.size(), 1u);
    EXPECT_EQ(report.gem_specs[0].first, "rake-13.0.6");
    EXPECT_EQ(report.gem_specs[0].second, "/s/rake-13.0.6.gemspec");
    EXPECT_EQ(report.machinery, (std::vector<std::string>{"/v/rubygems.rb", "/l/did_you_mean.rb"}));
    EXPECT_EQ(report.default_spec_dirs, (std::vector<std::string>{"/s/default"}));
    EXPECT_TRUE(report.uses_rubygems);
    EXPECT_FALSE(mxpack::read_report(record({"end"})).uses_rubygems);

    // Each record has the wrong number of fields for its kind: one too many for rubygems, one too
    // few for gemspec and defaultspecs, none or two where machinery takes one.
    for (const std::string& bad :
         {record({"rubygems", "x"}), record({"gemspec", "rake-1"}), record({"machinery"}),
          record({"machinery", "/a", "/b"}), record({"defaultspecs"})})
        EXPECT_THROW(mxpack::read_report(bad), mxpack::PackError) << bad;
}

TEST(PackerGemHome, WhenAProgramCarriesRubyGems) {
    mxpack::RubyReport plain;
    mxpack::RubyReport refers;
    refers.uses_rubygems = true;
    mxpack::RubyReport activated;
    activated.gem_specs.emplace_back("rake-13.0.6", "/s/rake-13.0.6.gemspec");
    struct Case {
        const mxpack::RubyReport* trace;
        bool gems_given;
        bool program_semantics;
        bool carries;
    };
    // The rows follow one rule: program semantics must be on, and then given gems, a use of
    // RubyGems or an activated gem each suffice. The fifth row has two of those reasons and still
    // expects false, because the semantics are off.
    const Case cases[] = {
        {&plain, false, true, false},  {&plain, true, true, true},
        {&refers, false, true, true},  {&activated, false, true, true},
        {&refers, true, false, false}, {&activated, false, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mxpack::carries_rubygems(*c.trace, c.gems_given, c.program_semantics), c.carries)
            << c.trace->uses_rubygems << c.trace->gem_specs.size() << c.gems_given
            << c.program_semantics;
}

TEST(PackerGemHome, TreeNames) {
    EXPECT_EQ(mxpack::gem_spec_name("rake-13.0.6"), "specifications/rake-13.0.6.gemspec");
    struct Case {
        const char* path;
        const char* directory;
    };
    // The directory is the path without its ".rb"; a bare ".rb", another extension or an empty
    // path gives "".
    for (const Case& c :
         {Case{"/usr/lib/ruby/vendor_ruby/rubygems.rb", "/usr/lib/ruby/vendor_ruby/rubygems"},
          Case{"/l/did_you_mean.rb", "/l/did_you_mean"}, Case{".rb", ""},
          Case{"/l/rubygems.so", ""}, Case{"", ""}})
        EXPECT_EQ(mxpack::machinery_directory(c.path), c.directory) << c.path;
    // The directory column holds the expected spec name here. A path with a slash, or nothing
    // before ".gemspec", is refused with "".
    for (const Case& c : {Case{"json-2.6.1.gemspec", "specifications/default/json-2.6.1.gemspec"},
                          Case{"x/json-2.6.1.gemspec", ""}, Case{".gemspec", ""},
                          Case{"json-2.6.1.gemspec.orig", ""}, Case{"README", ""}})
        EXPECT_EQ(mxpack::default_spec_name(c.path), c.directory) << c.path;
    EXPECT_STREQ(mxpack::kGemDefaultsName, "rubygems/defaults/operating_system.rb");
}

}  // namespace
