// mpegsplit help [COMMAND]: the very text of --help and of COMMAND --help.
#include <string>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

// Runs the program through both the help command and the --help option and compares the results.
// The parameter is a command name, or empty for the program's own help. The TEST_F cases run
// without a parameter, so they must not call GetParam().
class HelpCommandTest : public CliTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HelpCommandTest, PrintsWhatHelpOptionPrints)
{
    const std::string command = GetParam();
    const CliResult viaCommand = command.empty() ? Run({"help"}) : Run({"help", command});
    const CliResult viaOption = command.empty() ? Run({"--help"}) : Run({command, "--help"});
    ASSERT_EQ(viaOption.status, 0) << viaOption.err;
    EXPECT_EQ(viaCommand.status, 0) << viaCommand.err;
    EXPECT_EQ(viaCommand.err, "");
    // Two empty outputs would pass the comparison below.
    EXPECT_NE(viaOption.out, "");
    EXPECT_EQ(viaCommand.out, viaOption.out);
}

INSTANTIATE_TEST_SUITE_P(Commands, HelpCommandTest,
                         ::testing::Values("", "probe", "demux", "register", "unregister", "filters", "settings",
                                           "help"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // GoogleTest rejects empty test names, so the empty parameter needs a
                             // name of its own.
                             return *info.param ? std::string(info.param) : std::string("Program");
                         });

TEST_F(HelpCommandTest, IsListedAmongTheCommands)
{
    const CliResult r = Run({"--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The prefix's trailing space keeps a longer name, such as "helper", from counting.
    bool bListed = false;
    for (const std::string& line : Lines(r.out))
        bListed = bListed || line.rfind("  help ", 0) == 0;
    EXPECT_TRUE(bListed) << r.out;
}

TEST_F(HelpCommandTest, RefusesWhatIsNoCommandInOneLine)
{
    // An unknown name, then a surplus argument after a valid command.
    for (const auto& args : {std::vector<std::string>{"help", "nosuch"}, {"help", "demux", "extra"}}) {
        const CliResult r = Run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("mpegsplit: ", 0), 0u) << r.err;
    }
}

}  // namespace
}  // namespace cli_test
