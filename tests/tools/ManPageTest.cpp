// The man page and the README against the real program: every command the
// program lists has a synopsis line and an entry in docs/mpegsplit.1 and a row
// in the README's table of commands; every option a command's --help lists is
// in all three, and every option they offer for a command is one it takes.
#include <map>
#include <set>

#include "tests/tools/CliTestSupport.h"

namespace {

using namespace cli_test;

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
    // A command may have several synopsis lines (demux of a file, of a DVD, of
    // joined files): the options of all of them.
    const std::size_t from = page.find(".SH SYNOPSIS");
    const std::string synopsis = page.substr(0, page.find("\n.SH ", from == std::string::npos ? 0 : from + 1));
    const std::string head = ".B mpegsplit " + command + "\n";
    std::size_t begin = synopsis.find(head);
    EXPECT_NE(begin, std::string::npos) << "no synopsis line for " << command;
    std::set<std::string> options;
    for (; begin != std::string::npos; begin = synopsis.find(head, begin + head.size())) {
        const std::size_t end = synopsis.find("\n.br", begin);
        const std::string text =
            Unescaped(synopsis.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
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
    }
    return options;
}

// The commands --help lists under "Subcommands:".
std::vector<std::string> HelpCommands(const std::string& help)
{
    std::vector<std::string> commands;
    bool bInCommands = false;
    for (const std::string& line : Lines(help)) {
        if (line == "Subcommands:") {
            bInCommands = true;
            continue;
        }
        if (bInCommands && line.empty())
            break;
        if (bInCommands && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ')
            commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return commands;
}

// The options of --help, each line's names together ({"-o", "--output"}).
std::vector<std::set<std::string>> HelpOptionGroups(const std::string& help)
{
    std::vector<std::set<std::string>> groups;
    bool bInOptions = false;
    for (const std::string& line : Lines(help)) {
        if (line == "Options:") {
            bInOptions = true;
            continue;
        }
        if (!bInOptions || line.rfind("  -", 0) != 0)
            continue;
        std::set<std::string> names = NamesIn(line.substr(2, line.find(' ', 2) - 2));
        if (!names.count("--help"))
            groups.push_back(std::move(names));
    }
    return groups;
}

// Whether text holds the option as a word of its own: "--to" is not in
// "--token", nor "-o" in "--output".
bool HoldsOption(const std::string& text, const std::string& option)
{
    for (std::size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const bool bStart = at == 0 || !IsOptionChar(text[at - 1]);
        const std::size_t end = at + option.size();
        const bool bEnd = end == text.size() || !IsOptionChar(text[end]);
        if (bStart && bEnd)
            return true;
    }
    return false;
}

bool HoldsAnyOf(const std::string& text, const std::set<std::string>& names)
{
    for (const std::string& name : names)
        if (HoldsOption(text, name))
            return true;
    return false;
}

// The man page's entry for each command under COMMANDS (its lines from the
// tag to the next command's tag, unescaped) and the options its items tag.
struct ManEntry {
    std::string text;
    std::set<std::string> taggedOptions;
};

std::map<std::string, ManEntry> CommandEntries(const std::string& page)
{
    std::map<std::string, ManEntry> entries;
    const std::size_t begin = page.find("\n.SH COMMANDS\n");
    if (begin == std::string::npos)
        return entries;
    const std::size_t end = page.find("\n.SH ", begin + 1);
    const std::vector<std::string> lines = Lines(page.substr(begin + 1, end - begin - 1));
    int depth = 0;
    ManEntry* pEntry = nullptr;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line == ".RS")
            ++depth;
        else if (line == ".RE")
            --depth;
        const bool bTag = i > 0 && lines[i - 1] == ".TP";
        if (bTag && depth == 0) {
            // ".B register", ".BI \"probe \" FILE", ".B filters \fR[...".
            std::string word = line.substr(line.find(' ') + 1);
            if (!word.empty() && word[0] == '"')
                word = word.substr(1);
            word = word.substr(0, word.find_first_of(" \"\\"));
            pEntry = &entries[word];
        }
        if (!pEntry)
            continue;
        const std::string text = Unescaped(line);
        pEntry->text += text + "\n";
        if (bTag && depth == 1) {
            std::string tag = text.substr(text.find(' ') + 1);
            for (std::size_t at = 0; (at = tag.find('-', at)) != std::string::npos;) {
                std::size_t j = at;
                while (j < tag.size() && IsOptionChar(tag[j]))
                    ++j;
                for (const std::string& name : NamesIn(tag.substr(at, j - at)))
                    pEntry->taggedOptions.insert(name);
                at = j;
            }
        }
    }
    return entries;
}

// The README's table of commands: the code span of its first column that
// names the command ("demux FILE [-o DIR] ..." of "`demux FILE [-o DIR] ...`",
// "filters [--json]" of "`register`, `unregister`, `filters [--json]`").
std::string ReadmeRow(const std::string& readme, const std::string& command)
{
    for (const std::string& line : Lines(readme)) {
        if (line.rfind("| `", 0) != 0)
            continue;
        const std::string cell = line.substr(0, line.find("` |") == std::string::npos ? line.size() : line.find("` |") + 1);
        for (std::size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', cell.find('`', at + 1) + 1)) {
            const std::size_t close = cell.find('`', at + 1);
            if (close == std::string::npos)
                break;
            const std::string code = cell.substr(at + 1, close - at - 1);
            if (code == command || code.rfind(command + " ", 0) == 0)
                return code;
        }
    }
    return std::string();
}

// The options a README cell offers ("[--seek S]", "[-o DIR]").
std::set<std::string> CellOptions(const std::string& cell)
{
    std::set<std::string> options;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] != '-' || (i > 0 && cell[i - 1] != ' ' && cell[i - 1] != '['))
            continue;
        std::size_t j = i;
        while (j < cell.size() && IsOptionChar(cell[j]))
            ++j;
        for (const std::string& name : NamesIn(cell.substr(i, j - i)))
            options.insert(name);
        i = j;
    }
    return options;
}

class ManPageTest : public CliTest {
protected:
    const std::string m_page = ReadFile(std::string(MPEGSPLIT_SAMPLES_DIR) + "/../../docs/mpegsplit.1");
    const std::string m_readme = ReadFile(std::string(MPEGSPLIT_SAMPLES_DIR) + "/../../README.md");

    std::vector<std::string> Commands()
    {
        const CliResult r = Run({"--help"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> commands = HelpCommands(r.out);
        EXPECT_GE(commands.size(), 6u) << r.out;
        return commands;
    }
};

TEST_F(ManPageTest, DescribesEveryOptionAndOffersOnlyRealOnes)
{
    ASSERT_FALSE(m_page.empty());
    for (const std::string& command : Commands()) {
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

// Each option is in its command's synopsis line and its command's entry, and
// every option an entry describes as an item is one its command takes.
TEST_F(ManPageTest, EveryCommandHasItsOptionsInItsSynopsisAndEntry)
{
    const std::map<std::string, ManEntry> entries = CommandEntries(m_page);
    for (const std::string& command : Commands()) {
        SCOPED_TRACE(command);
        const CliResult r = Run({command, "--help"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::set<std::string>> groups = HelpOptionGroups(r.out);
        std::set<std::string> real;
        for (const std::set<std::string>& names : groups)
            real.insert(names.begin(), names.end());
        const std::set<std::string> synopsis = SynopsisOptions(m_page, command);
        const auto entry = entries.find(command);
        ASSERT_NE(entry, entries.end()) << "the man page has no entry for " << command << " under COMMANDS";
        for (const std::set<std::string>& names : groups) {
            const std::string shown = *names.rbegin();
            bool bInSynopsis = false;
            for (const std::string& name : names)
                bInSynopsis = bInSynopsis || synopsis.count(name) != 0;
            EXPECT_TRUE(bInSynopsis) << shown << " is not in the synopsis of " << command;
            EXPECT_TRUE(HoldsAnyOf(entry->second.text, names))
                << shown << " is not described in the entry of " << command;
            for (const std::string& name : names)
                EXPECT_TRUE(HoldsOption(Unescaped(m_page), name)) << name << " is not in the man page";
        }
        for (const std::string& tagged : entry->second.taggedOptions)
            EXPECT_EQ(real.count(tagged), 1u) << "the entry of " << command << " describes " << tagged
                                              << ", which it refuses";
    }
}

// The README's table of commands names every command with every option it
// takes, and offers none it refuses.
TEST_F(ManPageTest, ReadmeTableListsEveryCommandWithItsOptions)
{
    ASSERT_FALSE(m_readme.empty());
    for (const std::string& command : Commands()) {
        SCOPED_TRACE(command);
        const std::string row = ReadmeRow(m_readme, command);
        ASSERT_FALSE(row.empty()) << "the README's table of commands does not name " << command;
        const CliResult r = Run({command, "--help"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::set<std::string> real;
        for (const std::set<std::string>& names : HelpOptionGroups(r.out)) {
            EXPECT_TRUE(HoldsAnyOf(row, names)) << *names.rbegin() << " is not in the README's table: " << row;
            real.insert(names.begin(), names.end());
        }
        for (const std::string& offered : CellOptions(row))
            EXPECT_EQ(real.count(offered), 1u) << "the README offers " << offered << ", which " << command
                                               << " refuses";
    }
}

// Every setting the program knows is named by settings --help, the man page and
// the README.
TEST_F(ManPageTest, EverySettingIsNamedWhereverSettingsAreDescribed)
{
    const CliResult shown = Run({"settings"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const CliResult help = Run({"settings", "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const std::vector<std::string> lines = Lines(shown.out);
    ASSERT_GE(lines.size(), 5u) << shown.out;
    for (const std::string& line : lines) {
        const std::string name = line.substr(0, line.find(' '));
        SCOPED_TRACE(name);
        EXPECT_NE(help.out.find(name), std::string::npos) << "settings --help does not name it";
        EXPECT_NE(m_page.find(".B " + name + "\n"), std::string::npos) << "the man page does not describe it";
        EXPECT_NE(m_readme.find("| `" + name + "` |"), std::string::npos) << "the README does not describe it";
    }
}

}  // namespace
