// The README's examples against the program: every "$ build/mpegsplit ..."
// line in an indented block is run, in order, and what it prints must be the
// lines shown below it ("..." standing for any lines, the run's own time for
// any time). A change to what the command prints fails here until the README
// shows it.
#include <string>
#include <vector>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

struct Example {
    std::vector<std::string> args;
    std::vector<std::string> expected;
    std::string command;  // as written, for the message
};

std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// The examples, from the README's indented lines.
std::vector<Example> Examples(const std::string& readme)
{
    const std::string prompt = "    $ build/mpegsplit ";
    std::vector<Example> examples;
    Example* pOpen = nullptr;
    for (const std::string& line : Lines(readme)) {
        if (line.rfind(prompt, 0) == 0) {
            examples.push_back({Words(line.substr(prompt.size())), {}, line.substr(6)});
            pOpen = &examples.back();
        } else if (pOpen && line.rfind("    ", 0) == 0) {
            pOpen->expected.push_back(line.substr(4));
        } else {
            pOpen = nullptr;
        }
    }
    return examples;
}

// The program's line as the README shows it: sample paths from the source
// folder, the run's time as "T".
std::string AsShown(std::string line)
{
    const std::string samples = MPEGSPLIT_SAMPLES_DIR;
    for (std::size_t at; (at = line.find(samples)) != std::string::npos;)
        line.replace(at, samples.size(), "tests/samples");
    // "... in 0.006 s": the number between the last " in " and the closing " s".
    const std::size_t in = line.rfind(" in ");
    if (in == std::string::npos || line.size() < in + 7 || line.compare(line.size() - 2, 2, " s") != 0)
        return line;
    const std::string number = line.substr(in + 4, line.size() - 2 - (in + 4));
    const bool bTime = number.find_first_not_of("0123456789.") == std::string::npos &&
                       number.find('.') != std::string::npos && number.front() != '.' && number.back() != '.';
    return bTime ? line.substr(0, in) + " in T s" : line;
}

// Whether the lines match the pattern, whose "..." lines stand for any lines.
bool Matches(const std::vector<std::string>& lines, std::size_t i, const std::vector<std::string>& pattern,
             std::size_t p)
{
    if (p == pattern.size())
        return i == lines.size();
    if (pattern[p] == "...") {
        for (std::size_t k = i; k <= lines.size(); ++k)
            if (Matches(lines, k, pattern, p + 1))
                return true;
        return false;
    }
    return i < lines.size() && lines[i] == AsShown(pattern[p]) && Matches(lines, i + 1, pattern, p + 1);
}

class ReadmeExamplesTest : public CliTest {};

TEST_F(ReadmeExamplesTest, PrintWhatTheReadmeShows)
{
    const std::string readme = ReadFile(std::string(MPEGSPLIT_SAMPLES_DIR) + "/../../README.md");
    const std::vector<Example> examples = Examples(readme);
    ASSERT_GE(examples.size(), 3u);
    for (const Example& example : examples) {
        SCOPED_TRACE(example.command);
        std::vector<std::string> args;
        for (const std::string& a : example.args)
            args.push_back(a.rfind("tests/samples/", 0) == 0 ? SamplePath(a.substr(14).c_str()) : a);
        const CliResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        for (const std::string& line : Lines(r.out))
            lines.push_back(AsShown(line));
        std::string printed;
        for (const std::string& line : lines)
            printed += "    " + line + "\n";
        EXPECT_TRUE(Matches(lines, 0, example.expected, 0)) << "it prints:\n" << printed;
    }
}

}  // namespace
}  // namespace cli_test
