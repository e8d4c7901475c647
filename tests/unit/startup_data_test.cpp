// The lines that may end a startup script: "__END__" alone on its line, whatever line end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mx_startup_data.h"

namespace {

struct Case {
    std::string text;
    std::vector<std::pair<size_t, size_t>> lines;  // start, just after the line
};

TEST(StartupData, EndLineCandidates) {
    const std::vector<Case> cases = {
        {"", {}},
        {"__END__", {{0, 7}}},
        {"__END__\n", {{0, 8}}},
        {"__END__\r\n", {{0, 9}}},
        {"p 1\n__END__\ndata\n", {{4, 12}}},
        {"x\n__END__\n__END__\n", {{2, 10}, {10, 18}}},
        {"x\n__END__\n__END__", {{2, 10}, {10, 17}}},
        // Not alone on its line, or not at its start.
        {" __END__\n", {}},
        {"__END__ \n", {}},
        {"__END__\r", {}},
        {"__END__x\n", {}},
        {"p '__END__'\n", {}},
        {"__END", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<size_t, size_t>> found;
        for (const mx::EndLine& line : mx::end_line_candidates(c.text))
            found.emplace_back(line.start, line.data);
        EXPECT_EQ(found, c.lines) << testing::PrintToString(c.text);
    }
}

}  // namespace
