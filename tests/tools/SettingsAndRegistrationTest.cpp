// mpegsplit settings, register, filters and unregister, each against the test's
// own registry file.
#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

using json = nlohmann::json;

// Drives the command through Run and checks its exit status and text, so each step is a separate
// run and values pass from one to the next only through what the command stored. The settings
// tests write, list and unset values and then try a broken store. The registration tests put a
// module in the registry, read it back as JSON and text, demux through it and remove it. The last
// fixture starts with a copied module registered, to tell the registered path from the command's
// own.
class SettingsTest : public CliTest {};

TEST_F(SettingsTest, SetShowAndUnsetRoundTrip)
{
    CliResult r = Run({"settings"});
    ASSERT_EQ(r.status, 0) << r.err;
    // One line per setting, set or not; the names checked below are the five.
    ASSERT_EQ(Lines(r.out).size(), 5u) << r.out;
    EXPECT_NE(r.out.find("InitParseData_2  not set"), std::string::npos) << r.out;

    // Hexadecimal input is accepted: 0x40 is 4 * 16 = 64, echoed in decimal and as eight hex
    // digits.
    r = Run({"settings", "InitParseData_2", "0x40"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "InitParseData_2  64 (0x00000040): program-stream probe reads of 64 KiB\n");
    // The name matches in any case but is echoed in its own spelling. 4294967295 is 2^32 - 1, the
    // largest 32-bit value, so a signed or narrower parse would show here.
    r = Run({"settings", "pushsourceflags", "4294967295"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PushSourceFlags  4294967295 (0xFFFFFFFF): output pins refuse IAMPushSource\n");

    r = Run({"settings"});
    EXPECT_NE(r.out.find("InitParseData_1  not set"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("InitParseData_2  64 (0x00000040)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PushSourceFlags  4294967295 (0xFFFFFFFF)"), std::string::npos) << r.out;

    r = Run({"settings", "InitParseData_2", "--unset"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("InitParseData_2  not set"), std::string::npos) << r.out;
    // Unsetting what is not set is no failure.
    EXPECT_EQ(Run({"settings", "InitParseData_1", "--unset"}).status, 0);
    // A name without a value only prints. The value set earlier is still there, so unsetting the
    // other settings left it alone.
    EXPECT_NE(Run({"settings", "PushSourceFlags"}).out.find("0xFFFFFFFF"), std::string::npos);

    EXPECT_NE(Run({"settings"}).out.find("ExtendedStreams  not set"), std::string::npos);
    EXPECT_EQ(Run({"settings", "extendedstreams", "0"}).out,
              "ExtendedStreams  0 (0x00000000): pins only for MPEG-2 video, MPEG audio, AC-3 and private stream 2\n");
    EXPECT_EQ(Run({"settings", "ExtendedStreams", "1"}).out,
              "ExtendedStreams  1 (0x00000001): pins for LPCM, DTS, subpictures, H.264, HEVC and AAC too\n");

    // Names are padded to the longest, 15 characters, then two spaces; this one has 14, hence
    // three. The default is 150 * 1024 * 1024 = 157286400 bytes.
    EXPECT_NE(Run({"settings"}).out.find("ProbeScanBytes   not set (program-stream probe looks for late streams in the "
                                         "first 157286400 bytes (150 MiB))"),
              std::string::npos);
    EXPECT_EQ(Run({"settings", "probescanbytes", "0x1000000"}).out,
              "ProbeScanBytes   16777216 (0x01000000): program-stream probe looks for late streams in the first "
              "16777216 bytes\n");
    // Zero is a stored value with its own meaning, not the same as "not set", which gives the 150
    // MiB default.
    EXPECT_EQ(Run({"settings", "ProbeScanBytes", "0"}).out,
              "ProbeScanBytes   0 (0x00000000): program-stream probe reads only its chunks: streams that start later "
              "get no pin\n");
}

TEST_F(SettingsTest, CorruptRegistryFileIsReportedNotOverwritten)
{
    // The second line opens a key header and never closes its bracket.
    const std::string garbage = "this is not a registry file\n[HKEY_LOCAL_MACHINE\\x\n";
    WriteFile(Folder() / "registry.reg", garbage);
    const CliResult r = Run({"settings", "InitParseData_2", "8"});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("registry.reg"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERROR_REGISTRY_CORRUPT"), std::string::npos) << r.err;
    // The whole file is compared, so even a partial rewrite or an appended value would fail.
    EXPECT_EQ(ReadFile(Folder() / "registry.reg"), garbage);
}

class RegistrationTest : public CliTest {};

TEST_F(RegistrationTest, RegisterListUnregister)
{
    CliResult r = Run({"filters"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(r.out.rfind("no filters registered", 0), 0u) << r.out;

    r = Run({"register"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("mpegsplit_filter.so"), std::string::npos) << r.out;

    r = Run({"filters", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    // The size is asserted before indexing because operator[] on a const json does not check that
    // the element exists.
    ASSERT_EQ(j["filters"].size(), 1u);
    const json& f = j["filters"][0];
    EXPECT_EQ(f["clsid"], "{70CB37DC-5FF7-4450-938D-D14EEDF78DCD}");
    EXPECT_EQ(f["name"], "Morvane Kestrel MPEG Splitter");
    EXPECT_EQ(f["merit"], 0);
    // Copied to a string for the comparison with the demux manifest below.
    const std::string module = f["module"];
    EXPECT_EQ(fs::path(module).filename(), "mpegsplit_filter.so");
    EXPECT_TRUE(fs::path(module).is_absolute());
    ASSERT_EQ(f["pins"].size(), 3u);
    EXPECT_EQ(f["pins"][1]["name"], "Input");
    EXPECT_EQ(f["pins"][1]["output"], false);
    ASSERT_EQ(f["pins"][1]["media_types"].size(), 2u);
    EXPECT_EQ(f["pins"][1]["media_types"][1]["subtype"], "MPEG2_PROGRAM");
    // Pins 0 and 2 are the outputs around the input at index 1, so the order of the pins is part
    // of the check.
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(f["pins"][i]["output"], true);
        EXPECT_EQ(f["pins"][i]["zero_allowed"], true);
    }

    // A demux now creates the splitter through the registered module.
    r = Run({"demux", SamplePath("mpeg1_sys.mpg"), "-o", "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(ReadFile(Folder() / "out/manifest.json"))["module"], module);

    r = Run({"filters"});
    EXPECT_NE(r.out.find("Morvane Kestrel MPEG Splitter  merit 0x00000000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pin \"Input\" input: Stream/MPEG1System Stream/MPEG2_PROGRAM"), std::string::npos)
        << r.out;

    EXPECT_EQ(Run({"unregister"}).status, 0);
    EXPECT_EQ(Run({"filters"}).out.rfind("no filters registered", 0), 0u);
    // Unregistering what is not registered succeeds.
    EXPECT_EQ(Run({"unregister"}).status, 0);
}

// A module registered by another build or installation: the command keeps its
// own, says so once a run, and unregister names the registration it removed.
class RegisteredElsewhereTest : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        const char* own = std::getenv("MPEGSPLIT_FILTER_MODULE");
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_NE(own, nullptr) << "the test's environment names the module this build made";
        // Canonical paths are absolute and free of symbolic links, so they can be searched for as
        // text in the output. The copy into a string also matters because setenv may invalidate
        // the pointer from getenv.
        m_own = fs::canonical(own).string();
        fs::create_directories(Folder() / "elsewhere");
        // Same file name, different folder: only the full path tells the two modules apart.
        fs::copy_file(m_own, Folder() / "elsewhere/mpegsplit_filter.so");
        m_other = fs::canonical(Folder() / "elsewhere/mpegsplit_filter.so").string();
        // The copy registers itself, as the other installation's command did.
        setenv("MPEGSPLIT_FILTER_MODULE", m_other.c_str(), 1);
        const CliResult r = Run({"register"});
        // Restored before the assertions, since a failed ASSERT returns at once and would leave
        // the variable pointing at the copy for later tests in this process.
        setenv("MPEGSPLIT_FILTER_MODULE", m_own.c_str(), 1);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NE(r.out.find(m_other), std::string::npos) << r.out;
    }

    // The warnings about the registered module: each one line naming both files.
    std::size_t ModuleWarnings(const std::string& err) const
    {
        std::size_t n = 0;
        for (const std::string& line : Lines(err)) {
            if (line.find("registered to another module") == std::string::npos)
                continue;
            ++n;
            // EXPECT rather than ASSERT: fatal assertions cannot be used in a function that
            // returns a value.
            EXPECT_EQ(line.rfind("mpegsplit: warning: ", 0), 0u) << line;
            EXPECT_NE(line.find(m_other), std::string::npos) << line;
            EXPECT_NE(line.find(m_own), std::string::npos) << line;
        }
        return n;
    }

    std::string m_own;
    std::string m_other;
};

TEST_F(RegisteredElsewhereTest, ProbeUsesItsOwnModuleAndWarnsOnce)
{
    // Two inputs in one run, so a warning given per file would be counted twice.
    const CliResult r = Run({"probe", "--json", SamplePath("mpeg1_sys.mpg"), SamplePath("dvd_ac3_mp2.vob")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ModuleWarnings(r.err), 1u) << r.err;
    // With the count above, this makes the warning the only line on the error stream.
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
}

TEST_F(RegisteredElsewhereTest, DemuxUsesItsOwnModuleAndWarnsOnce)
{
    const CliResult r = Run({"demux", SamplePath("mpeg1_sys.mpg"), "-o", "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The warning appears even with -q.
    EXPECT_EQ(ModuleWarnings(r.err), 1u) << r.err;
    EXPECT_EQ(json::parse(ReadFile(Folder() / "out/manifest.json"))["module"], m_own);
}

TEST_F(RegisteredElsewhereTest, UnregisterNamesWhatItRemoved)
{
    CliResult r = Run({"unregister"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
    EXPECT_NE(r.out.find("{70CB37DC-5FF7-4450-938D-D14EEDF78DCD}"), std::string::npos) << r.out;
    // The environment names m_own again by now, so printing m_other shows that the path came from
    // the registration.
    EXPECT_NE(r.out.find(m_other), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(m_own), std::string::npos) << r.out;
    EXPECT_EQ(Run({"filters"}).out.rfind("no filters registered", 0), 0u);

    // Nothing left: it says so rather than naming a module.
    r = Run({"unregister"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("nothing to unregister: {70CB37DC-5FF7-4450-938D-D14EEDF78DCD} was not registered", 0),
              0u)
        << r.out;
    // Both modules share this file name, so its absence rules out either path.
    EXPECT_EQ(r.out.find("mpegsplit_filter.so"), std::string::npos) << r.out;

    // With no warning after it is gone.
    r = Run({"probe", SamplePath("mpeg1_sys.mpg")});
    // Probing works with nothing registered at all.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ModuleWarnings(r.err), 0u) << r.err;
}

}  // namespace
}  // namespace cli_test
