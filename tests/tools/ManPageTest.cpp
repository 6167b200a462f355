// The man page against the real options: every option a command's --help
// lists is described in docs/mpegsplit.1, and every option its synopsis
// offers for a command is one that command takes.
#include <set>

#include "tests/tools/CliTestSupport.h"

namespace {

using namespace cli_test;

const char* const kCommands[] = {"probe", "demux", "register", "unregister", "filters", "settings"};

bool IsOptionChar(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

// The option names ("-o", "--output") at the start of s, which is a word such
// as "-o,--output" or "--pins".
std::set<std::string> NamesIn(const std::string& word)
{
    std::set<std::string> names;
    std::size_t i = 0;
    while (i < word.size()) {
        std::size_t j = i;
        while (j < word.size() && word[j] == '-')
            ++j;
        if (j == i || j - i > 2 || j == word.size() || word[j] < 'a' || word[j] > 'z')
            break;
        while (j < word.size() && IsOptionChar(word[j]))
            ++j;
        names.insert(word.substr(i, j - i));
        if (j == word.size() || word[j] != ',')
            break;
        i = j + 1;
    }
    return names;
}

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
        for (const std::string& name : NamesIn(line.substr(2, line.find(' ', 2) - 2)))
            options.insert(name);
    }
    options.erase("-h");
    options.erase("--help");
    return options;
}

// The man page's text with its escaped hyphens ("\-") as plain ones.
std::string Unescaped(const std::string& page)
{
    std::string out;
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-') {
            out += '-';
            ++i;
        } else {
            out += page[i];
        }
    }
    return out;
}

// The options the synopsis line of a command offers.
std::set<std::string> SynopsisOptions(const std::string& page, const std::string& command)
{
    const std::size_t begin = page.find(".B mpegsplit " + command + "\n");
    EXPECT_NE(begin, std::string::npos) << "no synopsis line for " << command;
    if (begin == std::string::npos)
        return {};
    const std::size_t end = page.find("\n.br", begin);
    const std::string text = Unescaped(page.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    std::set<std::string> options;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '-' || (i > 0 && text[i - 1] != ' ' && text[i - 1] != '['))
            continue;
        std::size_t j = i;
        while (j < text.size() && IsOptionChar(text[j]))
            ++j;
        for (const std::string& name : NamesIn(text.substr(i, j - i)))
            options.insert(name);
        i = j;
    }
    return options;
}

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
            EXPECT_NE(Unescaped(m_page).find(option), std::string::npos) << option << " is not in the man page";
        for (const std::string& offered : SynopsisOptions(m_page, command))
            EXPECT_EQ(real.count(offered), 1u) << "the synopsis offers " << offered << ", which " << command
                                               << " refuses";
    }
    const std::set<std::string> top = HelpOptions(Run({"--help"}).out);
    EXPECT_EQ(top.count("--version"), 1u);
    EXPECT_NE(m_page.find(".B mpegsplit \\-\\-version"), std::string::npos);
}

}  // namespace
