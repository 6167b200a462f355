// The man page against the real options: every option a command's --help
// lists is described in docs/mpegsplit.1, and every option its synopsis
// offers for a command is one that command takes.
#include <regex>
#include <set>

#include "tests/tools/CliTestSupport.h"

namespace {

using namespace cli_test;

const char* const kCommands[] = {"probe", "demux", "register", "unregister", "filters", "settings"};

// "-o", "--output", ... at the start of the help's option lines.
std::set<std::string> HelpOptions(const std::string& help)
{
    std::set<std::string> options;
    bool bInOptions = false;
    for (const std::string& line : Lines(help)) {
        if (line == "Options:") {
            bInOptions = true;
            continue;
        }
        if (!bInOptions || line.rfind("  -", 0) != 0)
            continue;
        static const std::regex name("(^|,)(--?[a-z][a-z-]*)");
        const std::string head = line.substr(2, line.find(' ', 2) - 2);
        for (auto it = std::sregex_iterator(head.begin(), head.end(), name); it != std::sregex_iterator(); ++it)
            options.insert((*it)[2]);
    }
    options.erase("-h");
    options.erase("--help");
    return options;
}

// The options the synopsis line of a command offers, as the man page escapes them.
std::set<std::string> SynopsisOptions(const std::string& page, const std::string& command)
{
    const std::size_t begin = page.find(".B mpegsplit " + command + "\n");
    EXPECT_NE(begin, std::string::npos) << "no synopsis line for " << command;
    if (begin == std::string::npos)
        return {};
    const std::size_t end = page.find("\n.br", begin);
    const std::string text = page.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::set<std::string> options;
    static const std::regex option(R"(((\\-){1,2}[a-z][a-z-]*))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
        std::string o = (*it)[1];
        o = std::regex_replace(o, std::regex(R"(\\-)"), "-");
        options.insert(o);
    }
    return options;
}

std::string Escaped(const std::string& option) { return std::regex_replace(option, std::regex("-"), "\\-"); }

class ManPageTest : public CliTest {
protected:
    const std::string m_page = ReadFile(std::string(MPEGSPLIT_SAMPLES_DIR) + "/../../docs/mpegsplit.1");
};

TEST_F(ManPageTest, DescribesEveryOptionAndOffersOnlyRealOnes)
{
    ASSERT_FALSE(m_page.empty());
    for (const char* command : kCommands) {
        SCOPED_TRACE(command);
        const CliResult r = Run({command, "--help"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::set<std::string> real = HelpOptions(r.out);
        for (const std::string& option : real)
            EXPECT_NE(m_page.find(Escaped(option)), std::string::npos) << option << " is not in the man page";
        for (const std::string& offered : SynopsisOptions(m_page, command))
            EXPECT_EQ(real.count(offered), 1u) << "the synopsis offers " << offered << ", which " << command
                                               << " refuses";
    }
    const std::set<std::string> top = HelpOptions(Run({"--help"}).out);
    EXPECT_EQ(top.count("--version"), 1u);
    EXPECT_NE(m_page.find(".B mpegsplit \\-\\-version"), std::string::npos);
}

}  // namespace
